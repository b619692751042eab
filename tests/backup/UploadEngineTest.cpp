// The upload engine end to end against the test cloud's batch route: the
// bytes of each section, part order, batching, statuses per owner, skipped
// files, stopping, back-pressure and the in-flight registry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "UploadEngineFixture.h"
#include "backup/BackupTestSupport.h"
#include "model/BackupLiterals.h"
#include "model/fs/FileSystemUtility.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

Headers headersOf(const nlohmann::json& section) {
    Headers out;
    for (const auto& h : section["headers"]) out.emplace_back(h[0], h[1]);
    return out;
}

Headers concat(Headers a, const Headers& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Hears the engine read section bodies (through the read-fault seam, failing
// none): a body read past its start is on its way to the gateway.
class BodiesOnTheirWay {
  public:
    std::function<bool(const std::string&, std::int64_t)> hook() {
        return [this](const std::string& path, std::int64_t offset) {
            if (offset > 0) {
                std::lock_guard lock(mutex_);
                if (started_.insert(path).second) changed_.notify_all();
            }
            return false;
        };
    }
    // Waits until `n` bodies are on their way or `bound` passed.
    bool waitFor(std::size_t n, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return started_.size() >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> started_;
};

class UploadEngineRun : public UploadEngineFixture {};

TEST_F(UploadEngineRun, SectionsCarryTheHeadersInOrderAndTheGatewayReassemblesTheParts) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "gzip parts" : "plain parts");
        cloud().reset();
        auto cfg = config(Owner::Backup);
        cfg.isFullBackup = true;
        cfg.currentPolicy.compressionEnabled = compress;

        BackupTO whole = testing::wholeRecord(file("fox.txt", "The quick brown fox jumps over the lazy dog"));
        whole.abstractFilePath = "/home/alice/Docs";
        whole.lastModifiedTimestamp = 1700000000123;
        const auto big = file("letters.bin", "0123456789abcdefghijKLMNOP");
        BackupTO split = testing::splitRecord(big, 10, compress, nullptr, compress ? "gz" : "plain");
        split.abstractFilePath = "/home/alice/Docs";
        split.lastModifiedTimestamp = 1700000000456;
        split.restartId = 8;
        const std::string folder = *split.chunkFileList.front().filePath;

        EXPECT_TRUE(owner.run(cfg, {whole, split})) << "the backup owner's end marker raises the flag";
        auto seen = batches(Owner::Backup);
        ASSERT_EQ(seen.size(), 1u);
        auto s = sections(seen[0]);
        ASSERT_EQ(s.size(), 5u) << seen[0].notes["error"];

        auto fileHeaders = [&](const std::string& md5, const std::string& modified, const std::string& name,
                               const std::string& size, const std::string& restart) {
            return Headers{{"gatewayName", host()},
                           {"fileMD5", md5},
                           {"dedupifiedBackupId", ""},
                           {"maxVersions", "5"},
                           {"is-base-folder", "false"},
                           {"is-folder", "false"},
                           {"is-exists", "true"},
                           {"modified", modified},
                           {"backupBatchId", "batch-42"},
                           {"userUnderLegalHold", "false"},
                           {"userName", "alice.smith"},
                           {"deviceUUID", "dev-uuid-1"},
                           {"file-path", "/home/alice/Docs"},
                           {"file-name", name},
                           {"cloudName", "acme"},
                           {"prevGatewayName", ""},
                           {"token", "tok-abc123"},
                           {"osType", "Linux(win)"},
                           {"file-size", size},
                           {"restartId", restart},
                           {"containerName", "Docs"},
                           {"containerType", "FS"},
                           {"JobId", "job-9"},
                           {"isFullBackup", "true"}};
        };
        EXPECT_EQ(headersOf(s[0]),
                  fileHeaders("9e107d9d372bb6826bd81d3542a419d6", "1700000000123", "fox.txt", "43", "7"));
        EXPECT_TRUE(s[0]["verified"].get<bool>());

        const Headers splitFile =
            fileHeaders("5498551e23b6198774aaa180cfa69cb2", "1700000000456", "letters.bin", "26", "8");
        std::vector<std::string> md5s = {"781e5e245d69b566979b86e28d23f2c7", "a925576942e94b2ef57a066101b48876",
                                         "d1f671fd632cdf6c43e4a64e3ffb9d6c"};
        if (compress)  // gzip parts: the digests of the compressed bytes the owner wrote
            for (std::size_t i = 0; i < 3; ++i) md5s[i] = *split.chunkFileList[i].md5Checksum;
        auto partHeaders = [&](std::size_t i, const char* chunk) {
            const std::string name = "part00000000" + std::to_string(i + 1) + "." + md5s[i];
            return Headers{{"fileChunkNamesa", ""},   {"prevBackupId", "bk-prev"},
                           {"chunkFileMD5", md5s[i]}, {"chunkFileName", name},
                           {"isNormalFile", "false"}, {"isCompressed", compress ? "true" : "false"},
                           {"isAChunkFile", chunk}};
        };
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(headersOf(s[1 + i]), concat(splitFile, partHeaders(i, "true"))) << "part " << i + 1;
            EXPECT_TRUE(s[1 + i]["verified"].get<bool>()) << "part " << i + 1;
        }
        EXPECT_EQ(headersOf(s[4]), concat(splitFile, partHeaders(2, "false")));
        EXPECT_EQ(s[4]["body"], "part000000001." + md5s[0] + ",part000000002." + md5s[1] + ",part000000003." + md5s[2]);
        EXPECT_TRUE(s[4]["verified"].get<bool>()) << "the reassembled parts equal the source";

        EXPECT_FALSE(std::filesystem::exists(folder));
        EXPECT_FALSE(InFlightArtefacts::instance().contains(folder));
        EXPECT_EQ(owner.cleaned().size(), (compress ? 4u : 2u));
    }
}

