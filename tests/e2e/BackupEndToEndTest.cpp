// Backup runs of the driver program (quillon-e2e), each in a process of its
// own, against the test cloud's backup model: a first backup, and the kill
// table, where a run kills itself at a named checkpoint and a fresh process
// then runs again in the same home.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "E2eDriver.h"
#include "api/BackupAdapter.h"
#include "api/BaseAdapter.h"
#include "db/ActivityHistoryDAO.h"
#include "db/DatabaseFiles.h"
#include "db/Sqlite.h"
#include "model/MD5Generator.h"
#include "model/TransferObjects.h"
#include "model/fs/CorvanaFileSystemUtils.h"
#include "platform/ProcessRunner.h"
#include "support/FakeCloud.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using testing::FakeCloud;
namespace stdfs = std::filesystem;

constexpr const char* kStatus = "/ossory/cloud/acme/get/backupstatus";
constexpr const char* kUpload = "/ZantrexBuilder/upload/files/all";
constexpr const char* kPing = "/ossory/ping/";

using testing::DriverRun;

class BackupEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        cloud().reset();
        cloud().setState(R"({"backup_model": {}, "backup_validate": {}})");
        driver_ = testing::driverProgram();
        ASSERT_TRUE(stdfs::exists(driver_)) << "the driver program " << driver_;
        std::mt19937 gen(42);
        for (int i = 0; i < 9; ++i) {
            std::string content(1000 + 300 * i, '\0');
            for (auto& c : content) c = static_cast<char>(gen());
            testing::writeFile(tree() / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".bin"), content);
        }
        std::string big(2 * 1048576 + 777, '\0');
        for (auto& c : big) c = static_cast<char>(gen());
        testing::writeFile(tree() / "big.bin", big);
    }

    void TearDown() override {
        if (treeMounted_) ::umount2(tree().c_str(), MNT_DETACH);
    }

    static FakeCloud& cloud() { return FakeCloud::instance(); }
    stdfs::path tree() const { return dir / "tree"; }

    // Mounts a tmpfs of its own over the tree (mounting needs root), taken
    // away at the test's end: "" when it is mounted, else why not.
    std::string tmpfsOverTree() {
        if (::mount("tmpfs", tree().c_str(), "tmpfs", 0, "size=8m") != 0) return std::strerror(errno);
        treeMounted_ = true;
        return {};
    }
    stdfs::path home() const { return dir / "home"; }

    // `atExit`: the armed point is the agent's exit with the backup under
    // way (its FAILED report, then the end of the process).
    DriverRun drive(const std::string& killAt = "", bool atExit = false) const {
        std::vector<std::string> more{
            "--pft",         "1", "--chunk",    "1",
            "--batch-limit", "3", "--throttle", "1000"};  // about 130 MB/s: the limiter does not slow the runs
        if (atExit) more.push_back("--exit-report");
        return testing::runDriver(
            testing::driverArguments(driver_, "backup", cloud().host(), cloud().caFile(), home(), tree(), more),
            killAt);
    }

    // A run of one container: `folder` alone is backed up.
    DriverRun driveFolder(const stdfs::path& folder) const {
        return testing::runDriver(testing::driverArguments(driver_, "backup", cloud().host(), cloud().caFile(), home(),
                                                           folder, {"--throttle", "1000"}),
                                  "");
    }

    // Another job's batch on the same endpoint (the sync's, every minute):
    // opened and closed, without a crawl time.
    static void anotherJobsBatch() {
        BaseAdapter::resetSchemeForTesting();
        BackupAdapter adapter("acme", cloud().caFile().string());
        BackupOrRestoreStatusTo report;
        report.ip = cloud().host();
        report.token = "tok-e2e";
        report.deviceName = "e2e-pc";
        report.deviceUUID = "e2e-device";
        report.jobType = "SYNC";
        report.status = "STARTED";
        report.batchId = "";
        const Text opened = adapter.reportBatch(report);
        ASSERT_TRUE(opened && !opened->empty());
        report.status = "COMPLETED";
        report.batchId = opened;
        ASSERT_EQ(adapter.reportBatch(report), opened);
    }

    // A file's content changed in place (same size, bytes inverted).
    static void changeInPlace(const stdfs::path& file) {
        std::string content = testing::readFile(file);
        for (auto& c : content) c = static_cast<char>(~c);
        testing::writeFile(file, content);
    }

    // The cloud's answer to a status request notes its model.
    nlohmann::json note(const std::string& name) const {
        BaseAdapter::resetSchemeForTesting();
        BackupAdapter adapter("acme", cloud().caFile().string());
        adapter.getBackupStatus(cloud().host(), Text("tok-e2e"), Text("BACKUP"), Text("e2e-pc"), Text("e2e-device"),
                                Text("e2e.user"));
        nlohmann::json out;
        for (auto& r : cloud().requests())
            if (r.path == kStatus && r.notes.contains(name)) out = nlohmann::json::parse(r.notes.at(name));
        return out;
    }
    std::map<std::string, std::string> serverTree() const {
        std::map<std::string, std::string> out;
        const nlohmann::json stored = note("stored");
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            std::string path = it.key();
            if (path.starts_with("ROOT")) path.erase(0, 4);
            out[path] = it.value().get<std::string>();
        }
        return out;
    }
    std::map<std::string, std::string> localTree() const {
        std::map<std::string, std::string> out;
        for (auto& e : stdfs::recursive_directory_iterator(tree()))
            if (e.is_regular_file()) out[e.path().string()] = *MD5Generator::generateMD5OfFile(e.path());
        return out;
    }
    bool partFolderLeft() const {
        for (auto& e : stdfs::recursive_directory_iterator(tree()))
            if (e.path().filename().string().starts_with(".cvchnkz")) return true;
        return false;
    }
    // The whole files (not parts) of one recorded upload request, by name.
    static std::vector<std::string> wholeFilesOf(const quillon::testing::RecordedRequest& r) {
        std::vector<std::string> names;
        if (!r.notes.contains("sections")) return names;
        for (auto& s : nlohmann::json::parse(r.notes.at("sections"))) {
            std::string name;
            bool part = false;
            for (auto& h : s["headers"]) {
                if (h[0] == "file-name") name = h[1];
                if (h[0] == "isAChunkFile" && h[1] == "true") part = true;
            }
            if (!part) names.push_back(name);
        }
        return names;
    }
    // The files of each upload request that the gateway answered (in order):
    // whole files and part lists, by name; an aborted request has none.
    static std::vector<std::vector<std::string>> uploadsAnswered(std::size_t from = 0) {
        std::vector<std::vector<std::string>> out;
        std::size_t index = 0;
        for (auto& r : FakeCloud::instance().requests()) {
            if (r.path != kUpload) continue;
            if (index++ < from) continue;
            out.push_back(r.notes.contains("aborted") ? std::vector<std::string>{} : wholeFilesOf(r));
        }
        return out;
    }
    // The files (by name) of the upload request numbered `number` since the
    // cloud's reset.
    static std::vector<std::string> namesOfRequest(int number) {
        std::vector<std::string> names;
        for (auto& r : FakeCloud::instance().requests()) {
            if (r.path != kUpload || !r.notes.contains("sections") || r.notes.contains("aborted")) continue;
            if (!r.notes.contains("batch") || r.notes.at("batch") != std::to_string(number)) continue;
            for (std::string& name : wholeFilesOf(r)) names.push_back(std::move(name));
        }
        return names;
    }
    // The tree's file of that name ("" when none).
    stdfs::path pathOf(const std::string& name) const {
        for (auto& e : stdfs::recursive_directory_iterator(tree()))
            if (e.is_regular_file() && e.path().filename() == name) return e.path();
        return {};
    }
    std::vector<BackupActivityTO> activityRows() const {
        const auto files = DatabaseFiles::inFolder(home() / "databases");
        return BackupActivityHistoryDAOImpl(files.activityDb)
            .getAllHistoryBackupActivityHistoryTable()
            .value_or(std::vector<BackupActivityTO>{});
    }

    // The restart watermark the last run stored in its activity row.
    std::int64_t killedRunWatermark() const {
        const auto rows = activityRows();
        return rows.empty() ? 0 : rows.back().restartID;
    }
    // The restart watermark stored in the newest activity row.
    std::int64_t newestRowsWatermark() const {
        const auto files = DatabaseFiles::inFolder(home() / "databases");
        db::Db activity = db::Db::open(files.activityDb, db::OpenMode::ExistingOnly, std::chrono::seconds(30));
        auto st = activity.prepare("select restartid from BackupActivityHistory order by id desc limit 1");
        return st.step() ? st.getInt64(0) : 0;
    }
    // The crawl's row id of each file name.
    std::map<std::string, std::int64_t> crawlIds() const {
        const auto files = DatabaseFiles::inFolder(home() / "databases");
        std::map<std::string, std::int64_t> out;
        db::Db crawl = db::Db::open(files.backUpCrawlDb, db::OpenMode::ExistingOnly, std::chrono::seconds(30));
        auto st = crawl.prepare("select Id, filename from NewBkupCrawl");
        while (st.step()) out[st.getString(1)] = st.getInt64(0);
        return out;
    }

    testing::TempDir dir;
    std::string driver_;
    bool treeMounted_ = false;
};

