// The sync upload worker against the test cloud: folders by PUT with their
// result codes, files through the upload engine in batches, large files in
// parts, and the table traces of each outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "SyncUploadFixture.h"
#include "db/Sqlite.h"
#include "model/Checkpoints.h"
#include "model/InFlightArtefacts.h"
#include "model/fs/CorvanaFileSystemUtils.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"
#include "support/HeldPartFolder.h"
#include "support/PartFolderSwap.h"
#include "support/TimeScale.h"
#include "sync/MultiThreadSyncUploadJob.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

class TestUploadJob : public MultiThreadSyncUploadJob {
  public:
    TestUploadJob(Balloons& b, std::string ip, int port, std::string table, std::string dev, std::string imagePath,
                  std::string base, std::string name, std::string keystore, Text gateway)
        : MultiThreadSyncUploadJob(std::move(ip), port, "acme", std::move(table), std::move(dev), std::move(imagePath),
                                   std::move(base), std::move(name), Text("tok-1"), std::move(keystore),
                                   std::move(gateway)),
          balloons(b) {}
    ~TestUploadJob() override { stopAndJoin(); }
    void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override {
        balloons.add(title, message);
    }
    Balloons& balloons;
};

// The part rule over sizes: pftEnabled exactly "true", sizes in single
// precision, chunkSize 0 read as 4.
TEST(SyncPartRule, DecidesBySizeInSinglePrecision) {
    constexpr std::int64_t MiB = 1048576;
    struct Case {
        const char* what;
        const char* enabled;
        int pftSize, chunkSize;
        std::int64_t size;
        bool parts;
    } cases[] = {
        {"upper-case TRUE is no", "TRUE", 0, 4, 200 * MiB, false},
        {"absent flag", nullptr, 0, 4, 200 * MiB, false},
        {"exactly the threshold", "true", 100, 4, 100 * MiB, true},
        {"one byte less rounds up to 100", "true", 100, 4, 100 * MiB - 1, true},
        {"eight bytes less stays below", "true", 100, 4, 100 * MiB - 8, false},
        {"at the part size goes whole", "true", 0, 4, 4 * MiB, false},
        {"one byte above the part size", "true", 0, 4, 4 * MiB + 1, true},
        {"chunkSize 0 as 4: at 4 MiB whole", "true", 0, 0, 4 * MiB, false},
        {"chunkSize 0 as 4: above in parts", "true", 0, 0, 4 * MiB + 1, true},
        {"below the threshold", "true", 2, 4, 3 * MiB, false},
        {"above both", "true", 2, 4, 4 * MiB + MiB / 2, true},
        {"a folder's size 0", "true", 0, 4, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isFileChunkable(c.size, c.enabled ? Text(c.enabled) : Text{}, c.pftSize, c.chunkSize), c.parts)
            << c.what;
}

// A rate limiter that holds every upload thread at its first block until
// opened (or until the job is stopped): the batches stall, the file queue
// behind them fills.
class GateLimiter final : public RateLimiter {
  public:
    explicit GateLimiter(std::stop_token stop) : stop_(std::move(stop)) {}
    void acquire() override {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, stop_, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::stop_token stop_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    bool open_ = false;
};

class MultiThreadUpload : public SyncUploadFixture {
  protected:
    std::unique_ptr<TestUploadJob> job(Text gateway) {
        auto j = std::make_unique<TestUploadJob>(balloons, "localhost", port(), files.uploadTableDb.string(),
                                                 dev().string(), (files.baseDb / snapshot).string(),
                                                 files.baseDb.string(), snapshot, keystore, std::move(gateway));
        j->setGatewayForLog([] { return Text("gw-logged"); });
        j->setAddressLookup(lookup({"localhost", "127.0.0.1", std::nullopt}, {"80", "443"}));
        j->setEngineTweak([](UploadOwnerConfig& c) {
            c.rateLimiter = std::make_shared<UnlimitedRateLimiter>();
            c.batchWindow = 300ms;
        });
        return j;
    }
    std::unique_ptr<TestUploadJob> job() { return job(host()); }

    // A lookup that answers these addresses and ports and counts its calls.
    AddressLookupServices lookup(std::vector<Text> addresses, std::vector<Text> ports) {
        AddressLookupServices s;
        s.lookup = [this, addresses, ports](std::span<Text> a, std::span<Text> p) {
            ++lookups;
            for (std::size_t i = 0; i < a.size() && i < addresses.size(); ++i) a[i] = addresses[i];
            for (std::size_t i = 0; i < p.size() && i < ports.size(); ++i) p[i] = ports[i];
            return true;
        };
        s.mainVaultDomain = [] { return std::string(); };
        return s;
    }

    void runToEnd(TestUploadJob& j) {
        ASSERT_TRUE(j.start());
        j.join();
    }

    std::atomic<int> lookups{0};
};

// --- folders

struct FolderCase {
    const char* what;
    const char* answer;   // the cloud's scenario item for the first PUT
    bool sent;            // row deleted, snapshot row kept
    bool rowKept;         // upload row stays
    bool nextTried;       // the loop went on to the next folder
    const char* balloon;  // title of the balloon, or null
    bool blocked;         // SettingHelper::deviceBlocked
};

TEST_F(MultiThreadUpload, FolderResultCodesLeaveTheirTraces) {
    const FolderCase cases[] = {
        {"200", R"({"status": 200})", true, false, true, nullptr, false},
        {"419 cloud full", R"({"status": 419})", false, true, false, "Cloud disk space full", false},
        {"449 user quota acts as 419", R"({"status": 449})", false, true, false, "Cloud disk space full", false},
        {"507 no room for the entry", R"({"status": 507})", false, true, true, "Upload failed  ", false},
        {"421 session expired stops", R"({"status": 421})", false, true, false, nullptr, false},
        {"420 device blocked stops", R"({"status": 420})", false, true, false, nullptr, true},
        {"401 drops the row", R"({"status": 401})", false, false, true, nullptr, false},
        {"500 fails the entry", R"({"status": 500})", false, true, true, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        policy();
        fsys::create_directories(sync() / "Docs");
        fsys::create_directories(sync() / "Later");
        queue({row("Corvana", "Docs", "", true), row("Corvana", "Later", "", true)});
        cloud().setState(std::string(R"({"sync_folder_answers": [)") + c.answer + "]}");
        balloons.shown.clear();

        auto j = job();
        runToEnd(*j);

        const auto puts = requestsTo(kFolderPut);
        EXPECT_EQ(puts.size(), c.nextTried ? 2u : 1u);
        EXPECT_EQ(queued().count("Corvana|Docs"), c.rowKept ? 1u : 0u);
        EXPECT_EQ(recorded().count("Corvana|Docs"), c.sent ? 1u : 0u);
        EXPECT_EQ(SettingHelper::isErrorOccuredDuringSync(), !c.sent);
        EXPECT_EQ(SettingHelper::isDeviceBlocked(), c.blocked);
        EXPECT_EQ(j->getUploadCount(), 0) << "folders are sent, not counted";
        const auto shown = balloons.all();
        if (c.balloon) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].first, c.balloon);
            if (std::string(c.balloon) == "Upload failed  ") {
                EXPECT_EQ(shown[0].second, " The file Docs could not be uploaded due to space restrictions.");
            }
        } else {
            EXPECT_TRUE(shown.empty());
        }
        EXPECT_EQ(NotificationHelper::cloudSpaceExceeded.load(), c.balloon && std::string(c.balloon)[0] == 'C');
        EXPECT_EQ(NotificationHelper::getUploadCount(), "0/0") << "no file to count";
    }
}

