// The command listener over a real REQ socket on loopback: the replies of
// every action, the requests it refuses (each followed by one that is still
// answered), what BACKUP, REFRESHPOLICY, STOPBACKUP, EXIT and DECOUPLE do,
// and the restore it starts against the test cloud.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <zmq.hpp>

#include "agent/CommandListenerService.h"
#include "agent/CommandRestoreEnd.h"
#include "api/BaseAdapter.h"
#include "api/HttpClient.h"
#include "db/ActivityHistoryDAO.h"
#include "db/BackUpFolderDAO.h"
#include "model/InstallSettings.h"
#include "platform/Log.h"
#include "service/ServiceSupport.h"
#include "status/CloudPolicyFixture.h"
#include "status/UIHelper.h"
#include "support/FakeCloud.h"
#include "support/OtherUser.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeCloud;
using testing::scaled;

// Calls noted in order, with a wait for a number of them.
struct Calls {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> seen;
    void note(std::string what) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(what));
        cv.notify_all();
    }
    bool awaitCount(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, scaled(10s), [&] { return seen.size() >= n; });
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// A gate a fake download waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false, reached = false;
    void pass() {
        std::unique_lock lock(mutex);
        reached = true;
        cv.notify_all();
        cv.wait_for(lock, scaled(20s), [&] { return open; });
    }
    bool awaitReached() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, scaled(10s), [&] { return reached; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

class CommandListenerTest : public testing::CloudPolicyFixture {
  protected:
    void SetUp() override {
        CloudPolicyFixture::SetUp();
        SettingHelper::setHttpsPort(std::to_string(cloud().port()));
        SettingHelper::setIsExternalStorageSelected("true");
        resetStatus();
    }
    void TearDown() override {
        if (listener) listener->stop();
        listener.reset();
        resetStatus();
        CloudPolicyFixture::TearDown();
    }
    static void resetStatus() {
        NotificationHelper::setBackUpStarted(false);
        NotificationHelper::setRestoreStarted(false);
        NotificationHelper::restoreFinished = false;
        NotificationHelper::setBackupStatus(0);
        NotificationHelper::setServerBackupType("");
        NotificationHelper::setScheduledContainerNames("");
    }

    // A listener with recording neighbours on an ephemeral loopback port.
    void startListener() {
        CommandListenerService::Neighbours n;
        n.startServerBackup = [this](bool manual) {
            calls.note(std::string("startServerBackup ") + (manual ? "manual" : "scheduled"));
            return true;
        };
        n.checkGroupPolicy = [this] { calls.note("checkGroupPolicy"); };
        n.resetBackupTimer = [this] { calls.note("resetBackupTimer"); };
        n.terminateScripts = [this] { calls.note("terminateScripts"); };
        n.cancelCurrentBackupProcess = [this](bool flag) {
            calls.note(std::string("cancelCurrentBackupProcess ") + (flag ? "true" : "false"));
        };
        n.backupStoppable = [this] { return backupStoppable.load(); };
        n.decoupleReset = [this] { calls.note("decoupleReset"); };
        n.restore.gateway = [] { return std::string("localhost"); };
        n.restore.runScript = [this](const std::string& type, const std::map<std::string, std::string>& details) {
            std::string line = type;
            for (const auto& [k, v] : details) line += " " + k + "=" + v;
            scripts.note(line);
            return true;
        };
        if (download) n.restore.download = download;
        listener = std::make_unique<CommandListenerService>(n);
        listener->start("0");
        endpoint = listener->endpoint();
        ASSERT_EQ(endpoint.rfind("tcp://127.0.0.1:", 0), 0u) << endpoint;
    }

    // One request on a fresh REQ socket; nothing when no reply comes in `wait`.
    std::optional<std::string> ask(const std::string& text, std::chrono::milliseconds wait = 5000ms) {
        return testing::rawRequest(endpoint, text, scaled(wait));
    }
    bool stillAnswers() { return ask(R"({"action": "ISRESTORERUNNING"})") == std::optional<std::string>("200"); }

    void addBackupFolder(const std::string& folder) {
        BackupFolderTO f;
        f.folderPath = folder;
        ASSERT_TRUE(BackUpFolderDAOImpl(backupDb()).insertAParentFolder(f));
    }
    json restoreBatches() const { return json::parse(cloud().state()).value("restore_batches", json::object()); }
    std::optional<RestoreActivityTO> newestRestoreRow() const {
        return RestoreActivityHistoryDAOImpl(files.activityDb).getCurrentStatusFromRestoreActivityHistoryTable();
    }
    bool awaitRestoreEnd() { return testing::awaitCommandRestoreEnd(*listener); }
    std::size_t downloads() const {
        std::size_t n = 0;
        for (const auto& r : cloud().requests()) n += r.path == "/ZantrexBuilder/download/files/";
        return n;
    }

    std::unique_ptr<CommandListenerService> listener;
    std::string endpoint;
    Calls calls, scripts;
    // Whether a backup runs or its retry waits, as STOPBACKUP asks.
    std::atomic<bool> backupStoppable{true};
    std::function<int(const std::string&, RestoreElement&)> download;
};

TEST_F(CommandListenerTest, RepliesFollowTheRunningWork) {
    startListener();
    struct Case {
        const char* name;
        bool backup, restore;
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {"idle", false, false, R"({"action": "ISRESTORERUNNING"})", "200"},
        {"restore running", false, true, R"({"action": "ISRESTORERUNNING"})", "601"},
        {"backup running", true, false, R"({"action": "ISRESTORERUNNING"})", "600"},
        {"backup while restoring", false, true, R"({"action": "BACKUP", "containerName": "home"})", "601"},
        {"restore while backing up", true, false, R"({"action": "RESTORE", "paths": []})", "600"},
        {"refresh while backing up", true, false, R"({"action": "REFRESHPOLICY"})", "200"},
        // A request that is wrong in itself is refused whatever runs.
        {"backup without containers while restoring", false, true, R"({"action": "BACKUP", "type": "FULL"})", "400"},
        {"restore without paths while backing up", true, false, R"({"action": "RESTORE", "deviceUUID": "dev-1"})",
         "400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationHelper::setBackUpStarted(c.backup);
        NotificationHelper::setRestoreStarted(c.restore);
        EXPECT_EQ(ask(c.request), c.reply);
        resetStatus();
        EXPECT_TRUE(stillAnswers());
    }
    EXPECT_TRUE(calls.all().empty());
}

TEST_F(CommandListenerTest, BadRequestsAreAnsweredFourHundredAndStartNothing) {
    startListener();
    const std::string v = R"("isFolder": "false", "path": "/home/alice/report.docx")";
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "hello"},
        {"array", R"(["BACKUP"])"},
        {"null", "null"},
        {"no action", R"({"type": "FULL"})"},
        {"numeric action", R"({"action": 1})"},
        {"lower case", R"({"action": "backup", "containerName": "home"})"},
        {"OTHERS", R"({"action": "OTHERS"})"},
        {"unknown", R"({"action": "FORMAT"})"},
        {"backup without containers", R"({"action": "BACKUP", "type": "FULL"})"},
        {"backup with numeric type", R"({"action": "BACKUP", "containerName": "home", "type": 3})"},
        {"relative destination", R"({"action": "RESTORE", "destinationPath": "dest", "paths": [{)" + v + "}]}"},
        {"destination with ..", R"({"action": "RESTORE", "destinationPath": "/tmp/../etc", "paths": [{)" + v + "}]}"},
        {"name climbing out", R"({"action": "RESTORE", "destinationPath": "/tmp/d", "paths": [{)" + v +
                                  R"(, "name": "../x", "version": "2"}]})"},
        {"name with separator", R"({"action": "RESTORE", "destinationPath": "/tmp/d", "paths": [{)" + v +
                                    R"(, "name": "a/b", "version": "2"}]})"},
        {"version not decimal",
         R"({"action": "RESTORE", "paths": [{)" + v + R"(, "name": "a.txt", "version": "2x"}]})"},
        {"paths a string", R"({"action": "RESTORE", "paths": "/home/alice"})"},
        {"path with ..", R"({"action": "RESTORE", "paths": [{"isFolder": "true", "path": "/home/../etc"}]})"},
        {"control character", R"({"action": "RESTORE", "deviceUUID": "dev\u0001", "paths": []})"},
        {"restore without paths", R"({"action": "RESTORE", "deviceUUID": "dev-1", "destinationPath": "/tmp/d"})"},
        {"restore with paths null", R"({"action": "RESTORE", "deviceUUID": "dev-1", "paths": null})"},
        {"destination a file", R"({"action": "RESTORE", "isDeviceLevel": "true", "destinationPath": ")" +
                                   (dir / "file").string() + R"(/d"})"},
    };
    testing::writeFile(dir / "file", "x");
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ask(request), std::optional<std::string>("400"));
        EXPECT_TRUE(stillAnswers());
        EXPECT_FALSE(NotificationHelper::isRestoreStarted());
    }
    EXPECT_TRUE(calls.all().empty());
    EXPECT_TRUE(restoreBatches().empty());
    EXPECT_EQ(NotificationHelper::getBackupStatus(), 0);
}

