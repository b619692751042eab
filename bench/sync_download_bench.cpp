// The sync download worker end to end against the local test cloud; the
// script scripts/bench-sync-download starts the test cloud with a pre-built
// reply stream and runs curl (and tar) on the same bytes next to this program.
//
//   sync_download_bench <entries>   queues <entries> file rows named
//                                   f0000000.bin, ... in "Corvana" and runs the
//                                   worker once: request document from the
//                                   table's pages, the stream read, MD5,
//                                   placement below $QN_BENCH_OUT/Corvana and
//                                   the close-out
//
// $QN_BENCH_HOST is the test cloud's "localhost:<port>", $QN_BENCH_CA its
// authority (used as the key store), $QN_BENCH_WORK a folder for the
// databases; $QN_BENCH_BATCH, when set, the entries per close-out group
// (its time stays the shipped one);
// $QN_BENCH_PLACERS the threads that write received files (0: all on the
// reading thread). Prints one line: milliseconds of the run, peak
// resident set in KiB, entries still queued, and the run's processor
// seconds in user and in system mode.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "SyncRunTables.h"
#include "db/ActivityHistoryDAO.h"
#include "db/DatabaseFiles.h"
#include "db/ImageTableHistoryDAO.h"
#include "db/QueueTableDAO.h"
#include "settings/SettingHelper.h"
#include "sync/SyncDownloadJob.h"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quillon;

class BenchJob : public SyncDownloadJob {
  public:
    using SyncDownloadJob::SyncDownloadJob;
    ~BenchJob() override { stopAndJoin(); }
    void updateSystrayToolTipNotification(const std::string&, const std::string&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (qnbench::answersHelp(
            argc, argv,
            "usage: sync_download_bench ENTRIES\n"
            "One sync download of ENTRIES requested entries from the test cloud; run by\n"
            "scripts/bench-sync-download, which sets QN_BENCH_HOST, QN_BENCH_WORK and QN_BENCH_OUT.\n"))
        return 0;
    if (argc != 2) {
        std::fprintf(stderr, "usage: sync_download_bench <entries>\n");
        return 2;
    }
    const long entries = std::stol(argv[1]);
    const std::string host = qnbench::requiredEnv("QN_BENCH_HOST");
    const auto colon = host.rfind(':');
    const fsys::path work = qnbench::requiredEnv("QN_BENCH_WORK");
    const fsys::path out = qnbench::requiredEnv("QN_BENCH_OUT");
    fsys::remove_all(work / "databases");
    fsys::remove_all(out);
    fsys::create_directories(out / "Corvana");
    const DatabaseFiles files = DatabaseFiles::inFolder(work / "databases");
    fsys::create_directories(files.baseDb);
    SettingHelper::setActivityDBUrl(files.activityDb.string());
    SettingHelper::setUploadTableDBUrl(files.uploadTableDb.string());
    SettingHelper::setDeviceUUId("bench-device");
    DownloadTableImpl table(files.downloadTableDb);
    table.createDownloadTable();
    const std::string stamp = qnbench::kSyncRunStamp;
    const std::string snapshot = qnbench::createSyncRunTables(files);

    std::vector<FileTO> rows;
    for (long i = 0; i < entries; ++i) {
        FileTO f;
        char name[32];
        std::snprintf(name, sizeof name, "f%07ld.bin", i);
        f.fileName = name;
        f.abstractFilePath = "Corvana";
        f.md5checksum = "00000000000000000000000000000000";
        f.metaData = "m";
        f.miniCloudId = "0";
        f.lastModifiedTimestamp = 1600000000000;
        f.isExists = true;
        f.fileRevisionId = "r1";
        rows.push_back(std::move(f));
        if (rows.size() == 100000 || i + 1 == entries) {
            table.insertListToTable(rows);
            rows.clear();
        }
    }
    rows.shrink_to_fit();

    BenchJob job("localhost", std::stoi(host.substr(colon + 1)), "acme", files.downloadTableDb.string(), out.string(),
                 (files.baseDb / snapshot).string(), stamp, files.baseDb.string(), snapshot, "tok",
                 qnbench::requiredEnv("QN_BENCH_CA"), host.substr(0, colon));
    job.setSyncFolderName("Corvana");
    if (const char* batch = std::getenv("QN_BENCH_BATCH"))
        job.setPaging(1000, std::stoul(batch), std::chrono::milliseconds(200));
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    if (const char* placers = std::getenv("QN_BENCH_PLACERS")) job.setPlacementThreads(std::stoul(placers));
    // The removal above and the runs before leave dirty pages behind: written
    // back now, they are not paid for inside the timed run (the script does
    // the same before each baseline step).
    ::sync();
    const auto started = Clock::now();
    job.run();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // The run's own processor time, for comparisons on a loaded machine.
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    std::printf("%.1f %ld %lld %.2f %.2f\n", ms, usage.ru_maxrss, static_cast<long long>(table.getRowCountFromTable()),
                seconds(usage.ru_utime) - seconds(before.ru_utime), seconds(usage.ru_stime) - seconds(before.ru_stime));
    return 0;
}