TEST_F(MultiThreadUpload, FolderConflictRenamesOnlyToAPlainFreeNameInTheSameFolder) {
    struct Case {
        const char* what;
        const char* serverName;
        bool renamed;
    } cases[] = {
        {"plain name", "Docs(1)", true},
        {"a path", "../x", false},
        {"an existing entry", "Taken", false},
        {"an empty name", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        policy();
        fsys::create_directories(sync() / "Docs");
        testing::writeFile(sync() / "Docs" / "keep.txt", "mine");
        fsys::create_directories(sync() / "Taken");
        queue({row("Corvana", "Docs", "", true)});
        nlohmann::json answer = {{"status", 409}, {"conflict", c.serverName}};
        nlohmann::json state;
        state["sync_folder_answers"] = nlohmann::json::array({answer});
        cloud().setState(state.dump());
        auto j = job();
        runToEnd(*j);

        EXPECT_EQ(fsys::exists(sync() / "Docs(1)" / "keep.txt"), c.renamed);
        EXPECT_EQ(fsys::exists(sync() / "Docs" / "keep.txt"), !c.renamed);
        EXPECT_FALSE(fsys::exists(dir / "home" / "x"));
        EXPECT_TRUE(fsys::exists(sync() / "Taken"));
        EXPECT_TRUE(fsys::is_empty(sync() / "Taken"));
        if (c.renamed) {
            EXPECT_EQ(recorded(), (std::set<std::string>{"Corvana|Docs(1)"}));
            EXPECT_TRUE(queued().empty());
            EXPECT_FALSE(SettingHelper::isErrorOccuredDuringSync());
        } else {
            EXPECT_TRUE(recorded().empty());
            EXPECT_EQ(queued(), (std::set<std::string>{"Corvana|Docs"}));
            EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
        }
        EXPECT_EQ(j->getUploadCount(), 0) << "a folder is sent, not counted";
    }
}

TEST_F(MultiThreadUpload, FolderNetworkFailuresPauseTwiceThenFail) {
    policy();
    fsys::create_directories(sync() / "Docs");
    queue({row("Corvana", "Docs", "", true)});
    cloud().setState(R"({"sync_folder_answers": [{"close": true}, {"close": true}]})");
    auto j = job();
    runToEnd(*j);

    const auto sleeps = fake.fakeSleeper.sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(60000)), 2);
    EXPECT_EQ(requestsTo(kFolderPut).size(), 2u);
    EXPECT_EQ(lookups.load(), 2);  // the address is renewed after each failure
    EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
    EXPECT_EQ(queued(), (std::set<std::string>{"Corvana|Docs"}));
    EXPECT_TRUE(recorded().empty());
}

TEST_F(MultiThreadUpload, FolderSucceedsThroughTheRenewedAddressAndKeepsIt) {
    policy();
    fsys::create_directories(sync() / "A");
    fsys::create_directories(sync() / "B");
    queue({row("Corvana", "A", "", true), row("Corvana", "B", "", true)});
    cloud().setState(R"({"sync_folder_answers": [{"close": true}]})");
    auto j = job();
    runToEnd(*j);

    const auto puts = requestsTo(kFolderPut);
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_EQ(puts[1].header("Host").value_or(""), "127.0.0.1:" + std::to_string(port()));
    EXPECT_EQ(puts[2].header("Host").value_or(""), "127.0.0.1:" + std::to_string(port()));
    EXPECT_EQ(j->currentUploadIP(), "127.0.0.1");
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(SettingHelper::isErrorOccuredDuringSync());
}

// A sent folder's row is deleted together with the others sent near it; the
// group leaves the table before a retry pause and before the first file is
// queued (a run killed there sends none of them again), and at the end.
TEST_F(MultiThreadUpload, SentFolderRowsLeaveBeforeARetryPauseAndBeforeTheFiles) {
    policy();
    for (const char* name : {"A", "B", "C"}) fsys::create_directories(sync() / name);
    local("f.txt", "file content");
    queue({row("Corvana", "A", "", true), row("Corvana", "B", "", true), row("Corvana", "C", "", true),
           row("Corvana", "f.txt", "file content")});
    // C's request is cut off twice: on the kept connection (which the client
    // takes for a stale one and tries once more at once) and on the new one.
    cloud().setState(
        R"({"sync_folder_answers": [{"status": 200}, {"status": 200}, {"close": true}, {"close": true}]})");
    auto j = job();
    // Both are written on the worker thread and read after it ended.
    std::set<std::string> atPause, atFirstFile;
    AddressLookupServices services = lookup({"localhost", "127.0.0.1", std::nullopt}, {"80", "443"});
    services.lookup = [this, &atPause, inner = services.lookup](std::span<Text> a, std::span<Text> p) {
        atPause = queued();  // after the pause, before the retry
        return inner(a, p);
    };
    j->setAddressLookup(std::move(services));
    j->setQueueObserver([&](std::size_t) { atFirstFile = queued(); });
    runToEnd(*j);

    EXPECT_EQ(lookups.load(), 1);
    EXPECT_EQ(atPause, (std::set<std::string>{"Corvana|C", "Corvana|f.txt"}));
    EXPECT_EQ(atFirstFile, (std::set<std::string>{"Corvana|f.txt"}));
    EXPECT_TRUE(queued().empty());
    // The counters count files: the three folders are sent, not counted.
    EXPECT_EQ(j->getUploadCount(), 1);
    EXPECT_EQ(NotificationHelper::getUploadCount(), "1/1");
    EXPECT_FALSE(SettingHelper::isErrorOccuredDuringSync());
}

