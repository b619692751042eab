// The agent's start: a registered profile with 10 000 sync-history rows and
// no front end, from exec to "Load SystemTrayUI" in the log (median and p95
// of 20 starts) in turns with the baseline, the exec of /bin/true (the floor
// of any process start); then the processor time and wake-ups of an idle
// agent with every timer armed over 60 s, next to the bound of 3 ticks.
// A second baseline, agent_link_floor, is a program with the agent's link
// line that returns at once: the share of the start that loading the shared
// libraries takes. Beside each wall time stands the processor time of the
// same process (utime + stime of all its threads): on a shared machine the
// wall time carries the other processes' load, the processor time much
// less. Prints the figures with the load average.
// Usage: agent_start_bench [start] [idle]; QN_BENCH_AGENT runs another build
// of the agent (an older one, to compare).

#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "AgentBench.h"
#include "BenchTiming.h"
#include "agent/AgentProcess.h"
#include "db/Sqlite.h"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

// Processor time (user + system) of the waited-for children of this process
// so far, in milliseconds.
double childrenCpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Waits for the text to appear in the log file past `offset` (the file's
// size before the start), woken by the folder's changes instead of reading
// the growing file over and over; false when the agent ended first or the
// bound passed.
bool awaitLine(const std::filesystem::path& folder, const std::filesystem::path& file, std::uintmax_t offset,
               const std::string& text, testing::AgentProcess& agent) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return false;
    ::inotify_add_watch(watch, folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    const auto giveUp = std::chrono::steady_clock::now() + testing::scaled(60s);
    std::string seen;
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < giveUp) {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            in.seekg(static_cast<std::streamoff>(offset));
            std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            offset += more.size();
            seen += more;
            found = seen.find(text) != std::string::npos;
            if (seen.size() > text.size()) seen.erase(0, seen.size() - text.size());
        }
        if (found || !agent.running()) break;
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char events[4096];
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
    }
    ::close(watch);
    return found;
}

// Wall and processor time of one run of a program to its end.
void timeProgram(const char* program, std::vector<double>& wall, std::vector<double>& cpu) {
    const double before = childrenCpuMs();
    wall.push_back(qnbench::timeMs([program] {
        pid_t pid = -1;
        char* args[] = {const_cast<char*>(program), nullptr};
        if (posix_spawn(&pid, program, nullptr, nullptr, args, environ) == 0) ::waitpid(pid, nullptr, 0);
    }));
    cpu.push_back(childrenCpuMs() - before);
}

