#pragma once
// What the agent benchmarks share: the built agent in a profile made by the
// agent tests' fixture, the load average and a process's processor time and
// resident memory read from /proc.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace qnbench {

// The three load averages as /proc/loadavg gives them.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// utime + stime of the process, in clock ticks.
inline long long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return 0;
    std::istringstream fields(text.substr(close + 2));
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

// The process's resident memory ("VmRSS" of /proc/<pid>/status), "?" when unknown.
inline std::string residentMemory(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            const auto first = line.find_first_not_of(" \t", 6);
            return first == std::string::npos ? "?" : line.substr(first);
        }
    }
    return "?";
}

// Times each thread of the process ran on a processor so far (the third
// field of its /proc schedstat), by thread id.
inline std::map<std::string, long long> wakeUpsByThread(pid_t pid) {
    std::map<std::string, long long> counts;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(entry.path() / "schedstat");
        long long run = 0, wait = 0, slices = 0;
        if (in >> run >> wait >> slices) counts[entry.path().filename().string()] = slices;
    }
    return counts;
}

// How often the process woke since `before` was read: each thread alive now
// counted from its count then (a thread started since, from zero). A thread
// that ended in between is left out (its last count cannot be read), so the
// figure is a lower bound, never negative; `ended` says how many did.
struct WakeUps {
    long long count = 0;
    int ended = 0;
};
inline WakeUps wakeUpsSince(const std::map<std::string, long long>& before, pid_t pid) {
    WakeUps out;
    const auto now = wakeUpsByThread(pid);
    for (const auto& [tid, slices] : now) {
        const auto then = before.find(tid);
        out.count += slices - (then == before.end() ? 0 : then->second);
    }
    for (const auto& [tid, slices] : before)
        if (!now.contains(tid)) ++out.ended;
    return out;
}

}  // namespace qnbench
