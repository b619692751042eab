// The backup crawl next to the command-line tools doing the same work, on the
// seeded tree of crawl_bench (generated into $QN_BENCH_DIR, default
// /tmp/qn-crawl-bench, when missing; warm page cache; ours and the baseline
// in turns, min and median of each, the ratio of every pair):
//
//   first crawl (every entry a crawl row)              vs  find T -printf '%T@ %s %p\n'
//   unchanged incremental (rotation, crawl, EXCEPTs)   vs  find T -printf '%T@ %s %p\n'
//   hashing of the added entries (MB/s)                vs  find T -type f -print0 | xargs -0 md5sum
//   statistics collector                               vs  find T -type f -print0 | xargs -0 md5sum
//
// Content reads during the crawls are shown as the bytes this process read
// (/proc/self/io), next to the size of the databases it reads back.
// QN_BENCH_MILLION=1 adds one million empty files (1 000 folders of 1 000)
// plus one folder of 100 000 direct entries: three crawls (first, unchanged,
// one folder added and one gone), both EXCEPTs after the unchanged and the
// changed crawl, and the peak resident size of each step. QN_BENCH_RUNS sets the number of timed runs (default 3).
// Arguments name the sections to run (default all but "million"); see --help.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "BenchTiming.h"
#include "CrawlTree.h"
#include "api/BackupAdapter.h"
#include "backup/BackupCrawler.h"
#include "backup/StatisticsCollectorJob.h"
#include "db/BackedUpFilesDAO.h"
#include "db/DatabaseBootstrap.h"
#include "settings/SettingHelper.h"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using namespace quillon::crawltree;

// Ours and the baseline in turns, `qnbench::runsFromEnv()` pairs; `prepareOurs` runs untimed
// before each of our runs only (the baseline leaves the databases alone, and
// the sections after a comparison go on with what our last run left).
qnbench::Pairs compare(
    const std::function<void()>& ours, const std::function<void()>& theirs,
    const std::function<void()>& prepareOurs = [] {}) {
    bool oursNext = true;
    return qnbench::alternate(qnbench::runsFromEnv(), ours, theirs, [&] {
        if (oursNext) prepareOurs();
        oursNext = !oursNext;
    });
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::uint64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

double loadAverage() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Fresh databases with the crawl's tables.
DatabaseFiles freshDatabases(const fs::path& folder) {
    fs::remove_all(folder);
    DatabaseFiles files = DatabaseFiles::inFolder(folder);
    initiateAndCreateDatabases(files);
    BackupCrawler crawler(files);
    crawler.createTables();
    return files;
}

std::uint64_t databaseBytes(const DatabaseFiles& files) {
    std::error_code ec;
    return fs::file_size(files.backUpDb, ec) + fs::file_size(files.backUpCrawlDb, ec);
}

std::vector<BackupFolderTO> folderList(const fs::path& tree) {
    BackupFolderTO folder;
    folder.folderPath = tree.string();
    return {folder};
}

std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Records every file of the tree as the upload records a file the server
// confirmed (the digests are not read while a file's times agree).
void recordAsBackedUp(const DatabaseFiles& files, const fs::path& tree) {
    std::vector<std::pair<std::string, BackedUpFile>> rows;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::int64_t mtimeMs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                                     static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1000000;
        const std::int64_t ctimeNs =
            static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + static_cast<std::int64_t>(st.st_ctim.tv_nsec);
        rows.emplace_back(e.path().string(), BackedUpFile{static_cast<std::int64_t>(st.st_size), mtimeMs, ctimeNs,
                                                          BackedUpFile::checksumOf(std::string(32, '0'))});
    }
    BackedUpFilesDAO(files.backUpCrawlDb).record(rows);
}

std::uint64_t treeBytes(const fs::path& tree) {
    std::uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(tree))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

using Sections = std::set<std::string>;

bool wanted(const Sections& sections, const char* name) {
    return sections.contains(name);
}

