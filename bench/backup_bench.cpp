// The backup run (WindowsBackupJob with its upload pipeline and the shared
// upload engine) end to end against the local test cloud, next to its
// baselines. scripts/bench-backup starts the test cloud and runs this
// program; every upload request goes to the gateway's batch route in discard
// mode (sections and bytes counted, nothing decoded or kept).
//
//   backup_bench [--batch-window=MS] [first] [rerun] [large] [million] [pool]
//     first    100k files of 1-8 KiB (the crawl benchmark's seeded scheme),
//              a first backup with the limiter unbounded, next to
//              `find -print0 | xargs -0 -P$(nproc) md5sum` plus curl posting
//              a body of the bytes the run sent to the same route (streamed
//              from its file with `curl -T`, as ours streams), and the
//              same with one `md5sum` process (`xargs -0 md5sum`) as a
//              second line; phases reported
//     rerun    the unchanged re-run after a first backup, next to
//              `find -printf`; counts content reads of the tree's files
//              (inotify) and upload requests, both must be 0
//     large    20 files of 100 MiB, pftSize 50, chunkSize 8, staging budget
//              256 MiB, the gateway reading at about 20 MB/s: the most
//              staged bytes (at most budget + one file) and the resident
//              memory sampled through the run (flat, under 100 MB)
//     million  1M files of 0-100 B, a first backup: peak memory (VmHWM)
//     pool     20 whole files (pftSize 0) of QN_BENCH_POOL_MIB (default 128;
//              the full size is 512) MiB: the run's file rate and the CPU
//              time of each of its threads, next to single-core `md5sum`
//              (less work than ours) and, as the equal-work line, `md5sum`
//              of every file plus their Base64 streamed by one curl over TLS
//              to the same route
//   default: first rerun large pool (million only with QN_BENCH_MILLION=1)
//   --batch-window=MS  the upload batch window of every run (default the
//                      shipped one, 5 s)
//
// Every comparison prints the CPU seconds (user + system) of both sides:
// this process or the baseline's processes, and the test cloud's apart.
// $QN_BENCH_CONDITION names the conditions of the runs in the titles (the
// script sets "busy disk" while its background writer runs).
// $QN_BENCH_WORK: trees and homes (default /tmp/qn-backup-bench);
// $QN_BENCH_RUNS: timed pairs (default 3); $QN_BENCH_HOST the test cloud's
// "localhost:<port>", $QN_BENCH_CA its authority, $QN_BENCH_CONTROL its
// control port (all three set by scripts/bench-backup).
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchTiming.h"
#include "CrawlTree.h"
#include "api/BaseAdapter.h"
#include "backup/BackupCrawler.h"
#include "backup/NewBackUpJob.h"
#include "backup/upload/StagingBudget.h"
#include "backup/upload/UploadConfig.h"
#include "db/BackUpFolderDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/DatabaseBootstrap.h"
#include "model/Checkpoints.h"
#include "model/NotificationHelper.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"

