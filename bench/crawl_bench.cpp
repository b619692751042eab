// The crawler and the part splitter next to the command-line tools doing the
// same work, on a generated tree (warm page cache, best of several runs):
//
//   first crawl (every file hashed)   vs  find T -type f -print0 | xargs -0 md5sum
//   re-crawl, nothing changed         vs  find T -printf '%T@ %s %p\n'
//   split of a 1 GiB file in parts    vs  split -b <part> F P && md5sum P*
//
// The tree (seeded: 100 000 files of 1-64 KiB in 1 000 folders and five files
// of 10-100 MiB) is generated once into $QN_BENCH_DIR (default
// /tmp/qn-crawl-bench) and kept for later runs. QN_BENCH_MILLION=1 adds a
// re-crawl of one million empty files next to find. QN_BENCH_RUNS sets the
// number of timed runs (default 3).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "CrawlTree.h"
#include "model/fs/CorvanaFileSystemUtils.h"
#include "model/fs/FileSystemUtility.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quillon::crawltree;

int runs() {
    const char* r = std::getenv("QN_BENCH_RUNS");
    return r ? std::max(1, std::atoi(r)) : 3;
}

fs::path benchDir() {
    const char* d = std::getenv("QN_BENCH_DIR");
    return d ? fs::path(d) : fs::path("/tmp/qn-crawl-bench");
}

double timeMs(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Best wall times of ours and of the baseline, run in turns so that a busy
// moment of the machine hits both alike. `prepare` runs untimed before each run.
std::pair<double, double> compare(
    const std::function<void()>& ours, const std::function<void()>& theirs,
    const std::function<void()>& prepare = [] {}) {
    double bestOurs = 1e300;
    double bestTheirs = 1e300;
    for (int i = 0; i < runs(); ++i) {
        prepare();
        bestOurs = std::min(bestOurs, timeMs(ours));
        prepare();
        bestTheirs = std::min(bestTheirs, timeMs(theirs));
    }
    return {bestOurs, bestTheirs};
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Bytes this process read through read() and the like (not directory listings).
std::uint64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

void report(const char* what, double ours, const char* baseline, double theirs) {
    std::printf("%-34s ours %9.1f ms   %-48s %9.1f ms   ratio %.2f\n", what, ours, baseline, theirs, ours / theirs);
}

quillon::PreviousCrawl previousOf(const std::vector<quillon::FileTO>& files, const fs::path& base) {
    quillon::PreviousCrawl previous;
    previous.reserve(files.size());
    for (const auto& f : files) previous.emplace(base.string() + "/" + *f.abstractFilePath + "/" + *f.fileName, f);
    return previous;
}

void crawlBench(const fs::path& dir) {
    const fs::path base = dir / "base";
    const fs::path tree = base / "Corvana";
    const fs::path marker = dir / "generated-v1";
    if (!fs::exists(marker)) {
        generateTree(tree);
        writeBytes(marker, "", 0);
    }
    const std::string t = "'" + tree.string() + "'";
    shell("cat $(find " + t + " -type f -name 'large*') > /dev/null; find " + t +
          " -type f -print0 | xargs -0 cat > /dev/null");  // warm the page cache

    std::vector<quillon::FileTO> first;
    auto [oursFirst, md5sum] = compare(
        [&] {
            quillon::FileSystemUtility util;
            first = *util.crawlFolderEfficient(tree, base.string(), {}, quillon::Text("m"), {}, -1);
        },
        [&] { shell("find " + t + " -type f -print0 | xargs -0 md5sum > /dev/null"); });
    report("first crawl (MD5 of every file)", oursFirst, "find -type f | xargs -0 md5sum", md5sum);
    std::printf("  %zu records\n", first.size());

    const quillon::PreviousCrawl previous = previousOf(first, base);
    std::size_t hashed = 0;
    std::size_t recorded = 0;
    std::uint64_t readDuring = 0;
    std::uint64_t probeCost = bytesRead();
    probeCost = bytesRead() - probeCost;  // reading /proc/self/io counts itself
    auto [oursAgain, find] = compare(
        [&] {
            quillon::FileSystemUtility util;
            util.beforeHash = [&](const std::string&) { ++hashed; };
            std::uint64_t before = bytesRead();
            recorded = util.crawlFolderEfficient(tree, base.string(), previous, quillon::Text("m"), {}, -1)->size();
            readDuring += bytesRead() - before - probeCost;
        },
        [&] { shell("find " + t + " -printf '%T@ %s %p\\n' > /dev/null"); });
    report("re-crawl, nothing changed", oursAgain, "find -printf '%T@ %s %p\\n'", find);
    std::printf("  %zu records (folders), %zu files hashed, %llu bytes of content read over all runs\n", recorded,
                hashed, static_cast<unsigned long long>(readDuring));
}

void millionBench(const fs::path& dir) {
    const fs::path base = dir / "million";
    const fs::path tree = base / "Corvana";
    const fs::path marker = dir / "generated-million-v1";
    if (!fs::exists(marker)) {
        generateEmptyTree(tree, 1000, 1000);
        writeBytes(marker, "", 0);
    }
    const std::string t = "'" + tree.string() + "'";
    std::vector<quillon::FileTO> first =
        *quillon::FileSystemUtility().crawlFolderEfficient(tree, base.string(), {}, quillon::Text("m"), {}, -1);
    const quillon::PreviousCrawl previous = previousOf(first, base);
    auto [oursAgain, find] = compare(
        [&] {
            quillon::FileSystemUtility().crawlFolderEfficient(tree, base.string(), previous, quillon::Text("m"), {},
                                                              -1);
        },
        [&] { shell("find " + t + " -printf '%T@ %s %p\\n' > /dev/null"); });
    report("re-crawl of 1 000 000 files", oursAgain, "find -printf '%T@ %s %p\\n'", find);
}

void splitBench(const fs::path& dir) {
    const fs::path source = dir / "split-source-1g.bin";
    const fs::path parts = dir / "parts";
    if (!fs::exists(source) || fs::file_size(source) != (1ull << 30)) {
        std::mt19937_64 rng(kSeed + 1);
        std::string block = randomPool(1u << 20, rng);
        std::ofstream out(source, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 1024; ++i) {
            std::memcpy(block.data(), &i, sizeof i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    shell("cat '" + source.string() + "' > /dev/null");
    constexpr int partMB = 10;
    auto fresh = [&] {
        fs::remove_all(parts);
        fs::create_directories(parts);
    };
    auto [ours, theirs] =
        compare([&] { quillon::CorvanaFileSystemUtils().splitAndWrite(source, parts, partMB, false); },
                [&] {
                    shell("split -b " + std::to_string(partMB) + "M '" + source.string() + "' '" +
                          (parts / "p").string() + "' && md5sum '" + parts.string() + "'/p* > /dev/null");
                },
                fresh);
    fs::remove_all(parts);
    report("split 1 GiB into 10 MiB parts", ours, "split -b 10M && md5sum parts", theirs);
}

}  // namespace

int main() {
    try {
        const fs::path dir = benchDir();
        fs::create_directories(dir);
        std::printf("best of %d runs, warm page cache\n", runs());
        crawlBench(dir);
        if (const char* m = std::getenv("QN_BENCH_MILLION"); m && std::string(m) == "1") millionBench(dir);
        splitBench(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