double percentile95(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, (v.size() * 95 + 99) / 100 - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (qnbench::answersHelp(argc, argv,
                             "usage: agent_start_bench [start] [idle]\n"
                             "  start: 20 starts of the built agent in a registered profile with 10 000\n"
                             "  sync-history rows (exec to \"Load SystemTrayUI\": min, median, p95 of the wall\n"
                             "  time, and the processor time to the line and of the whole run) in turns with\n"
                             "  the exec of /bin/true; idle: an idle agent's processor time and wake-ups over\n"
                             "  60 s next to the bound of 3 ticks (default both); prints the load average\n"
                             "  beside the figures; the exec of agent_link_floor (the agent's libraries\n"
                             "  loaded, then exit) runs in the same turns; QN_BENCH_AGENT=PROGRAM times\n"
                             "  another build of the agent\n")) {
        return 0;
    }
    std::set<std::string> sections;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word != "start" && word != "idle") {
            std::fprintf(stderr, "unknown section %s (start, idle)\n", argv[i]);
            return 2;
        }
        sections.insert(word);
    }
    if (sections.empty()) sections = {"start", "idle"};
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
    const auto infoLog = home.product() / "Quillon.info";
    const auto sizeOf = [](const std::filesystem::path& file) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        return ec ? std::uintmax_t{0} : size;
    };
    bool failed = false;
    const char* agentProgram = std::getenv("QN_BENCH_AGENT");
    const std::string program = agentProgram != nullptr ? agentProgram : QN_AGENT_PROGRAM;
    if (sections.contains("start")) {
        const std::string loadBefore = qnbench::loadAverage();
        const long tick = ::sysconf(_SC_CLK_TCK);
        // Each start is timed to its log line only: the stop is outside the
        // wall time, inside the whole run's processor time.
        qnbench::Pairs pairs;
        std::vector<double> cpuToLine, cpuRun, cpuBaseline, floorWall, floorCpu;
        for (int i = 0; i < 20 && !failed; ++i) {
            const double cpuBefore = childrenCpuMs();
            const auto offset = sizeOf(infoLog);
            auto start = std::chrono::steady_clock::now();
            {
                testing::AgentProcess agent(home, {}, program);
                if (!awaitLine(home.product(), infoLog, offset, up, agent)) {
                    std::fprintf(stderr, "start %d: no \"%s\"\n%s", i + 1, up.c_str(), agent.stderrText().c_str());
                    failed = true;
                }
                pairs.ours.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                cpuToLine.push_back(qnbench::cpuTicks(agent.pid()) * 1000.0 / tick);
                if (agent.terminate() != 0) {
                    std::fprintf(stderr, "start %d did not end with 0 after SIGTERM\n", i + 1);
                    failed = true;
                }
            }
            cpuRun.push_back(childrenCpuMs() - cpuBefore);
            timeProgram("/bin/true", pairs.baseline, cpuBaseline);
            timeProgram(QN_LINK_FLOOR_PROGRAM, floorWall, floorCpu);
        }
        if (failed) return 1;
        qnbench::report("agent start, exec to \"" + up + "\", 20 starts (bound: median under 300 ms)",
                        "exec of /bin/true", pairs);
        std::printf("  ours: p95 %.1f ms, max %.1f ms (%s)\n", percentile95(pairs.ours),
                    *std::max_element(pairs.ours.begin(), pairs.ours.end()), program.c_str());
        std::printf("  agent_link_floor (the agent's libraries loaded, then exit): min %.1f ms, median %.1f ms\n",
                    qnbench::minOf(floorWall), qnbench::medianOf(floorWall));
        std::printf(
            "  processor time (utime + stime), median (p95): agent to the line %.0f ms (%.0f), counted in %ld ms "
            "ticks; agent's whole run with the stop %.1f ms (%.1f); agent_link_floor %.1f ms (%.1f); /bin/true "
            "%.2f ms (%.2f)\n",
            qnbench::medianOf(cpuToLine), percentile95(cpuToLine), 1000 / tick, qnbench::medianOf(cpuRun),
            percentile95(cpuRun), qnbench::medianOf(floorCpu), percentile95(floorCpu), qnbench::medianOf(cpuBaseline),
            percentile95(cpuBaseline));
        std::printf("  load before %s, after %s\n", loadBefore.c_str(), qnbench::loadAverage().c_str());
        std::fflush(stdout);
    }
    if (!sections.contains("idle")) return 0;

    // The idle agent's update check comes before the measured minute (it
    // asks the service at a closed port and a cloud that is not there), as
    // does its first sync run (5 s after the start): the minute holds only
    // armed timers.
    home.install["agent.update.first.delay.millis"] = "2000";
    const auto offset = sizeOf(infoLog);
    testing::AgentProcess idle(home, {}, program);
    if (!awaitLine(home.product(), infoLog, offset, up, idle)) {
        std::fprintf(stderr, "the idle agent did not start\n%s", idle.stderrText().c_str());
        return 1;
    }
    std::this_thread::sleep_for(15s);
    const long long ticks = qnbench::cpuTicks(idle.pid());
    const auto wakes = qnbench::wakeUpsByThread(idle.pid());
    std::this_thread::sleep_for(60s);
    const long long spent = qnbench::cpuTicks(idle.pid()) - ticks;
    const qnbench::WakeUps woke = qnbench::wakeUpsSince(wakes, idle.pid());
    std::printf(
        "idle agent over 60 s with every timer armed: %lld ticks (utime + stime; bound 3, ratio %.2f), %lld "
        "wake-ups (%d threads ended in between, not counted), resident %s; load %s (%s)\n",
        spent, spent / 3.0, woke.count, woke.ended, qnbench::residentMemory(idle.pid()).c_str(),
        qnbench::loadAverage().c_str(), program.c_str());
    return idle.terminate() == 0 ? 0 : 1;
}
