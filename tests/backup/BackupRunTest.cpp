// The backup run and its upload pipeline in this process against the test
// cloud's backup model: what reaches the server, the activity rows, the
// container job, the scripts, and the resume after an interrupted upload.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "backup/BackupCrawler.h"
#include "backup/BackupRunFixture.h"
#include "backup/HeldContent.h"
#include "backup/upload/StagingBudget.h"
#include "db/CrawlLifecycle.h"
#include "db/SyncPolicyDAO.h"
#include "model/BackupLiterals.h"
#include "model/Base64.h"
#include "model/Checkpoints.h"
#include "model/InFlightArtefacts.h"
#include "model/fs/CorvanaFileSystemUtils.h"
#include "platform/Ascii.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"
#include "status/TrayView.h"
#include "status/UIHelper.h"
#include "status/UiDispatcher.h"
#include "support/HeldPartFolder.h"
#include "support/InPlaceWrite.h"
#include "support/PartFolderSwap.h"

namespace quillon {
namespace {

using testing::BackupRunFixture;
using testing::CloudReply;
using testing::CloudRoute;

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

class BackupRunTest : public BackupRunFixture {
  protected:
    // A clean slate for the next case of a table: the cloud with the backup
    // model on, no tree, no crawl or file-list rows, no activity rows.
    void startAfresh() {
        cloud().reset();
        cloud().setState(kModelOn);
        std::filesystem::remove_all(tree());
        NewBackUpCrawlDAOImpl(files.backUpCrawlDb).deleteEntireTable();
        NewBackupImageDAOImpl(files.backUpDb).clearEntireTable();
        testing::openDb(files.activityDb).exec("delete from BackupActivityHistory");
    }
    // The (step, status) pairs of the latest container job, in order.
    std::vector<std::pair<int, std::string>> containerSteps() {
        std::vector<std::pair<int, std::string>> out;
        BackupStatusProbe probe(*adapter);
        const nlohmann::json jobs = lastNote(kStatus, "jobs");
        int latest = -1;
        for (auto it = jobs.begin(); it != jobs.end(); ++it) {
            if (it.key().empty()) continue;  // reports without a job id
            const int number = std::stoi(it.key().substr(it.key().rfind('-') + 1));
            if (number < latest) continue;
            latest = number;
            out.clear();
            for (const auto& s : it.value()) out.emplace_back(s["step"].get<int>(), s["status"].get<std::string>());
        }
        return out;
    }
    // The statuses of the server's batches, in the order they were opened.
    std::vector<std::string> batchStatuses() {
        std::vector<std::pair<int, std::string>> ordered;
        const nlohmann::json batches = serverBatches();
        for (auto it = batches.begin(); it != batches.end(); ++it)
            ordered.emplace_back(std::stoi(it.key().substr(it.key().rfind('-') + 1)),
                                 it.value()["status"].get<std::string>());
        std::sort(ordered.begin(), ordered.end());
        std::vector<std::string> out;
        for (auto& [n, s] : ordered) out.push_back(s);
        return out;
    }
    std::vector<std::string> batchReports() {
        std::vector<std::string> out;
        for (auto& r : requestsTo(kBatchSave)) out.push_back(r.header("batchStatus").value_or(""));
        return out;
    }
    // Containers "docs" on Documents and "pics" on Pictures, in one policy.
    void docsAndPics() {
        ASSERT_TRUE(BackupPolicyDAOImpl(files.backUpDb).writeInTransaction([&](BackupPolicyWriter& w) {
            w.deleteContainerDetails();
            for (const auto& [name, folder] : {std::pair{"docs", "Documents"}, std::pair{"pics", "Pictures"}}) {
                ContainerDetailsTo c;
                c.containerName = name;
                c.containerType = "flatfiles";
                c.containerLocation = (tree() / folder).string();
                c.policyname = "Default";
                w.insertContainerDetails(c);
            }
        }));
    }
    // A run of that container (type "F": a full backup), in batches of three
    // files.
    std::unique_ptr<testing::RecordingBackupJob> runOf(const char* container, const char* type = "") {
        NotificationHelper::setCurrentContainerName(container);
        NotificationHelper::setServerBackupType(type);
        auto run = newRun();
        NotificationHelper::setServerBackupType("");
        run->uploadHooks.batchLimit = 3;
        run->uploadHooks.batchWindow = testing::scaled(std::chrono::milliseconds(30000));
        run->run();
        return run;
    }
    // The files sent (not parts) by the upload requests from the `from`-th
    // on, each with the container it was sent under.
    static std::vector<std::pair<std::string, std::string>> sentUnder(std::size_t from) {
        std::vector<std::pair<std::string, std::string>> out;
        const auto requests = requestsTo(kUpload);
        for (std::size_t i = from; i < requests.size(); ++i) {
            if (!requests[i].notes.contains("sections")) continue;
            for (auto& section : nlohmann::json::parse(requests[i].notes.at("sections"))) {
                std::string name;
                std::string container;
                bool part = false;
                for (auto& h : section["headers"]) {
                    if (h[0] == "file-name") name = h[1];
                    if (h[0] == "containerName") container = h[1];
                    if (h[0] == "isAChunkFile" && h[1] == "true") part = true;
                }
                if (!part) out.emplace_back(name, container);
            }
        }
        return out;
    }
    // The sections of parts sent by every upload request so far.
    static std::size_t partSectionsSent() {
        std::size_t parts = 0;
        for (auto& r : requestsTo(kUpload))
            if (r.notes.contains("sections"))
                for (auto& s : nlohmann::json::parse(r.notes.at("sections")))
                    for (auto& h : s["headers"])
                        if (h[0] == "isAChunkFile" && h[1] == "true") ++parts;
        return parts;
    }
    static bool partFolderLeft(const std::filesystem::path& root) {
        for (auto& e : std::filesystem::recursive_directory_iterator(root))
            if (e.path().filename().string().starts_with(".cvchnkz")) return true;
        return false;
    }
};

TEST_F(BackupRunTest, FirstBackupSendsEveryFileAndClosesBatchAndContainerJob) {
    file("a.txt", "alpha", 1000);
    file("sub/b.bin", randomBytes(50000, 1), 2000);
    file("sub/deeper/c.txt", "", 3000);
    auto run = newRun();
    run->run();

    EXPECT_EQ(run->outcome, "uploaded");
    EXPECT_EQ(run->backupType, "FULL");
    EXPECT_TRUE(run->jobSucceded);
    EXPECT_FALSE(NotificationHelper::isBackUpStarted());
    EXPECT_EQ(serverTree(), localTree());
    EXPECT_EQ(batchStatuses(), std::vector<std::string>{"COMPLETED"});
    EXPECT_EQ(batchReports(), (std::vector<std::string>{"STARTED", "COMPLETED"}));
    EXPECT_TRUE(requestsTo("/ossory/cloud/acme/crawl/backup/validate").empty()) << "a first backup validates nothing";
    const auto steps = containerSteps();
    ASSERT_FALSE(steps.empty());
    std::vector<int> numbers;
    for (auto& [n, s] : steps) numbers.push_back(n);
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(steps.back().second, "COMPLETED");
    const auto row = latestRow();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->backupActivityStatus, "FINISHED");
    EXPECT_EQ(row->batchStatus, "COMPLETED");
    EXPECT_EQ(row->backupUploadCount, "3/3");
    EXPECT_EQ(run->scriptsRun(), (std::vector<std::string>{"preBackup", "postBackupF"}));
}

TEST_F(BackupRunTest, SplitFilesArriveExactWithAndWithoutCompression) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        cloud().reset();
        cloud().setState(kModelOn);
        std::filesystem::remove_all(tree());
        setPolicy(1, 1, compress);
        file("big.bin", randomBytes(3 * 1048576 + 4321, compress ? 7 : 8), 5000);
        file("small.txt", "small", 5000);
        NewBackUpCrawlDAOImpl(files.backUpCrawlDb).deleteEntireTable();
        NewBackupImageDAOImpl(files.backUpDb).clearEntireTable();
        auto run = newRun();
        run->run();
        EXPECT_EQ(run->outcome, "uploaded");
        EXPECT_EQ(serverTree(), localTree());
        EXPECT_FALSE(partFolderLeft(tree())) << "no part folder left behind";
        int parts = 0;
        for (auto& r : requestsTo(kUpload))
            for (auto& s : nlohmann::json::parse(r.notes.at("sections")))
                for (auto& h : s["headers"])
                    if (h[0] == "isAChunkFile" && h[1] == "true") ++parts;
        EXPECT_EQ(parts, 4) << "3 MiB and a rest in parts of 1 MiB";
    }
}

// A large file written while it is split (its parts taken after the second
// of them is written): the server's latest version of it is always one that
// was on disk, every part list declares the size its parts hold, the run
// does not count the file as backed up, and the next run sends it as it is
// then, even when the writer put the old time back.
TEST_F(BackupRunTest, AFileWrittenWhileItIsSplitIsNeverStoredTornNorCountedAsSent) {
    constexpr std::size_t kSize = 2 * 1048576 + 1234;  // three parts of 1 MiB
    struct Case {
        const char* name;
        bool compress;
        std::function<void(const std::filesystem::path&)> change;
    };
    const std::vector<Case> cases = {
        {"rewritten in place, same size, its old time put back", false,
         [](const std::filesystem::path& p) { testing::rewriteKeepingTimes(p, randomBytes(kSize, 77)); }},
        {"truncated", false, [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 1048576 + 4096); }},
        {"grown", true,
         [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app) << randomBytes(1000, 78); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        setPolicy(1, 1, c.compress);
        const auto path = file("big.bin", randomBytes(kSize, 75), 5000);
        file("small.txt", "small", 5000);
        std::map<std::string, std::size_t> existed;  // MD5 -> size of every version the file had
        const auto note = [&] { existed[*MD5Generator::generateMD5OfFile(path)] = std::filesystem::file_size(path); };
        note();
        // The size each part list of big.bin declared, and what the server
        // stores for it afterwards.
        const auto declaredSince = [&](std::size_t request) {
            std::vector<std::size_t> sizes;
            const auto all = requestsTo(kUpload);
            for (std::size_t r = request; r < all.size(); ++r) {
                if (!all[r].notes.contains("sections")) continue;
                for (auto& section : nlohmann::json::parse(all[r].notes.at("sections"))) {
                    std::map<std::string, std::string> h;
                    for (auto& pair : section["headers"]) h.emplace(pair[0], pair[1]);
                    if (h["file-name"] == "big.bin" && h["isAChunkFile"] == "false")
                        sizes.push_back(std::stoul(h["file-size"]));
                }
            }
            return sizes;
        };
        const auto checkStored = [&](std::size_t fromRequest) {
            const auto stored = serverTree();
            if (!stored.contains(path.string())) return;
            const std::string md5 = stored.at(path.string());
            ASSERT_TRUE(existed.contains(md5)) << "the server holds a version that never existed";
            for (std::size_t size : declaredSince(fromRequest)) EXPECT_EQ(size, existed.at(md5)) << "declared size";
        };

        // Run 1 stores the first version.
        auto first = newRun();
        first->run();
        EXPECT_EQ(first->outcome, "uploaded");
        checkStored(0);
        EXPECT_EQ(serverTree(), localTree());

        // A second version (newer than the last crawl), changed in the
        // middle of its split.
        testing::writeFile(path, randomBytes(kSize, 76));
        setMtime(path, platform::current().clock().nowMillis() + 1);
        note();
        auto second = newRun();
        int changes = 0;
        second->uploadHooks.afterSplitPart = [&](const std::string& source, std::int64_t parts) {
            if (parts != 2 || changes++ > 0) return;
            ASSERT_EQ(source, path.string());
            c.change(path);
            note();
        };
        std::size_t before = requestsTo(kUpload).size();
        second->run();
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(second->outcome, "uploaded, 1 not backed up");
        EXPECT_EQ(second->notBackedUp, (std::vector<NotBackedUp>{{path.string(), "changed"}}));
        EXPECT_FALSE(imageRows("NEWBKITABLE").contains(path.string())) << "not listed as backed up";
        checkStored(before);
        EXPECT_FALSE(partFolderLeft(tree()));

        // The next run sends it as it is now.
        auto third = newRun();
        before = requestsTo(kUpload).size();
        third->run();
        EXPECT_EQ(third->outcome, "uploaded");
        EXPECT_EQ(serverTree(), localTree());
        checkStored(before);
        EXPECT_FALSE(declaredSince(before).empty()) << "sent in parts";
    }
}

// A large file whose part folder another transfer is using (the sync of the
// same file, in this process or another, holds it): the crawl and the
// upload leave that folder and its parts as they are, and the file still
// reaches the server whole and exact, split into parts of its own that go
// once sent.
TEST_F(BackupRunTest, APartFolderAnotherTransferUsesStaysAndTheFileIsSplitIntoItsOwn) {
    const std::string heldPart = "part000000001.c4ca4238a0b923820dcc509a6f75849b";
    struct Case {
        const char* holder;
        bool registered;  // in flight in this process; else locked as another process's transfer locks it
    };
    for (const Case& c : {Case{"a transfer of this process", true}, Case{"a transfer of another process", false}}) {
        SCOPED_TRACE(c.holder);
        startAfresh();
        setPolicy(1, 1, false);
        const auto path = file("big.bin", randomBytes(3 * 1048576 + 777, 41), 5000);
        file("small.txt", "small", 5000);
        const std::string name = ".cvchnkz" + CorvanaFileSystemUtils().convertStringTOBase64(Text("big.bin"));
        const auto held = tree() / name;
        testing::HeldPartFolder other(held, heldPart, c.registered);
        auto run = newRun();
        run->run();
        EXPECT_EQ(run->outcome, "uploaded");
        EXPECT_TRUE(run->notBackedUp.empty());
        const auto stored = serverTree();
        ASSERT_TRUE(stored.contains(path.string()));
        EXPECT_EQ(stored.at(path.string()), *MD5Generator::generateMD5OfFile(path));
        EXPECT_FALSE(stored.contains((held / heldPart).string())) << "the other transfer's part is not backed up";
        int parts = 0;
        for (auto& r : requestsTo(kUpload))
            for (auto& section : nlohmann::json::parse(r.notes.at("sections")))
                for (auto& h : section["headers"])
                    if (h[0] == "isAChunkFile" && h[1] == "true") ++parts;
        EXPECT_EQ(parts, 4) << "3 MiB and a rest in parts of 1 MiB";
        EXPECT_EQ(testing::readFile(held / heldPart), "1") << "the other transfer's part stays";
        std::set<std::string> partFolders;
        for (const auto& e : std::filesystem::directory_iterator(tree()))
            if (e.path().filename().string().starts_with(".cvchnkz")) partFolders.insert(e.path().filename().string());
        EXPECT_EQ(partFolders, std::set<std::string>{name}) << "its own part folder is gone";
        other.letGo();
        EXPECT_EQ(InFlightArtefacts::instance().size(), 0u);
    }
}

