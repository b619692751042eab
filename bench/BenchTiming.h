#pragma once
// Timing of a benchmark next to its baseline: both run in turns (ours, then
// the baseline, run after run) so that a busy moment of the machine hits both
// alike, and the report gives min and median of each and the ratio of every
// pair, so that noise shows instead of hiding behind a best-of figure. The
// CPU seconds (user + system) of each side are kept with its times: this
// process and the children it waited for during the timed run.

#include <stdlib.h>
#include <sys/resource.h>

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

// CPU seconds (user + system) of this process and of the children it has
// waited for (with theirs, in turn), since it started.
inline double cpuSeconds() {
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

// Wall milliseconds of `work`; its CPU seconds (cpuSeconds()) in `*cpu` when given.
inline double timeMs(const std::function<void()>& work, double* cpu = nullptr) {
    const double cpuBefore = cpu ? cpuSeconds() : 0;
    auto start = std::chrono::steady_clock::now();
    work();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (cpu) *cpu = cpuSeconds() - cpuBefore;
    return ms;
}

struct Pairs {
    std::vector<double> ours;
    std::vector<double> baseline;
    // CPU seconds of each timed run (empty when not measured).
    std::vector<double> cpuOurs;
    std::vector<double> cpuBaseline;
};

// One side of a comparison: the wall milliseconds and CPU seconds of its runs.
struct Side {
    std::vector<double> ms;
    std::vector<double> cpu;
};

// `runs` rounds of the sides in turn (the first side, then the second, ...,
// round after round); `prepare` runs untimed before each timed run.
inline std::vector<Side> alternateSides(
    int runs, const std::vector<std::function<void()>>& sides, const std::function<void()>& prepare = [] {}) {
    std::vector<Side> out(sides.size());
    for (int i = 0; i < runs; ++i) {
        for (std::size_t s = 0; s < sides.size(); ++s) {
            prepare();
            double cpu = 0;
            out[s].ms.push_back(timeMs(sides[s], &cpu));
            out[s].cpu.push_back(cpu);
        }
    }
    return out;
}

// Two sides as a pair of ours and a baseline.
inline Pairs pairsOf(const Side& ours, const Side& baseline) {
    return Pairs{ours.ms, baseline.ms, ours.cpu, baseline.cpu};
}

// `runs` alternating pairs; `prepare` runs untimed before each timed run.
inline Pairs alternate(
    int runs, const std::function<void()>& ours, const std::function<void()>& baseline,
    const std::function<void()>& prepare = [] {}) {
    const auto sides = alternateSides(runs, {ours, baseline}, prepare);
    return pairsOf(sides[0], sides[1]);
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

// The baseline's line (min, median), then the ratios ours / baseline of each
// pair and of the medians, and the CPU seconds of each side when measured.
inline void reportBaseline(const std::string& baselineName, const Pairs& p) {
    std::printf("  %-44s min %9.1f ms  median %9.1f ms\n", baselineName.c_str(), minOf(p.baseline),
                medianOf(p.baseline));
    std::printf("  ratio per pair:");
    for (std::size_t i = 0; i < p.ours.size() && i < p.baseline.size(); ++i)
        std::printf(" %.2f", p.baseline[i] > 0 ? p.ours[i] / p.baseline[i] : 0.0);
    const double m = medianOf(p.baseline);
    std::printf("   median ratio %.2f\n", m > 0 ? medianOf(p.ours) / m : 0.0);
    if (!p.cpuOurs.empty() && !p.cpuBaseline.empty())
        std::printf("  CPU seconds (user + system, medians): ours %.2f, %s %.2f\n", medianOf(p.cpuOurs),
                    baselineName.c_str(), medianOf(p.cpuBaseline));
    std::fflush(stdout);
}

// One line per side (min, median), the ratios ours / baseline of each pair
// and of the medians, and the CPU seconds of each side when measured. A
// further baseline of the same runs follows with reportBaseline.
inline void report(const std::string& what, const std::string& baselineName, const Pairs& p) {
    std::printf("%s\n", what.c_str());
    std::printf("  %-44s min %9.1f ms  median %9.1f ms\n", "ours", minOf(p.ours), medianOf(p.ours));
    reportBaseline(baselineName, p);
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