TEST_F(CommandListenerTest, AMessageOverOneMebibyteIsDroppedAndLaterClientsAreServed) {
    startListener();
    const std::string big = R"({"action": "ISRESTORERUNNING", "pad": ")" + std::string(1 << 20, 'x') + "\"}";
    EXPECT_EQ(ask(big, 500ms), std::nullopt);
    EXPECT_TRUE(stillAnswers());
}

TEST_F(CommandListenerTest, BackupSetsTheTypeAndStartsTheContainersOnlyWithFolders) {
    startListener();
    EXPECT_EQ(ask(R"({"action": "BACKUP", "type": "full", "containerName": "home|docs"})"), "200");
    ASSERT_TRUE(stillAnswers());
    EXPECT_EQ(NotificationHelper::getBackupStatus(), 2);
    EXPECT_EQ(NotificationHelper::getServerBackupType(), "F");
    EXPECT_TRUE(calls.all().empty());

    addBackupFolder("/home/alice/Documents");
    for (const auto& [type, letter] : std::vector<std::pair<std::string, std::string>>{
             {R"("type": "FULL", )", "F"}, {R"("type": "incremental", )", "I"}, {"", "I"}}) {
        SCOPED_TRACE(letter + type);
        EXPECT_EQ(ask(R"({"action": "BACKUP", )" + type + R"("containerName": "home|docs"})"), "200");
        ASSERT_TRUE(stillAnswers());
        EXPECT_EQ(NotificationHelper::getServerBackupType(), letter);
        EXPECT_EQ(NotificationHelper::getBackupStatus(), 1);
        EXPECT_EQ(NotificationHelper::getScheduledContainerNames(), "home|docs");
    }
    EXPECT_EQ(calls.all(), std::vector<std::string>(3, "startServerBackup manual"));
}