TEST_F(MultiThreadUpload, EmptyLeftoverChunkFolderGoesNonEmptyStays) {
    policy();
    fsys::create_directories(sync() / "Docs");
    fsys::create_directories(sync() / ".CHUNK");
    fsys::create_directories(sync() / "Docs" / ".CHUNK");
    testing::writeFile(sync() / "Docs" / ".CHUNK" / "mine.txt", "user data");
    fsys::create_directories(sync() / "Docs" / "Sub");
    queue({row("Corvana", "Docs", "", true), row("Corvana\\Docs", "Sub", "", true)});
    auto j = job();
    runToEnd(*j);
    EXPECT_FALSE(fsys::exists(sync() / ".CHUNK"));
    EXPECT_TRUE(fsys::exists(sync() / "Docs" / ".CHUNK" / "mine.txt"));
    EXPECT_TRUE(queued().empty());
}

// --- the run's ends

TEST_F(MultiThreadUpload, EmptyTablePublishesZeroOfZeroAndPauses) {
    policy();
    auto j = job();
    runToEnd(*j);
    EXPECT_EQ(NotificationHelper::getUploadCount(), "0/0");
    const auto sleeps = fake.fakeSleeper.sleeps();
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0], 150ms);
    EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(MultiThreadUpload, NoGatewayOrNoPolicySendsNothingAndKeepsEveryRow) {
    for (bool withPolicy : {true, false}) {
        SCOPED_TRACE(withPolicy ? "no gateway" : "no policy");
        fresh();
        if (withPolicy) policy();
        local("a.txt", "aaa");
        fsys::create_directories(sync() / "Docs");
        queue({row("Corvana", "Docs", "", true), row("Corvana", "a.txt", "aaa")});
        auto j = job(withPolicy ? Text{} : Text(host()));
        runToEnd(*j);
        EXPECT_TRUE(cloud().requests().empty());
        EXPECT_EQ(queued().size(), 2u);
        EXPECT_EQ(recorded().size(), 2u);
        // Rows left for the next run: the run reports an error either way.
        EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
    }
}

// --- files

TEST_F(MultiThreadUpload, FilesGoInBatchesAndLeaveTheTableOnlyAfterTheirBatchAnswered) {
    policy();
    std::vector<FileTO> rows = localFiles("f", 6);
    rows.push_back(row("Corvana", ".cvsdn.tmp", "partial download"));
    local(".cvsdn.tmp", "partial download");
    queue(rows);
    // Batches of two; the second batch is refused; every batch waits 2.5 s.
    // Each batch is answered after `delay` (stretched under sanitizers, so
    // the margin between overlapping and one-after-the-other holds there too).
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(testing::scaled(2500ms));
    cloud().setState(R"({"batch": {"statuses": {"2": 500}, "delay_ms": )" + std::to_string(delay.count()) + "}}");
    auto j = job();
    j->setEngineTweak([](UploadOwnerConfig& c) {
        c.rateLimiter = std::make_shared<UnlimitedRateLimiter>();
        c.batchLimit = 2;
        c.batchWindow = 2s;
    });
    const auto started = std::chrono::steady_clock::now();
    runToEnd(*j);
    const auto took = std::chrono::steady_clock::now() - started;

    const auto batches = requestsTo(kBatch);
    ASSERT_EQ(batches.size(), 3u);
    // Three batches of `delay` each, in flight at once (one after the other
    // they would take three times `delay`).
    EXPECT_LT(took, delay * 13 / 5);
    std::set<std::string> refused;
    for (const auto& b : batches) {
        if (b.notes.at("batch") != "2") continue;
        for (const auto& s : sections(b)) refused.insert("Corvana|" + header(s, "file-name"));
    }
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(queued(), refused);
    for (const auto& r : refused) EXPECT_EQ(recorded().count(r), 0u) << r;
    EXPECT_EQ(recorded().size(), 5u);  // the four sent and the temporary file's row
    EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
    EXPECT_EQ(j->getUploadCount(), 4);
    for (const auto& b : batches)
        for (const auto& s : sections(b)) {
            EXPECT_NE(header(s, "file-name"), ".cvsdn.tmp");
            EXPECT_EQ(header(s, "backupBatchId"), "b-7");
            EXPECT_TRUE(s["verified"].get<bool>());
        }
}

// Holds the upload thread at the first byte of the first file whose path
// `matches` until released (bounded, so a failed test cannot hang): that
// file's section has begun, its batch cannot answer yet.
class HeldRead {
  public:
    explicit HeldRead(std::function<bool(const fsys::path&)> matches) : matches_(std::move(matches)) {}

    // The engine's read hook (it never fails a read).
    static std::function<bool(const std::string&, std::int64_t)> hook(std::shared_ptr<HeldRead> held) {
        return [held](const std::string& path, std::int64_t offset) {
            held->reading(path, offset);
            return false;
        };
    }
    // The path of the held read, once a read is held.
    std::optional<fsys::path> waitHeld() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, testing::scaled(std::chrono::milliseconds(30000)), [&] { return held_.has_value(); });
        return held_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    void reading(const std::string& path, std::int64_t offset) {
        std::unique_lock lock(mutex_);
        if (offset != 0 || held_ || !matches_(path)) return;
        held_ = path;
        cv_.notify_all();
        cv_.wait_for(lock, testing::scaled(std::chrono::milliseconds(30000)), [&] { return released_; });
    }

    std::function<bool(const fsys::path&)> matches_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<fsys::path> held_;
    bool released_ = false;
};

// One unthrottled upload thread whose reads `held` holds; `batchLimit` files a
// batch when given.
std::function<void(UploadOwnerConfig&)> heldOnOneThread(std::shared_ptr<HeldRead> held,
                                                        std::optional<std::size_t> batchLimit = {}) {
    return [held, batchLimit](UploadOwnerConfig& c) {
        c.rateLimiter = std::make_shared<UnlimitedRateLimiter>();
        c.batchWindow = 300ms;
        if (batchLimit) c.batchLimit = *batchLimit;
        c.uploadThreads = 1;
        c.readFault = HeldRead::hook(held);
    };
}

// Before the first batch answers, the status shows the files to send
// ("0/<files>") and the name of the file going now; each file is counted
// only once its batch answered.
TEST_F(MultiThreadUpload, NameAndCountsAreShownBeforeTheFirstBatchAnswers) {
    policy();
    queue(localFiles("f", 3));
    NotificationHelper::setUploadCount("0/0");
    NotificationHelper::setFileBeingUploaded(std::string());
    auto held = std::make_shared<HeldRead>([](const fsys::path&) { return true; });
    auto j = job();
    j->setEngineTweak(heldOnOneThread(held));
    ASSERT_TRUE(j->start());
    const auto path = held->waitHeld();
    EXPECT_TRUE(path.has_value());
    if (path) {
        EXPECT_EQ(NotificationHelper::getUploadCount(), "0/3");
        EXPECT_EQ(orEmpty(NotificationHelper::getFileBeingUploaded()), path->filename().string());
        EXPECT_TRUE(requestsTo(kBatch).empty());
    }
    held->release();
    j->join();
    EXPECT_EQ(NotificationHelper::getUploadCount(), "3/3");
    EXPECT_TRUE(queued().empty());
}

