// The agent's start: a registered profile with 10 000 sync-history rows and
// no front end, from exec to "Load SystemTrayUI" in the log (median and p95
// of 20 starts), then the processor time of an idle agent with every timer
// armed over 60 s. Prints the figures with the load average.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "BenchTiming.h"
#include "agent/AgentProcess.h"
#include "db/Sqlite.h"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// utime + stime of the process, in clock ticks.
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

}  // namespace

int main(int argc, char** argv) {
    if (qnbench::answersHelp(argc, argv,
                             "usage: agent_start_bench\n"
                             "  20 starts of the built agent in a registered profile with 10 000 sync-history\n"
                             "  rows (exec to \"Load SystemTrayUI\": median, p95), then an idle agent's\n"
                             "  processor time over 60 s; prints the load average beside the figures\n")) {
        return 0;
    }
    testing::AgentHome home;
    home.registered();
    {
        auto db = db::Db::open(home.product() / "databases" / "ActivityTable", db::OpenMode::ExistingOnly, 5s);
        db.exec(
            "with recursive r(n) as (select 1 union all select n + 1 from r where n < 10000) "
            "insert into ActivityHistory (id, batchID, timestamp, currentactivity) "
            "select n, 'b', 1700000000000 + n, 'FINISHED' from r");
    }
    const std::string up = "Load SystemTrayUI";
    std::vector<double> millis;
    for (std::size_t i = 1; i <= 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        testing::AgentProcess agent(home, {});
        while (home.count("info", up) < i && agent.running()) std::this_thread::sleep_for(200us);
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (agent.terminate() != 0) {
            std::fprintf(stderr, "start %zu did not end with 0\n", i);
            return 1;
        }
    }
    std::sort(millis.begin(), millis.end());
    std::printf("agent start (exec to \"%s\"), 20 starts: median %.1f ms, p95 %.1f ms, max %.1f ms; load %s\n",
                up.c_str(), (millis[9] + millis[10]) / 2, millis[18], millis[19], loadAverage().c_str());

    testing::AgentProcess idle(home, {});
    while (home.count("info", up) < 21 && idle.running()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(1s);
    const long long before = cpuTicks(idle.pid());
    std::this_thread::sleep_for(60s);
    const long long after = cpuTicks(idle.pid());
    std::printf("idle agent over 60 s with every timer armed: %lld ticks (utime + stime); load %s\n", after - before,
                loadAverage().c_str());
    return idle.terminate() == 0 ? 0 : 1;
}