TEST_F(CommandListenerTest, RefreshPolicyChecksOnlyWithThePolicyOnAndStopBackupEndsScriptsFirst) {
    startListener();
    SettingHelper::setIsEnableBackupPolicy("false");
    EXPECT_EQ(ask(R"({"action": "REFRESHPOLICY"})"), "200");
    SettingHelper::setIsEnableBackupPolicy("TRUE");
    EXPECT_EQ(ask(R"({"action": "REFRESHPOLICY"})"), "200");
    ASSERT_TRUE(calls.awaitCount(2));
    EXPECT_EQ(calls.all(), (std::vector<std::string>{"checkGroupPolicy", "resetBackupTimer"}));
    EXPECT_EQ(ask(R"({"action": "STOPBACKUP"})"), "200");
    ASSERT_TRUE(calls.awaitCount(4));
    EXPECT_EQ(calls.all(), (std::vector<std::string>{"checkGroupPolicy", "resetBackupTimer", "terminateScripts",
                                                     "cancelCurrentBackupProcess true"}));
    // Nothing runs or waits: the stop says it stopped nothing, and touches nothing.
    backupStoppable = false;
    EXPECT_EQ(ask(R"({"action": "STOPBACKUP"})"), "400");
    EXPECT_EQ(ask(R"({"action": "ISRESTORERUNNING"})"), "200");
    EXPECT_EQ(calls.all().size(), 4u);
}