// A large file whose part folder another user replaces by a link to a folder
// of the backup's owner, just after it is made and at each later step: the
// linked folder is left as it was, nothing of it reaches the cloud, the file
// is not counted backed up (one warning names the folder) and the next run
// sends it.
TEST_F(BackupRunTest, APartFolderReplacedByALinkIsNeverUsedAndItsFileIsNotCountedSent) {
    using Swap = testing::PartFolderSwap;
    for (const char* step :
         {Swap::MADE, Swap::BEFORE_SPLIT, Swap::BEFORE_LIST, Swap::BEFORE_SEND, Swap::BEFORE_REMOVE}) {
        SCOPED_TRACE(step);
        startAfresh();
        setPolicy(1, 1, false);
        const auto path = file("big.bin", randomBytes(3 * 1048576 + 555, 43), 5000);
        file("small.txt", "small", 5000);
        const auto folder = tree() / (".cvchnkz" + CorvanaFileSystemUtils().convertStringTOBase64(Text("big.bin")));
        Swap swap(folder, dir / "theirs", step);
        logging::Capture logs;
        auto run = newRun();
        run->run();
        ASSERT_TRUE(swap.swapped());

        EXPECT_TRUE(swap.theirsUnchanged()) << "nothing written into or deleted from the linked folder";
        for (auto& r : requestsTo(kUpload)) {
            if (!r.notes.contains("sections")) continue;
            for (auto& section : nlohmann::json::parse(r.notes.at("sections"))) {
                EXPECT_FALSE(swap.isTheirs(section["md5"].get<std::string>())) << "a file of theirs was sent";
                for (auto& h : section["headers"])
                    if (h[0] == "chunkFileName") {
                        EXPECT_TRUE(h[1].get<std::string>().starts_with("part")) << h[1];
                    }
            }
        }
        EXPECT_EQ(run->outcome, "uploaded, 1 not backed up");
        EXPECT_EQ(run->notBackedUp, (std::vector<NotBackedUp>{{path.string(), "unreadable"}}));
        EXPECT_FALSE(imageRows("NEWBKITABLE").contains(path.string())) << "not listed as backed up";
        const auto row = latestRow();
        ASSERT_TRUE(row);
        EXPECT_EQ(row->backupUploadCount, "1/2") << "only small.txt counted";
        EXPECT_EQ(swap.warningsNamingTheFolder(logs), 1) << logs.joined();

        // Without the link, the next run sends it.
        swap.undo();
        auto next = newRun();
        next->run();
        EXPECT_EQ(next->outcome, "uploaded");
        const auto stored = serverTree();
        ASSERT_TRUE(stored.contains(path.string()));
        EXPECT_EQ(stored.at(path.string()), *MD5Generator::generateMD5OfFile(path));
        EXPECT_TRUE(swap.theirsUnchanged());
    }
}

// A large file sent whole, written in place while it is read (rewritten with
// its old time put back, also while a hard link to it is made, or cut
// short), while its digest is read or while its body is sent: the run never
// counts it, reports it not backed up ("changed"), the server never holds a
// version of it that did not exist, and the next run sends it as it is then.
TEST_F(BackupRunTest, AWholeFileWrittenWhileItIsReadIsNeverCountedUnderAWrongDigest) {
    constexpr std::size_t kSize = 3 * 1048576 + 4321;  // read in several blocks
    constexpr std::uint64_t kChangedAt = 1048576;      // after the first MiB read
    enum class During { DigestRead, UploadRead };
    struct Case {
        const char* name;
        During during;
        std::function<void(const std::filesystem::path&)> change;
    };
    const auto rewrite = [](const std::filesystem::path& p) {
        testing::rewriteKeepingTimes(p, randomBytes(kSize, 92));
    };
    const auto truncate = [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 2 * 1048576); };
    // The link (outside the backed-up tree) moves the change time and the
    // link count with the rewrite.
    const auto rewriteAndLink = [this, rewrite](const std::filesystem::path& p) {
        const auto link = dir / "link-to-big.bin";
        std::filesystem::remove(link);
        rewrite(p);
        std::filesystem::create_hard_link(p, link);
    };
    const std::vector<Case> cases = {
        {"digest read, rewritten with its old time put back", During::DigestRead, rewrite},
        {"digest read, truncated", During::DigestRead, truncate},
        {"digest read, rewritten with its old time put back while a hard link is made", During::DigestRead,
         rewriteAndLink},
        {"upload read, rewritten with its old time put back", During::UploadRead, rewrite},
        {"upload read, truncated", During::UploadRead, truncate},
        {"upload read, rewritten with its old time put back while a hard link is made", During::UploadRead,
         rewriteAndLink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        setPolicy(0, 4, false);  // nothing is split
        const auto path = file("big.bin", randomBytes(kSize, 91), 5000);
        file("small.txt", "small", 5000);
        std::set<std::string> existed;  // the MD5 of every version the file had
        const auto note = [&] { existed.insert(*MD5Generator::generateMD5OfFile(path)); };
        note();
        int changes = 0;
        const auto changeOnce = [&](const std::string& source, std::uint64_t read) {
            if (source != path.string() || read < kChangedAt || changes > 0) return;
            ++changes;
            c.change(path);
            note();
        };
        auto run = newRun();
        run->uploadHooks.hashThreads = 1;  // the producer reads each file once
        if (c.during == During::DigestRead)
            run->uploadHooks.duringDigestRead = changeOnce;
        else
            run->uploadHooks.duringUploadRead = [&](const std::string& source, std::int64_t offset) {
                changeOnce(source, static_cast<std::uint64_t>(offset));
                return false;
            };
        run->run();
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(run->outcome, "uploaded, 1 not backed up");
        EXPECT_EQ(run->notBackedUp, (std::vector<NotBackedUp>{{path.string(), "changed"}}));
        EXPECT_FALSE(imageRows("NEWBKITABLE").contains(path.string())) << "not listed as backed up";
        const auto row = latestRow();
        ASSERT_TRUE(row);
        EXPECT_EQ(row->backupUploadCount, "1/2") << "only small.txt counted";
        const auto stored = serverTree();
        if (stored.contains(path.string())) {
            EXPECT_TRUE(existed.contains(stored.at(path.string()))) << "a version that never existed";
        }

        // The next run sends it as it is now.
        auto next = newRun();
        next->run();
        EXPECT_EQ(next->outcome, "uploaded");
        EXPECT_EQ(serverTree(), localTree());
    }
}

// A large file in a folder that cannot take a part folder beside it (read
// only for the user the agent runs as) is split into the agent's own part
// folder, or sent whole when that cannot take it either: it reaches the
// server whole and intact, and neither folder keeps anything.
TEST_F(BackupRunTest, ALargeFileInAReadOnlyFolderReachesTheServerIntact) {
    struct Case {
        const char* name;
        bool ownFolderWritable;
        bool inParts;
    };
    const std::vector<Case> cases = {
        {"split into the agent's part folder", true, true},
        {"sent whole when the agent's part folder is read-only too", false, false},
    };
    const auto own = dir / "product" / "Upload" / "Chunk";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        setPolicy(1, 1, false);
        std::filesystem::create_directories(own);
        SettingHelper::setBaseChunkFolderUrl(Text(own.string()));
        const auto path = file("readonly/big.bin", randomBytes(3 * 1048576 + 999, 31), 5000);
        file("readonly/small.txt", "small", 5000);
        const auto readOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                              std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                              std::filesystem::perms::others_read | std::filesystem::perms::others_exec;
        std::filesystem::permissions(path.parent_path(), readOnly);
        if (!c.ownFolderWritable) std::filesystem::permissions(own, readOnly);
        {
            testing::WithoutReadOverride asAnyUser;
            ASSERT_NE(::mkdir((path.parent_path() / "probe").c_str(), 0700), 0) << "the folder must be read-only";
            auto run = newRun();
            run->run();
            EXPECT_EQ(run->outcome, "uploaded");
            EXPECT_TRUE(run->notBackedUp.empty());
        }
        std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
        std::filesystem::permissions(own, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
        EXPECT_EQ(serverTree(), localTree());
        int parts = 0;
        for (auto& r : requestsTo(kUpload))
            for (auto& s : nlohmann::json::parse(r.notes.at("sections")))
                for (auto& h : s["headers"])
                    if (h[0] == "isAChunkFile" && h[1] == "true") ++parts;
        EXPECT_EQ(parts, c.inParts ? 4 : 0);
        EXPECT_TRUE(std::filesystem::is_empty(own)) << "no part folder left in the agent's folder";
        EXPECT_FALSE(partFolderLeft(tree()));
    }
}

// Whole files read ahead of the producer on a pool: the engine gets the same
// files in the same order with the same digests as when the producer reads
// each file itself, for files of many sizes, empty ones and one gone before
// the upload started.
TEST_F(BackupRunTest, HashingAheadQueuesTheFilesOfOneThreadInTheSameOrder) {
    std::vector<std::vector<std::string>> sent;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::map<std::string, std::string>> stored;
    for (unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        startAfresh();
        for (int i = 0; i < 60; ++i)
            file("d" + std::to_string(i % 3) + "/f" + std::to_string(i),
                 i % 11 == 0 ? std::string() : randomBytes(static_cast<std::size_t>((i * 104729) % 120000), i),
                 1000 + i % 4);
        file("d1/gone.txt", "removed before the upload starts", 1000);
        auto run = newRun();
        run->uploadHooks.hashThreads = threads;
        run->uploadHooks.chooseGateway = [this](const Text&) {
            std::filesystem::remove(tree() / "d1" / "gone.txt");
            return Text(cloud().host());
        };
        run->run();
        sent.push_back(uploadedNames());
        stored.push_back(serverTree());
        auto db = testing::openDb(files.backUpCrawlDb);
        auto st = db.prepare("select filename, bkupfilestatus, checksum from NewBkupCrawl order by Id");
        std::vector<std::string> table;
        while (st.step()) table.push_back(st.getString(0) + " " + st.getString(1) + " " + st.getString(2));
        rows.push_back(table);
    }
    EXPECT_EQ(sent[0].size(), 60u);
    EXPECT_EQ(sent[1], sent[0]);
    EXPECT_EQ(rows[1], rows[0]);
    EXPECT_EQ(stored[1], stored[0]);
    EXPECT_EQ(stored[1], localTree());
}

TEST_F(BackupRunTest, AnIncrementalRunStoresDedupPairsAndStillSendsTheFilesNotToAdd) {
    file("a.txt", "alpha", 1000);
    newRun()->run();  // a first backup: the next run is incremental and validates its added files

    setPolicy(1, 1, false);  // files of 1 MiB or more are split
    const std::string held = randomBytes(2 * 1048576 + 99, 21);
    const std::string heldMd5 = MD5Generator::generateMD5OfString(held);
    const std::int64_t later = platform::current().clock().nowMillis() + 1;
    // A copy that kept its old modification time: only the comparison of the
    // file lists finds it, and that reads its checksum.
    file("held-big.bin", held, 1000);
    file("declined.txt", "the server declines this one", later);
    file("plain.txt", "plain new file", later);
    cloud().setState(R"({"backup_validate": {"not_to_add": ["declined.txt"]}, "files": [{"path": "/elsewhere",
                       "name": "copy.bin", "content_b64": ")" +
                     base64Encode(held) + R"(", "mtime": 0}]})");
    const std::size_t before = uploadedNames().size();
    auto run = newRun();
    run->run();

    EXPECT_EQ(run->outcome, "uploaded");
    EXPECT_EQ(run->backupType, "INCREMENTAL");
    ASSERT_EQ(requestsTo("/ossory/cloud/acme/crawl/backup/validate").size(), 1u);
    const auto dedups = NewBackupImageDAOImpl(files.backUpDb).getListOfDedupsFromTable();
    ASSERT_TRUE(dedups);
    ASSERT_EQ(dedups->size(), 1u) << "the server's pair is stored";
    EXPECT_EQ(orEmpty(dedups->front().md5Value), heldMd5);
    EXPECT_EQ(orEmpty(dedups->front().backupId), "bk-" + heldMd5);

    const auto all = uploadedNames();
    const std::multiset<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(sent, (std::multiset<std::string>{"declined.txt", "held-big.bin", "plain.txt"}))
        << "the declined file is still sent, the held one whole";
    for (auto& r : requestsTo(kUpload))
        for (auto& s : nlohmann::json::parse(r.notes.at("sections")))
            for (auto& h : s["headers"]) EXPECT_FALSE(h[0] == "isAChunkFile" && h[1] == "true") << "no part sent";
    EXPECT_FALSE(partFolderLeft(tree()));
    // The cloud's file list was replaced above: the new files are what it stores now.
    const auto stored = serverTree();
    const auto local = localTree();
    for (const char* name : {"held-big.bin", "declined.txt", "plain.txt"}) {
        const std::string path = (tree() / name).string();
        ASSERT_TRUE(stored.contains(path)) << path;
        EXPECT_EQ(stored.at(path), local.at(path)) << path;
    }
}

