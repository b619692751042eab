/*
 * Runs a whole launcher inside the test process and judges it by its ordered log lines, the files
 * it leaves and the codes it returns. A test prepares a profile, starts main() on the runner
 * thread and either waits for the tray or joins the thread when no tray is expected. Settings and
 * restore state are process-wide, so what a test prepares must be in place before the launcher
 * thread starts. Once the tray is up, that thread stays in the tray's loop until closeTray() or
 * the launcher's control ends it.
 */
#include <algorithm>
#include <filesystem>
#include <regex>

#include "LauncherFixture.h"
#include "db/ActivityHistoryDAO.h"
#include "db/DatabaseBootstrap.h"
#include "db/DbTestSupport.h"
#include "db/Sqlite.h"
#include "model/PropertyHelper.h"
#include "settings/SharedPreferences.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testing::scaled;

// Adds two tools to the fixture: marked databases, which show whether a file survived a start, and
// an ordered search through the log lines.
class LauncherStartTest : public testing::LauncherFixture {
  protected:
    // The first six files are those deleted before a fresh registration and the last five are
    // kept; the tests below rely on that split.
    static std::vector<stdfs::path> allDatabases(const DatabaseFiles& files) {
        return {files.downloadTableDb, files.activityDb,    files.uploadTableDb, files.imageTableHistoryDb,
                files.backUpDb,        files.syncDb,        files.folderDb,      files.syncedFilesDb,
                files.mediaDb,         files.backUpCrawlDb, files.dodTableDb};
    }
    // A database of an earlier registration: a sound file with a table of its own.
    static void oldDatabase(const stdfs::path& file) {
        // The file may be left from an earlier round of a loop, and creating the same table twice
        // would fail.
        stdfs::remove(file);
        db::Db::open(file, db::OpenMode::CreateIfMissing, 5s).exec("create table old_registration (x integer);");
    }
    // Existence alone proves nothing, since a file deleted and built anew would exist too. The
    // marker table shows that it is still the database planted by oldDatabase().
    static bool isOldDatabase(const stdfs::path& file) {
        if (!stdfs::exists(file)) return false;
        return testing::tableNames(file).count("old_registration") == 1;
    }
    // True when `expected` appears in `lines` in this order (other lines between).
    static ::testing::AssertionResult inOrder(const std::vector<std::string>& lines,
                                              const std::vector<std::string>& expected) {
        // The search position moves only forward. With the lines b, a and the expected a, b, "a"
        // is found second, nothing is left in which to find "b", and the check fails.
        auto at = lines.begin();
        for (const auto& want : expected) {
            at = std::find(at, lines.end(), want);
            if (at == lines.end()) {
                std::string all;
                for (const auto& l : lines) all += "\n  " + l;
                return ::testing::AssertionFailure() << "missing or out of order: \"" << want << "\" in" << all;
            }
            // Stepping past the match means that a text expected twice needs two lines in the log.
            ++at;
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(LauncherStartTest, ARegisteredAgentStartsInTheFixedOrder) {
    registeredProfile();
    startLauncher();
    // The fake tray logs its line before it wakes this wait, so the start-up lines up to "seam
    // loadSystemTray" can be read from here on.
    ASSERT_TRUE(tray->awaitUp());
    // The address refresh and the listener follow the white-label file the
    // process read first.
    const auto& whiteLabel = PropertyHelper::values();
    // The list is built in start-up order because inOrder() compares positions. The backup timer
    // is left out: it is armed on the worker, and its line may fall before or after the tray's.
    std::vector<std::string> expected = {"Application started", "arg lngth 0", "Loading UI",
                                         "Registration Id is not null", "Crawl Started"};
    for (const char* line :
         {"Started crawl for sync and backup", "Creating user validity file", "seam refreshDirectory",
          "seam startDirectoryListener", "Corvana directory listner started", "seam initiateBackupPolicyTimer",
          "seam initiateStatisticsTimer", "The start's server steps run in the background",
          "seam initiateSyncPolicyTimer", "seam initiateSyncTimer", "Initiated Sync Timer",
          "Starting Activity Timer"}) {
        expected.push_back(line);
    }
    // The listener's four lines are expected only when the white-label values enable it, and the
    // port in them comes from the same values.
    if (whiteLabel.commandListenerEnabled()) {
        for (const std::string& line :
             {std::string("before server listner"), "PORT " + whiteLabel.AGENT_LISTNER_PORT,
              "seam listener " + whiteLabel.AGENT_LISTNER_PORT, std::string("after server listner")}) {
            expected.push_back(line);
        }
    }
    expected.push_back("Load SystemTrayUI");
    expected.push_back("seam loadSystemTray");
    EXPECT_TRUE(inOrder(startLines(), expected));
    // The steps that ask a server run on a worker, in their own order: the
    // user name, the cloud address, the backup timer with its policy question.
    ASSERT_TRUE(testing::eventually([&] { return logs.contains("Initiated BackUp Timer"); }, 5000ms));
    std::vector<std::string> serverSteps = {"The start's server steps run in the background"};
    // Without a main domain no address refresh is expected; the user name and the backup timer do
    // not depend on it.
    if (!whiteLabel.MAIN_KDMX_DOMAIN.empty()) serverSteps.push_back("seam updateCloudAddress");
    serverSteps.push_back("seam initiateBackUpTimer");
    serverSteps.push_back("Initiated BackUp Timer");
    EXPECT_TRUE(inOrder(startLines(), serverSteps));
    // The profile was registered as "alice"; the fixture's server answer has replaced that name by
    // the time the worker's last line is logged.
    EXPECT_EQ(SettingHelper::getUserName(), Text("server-alice"));
    EXPECT_TRUE(stdfs::exists(SettingHelper::createUserValidityFilePath()));
    // The marker holds the folder above the sync folder: the home folder, without "/Corvana".
    EXPECT_EQ(testing::readFile(product() + "/settings/CorvanaFolderPath.txt"), fake.home);
    EXPECT_TRUE(platform::agentIsRunning(product() + "/CorvanaMain.lock"));

    // The launcher's own timers: the update check after 60 s, the clean-up
    // after 120 s, then every 4 hours and every day.
    ASSERT_TRUE(clock->awaitSleeperAt(60s, scaled(5000ms)));
    ASSERT_TRUE(clock->awaitSleeperAt(120s, scaled(5000ms)));
    clock->advanceTo(ManualTimerClock::TimePoint{} + 60s);
    // The next sleeper, at 60 s + 4 h = 14,460 s, shows that the first update check has run and
    // the timer has gone back to sleep, so its log line can be checked without a race.
    ASSERT_TRUE(clock->awaitSleeperAt(60s + 4h, scaled(5000ms)));
    EXPECT_TRUE(logs.contains("No Product version"));
    // The clock stands at 60 s and the clean-up is due at 120 s, so the two timers are shown to be
    // independent.
    EXPECT_FALSE(logs.contains("Cleaning activity history"));
    clock->advanceTo(ManualTimerClock::TimePoint{} + 120s);
    ASSERT_TRUE(clock->awaitSleeperAt(120s + 24h, scaled(5000ms)));
    EXPECT_TRUE(logs.contains("Cleaning activity history"));

    // closeTray() joins the launcher's thread, so the closing lines are complete and the return
    // code can be read.
    EXPECT_EQ(closeTray(), 0);
    EXPECT_TRUE(inOrder(startLines(), {"seam tray closed", "stop Timers", "After starting UI", "Exiting"}));
    EXPECT_TRUE(clock->sleepers().empty()) << "the launcher's timers are cancelled";
    // On a normal end main() returns its code, and the process end seam is not asked for anything.
    EXPECT_TRUE(end->codes().empty()) << "the caller ends the process";
}

TEST_F(LauncherStartTest, WithoutABackupPolicyOnlyThreeSeamTimersAreArmed) {
    // The fixture's initiateSettings reads this member on the launcher's thread, so it has to be
    // set before the start.
    backupPolicy = Text("false");
    registeredProfile();
    startLauncher();
    ASSERT_TRUE(tray->awaitUp());
    // The backup timer is armed on the worker; counting before this line appears could miss it.
    ASSERT_TRUE(testing::eventually([&] { return logs.contains("Initiated BackUp Timer"); }, 5000ms));
    const auto lines = startLines();
    for (const char* absent : {"seam initiateBackupPolicyTimer", "seam initiateStatisticsTimer"}) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), absent), 0) << absent;
    }
    for (const char* armed : {"seam initiateBackUpTimer", "seam initiateSyncPolicyTimer", "seam initiateSyncTimer"}) {
        // A count of exactly one also catches a timer that is armed twice, which an ordered search
        // would let through.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), armed), 1) << armed;
    }
    EXPECT_EQ(closeTray(), 0);
}

