/*
 * Tests the start of the agent's settings: laying out the paths, creating folders and databases,
 * and loading the saved profile or writing reset values for a fresh one. The first fixture clears
 * the in-memory settings and lets initiateSettings fill them from faked home and application-data
 * folders; the second sets a few paths by hand and calls the folder functions directly. Settings
 * live in static state, so several tests clear memory between two starts to prove that a value
 * came from disk, and put injected steps and install settings back at the end.
 */
#include <set>

#include "SettingsFixture.h"
#include "db/BackupPolicyDAO.h"
#include "db/Sqlite.h"
#include "model/InstallSettings.h"
#include "settings/SharedPreferences.h"
#include "settings/VersionHelper.h"
#include "settings/WindowsSettingsHelper.h"

namespace quillon {
namespace {

using H = SettingHelper;
using testing::writeFile;

class InitiateSettingsTest : public testing::SettingsFixture {
  protected:
    // Replaces the base SetUp instead of extending it, so the paths stay unset until a test runs
    // initiateSettings.
    void SetUp() override { H::restoreInitialValues(); }
    std::string home() const { return fake.home; }
    std::string maker() const { return fake.appData + "/Corvana"; }
};

TEST_F(InitiateSettingsTest, EveryPathIsItsJoinBelowTheApplicationDataFolder) {
    ASSERT_TRUE(WindowsSettingsHelper::initiateSettings());
    // The expected paths are built from the faked folders alone and not from the getters under
    // test, so a wrong base path cannot cancel itself out.
    const std::string product = maker() + "/Quillon";
    const std::string db = product + "/databases";
    struct Case {
        const char* field;
        Text actual;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"userHome", H::getUserHome(), home()},
        {"userAppdataDir", H::getUserAppdataDir(), fake.appData},
        {"corvanaBaseAppDataFolderUrl", H::getCorvanaBaseAppDataFolderUrl(), maker()},
        {"corvanaQuillonAppDataFolderUrl", H::getCorvanaQuillonAppDataFolderUrl(), product},
        {"baseDBUrl", H::getBaseDBUrl(), db},
        {"corvanaScriptsFolder", H::getCorvanaScriptsFolder(), maker() + "/Scripts"},
        {"corvanaVshadowPath", H::getCorvanaVshadowPath(), maker() + "/vshadow"},
        {"snapFolderPath", H::getSnapFolderPath(), maker() + "/Snapshots"},
        {"keystorePath", H::getKeystorePath(), maker() + "/resource/keystore.jks"},
        {"iconPath", H::getIconPath(), maker() + "/folder_icon.ico"},
        {"activityDBUrl", H::getActivityDBUrl(), db + "/ActivityTable"},
        {"folderDBUrl", H::getFolderDBUrl(), db + "/FolderSync"},
        {"syncedFilesDBUrl", H::getSyncedFilesDBUrl(), db + "/SyncedFiles"},
        {"imageTableHistoryDBUrl", H::getImageTableHistoryDBUrl(), db + "/ImageTableHistory"},
        {"downloadTableDBUrl", H::getDownloadTableDBUrl(), db + "/DownloadTable"},
        {"backUpDbUrl", H::getBackUpDbUrl(), db + "/BackupDB"},
        {"mediaDbUrl", H::getMediaDbUrl(), db + "/MediaDB"},
        {"uploadTableDBUrl", H::getUploadTableDBUrl(), db + "/UploadTable"},
        {"dodTableDBUrl", H::getDodTableDBUrl(), db + "/DodTable"},
        {"backUpCrawlDbUrl", H::getBackUpCrawlDbUrl(), db + "/BackupCrawlDB"},
        {"syncDbUrl", H::getSyncdburl(), db + "/SycnDB"},
        {"sharedPreferencesUrl", H::getSharedPreferencesUrl(), product + "/settings/usersettings"},
        {"ipSettingsUrl", H::getIpSettingsUrl(), product + "/settings/ipsettings"},
        {"tokenFileUrl", H::getTokenFileUrl(), product + "/settings/token.cvs"},
        {"updateDownloadURL", H::getUpdateDownloadURL(), product + "/updates"},
        {"uiLockUrl", H::getUiLockUrl(), product + "/CorvanaUI.lock"},
        {"mainLockUrl", H::getMainLockUrl(), product + "/CorvanaMain.lock"},
        {"corvanaTempUploadFolder", H::getCorvanaTempUploadFolder(), product + "/TempUploadFolder"},
        {"corvanaTempDownloadFolder", H::getCorvanaTempDownloadFolder(), product + "/tempDownloadFolder"},
        {"crawlGzipFolder", H::getCrawlGzipFolder(), product + "/requestdata"},
        {"baseChunkFolderUrl", H::getBaseChunkFolderUrl(), product + "/Upload/Chunk"},
        {"osName", H::getOsName(), "Linux(win)"},
    };
    // A failed expectation does not end the loop, so one run reports all wrong paths, each with
    // its field name.
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.field;
}

TEST_F(InitiateSettingsTest, FreshProfileStartsWithFoldersSettingsAndDatabases) {
    // What the user sees in the home folder: its entries but the hidden ones
    // (the application-data folder is below ~/.local).
    const auto visible = [this] {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(home(), ec))
            if (!e.path().filename().string().starts_with(".")) names.insert(e.path().filename().string());
        return names;
    };
    // Gives the comparison a visible entry to start with. A start that added a folder such as
    // Music, or removed Documents, would then change the set.
    std::filesystem::create_directories(home() + "/Documents");
    const auto before = visible();
    EXPECT_TRUE(WindowsSettingsHelper::initiateSettings());
    EXPECT_EQ(visible(), before) << "a start before any registration leaves the home folder as it was";
    for (const char* folder : {"/Quillon/databases", "/Quillon/settings", "/Quillon/updates"}) {
        EXPECT_TRUE(std::filesystem::is_directory(maker() + folder)) << folder;
    }
    EXPECT_TRUE(logs.contains("Settings reset: true"));
    EXPECT_TRUE(logs.contains("Settings initialisation : true"));
    // A reset writes 20 entries to the encrypted user file and 7 to the plain address file. These
    // counts have to follow when a saved entry is added or dropped.
    EXPECT_EQ(SharedPreferences(userFile()).readAllData().size(), 20u);
    EXPECT_EQ(SharedPreferences(addressFile()).readAllDataUnencrypted().size(), 7u);
    // Reset values contain no cloud name, which is how a device without a registration shows in
    // memory.
    EXPECT_EQ(H::getCloudName(), std::nullopt);