TEST_F(BackupRunTest, WithoutAMatchingPolicyFilesGoWholeAndTheKeptVersionsStay) {
    struct Case {
        const char* what;
        bool policy;
        bool split;
        int maxVersionsAfter;
    };
    for (const Case& c : {Case{"a policy of 1 MiB parts", true, true, 3}, Case{"no policy", false, false, 7}}) {
        SCOPED_TRACE(c.what);
        cloud().reset();
        cloud().setState(kModelOn);
        std::filesystem::remove_all(tree());
        NewBackUpCrawlDAOImpl(files.backUpCrawlDb).deleteEntireTable();
        NewBackupImageDAOImpl(files.backUpDb).clearEntireTable();
        setPolicy(1, 1, true);
        if (!c.policy) testing::openDb(files.backUpDb).exec("delete from BACKUP_POLICY");
        SettingHelper::setMaxVersionsToKeep(7);
        file("big.bin", randomBytes(1048576 + 100000, 31), 5000);  // two parts under the policy
        logging::Capture capture;
        auto run = newRun();
        run->run();

        EXPECT_EQ(run->outcome, "uploaded");
        EXPECT_EQ(serverTree(), localTree());
        int parts = 0;
        bool compressed = false;
        for (auto& r : requestsTo(kUpload))
            for (auto& s : nlohmann::json::parse(r.notes.at("sections")))
                for (auto& h : s["headers"]) {
                    if (h[0] == "isAChunkFile" && h[1] == "true") ++parts;
                    if (h[0] == "isCompressed" && ascii::equalsIgnoreCase(h[1].get<std::string>(), "true"))
                        compressed = true;
                }
        EXPECT_EQ(parts > 0, c.split);
        EXPECT_EQ(compressed, c.split) << "compression only as the policy says";
        EXPECT_EQ(SettingHelper::getMaxVersionsToKeep(), c.maxVersionsAfter);
        bool warned = false;
        for (const auto& line : capture.lines())
            if (line.level == spdlog::level::warn && line.text.starts_with("No backup policy matches")) warned = true;
        EXPECT_EQ(warned, !c.policy);
    }
}

TEST_F(BackupRunTest, TheProducerWaitsForStagingRoomBeforeItSplits) {
    // Each batch is answered after a while, so the first file's parts stay
    // staged for a while; the budget holds less than one file's parts.
    cloud().setState(R"({"backup_model": {}, "backup_validate": {}, "batch": {"delay_ms": )" +
                     std::to_string(testing::scaled(std::chrono::milliseconds(1000)).count()) + "}}");
    setPolicy(1, 1, false);
    const std::int64_t fileSize = 1048576 + 100017;
    file("one.bin", randomBytes(static_cast<std::size_t>(fileSize), 41), 1000);
    file("two.bin", randomBytes(static_cast<std::size_t>(fileSize), 42), 1000);
    auto budget = std::make_shared<StagingBudget>(512 * 1024);
    auto run = newRun();
    run->uploadHooks.stagingBudget = budget;
    std::atomic<bool> done{false};
    std::thread runner([&] {
        run->run();
        done = true;
    });
    std::size_t mostFolders = 0;
    std::int64_t mostStaged = 0;
    while (!done) {
        std::size_t folders = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(tree(), ec); !ec && it != std::filesystem::end(it);
             it.increment(ec))
            if (it->path().filename().string().starts_with(".cvchnkz")) ++folders;
        mostFolders = std::max(mostFolders, folders);
        mostStaged = std::max(mostStaged, budget->staged());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runner.join();

    EXPECT_EQ(run->outcome, "uploaded");
    EXPECT_EQ(serverTree(), localTree());
    EXPECT_EQ(mostFolders, 1u) << "the second file is split only after the first one's parts are gone";
    EXPECT_LE(mostStaged, budget->budget() + fileSize) << "at most the budget and one file";
    EXPECT_EQ(budget->staged(), 0) << "the run's parts are released";
    EXPECT_FALSE(partFolderLeft(tree()));
}

TEST_F(BackupRunTest, AFileChangedAfterItWasHashedIsNotSentWithTheOldDigest) {
    // Each upload is answered after a while: the second file waits its turn
    // hashed and queued while the first is in the gateway's hands.
    cloud().setState(R"({"backup_model": {}, "backup_validate": {}, "batch": {"delay_ms": )" +
                     std::to_string(testing::scaled(std::chrono::milliseconds(2000)).count()) + "}}");
    file("a.txt", "the first content of a", 1000);
    file("b.txt", "the first content of b", 1000);
    auto run = newRun();
    run->uploadHooks.batchLimit = 1;
    std::thread runner([&] { run->run(); });
    const auto until = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(30));
    while (uploadedNames().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto first = uploadedNames();
    ASSERT_EQ(first.size(), 1u) << "one file per request";
    // The other one (the crawl's order is the folder's) changes now.
    const std::string changed = first[0] == "a.txt" ? "b.txt" : "a.txt";
    const std::string hashed =
        MD5Generator::generateMD5OfString(std::string("the first content of ") + (changed == "a.txt" ? "a" : "b"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    testing::writeFile(tree() / changed, "changed while it waited: longer than before");
    setMtime(tree() / changed, 9000);
    runner.join();

    EXPECT_EQ(uploadedNames(), first) << "not sent with the old digest";
    for (auto& [path, md5] : serverTree()) EXPECT_NE(md5, hashed) << path;
    // Reported, not counted as sent; the batch of the files sent completes.
    EXPECT_EQ(run->outcome, "uploaded, 1 not backed up");
    EXPECT_EQ(run->notBackedUp, (std::vector<NotBackedUp>{{below(changed), "changed"}}));
    EXPECT_EQ(batchStatuses(), std::vector<std::string>{"COMPLETED"});
    for (const auto& r : requestsTo(kUpload))
        EXPECT_NE(r.notes.count("sections") ? r.notes.at("sections") : "", "[]") << "no request without a file";

    // The very next run sends it, as it is now, and nothing else, and
    // closes its batch.
    cloud().setState(R"({"batch": {"delay_ms": 0}})");
    auto next = newRun();
    next->run();
    EXPECT_FALSE(next->restart);
    EXPECT_EQ(next->outcome, "uploaded");
    EXPECT_EQ(serverTree(), localTree());
    const auto all = uploadedNames();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(first.size()), all.end()),
              std::vector<std::string>{changed})
        << "the confirmed file is not sent again";
    const auto statuses = batchStatuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "COMPLETED");
}

// The bytes of small files are kept from their hashing for their upload:
// what is sent is what was hashed, whatever the file did since, and a file
// changed or gone since then is left out as one read again would be.
TEST_F(BackupRunTest, TheBytesSentAreTheBytesWhoseDigestWasRecorded) {
    // The first request is held by the gateway while the other files wait
    // hashed; the cases are played on those.
    cloud().setState(R"({"backup_model": {}, "backup_validate": {}, "batch": {"delay_ms": )" +
                     std::to_string(testing::scaled(std::chrono::milliseconds(5000)).count()) + "}}");
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> after;  // what happens to the file once hashed
        bool sent;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](const std::filesystem::path&) {}, true},
        {"grown", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app) << "more"; }, false},
        {"shrunk", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 100); }, false},
        {"replaced, same size and time",
         [](const std::filesystem::path& p) {
             const auto other = p.string() + ".new";
             testing::writeFile(other, randomBytes(std::filesystem::file_size(p), 99));
             setMtime(other, 1000);
             std::filesystem::rename(other, p);
         },
         true},
        {"replaced, new time",
         [](const std::filesystem::path& p) {
             const auto other = p.string() + ".new";
             testing::writeFile(other, randomBytes(std::filesystem::file_size(p), 98));
             setMtime(other, 7000);
             std::filesystem::rename(other, p);
         },
         false},
        {"deleted", [](const std::filesystem::path& p) { std::filesystem::remove(p); }, false},
    };
    // One file more than there are cases: whichever the crawl sends first
    // goes unchanged in the held request.
    std::map<std::string, std::string> hashed;  // name -> the bytes as hashed
    std::uint64_t total = 0;
    for (std::size_t i = 0; i <= cases.size(); ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        hashed[name] = randomBytes(3000 + 100 * i, static_cast<unsigned>(i));
        total += hashed[name].size();
        file(name, hashed[name], 1000);
    }
    auto run = newRun();
    run->uploadHooks.batchLimit = 1;
    run->uploadHooks.hashThreads = 4;
    const auto held = HeldContentBudget::create();
    run->uploadHooks.heldContent = held;
    std::thread runner([&] { run->run(); });
    const bool sending =
        testing::eventually([&] { return !uploadedNames().empty(); }, std::chrono::milliseconds(30000));
    const bool kept = testing::eventually([&] { return held->held() == total; }, std::chrono::milliseconds(2000));
    std::map<std::string, bool> expected;  // name -> sent
    if (sending) {
        const std::string first = uploadedNames().front();
        expected[first] = true;
        auto next = hashed.begin();
        for (const auto& c : cases) {
            if (next->first == first) ++next;
            SCOPED_TRACE(c.name);
            c.after(tree() / next->first);
            expected[next->first] = c.sent;
            ++next;
        }
    }
    cloud().setState(R"({"batch": {"delay_ms": 0}})");
    runner.join();
    ASSERT_TRUE(sending);
    EXPECT_TRUE(kept) << "every file was hashed and kept while the first request was held";

    std::map<std::string, bool> got;
    for (const auto& name : uploadedNames()) got[name] = true;
    for (const auto& [name, sent] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(got.contains(name), sent);
    }
    for (auto& r : requestsTo(kUpload)) {
        if (!r.notes.contains("sections")) continue;
        for (auto& section : nlohmann::json::parse(r.notes.at("sections"))) {
            std::map<std::string, std::string> h;
            for (auto& pair : section["headers"]) h.emplace(pair[0], pair[1]);
            SCOPED_TRACE(h["file-name"]);
            const std::string& bytes = hashed[h["file-name"]];
            EXPECT_EQ(section["md5"], MD5Generator::generateMD5OfString(bytes)) << "the bytes as hashed";
            EXPECT_EQ(h["fileMD5"], MD5Generator::generateMD5OfString(bytes)) << "under their own digest";
            EXPECT_EQ(h["file-size"], std::to_string(bytes.size()));
        }
    }
    EXPECT_EQ(held->held(), 0u) << "every kept byte is given back";
}

// Many small files and a gateway that holds the first request: the files
// read ahead keep their bytes only while all kept bytes stay within the
// bound; the others are read again when sent, and every file arrives.
TEST_F(BackupRunTest, TheBytesKeptForTheUploadStayWithinTheirBound) {
    cloud().setState(R"({"backup_model": {}, "backup_validate": {}, "batch": {"delay_ms": )" +
                     std::to_string(testing::scaled(std::chrono::milliseconds(3000)).count()) + "}}");
    std::uint64_t total = 0;
    for (int i = 0; i < 400; ++i) {
        const std::string content = randomBytes(2000 + static_cast<std::size_t>(i * 37 % 4000), i);
        total += content.size();
        file("d" + std::to_string(i % 4) + "/f" + std::to_string(i), content, 1000);
    }
    constexpr std::uint64_t bound = 64 * 1024;
    const auto held = HeldContentBudget::create(bound);
    auto run = newRun();
    run->uploadHooks.batchLimit = 10;
    run->uploadHooks.hashThreads = 4;
    run->uploadHooks.heldContent = held;
    std::thread runner([&] { run->run(); });
    // While the first request is held, the producer has read far more than
    // the bound allows to keep.
    const bool filled = testing::eventually([&] { return !uploadedNames().empty() && held->held() > bound / 2; },
                                            std::chrono::milliseconds(30000));
    cloud().setState(R"({"batch": {"delay_ms": 0}})");
    runner.join();
    EXPECT_TRUE(filled) << "bytes were kept while the sender was held";
    EXPECT_LT(bound, total);
    EXPECT_LE(held->peak(), bound);
    EXPECT_EQ(held->held(), 0u) << "every kept byte is given back";
    EXPECT_EQ(run->outcome, "uploaded");
    EXPECT_EQ(serverTree(), localTree());
}

// The backed-up folder replaced by an empty one (as the mount point of a
// disk that is not mounted looks): the cloud keeps its files and the tray
// says why and what the user can do. Once the user accepts the present
// folder, it is the one backed up.
TEST_F(BackupRunTest, AReplacedFolderKeepsItsFilesInTheCloudUntilTheUserAcceptsTheNewOne) {
    file("a.txt", "alpha", 1000);
    file("sub/b.txt", "beta", 2000);
    newRun()->run();
    const auto stored = serverTree();
    ASSERT_EQ(stored.size(), 2u);

    std::filesystem::rename(tree(), tree().string() + ".moved");
    std::filesystem::create_directory(tree());
    auto replaced = newRun();
    replaced->run();
    EXPECT_EQ(serverTree(), stored);
    EXPECT_EQ(replaced->outcome, "nothing to upload");
    const std::filesystem::path accept = files.backUpDb.parent_path() / "backupFolders.accept";
    const auto notices = replaced->noticesShown();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, NewBackUpJob::REPLACED_FOLDERS_TITLE);
    EXPECT_TRUE(notices[0].second.starts_with(tree().string() + "\n")) << notices[0].second;
    EXPECT_TRUE(notices[0].second.ends_with("create the file " + accept.string())) << notices[0].second;

    testing::writeFile(accept, "");
    file("new.txt", "new", 3000);
    auto accepted = newRun();
    accepted->run();
    EXPECT_EQ(serverTree(), localTree());
    EXPECT_TRUE(accepted->noticesShown().empty());
    EXPECT_FALSE(std::filesystem::exists(accept)) << "one choice, one run";
}

TEST_F(BackupRunTest, NamesThatCannotBeSentAreLeftOutAndEveryOtherFileGoesOn) {
    file("good.txt", "good", 1000);
    file("sub/fine.txt", "fine", 1000);
    struct Case {
        std::string relative;  // raw bytes
        std::string logged;    // the warning's escaped form of the name
    };
    const std::vector<Case> bad = {
        {"lat\xe9.txt", "lat\\xe9.txt"},        // Latin-1
        {"dir\xe9/inside.txt", "dir\\xe9"},     // a folder: nothing below it goes
        {"cr\rname.txt", "cr\\x0dname.txt"},    // carriage return
        {"lf\nname.txt", "lf\\x0aname.txt"},    // line feed
        {"sub/half\xc3.txt", "half\\xc3.txt"},  // cut UTF-8 sequence
    };
    for (const auto& c : bad) file(c.relative, "not sendable", 1000);
    logging::Capture logs;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto run = newRun();
        run->run();
        EXPECT_TRUE(run->outcome == "uploaded" || (attempt > 0 && run->outcome == "nothing to upload")) << run->outcome;
        EXPECT_TRUE(run->jobSucceded);
        if (attempt == 0) {
            EXPECT_EQ(run->entriesLeftOutForNames, bad.size());
        }
    }
    std::map<std::string, std::string> expected;
    for (const auto& name : {"good.txt", "sub/fine.txt"})
        expected[(tree() / name).string()] =
            MD5Generator::generateMD5OfString(name == std::string("good.txt") ? "good" : "fine");
    EXPECT_EQ(serverTree(), expected);
    for (const auto& c : bad) EXPECT_TRUE(logs.containsFragment(c.logged)) << c.logged;
    for (const auto& r : requestsTo(kUpload)) {
        if (r.notes.contains("sections")) {
            EXPECT_NE(r.notes.at("sections"), "[]") << "no request without a file";
        }
    }
}

