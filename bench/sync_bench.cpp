// The crawl and delta cycle of a sync run at scale, next to its baselines.
//
// Our side runs the cycle as SyncJob's startCrawl, getFilesToAddModifyAndDelete,
// sendWebRequest and createUploadDownloadTables do, through the same library
// calls: the previous snapshot read row by row into the compact index, the
// crawl handing batches of 5000 records to the snapshot (one transaction),
// the carry-over (the current snapshot seeded with the previous one's rows
// before the crawl, the seeded rows of entries gone flagged after it; with
// $QN_BENCH_SYNC_COPY the rows copied in one statement after the crawl) and
// the three differences within the rows the crawl and the carry-over wrote, the "crawl" document written into gzip
// from query cursors, the body posted over HTTP to a local server that reads
// and discards it, and the upload table filled from the cursors (one
// transaction). The upload and download
// workers are not part of it (upload_engine_bench and sync_download_bench
// measure them).
//
//   sync_bench                 every section below (the 1M ones only with
//                              QN_BENCH_MILLION=1)
//   sync_bench first           100k files of 1-8 KiB: first cycle vs
//                              `find | xargs -0 -P$(nproc) md5sum` (one
//                              md5sum per hardware thread, as our hashing
//                              uses a pool) + curl streaming the same body
//   sync_bench second          the unchanged second cycle vs `find -printf`;
//                              checks zero MD5 calls and empty lists
//   sync_bench scale N         N files of 0-100 B in N/100 folders: first and
//                              second cycle, per-phase times, peak memory
//   sync_bench scale [A B]     the same for A and B files in turns (default
//                              500k and 1M), with the ratio B / A per run
//                              (trees kept and flushed before; read once
//                              before with $QN_BENCH_WARM)
//   sync_bench reply N         a delta reply of N download entries read into
//                              the download table, peak memory
//   sync_bench hashing         the crawl's hashing pool on 20 files of 512 MiB
//                              ($QN_BENCH_BIG_FILES, $QN_BENCH_BIG_MIB; kept)
//                              vs one `md5sum` process, in MB/s
//
// $QN_BENCH_DIR: where trees and databases go (default /tmp/qn-sync-cycle-bench;
// removed by `sync_bench clean`). $QN_BENCH_RUNS: timed pairs (default 3).
// Peak memory is the process's VmHWM, reset before each phase.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchTiming.h"
#include "BigFiles.h"
#include "CrawlTree.h"
#include "api/HttpClient.h"
#include "db/ActivityHistoryDAO.h"
#include "db/DatabaseFiles.h"
#include "db/ImageTableDAO.h"
#include "db/ImageTableHistoryDAO.h"
#include "db/QueueTableDAO.h"
#include "model/elements/ObjectUtils.h"
#include "model/fs/FileSystemUtility.h"
#include "model/xml/CreateXmlObject.h"
#include "model/xml/Gzip.h"
#include "model/xml/Xmlparser.h"
#include "settings/SettingHelper.h"
#include "sync/PreviousSnapshotIndex.h"
#include "sync/SyncJob.h"

