// Applying the sync policy, and the older-schema migration of installAgentServices().
#include <gtest/gtest.h>

#include "PolicyFixture.h"
#include "model/StringLiterals.h"
#include "settings/SharedPreferences.h"
#include "status/AgentServices.h"

namespace quillon {
namespace {

using testing::PolicyFixture;

// Builds a complete document: filter, gateway and mapping children are all present, because the
// application refuses one that lacks any of the three. The switch text is the one value a caller
// chooses; tests that need another difference change the returned copy.
SyncPolicyElement syncPolicy(const Text& automaticSync) {
    SyncPolicyElement e;
    e.policygroupName = "SyncGroup";
    e.maxVersions = 3;
    e.maxFileSize = 100;
    e.userSizeAllowed = 5000;
    e.dcmEnabled = "TRUE";
    // Hours and minutes as text. The application stores it as the number 30, and refuses a text
    // such as "x:1" with PolicyFormatException.
    e.policyRefreshInterval = "00:30";
    e.automaticSync = automaticSync;
    e.syncInterval = 15;
    e.isComplexPassword = "true";
    e.expiryPeriod = "30";
    e.isHighSecure = "false";
    e.shareEnabled = "true";
    e.inclusionFilterElement.emplace();
    e.inclusionFilterElement->filterName = "media";
    e.inclusionFilterElement->extensions = "jpg,png";
    e.gatewayElement.emplace();
    GatewayNameElement g1, g2;
    g1.name = "sync-gw-1";
    g1.type = "sync";
    g2.name = "sync-gw-2";
    g2.type = "both";
    e.gatewayElement->gatewayList = {g1, g2};
    e.dunmereMappingListElements.emplace();
    DunmereMappingElement v;
    v.dunmereName = "vault-s";
    e.dunmereMappingListElements->kdmxList = {v};
    return e;
}

class SyncPolicyApplicationTest : public PolicyFixture {
  protected:
    // The base fixture goes first, since the settings and databases belong to it. GTEST_SKIP
    // returns from SetUp, so without the shell the cloud name is not set and the test body does
    // not run.
    void SetUp() override {
        PolicyFixture::SetUp();
        if (!testing::haveSqliteShell()) GTEST_SKIP() << "sqlite3 shell not installed";
        SettingHelper::setCloudName("acme");
    }

    // Starts from a fresh SyncPolicyTo on each call, so what one application leaves for the next
    // lies in the databases and in SettingHelper, not in this object. An empty optional stands for
    // a document without a sync policy.
    void applySync(const std::optional<SyncPolicyElement>& element) {
        SyncPolicyTo policy;
        PolicyManagementServerHelper::createSyncPolicyAndChildDetails(*PolicyManagementServerHelper::syncPolicyDAO(),
                                                                      policy, element);
    }

    // Goes to the saved settings instead of asking SettingHelper, so tests can tell a stored value
    // from one held in memory. Indexing the returned map with an absent key gives a default Text,
    // which equals neither "true" nor "false".
    std::map<std::string, Text> userSettings() const {
        return SharedPreferences(settingsDir() + "/usersettings").readAllData();
    }
};

TEST_F(SyncPolicyApplicationTest, NothingIsStoredBeforeTheFirstApplication) {
    EXPECT_EQ(PolicyManagementServerHelper::getCurrentSyncPolicy(), std::nullopt);
    // An absent element is accepted without an exception and must not leave an empty policy
    // behind.
    applySync(std::nullopt);
    EXPECT_EQ(PolicyManagementServerHelper::getCurrentSyncPolicy(), std::nullopt);
}

TEST_F(SyncPolicyApplicationTest, ThePolicyItsRowsAndTheSavedSwitch) {
    // Upper case on purpose: "TRUE" must switch on just as "true" does in the other tests.
    applySync(syncPolicy("TRUE"));
    auto stored = PolicyManagementServerHelper::getCurrentSyncPolicy();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->policyGroupName, "SyncGroup");
    EXPECT_EQ(stored->policyRefreshInterval, 30);
    EXPECT_EQ(stored->syncInterval, 15);
    // The shell prints a row's columns joined by '|', so one string holds the whole row and the
    // vector's length checks the number of rows.
    EXPECT_EQ(testing::shellRows(syncDb(),
                                 "select policyGroupName,complexpassword,expiryperiod,highsecure,"
                                 "shareenabled from SHARE"),
              std::vector<std::string>{"SyncGroup|true|30|false|true"});
    // The filter type is not part of the element; the application itself has to write "inclusion".
    EXPECT_EQ(
        testing::shellRows(syncDb(), "select filterName,extensionName,policyGroupName,filterType from INCLUSIONS"),
        std::vector<std::string>{"media|jpg,png|SyncGroup|inclusion"});
    // The switch is checked twice, in memory here and in the saved settings on the next line,
    // because the two can differ when a save fails.
    EXPECT_TRUE(SettingHelper::isEnableQuillon());
    EXPECT_EQ(userSettings()[StringLiterals::CONSTANTS_SETTINGS_ENBLEQUILLON_NAME], "true");
    EXPECT_EQ(SettingHelper::getPolicySyncInterval(), 15);
    EXPECT_EQ(SettingHelper::getMaxVersionsToKeep(), 3);
    EXPECT_TRUE(SettingHelper::isDCMEnabled());
    EXPECT_EQ(SettingHelper::getUserMaxStorageLimit(), 5000);