TEST_F(BackupRunTest, AContainerJobACrashedRunLeftOpenIsClosedByTheNextNewRun) {
    file("a.txt", "alpha", 1000);
    const auto kept = files.backUpDb.parent_path() / "containerJob";
    testing::writeFile(kept, "job-0");
    // A run that ends before it opens a job of its own leaves it for the next.
    cloud().setRoutes({{.path = kStatus, .reply = {.status = 503}}});
    newRun()->run();
    EXPECT_TRUE(std::filesystem::exists(kept));
    cloud().setRoutes({});

    auto run = newRun();
    run->run();
    EXPECT_EQ(run->outcome, "uploaded");
    BackupStatusProbe probe(*adapter);
    const nlohmann::json jobs = lastNote(kStatus, "jobs");
    ASSERT_TRUE(jobs.contains("job-0"));
    EXPECT_EQ(jobs["job-0"].back()["status"], "FAILED");
    EXPECT_EQ(containerSteps().back().second, "COMPLETED") << "the run's own job";
    EXPECT_FALSE(std::filesystem::exists(kept)) << "forgotten with its final report";
}

// A job stays open on the server until the server takes a report that
// closes it: a refused close is reported again by the next run, with the
// status the job was closed with.
TEST_F(BackupRunTest, AJobWhoseCloseTheServerRefusedIsClosedByTheNextRun) {
    struct Case {
        const char* what;
        std::string firstRunKnobs;  // merged into the cloud's state for the first run
        bool crashedRunsJob;        // a job a crashed run left open is kept
        std::string closedAs;       // the refused job's last status in the end
    };
    const std::vector<Case> cases{
        {"the final COMPLETED refused", R"({"backup_model": {"refuse_job_reports": [{"status": "COMPLETED"}]}})", false,
         "COMPLETED"},
        {"FAILED refused after a cut upload",
         R"({"backup_model": {"refuse_job_reports": [{"status": "FAILED"}]}, "batch": {"statuses": {"1": 500}}})",
         false, "FAILED"},
        {"the close of a crashed run's job refused",
         R"({"backup_model": {"refuse_job_reports": [{"status": "FAILED", "job": "job-1"}]}})", true, "FAILED"},
    };
    const auto jobs = [&] {
        BackupStatusProbe probe(*adapter);
        return lastNote(kStatus, "jobs");
    };
    const auto kept = files.backUpDb.parent_path() / "containerJob";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startAfresh();
        std::filesystem::remove(kept);
        file("a.txt", "alpha", 1000);
        file("b.bin", randomBytes(30000, 3), 2000);
        std::string refusedJob;
        if (c.crashedRunsJob) {
            ContainerBackupStatusTo running;
            running.containerName = "Docs";
            running.status = "RUNNING";
            running.currentStep = 1;
            refusedJob =
                adapter->reportBackupJob(cloud().host(), Text("dev-uuid-1"), running, false, Text("tok-abc123"), Text())
                    .jobId;
            ASSERT_EQ(refusedJob, "job-1");
            testing::writeFile(kept, refusedJob);
        }
        cloud().setState(c.firstRunKnobs);
        auto first = newRun();
        first->run();
        if (!c.crashedRunsJob) refusedJob = first->serverBackupStatusId;
        ASSERT_FALSE(refusedJob.empty());
        {
            const nlohmann::json open = jobs();
            ASSERT_TRUE(open.contains(refusedJob)) << open.dump();
            EXPECT_EQ(open[refusedJob].back()["status"], "RUNNING") << "the server did not take the close";
        }

        auto next = newRun();
        next->run();
        EXPECT_TRUE(next->outcome == "uploaded" || next->outcome == "nothing to upload") << next->outcome;
        const nlohmann::json after = jobs();
        for (auto it = after.begin(); it != after.end(); ++it) {
            EXPECT_NE(it.value().back()["status"], "RUNNING") << it.key() << " " << it.value().dump();
        }
        EXPECT_EQ(after[refusedJob].back()["status"], c.closedAs);
        EXPECT_EQ(after[refusedJob].back()["container"], "Docs");
        EXPECT_FALSE(std::filesystem::exists(kept));
        EXPECT_EQ(serverTree(), localTree());
    }
}

TEST_F(BackupRunTest, UnfinishedWritesOfTheKeptJobAKilledRunLeftAreRemovedByTheNextWrite) {
    namespace fs = std::filesystem;
    file("a.txt", "alpha", 1000);
    const fs::path folder = files.backUpDb.parent_path();
    const std::vector<std::pair<std::string, bool>> left = {
        {".containerJob.tmp-a1B2c3", true},   // cut off two minutes ago
        {".other.tmp-Zz09yx", true},          // any file's, written the same way
        {".containerJob.tmp-q1w2e3", false},  // perhaps being written right now
    };
    for (const auto& [name, old] : left) {
        testing::writeFile(folder / name, "job-");
        if (old) fs::last_write_time(folder / name, fs::file_time_type::clock::now() - std::chrono::minutes(2));
    }
    auto run = newRun();
    run->run();
    EXPECT_EQ(run->outcome, "uploaded");
    for (const auto& [name, old] : left) EXPECT_EQ(fs::exists(folder / name), !old) << name;
}

TEST_F(BackupRunTest, ALeftOpenJobIsClosedUnderTheContainerItWasOpenedFor) {
    struct Case {
        const char* what;
        std::string kept;
        std::string closedUnder;
    };
    // The crashed run's job was opened for container "Old"; the current one
    // is "Docs" now. A file of the id alone (from before the container was
    // kept with it) knows no container: the current one stands in.
    const std::vector<Case> cases{
        {"with its container", "job-0\nSQL\nOld", "Old"},
        {"a name with spaces", "job-0\nSQL\nOld volume ", "Old volume "},
        {"the id alone", "job-0", "Docs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cloud().reset();
        cloud().setState(kModelOn);
        file("a.txt", "alpha", 1000);
        const auto kept = files.backUpDb.parent_path() / "containerJob";
        testing::writeFile(kept, c.kept);
        auto run = newRun();
        run->run();
        EXPECT_EQ(run->outcome, "uploaded");
        BackupStatusProbe probe(*adapter);
        const nlohmann::json jobs = lastNote(kStatus, "jobs");
        ASSERT_TRUE(jobs.contains("job-0"));
        EXPECT_EQ(jobs["job-0"].back()["status"], "FAILED");
        EXPECT_EQ(jobs["job-0"].back()["container"], c.closedUnder);
        for (auto it = jobs.begin(); it != jobs.end(); ++it) {
            if (it.key() == "job-0") continue;
            for (const auto& step : it.value()) EXPECT_EQ(step["container"], "Docs") << "the run's own job";
        }
        EXPECT_FALSE(std::filesystem::exists(kept));
    }
}

TEST_F(BackupRunTest, TheRunKeepsItsOrderWhileTheStatusHolderChanges) {
    // Ordered as a full backup of "Docs"; once the run is under way the
    // status holder names the next slot (an incremental backup of "Other"),
    // as a timer re-armed during the run leaves it.
    NotificationHelper::setServerBackupType("F");
    file("a.txt", "alpha", 1000);
    file("b.bin", randomBytes(30000, 2), 2000);
    auto run = newRun();
    Checkpoints::setKillAction([](std::string_view) {
        NotificationHelper::setCurrentContainerName("Other");
        NotificationHelper::setServerBackupType("I");
    });
    ASSERT_TRUE(Checkpoints::arm("backup.afterStatus"));
    run->run();
    Checkpoints::disarm();
    Checkpoints::setKillAction(nullptr);

    EXPECT_EQ(run->outcome, "uploaded");
    const auto steps = [&] {
        BackupStatusProbe probe(*adapter);
        return lastNote(kStatus, "jobs");
    }();
    std::size_t reports = 0;
    for (auto it = steps.begin(); it != steps.end(); ++it) {
        for (const auto& step : it.value()) {
            ++reports;
            EXPECT_EQ(step["container"], "Docs") << step.dump();
            EXPECT_EQ(step["type"], "FULL") << step.dump();
        }
    }
    EXPECT_GE(reports, 4u) << "the job is opened and closed under the run's container";
    // Every file of every upload request names the run's container.
    std::size_t sent = 0;
    for (auto& r : requestsTo(kUpload)) {
        if (!r.notes.contains("sections")) continue;
        for (auto& section : nlohmann::json::parse(r.notes.at("sections"))) {
            for (auto& h : section["headers"]) {
                if (h[0] != "containerName") continue;
                ++sent;
                EXPECT_EQ(h[1], "Docs");
            }
        }
    }
    EXPECT_GE(sent, 2u);
    // The full backup's time is stored for the run's container.
    const auto docs = BackupPolicyDAOImpl(files.backUpDb).getCurrentContainerDetails(Text("Docs"), true);
    ASSERT_TRUE(docs && !docs->empty());
    EXPECT_FALSE(orEmpty(docs->front().prevTimesamp).empty());
}

TEST_F(BackupRunTest, ServerFailuresAbortTheRun) {
    struct Case {
        const char* what;
        std::string path;
        int status;
        std::string failure;
        bool postScript;
    };
    const std::vector<Case> cases{
        {"validation answers 503", "/ossory/cloud/acme/crawl/backup/validate", 503, " Server Error: 503", true},
        {"the status never answers usably", kStatus, 503, "Get backup status failed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cloud().reset();
        cloud().setState(kModelOn);
        file("a.txt", "alpha", 1000);
        newRun()->run();  // a first backup: the next run is incremental
        file("b" + std::to_string(c.status) + c.what + ".txt", "beta", platform::current().clock().nowMillis() + 1);
        cloud().setRoutes({{.path = c.path, .reply = {.status = c.status}}});
        auto run = newRun();
        run->run();
        EXPECT_EQ(run->outcome, "aborted");
        EXPECT_EQ(run->failure, c.failure);
        EXPECT_FALSE(run->jobSucceded);
        cloud().setRoutes({});
        if (c.path == std::string(kStatus)) {
            // The run ended before it opened a job: its report names none.
            BackupStatusProbe probe(*adapter);
            const nlohmann::json jobs = lastNote(kStatus, "jobs");
            ASSERT_TRUE(jobs.contains("")) << jobs.dump();
            EXPECT_EQ(jobs[""].back()["status"], "ABORTED");
        } else {
            const auto steps = containerSteps();
            ASSERT_FALSE(steps.empty());
            EXPECT_EQ(steps.back().second, "ABORTED");
        }
        EXPECT_EQ(run->postScriptRuns(), c.postScript ? 1 : 0);
        if (c.postScript) {
            EXPECT_EQ(run->scriptsRun().back(), "postBackupF");
        }
        EXPECT_FALSE(NotificationHelper::isBackUpStarted());
    }
}

TEST_F(BackupRunTest, DeviceBlockedOrSessionExpiredEndsBeforeAnyRowOrScript) {
    for (int code : {420, 421}) {
        SCOPED_TRACE(code);
        cloud().reset();
        cloud().setRoutes({{.method = "GET", .path = kStatus, .reply = {.status = code}}});
        file("a.txt", "alpha", 1000);
        auto run = newRun();
        run->run();
        EXPECT_EQ(run->outcome, "aborted");
        EXPECT_EQ(code == 420 ? run->deviceBlocked.load() : run->sessionExpired.load(), true);
        EXPECT_FALSE(run->jobSucceded);
        EXPECT_FALSE(latestRow()) << "no activity row";
        EXPECT_TRUE(run->scriptsRun().empty()) << "step 12 was not reached";
        EXPECT_TRUE(requestsTo(kBatchSave).empty());
        EXPECT_TRUE(std::filesystem::exists(tree() / "a.txt")) << "nothing deleted on the server's word";
        EXPECT_FALSE(NotificationHelper::isBackUpStarted());
    }
}

TEST_F(BackupRunTest, GatewayRefusalEndsTheRunWithItsFailCode) {
    struct Case {
        int status;
        int failCode;
        int jobStatusCode;
    };
    for (const Case& c : {Case{449, 1981, 0}, Case{500, 2304, 2304}}) {
        SCOPED_TRACE(c.status);
        cloud().reset();
        cloud().setState(R"({"backup_model": {}, "backup_validate": {}, "batch": {"statuses": {"1": )" +
                         std::to_string(c.status) + "}}}");
        NewBackUpCrawlDAOImpl(files.backUpCrawlDb).deleteEntireTable();
        NewBackupImageDAOImpl(files.backUpDb).clearEntireTable();
        file("a.txt", "alpha", 1000);
        auto run = newRun();
        run->run();
        EXPECT_EQ(run->outcome, "stopped short");
        EXPECT_FALSE(run->jobSucceded);
        EXPECT_EQ(run->jobStatusCode.load(), c.jobStatusCode);
        const auto row = latestRow();
        ASSERT_TRUE(row);
        EXPECT_EQ(row->failCode, c.failCode);
        EXPECT_EQ(row->backupActivityStatus, "STOPPED");
        const auto steps = containerSteps();
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back().second, "FAILED");
        EXPECT_EQ(run->scriptsRun().back(), "postBackupF");
        if (c.failCode == 1981) {
            EXPECT_EQ(batchReports().back(), "FAILED") << "the statistics report FAILED";
        }
    }
}

TEST_F(BackupRunTest, NoGatewayStoresServerErrorAndSendsNothing) {
    file("a.txt", "alpha", 1000);
    auto run = newRun();
    run->uploadHooks.chooseGateway = [](const Text&) { return Text(); };
    run->run();
    EXPECT_TRUE(requestsTo(kUpload).empty());
    const auto row = latestRow();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->failCode, BackupLiterals::SERVER_ERROR_BKUP_FAIL_CODE);
    EXPECT_EQ(run->jobStatusCode.load(), BackupLiterals::SERVER_ERROR_BKUP_FAIL_CODE);
    EXPECT_EQ(run->scriptsRun().back(), "postBackupF");
}