TEST_F(CommandListenerTest, ExitIsAnsweredFourHundredAndEndsTheListener) {
    startListener();
    EXPECT_EQ(ask(R"({"action": "EXIT"})"), "400");
    EXPECT_TRUE(listener->awaitEnd(scaled(10s)));
    EXPECT_EQ(ask(R"({"action": "ISRESTORERUNNING"})", 300ms), std::nullopt);
}

TEST_F(CommandListenerTest, DecoupleTellsTheServerGetsNoReplyAndRunsTheReset) {
    startListener();
    EXPECT_EQ(ask(R"({"action": "DECOUPLE"})", 1000ms), std::nullopt);
    ASSERT_TRUE(calls.awaitCount(1));
    EXPECT_EQ(calls.all(), std::vector<std::string>{"decoupleReset"});
    std::size_t decoupled = 0;
    for (const auto& r : cloud().requests()) decoupled += r.path == "/ossory/cloud/acme/device/dev-1/decoupled/";
    EXPECT_EQ(decoupled, 1u);
}

TEST_F(CommandListenerTest, DecoupleSetsTheResetFlagBeforeItsStepsSoTheMenuRefusesMeanwhile) {
    startListener();
    std::atomic<bool> flagged{false};
    listener->setDecoupleReset([&] {
        flagged = UIHelper::isResetRunning();
        calls.note("decoupleReset");
    });
    EXPECT_EQ(ask(R"({"action": "DECOUPLE"})", 1000ms), std::nullopt);
    ASSERT_TRUE(calls.awaitCount(1));
    EXPECT_TRUE(flagged.load()) << "the reset flag is set before the reset's steps";
    EXPECT_TRUE(testing::eventually([] { return !UIHelper::isResetRunning(); }, 5000ms))
        << "a reset that came back (a test's) leaves no flag";
}

TEST_F(CommandListenerTest, RestoreNamesAndDestinations) {
    const std::tuple<std::string, std::string, std::string> names[] = {
        {"report.docx", "3", "report(version-3).docx"},
        {"a.b.c", "2", "a.b(version-2).b.c"},
        {"README", "4", "README(version-4)"},
    };
    for (const auto& [name, version, restored] : names) {
        EXPECT_EQ(CommandRestore::versionedName(name, version), restored);
    }
    const std::tuple<std::string, std::string, std::optional<std::string>> folders[] = {
        {"C:", "Daily", "/dest/C_drive"},
        {"C:\\data", "Daily", "/dest/C_drive/data"},  // a Windows folder as the backup keeps it
        {"C:\\Users\\a\\Docs\\", "Daily", "/dest/C_drive/Users/a/Docs"},
        {"C:\\..\\x", "Daily", std::nullopt},
        {"a:b", "Daily", "/dest/a:b"},
        {"C:/Users/a/Docs", "Daily", "/dest/Daily/Docs"},
        {"/home/alice/Docs", "Daily", "/dest/Daily/Docs"},
        {"/home/alice/Docs", "..", std::nullopt},
        {"/home/alice/Docs", "a/b", std::nullopt},
        {"..", "Daily", std::nullopt},
    };
    for (const auto& [path, container, target] : folders) {
        SCOPED_TRACE(path + " " + container);
        EXPECT_EQ(CommandRestore::folderDestination("/dest", path, container), target);
    }
    // A refused folder says why.
    const std::tuple<std::string, std::string, std::string> refused[] = {
        {"C:\\data", "Daily", ""},
        {"C:\\..\\x", "Daily", "a folder name is not usable"},
        {"/home/alice/Docs", "..", "the container name is not usable"},
    };
    for (const auto& [path, container, why] : refused) {
        SCOPED_TRACE(path + " " + container);
        const json request = {{"action", "RESTORE"},
                              {"containerName", container},
                              {"destinationPath", "/dest"},
                              {"paths", json::array({{{"isFolder", "true"}, {"path", path}}})}};
        EXPECT_EQ(CommandRestore::check(request), why);
    }
}