    // The tables of each file exist, so the policy read found an empty table
    // (no policy: flag absent) instead of failing.
    const std::string db = maker() + "/Quillon/databases/";
    const std::vector<std::pair<std::string, std::string>> tables = {
        {"ActivityTable", "ActivityHistory"}, {"BackupDB", "BACKUP_POLICY"},  {"MediaDB", "MKIT"},
        {"BackupCrawlDB", "CRAWLTABLE_"},     {"FolderSync", "FolderSync"},   {"SycnDB", "SYNC_POLICY"},
        {"DownloadTable", "DownloadTable"},   {"UploadTable", "UploadTable"},
    };
    for (const auto& [file, table] : tables) {
        // The mode asks for an existing file, because a file created by this check would hide one
        // that the start had failed to make.
        auto conn = db::Db::open(db + file, db::OpenMode::ExistingOnly, std::chrono::seconds(5));
        // A count gives one row even when nothing matches, so a missing table shows as 0 below and
        // not as a failed step. The name is compared with its letter case, as SQLite does for a
        // plain equals sign.
        auto st = conn.prepare("select count(*) from sqlite_master where type = 'table' and name = ?");
        st.bind(1, table);
        ASSERT_TRUE(st.step()) << file;
        EXPECT_EQ(st.getInt64(0), 1) << file << " " << table;
    }
    EXPECT_EQ(H::getIsVssEnabled(), std::nullopt);
    // Warnings are allowed here; a line at error level or above fails the test.
    for (const auto& line : logs.lines()) {
        EXPECT_LT(line.level, spdlog::level::err) << line.logger << ": " << line.text;
    }
}