// No window action is set, so the fake window returns at once with the device still unregistered.
// The tray is never loaded, and the thread can be joined without closing it.
TEST_F(LauncherStartTest, AnUnregisteredAgentWhoseWindowClosesEndsWithNothingArmed) {
    ASSERT_TRUE(WindowsSettingsHelper::initiateSettings());
    // Old databases go before the registration window; the others stay.
    const auto files = SettingHelper::databaseFiles();
    for (const auto& file : allDatabases(files)) oldDatabase(file);
    startLauncher();
    runner.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(inOrder(startLines(), {"Loading UI", "Deleting Old databases If Present", "seam loadRegistrationUI",
                                       "Registration complete", "stop Timers", "After starting UI", "Exiting"}));
    // These are the first six of allDatabases(); after this run they must be gone, not merely
    // emptied or rebuilt.
    for (const auto& gone : {files.downloadTableDb, files.activityDb, files.uploadTableDb, files.imageTableHistoryDb,
                             files.backUpDb, files.syncDb}) {
        EXPECT_FALSE(stdfs::exists(gone)) << gone;
    }
    for (const auto& kept :
         {files.folderDb, files.syncedFilesDb, files.mediaDb, files.backUpCrawlDb, files.dodTableDb}) {
        // The marker table has to be there still, so a kept database that was replaced by a new
        // one fails as well.
        EXPECT_TRUE(isOldDatabase(kept)) << kept;
    }
    const auto lines = startLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Crawl Started"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "seam loadSystemTray"), 0);
    EXPECT_TRUE(clock->sleepers().empty());
}

