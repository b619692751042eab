#pragma once
// Timing of a benchmark next to its baseline: both run in turns (ours, then
// the baseline, run after run) so that a busy moment of the machine hits both
// alike, and the report gives min and median of each and the ratio of every
// pair, so that noise shows instead of hiding behind a best-of figure.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qnbench {

// The value of an environment variable the benchmark cannot run without;
// ends the program with a message when it is not set.
inline std::string requiredEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        std::fprintf(stderr, "%s is not set\n", name);
        std::exit(2);
    }
    return value;
}

// True when an argument asks for help (--help or -h): the usage text has
// then gone to standard output, and the benchmark ends before it makes any
// file or folder.
inline bool answersHelp(int argc, char** argv, const char* usage) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return true;
        }
    }
    return false;
}

// Timed runs of each side: $QN_BENCH_RUNS, default 3.
inline int runsFromEnv() {
    const char* r = std::getenv("QN_BENCH_RUNS");
    return r ? std::max(1, std::atoi(r)) : 3;
}

inline double timeMs(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Pairs {
    std::vector<double> ours;
    std::vector<double> baseline;
};

// `runs` alternating pairs; `prepare` runs untimed before each timed run.
inline Pairs alternate(
    int runs, const std::function<void()>& ours, const std::function<void()>& baseline,
    const std::function<void()>& prepare = [] {}) {
    Pairs p;
    for (int i = 0; i < runs; ++i) {
        prepare();
        p.ours.push_back(timeMs(ours));
        prepare();
        p.baseline.push_back(timeMs(baseline));
    }
    return p;
}

inline double minOf(std::vector<double> v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

inline double medianOf(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One line per side (min, median) and the ratios ours / baseline of each
// pair and of the medians.
inline void report(const std::string& what, const std::string& baselineName, const Pairs& p) {
    std::printf("%s\n", what.c_str());
    std::printf("  %-44s min %9.1f ms  median %9.1f ms\n", "ours", minOf(p.ours), medianOf(p.ours));
    std::printf("  %-44s min %9.1f ms  median %9.1f ms\n", baselineName.c_str(), minOf(p.baseline),
                medianOf(p.baseline));
    std::printf("  ratio per pair:");
    for (std::size_t i = 0; i < p.ours.size() && i < p.baseline.size(); ++i)
        std::printf(" %.2f", p.baseline[i] > 0 ? p.ours[i] / p.baseline[i] : 0.0);
    const double m = medianOf(p.baseline);
    std::printf("   median ratio %.2f\n", m > 0 ? medianOf(p.ours) / m : 0.0);
    std::fflush(stdout);
}

// The hardware threads and the load average, for figures that depend on them.
inline void printMachine() {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) < 0) load[0] = -1;
    std::printf("  %u hardware threads, load average %.2f %.2f %.2f\n", std::thread::hardware_concurrency(), load[0],
                load[1], load[2]);
}

// The report of a hashing pool over large files next to one `md5sum`
// process: the title with the file count and size, the machine, the pairs,
// then the medians in MB/s and the single-thread run (`oneThreadName`,
// `oneThreadMs`) in MB/s.
inline void reportLargeFiles(const std::string& title, std::size_t files, std::uint64_t bytes,
                             const std::string& poolName, const Pairs& p, const std::string& oneThreadName,
                             double oneThreadMs) {
    std::printf("%s, %zu files of %llu MiB\n", title.c_str(), files,
                static_cast<unsigned long long>(files ? bytes / files >> 20 : 0));
    printMachine();
    report("  " + poolName, "md5sum (one process)", p);
    const double ours = bytes / 1e3 / medianOf(p.ours);
    const double theirs = bytes / 1e3 / medianOf(p.baseline);
    std::printf("  MB/s (medians): pool %.0f, md5sum %.0f, pool / md5sum %.2fx; %s %.0f MB/s\n", ours, theirs,
                ours / theirs, oneThreadName.c_str(), bytes / 1e3 / oneThreadMs);
    std::fflush(stdout);
}

// Peak resident memory of this process since the last reset, in KiB.
inline long peakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Starts a new peak-memory measurement (the kernel's clear_refs "5").
inline void resetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace qnbench