// The name shown is the file whose first section goes now, not the last one
// a batch confirmed: one upload thread, one file a batch; the second file
// (whole, or split into parts) is held at its first byte after the first
// file's batch answered.
TEST_F(MultiThreadUpload, TheNameShownIsTheFileBeingSentNotTheLastConfirmed) {
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "whole");
        fresh();
        policy(split ? "true" : "false", 0, 1);
        const std::string big(split ? 1048576 + 512 * 1024 : 100, 'b');
        local("a.txt", "first");
        local("b.bin", big);
        queue({row("Corvana", "a.txt", "first"), row("Corvana", "b.bin", big)});
        NotificationHelper::setUploadCount("0/0");
        NotificationHelper::setFileBeingUploaded(std::string());
        auto held = std::make_shared<HeldRead>([](const fsys::path& p) { return p.filename() != "a.txt"; });
        auto j = job();
        j->setEngineTweak(heldOnOneThread(held, 1));
        ASSERT_TRUE(j->start());
        const auto path = held->waitHeld();
        EXPECT_TRUE(path.has_value());
        if (path) {
            EXPECT_EQ(path->parent_path().filename().string().rfind(".cvchnkz", 0) == 0, split) << *path;
            EXPECT_EQ(NotificationHelper::getUploadCount(), "1/2");
            EXPECT_EQ(orEmpty(NotificationHelper::getFileBeingUploaded()), "b.bin");
        }
        held->release();
        j->join();
        EXPECT_EQ(NotificationHelper::getUploadCount(), "2/2");
        EXPECT_EQ(orEmpty(NotificationHelper::getFileBeingUploaded()), "b.bin");
        EXPECT_TRUE(queued().empty());
    }
}

// A folder of the user's named as a large file's part folder is left as it
// is, and the file goes whole; a part folder an earlier run left there is
// replaced by the file's parts.
TEST_F(MultiThreadUpload, AUsersFolderNamedAsTheFilesPartFolderStaysAndTheFileGoesWhole) {
    const std::string folder = ".cvchnkz" + CorvanaFileSystemUtils().convertStringTOBase64(Text("b.bin"));
    for (const bool users : {true, false}) {
        SCOPED_TRACE(users ? "the user's folder" : "a left-over part folder");
        fresh();
        policy("true", 0, 1);
        const std::string big(1048576 + 512 * 1024, 'b');
        local("b.bin", big);
        const std::string leftOver = "part000000001.c4ca4238a0b923820dcc509a6f75849b";
        const fsys::path inside = local(folder + "/" + (users ? "notes.txt" : leftOver), "1");
        queue({row("Corvana", "b.bin", big)});
        auto j = job();
        ASSERT_TRUE(j->start());
        j->join();
        EXPECT_EQ(NotificationHelper::getUploadCount(), "1/1");
        EXPECT_TRUE(queued().empty());
        EXPECT_EQ(fsys::exists(inside), users);
        if (users && fsys::exists(inside)) {
            EXPECT_EQ(testing::readFile(inside), "1");
        }
        EXPECT_EQ(fsys::exists(sync() / folder), users);
        std::size_t parts = 0;
        for (const auto& r : requestsTo(kBatch))
            for (const auto& section : sections(r)) parts += header(section, "isAChunkFile") == "true";
        EXPECT_EQ(parts, users ? 0u : 2u);
    }
}

// A large file whose part folder another transfer is using (the backup of
// the same file, in this process or another, holds it): that folder and its
// parts stay as they are, and the file still goes in parts of its own which
// the cloud joins to the file's content.
TEST_F(MultiThreadUpload, APartFolderAnotherTransferUsesStaysAndTheFileGoesInItsOwnParts) {
    const std::string name = ".cvchnkz" + CorvanaFileSystemUtils().convertStringTOBase64(Text("b.bin"));
    const std::string heldPart = "part000000001.c4ca4238a0b923820dcc509a6f75849b";
    struct Case {
        const char* holder;
        bool registered;  // in flight in this process; else locked as another process's transfer locks it
    };
    for (const Case& c : {Case{"a transfer of this process", true}, Case{"a transfer of another process", false}}) {
        SCOPED_TRACE(c.holder);
        fresh();
        policy("true", 1, 1);
        std::string big(2 * 1048576 + 999, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31) % 253);
        local("b.bin", big);
        const fsys::path held = sync() / name;
        testing::HeldPartFolder other(held, heldPart, c.registered);
        queue({row("Corvana", "b.bin", big)});
        auto j = job();
        runToEnd(*j);
        EXPECT_EQ(NotificationHelper::getUploadCount(), "1/1");
        EXPECT_TRUE(queued().empty());
        EXPECT_EQ(testing::readFile(held / heldPart), "1") << "the other transfer's part stays";
        EXPECT_EQ(std::distance(fsys::directory_iterator(held), fsys::directory_iterator()), 1);
        const auto batches = requestsTo(kBatch);
        ASSERT_EQ(batches.size(), 1u);
        const auto s = sections(batches[0]);
        ASSERT_EQ(s.size(), 4u) << "three parts and the part list";
        EXPECT_EQ(header(s[3], "isAChunkFile"), "false");
        EXPECT_TRUE(s[3]["verified"].get<bool>()) << "the cloud joined the parts to the file's MD5";
        std::set<std::string> entries;
        for (const auto& e : fsys::directory_iterator(sync())) entries.insert(e.path().filename().string());
        EXPECT_EQ(entries, (std::set<std::string>{"b.bin", name})) << "its own part folder is gone";
        other.letGo();
        EXPECT_EQ(InFlightArtefacts::instance().size(), 0u);
    }
}