// The first start creates the database files, the policy is stored through the DAO, and a second
// start has to bring its flag back into memory.
TEST_F(InitiateSettingsTest, TheStoredPolicysShadowCopyFlagIsReadAtTheNextStart) {
    ASSERT_TRUE(WindowsSettingsHelper::initiateSettings());
    BackupPolicyTO policy;
    policy.policyGroupName = "sales";
    policy.vssEnabled = "true";
    ASSERT_TRUE(BackupPolicyDAOImpl(*H::getBackUpDbUrl()).insertBackupPolicyDetailsToTable(policy));
    // Clears the flag and the paths from memory, so that "true" at the end can only come from the
    // stored policy.
    H::restoreInitialValues();
    // The first start logged a reset for the fresh profile; without this the check for its absence
    // would find that old line.
    logs.clear();
    EXPECT_TRUE(WindowsSettingsHelper::initiateSettings());
    EXPECT_FALSE(logs.containsFragment("Settings reset"));
    EXPECT_EQ(H::getIsVssEnabled(), "true");
}

TEST_F(InitiateSettingsTest, InjectedDatabaseStepsGetTheLayoutsPaths) {
    std::string databasesFolder;
    // The first step receives the databases folder and the second the backup database's path. A
    // wrong path gives "wrong file" as the flag, so the comparison below fails with a telling
    // value.
    WindowsSettingsHelper::setSettingsDatabase(
        {[&](const std::string& folder) { databasesFolder = folder; },
         [](const std::string& backupDb) { return Text(backupDb.ends_with("/BackupDB") ? "true" : "wrong file"); }});
    EXPECT_TRUE(WindowsSettingsHelper::initiateSettings());
    EXPECT_EQ(databasesFolder, maker() + "/Quillon/databases");
    EXPECT_EQ(H::getIsVssEnabled(), "true");
    // The folder itself must exist, since is_empty throws for a missing path; creating folders is
    // thus separate from the injected steps.
    EXPECT_TRUE(std::filesystem::is_empty(databasesFolder)) << "the real steps did not run";
    // The first step refers to a local variable of this test, so it has to be taken out before the
    // test ends.
    WindowsSettingsHelper::setSettingsDatabase({});
}

TEST_F(InitiateSettingsTest, TheDatabaseFilesAreThoseOfTheLayout) {
    const auto previous = std::filesystem::current_path();
    // A database opened under an empty or relative path would land in the working directory.
    // Pointing that at the empty test folder makes such a file visible.
    std::filesystem::current_path(dir.path());
    H::initiateAndCreateDatabases();  // before the start: no paths, no file
    // The working directory belongs to the whole process, so it is put back before an assertion
    // can leave the test early.
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_TRUE(logs.contains("The database paths are not set: no database is created"));

    ASSERT_TRUE(WindowsSettingsHelper::initiateSettings());
    const DatabaseFiles held = H::databaseFiles();
    const DatabaseFiles standard = DatabaseFiles::inFolder(maker() + "/Quillon/databases");
    // Pointers to members let one loop compare the same path in both objects. A path added to
    // DatabaseFiles is not covered until it is listed here.
    const std::vector<std::filesystem::path DatabaseFiles::*> members = {
        &DatabaseFiles::baseDb,        &DatabaseFiles::activityDb,          &DatabaseFiles::folderDb,
        &DatabaseFiles::syncedFilesDb, &DatabaseFiles::imageTableHistoryDb, &DatabaseFiles::downloadTableDb,
        &DatabaseFiles::uploadTableDb, &DatabaseFiles::dodTableDb,          &DatabaseFiles::backUpDb,
        &DatabaseFiles::mediaDb,       &DatabaseFiles::backUpCrawlDb,       &DatabaseFiles::syncDb,
    };
    for (auto member : members) EXPECT_EQ(held.*member, standard.*member);

    // The migrations run on those files: their tables exist, every column
    // added by a migration exists already.
    logs.clear();
    // SQLite reports "duplicate column name" when a column to be added is there already, and "no
    // such table" when the table is missing. The first message therefore proves that a migration
    // reached an existing table.
    H::alterTables();
    EXPECT_TRUE(logs.containsFragment("duplicate column name"));
    EXPECT_FALSE(logs.containsFragment("no such table"));
}

