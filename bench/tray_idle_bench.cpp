// The agent idle with its icon up: a registered profile, Xvfb with the tray
// host trayer, the built agent until its icon is attached and 10 s more (the
// start's first timer runs), then its processor time (utime + stime, clock
// ticks) and wake-ups over 60 s and its resident memory, next to the tray
// host's own over the same time (the baseline: an idle client of the same
// display) and the bound of 5 ticks. Prints the figures with the load average.
// With --no-tray there is no tray host: the agent asks for one for its 30 s,
// then works on in the event loop without an icon; measured from 10 s after
// it gave up, against the bound of 3 ticks.
// Usage: tray_idle_bench [--seconds N] [--no-tray]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentBench.h"
#include "BenchTiming.h"
#include "agent/AgentProcess.h"
#include "agent/XDisplay.h"

using namespace quillon;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    if (qnbench::answersHelp(argc, argv,
                             "usage: tray_idle_bench [--seconds N] [--no-tray]\n"
                             "  the built agent idle with its icon up under Xvfb and trayer: processor time\n"
                             "  and wake-ups over N s (default 60) and resident memory, next to the idle\n"
                             "  trayer's own (baseline) and the bound of 5 ticks, with the load average\n"
                             "  --no-tray: no tray host; the agent without an icon once it stopped asking\n"
                             "  for one (after 30 s), against the bound of 3 ticks\n")) {
        return 0;
    }
    int seconds = 60;
    bool withTray = true;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--seconds" && i + 1 < argc) seconds = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--no-tray") withTray = false;
    }
    if (!testing::installed("Xvfb") || (withTray && !testing::installed("trayer"))) {
        std::fprintf(stderr, "Xvfb and trayer are needed\n");
        return 2;
    }
    std::unique_ptr<testing::Helper> server;
    const std::string display = testing::startXServer(server);
    if (display.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    std::unique_ptr<testing::Helper> trayHost;
    if (withTray) {
        trayHost =
            std::make_unique<testing::Helper>(std::vector<std::string>{"trayer", "--edge", "top", "--align", "right",
                                                                       "--widthtype", "request", "--height", "24"},
                                              std::vector<std::string>{"DISPLAY=" + display});
    }
    testing::AgentHome home;
    home.registered();
    home.extraEnv["DISPLAY"] = display;
    home.extraEnv["QT_QPA_PLATFORM"] = "xcb";
    home.extraEnv["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
    testing::AgentProcess agent(home, {});
    const char* ready = withTray ? "Systray loading and listeners attached"
                                 : "No notification area: the agent works on without an icon";
    if (!agent.waitForLog("info", ready, 1, 60s)) {
        std::fprintf(stderr, "not seen in the log: %s\n%s", ready, agent.stderrText().c_str());
        return 1;
    }
    // Without a tray host the baseline is the X server, idle too.
    const pid_t baseline = withTray ? trayHost->pid() : server->pid();
    // The start's first timer runs (after 5 s) are over before the window opens.
    std::this_thread::sleep_for(10s);
    const long long before = qnbench::cpuTicks(agent.pid());
    const auto wakesBefore = qnbench::wakeUpsByThread(agent.pid());
    const long long hostBefore = qnbench::cpuTicks(baseline);
    const auto hostWakesBefore = qnbench::wakeUpsByThread(baseline);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long spent = qnbench::cpuTicks(agent.pid()) - before;
    const long long wakes = qnbench::wakeUpsSince(wakesBefore, agent.pid()).count;
    const long long hostSpent = qnbench::cpuTicks(baseline) - hostBefore;
    const long long hostWakes = qnbench::wakeUpsSince(hostWakesBefore, baseline).count;
    const double bound = withTray ? 5.0 : 3.0;
    std::printf(
        "idle agent %s over %d s: %lld ticks (utime + stime; bound %.0f, ratio %.2f), %lld wake-ups, "
        "resident %s\n",
        withTray ? "with its icon" : "without a tray host (no icon)", seconds, spent, bound, spent / bound, wakes,
        qnbench::residentMemory(agent.pid()).c_str());
    // A ratio only where the baseline woke up at all: against none it says
    // nothing, and the counts stand on their own.
    std::printf("  baseline, the idle %s: %lld ticks, %lld wake-ups; ", withTray ? "tray host trayer" : "X server Xvfb",
                hostSpent, hostWakes);
    if (hostWakes > 0)
        std::printf("agent / baseline wake-ups %.2f\n", static_cast<double>(wakes) / hostWakes);
    else
        std::printf("no ratio (the baseline had no wake-ups): agent %lld, baseline 0\n", wakes);
    std::printf("  load %s\n", qnbench::loadAverage().c_str());
    return agent.terminate() == 0 ? 0 : 1;
}
