// The agent idle with its icon up: a registered profile, Xvfb with the tray
// host trayer, the built agent until its icon is attached and 10 s more (the
// start's first timer runs), then its processor time (utime + stime, clock
// ticks) over 60 s and its resident memory. Prints the figures with the load
// average.
// Usage: tray_idle_bench [--seconds N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "BenchTiming.h"
#include "agent/AgentProcess.h"
#include "agent/XDisplay.h"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

long long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return utime + stime;
}

std::string residentMemory(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return line.substr(6);
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (qnbench::answersHelp(argc, argv,
                             "usage: tray_idle_bench [--seconds N]\n"
                             "  the built agent idle with its icon up under Xvfb and trayer: processor time\n"
                             "  over N s (default 60) and resident memory, with the load average\n")) {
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
    const long long before = cpuTicks(agent.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long after = cpuTicks(agent.pid());
    std::printf("idle agent with its icon over %d s: %lld ticks (utime + stime), resident%s; load %s\n", seconds,
                after - before, residentMemory(agent.pid()).c_str(), loadAverage().c_str());
    return agent.terminate() == 0 ? 0 : 1;
}