// A file is restored alone under the name the backup kept, to another
// folder and to its own; the other files of its folder stay where they are.
TEST_F(CommandListenerTest, AFileRestoredAloneKeepsItsBackedUpName) {
    const std::filesystem::path original = dir / "orig";
    const std::filesystem::path elsewhere = dir / "restored";
    const std::string stored = "ROOT" + original.string();
    const std::string names[] = {"b\\s.txt", " lead.txt", "tail.txt\t", "\tlead.txt", "plain.txt"};
    CommandRestore::Neighbours n;
    n.gateway = [] { return std::string("localhost"); };
    n.runScript = [](const std::string&, const std::map<std::string, std::string>&) { return true; };
    for (const std::string& name : names) {
        for (const bool toOriginal : {false, true}) {
            SCOPED_TRACE("\"" + name + (toOriginal ? "\" to its own folder" : "\" to another folder"));
            for (const auto& folder : {original, elsewhere}) {
                std::filesystem::remove_all(folder);
                std::filesystem::create_directories(folder);
            }
            const json storedFiles =
                json::array({{{"path", stored}, {"name", "other.txt"}, {"content_b64", "b3RoZXI="}},
                             {{"path", stored}, {"name", name}, {"content_b64", "aGVsbG8="}}});
            cloud().setState(json{{"restore_browse", json::object()}, {"files", storedFiles}}.dump());
            json request = {{"action", "RESTORE"},
                            {"containerName", "Daily"},
                            {"deviceUUID", "dev-1"},
                            {"paths", json::array({{{"isFolder", "false"}, {"path", (original / name).string()}}})}};
            if (!toOriginal) request["destinationPath"] = elsewhere.string();
            const std::string why = CommandRestore::check(request);
            EXPECT_EQ(why, "");
            if (!why.empty()) continue;
            CommandRestore(n).initiateRestore(request);
            ASSERT_TRUE(newestRestoreRow().has_value());
            EXPECT_EQ(newestRestoreRow()->restoreBatchStatus, "COMPLETED");
            std::set<std::string> restored;
            for (const auto& e : std::filesystem::directory_iterator(toOriginal ? original : elsewhere))
                restored.insert(e.path().filename().string());
            EXPECT_EQ(restored, std::set<std::string>{name});
            const auto landed = (toOriginal ? original : elsewhere) / name;
            EXPECT_EQ(restored.contains(name) ? testing::readFile(landed) : std::string(), "hello");
        }
    }
}

TEST_F(CommandListenerTest, AFileOfARestoreRequestFollowsTheBackupsNameRule) {
    // A TAB is a character of a backed-up name; the control characters the
    // backup leaves out are refused.
    struct Case {
        const char* what;
        std::string name;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"TAB", "tab\tname.txt", true},
        {"DEL", "del\x7Fname.txt", false},
        {"carriage return", "cr\rname.txt", false},
        {"line feed", "lf\nname.txt", false},
        {"another control character", "ctl\x01name.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json file = {{"isFolder", "false"}, {"path", "/home/alice/" + c.name}};
        const json versioned = {
            {"isFolder", "false"}, {"path", "/home/alice/" + c.name}, {"name", c.name}, {"version", "2"}};
        for (const json& path : {file, versioned}) {
            const json request = {{"action", "RESTORE"}, {"destinationPath", "/tmp/d"}, {"paths", json::array({path})}};
            const std::string why = CommandRestore::check(request);
            EXPECT_EQ(why.empty(), c.accepted) << why;
        }
    }
}

