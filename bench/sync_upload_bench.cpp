// The sync upload workers end to end against the local test cloud; the
// script scripts/bench-sync-upload starts the test cloud (discard modes),
// prepares the trees and runs curl with the same requests next to this
// program.
//
//   sync_upload_bench table multi|single files|folders
//       fills the upload table (and the run's snapshot) with a row for every
//       regular file, or every folder, below $QN_BENCH_DEV/Corvana and runs
//       the sync upload worker once: the live one (multi) or the earlier
//       single-stream uploader (single)
//   sync_upload_bench media
//       every regular file below $QN_BENCH_DEV/Corvana through the media
//       upload worker
//
// $QN_BENCH_HOST is the test cloud's "localhost:<port>", $QN_BENCH_CA its
// authority (used as the key store), $QN_BENCH_WORK a folder for the
// databases (made afresh for each run). $QN_BENCH_PFT=1 stores a sync policy
// that sends files above 1 MiB in parts of $QN_BENCH_CHUNK MiB (default 4).
//
// Prints one line: milliseconds of the run, milliseconds spent inside SQLite
// (every call of every thread, summed), rows left in the upload table (media:
// files not recorded), the sync error flag (0/1), the worker's upload count,
// and for `table` the peak resident memory of the run in KiB (VmHWM, reset
// just before the worker starts, after the table was filled).
// $QN_BENCH_SQL_PROFILE lists the time per statement on standard error.
// $QN_BENCH_THROTTLE sets the sync policy's network throttle speed (default
// far above loopback); $QN_BENCH_STOP_AFTER_S stops the worker after that many
// seconds (rows are then left).
//
// The time inside SQLite is wall time between entering and leaving the
// library's functions the database layer calls (open, prepare, step, reset,
// finalize, exec, close, function definitions, and the bind and column
// accessors), read with the time-stamp counter; a function of ours that a
// statement calls runs inside its steps and counts too. SQLite's work, its
// file I/O and disk syncs, and its busy waits on another connection's file lock count; our own locks (the
// data-access object's mutex, the job's) are taken outside those calls and
// do not. The counter's own cost per reading, measured at the start, is
// taken off each call. A thread descheduled inside a call counts on a
// loaded machine. Not timed: the option setters at open (a few per
// connection) and the error-text calls.
#include <dlfcn.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchTiming.h"
#include "SyncRunTables.h"
#include "db/ActivityHistoryDAO.h"
#include "db/DatabaseFiles.h"
#include "db/ImageTableDAO.h"
#include "db/ImageTableHistoryDAO.h"
#include "db/MediaDAO.h"
#include "db/QueueTableDAO.h"
#include "db/SyncPolicyDAO.h"
#include "model/MD5Generator.h"
#include "settings/SettingHelper.h"
#include "sync/MultiThreadSyncUploadJob.h"
#include "sync/SyncMediaUploadJob.h"
#include "sync/SyncUploadJob.h"

// ---------------------------------------------------------------------------
// Time inside SQLite: the calls the database layer makes are wrapped here
// (this program's definitions come before the library's) and timed; a call
// SQLite makes to itself from inside a timed one is not counted twice.

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> sqliteTicks{0};  // time inside SQLite, every thread summed
thread_local int sqliteDepth = 0;

template <typename F>
F* next(const char* name) {
    static_assert(sizeof(F*) == sizeof(void*));
    void* symbol = ::dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "no %s in the SQLite library\n", name);
        std::abort();
    }
    return reinterpret_cast<F*>(symbol);
}

// With $QN_BENCH_SQL_PROFILE set: the time per statement text (or call).
const bool profiling = std::getenv("QN_BENCH_SQL_PROFILE") != nullptr;
std::mutex profileMutex;
std::map<std::string, std::pair<std::int64_t, long>> profile;  // nanoseconds, calls

// The time stamp counter: reading the clock is a system call on some virtual
// machines, which would cost more than the SQLite calls it measures.
std::uint64_t ticks() {
    return __rdtsc();
}

// The least time two readings back to back take: what a timed call shows
// even when the call itself costs nothing.
std::int64_t readingCost() {
    static const std::int64_t cost = [] {
        std::uint64_t least = ~std::uint64_t{0};
        for (int i = 0; i < 10000; ++i) {
            const auto a = ticks();
            const auto b = ticks();
            least = std::min(least, b - a);
        }
        return static_cast<std::int64_t>(least);
    }();
    return cost;
}