TEST_F(UploadEngineRun, PartsAreSentByTheNumberInTheirNameNotByTime) {
    const auto big = file("backwards.bin", "0123456789abcdefghijKLMNOP");
    // The owner listed the parts oldest first, and the times run backwards.
    BackupTO split = testing::splitRecord(big, 10, false, nullptr, "back", {2, 1, 0});
    std::int64_t second = 1'700'000'000;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto path = std::filesystem::path(*split.chunkFileList[i].filePath) / *split.chunkFileList[i].fileName;
        struct timespec times[2] = {{second + static_cast<long>(i) * 10, 0}, {second + static_cast<long>(i) * 10, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    owner.run(config(Owner::Backup), {split});
    auto seen = batches(Owner::Backup);
    ASSERT_EQ(seen.size(), 1u);
    auto s = sections(seen[0]);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(header(s[0], "chunkFileName"), "part000000001.781e5e245d69b566979b86e28d23f2c7");
    EXPECT_EQ(header(s[1], "chunkFileName"), "part000000002.a925576942e94b2ef57a066101b48876");
    EXPECT_EQ(header(s[2], "chunkFileName"), "part000000003.d1f671fd632cdf6c43e4a64e3ffb9d6c");
    EXPECT_EQ(s[3]["body"],
              "part000000001.781e5e245d69b566979b86e28d23f2c7,part000000002.a925576942e94b2ef57a066101b48876,"
              "part000000003.d1f671fd632cdf6c43e4a64e3ffb9d6c");
    EXPECT_TRUE(s[3]["verified"].get<bool>());
}

TEST_F(UploadEngineRun, BatchesHoldFiftyFilesAndTheEndMarkerEndsEachOwnerItsWay) {
    for (Owner who : {Owner::Backup, Owner::Sync}) {
        SCOPED_TRACE(ownerName(who));
        struct Case {
            int records;
            std::vector<std::size_t> batchSizes;
            bool backupInterrupted;
        };
        for (const Case& c : {Case{120, {50, 50, 20}, true}, Case{0, {}, true}}) {
            SCOPED_TRACE(c.records);
            cloud().reset();
            std::vector<BackupTO> records;
            for (int i = 0; i < c.records; ++i)
                records.push_back(testing::wholeRecord(file("f" + std::to_string(i), "x" + std::to_string(i))));
            testing::TestOwner local;
            auto cfg = config(who);
            UploadEngine engine(cfg, local);
            // Everything is queued before the workers start: the batches are full.
            testing::TestOwner::queueAll(engine, records);
            engine.start();
            engine.finishProduction();
            engine.join();
            std::vector<std::size_t> sizes;
            for (auto& r : batches(who)) sizes.push_back(sections(r).size());
            std::sort(sizes.rbegin(), sizes.rend());
            EXPECT_EQ(sizes, c.batchSizes);
            EXPECT_EQ(engine.interrupted(), who == Owner::Backup && c.backupInterrupted);
            EXPECT_EQ(local.cleaned().size(), static_cast<std::size_t>(c.records));
            EXPECT_TRUE(local.failures().empty());
        }
    }
}

TEST_F(UploadEngineRun, ALoneFileLeavesWithinTheWindowAndTheEngineEndsRightAfterTheLastResult) {
    for (Owner who : {Owner::Backup, Owner::Sync}) {
        SCOPED_TRACE(ownerName(who));
        cloud().reset();
        testing::TestOwner local;
        auto cfg = config(who);
        cfg.batchWindow = 400ms;
        UploadEngine engine(cfg, local);
        engine.start();
        const auto queued = Clock::now();
        engine.queueWhole(testing::wholeRecord(file("lone.txt", "alone")));
        // The owner has not finished: the window alone sends the file.
        ASSERT_TRUE(local.waitForCleaned(1, testing::scaled(10000ms)));
        EXPECT_EQ(local.cleaned().size(), 1u);
        EXPECT_LT(Clock::now() - queued, 400ms + testing::scaled(3s)) << "sent within the window (plus the request)";

        const auto finished = Clock::now();
        engine.finishProduction();
        engine.join();
        EXPECT_LT(Clock::now() - finished, testing::scaled(1s)) << "no idle rounds after the owner finished";
    }
}

TEST_F(UploadEngineRun, ARefusedBatchGivesItsFailCodeAndEndsOnlyTheBackupRun) {
    struct Case {
        int status;
        std::optional<int> failCode;
    };
    const std::vector<Case> cases = {{200, std::nullopt},
                                     {449, BackupLiterals::USER_LIMIT_EXCEED_BKUP_CODE},
                                     {500, BackupLiterals::SERVER_ERROR_BKUP_FAIL_CODE},
                                     {502, BackupLiterals::SERVER_OVERLOAD_ERROR_CODE},
                                     // Never the user's stop the run did not have.
                                     {420, BackupLiterals::SERVER_ERROR_BKUP_FAIL_CODE},
                                     {418, BackupLiterals::SERVER_ERROR_BKUP_FAIL_CODE}};
    for (Owner who : {Owner::Backup, Owner::Sync}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ownerName(who)) + " " + std::to_string(c.status));
            cloud().reset();
            cloud().setState(R"({"batch": {"statuses": {"2": )" + std::to_string(c.status) + "}}}");
            std::vector<BackupTO> records;
            for (int i = 0; i < 6; ++i)
                records.push_back(testing::wholeRecord(file("s" + std::to_string(i), "content " + std::to_string(i))));
            testing::TestOwner local;
            auto cfg = config(who);
            cfg.batchLimit = 2;
            UploadEngine engine(cfg, local);
            testing::TestOwner::queueAll(engine, records);
            engine.start();
            engine.finishProduction();
            engine.join();

            const auto failures = local.failures();
            if (!c.failCode) {
                EXPECT_TRUE(failures.empty());
                EXPECT_EQ(local.cleaned().size(), 6u);
                EXPECT_EQ(batches(who).size(), 3u);
                continue;
            }
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].status, c.status);
            EXPECT_EQ(failures[0].failCode, *c.failCode);
            if (who == Owner::Backup) {
                EXPECT_EQ(batches(who).size(), 2u) << "no batch after the refused one";
                EXPECT_EQ(local.cleaned().size(), 2u);
                EXPECT_TRUE(engine.interrupted());
            } else {
                EXPECT_EQ(batches(who).size(), 3u) << "later batches still go";
                EXPECT_EQ(local.cleaned().size(), 4u);
                EXPECT_FALSE(engine.interrupted());
            }
        }
    }
}