// A large file whose part folder another user replaces by a link to a folder
// of the sync's owner, just after it is made and at each later step: the
// linked folder is left as it was, nothing of it reaches the cloud, and the
// file is not counted sent: its row waits for the next run (one warning
// names the folder).
TEST_F(MultiThreadUpload, APartFolderReplacedByALinkIsNeverUsedAndItsFileIsNotCountedSent) {
    using Swap = testing::PartFolderSwap;
    const std::string name = ".cvchnkz" + CorvanaFileSystemUtils().convertStringTOBase64(Text("b.bin"));
    for (const char* step :
         {Swap::MADE, Swap::BEFORE_SPLIT, Swap::BEFORE_LIST, Swap::BEFORE_SEND, Swap::BEFORE_REMOVE}) {
        SCOPED_TRACE(step);
        fresh();
        policy("true", 1, 1);
        std::string big(2 * 1048576 + 999, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 37) % 251);
        local("b.bin", big);
        Swap swap(sync() / name, dir / "theirs", step);
        queue({row("Corvana", "b.bin", big)});
        logging::Capture logs;
        auto j = job();
        runToEnd(*j);
        ASSERT_TRUE(swap.swapped());

        EXPECT_TRUE(swap.theirsUnchanged()) << "nothing written into or deleted from the linked folder";
        for (const auto& r : requestsTo(kBatch))
            for (const auto& section : sections(r)) {
                EXPECT_FALSE(swap.isTheirs(section["md5"].get<std::string>())) << "a file of theirs was sent";
                if (header(section, "isAChunkFile") == "true") {
                    EXPECT_TRUE(header(section, "chunkFileName").starts_with("part"));
                }
            }
        EXPECT_EQ(j->getUploadCount(), 0);
        EXPECT_EQ(queued(), (std::set<std::string>{"Corvana|b.bin"})) << "the row waits for the next run";
        EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
        EXPECT_EQ(swap.warningsNamingTheFolder(logs), 1) << logs.joined();
    }
}

// The upload table as the checkpoint "sync.uploadBatchConfirmed" finds it
// the first time it passes (-1: not passed).
std::filesystem::path checkpointTable;
std::atomic<std::int64_t> rowsAtFirstCheckpoint{-1};

// Rows of confirmed batches leave the table in groups while the run goes on:
// by count (the seam lowers it to two batches' rows) or, with the shipped
// count, by the wait since the group's first batch. The test cloud answers
// each batch after `delay`, three in flight: batches come back in waves a
// `delay` apart (longer than the wait), and the third wave is still out
// when the first groups go.
TEST_F(MultiThreadUpload, ConfirmedRowsLeaveTheTableInGroupsWhileTheRunGoesOn) {
    struct Case {
        const char* what;
        std::size_t closeOutRows;  // 0: the shipped count
    } cases[] = {{"four rows together", 4}, {"half a second after the group's first batch", 0}};
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(testing::scaled(800ms));
    ASSERT_GT(delay, MultiThreadSyncUploadJob::CLOSE_OUT_WAIT);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        policy();
        const std::vector<FileTO> rows = localFiles("g", 18);
        queue(rows);
        cloud().setState(R"({"batch": {"delay_ms": )" + std::to_string(delay.count()) + "}}");
        auto j = job();
        j->setEngineTweak([](UploadOwnerConfig& cfg) {
            cfg.rateLimiter = std::make_shared<UnlimitedRateLimiter>();
            cfg.batchLimit = 2;
            cfg.batchWindow = 2s;
        });
        if (c.closeOutRows) j->setCloseOutRows(c.closeOutRows);
        struct Group {
            std::size_t rows;
            std::int64_t left;  // rows in the table just after the group went
        };
        std::mutex mutex;
        std::vector<Group> groups;
        const auto table = files.uploadTableDb;
        j->setCloseOutObserver([&](std::size_t n) {
            const auto left = UploadTableImpl(table).getRowCountFromTable();
            std::lock_guard lock(mutex);
            groups.push_back({n, left});
        });
        checkpointTable = table;
        rowsAtFirstCheckpoint = -1;
        Checkpoints::setKillAction(
            [](std::string_view) { rowsAtFirstCheckpoint = UploadTableImpl(checkpointTable).getRowCountFromTable(); });
        ASSERT_TRUE(Checkpoints::arm("sync.uploadBatchConfirmed:1"));
        runToEnd(*j);
        Checkpoints::disarm();
        Checkpoints::setKillAction(nullptr);

        ASSERT_EQ(requestsTo(kBatch).size(), 9u);  // nine batches of two files
        EXPECT_TRUE(queued().empty());
        EXPECT_EQ(j->getUploadCount(), 18);
        ASSERT_GE(groups.size(), 2u) << "not only at the end";
        std::size_t total = 0;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            total += groups[i].rows;
            // By the wait, every group but the run's last holds a wave's
            // batches. By the count, no group grows past it; the wave's third
            // batch goes on its own once its wait is up, as no later answer
            // comes sooner.
            if (c.closeOutRows) {
                EXPECT_LE(groups[i].rows, c.closeOutRows) << "group " << i;
            } else if (i + 1 < groups.size()) {
                EXPECT_GE(groups[i].rows, 4u) << "group " << i;
            }
        }
        EXPECT_EQ(total, 18u);
        // The first group went while the third wave was still out: its six
        // rows, at least, were in the table.
        EXPECT_GE(groups[0].left, 6);
        EXPECT_LE(groups[0].left, 18 - static_cast<std::int64_t>(groups[0].rows));
        // The checkpoint passed after the first group, not before it and not
        // only at the end.
        EXPECT_GE(rowsAtFirstCheckpoint.load(), 6);
        EXPECT_LE(rowsAtFirstCheckpoint.load(), 18 - static_cast<std::int64_t>(groups[0].rows));
        if (c.closeOutRows) {
            // The first wave's first two batches, nothing else until the
            // second wave.
            EXPECT_EQ(groups[0].rows, 4u);
            EXPECT_EQ(groups[0].left, 14);
            EXPECT_EQ(rowsAtFirstCheckpoint.load(), 14);
        }
    }
}

// Batches answered with no later answer behind them: their rows leave the
// table on disk within the close-out wait while the run goes on (the last
// batch's file is held, so nothing else answers), and a run killed then
// would send only the held file again.
TEST_F(MultiThreadUpload, ConfirmedRowsAreRecordedInTimeWhenNoLaterBatchAnswers) {
    policy();
    std::vector<FileTO> rows = localFiles("a", 4);  // two batches of two
    local("held.txt", "held");
    rows.push_back(row("Corvana", "held.txt", "held"));  // the third batch
    queue(rows);
    auto held = std::make_shared<HeldRead>([](const fsys::path& p) { return p.filename() == "held.txt"; });
    auto j = job();
    j->setEngineTweak([held](UploadOwnerConfig& c) {
        c.rateLimiter = std::make_shared<UnlimitedRateLimiter>();
        c.batchLimit = 2;
        c.batchWindow = 300ms;
        c.uploadThreads = 3;
        c.readFault = HeldRead::hook(held);
    });
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t recordedRows = 0;
    std::set<std::string> left;  // the table on disk after the confirmed rows went
    const auto table = files.uploadTableDb;
    j->setCloseOutObserver([&](std::size_t n) {
        const auto keysLeft = keys(UploadTableImpl(table).selectListFromTable());
        std::lock_guard lock(mutex);
        recordedRows += n;
        if (recordedRows == 4) left = keysLeft;
        cv.notify_all();
    });
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(j->start());
    ASSERT_TRUE(held->waitHeld());
    bool inTime = false;
    {
        std::unique_lock lock(mutex);
        inTime = cv.wait_for(lock, testing::scaled(10s), [&] { return recordedRows >= 4; });
    }
    const auto took = std::chrono::steady_clock::now() - started;
    held->release();
    j->join();
    ASSERT_TRUE(inTime) << "the confirmed rows waited for a later answer";
    EXPECT_EQ(left, (std::set<std::string>{"Corvana|held.txt"}));
    // Two quick answers and the wait, well short of the guard above.
    EXPECT_LT(took, MultiThreadSyncUploadJob::CLOSE_OUT_WAIT + testing::scaled(4s));
    ASSERT_EQ(requestsTo(kBatch).size(), 3u);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(j->getUploadCount(), 5);
}