namespace {

namespace stdfs = std::filesystem;
using namespace quillon;
using Clock = std::chrono::steady_clock;

constexpr const char* kUploadRoute = "/ZantrexBuilder/upload/files/all";

stdfs::path workRoot() {
    const char* d = std::getenv("QN_BENCH_WORK");
    return d ? stdfs::path(d) : stdfs::path("/tmp/qn-backup-bench");
}

int shell(const std::string& command) {
    return std::system(command.c_str());
}

std::string capture(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

// --- The test cloud's control port

struct Cloud {
    std::string host = qnbench::requiredEnv("QN_BENCH_HOST");
    std::string ca = qnbench::requiredEnv("QN_BENCH_CA");
    std::string control = "http://127.0.0.1:" + qnbench::requiredEnv("QN_BENCH_CONTROL") + "/_control/";

    void reset(const std::string& batchKnobs = R"({"discard": true})") const {
        shell("curl -s -X POST " + control + "reset >/dev/null");
        state(R"({"backup_model": {}, "backup_validate": {}, "batch": )" + batchKnobs + "}");
    }
    void state(const std::string& values) const {
        shell("curl -s -X POST --data '" + values + "' " + control + "state >/dev/null");
    }
    // Upload requests since the last reset and the body bytes they carried.
    std::pair<int, long long> uploads() const {
        const auto all = nlohmann::json::parse(capture("curl -s " + control + "requests"), nullptr, false);
        int requests = 0;
        long long bytes = 0;
        if (!all.is_array()) return {-1, -1};
        for (const auto& r : all) {
            if (r.value("path", "") != kUploadRoute) continue;
            ++requests;
            if (r.contains("notes") && r["notes"].contains("bytes"))
                bytes += std::atoll(r["notes"]["bytes"].get<std::string>().c_str());
        }
        return {requests, bytes};
    }
    std::string url() const { return "https://" + host + kUploadRoute; }
};

// --- Trees (the small ones: crawltree::generateSized)

// `count` files of `mib` MiB of seeded random bytes, each unlike the others.
void generateLarge(const stdfs::path& tree, int count, std::size_t mib) {
    if (stdfs::exists(tree / ("large" + std::to_string(count - 1) + ".bin")) &&
        stdfs::file_size(tree / ("large" + std::to_string(count - 1) + ".bin")) == (mib << 20)) {
        std::size_t present = 0;
        for (const auto& e : stdfs::directory_iterator(tree)) present += e.is_regular_file() ? 1 : 0;
        if (present == static_cast<std::size_t>(count)) return;
    }
    std::printf("generating %d files of %zu MiB under %s ...\n", count, mib, tree.c_str());
    std::fflush(stdout);
    stdfs::remove_all(tree);
    stdfs::create_directories(tree);
    std::mt19937_64 rng(crawltree::kSeed + mib);
    std::string pool = crawltree::randomPool(16u << 20, rng);
    std::uint64_t index = 0;
    for (int i = 0; i < count; ++i) {
        const stdfs::path file = tree / ("large" + std::to_string(i) + ".bin");
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (!f) throw std::runtime_error("cannot create " + file.string());
        for (std::size_t written = 0; written < (mib << 20); written += pool.size()) {
            std::memcpy(pool.data(), &++index, 8);
            std::fwrite(pool.data(), 1, std::min(pool.size(), (mib << 20) - written), f);
        }
        std::fclose(f);
    }
}

// --- One backup run in this process

struct Phases {
    double status = 0, crawl = 0, upload = 0, close = 0, total = 0;
    double cpuOurs = 0, cpuCloud = 0;  // CPU seconds of this process and of the test cloud during the run
    std::string outcome;
    std::int64_t maxStaged = 0;
    long rssMinKiB = 0, rssMaxKiB = 0, peakKiB = 0;
};

// The run's phases, by the named checkpoints it passes in order: each pass
// notes the time and arms the next.
Clock::time_point phaseMarks[4];
int phaseMark = 0;
const char* const kPhasePoints[] = {"backup.afterStatus", "backup.batchOpened", "backup.afterLastBatch",
                                    "backup.afterCompleted"};
void markPhase(std::string_view) {
    phaseMarks[phaseMark++] = Clock::now();
    Checkpoints::arm(phaseMark < 4 ? kPhasePoints[phaseMark] : "");
}

// CPU seconds (user + system) of a process ("self" or a pid).
double processCpu(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 0; i < 13 && rest >> field; ++i)
        if (i == 11 || i == 12) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string cloudPid() {
    const char* pid = std::getenv("QN_BENCH_CLOUD_PID");
    return pid ? pid : "";
}

long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

class BenchJob final : public WindowsBackupJob {
  public:
    using WindowsBackupJob::WindowsBackupJob;
    ~BenchJob() override { stopAndJoin(); }
    bool serviceAnswers() override { return false; }
    CalloutResult runScripts(const std::string&, bool) override { return CalloutResult::Ran; }
    void updateSystrayImageAccordingToStage(const std::string&) override {}
    void updateSystrayToolTipNotification(const std::string&, const std::string&) override {}
};

// The upload batch window of every run (--batch-window); none: the shipped one.
std::optional<std::chrono::milliseconds> batchWindow;

// The conditions the runs are measured under, for the titles.
std::string condition() {
    const char* c = std::getenv("QN_BENCH_CONDITION");
    return c && *c ? std::string(" [") + c + "]" : std::string();
}

struct RunOptions {
    int pft = 0, chunk = 4;
    int throttle = 1000000;  // (speed << 10) / 32 permits of 4096 characters a second: no limit in practice
    std::shared_ptr<StagingBudget> budget;
    bool sample = false;  // staged bytes and resident memory every 50 ms
};

class Home {
  public:
    Home(const stdfs::path& root, const Cloud& cloud)
        : root_(root), files_(DatabaseFiles::inFolder(root / "databases")) {
        stdfs::create_directories(root_);
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / ".local" / "share").c_str(), 1);
        SettingHelper::setUserName(Text("bench.user"));
        SettingHelper::setDeviceUUId(Text("bench-device"));
        SettingHelper::setDeviceName(Text("bench-pc"));
        SettingHelper::setCloudName(Text("acme"));
        SettingHelper::setOsName(Text("Linux"));
        SettingHelper::setKeystorePath(Text(cloud.ca));
        SettingHelper::setTokenFileUrl(Text((root_ / "token.cvs").string()));
        SettingHelper::createTokenFile("tok-bench");
        SettingHelper::setCurrentCloudIpAddress(Text(cloud.host));
        SettingHelper::setIsExternalStorageSelected(Text("true"));
        SettingHelper::setBaseDBUrl(Text(files_.baseDb.string()));
        SettingHelper::setBackUpDbUrl(Text(files_.backUpDb.string()));
        SettingHelper::setActivityDBUrl(Text(files_.activityDb.string()));
        SettingHelper::setBackUpCrawlDbUrl(Text(files_.backUpCrawlDb.string()));
    }