// A run keeps its connections between batches: never more connections than
// upload threads (a new TLS handshake per batch cost more than the batch).
TEST_F(UploadEngineRun, TheBatchesOfARunShareTheirThreadsConnections) {
    for (Owner who : {Owner::Backup, Owner::Sync}) {
        SCOPED_TRACE(ownerName(who));
        cloud().reset();
        std::vector<BackupTO> records;
        for (int i = 0; i < 9; ++i)
            records.push_back(testing::wholeRecord(file("k" + std::to_string(i), "kept " + std::to_string(i))));
        testing::TestOwner local;
        auto cfg = config(who);
        cfg.batchLimit = 1;
        local.run(cfg, records);
        EXPECT_TRUE(local.failures().empty());
        EXPECT_EQ(local.cleaned().size(), 9u);
        const auto seen = batches(who);
        ASSERT_EQ(seen.size(), 9u);
        std::set<int> ports;
        for (const auto& r : seen) ports.insert(r.clientPort);
        EXPECT_LE(ports.size(), static_cast<std::size_t>(cfg.uploadThreads));
    }
}

// The gateway resets the connection in the middle of the second batch's body.
// The batch before it stays counted, none of its files is, the owner gets
// the network fail code, and the run ends there (for either owner a batch
// that could not be sent ends the run).
TEST_F(UploadEngineRun, AConnectionResetMidBodyFailsThatBatchAndEndsTheRun) {
    for (Owner who : {Owner::Backup, Owner::Sync}) {
        SCOPED_TRACE(ownerName(who));
        cloud().reset();
        cloud().setState(R"({"batch": {"abort_after": 200, "abort_batches": [2]}})");
        std::vector<BackupTO> records;
        for (int i = 0; i < 6; ++i)
            records.push_back(testing::wholeRecord(file("r" + std::to_string(i), std::string(3000, 'a' + i))));
        testing::TestOwner local;
        auto cfg = config(who);
        cfg.batchLimit = 2;
        cfg.uploadThreads = 1;  // batches in order, so the second is the one reset
        EXPECT_TRUE(local.run(cfg, records));

        // A batch already started when the run ended is abandoned as stopped.
        const auto failures = local.failures();
        ASSERT_GE(failures.size(), 1u);
        EXPECT_EQ(failures[0].failCode, BackupLiterals::NETWORK_ERROR_WHILE_BKUP_CODE);
        for (std::size_t i = 1; i < failures.size(); ++i)
            EXPECT_EQ(failures[i].failCode, BackupLiterals::USER_FORCED_STOP_BKUP_CODE);
        EXPECT_EQ(local.cleaned(), (std::vector<std::string>{"r0:200", "r1:200"}));
        const auto seen = waitForBatches(who, 2);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(sections(seen[0]).size(), 2u);
        EXPECT_EQ(seen[1].notes.count("aborted"), 1u);
        for (std::size_t i = 2; i < seen.size(); ++i)
            EXPECT_TRUE(sections(seen[i]).empty()) << "no batch after the reset one completes";
    }
}

