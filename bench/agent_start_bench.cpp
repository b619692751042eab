// The agent's start: a registered profile with 10 000 sync-history rows and
// no front end, from exec to "Load SystemTrayUI" in the log (median and p95
// of 20 starts) in turns with the baseline, the exec of /bin/true (the floor
// of any process start); then the processor time and wake-ups of an idle
// agent with every timer armed over 60 s, next to the bound of 3 ticks.
// Prints the figures with the load average.

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "AgentBench.h"
#include "BenchTiming.h"
#include "agent/AgentProcess.h"
#include "db/Sqlite.h"

using namespace quillon;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    if (qnbench::answersHelp(argc, argv,
                             "usage: agent_start_bench\n"
                             "  20 starts of the built agent in a registered profile with 10 000 sync-history\n"
                             "  rows (exec to \"Load SystemTrayUI\": min, median, p95) in turns with the exec of\n"
                             "  /bin/true, then an idle agent's processor time and wake-ups over 60 s next to\n"
                             "  the bound of 3 ticks; prints the load average beside the figures\n")) {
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
    std::size_t starts = 0;
    bool failed = false;
    const auto baseline = [] {
        pid_t pid = -1;
        char program[] = "/bin/true";
        char* args[] = {program, nullptr};
        if (posix_spawn(&pid, program, nullptr, nullptr, args, environ) == 0) ::waitpid(pid, nullptr, 0);
    };
    // Each start is timed to its log line only: the stop is outside the timing.
    qnbench::Pairs pairs;
    for (int i = 0; i < 20; ++i) {
        auto start = std::chrono::steady_clock::now();
        {
            testing::AgentProcess agent(home, {});
            ++starts;
            while (home.count("info", up) < starts && agent.running()) std::this_thread::sleep_for(200us);
            pairs.ours.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (agent.terminate() != 0) failed = true;
        }
        pairs.baseline.push_back(qnbench::timeMs(baseline));
    }
    if (failed) {
        std::fprintf(stderr, "a start did not end with 0 after SIGTERM\n");
        return 1;
    }
    auto sorted = pairs.ours;
    std::sort(sorted.begin(), sorted.end());
    qnbench::report("agent start, exec to \"" + up + "\", 20 starts (bound: median under 300 ms)", "exec of /bin/true",
                    pairs);
    std::printf("  ours: p95 %.1f ms, max %.1f ms; load %s\n", sorted[18], sorted[19], qnbench::loadAverage().c_str());

    // The idle agent's update check comes before the measured minute (it
    // asks the service at a closed port and a cloud that is not there), as
    // does its first sync run (5 s after the start): the minute holds only
    // armed timers.
    home.install["agent.update.first.delay.millis"] = "2000";
    testing::AgentProcess idle(home, {});
    ++starts;
    while (home.count("info", up) < starts && idle.running()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(15s);
    const long long ticks = qnbench::cpuTicks(idle.pid());
    const long long wakes = qnbench::wakeUps(idle.pid());
    std::this_thread::sleep_for(60s);
    const long long spent = qnbench::cpuTicks(idle.pid()) - ticks;
    std::printf(
        "idle agent over 60 s with every timer armed: %lld ticks (utime + stime; bound 3, ratio %.2f), %lld "
        "wake-ups, resident %s; load %s\n",
        spent, spent / 3.0, qnbench::wakeUps(idle.pid()) - wakes, qnbench::residentMemory(idle.pid()).c_str(),
        qnbench::loadAverage().c_str());
    return idle.terminate() == 0 ? 0 : 1;
}
