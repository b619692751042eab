#pragma once
// What the agent benchmarks share: the built agent in a profile made by the
// agent tests' fixture, the load average and a process's processor time and
// resident memory read from /proc.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

// Times the process ran on a processor (the third field of each thread's
// /proc schedstat, summed): how often it woke.
inline long long wakeUps(pid_t pid) {
    long long total = 0;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(entry.path() / "schedstat");
        long long run = 0, wait = 0, slices = 0;
        if (in >> run >> wait >> slices) total += slices;
    }
    return total;
}

}  // namespace qnbench