// The upload thread itself halts after a batch that could not be sent: the
// batch queued behind it is dropped, not sent before the collector reads the
// failure and stops the run (on a loaded machine it read it too late).
TEST_F(UploadEngineRun, ABatchThatCouldNotBeSentHaltsTheUploadThreadBeforeTheNextBatch) {
    for (Owner who : {Owner::Backup, Owner::Sync}) {
        SCOPED_TRACE(ownerName(who));
        cloud().reset();
        cloud().setState(R"({"batch": {"abort_after": 200, "abort_batches": [1]}})");
        auto cfg = config(who);
        UploadShared shared(cfg);
        UploadPool pool(1, !cfg.isSyncOwner());
        testing::TestOwner local;
        auto task = [&](const std::string& name) {
            std::vector<BackupTO> batch{testing::wholeRecord(file(name, std::string(3000, 'x')))};
            return std::make_shared<MultipartUploadCallable>(std::move(batch), cfg, shared, local, 5);
        };
        auto reset = pool.submit(task("reset"));
        auto behind = pool.submit(task("behind"));
        EXPECT_ANY_THROW(reset.get());
        EXPECT_FALSE(behind.get().has_value()) << "the batch behind the reset one was sent";
        EXPECT_TRUE(local.cleaned().empty());
        pool.shutdownNow();
        pool.join();
        EXPECT_EQ(batches(who).size(), 1u);
    }
}