    // Fresh databases with the policy and the one folder: the next run is a
    // first backup.
    void fresh(const stdfs::path& folder, const RunOptions& o) {
        stdfs::remove_all(root_ / "databases");
        ensurePrivateFolder(files_.baseDb);
        initiateAndCreateDatabases(files_);
        BackupCrawler crawler(files_);
        crawler.createTables();
        alterTables(files_);
        BackupPolicyTO policy;
        policy.policyGroupName = "Default";
        policy.pftSize = o.pft;
        policy.chunkSize = o.chunk;
        policy.compressionEnabled = false;
        policy.maxVersions = 3;
        policy.networkThrottleSpeed = o.throttle;
        crawler.policyDao.insertBackupPolicyDetailsToTable(policy);
        crawler.policyDao.writeInTransaction([&](BackupPolicyWriter& w) {
            w.deleteContainerDetails();
            ContainerDetailsTo c;
            c.containerName = "bench";
            c.containerType = "FS";
            c.containerLocation = folder.string();
            c.policyname = "Default";
            w.insertContainerDetails(c);
        });
        crawler.folderDao.clearTable();
        BackupFolderTO f;
        f.folderPath = folder.string();
        f.policyName = "";
        crawler.folderDao.insertAParentFolder(f);
    }

    Phases run(const Cloud& cloud, const RunOptions& o) {
        NotificationHelper::setCurrentPolicyName("");
        NotificationHelper::setCurrentContainerName("bench");
        BaseAdapter::resetSchemeForTesting();
        Phases p;
        BenchJob job(true, files_);
        const std::string gateway = cloud.host;
        job.uploadHooks.chooseGateway = [gateway](const Text&) { return Text(gateway); };
        if (batchWindow) job.uploadHooks.batchWindow = *batchWindow;
        if (o.budget) job.uploadHooks.stagingBudget = o.budget;

        std::atomic<bool> done{false};
        std::thread sampler;
        if (o.sample) {
            p.rssMinKiB = statusKiB("VmRSS");
            p.rssMaxKiB = p.rssMinKiB;
            sampler = std::thread([&] {
                while (!done) {
                    const long rss = statusKiB("VmRSS");
                    p.rssMinKiB = std::min(p.rssMinKiB, rss);
                    p.rssMaxKiB = std::max(p.rssMaxKiB, rss);
                    if (o.budget) p.maxStaged = std::max(p.maxStaged, o.budget->staged());
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
        }
        qnbench::resetPeakRss();
        phaseMark = 0;
        Checkpoints::setKillAction(markPhase);
        Checkpoints::arm(kPhasePoints[0]);
        const std::string cloudProcess = cloudPid();
        const double cpuBefore = processCpu("self"), cloudBefore = cloudProcess.empty() ? 0 : processCpu(cloudProcess);
        const auto start = Clock::now();
        job.run();
        const auto end = Clock::now();
        p.cpuOurs = processCpu("self") - cpuBefore;
        p.cpuCloud = cloudProcess.empty() ? 0 : processCpu(cloudProcess) - cloudBefore;
        Checkpoints::disarm();
        done = true;
        if (sampler.joinable()) sampler.join();
        p.peakKiB = qnbench::peakRssKiB();
        p.outcome = job.outcome;
        auto ms = [](Clock::time_point a, Clock::time_point b) {
            return std::chrono::duration<double, std::milli>(b - a).count();
        };
        // Unpassed points (a run with nothing to send) end where the run ended.
        for (int i = phaseMark; i < 4; ++i) phaseMarks[i] = end;
        p.status = ms(start, phaseMarks[0]);
        p.crawl = ms(phaseMarks[0], phaseMarks[1]);
        p.upload = ms(phaseMarks[1], phaseMarks[2]);
        p.close = ms(phaseMarks[2], end);
        p.total = ms(start, end);
        return p;
    }

  private:
    stdfs::path root_;
    DatabaseFiles files_;
};

void printPhases(const Phases& p) {
    std::printf(
        "    %s: status %.0f ms, crawl and batch open %.0f ms, hash and upload %.0f ms, close %.0f ms; "
        "total %.0f ms, peak %ld MiB; CPU %.1f s ours, %.1f s the test cloud\n",
        p.outcome.c_str(), p.status, p.crawl, p.upload, p.close, p.total, p.peakKiB / 1024, p.cpuOurs, p.cpuCloud);
    std::fflush(stdout);
}

void printLoad() {
    std::printf("load average: %s", capture("cut -d' ' -f1-3 /proc/loadavg").c_str());
}

// --- Content reads of a tree's files, by inotify on every folder

class ReadWatch {
  public:
    explicit ReadWatch(const stdfs::path& tree) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        add(tree);
        for (const auto& e : stdfs::recursive_directory_iterator(tree))
            if (e.is_directory()) add(e.path());
    }
    ~ReadWatch() { ::close(fd_); }
    // Reads and opens of files (not folders) since the watch began.
    std::pair<long, long> drain() {
        alignas(inotify_event) char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                if (!(ev->mask & IN_ISDIR)) {
                    if (ev->mask & IN_ACCESS) ++reads_;
                    if (ev->mask & IN_OPEN) ++opens_;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        return {reads_, opens_};
    }

  private:
    void add(const stdfs::path& folder) { ::inotify_add_watch(fd_, folder.c_str(), IN_ACCESS | IN_OPEN); }
    int fd_ = -1;
    long reads_ = 0, opens_ = 0;
};

// --- Sections

stdfs::path smallTree(const stdfs::path& root) {
    const stdfs::path tree = root / "tree100k";
    if (!stdfs::exists(tree / "d009" / "s099" / "file099.dat"))
        crawltree::generateSized(tree, 1000, 100, 1024, 8 * 1024);
    return tree;
}

void first(const stdfs::path& root, const Cloud& cloud, int runs) {
    const stdfs::path tree = smallTree(root);
    Home home(root / "home", cloud);
    const RunOptions o;
    const stdfs::path body = root / "body.bin";
    long long bodyBytes = 0;
    shell("cat $(find " + tree.string() + " -type f | head -1) >/dev/null; find " + tree.string() +
          " -type f -print0 | xargs -0 cat >/dev/null");  // warm page cache
    printLoad();
    bool counted = true;
    // The bytes a run sent are counted untimed, before the next timed run.
    auto count = [&] {
        if (counted) return;
        counted = true;
        const auto [requests, bytes] = cloud.uploads();
        std::printf("    %d upload requests, %lld body bytes\n", requests, bytes);
        if (bodyBytes == 0 && bytes > 0) {
            bodyBytes = bytes;
            shell("head -c " + std::to_string(bytes) + " /dev/urandom > " + body.string());
        }
    };
    const std::string cloudProcess = cloudPid();
    // The test cloud's CPU seconds of each side's runs.
    std::vector<std::vector<double>> cloudCpu(3);
    auto side = [&](std::size_t index, const std::function<void()>& work) {
        return [&, index, work] {
            const double before = cloudProcess.empty() ? 0 : processCpu(cloudProcess);
            work();
            cloudCpu[index].push_back(cloudProcess.empty() ? 0 : processCpu(cloudProcess) - before);
        };
    };
    const std::string find = "find " + tree.string() + " -type f -print0 | xargs -0 ";
    // The body is streamed from the file (-T) as ours is; --data-binary @
    // would read all of it into memory before sending.
    const std::string curl = "curl -s --cacert " + cloud.ca + " -H 'Expect:' -H 'Content-Type:' -X POST -T " +
                             body.string() + " -o /dev/null " + cloud.url();
    auto baseline = [&](const std::string& md5) {
        return [&, md5] {
            if (shell(find + md5 + " > /dev/null && " + curl) != 0) std::fprintf(stderr, "baseline failed\n");
        };
    };
    const auto sides = qnbench::alternateSides(runs,
                                               {side(0,
                                                     [&] {
                                                         printPhases(home.run(cloud, o));
                                                         counted = false;
                                                     }),
                                                side(1, baseline("-P$(nproc) md5sum")), side(2, baseline("md5sum"))},
                                               [&] {
                                                   count();
                                                   home.fresh(tree, o);
                                                   cloud.reset();
                                               });
    qnbench::report("first backup, 100k files of 1-8 KiB (status, crawl, batch, hash, upload, close)" + condition(),
                    "find | xargs -P" + std::to_string(std::thread::hardware_concurrency()) + " md5sum + curl",
                    qnbench::pairsOf(sides[0], sides[1]));
    qnbench::reportBaseline("find | xargs md5sum (one process) + curl", qnbench::pairsOf(sides[0], sides[2]));
    std::printf("  test cloud CPU seconds (medians): ours %.2f, with the parallel md5sum %.2f, with one md5sum %.2f\n",
                qnbench::medianOf(cloudCpu[0]), qnbench::medianOf(cloudCpu[1]), qnbench::medianOf(cloudCpu[2]));
    std::printf("  target: median ratio at most 1.5 next to the parallel md5sum\n");
    printLoad();
    stdfs::remove(body);
}

void rerun(const stdfs::path& root, const Cloud& cloud, int runs) {
    const stdfs::path tree = smallTree(root);
    Home home(root / "home", cloud);
    const RunOptions o;
    home.fresh(tree, o);
    cloud.reset();
    printPhases(home.run(cloud, o));
    const int uploadsBefore = cloud.uploads().first;
    ReadWatch watch(tree);
    Phases last;
    printLoad();
    auto pairs = qnbench::alternate(
        runs,
        [&] {
            last = home.run(cloud, o);
            printPhases(last);
        },
        [&] {
            if (shell("find " + tree.string() + " -printf '%p %T@ %s\\n' > /dev/null") != 0)
                std::fprintf(stderr, "baseline failed\n");
        });
    const auto [reads, opens] = watch.drain();
    const int uploads = cloud.uploads().first - uploadsBefore;
    qnbench::report("unchanged re-run, 100k files" + condition(), "find -printf", pairs);
    std::printf("  target: median ratio at most 2; content reads %ld (file opens %ld), upload requests %d (0, 0)\n",
                reads, opens, uploads);
    printLoad();
}

void large(const stdfs::path& root, const Cloud& cloud) {
    const char* n = std::getenv("QN_BENCH_LARGE_FILES");
    const int count = n ? std::max(1, std::atoi(n)) : 20;
    const stdfs::path tree = root / "large";
    generateLarge(tree, count, 100);
    Home home(root / "home", cloud);
    RunOptions o;
    o.pft = 50;
    o.chunk = 8;
    o.budget = std::make_shared<StagingBudget>(std::int64_t{256} << 20);
    o.sample = true;
    home.fresh(tree, o);
    // The gateway reads 20 MB a second.
    cloud.reset(R"({"discard": true, "rate": 20000000})");
    printLoad();
    const Phases p = home.run(cloud, o);
    printPhases(p);
    const auto [requests, bytes] = cloud.uploads();
    std::printf("large: %d files of 100 MiB, pftSize 50, chunkSize 8, budget 256 MiB, gateway about 20 MB/s\n", count);
    std::printf("  %d upload requests, %lld body bytes in %.1f s (%.1f MB/s on the wire)\n", requests, bytes,
                p.total / 1000, p.total > 0 ? bytes / p.total / 1000 : 0.0);
    std::printf("  most staged %.1f MiB (at most %.1f MiB: budget + one file)\n", p.maxStaged / 1048576.0,
                (256.0 + 100.0));
    std::printf("  resident memory sampled: %.1f - %.1f MiB, peak %.1f MiB (flat, under 100 MB)\n",
                p.rssMinKiB / 1024.0, p.rssMaxKiB / 1024.0, p.peakKiB / 1024.0);
    printLoad();
}

void million(const stdfs::path& root, const Cloud& cloud) {
    const stdfs::path tree = root / "tree1m";
    if (!stdfs::exists(tree / "d099" / "s099" / "file099.dat")) crawltree::generateSized(tree, 10000, 100, 0, 100);
    Home home(root / "home", cloud);
    const RunOptions o;
    home.fresh(tree, o);
    cloud.reset();
    printLoad();
    const Phases p = home.run(cloud, o);
    printPhases(p);
    std::printf("million: 1M files of 0-100 B, first backup: peak %ld MiB (under 500 MB)\n", p.peakKiB / 1024);
    printLoad();
}

// CPU seconds of each thread of this process by name, the most seen while sampling.
std::map<std::string, double> threadCpu(std::map<int, std::pair<std::string, double>>& seen) {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& e : stdfs::directory_iterator("/proc/self/task")) {
        std::ifstream stat(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = text.substr(open + 1, close - open - 1);
        std::vector<std::string> fields;
        std::string rest = text.substr(close + 2), f;
        for (char c : rest) {
            if (c == ' ') {
                fields.push_back(f);
                f.clear();
            } else {
                f += c;
            }
        }
        if (fields.size() < 13) continue;
        const double cpu = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / tick;
        seen[std::stoi(e.path().filename().string())] = {name, cpu};
    }
    std::map<std::string, double> byName;
    for (const auto& [tid, v] : seen) byName[v.first] += v.second;
    return byName;
}

void pool(const stdfs::path& root, const Cloud& cloud, int runs) {
    const char* m = std::getenv("QN_BENCH_POOL_MIB");
    const std::size_t mib = m ? static_cast<std::size_t>(std::max(1, std::atoi(m))) : 128;
    const int count = 20;
    const stdfs::path tree = root / "pool";
    generateLarge(tree, count, mib);
    Home home(root / "home", cloud);
    RunOptions o;
    o.pft = 0;
    const double mb = static_cast<double>(count) * static_cast<double>(mib << 20) / 1e6;
    std::map<int, std::pair<std::string, double>> seen;
    std::map<std::string, double> cpu;
    printLoad();
    // The same work by standard tools: every file hashed, its Base64 posted
    // over TLS to the same route (one request, streamed).
    const std::string files = (tree / "*").string();
    const std::string equalWork = "md5sum " + files + " > /dev/null && for f in " + files +
                                  "; do base64 -w0 \"$f\"; done | curl -s --cacert " + cloud.ca +
                                  " -H 'Expect:' -H 'Content-Type:' -X POST -T - -o /dev/null " + cloud.url();
    const auto sides =
        qnbench::alternateSides(runs,
                                {[&] {
                                     seen.clear();
                                     std::atomic<bool> done{false};
                                     std::thread sampler([&] {
                                         while (!done) {
                                             threadCpu(seen);
                                             std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                         }
                                     });
                                     const Phases p = home.run(cloud, o);
                                     done = true;
                                     sampler.join();
                                     cpu = threadCpu(seen);
                                     printPhases(p);
                                     std::printf("    whole run %.0f MB/s, hash and upload phase %.0f MB/s\n",
                                                 mb / p.total * 1000, mb / p.upload * 1000);
                                 },
                                 [&] {
                                     if (shell("md5sum " + files + " > /dev/null") != 0)
                                         std::fprintf(stderr, "baseline failed\n");
                                 },
                                 [&] {
                                     if (shell(equalWork) != 0) std::fprintf(stderr, "equal-work baseline failed\n");
                                 }},
                                [&] {
                                    home.fresh(tree, o);
                                    cloud.reset();
                                });
    const auto pairs = qnbench::pairsOf(sides[0], sides[1]);
    std::printf("pool: %d files of %zu MiB, pftSize 0 (whole files), %.0f MB\n", count, mib, mb);
    qnbench::report("  the backup run (hash, Base64, TLS, gateway in discard mode)", "md5sum, one core (less work)",
                    pairs);
    qnbench::reportBaseline("md5sum + base64 | curl -T - (equal work)", qnbench::pairsOf(sides[0], sides[2]));
    std::printf("  rate: ours %.0f MB/s, md5sum %.0f MB/s (stretch: the producer's hashing at least 3x md5sum)\n",
                mb / qnbench::medianOf(pairs.ours) * 1000, mb / qnbench::medianOf(pairs.baseline) * 1000);
    std::printf("  CPU seconds by thread in the last run:");
    for (const auto& [name, seconds] : cpu)
        if (seconds >= 0.05) std::printf(" %s %.1f;", name.c_str(), seconds);
    std::printf("\n");
    printLoad();
}

}  // namespace

int main(int argc, char** argv) {
    if (qnbench::answersHelp(argc, argv,
                             "usage: backup_bench [--batch-window=MS] [first] [rerun] [large] [million] [pool]; see "
                             "scripts/bench-backup\n"))
        return 0;
    std::vector<std::string> sections;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        constexpr std::string_view kWindow = "--batch-window=";
        if (a.starts_with(kWindow)) {
            batchWindow = std::chrono::milliseconds(std::atoll(argv[i] + kWindow.size()));
        } else {
            sections.emplace_back(a);
        }
    }
    if (sections.empty()) {
        sections = {"first", "rerun", "large", "pool"};
        if (std::getenv("QN_BENCH_MILLION")) sections.insert(sections.begin() + 3, "million");
    }
    std::printf("upload batch window %lld ms%s\n",
                static_cast<long long>(batchWindow.value_or(UploadOwnerConfig{}.batchWindow).count()),
                batchWindow ? " (--batch-window)" : " (the shipped one)");
    const stdfs::path root = workRoot();
    stdfs::create_directories(root);
    // The agent's own log files, as a run writes them.
    logging::configureFiles(root / "logs");
    const int runs = qnbench::runsFromEnv();
    try {
        const Cloud cloud;
        for (const auto& s : sections) {
            if (s == "first") {
                first(root, cloud, runs);
            } else if (s == "rerun") {
                rerun(root, cloud, runs);
            } else if (s == "large") {
                large(root, cloud);
            } else if (s == "million") {
                million(root, cloud);
            } else if (s == "pool") {
                pool(root, cloud, runs);
            } else {
                std::fprintf(stderr, "unknown section %s\n", s.c_str());
                return 2;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "backup_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