TEST_F(CommandListenerTest, ARestoreReportsItsBatchAndRestoresTheFilesBelowTheDestination) {
    cloud().setState(R"({"files": [{"path": "/home/alice/Docs", "name": "a.txt", "content_b64": "aGVsbG8="}]})");
    // A batch a dead run left STARTED.
    RestoreActivityHistoryDAOImpl dao(files.activityDb);
    dao.createRestoreActivityHistoryDB();
    RestoreActivityTO old;
    old.restoreBatchStatus = "STARTED";
    old.restoreBatchId = "old-1";
    ASSERT_TRUE(dao.addEventToRestoreActivity(old));
    startListener();
    const auto destination = dir / "restored";
    const std::string request = R"({"action": "RESTORE", "containerName": "Daily", "deviceUUID": "dev-1",
        "destinationPath": ")" + destination.string() +
                                R"(", "options": {"timestamp": "1700000000"},
        "paths": [{"isFolder": "true", "path": "/home/alice/Docs", "userName": "alice"}]})";
    EXPECT_EQ(ask(request), "200");
    ASSERT_TRUE(awaitRestoreEnd());
    const json batches = restoreBatches();
    EXPECT_EQ(batches.value("old-1", json::array()), json::parse(R"([["FAILED", "0/0", "909"]])"));
    ASSERT_TRUE(batches.contains("restore-1")) << batches.dump();
    ASSERT_EQ(batches["restore-1"].size(), 2u) << batches.dump();
    EXPECT_EQ(batches["restore-1"][0], json::parse(R"(["STARTED", "0/0", "909"])"));
    EXPECT_EQ(batches["restore-1"][1][0], "COMPLETED");
    EXPECT_EQ(newestRestoreRow()->restoreBatchStatus, "COMPLETED");
    EXPECT_EQ(downloads(), 1u);
    // Every restored file is below the destination folder.
    std::size_t restored = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(destination)) {
        if (!e.is_regular_file()) continue;
        ++restored;
        EXPECT_EQ(testing::readFile(e.path()), "hello") << e.path();
    }
    EXPECT_EQ(restored, 1u);
    const std::string folder = (destination / "Daily" / "Docs").string();
    EXPECT_EQ(scripts.all(),
              (std::vector<std::string>{"preRestoreF", "postRestoreF -myPath=" + folder + "/ -timeStamp=1700000000"}));
}

TEST_F(CommandListenerTest, EachPathStartsAfreshAndAFailedPathSkipsOnlyItsOwnScript) {
    int n = 0;
    download = [&n](const std::string&, RestoreElement&) { return ++n == 1 ? 204 : 4; };
    startListener();
    const std::string request = R"({"action": "RESTORE", "deviceUUID": "dev-1", "destinationPath": "/tmp/dest",
        "paths": [{"isFolder": "false", "path": "/home/alice/a.txt"}, {"isFolder": "false", "path": "/home/alice/b.txt"}]})";
    EXPECT_EQ(ask(request), "200");
    ASSERT_TRUE(awaitRestoreEnd());
    const json batches = restoreBatches();
    ASSERT_EQ(batches.size(), 2u) << batches.dump();
    EXPECT_EQ(batches["restore-1"][1][0], "FAILED");
    EXPECT_EQ(batches["restore-2"][1][0], "COMPLETED");
    EXPECT_EQ(scripts.all(),
              (std::vector<std::string>{"preRestoreF", "preRestoreF", "postRestoreF -myPath=/tmp/dest/ -timeStamp="}));
}

TEST_F(CommandListenerTest, WithoutExternalStorageNothingIsDownloadedAndThePathFails) {
    SettingHelper::setIsExternalStorageSelected("false");
    startListener();
    EXPECT_EQ(ask(R"({"action": "RESTORE", "deviceUUID": "dev-1", "destinationPath": "/tmp/dest",
        "paths": [{"isFolder": "false", "path": "/home/alice/a.txt"}]})"),
              "200");
    ASSERT_TRUE(awaitRestoreEnd());
    EXPECT_EQ(downloads(), 0u);
    EXPECT_EQ(restoreBatches()["restore-1"][1][0], "FAILED");
    EXPECT_EQ(newestRestoreRow()->restoreBatchStatus, "FAILED");
}

