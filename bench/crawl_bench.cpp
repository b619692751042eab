// The crawler and the part splitter next to the command-line tools doing the
// same work, on a generated tree (warm page cache; ours and the baseline in
// turns, min and median of each, the ratio of every pair):
//
//   first crawl (every file hashed)   vs  find T -type f -print0 | xargs -0 -P$(nproc) md5sum
//                                         (one md5sum per hardware thread, as our
//                                         hashing uses a pool of threads)
//   re-crawl, nothing changed         vs  find T -printf '%T@ %s %p\n'
//   split of a 1 GiB file in parts    vs  split -b <part> F P && md5sum P*
//
// The tree (seeded: 100 000 files of 1-64 KiB in 1 000 folders and five files
// of 10-100 MiB) is generated once into $QN_BENCH_DIR (default
// /tmp/qn-crawl-bench) and kept for later runs. QN_BENCH_MILLION=1 adds a
// re-crawl of one million empty files next to find. QN_BENCH_RUNS sets the
// number of timed runs (default 3). Each section reports its own peak memory.
// Arguments name the sections to run (see --help).
// Cost: the tree takes about 4 GB on disk (the million section 1M inodes
// more), the split section writes 2 GiB more; a run takes 5-15 minutes.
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
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchTiming.h"
#include "CrawlTree.h"
#include "model/fs/CorvanaFileSystemUtils.h"
#include "model/fs/FileSystemUtility.h"

namespace {

namespace fs = std::filesystem;
using namespace quillon::crawltree;

// Ours and the baseline in turns, `qnbench::runsFromEnv()` pairs.
qnbench::Pairs compare(
    const std::function<void()>& ours, const std::function<void()>& theirs,
    const std::function<void()>& prepare = [] {}) {
    return qnbench::alternate(qnbench::runsFromEnv(), ours, theirs, prepare);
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

// The timing of a section and the peak memory of this process since the
// section began.
void report(const char* what, const char* baseline, const qnbench::Pairs& pairs) {
    qnbench::report(what, baseline, pairs);
    std::printf("  peak memory of the section: %ld KiB\n", qnbench::peakRssKiB());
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
    qnbench::resetPeakRss();
    auto firstPairs = compare(
        [&] {
            quillon::FileSystemUtility util;
            first = *util.crawlFolderEfficient(tree, base.string(), {}, quillon::Text("m"), {}, -1);
        },
        [&] { shell("find " + t + " -type f -print0 | xargs -0 -P$(nproc) md5sum > /dev/null"); });
    report("first crawl (MD5 of every file)",
           "find | xargs -0 -P" + std::to_string(std::thread::hardware_concurrency()) + " md5sum", firstPairs);
    std::printf("  %zu records\n", first.size());

    const quillon::PreviousCrawl previous = previousOf(first, base);
    std::size_t hashed = 0;
    std::size_t recorded = 0;
    std::uint64_t readDuring = 0;
    std::uint64_t probeCost = bytesRead();
    probeCost = bytesRead() - probeCost;  // reading /proc/self/io counts itself
    qnbench::resetPeakRss();
    auto againPairs = compare(
        [&] {
            quillon::FileSystemUtility util;
            util.beforeHash = [&](const std::string&) { ++hashed; };
            std::uint64_t before = bytesRead();
            recorded = util.crawlFolderEfficient(tree, base.string(), previous, quillon::Text("m"), {}, -1)->size();
            readDuring += bytesRead() - before - probeCost;
        },
        [&] { shell("find " + t + " -printf '%T@ %s %p\\n' > /dev/null"); });
    report("re-crawl, nothing changed", "find -printf '%T@ %s %p\\n'", againPairs);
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
    qnbench::resetPeakRss();
    std::vector<quillon::FileTO> first;
    const double firstMs = qnbench::timeMs([&] {
        first = *quillon::FileSystemUtility().crawlFolderEfficient(tree, base.string(), {}, quillon::Text("m"), {}, -1);
    });
    std::printf("first crawl of 1 000 000 files (MD5 of every empty file): %.1f ms\n", firstMs);
    std::printf("  peak memory of the section: %ld KiB\n", qnbench::peakRssKiB());
    const quillon::PreviousCrawl previous = previousOf(first, base);
    first.clear();
    first.shrink_to_fit();
    // The re-crawl's own peak: the previous crawl it is given stays resident.
    qnbench::resetPeakRss();
    auto millionPairs = compare(
        [&] {
            quillon::FileSystemUtility().crawlFolderEfficient(tree, base.string(), previous, quillon::Text("m"), {},
                                                              -1);
        },
        [&] { shell("find " + t + " -printf '%T@ %s %p\\n' > /dev/null"); });
    report("re-crawl of 1 000 000 files (peak includes the previous crawl handed in)", "find -printf '%T@ %s %p\\n'",
           millionPairs);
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
    qnbench::resetPeakRss();
    auto splitPairs = compare([&] { quillon::CorvanaFileSystemUtils().splitAndWrite(source, parts, partMB, false); },
                              [&] {
                                  shell("split -b " + std::to_string(partMB) + "M '" + source.string() + "' '" +
                                        (parts / "p").string() + "' && md5sum '" + parts.string() + "'/p* > /dev/null");
                              },
                              fresh);
    fs::remove_all(parts);
    report("split 1 GiB into 10 MiB parts", "split -b 10M && md5sum parts", splitPairs);
}

}  // namespace

int main(int argc, char** argv) {
    const std::set<std::string> all{"crawl", "split", "million"};
    std::set<std::string> sections;
    for (int i = 1; i < argc; ++i) {
        if (!all.contains(argv[i])) {
            std::printf(
                "usage: crawl_bench [crawl] [split] [million]\n"
                "The crawler and the part splitter next to find, md5sum and split. The named sections\n"
                "run (default: crawl and split, and million with QN_BENCH_MILLION=1).\n"
                "Environment:\n"
                "  QN_BENCH_DIR      folder of the generated trees (default /tmp/qn-crawl-bench; about 4 GB,\n"
                "                    kept for later runs)\n"
                "  QN_BENCH_RUNS     timed runs of each side (default 3)\n"
                "  QN_BENCH_MILLION  1 adds a re-crawl of one million empty files (1M more inodes, kept)\n");
            return std::string(argv[i]) == "--help" ? 0 : 2;
        }
        sections.insert(argv[i]);
    }
    if (sections.empty()) {
        sections = {"crawl", "split"};
        if (const char* m = std::getenv("QN_BENCH_MILLION"); m && std::string(m) == "1") sections.insert("million");
    }
    try {
        const fs::path dir = benchDir();
        fs::create_directories(dir);
        std::printf("%d runs of each side in turns, warm page cache\n", qnbench::runsFromEnv());
        if (sections.contains("crawl")) crawlBench(dir);
        if (sections.contains("million")) millionBench(dir);
        if (sections.contains("split")) splitBench(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