TEST_F(BackupEndToEnd, FirstBackupPutsTheTreeOnTheServer) {
    const DriverRun run = drive();
    ASSERT_EQ(run.end, platform::ProcessEnd::Exited) << run.output;
    EXPECT_EQ(run.value("outcome"), "uploaded") << run.output;
    EXPECT_EQ(run.value("row.status"), "FINISHED");
    EXPECT_EQ(run.value("row.batchStatus"), "COMPLETED");
    EXPECT_EQ(serverTree(), localTree());
    EXPECT_FALSE(partFolderLeft());

    // An unchanged tree: the next run finds nothing to send.
    const std::size_t before = uploadsAnswered().size();
    const DriverRun again = drive();
    EXPECT_EQ(again.value("outcome"), "nothing to upload") << again.output;
    EXPECT_EQ(uploadsAnswered().size(), before) << "no upload request";
}

// Two containers of other folders backed up in turn, each run a process of
// its own in the same home: the server keeps the files of both after every
// round, a file deleted from one is deleted, and a file changed after a
// container's run reaches the server by its next run, though the other
// container's run came between.
TEST_F(BackupEndToEnd, TwoContainersBackedUpInTurnKeepEachOthersFiles) {
    const auto backedUp = [&] {
        std::map<std::string, std::string> out = localTree();
        std::erase_if(out, [&](const auto& entry) {
            return !entry.first.starts_with((tree() / "d0").string() + "/") &&
                   !entry.first.starts_with((tree() / "d1").string() + "/");
        });
        return out;
    };
    const auto round = [&] {
        for (const char* folder : {"d0", "d1"}) {
            const DriverRun run = driveFolder(tree() / folder);
            ASSERT_EQ(run.end, platform::ProcessEnd::Exited) << run.output;
            EXPECT_EQ(run.value("row.status"), "FINISHED") << folder << "\n" << run.output;
        }
    };
    round();
    EXPECT_EQ(serverTree(), backedUp());

    testing::writeFile(tree() / "d0" / "new.txt", "new in d0");
    stdfs::remove(tree() / "d1" / "f1.bin");
    changeInPlace(tree() / "d1" / "f4.bin");
    round();
    EXPECT_EQ(serverTree(), backedUp());
    EXPECT_FALSE(serverTree().contains((tree() / "d1" / "f1.bin").string()));
}