// A settings file that exists but cannot be read is no fresh profile: the
// window opens with every database kept, and the file is named in the log.
TEST_F(LauncherStartTest, AnUnreadableSettingsFileKeepsEveryDatabase) {
    // A readable settings file is written beside the profile first, so that the truncated case can
    // be cut from real encrypted content, five bytes short.
    const auto whole = dir / "whole";
    ASSERT_TRUE(SharedPreferences(whole).setData({{"cloud_name", Text("acme")}, {"user_name", Text("alice")}}));
    const std::string encrypted = testing::readFile(whole);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"garbage", std::string(300, '\x5a')},
        {"truncated", encrypted.substr(0, encrypted.size() - 5)},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        logs.clear();
        // The settings live in static state that outlasts a launcher. Without this, values from
        // the round before could stand in for the file that cannot be read.
        SettingHelper::restoreInitialValues();
        // The broken file of the previous round has to go, or the preparation below would meet it
        // instead of starting fresh.
        stdfs::remove(userFile());
        ASSERT_TRUE(WindowsSettingsHelper::initiateSettings());
        const auto files = SettingHelper::databaseFiles();
        for (const auto& file : allDatabases(files)) oldDatabase(file);
        // The broken content is written last, after the preparation has used the settings, so the
        // launcher's own start is the first to read it.
        testing::writeFile(userFile(), content);
        bool windowShown = false;
        // The flag is local to the round. The thread is joined before the round ends and the next
        // round sets a new action, so the reference is not used after the flag is gone.
        registration->onWindow = [&] { windowShown = true; };
        startLauncher();
        runner.join();
        launcher.reset();
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(windowShown);
        for (const auto& file : allDatabases(files)) EXPECT_TRUE(isOldDatabase(file)) << file;
        // The file is left byte for byte as it was, neither repaired nor overwritten with
        // defaults.
        EXPECT_EQ(testing::readFile(userFile()), content);
        EXPECT_TRUE(logs.containsFragment("The settings file " + userFile().string() + " cannot be read"));
        EXPECT_TRUE(logs.containsFragment("The local databases are kept until this device is registered again"));
        const auto lines = startLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Deleting Old databases If Present"), 0);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Crawl Started"), 0);
    }
}