struct Timed {
    explicit Timed(const char* what) : what(what) {
        if (sqliteDepth++ == 0) start = ticks();
    }
    ~Timed() {
        if (--sqliteDepth != 0) return;
        const auto spent = std::max<std::int64_t>(0, static_cast<std::int64_t>(ticks() - start) - readingCost());
        sqliteTicks.fetch_add(spent, std::memory_order_relaxed);
        if (!profiling) return;
        std::lock_guard lock(profileMutex);
        auto& entry = profile[what ? what : "?"];
        entry.first += spent;
        ++entry.second;
    }
    const char* what;
    std::uint64_t start = 0;
};

// Ticks per millisecond, from the run's own span.
struct TickClock {
    Clock::time_point wall = Clock::now();
    std::uint64_t tick = ticks();
    double perMs() const {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - wall).count();
        return ms > 0 ? static_cast<double>(ticks() - tick) / ms : 1;
    }
};

void resetSqliteTime() {
    readingCost();
    std::lock_guard lock(profileMutex);
    profile.clear();
    sqliteTicks = 0;
}

void printProfile(double ticksPerMs) {
    if (!profiling) return;
    std::vector<std::pair<std::string, std::pair<std::int64_t, long>>> rows(profile.begin(), profile.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
    for (const auto& [what, value] : rows)
        std::fprintf(stderr, "%9.1f ms %7ld calls  %.110s\n", value.first / ticksPerMs, value.second, what.c_str());
}

}  // namespace