TEST_F(UploadEngineRun, AFileThatCannotBeSentAsDigestedGetsNoSectionAndTheOwnerLearnsWhy) {
    struct Case {
        const char* name;
        std::function<BackupTO(UploadEngineRun&)> make;
        const char* reason;  // nullptr: the whole batch fails
    };
    // The record of a file ("was a file"), then something else in its place
    // (told the file's time).
    using Put = std::function<void(const std::filesystem::path&, std::filesystem::file_time_type)>;
    const auto replaced = [](const char* name, Put put) {
        return [name, put](UploadEngineRun& t) {
            auto path = t.file(name, "was a file");
            auto r = testing::wholeRecord(path);
            const auto time = std::filesystem::last_write_time(path);
            std::filesystem::remove(path);
            put(path, time);
            return r;
        };
    };
    const std::vector<Case> cases = {
        {"missing",
         [](UploadEngineRun& t) {
             auto path = t.file("missing.txt", "soon gone");
             auto r = testing::wholeRecord(path);
             std::filesystem::remove(path);
             return r;
         },
         "gone"},
        {"mode 000",
         [](UploadEngineRun& t) {
             auto path = t.file("locked.txt", "no access");
             auto r = testing::wholeRecord(path);
             std::filesystem::permissions(path, std::filesystem::perms::none);
             return r;
         },
         "unreadable"},
        // No longer a regular file: changed since its digest (never
        // followed, never waited on).
        {"a folder in the file's place",
         replaced("replaced.txt", [](const std::filesystem::path& p, auto) { std::filesystem::create_directory(p); }),
         "changed"},
        {"a link to another file in the file's place",
         replaced("linked.txt",
                  [](const std::filesystem::path& p, std::filesystem::file_time_type time) {
                      // The same bytes and time: only the link tells them apart.
                      const auto other = testing::writeFile(p.string() + ".elsewhere", "was a file");
                      std::filesystem::last_write_time(other, time);
                      std::filesystem::create_symlink(other, p);
                  }),
         "changed"},
        {"a FIFO in the file's place",
         replaced("piped.txt", [](const std::filesystem::path& p, auto) { EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0); }),
         "changed"},
        {"changed after its digest",
         [](UploadEngineRun& t) {
             auto path = t.file("changing.txt", "first version");
             auto r = testing::wholeRecord(path);
             testing::writeFile(path, "second, longer version");
             return r;
         },
         "changed"},
        {"LF in the name",
         [](UploadEngineRun& t) { return testing::wholeRecord(t.file("two\nlines.txt", "legal on Linux")); },
         "bad name"},
        {"read fails mid-body",
         [](UploadEngineRun& t) { return testing::wholeRecord(t.file("failing.bin", std::string(300000, 'q'))); },
         nullptr},
        // Changed while its body is being sent (the hook below): the request
        // is abandoned, so the section never goes with its digest and other
        // bytes, and the batch goes again without that file.
        {"truncated mid-body",
         [](UploadEngineRun& t) { return testing::wholeRecord(t.file("shrinks.bin", std::string(300000, 's'))); },
         "changed"},
        {"extended mid-body",
         [](UploadEngineRun& t) { return testing::wholeRecord(t.file("grows.bin", std::string(300000, 'g'))); },
         "changed"},
        {"rewritten at the same size mid-body",
         [](UploadEngineRun& t) { return testing::wholeRecord(t.file("rewritten.bin", std::string(300000, 'r'))); },
         "changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud().reset();
        testing::TestOwner local;
        BackupTO bad = c.make(*this);
        // The engine's threads read as any user does (root too).
        testing::WithoutReadOverride asAnyUser;
        if (std::string(c.name) == "mode 000") {
            ASSERT_EQ(testing::openErrorOnANewThread(*bad.clientData), EACCES);
        }
        auto cfg = config(Owner::Backup);
        auto changedOnce = std::make_shared<bool>(false);
        cfg.readFault = [changedOnce](const std::string& path, std::int64_t offset) {
            if (offset >= 65536 && !*changedOnce) {
                if (path.ends_with("shrinks.bin")) {
                    *changedOnce = true;
                    std::filesystem::resize_file(path, 1000);
                } else if (path.ends_with("grows.bin")) {
                    *changedOnce = true;
                    std::filesystem::resize_file(path, 400000);
                } else if (path.ends_with("rewritten.bin")) {
                    *changedOnce = true;
                    std::ofstream(path, std::ios::in | std::ios::out | std::ios::binary)
                        << std::string(300000, 'R');  // the same file, not a new one put in its place
                    std::filesystem::last_write_time(path,
                                                     std::filesystem::last_write_time(path) + std::chrono::seconds(5));
                }
            }
            return path.ends_with("failing.bin") && offset >= 65536;
        };
        const auto first = testing::wholeRecord(file("first.txt", "first file"));
        const auto last = testing::wholeRecord(file("last.txt", "last file"));
        local.run(cfg, {first, bad, last});

        if (c.reason == nullptr) {
            EXPECT_TRUE(local.cleaned().empty()) << "a failed batch calls nothing back";
            EXPECT_TRUE(local.skipped().empty());
            ASSERT_EQ(local.failures().size(), 1u);
            EXPECT_EQ(local.failures()[0].failCode, BackupLiterals::NETWORK_ERROR_WHILE_BKUP_CODE);
            // The request was abandoned before or while its body went out.
            for (const auto& r : batches(Owner::Backup))
                EXPECT_TRUE(sections(r).empty()) << "the gateway never saw a complete body";
            continue;
        }
        // The complete requests (one abandoned mid-body is recorded without
        // sections).
        std::vector<testing::RecordedRequest> seen;
        const auto until = std::chrono::steady_clock::now() + testing::scaled(10000ms);
        for (;;) {
            seen.clear();
            for (auto& r : batches(Owner::Backup))
                if (!sections(r).empty()) seen.push_back(r);
            if (!seen.empty() || std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(seen.size(), 1u);
        auto s = sections(seen[0]);
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(header(s[0], "file-name"), "first.txt");
        EXPECT_EQ(header(s[1], "file-name"), "last.txt");
        EXPECT_EQ(local.cleaned(), (std::vector<std::string>{"first.txt:200", "last.txt:200"}));
        auto progress = local.progress();
        ASSERT_EQ(progress.size(), 2u);
        EXPECT_EQ(progress[1].count, 2);
        EXPECT_EQ(progress[1].total, first.fileSize + last.fileSize);
        ASSERT_EQ(local.skipped().size(), 1u);
        EXPECT_EQ(local.skipped()[0].path, *bad.clientData);
        EXPECT_EQ(local.skipped()[0].reason, c.reason);
    }
}

// A file that cannot be read to its end fails its batch, not the way to the
// gateway: the batch ends as a refused one does. The backup run ends there;
// the sync owner's later batches still go (one unreadable file must not hold
// back every file queued after it, run after run).
TEST_F(UploadEngineRun, AFileThatFailsMidBodyFailsItsBatchAndEndsOnlyTheBackupRun) {
    for (Owner who : {Owner::Backup, Owner::Sync}) {
        SCOPED_TRACE(ownerName(who));
        cloud().reset();
        std::vector<BackupTO> records;
        for (int i = 0; i < 6; ++i) {
            const std::string name = i == 2 ? "failing.bin" : "m" + std::to_string(i);
            records.push_back(testing::wholeRecord(file(name, std::string(i == 2 ? 300000 : 100, 'a' + i))));
        }
        testing::TestOwner local;
        auto cfg = config(who);
        cfg.batchLimit = 2;
        cfg.uploadThreads = 1;  // batches in order
        cfg.readFault = [](const std::string& path, std::int64_t offset) {
            return path.ends_with("failing.bin") && offset >= 65536;
        };
        const bool interrupted = local.run(cfg, records);

        const auto failures = local.failures();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].failCode, BackupLiterals::NETWORK_ERROR_WHILE_BKUP_CODE);
        EXPECT_TRUE(local.skipped().empty());
        if (who == Owner::Backup) {
            EXPECT_TRUE(interrupted);
            EXPECT_EQ(local.cleaned(), (std::vector<std::string>{"m0:200", "m1:200"}));
            for (const auto& r : batches(who)) EXPECT_LE(sections(r).size(), 2u);
        } else {
            EXPECT_FALSE(interrupted) << "a failed batch ends nothing for the sync owner";
            EXPECT_EQ(local.cleaned(), (std::vector<std::string>{"m0:200", "m1:200", "m4:200", "m5:200"}));
            const auto seen = waitForBatches(who, 2);
            std::size_t complete = 0;
            for (const auto& r : seen) complete += sections(r).empty() ? 0 : 1;
            EXPECT_EQ(complete, 2u) << "the failed batch never reaches the gateway whole";
        }
    }
}