TEST_F(MultiThreadUpload, RefusedBatchFor507StopsTheRunAsCloudFull) {
    policy();
    local("a.txt", "a");
    queue({row("Corvana", "a.txt", "a")});
    cloud().setState(R"({"batch": {"statuses": {"1": 507}}})");
    auto j = job();
    runToEnd(*j);
    EXPECT_TRUE(j->isTerminated.load());
    EXPECT_TRUE(NotificationHelper::cloudSpaceExceeded.load());
    EXPECT_EQ(queued(), (std::set<std::string>{"Corvana|a.txt"}));
    EXPECT_TRUE(recorded().empty());
}

// A policy without a throttle (speed 0) is the usual one: a run under it
// logs nothing at error level; only a speed that gives no positive rate is a
// fault worth one.
TEST_F(MultiThreadUpload, OnlyABrokenThrottleIsLoggedAsAnError) {
    struct Case {
        int throttle;
        std::vector<std::string> errors;
    } cases[] = {{0, {}}, {8, {}}, {-1, {"rate must be positive"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.throttle);
        fresh();
        policy("false", 0, 4, false, c.throttle);
        local("a.txt", "a");
        queue({row("Corvana", "a.txt", "a")});
        auto j = job();
        logging::Capture capture;
        runToEnd(*j);
        std::vector<std::string> errors;
        for (const auto& line : capture.lines())
            if (line.level >= spdlog::level::err) errors.push_back(line.logger + ": " + line.text);
        std::vector<std::string> expected;
        for (const auto& e : c.errors) expected.push_back("MultiThreadSyncUploadJob: " + e);
        EXPECT_EQ(errors, expected);
        EXPECT_TRUE(queued().empty());
    }
}

TEST_F(MultiThreadUpload, PlainFilesGetTheChangeCheckWhenQueuedAndWhenSent) {
    policy();
    local("same.txt", "same", kRecorded + 5000);     // newer time, same content: sent
    local("other.txt", "edited", kRecorded + 5000);  // newer time, other content: dropped
    std::string gone = "gone";                       // vanished: row deleted
    queue({row("Corvana", "same.txt", "same"), row("Corvana", "other.txt", "original"),
           row("Corvana", "gone.txt", gone)});
    auto j = job();
    runToEnd(*j);

    std::set<std::string> sent;
    for (const auto& b : requestsTo(kBatch))
        for (const auto& s : sections(b)) sent.insert(header(s, "file-name"));
    EXPECT_EQ(sent, (std::set<std::string>{"same.txt"}));
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(recorded().count("Corvana|same.txt"), 1u);
}

// Rows left by an earlier run whose sending failed (its snapshot rows went)
// and whose entries are gone now: the rows go, and the run's snapshot gets a
// row for each, so that the next run sends them as deleted; an entry the
// snapshot holds keeps its row as it is.
TEST_F(MultiThreadUpload, AnEntryGoneBeforeItWasSentStaysInTheSnapshotToBeSentAsDeleted) {
    policy();
    const std::vector<FileTO> leftovers = {row("Corvana", "gone.txt", "gone"), row("Corvana", "GoneDir", "", true)};
    ASSERT_TRUE(UploadTableImpl(files.uploadTableDb).insertListToTable(leftovers));
    FileTO recorded = row("Corvana", "recorded.txt", "as the crawl saw it");
    recorded.lastModifiedTimestamp = kRecorded + 1;
    ASSERT_TRUE(ImageTableImpl(files.baseDb / snapshot, files.baseDb).storeImageInformation(recorded, snapshot));
    FileTO stale = row("Corvana", "recorded.txt", "an older announcement");
    ASSERT_TRUE(UploadTableImpl(files.uploadTableDb).insertListToTable({stale}));
    auto j = job();
    runToEnd(*j);

    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(requestsTo(kBatch).empty());
    EXPECT_TRUE(requestsTo(kFolderPut).empty());
    ImageTableImpl images(files.baseDb / snapshot, files.baseDb);
    for (const auto& f : leftovers) {
        const auto entry = images.findEntry(snapshot, f.abstractFilePath, f.fileName);
        ASSERT_TRUE(entry) << orEmpty(f.fileName);
        EXPECT_EQ(orEmpty(entry->md5checksum), orEmpty(f.md5checksum));
        EXPECT_EQ(entry->isFolder, f.isFolder);
        EXPECT_TRUE(entry->isExists);
        EXPECT_EQ(orEmpty(entry->miniCloudId), "0");
    }
    const auto kept = images.findEntry(snapshot, Text("Corvana"), Text("recorded.txt"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(orEmpty(kept->md5checksum), orEmpty(recorded.md5checksum));
    EXPECT_EQ(kept->lastModifiedTimestamp, kRecorded + 1);
}

TEST_F(MultiThreadUpload, AGoneEntryWhoseSnapshotRowCannotBeWrittenStaysQueuedForTheNextRun) {
    policy();
    const FileTO gone = row("Corvana", "gone.txt", "gone");
    ASSERT_TRUE(UploadTableImpl(files.uploadTableDb).insertListToTable({gone}));
    ASSERT_TRUE(ImageTableImpl(files.baseDb / snapshot, files.baseDb)
                    .storeImageInformation(row("Corvana", "other.txt", "other"), snapshot));
    const auto snapshotDb = [&] { return db::Db::open(files.baseDb / snapshot, db::OpenMode::ExistingOnly, 1s); };
    snapshotDb().exec("CREATE TRIGGER refuse BEFORE INSERT ON " + snapshot +
                      " WHEN NEW.filename = 'gone.txt' BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    auto first = job();
    runToEnd(*first);
    EXPECT_EQ(queued(), (std::set<std::string>{"Corvana|gone.txt"}));
    EXPECT_EQ(recorded(), (std::set<std::string>{"Corvana|other.txt"}));

    snapshotDb().exec("DROP TRIGGER refuse");
    auto second = job();
    runToEnd(*second);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(recorded(), (std::set<std::string>{"Corvana|gone.txt", "Corvana|other.txt"}));
}

// --- large files

TEST_F(MultiThreadUpload, LargeFileIsSplitSentAndItsPartFolderRemoved) {
    policy("true", 1, 1);
    std::string content(2 * 1048576 + 4321, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 251);
    local("docs/big.bin", content);
    queue({row("Corvana\\docs", "big.bin", content)});
    auto j = job();
    runToEnd(*j);

    const auto batches = requestsTo(kBatch);
    ASSERT_EQ(batches.size(), 1u);
    const auto s = sections(batches[0]);
    ASSERT_EQ(s.size(), 4u);  // three parts and the part list
    for (int i = 0; i < 3; ++i) EXPECT_EQ(header(s[i], "isAChunkFile"), "true");
    EXPECT_EQ(header(s[3], "isAChunkFile"), "false");
    EXPECT_TRUE(s[3]["verified"].get<bool>()) << "the cloud joined the parts to the file's MD5";
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(fsys::directory_iterator(sync() / "docs")->path().filename(), "big.bin");
    EXPECT_EQ(std::distance(fsys::directory_iterator(sync() / "docs"), fsys::directory_iterator()), 1);
    EXPECT_EQ(InFlightArtefacts::instance().size(), 0u);
}

TEST_F(MultiThreadUpload, LargeFileVanishedOrChangedIsDroppedSameContentIsSent) {
    struct Case {
        const char* what;
        bool present;
        std::int64_t mtime;
        bool sameContent;
        bool sent;
    } cases[] = {
        {"vanished", false, kRecorded, true, false},
        {"newer time, other MD5", true, kRecorded + 60000, false, false},
        {"newer time, same MD5", true, kRecorded + 60000, true, true},
    };
    const std::string content(1048576 + 10, 'z');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        policy("true", 1, 1);
        if (c.present) local("big.bin", content, c.mtime);
        queue({row("Corvana", "big.bin", c.sameContent ? content : std::string("before"))});
        auto j = job();
        runToEnd(*j);
        // A file gone before its size was read takes the plain path: the
        // batch leaves it out and its row goes.
        std::size_t written = 0;
        for (const auto& b : requestsTo(kBatch)) written += sections(b).size();
        EXPECT_EQ(written, c.sent ? 3u : 0u);  // two parts and the part list
        EXPECT_TRUE(queued().empty());
        // A changed file is left for the next run, so the run's batch fails.
        EXPECT_EQ(SettingHelper::isErrorOccuredDuringSync(), c.present && !c.sent);
    }
}

// A file written to while it is split: its parts would join into content
// that never existed, sent under the row's digest. It fails instead (row
// kept, snapshot row gone, error flag); the next file of the run still goes.
TEST_F(MultiThreadUpload, LargeFileThatShrinksOrGrowsWhileSplitFailsAndNothingOfItIsSent) {
    struct Case {
        const char* what;
        std::uintmax_t newSize;
    } cases[] = {
        {"shrinks", 1048576 / 2},
        {"grows", 3 * 1048576},
    };
    std::string content(2 * 1048576 + 4321, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 251);
    const std::string steady(1048576 + 77, 's');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        policy("true", 1, 1);
        const auto changing = local("a.bin", content);
        local("b.bin", steady);
        queue({row("Corvana", "a.bin", content), row("Corvana", "b.bin", steady)});
        auto j = job();
        int splits = 0;
        // The first split (a.bin, queued first) starts after the worker
        // looked at the file: the file changes under it.
        j->setSplitObserver([&](int) {
            if (splits++ == 0) fsys::resize_file(changing, c.newSize);
        });
        runToEnd(*j);

        std::set<std::string> sent;
        for (const auto& b : requestsTo(kBatch))
            for (const auto& s : sections(b)) {
                sent.insert(header(s, "file-name"));
                if (header(s, "isAChunkFile") == "false") {
                    EXPECT_TRUE(s["verified"].get<bool>());
                }
            }
        EXPECT_EQ(sent, (std::set<std::string>{"b.bin"}));
        EXPECT_EQ(queued(), (std::set<std::string>{"Corvana|a.bin"}));
        EXPECT_EQ(recorded(), (std::set<std::string>{"Corvana|b.bin"}));
        EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
        EXPECT_EQ(j->getUploadCount(), 1);
        std::set<std::string> left;
        for (const auto& e : fsys::directory_iterator(sync())) left.insert(e.path().filename().string());
        EXPECT_EQ(left, (std::set<std::string>{"a.bin", "b.bin"}));
        EXPECT_EQ(InFlightArtefacts::instance().size(), 0u);
    }
}

// The engine's file queue at its real capacity (10000 records): with the
// upload threads held and one result waiting, the worker comes to a full
// queue and waits. Opened, every file arrives exactly once; stopped while
// waiting, the run ends within a bounded time, keeps every row and takes
// every unsent file out of the snapshot (in one transaction, not 10000).
TEST_F(MultiThreadUpload, AReallyFullFileQueueHoldsTheWorkerUntilItDrainsOrTheRunStops) {
    constexpr std::size_t kCapacity = 10000;
    constexpr int kFiles = 10200;  // the queue, the three batches the engine took, and more
    for (const bool stopWhileFull : {false, true}) {
        SCOPED_TRACE(stopWhileFull ? "stopped while full" : "drained");
        fresh();
        policy();
        std::vector<FileTO> rows;
        std::set<std::string> names;
        rows.reserve(kFiles);
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "q" + std::to_string(i) + ".txt";
            local("many/" + name, name);
            rows.push_back(row("Corvana\\many", name, name));
            names.insert(name);
        }
        queue(rows);
        auto j = job();
        std::shared_ptr<GateLimiter> gate = std::make_shared<GateLimiter>(j->stopToken());
        j->setEngineTweak([&](UploadOwnerConfig& c) {
            ASSERT_EQ(c.fileQueueCapacity, kCapacity);
            c.rateLimiter = gate;
            c.resultCapacity = 1;  // (the sync owner's unbounded results would let batches pile up instead)
            c.batchWindow = 1s;
        });
        std::mutex mutex;
        std::condition_variable cv;
        bool full = false;
        std::size_t most = 0;
        j->setQueueObserver([&](std::size_t waiting) {
            std::lock_guard lock(mutex);
            most = std::max(most, waiting);
            if (waiting >= kCapacity && !full) {
                full = true;
                cv.notify_all();
                if (!stopWhileFull) gate->open();
            }
        });
        ASSERT_TRUE(j->start());
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(cv.wait_for(lock, testing::scaled(60s), [&] { return full; })) << "most waiting: " << most;
        }
        if (stopWhileFull) {
            const auto stopped = std::chrono::steady_clock::now();
            j->requestStop();
            j->abortUploadProcesses();
            j->join();
            EXPECT_LT(std::chrono::steady_clock::now() - stopped, testing::scaled(10s));
            EXPECT_EQ(queued().size(), static_cast<std::size_t>(kFiles));
            // Queued and never confirmed: out of the snapshot (the rows the
            // worker never came to keep theirs; their upload rows stay too).
            EXPECT_LE(recorded().size(), static_cast<std::size_t>(kFiles) - kCapacity);
            EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
            EXPECT_EQ(j->getUploadCount(), 0);
            continue;
        }
        j->join();
        EXPECT_EQ(most, kCapacity);
        std::multiset<std::string> sent;
        for (const auto& b : requestsTo(kBatch))
            for (const auto& s : sections(b)) sent.insert(header(s, "file-name"));
        EXPECT_EQ(sent.size(), static_cast<std::size_t>(kFiles));
        EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()), names);
        EXPECT_TRUE(queued().empty());
        EXPECT_EQ(recorded().size(), static_cast<std::size_t>(kFiles));
        EXPECT_EQ(j->getUploadCount(), kFiles);
        EXPECT_FALSE(SettingHelper::isErrorOccuredDuringSync());
    }
}