// A database that fails its check at start is set aside under a dated name
// and built anew; the user is told once, when the tray is up.
TEST_F(LauncherStartTest, ADamagedDatabaseIsSetAsideAndBuiltAnewAtStart) {
    registeredProfile();
    const auto files = SettingHelper::databaseFiles();
    // Text of this kind has no SQLite header, so the file cannot be opened as a database.
    testing::writeFile(files.syncDb, std::string(8192, 'x'));
    startLauncher();
    ASSERT_TRUE(tray->awaitUp());
    std::vector<stdfs::path> setAside;
    for (const auto& entry : stdfs::directory_iterator(files.baseDb)) {
        // The search takes any suffix after the prefix, so a second copy is counted even if its
        // name is malformed; the exact form is checked separately below.
        if (entry.path().filename().string().starts_with("SycnDB.corrupt-")) setAside.push_back(entry.path());
    }
    ASSERT_EQ(setAside.size(), 1u);
    // Eight digits, a hyphen and six digits are required, as in SycnDB.corrupt-20240131-093000.
    EXPECT_TRUE(std::regex_match(setAside[0].filename().string(), std::regex(R"(SycnDB\.corrupt-\d{8}-\d{6})")));
    // The damaged bytes are moved aside unchanged, so nothing in them is lost by the rebuild.
    EXPECT_EQ(testing::readFile(setAside[0]), std::string(8192, 'x'));
    // A table of the regular schema shows that the new file was built, not just created empty.
    EXPECT_EQ(testing::tableNames(files.syncDb).count("SYNC_POLICY"), 1u);
    EXPECT_TRUE(logs.containsFragment("The database " + files.syncDb.string() + " is damaged"));
    EXPECT_TRUE(logs.containsFragment("Told the user: The local database SycnDB was damaged and has been rebuilt"));
    EXPECT_EQ(closeTray(), 0);
}