namespace {

namespace stdfs = std::filesystem;
using namespace quillon;
using Clock = std::chrono::steady_clock;

stdfs::path benchRoot() {
    const char* d = std::getenv("QN_BENCH_DIR");
    return d ? stdfs::path(d) : stdfs::path("/tmp/qn-sync-cycle-bench");
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// --- A server that reads one request per connection and discards its body

class DiscardServer {
  public:
    DiscardServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~DiscardServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/crawl/delta"; }
    std::atomic<long long> bytes{0};

  private:
    void serve() {
        std::vector<char> buffer(1 << 16);
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            long long length = 0, got = 0;
            bool inBody = false;
            while (true) {
                ssize_t n = ::read(c, buffer.data(), buffer.size());
                if (n <= 0) break;
                if (!inBody) {
                    head.append(buffer.data(), static_cast<std::size_t>(n));
                    auto end = head.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    std::string lower = head.substr(0, end);
                    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    auto cl = lower.find("content-length:");
                    if (cl != std::string::npos) length = std::atoll(lower.c_str() + cl + 15);
                    got = static_cast<long long>(head.size() - end - 4);
                    inBody = true;
                } else {
                    got += n;
                }
                if (got >= length) break;
            }
            bytes += got;
            const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(c, reply, sizeof reply - 1);
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// --- Our cycle

struct Phases {
    double index = 0, crawl = 0, difference = 0, document = 0, post = 0, uploads = 0;
    // The difference's parts: the carry-over and each list read.
    double carry = 0, deletedList = 0, modifiedList = 0, addedList = 0;
    // The seed of the current snapshot (part of the carry-over; made before
    // the index is read).
    double seed = 0;
    std::size_t added = 0, modified = 0, deleted = 0, md5Calls = 0, body = 0;
    // Carried entries the crawl had not seen unchanged: looked for on the disk.
    std::size_t lookedAtOnDisk = 0;
    long peakKiB = 0;
    double total() const { return seed + index + crawl + difference + document + post + uploads; }
};

class Snapshots {
  public:
    explicit Snapshots(const stdfs::path& work) : files(DatabaseFiles::inFolder(work / "databases")) {
        stdfs::remove_all(work / "databases");
        stdfs::create_directories(files.baseDb);
        SettingHelper::setActivityDBUrl(files.activityDb.string());
        ActivityHistoryImpl(files.activityDb).createActivityHistoryDB();
    }
    // A new empty snapshot file; its table name.
    std::string make(std::int64_t stamp) {
        ImageTableHistoryImpl history(files.imageTableHistoryDb, std::to_string(stamp), files.baseDb);
        history.createImageTableHistory();
        ActivityTO a;
        a.activityName = "SCANNING";
        a.activityTimeStamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(stamp));
        a.uploadCount = "0";
        a.downloadCount = "0";
        a.batchId = "bench";
        return *history.createImageTable(a)->imageTableName;
    }
    void drop(const std::string& table) { stdfs::remove(files.baseDb / table); }
    DatabaseFiles files;
};

// One crawl-and-delta cycle of the default mini cloud below `home`/Corvana.
Phases cycle(Snapshots& snaps, const stdfs::path& home, const std::optional<std::string>& previousTable,
             const std::string& currentTable, const std::string& url, bool verbose) {
    Phases p;
    const Text miniCloudId("0");
    const std::string sep = "/";
    const std::string user = home.string();
    ImageTableImpl store(snaps.files.baseDb / currentTable, snaps.files.baseDb);
    const bool first = !previousTable;
    // The three lists as the run reads them: from the snapshots, row by row,
    // within the rows the crawl and the carry-over wrote.
    using Visit = ImageTableImpl::RowVisitor;
    ImageTableImpl::RowWindow crawledRows, carriedRows;
    std::int64_t gone = 0;
    auto added = [&](const Visit& v) {
        return first ? store.forEachEntryWithMiniCloudId(currentTable, miniCloudId, v)
                     : store.forEachNewlyCreatedFile(*previousTable, currentTable, miniCloudId, crawledRows, v);
    };
    auto modified = [&](const Visit& v) {
        return first || store.forEachModifiedFile(*previousTable, currentTable, miniCloudId, crawledRows, v);
    };
    auto deleted = [&](const Visit& v) {
        return first || gone == 0 || store.forEachDeletedFile(currentTable, miniCloudId, carriedRows, v);
    };

    qnbench::resetPeakRss();
    // The current snapshot seeded with the previous one's rows, as the run
    // does before its crawls ($QN_BENCH_SYNC_COPY: the rows carried over one
    // by one after the crawl instead).
    std::optional<std::int64_t> seeded;
    if (previousTable && !std::getenv("QN_BENCH_SYNC_COPY")) {
        const auto s = Clock::now();
        seeded = store.seedFromPrevious(*previousTable, currentTable, {"0"});
        if (!seeded) throw std::runtime_error("seed failed");
        p.seed = msSince(s);
    }
    auto t = Clock::now();
    PreviousSnapshotIndex previous;
    if (previousTable) {
        std::string full;
        store.forEachEntryWithMiniCloudId(*previousTable, miniCloudId, [&](FileTO&& f) {
            full.assign(user).append(sep).append(orEmpty(f.abstractFilePath)).append(sep).append(orEmpty(f.fileName));
            previous.add(full, f.lastModifiedTimestamp, f.isExists);
        });
        previous.seal();
    }
    p.index = msSince(t);

    t = Clock::now();
    FileSystemUtility crawler;
    crawler.beforeHash = [&](const std::string& path) {
        previous.changed(path);
        ++p.md5Calls;
    };
    const std::vector<std::string> exclusions;
    crawledRows.after = store.lastRowId(currentTable).value_or(0);
    {
        auto writer = store.openWriter(currentTable);
        if (!writer) throw std::runtime_error("snapshot write failed");
        crawler.crawlFolderInto(
            home / "Corvana", user, previous.lookup(), miniCloudId, &exclusions, {}, -1,
            [&](std::vector<FileTO>& batch) {
                if (!writer->add(batch)) throw std::runtime_error("snapshot write failed");
                if (seeded)
                    for (const FileTO& f : batch)
                        previous.written(user + sep + orEmpty(f.abstractFilePath) + sep + orEmpty(f.fileName));
            });
        if (!writer->commit()) throw std::runtime_error("snapshot write failed");
    }
    crawledRows.upTo = store.lastRowId(currentTable).value_or(0);
    carriedRows.after = crawledRows.upTo;
    if (seeded) carriedRows = {0, *seeded};
    p.crawl = msSince(t);

    t = Clock::now();
    std::string full;
    auto present = [&](std::string_view path, std::string_view name) {
        full.assign(user).append(sep).append(path).append(sep).append(name);
        if (previous.skippedAsUnchanged(full)) return true;
        ++p.lookedAtOnDisk;
        std::error_code ec;
        return stdfs::exists(full, ec);
    };
    if (seeded) {
        if (!previous.skippedEveryExisting() &&
            !store.flagSeededEntries(currentTable, miniCloudId, *seeded, present, &gone))
            throw std::runtime_error("flagging failed");
    } else if (!first && !store.carryPreviousEntries(*previousTable, currentTable, miniCloudId, present, &gone)) {
        throw std::runtime_error("carry failed");
    }
    previous = PreviousSnapshotIndex{};
    p.carry = msSince(t) + p.seed;
    p.deletedList = qnbench::timeMs([&] { deleted([&](FileTO&&) { ++p.deleted; }); });
    p.modifiedList = qnbench::timeMs([&] { modified([&](FileTO&&) { ++p.modified; }); });
    p.addedList = qnbench::timeMs([&] { added([&](FileTO&&) { ++p.added; }); });
    p.difference = msSince(t);

    t = Clock::now();
    auto from = [](const std::function<bool(const Visit&)>& read) -> CreateXmlObject::FileToSource {
        return [read](const CreateXmlObject::FileToVisitor& visit) { return read([&visit](FileTO&& f) { visit(f); }); };
    };
    auto bytes = CreateXmlObject::createCrawlGzipFromSources(from(deleted), from(modified), from(added),
                                                             "1750000000000", "1740000000000");
    if (!bytes) throw std::runtime_error("no delta document");
    p.body = bytes->size();
    p.document = msSince(t);

    t = Clock::now();
    {
        HttpClient client;
        HttpRequest r;
        r.method = "POST";
        r.uri = url;
        r.body = std::string(bytes->begin(), bytes->end());
        bytes.reset();
        auto reply = client.execute(r);
        if (reply.status != 200) throw std::runtime_error("post failed");
    }
    p.post = msSince(t);

    // The upload table, in one transaction.
    t = Clock::now();
    {
        UploadTableImpl uploads(snaps.files.uploadTableDb);
        uploads.createUploadTable();
        auto writer = uploads.openWriter();
        if (!writer) throw std::runtime_error("upload table write failed");
        auto add = [&](FileTO&& f) { writer->add(f); };
        added(add);
        modified(add);
        if (!writer->commit()) throw std::runtime_error("upload table write failed");
        stdfs::remove(snaps.files.uploadTableDb);
    }
    p.uploads = msSince(t);
    p.peakKiB = qnbench::peakRssKiB();
    if (verbose)
        std::printf(
            "    index %.0f ms, crawl+snapshot %.0f ms, difference %.0f ms (carry-over %.0f with the seed %.0f, "
            "deleted %.0f, "
            "modified %.0f, new %.0f), document %.0f ms, post %.0f ms, upload table %.0f ms; new %zu, "
            "modified %zu, deleted %zu, MD5 calls %zu, carried entries looked for on the disk %zu, body %zu "
            "bytes, peak %ld MiB\n",
            p.index, p.crawl, p.difference + p.seed, p.carry, p.seed, p.deletedList, p.modifiedList, p.addedList,
            p.document, p.post, p.uploads, p.added, p.modified, p.deleted, p.md5Calls, p.lookedAtOnDisk, p.body,
            p.peakKiB / 1024);
    std::fflush(stdout);
    return p;
}

int shell(const std::string& command) {
    return std::system(command.c_str());
}

// The body of a first cycle, for curl to post.
stdfs::path bodyFile(const stdfs::path& root, Snapshots& snaps, const stdfs::path& home) {
    const std::string table = snaps.make(1700000000000);
    ImageTableImpl store(snaps.files.baseDb / table, snaps.files.baseDb);
    std::vector<FileTO> added;
    FileSystemUtility crawler;
    const std::vector<std::string> none;
    crawler.crawlFolderInto(home / "Corvana", home.string(), {}, Text("0"), &none, {}, -1, [&](std::vector<FileTO>& b) {
        for (auto& f : b) added.push_back(std::move(f));
    });
    const std::vector<FileTO> empty;
    auto src = [](const std::vector<FileTO>& l) -> CreateXmlObject::FileToSource {
        return [&l](const CreateXmlObject::FileToVisitor& v) {
            for (const auto& f : l) v(f);
            return true;
        };
    };
    auto bytes = CreateXmlObject::createCrawlGzipFromSources(src(empty), src(empty), src(added), "1750000000000", "0");
    const stdfs::path out = root / "body.gz";
    crawltree::writeBytes(out, reinterpret_cast<const char*>(bytes->data()), bytes->size());
    snaps.drop(table);
    return out;
}

void firstAndSecond(const stdfs::path& root, int runs) {
    const stdfs::path home = root / "home100k";
    if (!stdfs::exists(home / "Corvana" / "d009" / "s099" / "file099.dat"))
        crawltree::generateSized(home / "Corvana", 1000, 100, 1024, 8 * 1024);
    DiscardServer server;
    Snapshots snaps(root);
    const stdfs::path body = bodyFile(root, snaps, home);
    const std::string curl = "curl -s -H 'Expect:' -X POST -T " + body.string() + " -o /dev/null " + server.url();
    const std::string md5 =
        "cd " + (home / "Corvana").string() + " && find . -type f -print0 | xargs -0 -P$(nproc) md5sum > /dev/null";

    std::string current;
    std::int64_t stamp = 1700000001000;
    auto p = qnbench::alternate(
        runs,
        [&] {
            current = snaps.make(stamp++);
            cycle(snaps, home, std::nullopt, current, server.url(), true);
        },
        [&] {
            if (shell(md5 + " && " + curl) != 0) std::fprintf(stderr, "baseline failed\n");
        },
        [&] {
            if (!current.empty()) snaps.drop(current);
            current.clear();
        });
    qnbench::report(
        "first cycle, 100k files of 1-8 KiB (crawl, MD5, snapshot, delta document, post)",
        "find | xargs -P" + std::to_string(std::thread::hardware_concurrency()) + " md5sum + curl -T the body", p);

    // The second cycle against the first's snapshot.
    const std::string firstTable = snaps.make(stamp++);
    cycle(snaps, home, std::nullopt, firstTable, server.url(), false);
    const std::string find = "cd " + (home / "Corvana").string() + " && find . -printf '%p %T@ %s\\n' > /dev/null";
    Phases last;
    auto q = qnbench::alternate(
        runs,
        [&] {
            current = snaps.make(stamp++);
            last = cycle(snaps, home, firstTable, current, server.url(), true);
            snaps.drop(current);
        },
        [&] {
            if (shell(find) != 0) std::fprintf(stderr, "baseline failed\n");
        });
    qnbench::report("unchanged second cycle, 100k files", "find -printf", q);
    std::printf("  MD5 calls %zu, new %zu, modified %zu, deleted %zu (all must be 0)\n", last.md5Calls, last.added,
                last.modified, last.deleted);
}

// Writes back what is still dirty on the file system of `path` (the
// generated tree, the snapshots of the cycle before), so that a timed cycle
// does not pay for another's write-back.
void flush(const stdfs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
}

// The tree of N files of 0-100 B in N/100 folders, made when missing and
// kept, its dirty pages written back. With $QN_BENCH_WARM set it is read once
// (untimed) so that each size starts from the page cache: a tree evicted
// since it was made is read from the disk by the first cycle (on a busy
// machine 1-2k files/s), which hides the cycle's own growth.
stdfs::path scaleTree(const stdfs::path& root, int files) {
    const stdfs::path home = root / ("home" + std::to_string(files));
    const int folders = std::max(1, files / 100);
    char lastName[64];
    std::snprintf(lastName, sizeof lastName, "d%03d/s%03d/file099.dat", (folders - 1) / 100, (folders - 1) % 100);
    if (!stdfs::exists(home / "Corvana" / lastName)) crawltree::generateSized(home / "Corvana", folders, 100, 0, 100);
    flush(home);
    if (std::getenv("QN_BENCH_WARM"))
        shell("cd " + (home / "Corvana").string() + " && find . -type f -print0 | xargs -0 cat > /dev/null");
    return home;
}

struct ScaleTimes {
    double first = 0, second = 0;
};

// The first and the unchanged second cycle over the tree of N files.
ScaleTimes scaleRun(const stdfs::path& root, const stdfs::path& home, int files, DiscardServer& server) {
    const stdfs::path work = root / ("db" + std::to_string(files));
    ScaleTimes out;
    {
        Snapshots snaps(work);
        std::printf("%d files of 0-100 B in %d folders\n", files, std::max(1, files / 100));
        const std::string firstTable = snaps.make(1700000000000);
        flush(root);
        std::printf("  first cycle:\n");
        Phases a = cycle(snaps, home, std::nullopt, firstTable, server.url(), true);
        std::printf("  first cycle total %.0f ms, peak %ld MiB\n", a.total(), a.peakKiB / 1024);
        const std::string second = snaps.make(1700000001000);
        flush(root);
        std::printf("  unchanged second cycle:\n");
        Phases b = cycle(snaps, home, firstTable, second, server.url(), true);
        std::printf("  second cycle total %.0f ms, peak %ld MiB\n", b.total(), b.peakKiB / 1024);
        std::fflush(stdout);
        out = {a.total(), b.total()};
    }
    stdfs::remove_all(work);
    return out;
}

void scale(const stdfs::path& root, int files) {
    const stdfs::path home = scaleTree(root, files);
    DiscardServer server;
    scaleRun(root, home, files, server);
}

// The growth from SMALL to LARGE files: both sizes in turns, run after run
// ($QN_BENCH_RUNS), and the ratio LARGE / SMALL of each run's first and
// second cycle (linear growth gives LARGE / SMALL).
void scaleGrowth(const stdfs::path& root, int small, int large, int runs) {
    const stdfs::path smallHome = scaleTree(root, small);
    const stdfs::path largeHome = scaleTree(root, large);
    DiscardServer server;
    std::vector<double> firstRatios, secondRatios;
    std::vector<ScaleTimes> smalls, larges;
    for (int i = 0; i < runs; ++i) {
        double load[3] = {0, 0, 0};
        ::getloadavg(load, 3);
        std::printf("run %d of %d (load average %.2f):\n", i + 1, runs, load[0]);
        const ScaleTimes s = scaleRun(root, smallHome, small, server);
        const ScaleTimes l = scaleRun(root, largeHome, large, server);
        smalls.push_back(s);
        larges.push_back(l);
        firstRatios.push_back(l.first / s.first);
        secondRatios.push_back(l.second / s.second);
        std::printf("run %d: first cycle %.0f ms vs %.0f ms (%.2fx), second cycle %.0f ms vs %.0f ms (%.2fx)\n", i + 1,
                    l.first, s.first, l.first / s.first, l.second, s.second, l.second / s.second);
        std::fflush(stdout);
    }
    std::printf("growth from %d to %d files (%.1fx the files)\n", small, large, static_cast<double>(large) / small);
    qnbench::printMachine();
    std::printf("  first cycle, ratio per run:");
    for (double r : firstRatios) std::printf(" %.2f", r);
    std::printf("   median %.2f\n", qnbench::medianOf(firstRatios));
    std::printf("  second cycle, ratio per run:");
    for (double r : secondRatios) std::printf(" %.2f", r);
    std::printf("   median %.2f\n", qnbench::medianOf(secondRatios));
    std::fflush(stdout);
}

void reply(const stdfs::path& root, long entries) {
    // The answer document, written through the gzip stream.
    xml::Bytes gz;
    {
        xml::GzipWriter w([&gz](const std::uint8_t* d, std::size_t n) { gz.insert(gz.end(), d, d + n); });
        w.write("<crawl-response><deleted-file-list/><download-file-list>");
        std::string chunk;
        for (long i = 0; i < entries; ++i) {
            char line[512];
            std::snprintf(line, sizeof line,
                          "<file><file-name>f%07ld.bin</file-name><file-path>Corvana\\d%04ld</file-path>"
                          "<checksum>0123456789abcdef0123456789abcdef</checksum><meta-data>null</meta-data>"
                          "<modified-timestamp>1700000000000</modified-timestamp><folder>false</folder>"
                          "<exists>true</exists><file-rev-id>r%ld</file-rev-id></file>",
                          i, i / 100, i);
            chunk += line;
            if (chunk.size() > (1 << 20)) {
                w.write(chunk);
                chunk.clear();
            }
        }
        w.write(chunk);
        w.write("</download-file-list><files-not-to-add-list/><rename-list/></crawl-response>");
        w.finish();
    }
    std::printf("reply of %ld download entries (%zu gzip bytes)\n", entries, gz.size());
    std::fflush(stdout);
    const stdfs::path work = root / "reply";
    GzipTO answer;
    answer.responseCode = 200;
    answer.response = std::move(gz);
    // The run's reading: the answer as a stream into the stage beside the
    // download queue, then the stage into the queue.
    {
        stdfs::remove_all(work);
        stdfs::create_directories(work);
        SyncJobPaths paths;
        paths.downloadTable = (work / "download.db").string();
        paths.devicePath = work.string();
        WindowsSyncJob job(paths);
        DownloadTableImpl table(work / "download.db");
        table.createDownloadTable();
        qnbench::resetPeakRss();
        auto t = Clock::now();
        job.parseAndExtractResponse(answer, "0");
        const double readMs = msSince(t);
        t = Clock::now();
        if (!table.appendStaged(paths.downloadTable + ".reply")) throw std::runtime_error("the stage did not move");
        const double tableMs = msSince(t);
        std::printf(
            "  streamed: read into the stage %.0f ms, into the download table %.0f ms, %lld rows, peak %ld MiB\n",
            readMs, tableMs, static_cast<long long>(table.getRowCountFromTable()), qnbench::peakRssKiB() / 1024);
        std::fflush(stdout);
    }
    if (std::getenv("QN_BENCH_REPLY_WHOLE")) {
        // The earlier reading, for comparison: the whole answer parsed, then
        // converted and inserted.
        stdfs::remove_all(work);
        stdfs::create_directories(work);
        DownloadTableImpl table(work / "download.db");
        table.createDownloadTable();
        qnbench::resetPeakRss();
        auto t = Clock::now();
        auto parsed = Xmlparser::parseCrawlGzip(answer.response);
        if (!parsed || !parsed->downloadFileList) throw std::runtime_error("unreadable reply");
        std::vector<FileTO> downloads = ObjectUtils::convertToFileTO(parsed->downloadFileList->fileElementList, "0");
        parsed.reset();
        const double readMs = msSince(t);
        t = Clock::now();
        table.insertListToTable(downloads);
        const double tableMs = msSince(t);
        std::printf("  whole answer: read %.0f ms, download table %.0f ms, %zu entries, peak %ld MiB\n", readMs,
                    tableMs, downloads.size(), qnbench::peakRssKiB() / 1024);
    }
    stdfs::remove_all(work);
}

}  // namespace

// --- The crawl's hashing pool on large files (new files of a first run)

void hashing(const stdfs::path& root, int runs) {
    const stdfs::path base = root / "big" / "base";
    const qnbench::BigFiles big = qnbench::bigFiles(base / "Corvana");
    if (shell(qnbench::overFiles("cat", big)) != 0) throw std::runtime_error("cannot read the files");
    const auto crawl = [&](unsigned threads) {
        FileSystemUtility util;
        util.hashThreads = threads;
        std::size_t records = 0;
        util.crawlFolderInto(big.folder, base.string(), {}, Text("0"), nullptr, {}, -1,
                             [&](std::vector<FileTO>& batch) {
                                 for (const auto& f : batch)
                                     if (!f.md5checksum || f.md5checksum->size() != 32)
                                         throw std::runtime_error("a file without its checksum");
                                 records += batch.size();
                             });
        if (records != big.files.size()) throw std::runtime_error("records missing");
    };
    const std::string md5sum = qnbench::overFiles("md5sum", big);
    const auto pairs = qnbench::alternate(
        runs, [&] { crawl(0); }, [&] { shell(md5sum); });
    const double one = qnbench::timeMs([&] { crawl(1); });
    qnbench::reportLargeFiles("hashing in the crawl", big.files.size(), big.bytes, "crawl with its hashing pool", pairs,
                              "the crawl on one thread", one);
}

int main(int argc, char** argv) {
    if (qnbench::answersHelp(argc, argv,
                             "usage: sync_bench [first|second|scale [N | A B]|reply N|hashing|clean]\n"
                             "The sync run's crawl and delta cycle next to find, md5sum and curl (see the comment\n"
                             "at the top of bench/sync_bench.cpp for each section; default: first and second, and\n"
                             "scale and reply with QN_BENCH_MILLION=1).\n"
                             "  QN_BENCH_DIR  the trees (default /tmp/qn-sync-cycle-bench, kept; clean removes it)\n"
                             "  QN_BENCH_RUNS, QN_BENCH_MILLION, QN_BENCH_WARM, QN_BENCH_REPLY_WHOLE,\n"
                             "  QN_BENCH_SYNC_COPY,\n"
                             "  QN_BENCH_BIG_FILES, QN_BENCH_BIG_MIB\n"))
        return 0;
    const stdfs::path root = benchRoot();
    stdfs::create_directories(root);
    const int runs = qnbench::runsFromEnv();
    const std::string what = argc > 1 ? argv[1] : "all";
    try {
        if (what == "clean") {
            stdfs::remove_all(root);
        } else if (what == "first" || what == "second") {
            firstAndSecond(root, runs);
        } else if (what == "scale" && argc == 3) {
            scale(root, std::atoi(argv[2]));
        } else if (what == "scale") {
            scaleGrowth(root, argc > 3 ? std::atoi(argv[2]) : 500000, argc > 3 ? std::atoi(argv[3]) : 1000000, runs);
        } else if (what == "hashing") {
            hashing(root, runs);
        } else if (what == "reply" && argc > 2) {
            reply(root, std::atol(argv[2]));
        } else if (what == "all") {
            firstAndSecond(root, runs);
            if (std::getenv("QN_BENCH_MILLION")) {
                scaleGrowth(root, 500000, 1000000, runs);
                reply(root, 1000000);
            }
        } else {
            std::fprintf(stderr, "usage: sync_bench [first|second|scale [N | A B]|reply N|hashing|clean]\n");
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sync_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