TEST_F(InitiateSettingsTest, ARegisteredProfileLoadsAndReadsTheVersion) {
    // The spaces and the line end are there on purpose: the product version expected below is the
    // bare "1.1501.12".
    writeFile(dir / "version", "  1.1501.12\r\n");
    fake.env["QUILLON_INSTALL_CONFIG"] = (dir / "install.properties").string();
    writeFile(dir / "install.properties", "version.file.agent=" + (dir / "version").string() + "\n");
    // Both the variable and the file it names have to be in place before this reload, which picks
    // up the version file's path for the start.
    InstallSettings::reload();
    SettingHelper::setSharedPreferencesUrl(userFile().string());
    std::filesystem::create_directories(settingsDir());
    // The user file is written encrypted and the address file plain, the same forms in which the
    // tests read them back. With a user file present, the start has to load it instead of
    // resetting.
    ASSERT_TRUE(SharedPreferences(userFile()).setData({{"cloud_name", Text("acme")}, {"uiVersion", Text("2")}}));
    ASSERT_TRUE(SharedPreferences(addressFile()).setDataUnencrypted({{"working_cloud_ip", Text("10.2.2.2")}}));
    EXPECT_TRUE(WindowsSettingsHelper::initiateSettings());
    EXPECT_FALSE(logs.containsFragment("Settings reset"));
    EXPECT_EQ(H::getCloudName(), "acme");
    EXPECT_EQ(H::getCurrentCloudIpAddress(), "10.2.2.2");
    EXPECT_EQ(H::getProductVersion(), "1.1501.12");
    // Install settings are static, so the variable is removed and the values are loaded again to
    // keep this test's version file out of later tests.
    fake.env.erase("QUILLON_INSTALL_CONFIG");
    InstallSettings::reload();
}

TEST_F(InitiateSettingsTest, AnUnreadableUserFileIsKeptNamedAndNotTakenForAFreshProfile) {
    // A registered user's file, encrypted, to cut short.
    const auto whole = dir / "whole";
    ASSERT_TRUE(SharedPreferences(whole).setData(
        {{"cloud_name", Text("acme")}, {"corvana-folder", Text("/home/u/Corvana")}, {"auto_back", Text("true")}}));
    // Taken from a separate file, so that half of a real encrypted profile can be put in place as
    // the truncated case.
    const std::string encrypted = testing::readFile(whole);
    const auto breaksARule = dir / "rule";
    // This file decrypts without trouble, but "yes" is not accepted for auto_back. It must end
    // like a file that cannot be decrypted.
    ASSERT_TRUE(SharedPreferences(breaksARule).setData({{"cloud_name", Text("acme")}, {"auto_back", Text("yes")}}));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"garbage", "definitely not a cipher stream"},
        {"truncated", encrypted.substr(0, encrypted.size() / 2)},
        {"a value that breaks a rule", testing::readFile(breaksARule)},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        // Each case starts with clean memory and an empty log, or the mark and the error line of
        // the case before could satisfy the checks.
        H::restoreInitialValues();
        logs.clear();
        writeFile(userFile(), content);
        // The address file stays readable in all cases, so the address expected at the end shows
        // that it is loaded even when the user file is not.
        writeFile(addressFile(), "working_cloud_ip=10.2.2.2\n");
        EXPECT_TRUE(WindowsSettingsHelper::initiateSettings());
        EXPECT_EQ(testing::readFile(userFile()), content) << "the file stays for a new registration to replace";
        EXPECT_EQ(H::getUnreadableUserSettings(), userFile().string());
        bool named = false;
        for (const auto& line : logs.lines()) {
            // One single line must be at error level, name the file and say that it cannot be
            // read; these parts spread over several lines do not count.
            named |= line.level == spdlog::level::err && line.text.find(userFile().string()) != std::string::npos &&
                     line.text.find("cannot be read") != std::string::npos;
        }
        EXPECT_TRUE(named);
        EXPECT_FALSE(logs.containsFragment("Settings reset"));
        // Not registered, with the values of a reset in memory.
        EXPECT_EQ(H::getCloudName(), std::nullopt);
        EXPECT_EQ(H::getCorvanaSyncFolder(), std::nullopt);
        // The interval of 60 is a reset value: memory gets the defaults although nothing is
        // written over the user file.
        EXPECT_EQ(H::getBackUpIntervalInMins(), 60);
        EXPECT_EQ(H::getCurrentCloudIpAddress(), "10.2.2.2");
    }
    // A missing file is a fresh profile: reset values written, no mark.
    std::filesystem::remove(userFile());
    logs.clear();
    // Memory is not cleared before this start, so the start itself has to remove the unreadable
    // mark that the last case left behind.
    EXPECT_TRUE(WindowsSettingsHelper::initiateSettings());
    EXPECT_TRUE(logs.contains("Settings reset: true"));
    EXPECT_EQ(H::getUnreadableUserSettings(), std::nullopt);
    EXPECT_EQ(SharedPreferences(userFile()).readAllData()["enable_quillon"], "true");
}