// An account without external storage: the server answers, yet nothing can
// be uploaded. The tray names that, not a missing gateway, and no gateway is
// asked for.
TEST_F(BackupRunTest, AccountWithoutExternalStorageSaysSoAndAsksForNoGateway) {
    file("a.txt", "alpha", 1000);
    SettingHelper::setIsExternalStorageSelected(Text("false"));
    logging::Capture logs;
    auto view = std::make_shared<RecordingTrayView>();
    auto ui = std::make_shared<EventLoopDispatcher>();
    UIHelper::setSystemTrayUI(view, ui);
    auto run = newRun();
    int gatewayAsked = 0;
    run->uploadHooks.chooseGateway = [&gatewayAsked](const Text&) {
        ++gatewayAsked;
        return Text(cloud().host());
    };
    run->run();
    const bool shown = ui->postAndWait([] {});
    UIHelper::setSystemTrayUI(nullptr, nullptr);
    ASSERT_TRUE(shown);
    EXPECT_EQ(gatewayAsked, 0);
    EXPECT_TRUE(requestsTo(kUpload).empty());
    std::vector<std::pair<std::string, std::string>> balloons;
    for (const auto& e : view->events(RecordingTrayView::Event::Balloon)) balloons.emplace_back(e.first, e.second);
    EXPECT_EQ(balloons, (std::vector<std::pair<std::string, std::string>>{
                            {"No External Storage",
                             "External storage is not selected for this account: nothing can "
                             "be backed up. Please contact your Administrator."}}));
    EXPECT_TRUE(logs.contains("External storage is not selected for this account: nothing to upload to"));
}

TEST_F(BackupRunTest, PreScriptFailureStopsOtherContainersButNotFlatFiles) {
    file("a.txt", "alpha", 1000);
    const auto elsewhere = dir / "container";
    testing::writeFile(elsewhere / "c.txt", "container file");
    {
        auto run = newRun();
        run->preScriptSucceeds = false;
        run->run();
        EXPECT_EQ(run->outcome, "pre-script failed");
        EXPECT_EQ(run->scriptsRun(), (std::vector<std::string>{"preBackup", "postBackupF"}));
        EXPECT_TRUE(requestsTo(kBatchSave).empty());
        const auto steps = containerSteps();
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back().second, "FAILED");
    }
    cloud().reset();
    cloud().setState(kModelOn);
    setContainer("flatfiles", elsewhere.string());
    auto run = newRun();
    run->preScriptSucceeds = false;
    run->run();
    EXPECT_EQ(run->outcome, "uploaded");
    ASSERT_EQ(run->bkpFolderList.size(), 1u);
    EXPECT_EQ(run->bkpFolderList[0].folderPath, elsewhere.string());
    const auto stored = serverTree();
    ASSERT_EQ(stored.size(), 1u) << "only the container location";
    EXPECT_EQ(stored.begin()->first, (elsewhere / "c.txt").string());
}

// Two containers of one slot back up one after the other, as the scheduler
// runs them: each keeps the other's files on the server, round after round,
// and a file really deleted from one of them is deleted there.
TEST_F(BackupRunTest, ContainersOfOneSlotKeepEachOthersFiles) {
    BackupPolicyDAOImpl policies(files.backUpDb);
    ASSERT_TRUE(policies.writeInTransaction([&](BackupPolicyWriter& w) {
        w.deleteContainerDetails();
        for (const auto& [name, folder] : {std::pair{"home", "Documents"}, std::pair{"work", "Pictures"}}) {
            ContainerDetailsTo c;
            c.containerName = name;
            c.containerType = "flatfiles";
            c.containerLocation = (tree() / folder).string();
            c.policyname = "Default";
            w.insertContainerDetails(c);
        }
    }));
    file("Documents/a.pdf", "a pdf", 1000);
    file("Documents/b.doc", "a doc", 1000);
    file("Pictures/p1.jpg", randomBytes(20000, 5), 1000);
    file("Pictures/p2.jpg", randomBytes(20000, 6), 1000);
    // The deleted entries of the validation requests since the last call.
    std::size_t seen = 0;
    const auto deletedSince = [&] {
        std::size_t deleted = 0;
        const auto requests = requestsTo("/ossory/cloud/acme/crawl/backup/validate");
        for (std::size_t i = seen; i < requests.size(); ++i) deleted += std::stoul(requests[i].notes.at("deleted"));
        seen = requests.size();
        return deleted;
    };
    const auto round = [&] {
        for (const char* container : {"home", "work"}) {
            SCOPED_TRACE(container);
            NotificationHelper::setCurrentContainerName(container);
            auto run = newRun();
            run->run();
            EXPECT_TRUE(run->outcome == "uploaded" || run->outcome == "nothing to upload") << run->outcome;
        }
    };
    round();
    EXPECT_EQ(serverTree(), localTree());
    EXPECT_EQ(serverTree().size(), 4u);
    EXPECT_EQ(deletedSince(), 0u);

    // Between the rounds: a new file in Documents, a picture deleted, a
    // picture rewritten after the last crawl, and a document rewritten
    // while the other container was backed up (after its own crawl).
    file("Documents/c.txt", "new", 1000);
    std::filesystem::remove(tree() / "Pictures" / "p2.jpg");
    const std::int64_t now = platform::current().clock().nowMillis();
    file("Pictures/p1.jpg", randomBytes(20000, 7), now + 1000);
    file("Documents/b.doc", "a doc, rewritten", now - 30000);
    round();
    EXPECT_EQ(serverTree(), localTree());
    EXPECT_EQ(serverTree().size(), 4u);
    EXPECT_EQ(deletedSince(), 1u) << "only the picture";

    round();
    EXPECT_EQ(serverTree(), localTree());
    EXPECT_EQ(deletedSince(), 0u);
}

// A container reached through a link inside another container's folder
// ("work" on a link in the home folder to a folder elsewhere, "home" on the
// home folder, one slot): home's runs, whose walk leaves the link out, leave
// work's files on the server, round after round.
TEST_F(BackupRunTest, AContainerLinkedInsideAnotherOnesFolderKeepsItsFilesOnTheServer) {
    const auto elsewhere = dir / "elsewhere";
    std::set<std::string> workFiles;
    for (const char* name : {"w1.txt", "w2.txt", "sub/w3.txt", "sub/w4.txt"}) {
        testing::writeFile(elsewhere / name, std::string("work file ") + name);
        workFiles.insert((tree() / "Work" / name).string());
    }
    std::filesystem::create_directory_symlink(elsewhere, tree() / "Work");
    file("notes.txt", "home's own", 1000);
    BackupPolicyDAOImpl policies(files.backUpDb);
    ASSERT_TRUE(policies.writeInTransaction([&](BackupPolicyWriter& w) {
        w.deleteContainerDetails();
        for (const auto& [name, folder] : {std::pair{"work", tree() / "Work"}, std::pair{"home", tree()}}) {
            ContainerDetailsTo c;
            c.containerName = name;
            c.containerType = "flatfiles";
            c.containerLocation = folder.string();
            c.policyname = "Default";
            w.insertContainerDetails(c);
        }
    }));
    std::size_t deleted = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const char* container : {"work", "home"}) {
            SCOPED_TRACE(container);
            NotificationHelper::setCurrentContainerName(container);
            auto run = newRun();
            run->run();
            EXPECT_TRUE(run->outcome == "uploaded" || run->outcome == "nothing to upload") << run->outcome;
            const auto stored = serverTree();
            for (const auto& f : workFiles) EXPECT_TRUE(stored.contains(f)) << f;
            const bool homeSent = round > 0 || std::string(container) == "home";
            EXPECT_EQ(stored.contains((tree() / "notes.txt").string()), homeSent);
        }
    }
    for (const auto& r : requestsTo("/ossory/cloud/acme/crawl/backup/validate"))
        deleted += std::stoul(r.notes.at("deleted"));
    EXPECT_EQ(deleted, 0u);
}

// Two policies on one device, each with its own filter and exclusions:
// "Alpha" backs up every file and leaves out the Documents folder, "Beta"
// backs up PDF files only and has its container on that Documents folder.
// Each container is backed up by its own policy's rules, round after round.
TEST_F(BackupRunTest, EachContainerIsBackedUpByItsOwnPolicysFilterAndExclusions) {
    SettingHelper::setIsEnableBackupPolicy("true");
    const auto group = [](const char* name, const char* extensions, const std::vector<std::string>& excluded) {
        GroupPolicyElement g;
        g.policygroupName = name;
        g.gatewayElement.emplace();
        g.dunmereMappingListElements.emplace();
        g.inclusionFilterElement.emplace();
        g.inclusionFilterElement->filterName = std::string(name) + " files";
        g.inclusionFilterElement->extensions = extensions;
        g.inclusionFilterElement->filterType = "inclusion";
        g.maxFileSize = -1;
        g.maxVersions = 3;
        g.chunkSize = 4;
        g.networkThrottleSpeed = 1000;
        if (!excluded.empty()) {
            BkPolicyExcludedFolderListElement list;
            for (const auto& folder : excluded) {
                ExcludedFolderPathElement e;
                e.folderPath = folder;
                list.folderPathList.push_back(e);
            }
            g.excludedFolderPathElement.push_back(list);
        }
        return g;
    };
    GroupPolicyElementList groups;
    groups.groupPolicyElement = {group("Alpha", "ALL", {(tree() / "Documents").string()}), group("Beta", "pdf", {})};
    BackupPolicyDAOImpl policies(files.backUpDb);
    BackupPolicyTO applied;
    PolicyManagementServerHelper::createGroupPolicyAndChildDetails(policies, applied, groups);
    ASSERT_TRUE(policies.writeInTransaction([&](BackupPolicyWriter& w) {
        w.deleteContainerDetails();
        for (const auto& [name, policy, folder] :
             {std::tuple{"work", "Alpha", "Work"}, std::tuple{"docs", "Beta", "Documents"}}) {
            ContainerDetailsTo c;
            c.containerName = name;
            c.containerType = "flatfiles";
            c.containerLocation = (tree() / folder).string();
            c.policyname = policy;
            w.insertContainerDetails(c);
        }
    }));
    file("Work/a.txt", "a text", 1000);
    file("Work/b.pdf", "a pdf at work", 1000);
    file("Documents/c.pdf", "a pdf in the documents", 1000);
    file("Documents/d.txt", "a text in the documents", 1000);
    const std::map<std::string, std::string> local = localTree();
    std::map<std::string, std::string> wanted;
    for (const char* kept : {"Work/a.txt", "Work/b.pdf", "Documents/c.pdf"})
        wanted[below(kept)] = local.at(below(kept));
    for (int round = 0; round < 2; ++round) {
        // As the scheduler runs a slot's containers: each with its policy.
        for (const auto& [container, policy] : {std::pair{"work", "Alpha"}, std::pair{"docs", "Beta"}}) {
            SCOPED_TRACE(std::string(container) + " round " + std::to_string(round));
            NotificationHelper::setCurrentContainerName(container);
            NotificationHelper::setCurrentPolicyName(policy);
            auto run = newRun();
            run->run();
            EXPECT_EQ(run->outcome, round == 0 ? "uploaded" : "nothing to upload");
        }
        EXPECT_EQ(serverTree(), wanted);
    }
}

// A run stamped while the clock ran ahead (a year, then set right): the next
// run trusts no last crawl time after its own start, so a file edited after
// the correction (older than that stamp) is sent, and nothing reads as
// deleted.
TEST_F(BackupRunTest, AFileEditedAfterTheClockWasSetBackIsSent) {
    file("report.txt", "the first version", 1000);
    file("notes.txt", "unchanged", 1000);
    const std::int64_t correct = platform::current().clock().nowMillis();
    fake.fakeClock.set(correct + 365LL * 24 * 3600 * 1000);
    auto ahead = newRun();
    ahead->run();
    EXPECT_EQ(ahead->outcome, "uploaded");

    fake.fakeClock.set(correct);
    file("report.txt", "the second version", correct + 1000);
    auto next = newRun();
    next->run();
    EXPECT_EQ(next->outcome, "uploaded");
    EXPECT_EQ(serverTree(), localTree());
    std::size_t deleted = 0;
    for (const auto& r : requestsTo("/ossory/cloud/acme/crawl/backup/validate"))
        deleted += std::stoul(r.notes.at("deleted"));
    EXPECT_EQ(deleted, 0u);
}

// A file whose content is replaced by a copy that keeps an older
// modification time (`cp -p`, `rsync -t`, an archive extracted over it):
// its status change time is after the last crawl, so the next run sends it.
TEST_F(BackupRunTest, AFileReplacedByContentWithAnOlderTimeIsSentByTheNextRun) {
    // The crawls' clock agrees with the system's (that sets the change time).
    const std::int64_t systemNow =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    fake.fakeClock.set(systemNow - 10 * 60 * 1000);
    file("report.txt", "the report, version 2", 5000);
    auto first = newRun();
    first->run();
    EXPECT_EQ(first->outcome, "uploaded");

    file("report.txt", "the report, version 1", 1000);
    auto next = newRun();
    next->run();
    EXPECT_EQ(next->outcome, "uploaded");
    EXPECT_EQ(serverTree(), localTree());
}

// A run made while the clock was ahead, the clock set right, two files
// rewritten with content of the same size and one added: the next run sends
// them, whether it comes before the true time reaches the wrong stamp or
// after it (a daily slot). With `splitFile`, a file large enough to be sent
// in parts is backed up and rewritten the same way.
struct ClockAheadCase {
    std::int64_t aheadMs;
    bool nextRunAfterTheStamp;
    bool splitFile = false;
};

void PrintTo(const ClockAheadCase& c, std::ostream* out) {
    *out << c.aheadMs / 60000 << " min ahead, next run " << (c.nextRunAfterTheStamp ? "after" : "before")
         << " the stamp" << (c.splitFile ? ", a file sent in parts" : "");
}

class BackupRunClockAheadTest : public BackupRunTest, public ::testing::WithParamInterface<ClockAheadCase> {};