#define QN_TIMED_AS(ret, name, params, args, label)              \
    extern "C" ret name params {                                 \
        static auto* const real = next<decltype(::name)>(#name); \
        Timed timed(label);                                      \
        return real args;                                        \
    }
#define QN_TIMED(ret, name, params, args) QN_TIMED_AS(ret, name, params, args, #name)

QN_TIMED(int, sqlite3_open_v2, (const char* f, sqlite3** db, int flags, const char* vfs), (f, db, flags, vfs))
QN_TIMED(int, sqlite3_close, (sqlite3 * db), (db))
QN_TIMED(int, sqlite3_close_v2, (sqlite3 * db), (db))
QN_TIMED(int, sqlite3_prepare_v2, (sqlite3 * db, const char* sql, int n, sqlite3_stmt** st, const char** tail),
         (db, sql, n, st, tail))
QN_TIMED(int, sqlite3_prepare_v3,
         (sqlite3 * db, const char* sql, int n, unsigned int flags, sqlite3_stmt** st, const char** tail),
         (db, sql, n, flags, st, tail))
QN_TIMED_AS(int, sqlite3_step, (sqlite3_stmt * st), (st), sqlite3_sql(st))
QN_TIMED(int, sqlite3_finalize, (sqlite3_stmt * st), (st))
QN_TIMED(int, sqlite3_reset, (sqlite3_stmt * st), (st))
QN_TIMED(int, sqlite3_clear_bindings, (sqlite3_stmt * st), (st))
QN_TIMED(int, sqlite3_bind_null, (sqlite3_stmt * st, int i), (st, i))
QN_TIMED(int, sqlite3_bind_int64, (sqlite3_stmt * st, int i, sqlite3_int64 v), (st, i, v))
QN_TIMED(int, sqlite3_bind_text64,
         (sqlite3_stmt * st, int i, const char* v, sqlite3_uint64 n, void (*destructor)(void*), unsigned char encoding),
         (st, i, v, n, destructor, encoding))
QN_TIMED(int, sqlite3_column_count, (sqlite3_stmt * st), (st))
QN_TIMED(int, sqlite3_column_type, (sqlite3_stmt * st, int i), (st, i))
QN_TIMED(sqlite3_int64, sqlite3_column_int64, (sqlite3_stmt * st, int i), (st, i))
QN_TIMED(double, sqlite3_column_double, (sqlite3_stmt * st, int i), (st, i))
QN_TIMED(int, sqlite3_column_bytes, (sqlite3_stmt * st, int i), (st, i))
QN_TIMED(const unsigned char*, sqlite3_column_text, (sqlite3_stmt * st, int i), (st, i))
QN_TIMED(const void*, sqlite3_column_blob, (sqlite3_stmt * st, int i), (st, i))
QN_TIMED(const char*, sqlite3_column_name, (sqlite3_stmt * st, int i), (st, i))
QN_TIMED(int, sqlite3_create_function_v2,
         (sqlite3 * db, const char* name, int args, int flags, void* data,
          void (*call)(sqlite3_context*, int, sqlite3_value**), void (*step)(sqlite3_context*, int, sqlite3_value**),
          void (*final)(sqlite3_context*), void (*destroy)(void*)),
         (db, name, args, flags, data, call, step, final, destroy))
QN_TIMED(sqlite3_int64, sqlite3_last_insert_rowid, (sqlite3 * db), (db))
QN_TIMED(int, sqlite3_get_autocommit, (sqlite3 * db), (db))
QN_TIMED_AS(int, sqlite3_exec,
            (sqlite3 * db, const char* sql, int (*callback)(void*, int, char**, char**), void* arg, char** error),
            (db, sql, callback, arg, error), sql)

namespace {

namespace fsys = std::filesystem;
using namespace quillon;

class BenchUploadJob : public MultiThreadSyncUploadJob {
  public:
    using MultiThreadSyncUploadJob::MultiThreadSyncUploadJob;
    ~BenchUploadJob() override { stopAndJoin(); }
    void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override {
        std::fprintf(stderr, "balloon: %s: %s\n", title.c_str(), message.c_str());
    }
};

class BenchSingleStreamJob : public SyncUploadJob {
  public:
    using SyncUploadJob::SyncUploadJob;
    ~BenchSingleStreamJob() override { stopAndJoin(); }
    void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override {
        std::fprintf(stderr, "balloon: %s: %s\n", title.c_str(), message.c_str());
    }
};

class BenchMediaJob : public SyncMediaUploadJob {
  public:
    using SyncMediaUploadJob::SyncMediaUploadJob;
    ~BenchMediaJob() override { stopAndJoin(); }
    void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override {
        std::fprintf(stderr, "balloon: %s: %s\n", title.c_str(), message.c_str());
    }
};

std::int64_t mtimeMillis(const fsys::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Entries below the sync folder of one kind, as (wire folder path, name, path).
struct Entry {
    std::string folder, name;
    fsys::path path;
};
std::vector<Entry> entries(const fsys::path& dev, bool folders) {
    std::vector<Entry> out;
    for (const auto& e : fsys::recursive_directory_iterator(dev / "Corvana")) {
        if (folders ? !e.is_directory() : !e.is_regular_file()) continue;
        std::string folder;
        for (const auto& part : fsys::relative(e.path().parent_path(), dev))
            folder += (folder.empty() ? "" : "\\") + part.string();
        out.push_back({folder, e.path().filename().string(), e.path()});
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return out;
}

struct Databases {
    DatabaseFiles files;
    std::string snapshot;
};

// Fresh databases: upload table, activity row, snapshot, sync policy.
Databases freshDatabases(const fsys::path& work) {
    fsys::remove_all(work / "databases");
    Databases d{DatabaseFiles::inFolder(work / "databases"), {}};
    fsys::create_directories(d.files.baseDb);
    SettingHelper::setActivityDBUrl(d.files.activityDb.string());
    SettingHelper::setSyncDbUrl(d.files.syncDb.string());
    SettingHelper::setBaseDBUrl(d.files.baseDb.string());
    d.snapshot = qnbench::createSyncRunTables(d.files);

    SyncPolicyDAOImpl policies(d.files.syncDb);
    policies.createSyncPolicyTable();
    SyncPolicyTo p;
    p.policyGroupName = "bench";
    const char* pft = std::getenv("QN_BENCH_PFT");
    p.pftEnabled = pft && std::string(pft) == "1" ? "true" : "false";
    p.pftSize = 1;
    const char* chunk = std::getenv("QN_BENCH_CHUNK");
    p.chunkSize = chunk ? std::atoi(chunk) : 4;
    p.compressionEnabled = false;
    p.maxVersions = 3;
    // Permits of 4096 Base64 characters: (speed << 10) / 32 a second, far
    // above what loopback carries unless $QN_BENCH_THROTTLE sets the speed.
    const char* throttle = std::getenv("QN_BENCH_THROTTLE");
    p.networkThrottleSpeed = throttle ? std::atoi(throttle) : 1 << 20;
    policies.insertSyncPolicyDetailsToTable(p);
    return d;
}

void settings(const std::string& ca) {
    SettingHelper::setUserName(Text("bench"));
    SettingHelper::setDeviceUUId(Text("bench-device"));
    SettingHelper::setCloudName(Text("acme"));
    SettingHelper::setOsName(Text("Linux(win)"));
    SettingHelper::setKeystorePath(Text(ca));
}

int table(const std::string& worker, const std::string& kind) {
    const std::string host = qnbench::requiredEnv("QN_BENCH_HOST");
    const std::string ca = qnbench::requiredEnv("QN_BENCH_CA");
    const fsys::path dev = qnbench::requiredEnv("QN_BENCH_DEV");
    const fsys::path work = qnbench::requiredEnv("QN_BENCH_WORK");
    const auto colon = host.rfind(':');
    settings(ca);
    SettingHelper::setErrorOccuredDuringSync(false);
    const bool folders = kind == "folders";
    auto list = entries(dev, folders);
    std::vector<FileTO> rows;
    rows.reserve(list.size());
    for (const auto& e : list) {
        FileTO f;
        f.fileName = e.name;
        f.abstractFilePath = e.folder;
        f.md5checksum = folders ? Text("null") : MD5Generator::generateMD5OfFile(e.path);
        f.metaData = "meta";
        f.miniCloudId = "0";
        f.lastModifiedTimestamp = mtimeMillis(e.path);
        f.isFolder = folders;
        f.isExists = true;
        rows.push_back(std::move(f));
    }
    const Databases d = freshDatabases(work);
    UploadTableImpl queue(d.files.uploadTableDb);
    queue.insertListToTable(rows);
    ImageTableImpl(d.files.baseDb / d.snapshot, d.files.baseDb).storeImageInformation(rows, d.snapshot);
    // The rows are in the table now: only the run's own memory counts below.
    std::vector<FileTO>().swap(rows);
    decltype(list)().swap(list);
    ::malloc_trim(0);

    std::unique_ptr<SyncUploadWorker> job;
    const std::string imagePath = (d.files.baseDb / d.snapshot).string();
    if (worker == "single")
        job = std::make_unique<BenchSingleStreamJob>(host.substr(0, colon), std::stoi(host.substr(colon + 1)), "acme",
                                                     d.files.uploadTableDb.string(), dev.string(), imagePath,
                                                     d.files.baseDb.string(), d.snapshot, Text("tok"), ca, Text(host));
    else
        job = std::make_unique<BenchUploadJob>(host.substr(0, colon), std::stoi(host.substr(colon + 1)), "acme",
                                               d.files.uploadTableDb.string(), dev.string(), imagePath,
                                               d.files.baseDb.string(), d.snapshot, Text("tok"), ca, Text(host));
    resetSqliteTime();
    const TickClock tickClock;
    qnbench::resetPeakRss();
    const auto started = Clock::now();
    job->start();
    if (const char* after = std::getenv("QN_BENCH_STOP_AFTER_S")) {
        // A run too slow to finish here (a throttled first sync): stopped
        // after that many seconds, its memory measured up to then.
        const auto until = started + std::chrono::seconds(std::atoi(after));
        while (job->isAlive() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        job->requestStop();
    }
    job->join();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    const long peakKiB = qnbench::peakRssKiB();  // the run's own, before the rows left are read below
    const double ticksPerMs = tickClock.perMs();
    const double dbMs = static_cast<double>(sqliteTicks.load()) / ticksPerMs;
    printProfile(ticksPerMs);
    const auto left = UploadTableImpl(d.files.uploadTableDb).selectListFromTable().size();
    std::printf("%.1f %.1f %zu %d %d %ld\n", ms, dbMs, left, SettingHelper::isErrorOccuredDuringSync() ? 1 : 0,
                job->getUploadCount(), peakKiB);
    return 0;
}

int media() {
    const std::string host = qnbench::requiredEnv("QN_BENCH_HOST");
    const std::string ca = qnbench::requiredEnv("QN_BENCH_CA");
    const fsys::path dev = qnbench::requiredEnv("QN_BENCH_DEV");
    const fsys::path work = qnbench::requiredEnv("QN_BENCH_WORK");
    settings(ca);
    std::vector<MediaTO> list;
    for (const auto& e : entries(dev, false)) {
        MediaTO m;
        m.fileName = e.name;
        m.abstractFilePath = e.folder;
        m.md5checksum = MD5Generator::generateMD5OfFile(e.path);
        m.metaData = "meta";
        m.lastModifiedTimestamp = mtimeMillis(e.path);
        m.isExists = true;
        m.clientData = e.path.string();
        m.mediaType = "image";
        m.extension = "jpg";
        list.push_back(std::move(m));
    }
    const std::size_t total = list.size();
    const Databases d = freshDatabases(work);
    MediaImageDAOImpl(d.files.mediaDb).createTable();
    BenchMediaJob job(host, std::nullopt, "acme", Text("tok"), std::move(list), d.files.mediaDb.string(), ca);
    resetSqliteTime();
    const TickClock tickClock;
    const auto started = Clock::now();
    job.start();
    job.join();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    const double dbMs = static_cast<double>(sqliteTicks.load()) / tickClock.perMs();
    const auto recorded =
        MediaImageDAOImpl(d.files.mediaDb).readAllEntriesFromTable().value_or(std::vector<MediaTO>{}).size();
    std::printf("%.1f %.1f %zu %d %d\n", ms, dbMs, total - recorded, SettingHelper::isErrorOccuredDuringSync() ? 1 : 0,
                job.getUploadCount());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qnbench::answersHelp(argc, argv,
                             "usage: sync_upload_bench table multi|single files|folders | media\n"
                             "The sync upload workers against the test cloud; run by scripts/bench-sync-upload.\n"))
        return 0;
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "table" && argc > 3) return table(argv[2], argv[3]);
        if (mode == "media") return media();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: sync_upload_bench table multi|single files|folders | media\n");
    return 2;
}