void crawlBench(const fs::path& dir, const Sections& sections) {
    const fs::path tree = dir / "base" / "Corvana";
    const fs::path marker = dir / "generated-v1";
    if (!fs::exists(marker)) {
        generateTree(tree);
        writeBytes(marker, "", 0);
    }
    const std::string t = "'" + tree.string() + "'";
    shell("find " + t + " -type f -print0 | xargs -0 cat > /dev/null");  // warm the page cache
    const auto find = [&] { shell("find " + t + " -printf '%T@ %s %p\\n' > /dev/null"); };
    const auto md5sum = [&] { shell("find " + t + " -type f -print0 | xargs -0 md5sum > /dev/null"); };
    const fs::path dbFolder = dir / "backup-databases";
    // The last crawl came after the tree was written: no entry changed since.
    const std::int64_t lastCrawl = nowMillis();

    DatabaseFiles files;
    if (!wanted(sections, "first")) {
        // The later sections start from a first crawl (untimed).
        files = freshDatabases(dbFolder);
        BackupCrawler(files).scanFileSystem(folderList(tree), 0);
    } else {
        std::uint64_t readFirst = 0;
        const auto first = compare(
            [&] {
                BackupCrawler crawler(files);
                std::uint64_t before = bytesRead();
                crawler.scanFileSystem(folderList(tree), 0);
                readFirst = bytesRead() - before;
            },
            find, [&] { files = freshDatabases(dbFolder); });
        qnbench::report("first crawl (every entry a crawl row)", "find -printf '%T@ %s %p\\n'", first);
        std::printf("  %llu bytes read by the crawl (databases %llu bytes; the tree holds %llu)\n",
                    static_cast<unsigned long long>(readFirst), static_cast<unsigned long long>(databaseBytes(files)),
                    static_cast<unsigned long long>(treeBytes(tree)));
    }

    if (wanted(sections, "incremental")) {
        // As after the upload of that crawl: the backup holds every file.
        recordAsBackedUp(files, tree);
        std::uint64_t readAgain = 0;
        const auto again = compare(
            [&] {
                BackupCrawler crawler(files);
                std::uint64_t before = bytesRead();
                crawler.scanFileSystem(folderList(tree), lastCrawl);
                std::vector<BackupTO> deleted;
                crawler.updateCrawlTableAndGetDeletedFiles(deleted, lastCrawl);
                readAgain = bytesRead() - before;
                if (crawler.filesReadForStatusChange != 0) throw std::runtime_error("an unchanged tree was read");
                if (!deleted.empty()) throw std::runtime_error("an unchanged tree reported deletions");
            },
            find);
        qnbench::report("unchanged incremental (rotate+crawl+EXCEPT)", "find -printf '%T@ %s %p\\n'", again);
        std::printf("  %llu bytes read (databases %llu bytes)\n", static_cast<unsigned long long>(readAgain),
                    static_cast<unsigned long long>(databaseBytes(files)));
    }

    if (wanted(sections, "hashing")) {
        // Every entry new to the image and none a crawl row yet: all are hashed.
        const std::uint64_t bytes = treeBytes(tree);
        const char* threadsText = std::getenv("QN_BENCH_HASH_THREADS");
        const unsigned hashThreads = threadsText ? static_cast<unsigned>(std::atoi(threadsText)) : 0;
        const auto hashing = compare(
            [&] {
                BackupCrawler crawler(files);
                crawler.hashThreads = hashThreads;
                std::vector<BackupTO> deleted;
                crawler.updateCrawlTableAndGetDeletedFiles(deleted, lastCrawl);
            },
            md5sum,
            [&] {
                // An image without crawl rows that the previous (empty) one lacks.
                files = freshDatabases(dbFolder);
                BackupCrawler(files).scanFileSystem(folderList(tree), lastCrawl);
            });
        qnbench::report("hashing of the added entries", "find -type f | xargs -0 md5sum", hashing);
        const double oursMedian = qnbench::medianOf(hashing.ours);
        const double md5sumMedian = qnbench::medianOf(hashing.baseline);
        std::printf(
            "  throughput (medians): ours %.1f MB/s, md5sum %.1f MB/s (hashing threads %u, 0: one per "
            "hardware thread; load average %.2f)\n",
            oursMedian > 0 ? bytes / 1e3 / oursMedian : 0.0, md5sumMedian > 0 ? bytes / 1e3 / md5sumMedian : 0.0,
            hashThreads, loadAverage());
    }

    if (!wanted(sections, "statistics")) return;
    SettingHelper::setIsStatisticsEnabled("true");
    BackUpFolderDAOImpl(files.backUpDb).insertAParentFolder(folderList(tree).front());
    std::size_t requests = 0;
    const auto statistics = compare(
        [&] {
            StatisticsCollectorJob job(files, nullptr);
            job.sendOverride = [&](std::string_view, bool) { return ++requests > 0; };
            job.run();
            if (job.filesHashed == 0) throw std::runtime_error("the collector hashed nothing");
        },
        md5sum);
    qnbench::report("statistics collector (walk, MD5, table)", "find -type f | xargs -0 md5sum", statistics);
}

// Moves a folder of the million tree aside (or back) by renaming it: the
// tree on disk changes without rewriting it.
class Aside {
  public:
    Aside(fs::path folder, fs::path aside) : folder_(std::move(folder)), aside_(std::move(aside)) {
        fs::create_directories(aside_.parent_path());
        fs::rename(folder_, aside_);
    }
    ~Aside() { back(); }
    Aside(const Aside&) = delete;
    Aside& operator=(const Aside&) = delete;
    void back() {
        std::error_code ec;
        if (fs::exists(aside_)) fs::rename(aside_, folder_, ec);
    }

  private:
    fs::path folder_, aside_;
};