// The previous sync's snapshot is checked at start as the fixed files are: a
// damaged one is set aside under a dated name and leaves the snapshot
// register, and the user is told the next sync deletes nothing.
TEST_F(LauncherStartTest, ADamagedSnapshotIsSetAsideAtStartAndTheUserIsTold) {
    registeredProfile();
    const auto files = SettingHelper::databaseFiles();
    // SQLite creates a missing database file but not its folder, and no start has made the folder
    // yet.
    stdfs::create_directories(files.baseDb);
    const std::string snapshot = "ImageTable1700000000000";
    // The snapshot is found through its row in this register, so the row and the damaged file
    // below are planted under the same name.
    db::Db::open(files.imageTableHistoryDb, db::OpenMode::CreateIfMissing, 5s)
        .exec("create table ImageTableHistory (name text); insert into ImageTableHistory values ('" + snapshot + "');");
    testing::writeFile(files.baseDb / snapshot, std::string(8192, 'x'));
    startLauncher();
    ASSERT_TRUE(tray->awaitUp());
    std::vector<std::string> setAside;
    for (const auto& entry : stdfs::directory_iterator(files.baseDb)) {
        // The bare snapshot name matches this prefix too. A single entry that also fits the dated
        // pattern therefore proves that the original name is gone.
        if (entry.path().filename().string().starts_with(snapshot))
            setAside.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(setAside.size(), 1u);
    EXPECT_TRUE(std::regex_match(setAside[0], std::regex(snapshot + R"(\.corrupt-\d{8}-\d{6})")));
    auto names = db::Db::open(files.imageTableHistoryDb, db::OpenMode::ExistingOnly, 5s)
                     .prepare("select count(*) from ImageTableHistory");
    // A count query yields one row even for an empty table, so the step must succeed and the zero
    // shows that the row was removed.
    ASSERT_TRUE(names.step());
    EXPECT_EQ(names.getInt64(0), 0);
    EXPECT_TRUE(logs.containsFragment(std::string("Told the user: ") + DAMAGED_SNAPSHOT_NOTICE));
    EXPECT_EQ(closeTray(), 0);
}

// The user's folders come with the registration: none while the login
// window waits, the sync folder and the media folders of the home folder
// once the device is registered.
TEST_F(LauncherStartTest, TheUsersFoldersAreMadeOnceTheDeviceIsRegistered) {
    const std::vector<std::string> folders = {"Corvana", "Music", "Pictures", "videos"};
    // Names are returned in the order of the folders list, so the result can be compared with the
    // whole list directly.
    const auto present = [&] {
        std::vector<std::string> found;
        for (const auto& name : folders)
            if (stdfs::is_directory(fake.home + "/" + name)) found.push_back(name);
        return found;
    };
    ASSERT_TRUE(WindowsSettingsHelper::initiateSettings());
    // The optional tells a window that never opened (no value) from one that opened while no
    // folder existed (an empty list).
    std::optional<std::vector<std::string>> beforeLogin;
    registration->onWindow = [&] {
        beforeLogin = present();
        // Registering inside the window action, after the look at the folders, lets the same start
        // go on as a registered agent.
        registeredProfile();
    };
    startLauncher();
    ASSERT_TRUE(tray->awaitUp());
    // The value was written on the launcher's thread; waiting for the tray orders that write
    // before this read.
    ASSERT_TRUE(beforeLogin);
    EXPECT_EQ(*beforeLogin, std::vector<std::string>{});
    EXPECT_EQ(present(), folders);
    EXPECT_EQ(closeTray(), 0);
}

// A sync folder synced before and gone now (its disk not mounted) is not
// made again empty; the media folders are.
TEST_F(LauncherStartTest, ASyncedFolderThatIsGoneIsNotMadeAgain) {
    registeredProfile();
    stdfs::create_directories(*SettingHelper::getBaseDBUrl());
    // This file in the database folder marks the sync folder as synced before. Without it the
    // missing folder would be made, as in the test above.
    testing::writeFile(stdfs::path(*SettingHelper::getBaseDBUrl()) / "syncFolder", "1 2 3\n");
    startLauncher();
    ASSERT_TRUE(tray->awaitUp());
    EXPECT_FALSE(stdfs::exists(fake.home + "/Corvana"));
    for (const char* media : {"Music", "Pictures", "videos"})
        EXPECT_TRUE(stdfs::is_directory(fake.home + "/" + media)) << media;
    EXPECT_TRUE(logs.containsFragment("The sync folder " + fake.home + "/Corvana is missing; not made again"));
    EXPECT_EQ(closeTray(), 0);
}

// One call of main() covers both halves: when the window returns and the device is registered, the
// start continues to the crawl and the tray.
TEST_F(LauncherStartTest, ARegistrationInTheWindowStartsTheAgent) {
    ASSERT_TRUE(WindowsSettingsHelper::initiateSettings());
    registration->onWindow = [this] { registeredProfile(); };
    startLauncher();
    ASSERT_TRUE(tray->awaitUp());
    EXPECT_TRUE(inOrder(startLines(),
                        {"seam loadRegistrationUI", "Registration complete", "Crawl Started", "Load SystemTrayUI"}));
    EXPECT_EQ(closeTray(), 0);
}

// The words of the command line, in this process (the same table runs as
// processes in the agent process test).
TEST_F(LauncherStartTest, TheSilentFormNeedsACloudNameAndAnAlias) {
    struct Case {
        std::vector<std::string> args;
        int code;
        bool silent;
        const char* certName;
    };
    // One word or two are refused with code 1. With four words the third, "a", becomes the
    // certificate name, and the extra "z" does no harm.
    const std::vector<Case> cases = {
        {{"silent"}, 1, false, ""},
        {{"silent", "c"}, 1, false, ""},
        {{"silent", "c", "a", "z"}, 0, true, "a"},
    };
    // The silent run registers the device; the next start runs it.
    registration->onSilentRun = [this]() -> std::optional<std::string> {
        SettingHelper::setCloudName(Text("c"));
        SettingHelper::setCorvanaSyncFolder(Text(fake.home + "/Corvana"));
        SettingHelper::createTokenFile("token-of-the-device");
        return std::nullopt;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size());
        logs.clear();
        ASSERT_TRUE(WindowsSettingsHelper::initiateSettings());
        startLauncher(c.args);
        // Joining without closing the tray works because even the successful silent run ends after
        // registering and does not load the tray.
        runner.join();
        EXPECT_EQ(code, c.code);
        // The comparison works both ways: a refused form must log the exception, and an accepted
        // one must not.
        EXPECT_EQ(logs.containsFragment("Exception in Main : "), c.code == 1);
        EXPECT_EQ(launcher->isSilent(), c.silent ? "silent" : "");
        EXPECT_EQ(launcher->certName(), c.certName);
        if (c.silent) {
            // The token is looked up before the silent run creates it, so it is reported absent
            // here.
            EXPECT_TRUE(logs.contains("SettingHelper.readTokenFromFile()    :: absent"));
            EXPECT_TRUE(logs.contains("Started Registration"));
        } else {
            EXPECT_FALSE(logs.contains("Loading UI"));
        }
        // The process does not really end, so the handlers are run by hand; releasing the lock
        // file is one of their tasks.
        agentExit->runExitHandlers();
        EXPECT_FALSE(stdfs::exists(product() + "/CorvanaMain.lock")) << "released";
        launcher.reset();
        // The next round's options() hands this object to a new launcher, which then does not
        // share exit handlers with the finished one.
        agentExit = std::make_shared<AgentExit>(end);
    }
}