// The chosen folder is a tmpfs of its own (mounted by the test, as root):
// its files reach the server as those of any other folder.
TEST_F(BackupEndToEnd, AChosenFolderOnATmpfsIsBackedUp) {
    if (const std::string refused = tmpfsOverTree(); !refused.empty())
        GTEST_SKIP() << "mounting a tmpfs was refused (" << refused << "): it needs root";
    testing::writeFile(tree() / "notes.txt", "kept in memory");
    testing::writeFile(tree() / "sub" / "more.txt", "and below");
    const DriverRun run = drive();
    EXPECT_EQ(run.value("outcome"), "uploaded") << run.output;
    EXPECT_EQ(serverTree(), localTree());
    EXPECT_EQ(localTree().size(), 2u);
}

// The gateway answers "device blocked" to the run's second batch: the block
// is carried out within the run, as one answered to any other request (no
// batch after it, the device reset: databases and token gone, the agent
// ends with 20001, which a parent sees as 33), no report names a stop the
// user did not make, and the backed-up folder stays as it was.
TEST_F(BackupEndToEnd, ABlockAnsweredToAGatewayBatchIsCarriedOutWithinTheRun) {
    cloud().setState(R"({"batch": {"statuses": {"2": 420}}})");
    const auto before = localTree();
    const DriverRun run = testing::runProgram(
        testing::driverArguments(driver_, "backup", cloud().host(), cloud().caFile(), home(), tree(),
                                 {"--pft", "1", "--chunk", "1", "--batch-limit", "3", "--as-agent"}));
    ASSERT_EQ(run.end, platform::ProcessEnd::Exited) << run.output << run.errorOutput;
    EXPECT_EQ(run.exitCode, 20001 & 0xff) << run.output;
    EXPECT_EQ(uploadsAnswered().size(), 2u) << "no batch after the blocked one";
    EXPECT_FALSE(stdfs::exists(home() / "token.cvs")) << "the token is gone";
    EXPECT_FALSE(stdfs::exists(home() / "databases")) << "the databases are gone";
    for (auto& r : cloud().requests()) {
        if (r.path == "/ossory/cloud/acme/backupBatch/save") {
            EXPECT_NE(r.header("errorCode").value_or(""), "1992") << "reported as the user's stop";
        }
    }
    EXPECT_EQ(localTree(), before);
}