TEST_F(CommandListenerTest, ASecondRestoreWhileOneRunsGetsSixHundredOne) {
    Gate gate;
    download = [&gate](const std::string&, RestoreElement&) {
        gate.pass();
        return 4;
    };
    startListener();
    const std::string request = R"({"action": "RESTORE", "deviceUUID": "dev-1", "isDeviceLevel": "true"})";
    EXPECT_EQ(ask(request), "200");
    EXPECT_EQ(ask(request), "601");
    ASSERT_TRUE(gate.awaitReached());
    EXPECT_EQ(ask(R"({"action": "ISRESTORERUNNING"})"), "601");
    gate.release();
    ASSERT_TRUE(awaitRestoreEnd());
    EXPECT_EQ(restoreBatches()["restore-1"][1][0], "COMPLETED");
}

TEST_F(CommandListenerTest, ARestoreWithoutPathsIsRefusedBeforeItStarts) {
    startListener();
    EXPECT_EQ(ask(R"({"action": "RESTORE", "deviceUUID": "dev-1"})"), "400");
    EXPECT_TRUE(stillAnswers());
    EXPECT_FALSE(NotificationHelper::isRestoreStarted());
    EXPECT_TRUE(restoreBatches().empty());
}

TEST_F(CommandListenerTest, ABatchTheServerDoesNotOpenLeavesTheActivityRowAlone) {
    cloud().setRoutes({{.method = "POST", .path = "/ossory/cloud/acme/backupBatch/save", .reply = {.status = 500}}});
    CommandRestore restore;
    EXPECT_EQ(restore.restoreBatchInitiated("STARTED", Text(""), Text("0/0")), CommandRestore::NO_BATCH);
    SettingHelper::setIsExternalStorageSelected("false");
    restore.initiateRestore(json::parse(R"({"deviceUUID": "dev-1", "paths": [{"path": "/home/alice/a.txt"}]})"));
    EXPECT_FALSE(newestRestoreRow().has_value());
}

TEST_F(CommandListenerTest, CommandsFromAnotherUserAreRefusedUnreadAndDoNothing) {
    if (!testing::OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    SettingHelper::setIsEnableBackupPolicy("true");
    addBackupFolder("/home/alice/Documents");
    startListener();
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    const auto theirs = dir / "theirs";
    std::filesystem::create_directories(theirs);
    const std::string requests[] = {
        R"({"action": "BACKUP", "type": "FULL", "containerName": "home"})",
        R"({"action": "RESTORE", "isDeviceLevel": "true", "deviceUUID": "dev-1", "destinationPath": ")" +
            theirs.string() + "\"}",
        R"({"action": "RESTORE", "deviceUUID": "dev-1", "paths": [{"isFolder": "false", "path": "/home/a/x.txt"}]})",
        R"({"action": "REFRESHPOLICY"})",
        R"({"action": "STOPBACKUP"})",
        R"({"action": "ISRESTORERUNNING"})",
        R"({"action": "EXIT"})",
        R"({"action": "DECOUPLE"})",
        R"({"action": "ISRESTORERUNNING", "pad": ")" + std::string(100000, 'x') + "\"}",
    };
    logging::Capture capture;
    for (const std::string& request : requests) {
        SCOPED_TRACE(request.substr(0, 80));
        testing::OtherUserClient other;
        other.start(port, testing::OtherUserClient::zmtpRequest(request), scaled(5s));
        EXPECT_EQ(other.finish(scaled(10s)), testing::OtherUserClient::Result::ClosedSilent);
        // The listener goes on serving its own user.
        EXPECT_TRUE(stillAnswers());
    }
    EXPECT_TRUE(calls.all().empty());
    EXPECT_EQ(NotificationHelper::getBackupStatus(), 0);
    EXPECT_EQ(NotificationHelper::getServerBackupType(), "");
    EXPECT_FALSE(NotificationHelper::isRestoreStarted());
    EXPECT_FALSE(NotificationHelper::restoreFinished.load());
    EXPECT_TRUE(restoreBatches().empty());
    EXPECT_EQ(downloads(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(theirs));
    for (const auto& r : cloud().requests()) EXPECT_EQ(r.path.find("decoupled"), std::string::npos) << r.path;
    // Short lines that tell every refused connection (the first at once, the
    // others of the minute as a count, the last of them when the listener
    // stops), none of the request.
    listener->stop();
    std::size_t refusals = 0;
    std::vector<std::string> told;
    for (const auto& line : capture.lines()) {
        EXPECT_LT(line.text.size(), 300u) << line.text.substr(0, 300);
        for (const char* word : {"BACKUP", "RESTORE\"", "REFRESHPOLICY", "EXIT", "DECOUPLE", "xxxxxxxx"}) {
            EXPECT_EQ(line.text.find(word), std::string::npos) << line.text;
        }
        refusals += line.text.find("of uid 65534 refused: only uid 0 may use this port") != std::string::npos;
        told.push_back(line.text);
    }
    EXPECT_GE(refusals, 1u);
    EXPECT_EQ(testing::refusalsTold(told), std::size(requests)) << capture.joined();
}