// With a token already stored, the silent form skips no part of the normal start and stays in the
// tray. The log may say that a token is present but must not contain its text.
TEST_F(LauncherStartTest, TheSilentStartLogsNoToken) {
    registeredProfile();
    startLauncher({"silent", "acme", "alias"});
    ASSERT_TRUE(tray->awaitUp());
    EXPECT_TRUE(logs.contains("SettingHelper.readTokenFromFile()    :: present"));
    EXPECT_FALSE(logs.containsFragment("token-of-the-device"));
    EXPECT_EQ(closeTray(), 0);
    EXPECT_TRUE(logs.contains("After starting UI silently"));
}

TEST_F(LauncherStartTest, FailedSettingsTakeNoLockAndEndWithOne) {
    // The profile folder lies below a file: nothing can be created.
    std::error_code ec;
    // A plain file now stands where the folder was, and no folder can be created below a file.
    stdfs::remove_all(fake.appData, ec);
    testing::writeFile(fake.appData, "a file");
    logs.clear();
    launcher = std::make_unique<QuillonLauncher>(options());
    // main() is called on the test's own thread because it returns before any tray loop could
    // block it.
    EXPECT_EQ(launcher->main({}), 1);
    EXPECT_TRUE(logs.contains("Error in  initialize settings"));
    EXPECT_FALSE(logs.contains("Application started"));
}

TEST_F(LauncherStartTest, TheControlEndsTheTrayLoopInOrder) {
    registeredProfile();
    startLauncher();
    ASSERT_TRUE(tray->awaitUp());
    // The control is used from the test's thread while main() is held in the tray's loop, as a
    // menu or a remote command would find it.
    auto& control = launcher->control();
    EXPECT_TRUE(control.startBackup());
    EXPECT_TRUE(control.startSync());
    control.stopBackup();
    control.refreshPolicies();
    // The restore state is read from the process-wide notification helper, so setting it here is
    // enough; no restore has to run.
    NotificationHelper::setRestoreStarted(true);
    NotificationHelper::setFileBeingRestored(Text("/x/report.pdf"));
    const RestoreState restore = control.restoreState();
    EXPECT_TRUE(restore.started);
    EXPECT_EQ(restore.fileBeingRestored, "/x/report.pdf");
    // Exit only ends the loop; the join then waits for main() to stop the timers and return 0.
    control.exit();
    runner.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(inOrder(startLines(), {"seam startBackupNow", "seam startSyncNow", "seam stopBackupRun",
                                       "seam refreshPolicies", "seam tray closed", "stop Timers", "Exiting"}));
    // An agent not yet registered would be waiting in its login window instead.
    EXPECT_TRUE(inOrder(startLines(), {"seam refreshPolicies", "seam endRegistrationUI"}));
}