// The user's own files and folders named like the agent's part folders, one
// of them exactly like the part folder of big.bin (which is split): they stay
// on the disk and reach the server like any other; a part folder a stopped
// run left behind is cleared.
TEST_F(BackupEndToEnd, EntriesNamedLikePartFoldersAreTheUsersAndBackedUp) {
    const std::string bigsFolder = ".cvchnkz" + CorvanaFileSystemUtils().convertStringTOBase64(Text("big.bin"));
    const std::vector<std::pair<std::string, std::string>> users = {
        {"cvchnkz.txt", "a note"},
        {"cvchnkz photos/holiday.jpg", "a photo"},
        {".cvchnkz-archive/letter.txt", "a letter"},
        {bigsFolder + "/notes.txt", "notes"},
        {bigsFolder + "/sub/deep.txt", "deep"},
        {"d0/cvchnkzAB12/part000000001.c4ca4238a0b923820dcc509a6f75849b", "named like a part, beside a file"},
        {"d0/cvchnkzAB12/mine.txt", "mine"},
    };
    for (const auto& [relative, content] : users) testing::writeFile(tree() / relative, content);
    const stdfs::path leftOver = tree() / "d1" / ".cvchnkzLeftOver";
    testing::writeFile(leftOver / "part000000001.c4ca4238a0b923820dcc509a6f75849b", "1");
    testing::writeFile(leftOver / "0", "a part being written");

    const DriverRun run = drive();
    EXPECT_EQ(run.value("outcome"), "uploaded") << run.output;
    EXPECT_EQ(run.value("row.batchStatus"), "COMPLETED");
    for (const auto& [relative, content] : users) {
        ASSERT_TRUE(stdfs::exists(tree() / relative)) << relative;
        EXPECT_EQ(testing::readFile(tree() / relative), content) << relative;
    }
    EXPECT_FALSE(stdfs::exists(leftOver));
    EXPECT_EQ(serverTree(), localTree());
    EXPECT_EQ(localTree().size(), 10u + users.size());
}