    // Texts other than "true" switch off, even "yes" and "1". The first round turns the saved
    // switch from true to false; the later two show that it stays there.
    for (const char* other : {"false", "yes", "1"}) {
        applySync(syncPolicy(Text(other)));
        EXPECT_FALSE(SettingHelper::isEnableQuillon()) << other;
        EXPECT_EQ(userSettings()[StringLiterals::CONSTANTS_SETTINGS_ENBLEQUILLON_NAME], "false") << other;
    }
    // The policy was replaced each time, never added to.
    EXPECT_EQ(testing::count(syncDb(), "select count(*) from SYNC_POLICY"), 1);
    EXPECT_EQ(testing::count(syncDb(), "select count(*) from SHARE"), 1);
}

// Unlike the policy and SHARE rows, gateway and vault rows pile up: two applications of two
// gateways give four rows, and one vault gives two. Ordering by rowid makes the expected list
// follow the order of insertion.
TEST_F(SyncPolicyApplicationTest, GatewaysAndVaultsAreAddedAgainByEachApplication) {
    applySync(syncPolicy("true"));
    applySync(syncPolicy("true"));
    EXPECT_EQ(backupRows("select GatewayName,Type,policyGroupName from GATEWAYLIST order by rowid"),
              (std::vector<std::string>{"sync-gw-1|sync|SyncGroup", "sync-gw-2|both|SyncGroup",
                                        "sync-gw-1|sync|SyncGroup", "sync-gw-2|both|SyncGroup"}));
    EXPECT_EQ(backupRows("select kdmxname from KDMX"), (std::vector<std::string>{"vault-s", "vault-s"}));
}

TEST_F(SyncPolicyApplicationTest, AFailedAddressSaveLeavesTheUserSettingsUnsaved) {
    // A plain file stands where the address settings need a folder, so saving them fails whatever
    // rights the test runs with.
    testing::writeFile(dir / "not-a-folder", "x");
    SettingHelper::setIpSettingsUrl((dir / "not-a-folder" / "ipsettings").string());
    applySync(syncPolicy("true"));
    // The address save comes before the save of the user settings, and its failure keeps the
    // latter from being written at all.
    EXPECT_FALSE(std::filesystem::exists(settingsDir() + "/usersettings"));
    EXPECT_FALSE(SettingHelper::isEnableQuillon());
    EXPECT_TRUE(SettingHelper::isTempEnableQuillon());  // pending, not saved
    // The policy row does not depend on the settings files, so it is stored although the save
    // failed.
    EXPECT_TRUE(PolicyManagementServerHelper::getCurrentSyncPolicy().has_value());
}

TEST_F(SyncPolicyApplicationTest, AnIncompleteDocumentChangesNothing) {
    // Gives a known state to compare with: group "SyncGroup", switch on, two gateway rows.
    applySync(syncPolicy("true"));
    struct Case {
        const char* what;
        void (*spoil)(SyncPolicyElement&);
    };
    const Case cases[] = {
        {"no filter", [](SyncPolicyElement& e) { e.inclusionFilterElement.reset(); }},
        {"no gateways", [](SyncPolicyElement& e) { e.gatewayElement.reset(); }},
        {"no vaults", [](SyncPolicyElement& e) { e.dunmereMappingListElements.reset(); }},
        {"bad interval", [](SyncPolicyElement& e) { e.policyRefreshInterval = "x:1"; }},
    };
    for (const auto& c : cases) {
        // Group and switch both differ from the stored policy, so a partly applied document would
        // show: as the name "Other", as a switch turned off, or as more than two gateway rows.
        SyncPolicyElement e = syncPolicy("false");
        e.policygroupName = "Other";
        c.spoil(e);
        EXPECT_THROW(applySync(e), PolicyFormatException) << c.what;
        EXPECT_EQ(PolicyManagementServerHelper::getCurrentSyncPolicy()->policyGroupName, "SyncGroup") << c.what;
        EXPECT_TRUE(SettingHelper::isEnableQuillon()) << c.what;
        EXPECT_EQ(backupCount("GATEWAYLIST"), 2) << c.what;
    }
}

// CREATE texts of an earlier version: GATEWAYLIST, INCLUSIONS and SCHEDULES
// without the columns that came later.
constexpr const char* OLDER_BACKUP_SCHEMA =
    "CREATE TABLE BACKUP_POLICY (policyGroupName TEXT NOT NULL PRIMARY KEY,destination TEXT NOT NULL ,"
    "maxVersions TEXT,osType TEXT,maxFileSize TEXT,PFTenabled TEXT,PFTsize INTEGER,cpuutil INTEGER,"
    "refreshinterval INTEGER,lastModifiedTime TEXT,statisticsrefreshinterval INTEGER,"
    "isStatisticsCollectorEnabled TEXT);"
    "CREATE TABLE GATEWAYLIST (GatewayName TEXT,HitTime INTEGER);"
    "CREATE TABLE INCLUSIONS (filterName TEXT NOT NULL PRIMARY KEY,extensionName TEXT);"
    "CREATE TABLE SCHEDULES (scheduleName TEXT NOT NULL PRIMARY KEY,startTime TEXT, dayArray TEXT);";

TEST_F(SyncPolicyApplicationTest, AnOlderBackupDatabaseWorksAfterInstallingTheAgentServices) {
    // The fixture's current database has to go first; otherwise the CREATE statements below would
    // meet tables that already exist.
    std::filesystem::remove(backupDb());
    // The schema stands in double quotes for the command shell, so its text must stay free of
    // double quotes, dollar signs and backticks; the path must not contain a single quote.
    const std::string command = "sqlite3 '" + backupDb().string() + "' \"" + OLDER_BACKUP_SCHEMA + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0);
    initiateAndCreateDatabases(files);  // the start-up creates only what is missing

    // Has to run before the policy is applied, because the rows written next use columns that the
    // older tables lack, such as Type and policyGroupName in GATEWAYLIST.
    installAgentServices();
    apply(testing::listOf({testing::fixturePolicy()}));
    EXPECT_EQ(backupRows("select GatewayName,Type,policyGroupName from GATEWAYLIST order by rowid"),
              (std::vector<std::string>{"pg1.example.test|backup|Engineering", "10.0.0.7|both|Engineering"}));
    EXPECT_EQ(backupRows("select filterName,policyGroupName,filterType from INCLUSIONS"),
              std::vector<std::string>{"documents|Engineering|inclusion"});
    EXPECT_EQ(backupRows("select scheduleName,backupType from SCHEDULES"),
              std::vector<std::string>{"weekdays|INCREMENTAL"});
    // BACKUP_POLICY is also older here: pgSelectionAlgorithm is not in its CREATE text above.
    EXPECT_EQ(backupRows("select policyGroupName,pgSelectionAlgorithm from BACKUP_POLICY"),
              std::vector<std::string>{"Engineering|NEAREST"});
}

}  // namespace
}  // namespace quillon