TEST_F(CommandListenerTest, ALongRequestIsLoggedCutToItsHead) {
    startListener();
    logging::Capture capture;
    const std::string pad(500000, 'x');
    EXPECT_EQ(ask(R"({"action": "ISRESTORERUNNING", "pad": ")" + pad + "\"}"), "200");
    EXPECT_EQ(ask(R"({"action": "RESTORE", "deviceUUID": "dev-1", "isDeviceLevel": "true", "pad": ")" + pad + "\"}"),
              "200");
    ASSERT_TRUE(awaitRestoreEnd());
    std::size_t logged = 0;
    for (const auto& line : capture.lines()) {
        if (line.logger != "CommandListenerService") continue;
        EXPECT_LE(line.text.size(), 512u) << line.text.substr(0, 200);
        logged += line.text.size();
    }
    EXPECT_TRUE(capture.containsFragment("Recived request JSON: {\"action\""));
    EXPECT_LT(logged, 20000u);
}

TEST_F(CommandListenerTest, APortAnotherAgentHoldsIsSaidLoudlyAndTheSecondRunsWithoutAListener) {
    startListener();
    const std::string port = endpoint.substr(std::string("tcp://127.0.0.1:").size());
    logging::Capture capture;
    CommandListenerService second{CommandListenerService::Neighbours{}};
    second.start(port);
    EXPECT_EQ(second.endpoint(), "");
    EXPECT_TRUE(capture.containsFragment("THE COMMAND LISTENER IS OFF: port " + port + " on 127.0.0.1"));
    EXPECT_TRUE(stillAnswers());
}

TEST_F(CommandListenerTest, ARestoreDestinationMustBeTheUsersOwnOrAWritableSharedFolder) {
    const auto own = dir / "own";
    std::filesystem::create_directories(own / "sub");
    testing::writeFile(dir / "file", "x");
    std::filesystem::create_symlink(own, dir / "linkToOwn");
    const uid_t me = ::geteuid();
    struct Case {
        std::string destination;
        bool ok;
    };
    std::vector<Case> cases = {
        {own.string(), true},
        {(own / "sub").string(), true},
        {(own / "new" / "deeper").string(), true},
        {(dir / "linkToOwn" / "new").string(), true},
        {(dir / "file").string(), false},
        {(dir / "file" / "below").string(), false},
    };
    if (testing::OtherUserClient::possible()) {
        // A folder of another user, reached directly, below it, or through a link.
        const auto theirs = dir / "theirs";
        std::filesystem::create_directories(theirs);
        ASSERT_EQ(::chown(theirs.c_str(), testing::OtherUserClient::UID, testing::OtherUserClient::UID), 0);
        std::filesystem::create_symlink(theirs, own / "linkToTheirs");
        cases.push_back({theirs.string(), false});
        cases.push_back({(theirs / "new").string(), false});
        cases.push_back({(own / "linkToTheirs").string(), false});
        cases.push_back({(own / "linkToTheirs" / "new").string(), false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        EXPECT_EQ(CommandRestore::checkDestination(c.destination, me).empty(), c.ok)
            << CommandRestore::checkDestination(c.destination, me);
    }
}

}  // namespace
}  // namespace quillon