TEST_F(UploadEngineRun, AStopDuringASlowBodyAbandonsTheRequestWithinASecond) {
    for (Owner who : {Owner::Backup, Owner::Sync}) {
        SCOPED_TRACE(ownerName(who));
        cloud().reset();
        cloud().setState(R"({"batch": {"slow_read": {"bytes": 16384, "delay_ms": 50}}})");
        std::vector<BackupTO> records;
        for (int i = 0; i < 3; ++i)
            records.push_back(testing::wholeRecord(file("slow" + std::to_string(i), std::string(4 << 20, 'a' + i))));
        testing::TestOwner local;
        std::stop_source stop;
        auto cfg = config(who);
        cfg.batchLimit = 1;  // the sync owner's three threads each send one
        // Each body read past its start: the body is on its way.
        BodiesOnTheirWay sending;
        cfg.readFault = sending.hook();
        UploadEngine engine(cfg, local, stop.get_token());
        engine.start();
        testing::TestOwner::queueAll(engine, records);
        engine.finishProduction();
        ASSERT_TRUE(sending.waitFor(who == Owner::Sync ? 3 : 1, testing::scaled(20000ms)));
        const auto stopped = Clock::now();
        stop.request_stop();
        engine.join();
        // About a second: the requests are abandoned at once, the threads
        // leave their waits (slack for sanitizers and a loaded machine).
        EXPECT_LT(Clock::now() - stopped, testing::scaled(2s));
        EXPECT_TRUE(local.cleaned().empty());
        EXPECT_TRUE(local.progress().empty());
        for (const auto& f : local.failures()) EXPECT_EQ(f.failCode, BackupLiterals::USER_FORCED_STOP_BKUP_CODE);
        EXPECT_FALSE(local.failures().empty()) << "the stopped task records the stop";
    }
}

TEST_F(UploadEngineRun, TheBackupOwnerNeverHasMoreThanFourBatchesBeyondTheFileQueue) {
    cloud().setState(R"({"batch": {"delay_ms": 150}})");
    std::vector<BackupTO> records;
    for (int i = 0; i < 12; ++i) records.push_back(testing::wholeRecord(file("p" + std::to_string(i), "p")));
    auto cfg = config(Owner::Backup);
    cfg.batchLimit = 1;
    UploadEngine engine(cfg, owner);
    testing::TestOwner::queueAll(engine, records);
    engine.start();
    engine.finishProduction();
    int most = 0;
    std::atomic<bool> done{false};
    std::thread joiner([&] {
        engine.join();
        done = true;
    });
    while (!done) {
        most = std::max(most, engine.shared().noOfBatches.load() - owner.batchesDone());
        std::this_thread::sleep_for(10ms);
    }
    joiner.join();
    EXPECT_LE(most, 4);
    EXPECT_GE(most, 2) << "the gateway's delay built up some pressure";
    EXPECT_EQ(owner.cleaned().size(), 12u);
}

