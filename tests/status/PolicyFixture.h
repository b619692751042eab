/*
 * Builds a private policy environment for each test and gives the tests ways to look at the stored
 * result from outside the program. Construction makes the temporary home and installs the fake
 * platform. SetUp then points the settings at database files in the same folder, runs the
 * bootstrap and resets the policy services last, so that they start from the new settings. Tests
 * apply groups through the shared backup DAO and read the rows back with a separate sqlite3
 * process or a count query.
 */
#pragma once
// A user profile in a temporary folder with its databases made by the start-up
// bootstrap, the settings facade pointing at them, a fake platform (Linux
// unless the test switches), and the policy application's shared objects made
// anew from those settings.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "db/BackupPolicyDAO.h"
#include "db/DatabaseBootstrap.h"
#include "db/DbTestSupport.h"
#include "db/PolicyStatements.h"
#include "db/SyncPolicyDAO.h"
#include "model/NotificationHelper.h"
#include "model/xml/Xmlparser.h"
#include "platform/FakePlatform.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "status/PolicyManagementServerHelper.h"
#include "support/SourceTree.h"
#include "support/TempDir.h"

namespace quillon::testing {

// The rows of a query as the sqlite3 shell prints them ("|" between columns).
inline std::vector<std::string> shellRows(const std::filesystem::path& file, const std::string& sql) {
    // The query stands in double quotes for the shell, so SQL literals in single quotes reach
    // sqlite3 unchanged.
    std::string command = "sqlite3 -separator '|' '" + file.string() + "' \"" + sql + "\"";
    // pclose as the deleter closes the pipe and waits for the child on each return path. Its exit
    // status is dropped, so a failed query shows up as missing rows.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::vector<std::string> rows;
    if (!pipe) return rows;
    std::string current;
    // The int type keeps EOF distinct from a 0xFF byte.
    for (int c = std::fgetc(pipe.get()); c != EOF; c = std::fgetc(pipe.get())) {
        // An empty line still counts as a row: a single NULL column comes back as "".
        if (c == '\n') {
            rows.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(c));
        }
    }
    // Keeps a last row that has no newline after it.
    if (!current.empty()) rows.push_back(current);
    return rows;
}

// The shell gives a nonzero status when it can't find the program, so an absent sqlite3 yields
// false.
inline bool haveSqliteShell() {
    return std::system("sqlite3 -version > /dev/null 2>&1") == 0;
}

inline std::string sourceDir() {
    return testing::sourceTree().string();
}

// The group policy of tests/fixtures/group-policy.xml.
inline GroupPolicyElement fixturePolicy() {
    auto parsed =
        Xmlparser::parseGroupPolicyElementResponse(readFile(sourceDir() + "/tests/fixtures/group-policy.xml"));
    // EXPECT, because the ASSERT macros need a function returning void; a failed parse is recorded
    // and the caller goes on with an empty group.
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(GroupPolicyElement{});
}

inline GroupPolicyElementList listOf(std::vector<GroupPolicyElement> groups) {
    GroupPolicyElementList list;
    list.groupPolicyElement = std::move(groups);
    return list;
}

class PolicyFixture : public ::testing::Test {
  protected:
    // Runs after the member initialisers, so the platform is already installed when its paths are
    // filled in here.
    PolicyFixture() {
        fake.home = (dir / "home").string();
        fake.appData = (dir / "home" / ".local" / "share").string();
        std::filesystem::create_directories(fake.home);
    }

    void SetUp() override {
        // Must come first: it would wipe out the paths set below, and without it values from an
        // earlier test would stay.
        SettingHelper::restoreInitialValues();
        NotificationHelper::setCurrentContainerName("");
        NotificationHelper::setCurrentContainerJobId("");
        NotificationHelper::setServerBackupType("");
        SettingHelper::setUserHome(fake.home);
        // This text comes back as the osType of the folders that the ALL selection creates.
        SettingHelper::setOsName("Linux(win)");
        SettingHelper::setCorvanaQuillonAppDataFolderUrl(product());
        SettingHelper::setSharedPreferencesUrl(settingsDir() + "/usersettings");
        SettingHelper::setIpSettingsUrl(settingsDir() + "/ipsettings");
        SettingHelper::setTokenFileUrl(settingsDir() + "/token.cvs");
        std::filesystem::create_directories(settingsDir());
        // The same DatabaseFiles object feeds the settings, the bootstrap and the row helpers, so
        // the tests read the files that the services write.
        SettingHelper::setBaseDBUrl(files.baseDb.string());
        SettingHelper::setBackUpDbUrl(files.backUpDb.string());
        SettingHelper::setSyncDbUrl(files.syncDb.string());
        SettingHelper::setActivityDBUrl(files.activityDb.string());
        SettingHelper::setFolderDBUrl(files.folderDb.string());
        SettingHelper::setBackUpCrawlDbUrl(files.backUpCrawlDb.string());
        SettingHelper::setMediaDbUrl(files.mediaDb.string());
        SettingHelper::setDownloadTableDBUrl(files.downloadTableDb.string());
        SettingHelper::setUploadTableDBUrl(files.uploadTableDb.string());
        SettingHelper::setSyncedFilesDBUrl(files.syncedFilesDb.string());
        SettingHelper::setImageTableHistoryDBUrl(files.imageTableHistoryDb.string());
        SettingHelper::setDodTableDBUrl(files.dodTableDb.string());
        // baseDb is a directory, unlike backUpDb, which the row helpers open as a file.
        std::filesystem::create_directories(files.baseDb);
        initiateAndCreateDatabases(files);
        PolicyManagementServerHelper::resetServices();
    }

    // Drops the services while the temporary folder still exists, since members are destroyed
    // after TearDown.
    void TearDown() override {
        PolicyManagementServerHelper::resetServices();
        // Clears hooks that a test may have installed, so they don't carry over into the next
        // test.
        setContainerPasswordSealer(nullptr);
        setContainerPasswordUnsealer(nullptr);
    }

    std::string product() const { return fake.appData + "/Corvana/Quillon"; }
    std::string settingsDir() const { return product() + "/settings"; }
    std::filesystem::path backupDb() const { return files.backUpDb; }
    std::filesystem::path syncDb() const { return files.syncDb; }

    std::vector<std::string> backupRows(const std::string& sql) const { return shellRows(files.backUpDb, sql); }
    std::int64_t backupCount(const std::string& table) const {
        return count(files.backUpDb, "select count(*) from " + table);
    }

    // Applies the groups with the shared backup-policy data-access object.
    void apply(const GroupPolicyElementList& groups) {
        BackupPolicyTO policy;
        PolicyManagementServerHelper::createGroupPolicyAndChildDetails(*PolicyManagementServerHelper::backupPolicyDAO(),
                                                                       policy, groups);
    }

    // The order of the members matters: files needs dir, and scoped refers to fake. Destruction
    // runs backwards, so the platform is uninstalled before fake goes and dir is destroyed last.
    TempDir dir;
    DatabaseFiles files = DatabaseFiles::inFolder(dir.path() / "databases");
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped{fake};
    logging::Capture logs;
};

}  // namespace quillon::testing
