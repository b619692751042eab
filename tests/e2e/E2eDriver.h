#pragma once
// The driver program (quillon-e2e) run once in a process of its own: where
// it is, and what a run gave back (how it ended and its "key=value" lines).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ProcessRunner.h"
#include "support/TimeScale.h"

namespace quillon::testing {

struct DriverRun {
    platform::ProcessEnd end = platform::ProcessEnd::Exited;
    int exitCode = -1;
    int signal = 0;
    std::map<std::string, std::string> values;
    std::string output;
    std::string errorOutput;
    std::string value(const std::string& key) const {
        const auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    }
};

// QN_E2E_DRIVER, else beside the test (ctest runs the tests in that folder).
inline std::string driverProgram() {
    if (const char* driver = std::getenv("QN_E2E_DRIVER")) return driver;
    return (std::filesystem::current_path() / "quillon-e2e").string();
}

// Runs the driver with these arguments, the kill point armed when given.
inline DriverRun runDriver(std::vector<std::string> argv, const std::string& killAt) {
    if (!killAt.empty()) {
        argv.push_back("--kill-at");
        argv.push_back(killAt);
    }
    platform::ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.limits.total = scaled(std::chrono::milliseconds(120000));
    const auto outcome = platform::runProcess(spec);
    DriverRun run{outcome.end, outcome.exitCode, outcome.signal, {}, outcome.standardOutput, outcome.errorOutput};
    std::istringstream lines(outcome.standardOutput);
    for (std::string line; std::getline(lines, line);)
        if (const auto eq = line.find('='); eq != std::string::npos)
            run.values[line.substr(0, eq)] = line.substr(eq + 1);
    return run;
}

}  // namespace quillon::testing