// Holds every body read until opened: the upload threads block in their
// first batch, as behind a gateway that stopped reading.
class HeldSender {
  public:
    std::function<bool(const std::string&, std::int64_t)> hook() {
        return [this](const std::string&, std::int64_t) {
            std::unique_lock lock(mutex_);
            opened_.wait(lock, [&] { return open_; });
            return false;
        };
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// While nothing can be sent, the batching thread builds no more batches than
// the owner lets wait (the batch the collector waits on and the one being
// handed over besides); the files beyond stay in the file queue. Once the
// sender goes on, every file is sent; a stop while the batching thread waits
// for room ends the run.
TEST_F(UploadEngineRun, ABlockedSenderLeavesTheFilesBeyondEachOwnersBoundUnbatched) {
    struct Case {
        Owner who;
        int mostBuilt;  // batches of one file built while the sender is held
        bool stop;      // stopped while held, or let go
    };
    const Case cases[] = {
        {Owner::Backup, 4, false},
        {Owner::Sync, 8, false},
        {Owner::Sync, 8, true},
    };
    constexpr int FILES = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(ownerName(c.who)) + (c.stop ? ", stopped" : ", let go"));
        cloud().reset();
        std::vector<BackupTO> records;
        for (int i = 0; i < FILES; ++i) records.push_back(testing::wholeRecord(file("h" + std::to_string(i), "h")));
        testing::TestOwner local;
        HeldSender sender;
        std::stop_source stop;
        auto cfg = config(c.who);
        cfg.batchLimit = 1;
        cfg.readFault = sender.hook();
        UploadEngine engine(cfg, local, stop.get_token());
        testing::TestOwner::queueAll(engine, records);  // the file queue holds them all
        engine.start();
        engine.finishProduction();
        const auto built = [&] { return FILES - static_cast<int>(engine.shared().chunkFileQueue.size()); };
        // Nothing is sent, so the batching thread ends up waiting for room
        // to hand its last batch over; from then on it builds nothing more.
        EXPECT_TRUE(testing::eventually(
            [&] { return engine.shared().finishedBatchesQueue.waitingForRoom() == 1 && built() >= c.mostBuilt; }, 10s));
        EXPECT_EQ(built(), c.mostBuilt);
        if (c.stop) stop.request_stop();
        sender.open();
        engine.join();
        if (c.stop) {
            EXPECT_LE(local.cleaned().size(), static_cast<std::size_t>(c.mostBuilt));
        } else {
            EXPECT_EQ(local.cleaned().size(), static_cast<std::size_t>(FILES));
            EXPECT_EQ(batches(c.who).size(), static_cast<std::size_t>(FILES));
        }
    }
}

TEST_F(UploadEngineRun, StagedPartBytesStayWithinTheBudgetPlusOneFile) {
    cloud().setState(R"({"batch": {"discard": true}})");
    constexpr std::int64_t kMiB = 1 << 20;
    auto budget = std::make_shared<StagingBudget>(8 * kMiB);
    auto cfg = config(Owner::Backup);
    cfg.stagingBudget = budget;
    cfg.batchWindow = 50ms;
    UploadEngine engine(cfg, owner);
    engine.start();
    std::atomic<bool> producing{true};
    std::int64_t most = 0;
    std::thread sampler([&] {
        while (producing) {
            most = std::max(most, budget->staged());
            std::this_thread::sleep_for(10ms);
        }
    });
    const std::string content(3 * kMiB, 'z');
    for (int i = 0; i < 20; ++i) {
        budget->waitForRoom();
        auto path = file("big" + std::to_string(i), content);
        engine.queueSplit(testing::splitRecord(path, kMiB, false, budget.get(), std::to_string(i)));
    }
    engine.finishProduction();
    engine.join();
    producing = false;
    sampler.join();
    EXPECT_LE(most, 8 * kMiB + 3 * kMiB);
    EXPECT_GT(most, 0);
    EXPECT_EQ(budget->staged(), 0);
    EXPECT_EQ(owner.cleaned().size(), 20u);
}

TEST_F(UploadEngineRun, ARunningUploadsPartFolderSurvivesACrawlAndGoesAfterTheBatch) {
    cloud().setState(R"({"batch": {"discard": true, "slow_read": {"bytes": 65536, "delay_ms": 20}}})");
    // Enough Base64 that the slow gateway is still reading when the crawl runs.
    const auto big = file("crawled/big.bin", std::string(8 << 20, 'k'));
    BackupTO split = testing::splitRecord(big, 2 << 20, false, nullptr, "crawl");
    const std::string folder = *split.chunkFileList.front().filePath;
    BodiesOnTheirWay sending;
    auto cfg = config(Owner::Backup);
    cfg.readFault = sending.hook();
    UploadEngine engine(cfg, owner);
    engine.start();
    engine.queueSplit(split);
    engine.finishProduction();
    // While the parts are on their way a crawl of the folder leaves them alone.
    ASSERT_TRUE(sending.waitFor(1, testing::scaled(20000ms)));
    ASSERT_TRUE(InFlightArtefacts::instance().contains(folder));
    FileSystemUtility crawler;
    crawler.crawlFolderEfficient(big.parent_path(), "", {}, Text("0"), {}, -1);
    EXPECT_TRUE(std::filesystem::exists(folder)) << "an in-flight part folder is no left-over";
    engine.join();
    EXPECT_EQ(owner.cleaned().size(), 1u);
    for (const auto& f : owner.failures()) ADD_FAILURE() << "status " << f.status << " fail code " << f.failCode;
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(InFlightArtefacts::instance().contains(folder));
}

