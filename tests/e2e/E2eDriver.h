#pragma once
// The driver program (quillon-e2e) run once in a process of its own: where
// it is, and what a run gave back (how it ended and its "key=value" lines).
// Every run is checked as it returns: a run without a kill point must exit
// with status 0, a run with one must die by SIGKILL at it, and neither may
// leave a sanitizer's report on its standard error (a sanitizer's own exit
// code fails the first kind; a report printed before the process killed
// itself shows only in the text).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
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

// How a run is expected to end.
enum class DriverEnd {
    Clean,   // exit status 0
    Killed,  // SIGKILL, from the armed checkpoint
};

// The first line of a sanitizer's report in `errors` ("" when there is
// none): AddressSanitizer, LeakSanitizer, ThreadSanitizer and
// MemorySanitizer headers and summaries, and UBSan's "runtime error:".
inline std::string sanitizerReport(std::string_view errors) {
    static constexpr std::string_view kMarks[] = {"ERROR: AddressSanitizer",
                                                  "ERROR: LeakSanitizer",
                                                  "WARNING: ThreadSanitizer",
                                                  "ThreadSanitizer: reported",
                                                  "WARNING: MemorySanitizer",
                                                  "SUMMARY: AddressSanitizer",
                                                  "SUMMARY: UndefinedBehaviorSanitizer",
                                                  "SUMMARY: ThreadSanitizer",
                                                  "runtime error:"};
    std::size_t first = std::string_view::npos;
    for (const auto mark : kMarks) first = std::min(first, errors.find(mark));
    if (first == std::string_view::npos) return {};
    const std::size_t start = errors.rfind('\n', first);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    return std::string(errors.substr(from, errors.find('\n', first) - from));
}

// What is wrong with how the run ended ("" when nothing is).
inline std::string driverEndProblem(const DriverRun& run, DriverEnd expected) {
    if (const std::string report = sanitizerReport(run.errorOutput); !report.empty())
        return "the driver's sanitizer reported: " + report;
    if (expected == DriverEnd::Clean) {
        if (run.end != platform::ProcessEnd::Exited)
            return std::string("the driver did not exit: ") + platform::toString(run.end) +
                   (run.end == platform::ProcessEnd::Signalled ? " by signal " + std::to_string(run.signal) : "");
        if (run.exitCode != 0) return "the driver exited with status " + std::to_string(run.exitCode);
        return {};
    }
    if (run.end == platform::ProcessEnd::Signalled && run.signal == SIGKILL) return {};
    if (run.end == platform::ProcessEnd::Exited)
        return "the driver exited with status " + std::to_string(run.exitCode) + " instead of killing itself";
    return std::string("the driver ended ") + platform::toString(run.end) + " (signal " + std::to_string(run.signal) +
           ") instead of killing itself";
}

// QN_E2E_DRIVER, else beside the test program (both are built in one folder),
// wherever the test program is started from.
inline std::string driverProgram() {
    if (const char* driver = std::getenv("QN_E2E_DRIVER")) return driver;
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quillon-e2e").string();
}

// The arguments a driver run starts with: the program, the kind of run, the
// cloud and its gateway at `host` (trusted through the CA file `ca`), the
// agent's home and the folder it backs up or syncs; then `more`.
inline std::vector<std::string> driverArguments(const std::string& driver, const std::string& kind,
                                                const std::string& host, const std::filesystem::path& ca,
                                                const std::filesystem::path& home, const std::filesystem::path& folder,
                                                const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {driver, "--kind",    kind,     "--cloud",     host,       "--gateway",    host,
                                     "--ca", ca.string(), "--home", home.string(), "--folder", folder.string()};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// Runs the program with these arguments, reads its "key=value" lines.
inline DriverRun runProgram(std::vector<std::string> argv) {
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

// The last `bytes` of a text (a driver's log may be long).
inline std::string tailOf(const std::string& text, std::size_t bytes = 20000) {
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

// Runs the driver with these arguments, the kill point armed when given, and
// fails the test when the run did not end as expected: killed at an armed
// point, else a clean exit, and never with a sanitizer's report.
inline DriverRun runDriver(std::vector<std::string> argv, const std::string& killAt) {
    if (!killAt.empty()) {
        argv.push_back("--kill-at");
        argv.push_back(killAt);
    }
    DriverRun run = runProgram(std::move(argv));
    if (const std::string problem = driverEndProblem(run, killAt.empty() ? DriverEnd::Clean : DriverEnd::Killed);
        !problem.empty())
        ADD_FAILURE() << problem << (killAt.empty() ? "" : " (armed: " + killAt + ")") << "\n--- standard output\n"
                      << tailOf(run.output) << "--- standard error\n"
                      << tailOf(run.errorOutput);
    return run;
}

}  // namespace quillon::testing