// The budget of part bytes on disk, full: with the first split file's batch
// held, the next file is not split (its parts would go past the budget)
// until that batch is done and its parts are gone. Released, every file
// arrives whole; stopped while waiting, the run ends within a bounded time
// and leaves no part folder behind.
TEST_F(MultiThreadUpload, AFullPartBudgetHoldsTheNextSplitUntilPartsAreGoneOrTheRunStops) {
    std::string content(1048576 + 999, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) % 241);
    for (const bool stopWhileFull : {false, true}) {
        SCOPED_TRACE(stopWhileFull ? "stopped while full" : "released");
        fresh();
        policy("true", 1, 1);
        std::vector<FileTO> rows;
        for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
            local(name, content);
            rows.push_back(row("Corvana", name, content));
        }
        queue(rows);
        auto j = job();
        auto gate = std::make_shared<GateLimiter>(j->stopToken());
        j->setEngineTweak([&](UploadOwnerConfig& c) {
            c.rateLimiter = gate;
            c.batchWindow = 200ms;
        });
        j->setStagingBudget(std::make_shared<StagingBudget>(1));
        std::mutex mutex;
        std::condition_variable cv;
        int splits = 0;
        std::vector<std::size_t> partFoldersAtSplit;  // folders holding parts when a split starts
        j->setSplitObserver([&](int) {
            std::size_t withParts = 0;
            for (const auto& e : fsys::directory_iterator(sync()))
                if (e.is_directory() && !fsys::is_empty(e.path())) ++withParts;
            std::lock_guard lock(mutex);
            ++splits;
            partFoldersAtSplit.push_back(withParts);
            cv.notify_all();
        });
        ASSERT_TRUE(j->start());
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(cv.wait_for(lock, testing::scaled(20s), [&] { return splits == 1; }));
            // The second file waits for room while the first one's batch is held.
            EXPECT_FALSE(cv.wait_for(lock, testing::scaled(500ms), [&] { return splits > 1; }));
        }
        if (stopWhileFull) {
            const auto stopped = std::chrono::steady_clock::now();
            j->requestStop();
            j->abortUploadProcesses();
            j->join();
            EXPECT_LT(std::chrono::steady_clock::now() - stopped, testing::scaled(10s));
            EXPECT_EQ(queued().size(), 3u);
            EXPECT_EQ(recorded().count("Corvana|a.bin"), 0u);  // queued, never confirmed
        } else {
            gate->open();
            j->join();
            std::multiset<std::string> lists;
            for (const auto& b : requestsTo(kBatch))
                for (const auto& s : sections(b))
                    if (header(s, "isAChunkFile") == "false") {
                        lists.insert(header(s, "file-name"));
                        EXPECT_TRUE(s["verified"].get<bool>());
                    }
            EXPECT_EQ(lists, (std::multiset<std::string>{"a.bin", "b.bin", "c.bin"}));
            EXPECT_TRUE(queued().empty());
            EXPECT_EQ(splits, 3);
            EXPECT_EQ(partFoldersAtSplit, (std::vector<std::size_t>{0, 0, 0}));
            EXPECT_FALSE(SettingHelper::isErrorOccuredDuringSync());
        }
        std::set<std::string> left;
        for (const auto& e : fsys::directory_iterator(sync())) left.insert(e.path().filename().string());
        EXPECT_EQ(left, (std::set<std::string>{"a.bin", "b.bin", "c.bin"}));
        EXPECT_EQ(InFlightArtefacts::instance().size(), 0u);
    }
}

