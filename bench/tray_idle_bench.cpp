// The agent idle with its icon up: a registered profile, Xvfb with the tray
// host trayer, the built agent until its icon is attached and 10 s more (the
// start's first timer runs), then its processor time (utime + stime, clock
// ticks) and wake-ups over 60 s and its resident memory, next to the tray
// host's own over the same time (the baseline: an idle client of the same
// display) and the bound of 5 ticks. Prints the figures with the load average.
// Usage: tray_idle_bench [--seconds N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "AgentBench.h"
#include "BenchTiming.h"
#include "agent/AgentProcess.h"
#include "agent/XDisplay.h"

using namespace quillon;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    if (qnbench::answersHelp(argc, argv,
                             "usage: tray_idle_bench [--seconds N]\n"
                             "  the built agent idle with its icon up under Xvfb and trayer: processor time\n"
                             "  and wake-ups over N s (default 60) and resident memory, next to the idle\n"
                             "  trayer's own (baseline) and the bound of 5 ticks, with the load average\n")) {
        return 0;
    }
    int seconds = 60;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    }
    if (!testing::installed("Xvfb") || !testing::installed("trayer")) {
        std::fprintf(stderr, "Xvfb and trayer are needed\n");
        return 2;
    }
    std::unique_ptr<testing::Helper> server;
    const std::string display = testing::startXServer(server);
    if (display.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    testing::Helper trayHost(
        {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
        {"DISPLAY=" + display});
    testing::AgentHome home;
    home.registered();
    home.extraEnv["DISPLAY"] = display;
    home.extraEnv["QT_QPA_PLATFORM"] = "xcb";
    home.extraEnv["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
    testing::AgentProcess agent(home, {});
    if (!agent.waitForLog("info", "Systray loading and listeners attached")) {
        std::fprintf(stderr, "the icon did not come up\n%s", agent.stderrText().c_str());
        return 1;
    }
    // The start's first timer runs (after 5 s) are over before the window opens.
    std::this_thread::sleep_for(10s);
    const long long before = qnbench::cpuTicks(agent.pid());
    const long long wakesBefore = qnbench::wakeUps(agent.pid());
    const long long hostBefore = qnbench::cpuTicks(trayHost.pid());
    const long long hostWakesBefore = qnbench::wakeUps(trayHost.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long spent = qnbench::cpuTicks(agent.pid()) - before;
    const long long wakes = qnbench::wakeUps(agent.pid()) - wakesBefore;
    const long long hostSpent = qnbench::cpuTicks(trayHost.pid()) - hostBefore;
    const long long hostWakes = qnbench::wakeUps(trayHost.pid()) - hostWakesBefore;
    std::printf(
        "idle agent with its icon over %d s: %lld ticks (utime + stime; bound 5, ratio %.2f), %lld wake-ups, "
        "resident %s\n",
        seconds, spent, spent / 5.0, wakes, qnbench::residentMemory(agent.pid()).c_str());
    std::printf("  baseline, the idle tray host trayer: %lld ticks, %lld wake-ups; agent / host wake-ups %.2f\n",
                hostSpent, hostWakes, hostWakes > 0 ? static_cast<double>(wakes) / hostWakes : 0.0);
    std::printf("  load %s\n", qnbench::loadAverage().c_str());
    return agent.terminate() == 0 ? 0 : 1;
}