TEST_P(BackupRunClockAheadTest, EditsMadeAfterTheClockWasSetRightReachTheNextRun) {
    const ClockAheadCase c = GetParam();
    const std::int64_t start = platform::current().clock().nowMillis();
    file("a.txt", "alpha, version 1", start - 3600 * 1000);
    file("b.txt", "bravo, version 1", start - 3600 * 1000);
    file("c.txt", "charlie, kept", start - 3600 * 1000);
    constexpr std::size_t kBigSize = 2 * 1048576 + 99;
    if (c.splitFile) {
        setPolicy(1, 1, false);  // files of 1 MiB or more are split
        file("big.bin", randomBytes(kBigSize, 31), start - 3600 * 1000);
    }
    auto first = newRun();
    first->run();
    ASSERT_EQ(first->outcome, "uploaded");
    if (c.splitFile) {
        ASSERT_GT(partSectionsSent(), 0u) << "big.bin went in parts";
    }

    const std::int64_t trueTime = platform::current().clock().nowMillis();
    fake.fakeClock.set(trueTime + c.aheadMs);
    // The run while ahead sends a file: the server keeps its stamp.
    file("e.txt", "echo, made while ahead", trueTime + c.aheadMs);
    auto ahead = newRun();
    ahead->run();
    ASSERT_EQ(ahead->outcome, "uploaded");
    const std::int64_t stamp = platform::current().clock().nowMillis();

    // Set right: the edits carry the true time, older than the stamp.
    fake.fakeClock.set(trueTime + 60 * 1000);
    const std::int64_t edited = trueTime + 70 * 1000;
    file("a.txt", "alpha, version 2", edited);
    file("b.txt", "bravo, version 2", edited);
    file("d.txt", "delta, new", edited);
    if (c.splitFile) file("big.bin", randomBytes(kBigSize, 32), edited);
    if (c.nextRunAfterTheStamp) fake.fakeClock.set(stamp + 24LL * 3600 * 1000);
    auto next = newRun();
    next->run();
    ASSERT_EQ(platform::current().clock().nowMillis() > stamp, c.nextRunAfterTheStamp);
    EXPECT_EQ(next->outcome, "uploaded");
    EXPECT_EQ(serverTree(), localTree());
}

INSTANTIATE_TEST_SUITE_P(
    Shifts, BackupRunClockAheadTest,
    ::testing::Values(ClockAheadCase{2 * 60 * 1000, false}, ClockAheadCase{2 * 60 * 1000, true},
                      ClockAheadCase{10 * 60 * 1000, false}, ClockAheadCase{10 * 60 * 1000, true},
                      ClockAheadCase{2 * 3600 * 1000, false}, ClockAheadCase{2 * 3600 * 1000, true},
                      ClockAheadCase{10 * 60 * 1000, true, true}, ClockAheadCase{2 * 3600 * 1000, true, true}),
    [](const auto& test) {
        return std::to_string(test.param.aheadMs / 60000) + "MinutesAhead" +
               (test.param.nextRunAfterTheStamp ? "NextRunAfterTheStamp" : "NextRunBeforeTheStamp") +
               (test.param.splitFile ? "SplitFile" : "");
    });

// A change of a file's status alone (its content untouched) sends nothing
// again; content put in place under times the backup saw is sent.
struct StatusChangeCase {
    const char* name;
    // Done to the backed-up tree (a.txt, b.txt, c.txt; `outside` is a folder
    // of the test that is not backed up).
    std::function<void(const std::filesystem::path& tree, const std::filesystem::path& outside)> change;
    std::set<std::string> uploaded;
};

// The modification time the files of those cases were backed up with.
constexpr std::int64_t kOriginalMtime = 1'700'000'000'000;

void PrintTo(const StatusChangeCase& c, std::ostream* out) {
    *out << c.name;
}

class BackupRunStatusChangeTest : public BackupRunTest, public ::testing::WithParamInterface<StatusChangeCase> {
  public:
    // Writes other content through a new file renamed over the old one.
    static void replace(const std::filesystem::path& path, const std::string& content, std::int64_t mtimeMs) {
        const std::filesystem::path fresh = path.string() + ".new";
        testing::writeFile(fresh, content);
        setMtime(fresh, mtimeMs);
        std::filesystem::rename(fresh, path);
    }
};

std::int64_t systemMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_P(BackupRunStatusChangeTest, OnlyFilesWhoseBytesChangedAreSentAgain) {
    const StatusChangeCase& c = GetParam();
    file("a.txt", "alpha, the same", kOriginalMtime);
    file("b.txt", "bravo, the same", kOriginalMtime);
    file("c.txt", "charlie, the sam", kOriginalMtime);
    // The crawls' clock agrees with the system's, which stamps the change
    // times: the first run's crawl comes after every file was written.
    fake.fakeClock.set(systemMillis() - 60 * 1000 + 1);
    auto first = newRun();
    first->run();
    ASSERT_EQ(first->outcome, "uploaded");
    const std::int64_t stamp = platform::current().clock().nowMillis();
    // The change comes after that crawl's time by the system's clock (the
    // crawls' clock was set a minute behind it).
    ASSERT_GT(systemMillis(), stamp + 1);

    const std::filesystem::path outside = dir / "outside";
    std::filesystem::create_directories(outside);
    c.change(tree(), outside);
    const std::size_t before = uploadedNames().size();
    auto next = newRun();
    next->run();
    const std::vector<std::string> names = uploadedNames();
    EXPECT_EQ(std::set<std::string>(names.begin() + static_cast<std::ptrdiff_t>(before), names.end()), c.uploaded);
    EXPECT_EQ(next->outcome, c.uploaded.empty() ? "nothing to upload" : "uploaded");
    EXPECT_EQ(serverTree(), localTree());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, BackupRunStatusChangeTest,
    ::testing::Values(StatusChangeCase{"ChmodOfEveryFile",
                                       [](const std::filesystem::path& tree, const std::filesystem::path&) {
                                           for (const char* name : {"a.txt", "b.txt", "c.txt"})
                                               ASSERT_EQ(::chmod((tree / name).c_str(), 0600), 0);
                                       },
                                       {}},
                      StatusChangeCase{"HardLinkMade",
                                       [](const std::filesystem::path& tree, const std::filesystem::path& outside) {
                                           std::filesystem::create_hard_link(tree / "a.txt", outside / "a-link.txt");
                                       },
                                       {}},
                      StatusChangeCase{"OtherContentWithAnOlderTime",
                                       [](const std::filesystem::path& tree, const std::filesystem::path&) {
                                           BackupRunStatusChangeTest::replace(tree / "b.txt", "bravo, the othr",
                                                                              kOriginalMtime - 3600 * 1000);
                                       },
                                       {"b.txt"}},
                      StatusChangeCase{"OtherContentWithTheSameTime",
                                       [](const std::filesystem::path& tree, const std::filesystem::path&) {
                                           BackupRunStatusChangeTest::replace(tree / "b.txt", "bravo, the othr",
                                                                              kOriginalMtime);
                                       },
                                       {"b.txt"}},
                      StatusChangeCase{"RestoreToTheOriginalPlace",
                                       [](const std::filesystem::path& tree, const std::filesystem::path&) {
                                           for (const auto& [name, content] : {std::pair{"a.txt", "alpha, the same"},
                                                                               std::pair{"c.txt", "charlie, the sam"}})
                                               BackupRunStatusChangeTest::replace(tree / name, content, kOriginalMtime);
                                       },
                                       {}}),
    [](const auto& test) { return std::string(test.param.name); });

// A run that its pre-backup script stops tells the user why in the tray: a
// container without a script and a script that failed read differently.
TEST_F(BackupRunTest, PreScriptThatStopsTheRunSaysWhyInTheTray) {
    file("a.txt", "alpha", 1000);
    struct Case {
        CalloutResult script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {CalloutResult::NotConfigured, "No pre-backup script is set up for the container Docs."},
        {CalloutResult::Failed, "The pre-backup script failed for the container Docs."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto run = newRun();
        run->preScriptSucceeds = false;
        run->preScriptFailure = c.script;
        run->run();
        EXPECT_EQ(run->outcome, "pre-script failed");
        EXPECT_EQ(run->noticesShown(),
                  (std::vector<std::pair<std::string, std::string>>{{"Backup Not Started", c.message}}));
    }
}

// A chosen folder on a tmpfs is backed up like any other; a system file
// system mounted below it is not walked and the run names it not backed up,
// run after run, without failing.
TEST_F(BackupRunTest, AChosenFolderOnATmpfsIsBackedUpAndASystemMountBelowItNamed) {
    file("a.txt", "alpha", 1000);
    file("sub/b.txt", "bravo", 1000);
    file("procfs/status", "kernel", 1000);
    fake.roots = {{.path = tree().string(), .device = "tmpfs", .fsType = "tmpfs", .kind = platform::RootKind::Pseudo},
                  {.path = below("procfs"), .device = "proc", .fsType = "proc", .kind = platform::RootKind::Pseudo}};
    const std::vector<NotBackedUp> procNamed = {{below("procfs"), "system file system: proc"}};
    auto run = newRun();
    run->run();
    EXPECT_EQ(run->outcome, "uploaded, 1 not backed up");
    EXPECT_TRUE(run->jobSucceded);
    EXPECT_EQ(run->notBackedUp, procNamed);
    EXPECT_EQ(batchStatuses(), std::vector<std::string>{"COMPLETED"});
    auto expected = localTree();
    expected.erase(below("procfs/status"));
    EXPECT_EQ(serverTree(), expected);

    auto next = newRun();
    next->run();
    EXPECT_EQ(next->outcome, "nothing to upload, 1 not backed up");
    EXPECT_EQ(next->notBackedUp, procNamed);
}

TEST_F(BackupRunTest, FileDeletedAfterTheCrawlEndsFailedAndTheBatchCompletesWithoutIt) {
    file("a.txt", "alpha", 1000);
    file("gone.txt", "soon gone", 1000);
    auto run = newRun();
    run->uploadHooks.chooseGateway = [this](const Text&) {
        std::filesystem::remove(tree() / "gone.txt");
        return Text(cloud().host());
    };
    run->run();
    EXPECT_EQ(run->outcome, "uploaded, 1 not backed up");
    EXPECT_EQ(run->notBackedUp, (std::vector<NotBackedUp>{{below("gone.txt"), "gone: No such file or directory"}}));
    const auto row = latestRow();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->backupActivityStatus, "FINISHED");
    EXPECT_EQ(row->backupUploadCount, "1/2");
    EXPECT_EQ(row->failCode, 0);
    EXPECT_EQ(batchStatuses(), std::vector<std::string>{"COMPLETED"});
    {
        auto db = testing::openDb(files.backUpCrawlDb);
        auto st = db.prepare("select bkupfilestatus from NewBkupCrawl where filename = 'gone.txt'");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.getString(0), "FAILED");
    }

    // The next run finds nothing left to send: the file is gone for good.
    auto next = newRun();
    next->run();
    EXPECT_FALSE(next->restart);
    EXPECT_EQ(next->outcome, "nothing to upload");
    EXPECT_TRUE(next->notBackedUp.empty());
    EXPECT_EQ(batchStatuses(), std::vector<std::string>{"COMPLETED"});
}

TEST_F(BackupRunTest, AFifoPutInAFilesPlaceAfterTheCrawlEndsFailedAndTheRunCompletes) {
    // Whether the producer reads the file itself or a pool reads it ahead,
    // a FIFO with no writer is never waited on.
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        startAfresh();
        file("a.txt", "alpha", 1000);
        file("b.txt", "becomes a fifo", 1000);
        file("c.txt", "gamma", 1000);
        auto run = newRun();
        run->uploadHooks.hashThreads = threads;
        const std::filesystem::path fifo = tree() / "b.txt";
        run->uploadHooks.chooseGateway = [this, fifo](const Text&) {
            std::filesystem::remove(fifo);
            if (::mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
            return Text(cloud().host());
        };
        auto ended = std::async(std::launch::async, [&] { run->run(); });
        const bool inTime = ended.wait_for(testing::scaled(std::chrono::seconds(60))) == std::future_status::ready;
        if (!inTime) {
            // A writer that leaves at once lets a reading stuck in the open end.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        ended.get();
        ASSERT_TRUE(inTime) << "the run waited on the FIFO";
        EXPECT_EQ(run->outcome, "uploaded, 1 not backed up");
        EXPECT_EQ(run->notBackedUp, (std::vector<NotBackedUp>{{below("b.txt"), "changed"}}));
        const std::vector<std::string> sent = uploadedNames();
        EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()), (std::set<std::string>{"a.txt", "c.txt"}));
        auto db = testing::openDb(files.backUpCrawlDb);
        auto st = db.prepare("select bkupfilestatus from NewBkupCrawl where filename = 'b.txt'");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.getString(0), "FAILED");
    }
}