void millionBench(const fs::path& dir) {
    const fs::path tree = dir / "million" / "Corvana";
    const fs::path marker = dir / "generated-million-v1";
    const fs::path asideDir = dir / "million-aside";
    // Folders a cut-off earlier run left aside go back first.
    if (fs::exists(asideDir)) {
        for (const auto& e : fs::directory_iterator(asideDir)) fs::rename(e.path(), tree / e.path().filename());
        fs::remove_all(asideDir);
    }
    if (!fs::exists(marker)) {
        generateEmptyTree(tree, 1000, 1000);
        writeBytes(marker, "", 0);
    }
    const fs::path wide = dir / "wide";
    if (!fs::exists(dir / "generated-wide-v1")) {
        generateEmptyTree(wide, 1, 100000);
        writeBytes(dir / "generated-wide-v1", "", 0);
    }
    DatabaseFiles files = freshDatabases(dir / "million-databases");
    std::vector<BackupFolderTO> folders = folderList(tree);
    folders.push_back(folderList(wide).front());
    // The last crawl came after the tree was written: no entry changed since.
    const std::int64_t lastCrawl = nowMillis();
    // Each step's own peak resident size (the kernel's high-water mark is
    // reset before it), and the largest of them.
    long peak = 0;
    auto timed = [&](const char* what, const std::function<void()>& work) {
        qnbench::resetPeakRss();
        const double ms = qnbench::timeMs(work);
        const long mib = qnbench::peakRssKiB() / 1024;
        peak = std::max(peak, mib);
        std::printf("  %-62s %9.1f ms, peak resident %4ld MiB\n", what, ms, mib);
        std::fflush(stdout);
        return ms;
    };
    // The first crawl misses one folder of 1000 files; the unchanged crawl
    // after it compares equal lists; the third sees that folder back and
    // another one gone, so both EXCEPTs compute a difference
    // (1001 added, hashed, and 1001 deleted).
    std::printf("1 100 000 entries (1000 folders of 1000 empty files, one folder of 100 000):\n");
    auto gone = std::make_unique<Aside>(tree / "d999", asideDir / "d999");
    BackupCrawler first(files);
    timed("first crawl (d999 missing)", [&] { first.scanFileSystem(folders, 0); });
    BackupCrawler second(files);
    timed("unchanged crawl (rotation + image rows)", [&] { second.scanFileSystem(folders, lastCrawl); });
    std::vector<BackupTO> deleted;
    const double unchanged =
        timed("both EXCEPTs, lists equal", [&] { second.updateCrawlTableAndGetDeletedFiles(deleted, lastCrawl); });
    gone->back();
    gone = std::make_unique<Aside>(tree / "d998", asideDir / "d998");
    BackupCrawler third(files);
    timed("changed crawl (d999 back, d998 missing)", [&] { third.scanFileSystem(folders, lastCrawl); });
    deleted.clear();
    const double changed = timed("both EXCEPTs, 1001 added (hashed) and 1001 deleted",
                                 [&] { third.updateCrawlTableAndGetDeletedFiles(deleted, lastCrawl); });
    gone.reset();
    std::printf("  deleted reported: %zu (expected 1001)\n", deleted.size());
    std::printf(
        "both EXCEPTs: %.1f ms with equal lists, %.1f ms with changes (limit 30000 ms); peak resident %ld MiB "
        "(limit 500)\n",
        unchanged, changed, peak);
}

}  // namespace

int main(int argc, char** argv) {
    const Sections all{"first", "incremental", "hashing", "statistics", "million"};
    Sections sections;
    for (int i = 1; i < argc; ++i) {
        if (!all.contains(argv[i])) {
            std::printf(
                "usage: backup_crawl_bench [first] [incremental] [hashing] [statistics] [million]\n"
                "The backup crawl next to find and md5sum on the crawl benchmark's tree. The named\n"
                "sections run (default: all but million; a later section starts from an untimed\n"
                "first crawl when \"first\" is not named).\n"
                "Environment:\n"
                "  QN_BENCH_DIR      folder of the generated tree and the databases (default\n"
                "                    /tmp/qn-crawl-bench, shared with crawl_bench; about 4 GB, kept)\n"
                "  QN_BENCH_RUNS     timed runs of each side (default 3)\n"
                "  QN_BENCH_MILLION  1 adds the \"million\" section (1.1M empty files, kept)\n"
                "  QN_BENCH_HASH_THREADS  threads hashing the added entries (default 0: one per\n"
                "                    hardware thread; 1: the crawl's own thread)\n");
            return std::string(argv[i]) == "--help" ? 0 : 2;
        }
        sections.insert(argv[i]);
    }
    if (sections.empty()) {
        sections = {"first", "incremental", "hashing", "statistics"};
        if (const char* m = std::getenv("QN_BENCH_MILLION"); m && std::string(m) == "1") sections.insert("million");
    }
    try {
        const std::filesystem::path dir = benchDir();
        std::filesystem::create_directories(dir);
        std::printf("%d runs of each side in turns, warm page cache\n", qnbench::runsFromEnv());
        if (sections.size() > 1 || !wanted(sections, "million")) crawlBench(dir, sections);
        if (wanted(sections, "million")) millionBench(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