TEST_F(LauncherStartTest, DecoupleRunsTheAgentsHooksInOrderAndEndsWith20001) {
    registeredProfile();
    startLauncher();
    ASSERT_TRUE(tray->awaitUp());
    // This marker is planted by hand so that its removal below proves something.
    testing::writeFile(product() + "/settings/SyncedFilesPaths.txt", "x");
    // The start-up lines are dropped, so the order checked below comes from the decoupling alone.
    logs.clear();
    launcher->control().decouple();
    EXPECT_TRUE(
        inOrder(startLines(), {"seam stopSync", "seam stopBackup", "stop Timers", "seam disposeSystrayUIShells"}));
    EXPECT_TRUE(logs.contains("Change Acount"));
    // The fake end records the code and returns, which is why the test can go on. The comparison
    // also shows that the end was asked for exactly once.
    EXPECT_EQ(end->codes(), std::vector<int>{20001});
    EXPECT_FALSE(stdfs::exists(product() + "/databases"));
    EXPECT_FALSE(stdfs::exists(product() + "/settings/token.cvs"));
    for (const char* marker : {"SyncedFilesPaths.txt", "CorvanaFolderPath.txt", "UserValidityFile.txt"}) {
        EXPECT_FALSE(stdfs::exists(product() + "/settings/" + marker)) << marker;
    }
    EXPECT_FALSE(stdfs::exists(product() + "/CorvanaMain.lock")) << "the exit handler released the lock";
    EXPECT_TRUE(clock->sleepers().empty()) << "the launcher's timers are cancelled";
    // The tray's loop is still running, because the recorded end did not stop the process, and it
    // is closed here in the normal way.
    EXPECT_EQ(closeTray(), 0);
}

TEST_F(LauncherStartTest, MarkersForASettingsFileWithoutAValidFolder) {
    struct Case {
        const char* name;
        bool nullFolder;
        bool token;
        bool validity;  // "UserValidityFile.txt" afterwards
    };
    const std::vector<Case> cases = {
        {"valid", false, true, true},
        {"no token", false, false, false},
        {"folder null", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The profile is registered again in each round, which restores the folder and the token
        // that an earlier case took away.
        registeredProfile();
        const std::string settings = product() + "/settings/";
        // Both markers are removed first; one left from the round before would hide what this
        // round writes.
        stdfs::remove(settings + "UserValidityFile.txt");
        stdfs::remove(settings + "UserNotValidFile.txt");
        if (c.nullFolder) {
            // An existing validity marker stays: neither branch deletes the other.
            testing::writeFile(settings + "UserValidityFile.txt", "");
            // The word "null" stored as text counts as having no folder, although the setting
            // itself is not empty.
            SettingHelper::setCorvanaSyncFolder(Text("null"));
            ASSERT_TRUE(SettingHelper::applyChangesToSharedPreferences(true));
        }
        if (!c.token) SettingHelper::deleteTokenFile();
        launcher = std::make_unique<QuillonLauncher>(options());
        // The check is called directly, without main(), so no other start-up step can write the
        // markers.
        launcher->validateUserValidity();
        // With the folder null the marker planted above must survive although the user is not
        // valid; with no token none was planted and none may appear.
        EXPECT_EQ(stdfs::exists(settings + "UserValidityFile.txt"), c.validity || c.nullFolder);
        if (!c.validity) {
            EXPECT_EQ(testing::readFile(settings + "UserNotValidFile.txt"), "Not a valid user");
        } else {
            EXPECT_FALSE(stdfs::exists(settings + "UserNotValidFile.txt"));
            EXPECT_EQ(testing::readFile(settings + "UserValidityFile.txt"), "");
        }
    }
}

}  // namespace
}  // namespace quillon