TEST_F(InitiateSettingsTest, FoldersThatCannotBeMadeStopTheStart) {
    // A file where the application-data folder should be: the product's
    // folders cannot be created.
    std::filesystem::create_directories(std::filesystem::path(fake.appData).parent_path());
    writeFile(fake.appData, "a file");
    // Set by the injected database step, so it stays false only if the start ends before that
    // step.
    bool versionRead = false;
    WindowsSettingsHelper::setSettingsDatabase({[&](const std::string&) { versionRead = true; }, {}});
    EXPECT_FALSE(WindowsSettingsHelper::initiateSettings());
    EXPECT_TRUE(logs.contains("System info and paths initialisation : false"));
    // A start that fails at its folders must also stop before it writes reset values.
    EXPECT_FALSE(logs.containsFragment("Settings reset"));
    EXPECT_FALSE(versionRead);
    // The injected step holds a reference to versionRead, which ends with this test.
    WindowsSettingsHelper::setSettingsDatabase({});
}

TEST_F(InitiateSettingsTest, AnUnusableCipherStopsTheStartBeforeAnyReset) {
    // A salt that is no 8-byte hexadecimal text: no file could be decrypted,
    // and resetting would unregister the device.
    fake.env["QUILLON_INSTALL_CONFIG"] = writeFile(dir / "install.properties", "settings.cipher.salt=xyz\n").string();
    InstallSettings::reload();
    // The content need not be valid settings: the test only asks that the start leaves it
    // unchanged, byte for byte.
    writeFile(userFile(), "the registered user's settings");
    EXPECT_FALSE(WindowsSettingsHelper::initiateSettings());
    EXPECT_TRUE(logs.containsFragment("The settings cipher does not work"));
    EXPECT_EQ(testing::readFile(userFile()), "the registered user's settings");
    // Without this and the reload, later tests would run with the unusable salt.
    fake.env.erase("QUILLON_INSTALL_CONFIG");
    InstallSettings::reload();
}

TEST_F(InitiateSettingsTest, OperatingSystemNameSentToTheServer) {
    // Linux, Mac OS X and FreeBSD get "(win)" appended. Windows 10 and Darwin, which both contain
    // the letters "win" in some letter case, stay as they are.
    const std::vector<std::pair<std::string, std::string>> cases = {{"Windows 10", "Windows 10"},
                                                                    {"Linux", "Linux(win)"},
                                                                    {"Mac OS X", "Mac OS X(win)"},
                                                                    {"FreeBSD", "FreeBSD(win)"},
                                                                    {"Darwin", "Darwin"}};
    for (const auto& [os, expected] : cases) {
        fake.os = os;
        EXPECT_EQ(WindowsSettingsHelper::getOSType(), expected) << os;
    }
}

// A full start and a commit prepare the files; the shorter start then has to restore the values
// from them.
TEST_F(InitiateSettingsTest, ShellExtensionStartReadsFourValues) {
    ASSERT_TRUE(WindowsSettingsHelper::initiateSettings());
    H::setCloudName(Text("acme"));
    H::setUserName(Text("bob"));
    H::setCorvanaSyncFolder(Text("/home/bob/Corvana"));
    H::setCurrentCloudIpAddress(Text("10.3.3.3"));
    ASSERT_TRUE(H::applyChangesToSharedPreferences(true));
    // Empties memory, so that the four values below have to come from the user file and the
    // address file.
    H::restoreInitialValues();
    EXPECT_TRUE(WindowsSettingsHelper::initiateSettingsForShellExtension());
    EXPECT_EQ(H::getCloudName(), "acme");
    EXPECT_EQ(H::getUserName(), "bob");
    EXPECT_EQ(H::getCorvanaSyncFolder(), "/home/bob/Corvana");
    EXPECT_EQ(H::getCurrentCloudIpAddress(), "10.3.3.3");
    // The token and keystore paths are not among the values saved above; the shorter start has to
    // lay them out itself.
    EXPECT_EQ(H::getTokenFileUrl(), settingsDir() + "/token.cvs");
    EXPECT_EQ(H::getKeystorePath(), maker() + "/resource/keystore.jks");
    // Unlike the full start, which writes reset values when the user file is missing, this one
    // returns false and logs the failure as a decryption exception.
    std::filesystem::remove(userFile());
    EXPECT_FALSE(WindowsSettingsHelper::initiateSettingsForShellExtension());
    EXPECT_TRUE(logs.containsFragment("exception while cipher decryption "));
}

