// The silent registration as a process: `QuillonAgent silent acme corp`
// against the test cloud in a fresh profile, from exec to its end (exit 0),
// 10 runs in turns with the baseline, the same program with a command line
// it refuses at once (`QuillonAgent silent`: the process, toolkit and
// settings start without the registration). Prints min and median of each
// side, the ratios and the load average.

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "AgentBench.h"
#include "BenchTiming.h"
#include "agent/AgentProcess.h"
#include "platform/Platform.h"
#include "support/FakeCloud.h"

using namespace quillon;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    if (qnbench::answersHelp(argc, argv,
                             "usage: registration_bench [--runs N]\n"
                             "  silent registrations of the built agent against the test cloud, each in a\n"
                             "  fresh profile, exec to exit (N runs, default 10), in turns with the same\n"
                             "  program refusing its command line at once; min, median, ratios, load\n")) {
        return 0;
    }
    int runs = 10;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    }
    auto& cloud = testing::FakeCloud::instance();
    cloud.reset();
    cloud.setState(R"({"dns": {"acme": {"PUBLIC_IP": ")" + cloud.host() + R"("}}, "silent_users": [")" +
                   platform::current().userName() + R"("]})");
    const auto profile = [&cloud] {
        auto home = std::make_unique<testing::AgentHome>();
        home->install["api.host.address"] = cloud.host();
        testing::writeFile(home->appData() / "Corvana" / "resource" / "keystore.jks",
                           testing::readFile(cloud.caFile()));
        return home;
    };
    bool failed = false;
    const auto run = [&failed](const testing::AgentHome& home, std::vector<std::string> words, int expected) {
        testing::AgentProcess agent(home, std::move(words));
        const auto code = agent.waitExit(120000ms);
        if (code != expected) {
            std::fprintf(stderr, "exit %d, not %d\n%s", code.value_or(-1), expected, home.log("error").c_str());
            failed = true;
        }
    };
    qnbench::Pairs pairs;
    for (int i = 0; i < runs && !failed; ++i) {
        auto home = profile();
        pairs.ours.push_back(qnbench::timeMs([&] { run(*home, {"silent", "acme", "corp"}, 0); }));
        if (home->count("info", "Registering device successful") != 1) {
            std::fprintf(stderr, "run %d did not register\n%s", i + 1, home->log("error").c_str());
            failed = true;
        }
        auto other = profile();
        pairs.baseline.push_back(qnbench::timeMs([&] { run(*other, {"silent"}, 1); }));
    }
    if (failed) return 1;
    qnbench::report("silent registration, exec to exit, " + std::to_string(runs) + " runs",
                    "QuillonAgent refusing its command line", pairs);
    std::printf("  load %s\n", qnbench::loadAverage().c_str());
    return 0;
}