// A file of the run that cannot be read is reported not backed up, with its
// reason, by every run it fails in; none of them counts it as sent, keeps it
// in the file list as sent, or fails for it: the others go and the batch
// completes. Once it can be read (its content and time as before) the next
// run sends it.
TEST_F(BackupRunTest, AFileThatCannotBeReadIsReportedEveryRunAndSentOnceItCanBe) {
    // Folders of 200-character names deep enough for a path beyond PATH_MAX
    // (made relative to open folders); their file.
    constexpr int kLevels = 21;
    const auto folderName = [](int level) { return std::string(200, static_cast<char>('a' + level)); };
    struct Case {
        const char* name;
        std::function<std::filesystem::path()> make;
        // Before each run that must fail to read it.
        std::function<void(const std::filesystem::path&, testing::RecordingBackupJob&)> beforeRun;
        // Makes it readable; where it is then.
        std::function<std::filesystem::path(const std::filesystem::path&)> mend;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"mode 000",
         [this] {
             auto path = file("locked.txt", "locked away", 1000);
             std::filesystem::permissions(path, std::filesystem::perms::none);
             return path;
         },
         [](const std::filesystem::path&, testing::RecordingBackupJob&) {},
         [](const std::filesystem::path& path) {
             std::filesystem::permissions(path,
                                          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                              std::filesystem::perms::group_read | std::filesystem::perms::others_read);
             return path;
         },
         "unreadable: Permission denied"},
        {"a path over 4096 bytes",
         [&] {
             platform::UniqueFd folder(::open(tree().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             std::filesystem::path path = tree();
             for (int level = 0; level < kLevels && folder; ++level) {
                 const std::string name = folderName(level);
                 ::mkdirat(folder.get(), name.c_str(), 0755);
                 folder = platform::UniqueFd(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                 path /= name;
             }
             platform::UniqueFd out(::openat(folder.get(), "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
             const std::string content = "far below";
             const struct timespec times[2] = {{1, 0}, {1, 0}};
             const bool made =
                 out && ::write(out.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                 ::futimens(out.get(), times) == 0;
             EXPECT_TRUE(made);
             path /= "deep.txt";
             EXPECT_GT(path.string().size(), 4096u);
             return path;
         },
         [](const std::filesystem::path&, testing::RecordingBackupJob&) {},
         [&](const std::filesystem::path& path) {
             // The top folders get short names until the path is short.
             std::filesystem::path parent = tree();
             std::string rest = path.string().substr(tree().string().size() + 1);
             for (int level = 0; (parent / rest).string().size() >= 4000; ++level) {
                 const std::string shortName = "s" + std::to_string(level);
                 std::filesystem::rename(parent / folderName(level), parent / shortName);
                 parent /= shortName;
                 rest.erase(0, folderName(level).size() + 1);
             }
             return parent / rest;
         },
         "unreadable: File name too long"},
        {"gone between the crawl and its upload", [this] { return file("fleeting.txt", "here and gone", 1000); },
         [](const std::filesystem::path& path, testing::RecordingBackupJob& run) {
             // Back as it was, for the crawl; gone when the upload starts.
             testing::writeFile(path, "here and gone");
             setMtime(path, 1000);
             run.uploadHooks.chooseGateway = [path](const Text&) {
                 std::filesystem::remove(path);
                 return Text(cloud().host());
             };
         },
         [](const std::filesystem::path& path) {
             testing::writeFile(path, "here and gone");
             setMtime(path, 1000);
             return path;
         },
         "gone: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        std::filesystem::create_directories(tree());
        file("other.txt", "always readable", 1000);
        const std::filesystem::path path = c.make();
        std::set<std::string> everSent;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            SCOPED_TRACE("run " + std::to_string(attempt));
            testing::WithoutReadOverride asAnyUser;
            if (std::string(c.name) == "mode 000") {
                ASSERT_EQ(testing::openErrorOnANewThread(path), EACCES)
                    << "the run's threads must not be able to read it";
            }
            logging::Capture logs;
            auto run = newRun();
            c.beforeRun(path, *run);
            run->run();
            EXPECT_EQ(run->outcome, "uploaded, 1 not backed up");
            EXPECT_TRUE(run->jobSucceded);
            ASSERT_EQ(run->notBackedUp.size(), 1u);
            EXPECT_EQ(run->notBackedUp[0].path, path.string());
            EXPECT_EQ(run->notBackedUp[0].reason, c.reason);
            EXPECT_TRUE(logs.containsFragment(std::string("Not backed up (") + c.reason + ")"));
            const auto row = latestRow();
            ASSERT_TRUE(row);
            EXPECT_EQ(row->batchStatus, "COMPLETED");
            EXPECT_EQ(row->failCode, 0) << "no network failure";
            EXPECT_EQ(batchStatuses().back(), "COMPLETED");
            EXPECT_FALSE(imageRows("NEWBKITABLE").contains(path.string())) << "not listed as backed up";
            const auto stored = serverTree();
            EXPECT_FALSE(stored.contains(path.string()));
            EXPECT_TRUE(stored.contains(below("other.txt")));
            for (const auto& name : uploadedNames()) everSent.insert(name);
        }
        EXPECT_FALSE(everSent.contains(path.filename().string())) << "no run sent it";

        const std::filesystem::path readable = c.mend(path);
        auto run = newRun();
        run->run();
        EXPECT_EQ(run->outcome, "uploaded");
        EXPECT_TRUE(run->notBackedUp.empty());
        const auto stored = serverTree();
        ASSERT_TRUE(stored.contains(readable.string()));
        EXPECT_EQ(stored.at(readable.string()), *MD5Generator::generateMD5OfFile(readable));
        EXPECT_TRUE(imageRows("NEWBKITABLE").contains(readable.string()));
    }
}

namespace {
// What the armed checkpoint does in this process (see below).
std::function<void()> checkpointReached;
}  // namespace

// A link, FIFO or folder put in a crawled file's place, or nothing, before
// its digest is read or after it and before its upload opens it: nothing is
// followed, nothing waited on, nothing of a link's target goes to the
// gateway, and the file is reported not backed up while the others go.
TEST_F(BackupRunTest, WhatIsPutInACrawledFilesPlaceIsNeitherFollowedNorSent) {
    const std::filesystem::path outside = dir / "outside" / "secret.txt";
    const std::string original = "the file that was crawled";
    const std::string secret = "bytes outside of backups!";  // the same size
    ASSERT_EQ(original.size(), secret.size());
    struct Kind {
        const char* name;
        std::function<void(const std::filesystem::path&)> put;
        const char* reason;
    };
    const std::vector<Kind> kinds = {
        {"a link to a file outside",
         [&](const std::filesystem::path& p) {
             std::filesystem::remove(p);
             std::filesystem::create_symlink(outside, p);
         },
         "changed"},
        {"a FIFO",
         [](const std::filesystem::path& p) {
             std::filesystem::remove(p);
             if (::mkfifo(p.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
         },
         "changed"},
        {"a folder",
         [](const std::filesystem::path& p) {
             std::filesystem::remove(p);
             std::filesystem::create_directory(p);
         },
         "changed"},
        {"nothing", [](const std::filesystem::path& p) { std::filesystem::remove(p); }, "gone"},
    };
    for (const bool afterDigest : {false, true}) {
        // The producer reads each file itself, or a pool reads them ahead
        // and keeps their bytes for the upload.
        for (const unsigned threads : {1U, 4U}) {
            for (const Kind& kind : kinds) {
                SCOPED_TRACE(std::string(kind.name) + (afterDigest ? ", after its digest" : ", before its digest") +
                             ", " + std::to_string(threads) + " threads");
                startAfresh();
                testing::writeFile(outside, secret);
                setMtime(outside, 1000);
                file("a.txt", "alpha", 1000);
                const std::filesystem::path swapped = file("swapped.txt", original, 1000);
                file("c.txt", "gamma", 1000);
                auto run = newRun();
                run->uploadHooks.hashThreads = threads;
                // Nothing goes before the producer has queued every file.
                run->uploadHooks.batchWindow = testing::scaled(std::chrono::milliseconds(30000));
                if (afterDigest) {
                    // The third file is hashed: every digest is taken and no
                    // file has been opened for its upload.
                    checkpointReached = [&] { kind.put(swapped); };
                    Checkpoints::setKillAction([](std::string_view) { checkpointReached(); });
                    ASSERT_TRUE(Checkpoints::arm("backup.fileQueued:3"));
                } else {
                    run->uploadHooks.chooseGateway = [&](const Text&) {
                        kind.put(swapped);
                        return Text(cloud().host());
                    };
                }
                auto ended = std::async(std::launch::async, [&] { run->run(); });
                const bool inTime =
                    ended.wait_for(testing::scaled(std::chrono::seconds(60))) == std::future_status::ready;
                if (!inTime) {
                    // A writer that leaves at once ends a reading stuck in the open.
                    const int writer = ::open(swapped.c_str(), O_WRONLY | O_NONBLOCK);
                    if (writer >= 0) ::close(writer);
                }
                ended.get();
                Checkpoints::disarm();
                Checkpoints::setKillAction(nullptr);
                ASSERT_TRUE(inTime) << "the run waited on the FIFO";

                EXPECT_EQ(run->outcome, "uploaded, 1 not backed up");
                EXPECT_EQ(run->notBackedUp.size(), 1u);
                if (run->notBackedUp.size() == 1) {
                    EXPECT_EQ(run->notBackedUp[0].path, swapped.string());
                    EXPECT_TRUE(run->notBackedUp[0].reason.starts_with(kind.reason)) << run->notBackedUp[0].reason;
                }
                const std::vector<std::string> sent = uploadedNames();
                EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()), (std::set<std::string>{"a.txt", "c.txt"}));
                for (auto& r : requestsTo(kUpload)) {
                    if (!r.notes.contains("sections")) continue;
                    for (auto& section : nlohmann::json::parse(r.notes.at("sections")))
                        EXPECT_NE(section["md5"], MD5Generator::generateMD5OfString(secret)) << "the link's target";
                }
                for (const auto& [path, md5] : serverTree())
                    EXPECT_NE(md5, MD5Generator::generateMD5OfString(secret)) << path;
                EXPECT_FALSE(serverTree().contains(swapped.string()));
                EXPECT_FALSE(imageRows("NEWBKITABLE").contains(swapped.string()));
                std::filesystem::remove_all(swapped);
            }
        }
    }
}

// A snapshot view taken while a file, or a folder above it, was a link to
// something outside the backed-up folder (the live tree holds a plain file
// there now): the view is read as the live tree is, without following a
// link, so the target's digest reaches neither the crawl rows nor the
// server's de-duplication (which would link the target without an upload)
// and its bytes are not sent; the file is reported not backed up.
TEST_F(BackupRunTest, ALinkInTheSnapshotViewIsNeitherDigestedNorSent) {
    const std::filesystem::path outside = dir / "outside";
    const std::string secret = "bytes outside of backups!";
    const std::string secretMd5 = MD5Generator::generateMD5OfString(secret);
    // The volume "/" has a view: <application data>/Corvana/Snapshots/%2F_drive.
    platform::FileSystemRoot volume;
    volume.path = "/";
    volume.kind = platform::RootKind::Usable;
    fake.roots = {volume};
    const std::filesystem::path view = std::filesystem::path(fake.appData) / "Corvana" / "Snapshots" / "%2F_drive";
    const auto inView = [&](const std::string& relative) { return view / (tree() / relative).relative_path(); };
    const auto linkInView = [&](const std::string& relative, const std::filesystem::path& target) {
        std::filesystem::create_directories(inView(relative).parent_path());
        std::filesystem::create_symlink(target, inView(relative));
    };
    struct Case {
        const char* what;
        std::string file;  // below the tree
        std::function<void()> takeView;
    };
    const std::vector<Case> cases = {
        {"the file was a link", "leak.txt", [&] { linkInView("leak.txt", outside / "leak.txt"); }},
        {"a folder above it was a link", "sub/leak.txt", [&] { linkInView("sub", outside); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startAfresh();
        std::filesystem::remove_all(view);
        testing::writeFile(outside / "leak.txt", secret);
        file("a.txt", "alpha", 1000);
        newRun()->run();  // a first backup: the next run reads the checksums of the files it finds added

        // The cloud holds the target's bytes (any user's file may be stored).
        cloud().setState(R"({"backup_validate": {}, "files": [{"path": "/elsewhere", "name": "copy.bin",
                           "content_b64": ")" +
                         base64Encode(secret) + R"(", "mtime": 0}]})");
        // An old time: only the comparison of the file lists finds it, and
        // that reads its checksum.
        file(c.file, "the live file", 1000);
        file("b.txt", "bravo", 1000);
        testing::writeFile(inView("a.txt"), "alpha");
        testing::writeFile(inView("b.txt"), "bravo");
        c.takeView();
        auto run = newRun();
        run->run();
        std::filesystem::remove_all(view);

        EXPECT_EQ(run->backupType, "INCREMENTAL");
        {
            auto db = testing::openDb(files.backUpCrawlDb);
            auto st = db.prepare("select filename, checksum from NewBkupCrawl");
            while (st.step()) EXPECT_NE(st.getString(1), secretMd5) << "the crawl row of " << st.getString(0);
        }
        const auto dedups = NewBackupImageDAOImpl(files.backUpDb).getListOfDedupsFromTable();
        ASSERT_TRUE(dedups);
        for (const auto& pair : *dedups) EXPECT_NE(orEmpty(pair.md5Value), secretMd5) << "a de-duplicated pair";
        for (auto& r : requestsTo(kUpload)) {
            if (!r.notes.contains("sections")) continue;
            for (auto& section : nlohmann::json::parse(r.notes.at("sections")))
                EXPECT_NE(section["md5"], secretMd5) << "an uploaded section";
        }
        const auto stored = serverTree();
        for (const auto& [path, md5] : stored) {
            if (path.starts_with(tree().string())) {
                EXPECT_NE(md5, secretMd5) << path;
            }
        }
        EXPECT_FALSE(stored.contains(below(c.file)));
        ASSERT_TRUE(stored.contains(below("b.txt")));
        EXPECT_EQ(stored.at(below("b.txt")), MD5Generator::generateMD5OfString("bravo"));
        std::vector<std::string> left;
        for (const auto& n : run->notBackedUp) left.push_back(n.path);
        EXPECT_EQ(left, std::vector<std::string>{below(c.file)});
    }
}

TEST_F(BackupRunTest, UserStopMidUploadRecords1992AndRunsThePostScript) {
    cloud().setState(R"({"backup_model": {}, "backup_validate": {}, "batch": {"delay_ms": 60000}})");
    file("a.txt", "alpha", 1000);
    auto run = newRun();
    std::thread runner([&] { run->run(); });
    const auto until = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(30));
    while (requestsTo(kUpload).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The request is in the gateway's hands (it answers only after a minute).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto stopAt = std::chrono::steady_clock::now();
    run->pauseBackup(true);
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, testing::scaled(std::chrono::seconds(15)))
        << "the request in flight was cancelled";
    EXPECT_EQ(run->outcome, "stopped short");
    const auto row = latestRow();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->failCode, BackupLiterals::USER_FORCED_STOP_BKUP_CODE);
    EXPECT_EQ(batchReports().back(), "FAILED") << "statistics FAILED";
    EXPECT_EQ(containerSteps().back().second, "FAILED");
    EXPECT_EQ(run->scriptsRun().back(), "postBackupF");
    EXPECT_EQ(run->postScriptRuns(), 1);
}

// Where a run is held while the user stops it: the point it waits at
// (a checkpoint's pass, or the server's first answer), and the files of the
// tree.
struct HeldRun {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
};
HeldRun& heldRun() {
    static HeldRun h;
    return h;
}
void holdTheRun(std::string_view) {
    HeldRun& h = heldRun();
    std::unique_lock lock(h.mutex);
    h.held = true;
    h.changed.notify_all();
    h.changed.wait(lock, [&] { return h.released; });
}

TEST_F(BackupRunTest, AUsersStopBeforeTheUploadEndsTheRunAsStoppedWithNothingSent) {
    struct Case {
        const char* stage;
        const char* checkpoint;  // "" : the status request is held by the server
        int files;
        bool crawled;  // the run's row and container job exist when it stops
    };
    // More files than one flush of the crawl holds: the crawl goes on after
    // its first flush.
    const int manyFiles = static_cast<int>(BackupCrawler::CRAWL_LIMIT_FOR_DB_INSERT) + 500;
    const Case cases[] = {
        {"the status request under way", "", 3, false},
        {"after the status answer", "backup.afterStatus:1", 3, false},
        {"in the crawl", "backup.crawlFlushed:1", manyFiles, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        startAfresh();
        std::filesystem::create_directories(tree());
        for (int i = 0; i < c.files; ++i) std::ofstream(tree() / ("f" + std::to_string(i) + ".txt")) << i;
        const auto answerDelay = testing::scaled(std::chrono::milliseconds(10000));
        if (*c.checkpoint == 0) {
            testing::CloudRoute slow;
            slow.path = kStatus;
            slow.times = 1;
            slow.reply.headers = {{"Content-Type", "application/xml"}};
            slow.reply.body =
                "<?xml version=\"1.0\"?><backup-status-element><last-crawl-time>0</last-crawl-time>"
                "<status></status></backup-status-element>";
            slow.reply.delayMs = static_cast<int>(answerDelay.count());
            cloud().setRoutes({slow});
        } else {
            heldRun().held = false;
            heldRun().released = false;
            Checkpoints::setKillAction(&holdTheRun);
            ASSERT_TRUE(Checkpoints::arm(c.checkpoint));
        }
        auto run = newRun();
        std::thread runner([&] { run->run(); });
        bool reached = false;
        if (*c.checkpoint == 0) {
            reached =
                testing::eventually([] { return !requestsTo(kStatus).empty(); }, std::chrono::milliseconds(30000));
        } else {
            std::unique_lock lock(heldRun().mutex);
            reached = heldRun().changed.wait_for(lock, testing::scaled(std::chrono::milliseconds(30000)),
                                                 [] { return heldRun().held; });
        }
        const auto stopAt = std::chrono::steady_clock::now();
        run->pauseBackup(true);
        {
            std::lock_guard lock(heldRun().mutex);
            heldRun().released = true;
            heldRun().changed.notify_all();
        }
        runner.join();
        const auto took = std::chrono::steady_clock::now() - stopAt;
        Checkpoints::disarm();
        Checkpoints::setKillAction(nullptr);
        ASSERT_TRUE(reached);
        EXPECT_LT(took, answerDelay) << "the run ended at the stop";
        EXPECT_TRUE(requestsTo(kUpload).empty()) << "nothing is uploaded";
        const auto reports = batchReports();
        EXPECT_EQ(std::count(reports.begin(), reports.end(), "STARTED"), 0) << "no batch is opened";
        EXPECT_EQ(run->outcome, "stopped by the user");
        EXPECT_FALSE(run->jobSucceded);
        EXPECT_EQ(run->jobStatusCode, 0) << "not a failure to try again";
        const auto row = latestRow();
        if (c.crawled) {
            ASSERT_TRUE(row);
            EXPECT_EQ(orEmpty(row->backupActivityStatus), name(CrawlLifecycle::STOPPED));
            EXPECT_EQ(row->failCode, BackupLiterals::USER_FORCED_STOP_BKUP_CODE);
            const auto steps = containerSteps();
            ASSERT_FALSE(steps.empty());
            EXPECT_EQ(steps.back().second, "FAILED");
            EXPECT_EQ(run->scriptsRun(), (std::vector<std::string>{"preBackup", "postBackupF"}));
        } else {
            EXPECT_FALSE(row) << "no run row";
            EXPECT_TRUE(run->scriptsRun().empty());
        }
    }
}

TEST_F(BackupRunTest, FullBackupOnDemandClearsTheTablesOnce) {
    file("a.txt", "alpha", 1000);
    newRun()->run();
    FullBackupInfoTableDAOImpl marker(files.backUpDb);
    FullBackupInfoTO info;
    info.policyGroupName = "Default";
    info.isFullBackup = true;
    ASSERT_TRUE(marker.insertIntoBackupInfoTable(info));
    cloud().reset();
    cloud().setState(kModelOn);
    auto run = newRun();
    run->run();
    EXPECT_TRUE(run->isFullBackup);
    const auto rows = marker.getBackupInfoDetails();
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_FALSE(rows->front().isFullBackup) << "stored back false";
    EXPECT_EQ(serverTree(), localTree()) << "every file sent again";
}

TEST_F(BackupRunTest, ARunFindingAnotherUnderWayReturnsAtOnce) {
    NotificationHelper::setBackUpStarted(true);
    auto run = newRun();
    run->run();
    EXPECT_EQ(run->outcome, "already running");
    EXPECT_TRUE(cloud().requests().empty());
    EXPECT_TRUE(NotificationHelper::isBackUpStarted()) << "the other run's flag stays";
    NotificationHelper::setBackUpStarted(false);
}

TEST_F(BackupRunTest, AnInterruptedUploadResumesWithoutResendingConfirmedFiles) {
    for (int i = 0; i < 12; ++i) file("f" + std::to_string(i) + ".txt", "content " + std::to_string(i), 1000 + i);
    // The second batch of three fails: the first three files are confirmed.
    cloud().setState(R"({"backup_model": {}, "backup_validate": {}, "batch": {"statuses": {"2": 500}}})");
    // Batches of exactly three, however slowly the files come (the run's
    // end still closes the last batch at once).
    const auto window = testing::scaled(std::chrono::milliseconds(30000));
    auto first = newRun();
    first->uploadHooks.batchLimit = 3;
    first->uploadHooks.batchWindow = window;
    first->run();
    EXPECT_EQ(first->outcome, "stopped short");
    const std::vector<std::string> sentFirst = uploadedNames();
    ASSERT_GE(sentFirst.size(), 6u) << "the first batch, then the refused one";
    const auto row = latestRow();
    ASSERT_TRUE(row);
    EXPECT_GE(row->restartID, 3) << "the confirmed watermark";

    cloud().setState(R"({"batch": {"statuses": {}}})");
    const auto before = requestsTo(kUpload).size();
    auto second = newRun();
    second->uploadHooks.batchLimit = 3;
    second->uploadHooks.batchWindow = window;
    second->run();
    EXPECT_TRUE(second->restart);
    EXPECT_EQ(second->outcome, "uploaded");
    EXPECT_EQ(serverTree(), localTree()) << "every file on the server";
    const auto all = uploadedNames();
    std::set<std::string> confirmed(sentFirst.begin(), sentFirst.begin() + 3);
    for (std::size_t i = sentFirst.size(); i < all.size(); ++i)
        EXPECT_FALSE(confirmed.contains(all[i])) << all[i] << " sent again";
    EXPECT_GT(requestsTo(kUpload).size(), before);
    const auto statuses = batchStatuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], "FAILED") << "the interrupted batch";
    EXPECT_EQ(statuses[1], "COMPLETED");

    // The first run closed its job as it stopped short: the resumed run
    // reports under a job of its own, opened at step 1, never without an id.
    BackupStatusProbe probe(*adapter);
    const nlohmann::json jobs = lastNote(kStatus, "jobs");
    EXPECT_FALSE(jobs.contains("")) << "a report without a job id: " << jobs.dump();
    EXPECT_EQ(jobs.size(), 2u) << jobs.dump();
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        ASSERT_FALSE(it.value().empty());
        EXPECT_EQ(it.value().front()["step"], 1) << it.key() << " opened by its run";
    }
    EXPECT_EQ(containerSteps().back().second, "COMPLETED");
}