// A stop that catches a split file between the engine's queues: taken by the
// batching thread while it gathers more files for the batch, or taken by the
// mover while the file queue is full. The record then never reaches a task,
// so its parts must be given up there, or the owner's clean-up after the run
// skips the part folder as still in flight and leaves it on disk.
TEST_F(UploadEngineRun, AStopBetweenTheQueuesGivesUpTheHeldFilesParts) {
    for (const bool gathering : {true, false}) {
        SCOPED_TRACE(gathering ? "held by the batching thread" : "held by the mover before a full file queue");
        auto budget = std::make_shared<StagingBudget>(1 << 20);
        auto cfg = config(Owner::Sync);
        cfg.stagingBudget = budget;
        cfg.batchWindow = std::chrono::duration_cast<std::chrono::milliseconds>(testing::scaled(60s));
        cfg.fileQueueCapacity = 1;
        UploadShared shared(cfg);
        const std::string tag = gathering ? "gathered" : "moved";
        BackupTO split =
            testing::splitRecord(file(tag + ".bin", std::string(3000, 'p')), 1000, false, budget.get(), tag);
        const std::string folder = *split.chunkFileList.front().filePath;
        ASSERT_TRUE(InFlightArtefacts::instance().contains(folder));
        ASSERT_GT(budget->staged(), 0);
        UploadPool pool(1, false);
        DelegateRunnable delegate(shared, cfg, pool, owner);
        ChunkRunnable mover(shared, budget.get());
        std::stop_source stop;
        std::thread worker;
        if (gathering) {
            shared.chunkFileQueue.put(split);
            worker = std::thread([&] { delegate.run(stop.get_token()); });
        } else {
            shared.chunkFileQueue.put(testing::wholeRecord(file("small.txt", "s")));  // the file queue is full
            shared.fileSizeBlockingQueue.put(split);
            ++shared.chunkedFiles;
            worker = std::thread([&] { mover.run(stop.get_token()); });
        }
        // The record has left the queue it was put in: the thread holds it.
        EXPECT_TRUE(testing::eventually(
            [&] { return gathering ? shared.chunkFileQueue.size() == 0 : shared.fileSizeBlockingQueue.size() == 0; },
            10s));
        stop.request_stop();
        worker.join();
        EXPECT_FALSE(InFlightArtefacts::instance().contains(folder));
        EXPECT_EQ(budget->staged(), 0);
        EXPECT_TRUE(batches(Owner::Sync).empty()) << "nothing was sent";
    }
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// The batching thread's end marker after a stop: the collector has ended on
// the stop, so the full result queue is never taken from again. Whether the
// stop came before the end marker or while it waited for room, the thread
// must end, or the owner waits for ever joining it.
TEST(UploadEngineWorkers, TheEndMarkerNeverWaitsForAFullResultQueueAfterAStop) {
    for (const bool stopBeforeTheEnd : {true, false}) {
        SCOPED_TRACE(stopBeforeTheEnd ? "stopped while batching" : "stopped while the end marker waits");
        UploadOwnerConfig config = UploadOwnerConfig::forBackup();  // two waiting results at most
        UploadShared shared(config);
        shared.finishedBatchesQueue.put(BatchResult{}, {});
        shared.finishedBatchesQueue.put(BatchResult{}, {});
        if (!stopBeforeTheEnd) shared.chunkFileQueue.close();  // batching is over at once
        UploadPool pool(1, true);
        testing::TestOwner owner;
        DelegateRunnable delegate(shared, config, pool, owner);
        std::stop_source stop;
        std::promise<void> ended;
        std::thread worker([&] {
            delegate.run(stop.get_token());
            ended.set_value();
        });
        auto done = ended.get_future();
        if (!stopBeforeTheEnd) {
            EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);  // waits for room
        }
        stop.request_stop();
        const bool endedInTime = done.wait_for(testing::scaled(1s)) == std::future_status::ready;
        EXPECT_TRUE(endedInTime);
        if (!endedInTime) shared.finishedBatchesQueue.clear();  // let the thread go before failing
        worker.join();
    }
}

}  // namespace
}  // namespace quillon