// Runs createFolders without a full start, so the home, database and update paths it works with
// are set by hand after the base SetUp.
class CreateFoldersTest : public testing::SettingsFixture {
  protected:
    void SetUp() override {
        testing::SettingsFixture::SetUp();
        H::setUserHome(fake.home);
        H::setBaseDBUrl(product() + "/databases");
        H::setUpdateDownloadURL(product() + "/updates");
    }
};

TEST_F(CreateFoldersTest, OnlyTheAgentsOwnFoldersAreMadeNotTheUsers) {
    // A file stands where a Corvana folder would go in the home folder. Success below, with the
    // file still in place, shows that no such folder is needed.
    writeFile(fake.home + "/Corvana", "a file, not a folder");
    EXPECT_TRUE(H::createFolders());
    EXPECT_TRUE(logs.contains("Creating  default folders"));
    EXPECT_TRUE(std::filesystem::is_regular_file(fake.home + "/Corvana"));
    for (const char* folder : {"Music", "Pictures", "videos"})
        EXPECT_FALSE(std::filesystem::exists(fake.home + "/" + folder)) << folder;
    EXPECT_TRUE(std::filesystem::is_directory(product() + "/updates"));
}

TEST_F(CreateFoldersTest, AnEntryInAnotherLetterCaseIsReused) {
    std::filesystem::create_directories(dir / "case" / "Updates");
    EXPECT_TRUE(H::createFolder((dir / "case" / "updates").string()));
    // This check relies on a file system that tells letter cases apart; elsewhere "updates" would
    // find the existing "Updates".
    EXPECT_FALSE(std::filesystem::exists(dir / "case" / "updates")) << "Updates is reused for updates";
}

// Removal needs both a matching name and enough age. In the removed cases the name is a dot,
// usersettings or ipsettings, ".tmp-" and six letters or digits.
TEST_F(CreateFoldersTest, UnfinishedSettingsWritesOfAKilledRunAreRemoved) {
    namespace fs = std::filesystem;
    const fs::path folder = settingsDir();
    fs::create_directories(folder);
    struct Case {
        const char* name;
        bool old;      // last changed two minutes ago
        // For example, the q1w2e3 file has the same form of name as the removed ones and stays
        // only because it is new, while the plain usersettings file stays although it is old.
        bool removed;  // what opening the folder does with it
    };
    const std::vector<Case> cases = {
        {".usersettings.tmp-a1B2c3", true, true},
        {".ipsettings.tmp-Zz09yx", true, true},
        {".usersettings.tmp-q1w2e3", false, false},  // perhaps another process writing right now
        {"usersettings", true, false},
        {".usersettings.tmp-abc", true, false},     // not a name we make
        {".usersettings.tmp-abc!ef", true, false},  // not a name we make
        {"notes.tmp-a1b2c3", true, false},
    };
    for (const auto& c : cases) {
        writeFile(folder / c.name, "x");
        // Backdating by two minutes stands in for a killed run, so the age limit has to lie below
        // two minutes for these cases to pass.
        if (c.old) fs::last_write_time(folder / c.name, fs::file_time_type::clock::now() - std::chrono::minutes(2));
    }
    EXPECT_TRUE(H::createFolders());
    for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
}

TEST_F(CreateFoldersTest, AFailureDoesNotStopTheOthers) {
    // The databases folder's parent is a file: that one folder fails.
    H::setBaseDBUrl((dir / "blocker" / "databases").string());
    writeFile(dir / "blocker", "x");
    // The result is false because of one folder, yet the settings and update folders must exist
    // afterwards, so createFolders has to go on after a failure and report it at the end.
    EXPECT_FALSE(H::createFolders());
    EXPECT_TRUE(std::filesystem::is_directory(settingsDir()));
    EXPECT_TRUE(std::filesystem::is_directory(product() + "/updates"));
}

}  // namespace
}  // namespace quillon