TEST_F(MultiThreadUpload, StopWhileWaitingOnAFullQueueDropsTheRecordAndKeepsItsRow) {
    policy();
    std::vector<FileTO> rows;
    for (int i = 0; i < 5; ++i) {
        const std::string name = "s" + std::to_string(i) + ".txt";
        local(name, name);
        rows.push_back(row("Corvana", name, name));
    }
    queue(rows);
    cloud().setState(R"({"batch": {"delay_ms": 3000}})");
    auto j = job();
    // One upload thread busy with a one-file batch (s0) that the collector
    // waits on, one result waiting (s1), the batching thread waiting for room
    // with s2: s3 stays in the file queue, and the worker waits on the full
    // queue with s4. Every step waits on the one before, not on a race.
    j->setEngineTweak([](UploadOwnerConfig& c) {
        c.rateLimiter = std::make_shared<UnlimitedRateLimiter>();
        c.uploadThreads = 1;
        c.batchLimit = 1;
        c.fileQueueCapacity = 1;
        c.resultCapacity = 1;
        c.batchWindow = 100ms;
    });
    std::mutex mutex;
    std::condition_variable cv;
    bool full = false;
    j->setQueueObserver([&](std::size_t waiting) {
        if (waiting < 1) return;
        std::lock_guard lock(mutex);
        full = true;
        cv.notify_all();
    });
    ASSERT_TRUE(j->start());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, testing::scaled(20s), [&] { return full; })) << "the queue never filled";
    }
    EXPECT_TRUE(j->isAlive());
    j->requestStop();
    j->abortUploadProcesses();
    j->join();
    // Nothing confirmed: every row stays.
    EXPECT_EQ(queued().size(), 5u);
    EXPECT_EQ(j->getUploadCount(), 0);
}

}  // namespace
}  // namespace quillon