// A cut upload is taken up only by a run of its own container: the next
// container's run backs up its own folder under its own name and job, and
// the cut container's files reach the server with its own next run.
TEST_F(BackupRunTest, ACutUploadIsTakenUpOnlyByARunOfItsOwnContainer) {
    docsAndPics();
    for (int i = 0; i < 12; ++i) file("Documents/d" + std::to_string(i) + ".txt", "doc " + std::to_string(i), 1000);
    // The second batch of three is refused: docs' upload is cut.
    cloud().setState(R"({"backup_model": {}, "backup_validate": {}, "batch": {"statuses": {"2": 500}}})");
    EXPECT_EQ(runOf("docs")->outcome, "stopped short");
    const std::string docsBatch = orEmpty(latestRow()->batchId);
    cloud().setState(R"({"batch": {"statuses": {}}})");

    file("Pictures/new.jpg", randomBytes(5000, 11), platform::current().clock().nowMillis());
    const std::size_t before = requestsTo(kUpload).size();
    const std::size_t reportsBefore = requestsTo(kBatchSave).size();
    auto pics = runOf("pics");
    EXPECT_FALSE(pics->restart);
    EXPECT_EQ(pics->outcome, "uploaded");
    const std::vector<std::pair<std::string, std::string>> picsSent{{"new.jpg", "pics"}};
    EXPECT_EQ(sentUnder(before), picsSent) << "pics' own file, under its own name";
    const auto reports = requestsTo(kBatchSave);
    for (std::size_t i = reportsBefore; i < reports.size(); ++i)
        EXPECT_FALSE(reports[i].header("batchId") == docsBatch &&
                     reports[i].header("batchStatus") == std::optional<std::string>("COMPLETED"))
            << "docs' cut batch reported complete";
    {
        BackupStatusProbe probe(*adapter);
        const nlohmann::json jobs = lastNote(kStatus, "jobs");
        const auto& last = containerSteps();
        ASSERT_FALSE(last.empty());
        EXPECT_EQ(last.front(), (std::pair<int, std::string>{1, "RUNNING"})) << "pics' job, registered by its run";
        EXPECT_EQ(last.back().second, "COMPLETED");
        std::string latest;
        for (auto it = jobs.begin(); it != jobs.end(); ++it)
            if (!it.key().empty() && (latest.empty() || std::stoi(it.key().substr(it.key().rfind('-') + 1)) >
                                                            std::stoi(latest.substr(latest.rfind('-') + 1))))
                latest = it.key();
        for (const auto& step : jobs[latest]) EXPECT_EQ(step["container"], "pics") << jobs.dump();
    }

    const std::size_t beforeDocs = requestsTo(kUpload).size();
    EXPECT_EQ(runOf("docs")->outcome, "uploaded");
    for (const auto& [name, container] : sentUnder(beforeDocs)) EXPECT_EQ(container, "docs") << name;
    EXPECT_EQ(serverTree(), localTree()) << "every file of both containers";
}

// A batch the server's status answer names that no run of this container
// opened (the sync's, open or failed) is left as its job reported it: the
// backup crawls, sends what changed and reports its own batch only.
TEST_F(BackupRunTest, AnotherJobsBatchNamedByTheServerIsNeitherResumedNorReported) {
    for (const char* syncStatus : {"STARTED", "FAILED"}) {
        SCOPED_TRACE(syncStatus);
        startAfresh();
        file("a.txt", "alpha", 1000);
        auto first = newRun();
        first->run();
        ASSERT_EQ(first->outcome, "uploaded");
        const nlohmann::json batches = serverBatches();
        ASSERT_EQ(batches.size(), 1u);
        const std::string crawlTime = batches.begin().value()["crawlTimestamp"].get<std::string>();

        file("b.txt", "bravo", platform::current().clock().nowMillis());
        cloud().setState(nlohmann::json{
            {"backup_status",
             {{"dev-uuid-1", {{"last-crawl-time", crawlTime}, {"status", syncStatus}, {"batchId", "sync-batch-7"}}}}}}
                             .dump());
        const std::size_t before = requestsTo(kUpload).size();
        auto run = newRun();
        run->run();
        cloud().setState(R"({"backup_status": {}})");
        EXPECT_FALSE(run->restart);
        EXPECT_EQ(run->outcome, "uploaded");
        const std::vector<std::pair<std::string, std::string>> sent{{"b.txt", "Docs"}};
        EXPECT_EQ(sentUnder(before), sent);
        for (const auto& r : requestsTo(kBatchSave))
            EXPECT_NE(r.header("batchId").value_or(""), "sync-batch-7") << "the sync's batch reported";
        EXPECT_EQ(serverTree(), localTree());
    }
}

// The files of a cut upload reach the server with a later run whatever
// order comes between: a full backup of another container, or of the same
// container when the files' times are older than its last crawl.
TEST_F(BackupRunTest, FilesOfACutUploadReachTheServerAfterAFullBackupBetween) {
    struct Case {
        const char* what;
        bool docsBackedUpBefore;  // a completed crawl of docs before the cut one
        const char* fullOf;       // the container of the full backup between
    };
    const std::vector<Case> cases{
        {"a full backup of the other container", false, "pics"},
        {"a full backup of the same container, files older than its last crawl", true, "docs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startAfresh();
        docsAndPics();
        if (c.docsBackedUpBefore) {
            file("Documents/first.txt", "first", 1000);
            ASSERT_EQ(runOf("docs")->outcome, "uploaded");
        }
        // Extracted from an archive: times long before any crawl.
        for (int i = 0; i < 12; ++i) file("Documents/d" + std::to_string(i) + ".txt", "doc " + std::to_string(i), 1000);
        cloud().setState(R"({"batch": {"statuses": {"2": 500}}})");
        ASSERT_EQ(runOf("docs")->outcome, "stopped short");
        cloud().setState(R"({"batch": {"statuses": {}}})");

        const bool other = std::string(c.fullOf) == "pics";
        // What the full backup sends: a new picture, or the files its
        // container's upload did not get to.
        if (other) file("Pictures/p.jpg", randomBytes(5000, 12), platform::current().clock().nowMillis());
        EXPECT_EQ(runOf(c.fullOf, "F")->outcome, "uploaded");
        const auto next = runOf("docs");
        EXPECT_EQ(next->outcome, other ? "uploaded" : "nothing to upload");
        EXPECT_EQ(serverTree(), localTree()) << "every file of the cut upload sent";
    }
}

// A folder whose own crawl never completed is walked as never backed up,
// not from the device's last crawl (another container's): files its file
// list holds but the server never got (their crawl rows gone, as an earlier
// version's rotation left them) are sent by its next run.
TEST_F(BackupRunTest, AFolderWithoutACompletedCrawlOfItsOwnIsWalkedAsNeverBackedUp) {
    docsAndPics();
    for (int i = 0; i < 4; ++i) file("Documents/d" + std::to_string(i) + ".txt", "doc " + std::to_string(i), 1000);
    cloud().setState(R"({"batch": {"statuses": {"1": 500}}})");
    ASSERT_EQ(runOf("docs")->outcome, "stopped short");
    cloud().setState(R"({"batch": {"statuses": {}}})");
    NewBackUpCrawlDAOImpl(files.backUpCrawlDb).deleteEntireTable();

    file("Pictures/p.jpg", randomBytes(5000, 13), platform::current().clock().nowMillis());
    ASSERT_EQ(runOf("pics")->outcome, "uploaded");
    EXPECT_EQ(runOf("docs")->outcome, "uploaded");
    EXPECT_EQ(serverTree(), localTree());
}

}  // namespace
}  // namespace quillon