// A chosen folder the agent may only read: big.bin's parts are made in the
// agent's own part folder, sent, and removed.
TEST_F(BackupEndToEnd, AFileOfAReadOnlyFolderIsSplitInTheAgentsPartFolder) {
    if (const std::string refused = tmpfsOverTree(); !refused.empty())
        GTEST_SKIP() << "mounting a tmpfs was refused (" << refused << "): it needs root";
    std::string big(2 * 1048576 + 777, 'b');
    testing::writeFile(tree() / "big.bin", big);
    testing::writeFile(tree() / "small.txt", "small");
    ASSERT_EQ(::mount("tmpfs", tree().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);

    const DriverRun run = drive();
    EXPECT_EQ(run.value("outcome"), "uploaded") << run.output;
    EXPECT_EQ(serverTree(), localTree());
    std::size_t parts = 0;
    for (auto& r : FakeCloud::instance().requests()) {
        if (r.path != kUpload || !r.notes.contains("sections")) continue;
        for (auto& section : nlohmann::json::parse(r.notes.at("sections")))
            for (auto& h : section["headers"])
                if (h[0] == "isAChunkFile" && h[1] == "true") ++parts;
    }
    EXPECT_EQ(parts, 3u) << "big.bin in parts of 1 MiB";
    const stdfs::path own = home() / "Upload" / "Chunk";
    ASSERT_TRUE(stdfs::is_directory(own));
    EXPECT_TRUE(stdfs::is_empty(own));
}

// A file replaced by a folder of its name and a folder replaced by a file of
// its name: the next run leaves on the server only what the tree holds, and
// a restore of the whole device gives back the tree as it is now.
TEST_F(BackupEndToEnd, EntriesThatChangedKindAreBackedUpAsTheyAreAndRestoredSo) {
    testing::writeFile(tree() / "thing", "the file that becomes a folder");
    testing::writeFile(tree() / "box" / "inside.txt", "in the folder that becomes a file");
    ASSERT_EQ(drive().value("outcome"), "uploaded");

    stdfs::remove(tree() / "thing");
    testing::writeFile(tree() / "thing" / "now.txt", "now a folder's file");
    stdfs::remove_all(tree() / "box");
    testing::writeFile(tree() / "box", "now a file");
    const DriverRun changed = drive();
    EXPECT_EQ(changed.value("outcome"), "uploaded") << changed.output;
    EXPECT_EQ(serverTree(), localTree());
    const DriverRun again = drive();
    EXPECT_EQ(again.value("outcome"), "nothing to upload") << again.output;
    EXPECT_EQ(serverTree(), localTree());

    // The restore stream carries each file in parts of 1 MiB.
    cloud().setState(R"({"knobs": {"chunk_size": 1048576}})");
    const stdfs::path restored = dir / "restored";
    const DriverRun restore =
        testing::runDriver({driver_, "--kind", "restore", "--cloud", cloud().host(), "--gateway", cloud().host(),
                            "--ca", cloud().caFile().string(), "--home", (dir / "restore-home").string(), "--device",
                            "--destination", restored.string()},
                           "");
    EXPECT_EQ(restore.value("row.status"), "COMPLETED") << restore.output;
    // The device's paths below the destination, in the form the backup
    // stored them ("ROOT" + path).
    std::map<std::string, std::string> restoredTree;
    if (stdfs::exists(restored))
        for (auto& e : stdfs::recursive_directory_iterator(restored))
            if (e.is_regular_file())
                restoredTree["/" + stdfs::relative(e.path(), restored / "ROOT").string()] =
                    *MD5Generator::generateMD5OfFile(e.path());
    EXPECT_EQ(restoredTree, localTree());
}

TEST_F(BackupEndToEnd, ANameWithATabIsBackedUpAndRestoredAndOneTheRestoreWouldRefuseIsLeftOut) {
    testing::writeFile(tree() / "tab\tname.txt", "the tab's file");
    testing::writeFile(tree() / "del\x7Fname.txt", "the DEL's file");
    const DriverRun backup = drive();
    EXPECT_EQ(backup.value("outcome"), "uploaded") << backup.output;
    EXPECT_EQ(backup.value("row.batchStatus"), "COMPLETED");
    std::map<std::string, std::string> kept = localTree();
    kept.erase((tree() / "del\x7Fname.txt").string());
    EXPECT_EQ(serverTree(), kept);

    // The restore stream carries each file in parts of 1 MiB.
    cloud().setState(R"({"knobs": {"chunk_size": 1048576}})");
    const stdfs::path restored = dir / "restored";
    const DriverRun restore =
        testing::runDriver({driver_, "--kind", "restore", "--cloud", cloud().host(), "--gateway", cloud().host(),
                            "--ca", cloud().caFile().string(), "--home", (dir / "restore-home").string(), "--device",
                            "--destination", restored.string()},
                           "");
    EXPECT_EQ(restore.value("row.status"), "COMPLETED") << restore.output;
    std::map<std::string, std::string> restoredTree;
    if (stdfs::exists(restored))
        for (auto& e : stdfs::recursive_directory_iterator(restored))
            if (e.is_regular_file())
                restoredTree["/" + stdfs::relative(e.path(), restored / "ROOT").string()] =
                    *MD5Generator::generateMD5OfFile(e.path());
    EXPECT_EQ(restoredTree, kept);
}

struct KillCase {
    const char* checkpoint;
    // A complete first backup, then files added, changed and deleted, come
    // before the killed run (the points of an incremental run: validation).
    bool incremental = false;
    // A first backup whose second upload request the gateway refuses comes
    // before the killed run, which resumes it; a file of the first request
    // is changed in place (same size) in between.
    bool stoppedShortBefore = false;
    // A file is appended to every few milliseconds while the killed run
    // sends it through a slow gateway.
    bool busyFile = false;
    // Another job's batch is opened and closed after the killed run, so
    // that the server's status names that batch.
    bool otherBatchBetween = false;
    // The run ends at the checkpoint as at the agent's exit (its FAILED
    // report first).
    bool atExit = false;
};

class KillTable : public BackupEndToEnd, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillTable, ARunKilledAtTheCheckpointIsFinishedByTheNext) {
    const std::string checkpoint = GetParam().checkpoint;
    if (GetParam().incremental) {
        const DriverRun first = drive();
        ASSERT_EQ(first.value("outcome"), "uploaded") << first.output;
        testing::writeFile(tree() / "d1" / "new.txt", "added after the first backup");
        testing::writeFile(tree() / "d0" / "f0.bin", "changed after the first backup");
        stdfs::remove(tree() / "d2" / "f2.bin");
        stdfs::remove(tree() / "d2" / "f5.bin");
    }
    // A file the server holds in its earlier content until a new crawl.
    stdfs::path changedAfterSent;
    if (GetParam().stoppedShortBefore) {
        cloud().setState(R"({"batch": {"statuses": {"2": 500}}})");
        const DriverRun cut = drive();
        ASSERT_EQ(cut.value("outcome"), "stopped short") << cut.output;
        cloud().setState(R"({"batch": {"statuses": {}}})");
        for (const auto& name : namesOfRequest(1))
            if (name != "big.bin" && changedAfterSent.empty()) changedAfterSent = pathOf(name);
        ASSERT_FALSE(changedAfterSent.empty()) << "a whole file confirmed by the first request";
        changeInPlace(changedAfterSent);
    }
    const stdfs::path busy = tree() / "d1" / "busy.log";
    std::atomic<bool> appending{false};
    std::thread appender;
    if (GetParam().busyFile) {
        testing::writeFile(busy, std::string(600 * 1024, 'b'));
        // The gateway reads about 1 MB a second: the file's body is on its
        // way for most of a second.
        cloud().setState(R"({"batch": {"rate": 1000000}})");
        appending = true;
        appender = std::thread([&] {
            for (int line = 0; appending; ++line) {
                std::ofstream(busy, std::ios::app) << "line " << line << "\n";
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    const std::size_t uploadsBefore = uploadsAnswered().size();
    const DriverRun killed = drive(checkpoint, GetParam().atExit);
    if (appender.joinable()) {
        appending = false;
        appender.join();
        cloud().setState(R"({"batch": {"rate": 0}})");
    }
    if (GetParam().otherBatchBetween) anotherJobsBatch();
    ASSERT_EQ(killed.end, platform::ProcessEnd::Signalled) << "the run passed " << checkpoint << "\n" << killed.output;
    EXPECT_EQ(killed.signal, SIGKILL);
    const auto confirmedBefore = uploadsAnswered();
    std::vector<std::vector<std::string>> killedRunUploads(
        confirmedBefore.begin() + static_cast<std::ptrdiff_t>(uploadsBefore), confirmedBefore.end());
    if (GetParam().busyFile) {
        // The busy file alone was left out: every other file went, and the
        // watermark passed every row.
        std::set<std::string> sent;
        for (const auto& batch : killedRunUploads) sent.insert(batch.begin(), batch.end());
        for (const auto& [path, md5] : localTree()) {
            if (path != busy.string()) {
                EXPECT_TRUE(sent.contains(stdfs::path(path).filename().string())) << path << " not sent";
            }
        }
        for (const auto& [name, id] : crawlIds())
            EXPECT_GE(newestRowsWatermark(), id) << name << " left to a resumed run";
    }

    const DriverRun next = drive();
    ASSERT_EQ(next.end, platform::ProcessEnd::Exited) << next.output;
    EXPECT_TRUE(next.value("outcome") == "uploaded" || next.value("outcome") == "resumed, nothing left" ||
                next.value("outcome") == "nothing to upload")
        << next.output;

    // The resumed runs send what the first one left; a file changed after
    // it was sent, and one that failed for changing while it was sent, are
    // the next crawl's (checked after the last run below).
    std::set<std::string> forTheNextCrawl;
    if (!changedAfterSent.empty()) forTheNextCrawl.insert(changedAfterSent.string());
    if (GetParam().busyFile) forTheNextCrawl.insert(busy.string());
    auto expected = localTree();
    auto held = serverTree();
    for (const auto& path : forTheNextCrawl) {
        expected.erase(path);
        held.erase(path);
    }
    EXPECT_EQ(held, expected) << "every file on the server, none that is gone";
    if (GetParam().busyFile) {
        for (const auto& batch : uploadsAnswered(confirmedBefore.size()))
            for (const auto& name : batch)
                for (const auto& sentBefore : killedRunUploads)
                    EXPECT_EQ(std::count(sentBefore.begin(), sentBefore.end(), name), 0)
                        << name << " confirmed by the killed run and sent again";
    }
    EXPECT_FALSE(partFolderLeft()) << "no part folder left behind";

    // The restart watermark is stored at most once a second: a file of a
    // batch the killed run had confirmed may be sent again only when that
    // batch came after the last stored watermark (the run's last second);
    // every file at or below the stored watermark stays sent.
    const std::int64_t storedWatermark = killedRunWatermark();
    const std::map<std::string, std::int64_t> ids =
        killedRunUploads.empty() ? std::map<std::string, std::int64_t>{} : crawlIds();
    std::set<std::string> answeredByKilledRun;
    for (const auto& batch : killedRunUploads) answeredByKilledRun.insert(batch.begin(), batch.end());
    for (const auto& batch : uploadsAnswered(confirmedBefore.size()))
        for (const auto& name : batch) {
            if (!answeredByKilledRun.contains(name)) continue;
            ASSERT_TRUE(ids.contains(name)) << name;
            EXPECT_GT(ids.at(name), storedWatermark) << name << " sent again below the stored watermark";
        }

    // Every batch ends FAILED or COMPLETED, the last one COMPLETED.
    std::vector<std::pair<int, std::string>> batches;
    const nlohmann::json model = note("model");
    for (auto it = model.begin(); it != model.end(); ++it)
        batches.emplace_back(std::stoi(it.key().substr(it.key().rfind('-') + 1)),
                             it.value()["status"].get<std::string>());
    std::sort(batches.begin(), batches.end());
    ASSERT_FALSE(batches.empty());
    for (auto& [n, status] : batches) EXPECT_TRUE(status == "FAILED" || status == "COMPLETED") << n << " " << status;
    EXPECT_EQ(batches.back().second, "COMPLETED");

    // Every container job is closed, the last run's COMPLETED.
    const nlohmann::json jobs = note("jobs");
    int lastJob = -1;
    std::string lastJobStatus;
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        ASSERT_FALSE(it.value().empty());
        const std::string status = it.value().back()["status"].get<std::string>();
        EXPECT_NE(status, "RUNNING") << "job " << it.key() << " left open";
        for (const auto& step : it.value())
            EXPECT_EQ(step["container"], "e2e") << "job " << it.key() << " reported under its container";
        const int number = std::stoi(it.key().substr(it.key().rfind('-') + 1));
        if (number > lastJob) {
            lastJob = number;
            lastJobStatus = status;
        }
    }
    EXPECT_EQ(lastJobStatus, "COMPLETED");
    // Activity rows: the killed run's row ABORTED, STOPPED or FINISHED, the last FINISHED.
    const auto rows = activityRows();
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        const std::string s = orEmpty(row.backupActivityStatus);
        EXPECT_TRUE(s == "ABORTED" || s == "STOPPED" || s == "FINISHED") << s;
    }
    EXPECT_EQ(orEmpty(rows.back().backupActivityStatus), "FINISHED");

    // Every report of every run named its job, and every job was opened by
    // its run (step 1) before it was reported on.
    EXPECT_FALSE(jobs.contains("")) << "a job report without a job id: " << jobs.dump();
    for (auto it = jobs.begin(); it != jobs.end(); ++it)
        EXPECT_EQ(it.value().front()["step"], 1) << "job " << it.key() << " " << it.value().dump();

    // A deletion after the recovery reaches the server too.
    stdfs::remove(tree() / "d1" / "f1.bin");
    const DriverRun after = drive();
    EXPECT_TRUE(after.value("outcome") == "nothing to upload" || after.value("outcome") == "uploaded") << after.output;
    EXPECT_EQ(serverTree(), localTree()) << "the deleted file left the server, a changed one is there as it is now";
}

INSTANTIATE_TEST_SUITE_P(Checkpoints, KillTable,
                         ::testing::Values(KillCase{"backup.afterStatus"}, KillCase{"backup.scanning", true},
                                           KillCase{"backup.crawlFlushed"}, KillCase{"backup.crawlFlushed", true},
                                           KillCase{"backup.betweenRotations"},
                                           KillCase{"backup.beforeValidation", true},
                                           KillCase{"backup.validationAnswered", true}, KillCase{"backup.batchOpened"},
                                           KillCase{"backup.batchConfirmed:2"}, KillCase{"backup.watermarkStored"},
                                           KillCase{"upload.section:5"}, KillCase{"backup.afterLastBatch"},
                                           KillCase{"backup.afterCompleted"},
                                           KillCase{"backup.batchOpened", false, true},
                                           KillCase{"backup.afterLastBatch", false, false, true},
                                           KillCase{"backup.batchConfirmed:2", false, false, false, true},
                                           KillCase{"backup.batchConfirmed:2", false, false, false, true, true},
                                           KillCase{"backup.batchOpened", true, false, false, true}),
                         [](const auto& param) {
                             std::string name = param.param.checkpoint;
                             if (param.param.incremental) name += "_incremental";
                             if (param.param.stoppedShortBefore) name += "_afterAStoppedShortRun";
                             if (param.param.busyFile) name += "_withABusyFile";
                             if (param.param.atExit) name += "_atTheAgentsExit";
                             if (param.param.otherBatchBetween) name += "_thenAnotherJobsBatch";
                             for (auto& c : name)
                                 if (c == '.' || c == ':') c = '_';
                             return name;
                         });

// How the run that resumes a cut-off backup ends.
enum class ResumedEnd { Completes, CutBy500, AtTheAgentsExit };
constexpr const char* kResumedEndNames[] = {"Completes", "CutBy500", "AtTheAgentsExit"};

class ResumedRunTable : public BackupEndToEnd, public ::testing::WithParamInterface<ResumedEnd> {};

// A first backup cut off by the gateway, a file it had confirmed then
// changed in place, a run that resumes the backup and ends as the row says,
// and runs until one crawls afresh: that run sends the change. The server
// here takes the crawl time of every batch it closes, a FAILED one too, and
// answers the ping with 400, so that a run cut off by the gateway reports
// its batch FAILED itself.
TEST_P(ResumedRunTable, AChangeMadeBeforeTheResumedRunReachesTheServerByTheNextNormalRun) {
    cloud().setState(R"({"backup_model": {"failed_sets_crawl_time": true}, "batch": {"statuses": {"2": 500}}})");
    cloud().setRoutes({{.method = "GET", .path = kPing, .reply = {.status = 400}}});
    const DriverRun cut = drive();
    ASSERT_EQ(cut.value("outcome"), "stopped short") << cut.output;
    stdfs::path changed;
    for (const auto& name : namesOfRequest(1))
        if (name != "big.bin" && changed.empty()) changed = pathOf(name);
    ASSERT_FALSE(changed.empty()) << "a whole file confirmed by the first request";
    changeInPlace(changed);

    const std::string secondOfResumedRun = std::to_string(uploadsAnswered().size() + 2);
    switch (GetParam()) {
        case ResumedEnd::Completes: {
            cloud().setState(R"({"batch": {"statuses": {}}})");
            const DriverRun resumed = drive();
            EXPECT_EQ(resumed.value("outcome"), "uploaded") << resumed.output;
            EXPECT_EQ(resumed.value("restart"), "true");
            break;
        }
        case ResumedEnd::CutBy500: {
            cloud().setState(R"({"batch": {"statuses": {")" + secondOfResumedRun + R"(": 500}}})");
            const DriverRun resumed = drive();
            EXPECT_EQ(resumed.value("outcome"), "stopped short") << resumed.output;
            EXPECT_EQ(resumed.value("restart"), "true");
            break;
        }
        case ResumedEnd::AtTheAgentsExit:
            cloud().setState(R"({"batch": {"statuses": {}}})");
            drive("backup.batchConfirmed:1", true);
            break;
    }
    cloud().setState(R"({"batch": {"statuses": {}}})");

    // A run left cut off is resumed first; the next normal run crawls.
    DriverRun next = drive();
    for (int resumes = 0; resumes < 3 && next.value("restart") == "true"; ++resumes) next = drive();
    ASSERT_EQ(next.value("restart"), "false") << next.output;
    EXPECT_EQ(serverTree(), localTree()) << changed << " is on the server as it is now";
}

INSTANTIATE_TEST_SUITE_P(Ends, ResumedRunTable,
                         ::testing::Values(ResumedEnd::Completes, ResumedEnd::CutBy500, ResumedEnd::AtTheAgentsExit),
                         [](const auto& param) -> std::string {
                             return kResumedEndNames[static_cast<int>(param.param)];
                         });

}  // namespace
}  // namespace quillon
