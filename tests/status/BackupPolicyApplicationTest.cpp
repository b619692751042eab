// Applying the backup policy and the containers: the rows as stored, the
// rulings on duplicate groups, the full-backup marker, the heap limit, and
// atomicity against failures and concurrent readers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PolicyFixture.h"
#include "db/BackUpFolderDAO.h"
#include "db/QuillonSQLConstants.h"
#include "model/PropertyHelper.h"
#include "status/AgentServices.h"

namespace quillon {
namespace {

using platform::FakePlatform;
using testing::fixturePolicy;
using testing::listOf;
using testing::PolicyFixture;

// Each test builds policy documents from fixturePolicy, runs them through apply, and compares what
// the backup database and SettingHelper then hold with literal values. Containers go in through
// storeContainers before apply, because the schedule rows take their container names from what is
// already stored. backupRows gives one string per row with the columns joined by a bar, so order
// by is used where a query returns several rows whose order matters. Most failure tests apply a
// good policy first, so that a rollback has something to be measured against.
class BackupPolicyApplicationTest : public PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        // GTEST_SKIP in SetUp ends it here and keeps the test body from running, so a machine
        // without the shell reports a skip and not a failure.
        if (!testing::haveSqliteShell()) GTEST_SKIP() << "sqlite3 shell not installed";
    }

    // The location is derived from the name, so "a" is stored under /srv/a. The other fields are
    // fixed, which leaves the policy name as what ties a container to a group. Without a password
    // argument the field stays unset, which is different from an empty password.
    static DeviceContainerElement container(const std::string& policy, const std::string& name,
                                            const Text& password = std::nullopt) {
        DeviceContainerElement c;
        c.backupPolicyName = policy;
        c.containerLocation = "/srv/" + name;
        c.containerName = name;
        c.containerType = "folder";
        c.groupName = "eng";
        c.password = password;
        c.port = "22";
        c.username = "svc";
        return c;
    }

    void storeContainers(const std::vector<DeviceContainerElement>& list) {
        PolicyManagementServerHelper::createContainerDetalis(*PolicyManagementServerHelper::backupPolicyDAO(), list);
    }
};

TEST_F(BackupPolicyApplicationTest, TheFixtureIsStoredColumnByColumn) {
    // "x" belongs to another group and stands between the two wanted rows, so the schedule check
    // below shows both that it is filtered out and that "a" and "b" keep their stored order.
    storeContainers({container("Engineering", "a"), container("Other", "x"), container("Engineering", "b")});
    apply(listOf({fixturePolicy()}));

    EXPECT_EQ(backupRows("select policyGroupName,destination,maxVersions,osType,maxFileSize,PFTenabled,PFTsize,"
                         "cpuutil,refreshinterval,lastModifiedTime,statisticsrefreshinterval,"
                         "isStatisticsCollectorEnabled,crawlLimit,legalholdenabled,vssenabled,backupsystemfiles,"
                         "chunkSize,compressionEnabled,memoryutil,nwThrottleSpeed,pgSelectionAlgorithm "
                         "from BACKUP_POLICY"),
              std::vector<std::string>{"Engineering|azure|5|linux|2048|true|100|50|30|1700000000000|60|true|500|false|"
                                       "false|false|10|true|40|256|NEAREST"});
    // Five columns are selected but the expected text has six parts: the last column itself holds
    // "a|b", the names of the group's two containers joined by a bar.
    EXPECT_EQ(backupRows("select scheduleName,startTime,dayArray,backupType,containerName from SCHEDULES"),
              std::vector<std::string>{"weekdays|22:30|1,3|INCREMENTAL|a|b"});
    EXPECT_EQ(backupRows("select NTName,startTime,endTime,maxSpeed,uploadSpeed,downloadSpeed from NETWORKTHROTTLING"),
              std::vector<std::string>{"daytime|09:00|17:00|1024|512|2048"});
    EXPECT_EQ(backupRows("select filterName,extensionName,policyGroupName,filterType from INCLUSIONS"),
              std::vector<std::string>{"documents|doc,docx,pdf|Engineering|inclusion"});
    EXPECT_EQ(backupRows("select GatewayName,Type,policyGroupName from GATEWAYLIST order by rowid"),
              (std::vector<std::string>{"pg1.example.test|backup|Engineering", "10.0.0.7|both|Engineering"}));
    EXPECT_EQ(backupRows("select kdmxname from KDMX order by Id"),
              (std::vector<std::string>{"vault-a.example.test", "vault-b.example.test"}));
    const std::string home = fake.home;
    // The placeholder {user.home} is replaced by the platform's home directory in the rows, while
    // the settings checked at the end of this test still hold the folders with the placeholder in
    // them.
    EXPECT_EQ(backupRows("select completefolderpath,lastBackup,createdBy,policyGroupName from BKFT order by id"),
              (std::vector<std::string>{home + "/Documents|0|IA|Engineering", home + "/Pictures|0|IA|Engineering"}));
    EXPECT_EQ(backupRows("select FolderPath from policyExcludedFolders"),
              std::vector<std::string>{home + "/Documents/tmp"});
    EXPECT_EQ(backupRows("select policyGroupName,fullbackupstartdate,isfullBackup from FULLBACKUPINFO"),
              std::vector<std::string>{"Engineering|1700000000000|true"});

    // The same apply also fills the settings, so these checks need no further call. Some getters
    // return text and others numbers or booleans, which is why "500" is quoted and 5 is not.
    EXPECT_EQ(SettingHelper::getIsStatisticsEnabled(), "true");
    EXPECT_EQ(SettingHelper::getUserMaxStorageLimit(), 100000);
    EXPECT_EQ(SettingHelper::getMaxVersionsToKeep(), 5);
    EXPECT_FALSE(SettingHelper::isDCMEnabled());
    EXPECT_EQ(SettingHelper::getBackupCrawlLimit(), "500");
    EXPECT_EQ(SettingHelper::getIsVssEnabled(), "false");
    EXPECT_EQ(SettingHelper::getBackupPolicyFoldersList(),
              (StringList{{"{user.home}/Documents", "{user.home}/Pictures"}}));
}

TEST_F(BackupPolicyApplicationTest, SchedulesFiltersAndGatewaysTakeTheirStoredForms) {
    // A quote would end an SQL literal, and as a LIKE pattern this name would also match "R&D
    // 'core' 1000": the percent sign takes nothing and the underscore takes the last 0. Container
    // "z" is stored under that name, so it would turn up in the schedule rows if the group were
    // matched by pattern.
    const std::string group = "R&D 'core' 100%_";  // quotes and wildcards are plain characters
    storeContainers({container(group, "a"), container("R&D 'core' 1000", "z"), container(group, "b")});
    GroupPolicyElement g = fixturePolicy();
    g.policygroupName = group;
    Schedule& s = g.schedulesElement.at(0).scheduleList.at(0);
    // The type is given in lower case and expected back as FULL, and the three days come back as
    // one text, "2,4,6".
    s.backupType = "full";
    s.dayArrayElementList->dayArray = {DayArray{2}, DayArray{4}, DayArray{6}};
    // The copy has a day list of its own, so clearing it leaves the first schedule's days alone.
    // It is taken before the push_back, which can move the list's elements and so end the use of
    // the reference s.
    Schedule empty = s;
    empty.scheduleName = "never";
    // A day list that is present but empty is valid and is stored as empty text. A missing list is
    // a different case and makes the whole document fail, as the broken document test shows.
    empty.dayArrayElementList->dayArray.clear();
    g.schedulesElement.at(0).scheduleList.push_back(empty);
    // With no filter type given, the row is expected to say "inclusion".
    g.inclusionFilterElement->filterType = std::nullopt;
    GatewayNameElement third;
    // By name pg0 would sort ahead of the other two gateways. It is expected last, which shows
    // that the rows keep the order of the list.
    third.name = "pg0.example.test";
    third.type = "sync";
    g.gatewayElement->gatewayList.push_back(third);
    apply(listOf({g}));

    EXPECT_EQ(backupRows("select scheduleName,dayArray,backupType,containerName from SCHEDULES order by rowid"),
              (std::vector<std::string>{"weekdays|2,4,6|FULL|a|b", "never||FULL|a|b"}));
    EXPECT_EQ(backupRows("select filterType from INCLUSIONS"), std::vector<std::string>{"inclusion"});
    EXPECT_EQ(backupRows("select GatewayName from GATEWAYLIST order by rowid"),
              (std::vector<std::string>{"pg1.example.test", "10.0.0.7", "pg0.example.test"}));
    EXPECT_EQ(backupRows("select policyGroupName from BACKUP_POLICY"), std::vector<std::string>{group});
}

// With two groups of one name the first wins as a whole: the second's schedule is not stored
// either, not just its policy row. The second gets its turn only if the first one's policy row was
// refused.
TEST_F(BackupPolicyApplicationTest, ASecondGroupOfTheSameNameAppliesOnlyWhenTheFirstInsertFailed) {
    GroupPolicyElement first = fixturePolicy();
    GroupPolicyElement second = fixturePolicy();
    second.maxVersions = 9;
    second.schedulesElement.at(0).scheduleList.at(0).scheduleName = "second";
    second.networkThrottleElement.clear();
    second.inclusionFilterElement->filterName = "second";

    apply(listOf({first, second}));
    EXPECT_EQ(backupRows("select maxVersions from BACKUP_POLICY"), std::vector<std::string>{"5"});
    EXPECT_EQ(backupRows("select scheduleName from SCHEDULES"), std::vector<std::string>{"weekdays"});

    // The refusal is tied to the value 5, so it hits the first group's policy row and lets the
    // second's 9 through. A refused row is only logged and the apply goes on, unlike the
    // unwritable table in the rollback test, which undoes everything.
    testing::failInsertWhen(backupDb(), "BACKUP_POLICY", "maxVersions", "5");
    apply(listOf({first, second}));
    EXPECT_EQ(backupRows("select maxVersions from BACKUP_POLICY"), std::vector<std::string>{"9"});
    // The first group's other rows are stored although its policy row was not.
    EXPECT_EQ(backupRows("select scheduleName from SCHEDULES order by rowid"),
              (std::vector<std::string>{"weekdays", "second"}));
    EXPECT_TRUE(logs.containsFragment("Result for inserting backup policy details into table:false"));
}

// Rows are told apart by their creator and not by their path. The "IA" row of the old policy goes,
// the "USER" row stays, and the policy adds its own row for Documents although the user's row has
// the same path.
TEST_F(BackupPolicyApplicationTest, UserFoldersSurviveAndPolicyFoldersAreReplaced) {
    BackUpFolderDAOImpl folders(backupDb());
    BackupFolderTO user;
    user.folderPath = fake.home + "/Documents";
    user.createBy = "USER";
    ASSERT_TRUE(folders.insertAParentFolder(user));
    BackupFolderTO stale;
    stale.folderPath = "/old/policy/folder";
    stale.createBy = "IA";
    stale.policyName = "Old";
    ASSERT_TRUE(folders.insertAParentFolder(stale));

    apply(listOf({fixturePolicy()}));
    const std::string home = fake.home;
    EXPECT_EQ(backupRows("select completefolderpath,createdBy from BKFT order by id"),
              (std::vector<std::string>{home + "/Documents|USER", home + "/Documents|IA", home + "/Pictures|IA"}));
}

TEST_F(BackupPolicyApplicationTest, TheHeapLimitChangesOnlyWhenPlayingWindowsAndTheValueIsSet) {
    // The two lines end differently on purpose, one with CRLF and one with LF, so that a rewrite
    // which normalised line ends would show up in the comparisons.
    const std::filesystem::path wl = testing::writeFile(dir / "WL.properties", "App-Name=Quillon\r\nCloud-Name=x\n");
    const std::string before = testing::readFile(wl);
    fake.env[PropertyHelper::WL_PATH_ENV] = wl.string();

    // The fixture asks for a memory value of 40, so it is the platform alone that keeps the file
    // unchanged here.
    apply(listOf({fixturePolicy()}));  // Linux: never
    EXPECT_EQ(testing::readFile(wl), before);

    FakePlatform windows = FakePlatform::forWindows();
    windows.env[PropertyHelper::WL_PATH_ENV] = wl.string();
    // From here to the end of the test the code under test sees Windows. The scope is declared
    // after the platform it refers to, so it is destroyed first.
    platform::ScopedPlatform scope(windows);
    GroupPolicyElement g = fixturePolicy();
    // Zero counts as not set: even on Windows the file must stay byte for byte the same.
    g.memoryUtilisation = 0;
    apply(listOf({g}));
    EXPECT_EQ(testing::readFile(wl), before);

    g.memoryUtilisation = 256;
    apply(listOf({g}));
    EXPECT_EQ(parseProperties(testing::readFile(wl)).at("Max-Heap-Size"), "256m");
    // The new key must come after the existing text, which stays as it was, and 256 is written as
    // "256m".
    EXPECT_TRUE(testing::readFile(wl).starts_with("App-Name=Quillon\r\nCloud-Name=x\n"));
    EXPECT_TRUE(logs.contains("mem util  :: 256"));
}

TEST_F(BackupPolicyApplicationTest, TheFullBackupMarkerFollowsItsTable) {
    struct Case {
        const char* what;
        Text stored;  // "group|date|flag" of the row before, or none
        Text enabled;
        std::int64_t date;
        Text after;
    };
    // While enabled, the marker is rewritten only when the date differs, so a stored 7|false stays
    // false for date 7, but 6|true becomes 7|true. Switching off rewrites an existing row, even
    // another group's, and creates none. A zero date or a missing flag leaves the table alone.
    // "TRUE" is accepted and stored in lower case.
    const Case cases[] = {
        {"enabled, nothing stored", std::nullopt, "TRUE", 7, "Engineering|7|true"},
        {"enabled, same marker", "Engineering|7|false", "true", 7, "Engineering|7|false"},
        {"enabled, other marker", "Engineering|6|true", "true", 7, "Engineering|7|true"},
        {"switched off", "Other|5|true", "false", 7, "Engineering|7|false"},
        {"off, nothing stored", std::nullopt, "false", 7, std::nullopt},
        {"enabled without date", "Other|5|true", "true", 0, "Other|5|true"},
        {"no flag", "Other|5|true", std::nullopt, 7, "Other|5|true"},
    };
    for (const auto& c : cases) {
        auto db = testing::openDb(backupDb());
        db.exec(QuillonSQLConstants::CREATE_FULL_BACKUP_INFO_TABLE_QUERY);
        // A case can leave its row behind, so the table is emptied before the next one; otherwise
        // "nothing stored" would not be true.
        db.exec("delete from FULLBACKUPINFO");
        if (c.stored) {
            auto parts = *c.stored;
            // The first and last bars cut the text in three. In "Engineering|7|false" they are at
            // 11 and 13, so the date is the one character from 12.
            auto a = parts.find('|');
            auto b = parts.rfind('|');
            db.prepare("insert into FULLBACKUPINFO values(?,?,?)")
                .bind(1, parts.substr(0, a))
                .bind(2, parts.substr(a + 1, b - a - 1))
                .bind(3, parts.substr(b + 1))
                .run();
        }
        GroupPolicyElement g = fixturePolicy();
        g.fullBackupEnabled = c.enabled;
        g.fullBackupStartDate = c.date;
        apply(listOf({g}));
        auto rows = backupRows("select policyGroupName,fullbackupstartdate,isfullBackup from FULLBACKUPINFO");
        EXPECT_EQ(rows, c.after ? std::vector<std::string>{*c.after} : std::vector<std::string>{}) << c.what;
    }
}

TEST_F(BackupPolicyApplicationTest, ABrokenDocumentLeavesTheEarlierPolicyAndSettingsWhole) {
    apply(listOf({fixturePolicy()}));
    const std::vector<std::string> tables = {
        "BACKUP_POLICY", "SCHEDULES", "NETWORKTHROTTLING",    "INCLUSIONS", "GATEWAYLIST",
        "KDMX",          "BKFT",      "policyExcludedFolders"};
    // Whole rows are compared, not counts, so a table that was emptied and refilled with other
    // values would not pass as unchanged.
    auto snapshot = [&] {
        std::vector<std::vector<std::string>> all;
        for (const auto& t : tables) all.push_back(backupRows("select * from " + t));
        return all;
    };
    const auto before = snapshot();

    // Three ways to break a document: no vault list, an interval that is not a number, and a
    // schedule without a day list. The value 99 differs from the stored 5, so anything that leaks
    // through is visible.
    GroupPolicyElement noVaults = fixturePolicy();
    noVaults.policygroupName = "Broken";
    noVaults.maxVersions = 99;
    noVaults.dunmereMappingListElements.reset();
    GroupPolicyElement badInterval = fixturePolicy();
    badInterval.policygroupName = "Broken";
    badInterval.maxVersions = 99;
    badInterval.policyRefreshInterval = "1:y";
    GroupPolicyElement noDays = fixturePolicy();
    noDays.maxVersions = 99;
    noDays.schedulesElement.at(0).scheduleList.at(0).dayArrayElementList.reset();

    for (const auto* broken : {&noVaults, &badInterval, &noDays}) {
        // A good group first: the broken one after it must stop both.
        GroupPolicyElement good = fixturePolicy();
        good.policygroupName = "Good";
        good.maxVersions = 99;
        EXPECT_THROW(apply(listOf({good, *broken})), PolicyFormatException);
        EXPECT_EQ(snapshot(), before);
        // The settings must hold back too. A good group's 99 reaching them before the broken group
        // is found would leave settings and tables disagreeing.
        EXPECT_EQ(SettingHelper::getMaxVersionsToKeep(), 5);
    }
}

TEST_F(BackupPolicyApplicationTest, AFailedWriteRollsBackAndReachesTheCaller) {
    apply(listOf({fixturePolicy()}));
    // Not a refused row: a table that cannot be written at all.
    testing::openDb(backupDb()).exec("ALTER TABLE KDMX RENAME TO KDMX_elsewhere");
    GroupPolicyElement g = fixturePolicy();
    g.maxVersions = 42;
    // The error has to reach the caller, since the tables alone would look as if nothing had been
    // asked for.
    EXPECT_THROW(apply(listOf({g})), DatabaseException);
    EXPECT_EQ(backupRows("select maxVersions from BACKUP_POLICY"), std::vector<std::string>{"5"});
    // One schedule and two gateways are what the first apply stored. Finding them again shows that
    // the removal of the old rows was undone as well, not just the new inserts.
    EXPECT_EQ(backupCount("SCHEDULES"), 1);
    EXPECT_EQ(backupCount("GATEWAYLIST"), 2);
    EXPECT_EQ(SettingHelper::getMaxVersionsToKeep(), 5);
}

TEST_F(BackupPolicyApplicationTest, AReaderNeverSeesAPolicyWithoutSchedules) {
    // This first apply must come before the reader starts, or the reader could rightly find an
    // empty table and count it.
    apply(listOf({fixturePolicy()}));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, empty{0};
    std::thread reader([&] {
        BackupPolicyDAOImpl dao(backupDb());
        while (!done.load()) {
            // The reader uses its own DAO on the same database file, so it can meet an apply
            // halfway. Only an answer that is present and empty counts against the test.
            auto schedules = dao.getSchedules();
            if (!schedules) continue;  // busy: no answer, try again
            ++reads;
            if (schedules->empty()) ++empty;
        }
    });
    for (int i = 0; i < 200; ++i) {
        GroupPolicyElement g = fixturePolicy();
        g.maxVersions = i;
        apply(listOf({g}));
    }
    // The flag must be set before the join, because the reader's loop ends on nothing else.
    done = true;
    reader.join();
    // Without at least one completed read, the zero below would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(empty.load(), 0);
    EXPECT_EQ(backupRows("select maxVersions from BACKUP_POLICY"), std::vector<std::string>{"199"});
}

TEST_F(BackupPolicyApplicationTest, ContainersAreReplacedUnlessTheListIsEmpty) {
    storeContainers({container("Eng", "a"), container("Eng", "b")});
    EXPECT_EQ(backupRows("select containerName,policyGroupName,containerLocation,containerType,groupName,"
                         "containerPort,userName from CONTAINERS order by rowid"),
              (std::vector<std::string>{"a|Eng|/srv/a|folder|eng|22|svc", "b|Eng|/srv/b|folder|eng|22|svc"}));
    // An empty list does not mean "remove everything": it is logged and both stored containers
    // stay. A list with entries replaces the old ones, as the last step with "c" shows.
    storeContainers({});
    EXPECT_TRUE(logs.contains("Device element list empty"));
    EXPECT_EQ(backupCount("CONTAINERS"), 2);
    // Schedules then still take their names from the stored rows.
    GroupPolicyElement g = fixturePolicy();
    g.policygroupName = "Eng";
    apply(listOf({g}));
    EXPECT_EQ(backupRows("select containerName from SCHEDULES"), std::vector<std::string>{"a|b"});
    storeContainers({container("Eng", "c")});
    EXPECT_EQ(backupRows("select containerName from CONTAINERS"), std::vector<std::string>{"c"});
}

TEST_F(BackupPolicyApplicationTest, ContainerPasswordsAreSealedAtRestAndNeverLogged) {
    installAgentServices();
    const std::string password = "S3cret-'%-pass";
    storeContainers({container("Eng", "a", password)});
    // The search runs over the raw bytes of the database file, so it would also find the password
    // outside its own column. The quote and percent sign in it try the storing of special
    // characters.
    const std::string bytes = testing::readFile(backupDb());
    EXPECT_EQ(bytes.find(password), std::string::npos);
    auto stored = backupRows("select containerPassword from CONTAINERS");
    ASSERT_EQ(stored.size(), 1u);
    // The prefix marks a sealed value. Text without it is returned as it is, and an unset password
    // stays unset.
    EXPECT_TRUE(stored[0].starts_with("{pbe}"));
    EXPECT_EQ(unsealContainerPassword(stored[0]), password);
    EXPECT_EQ(logs.joined().find(password), std::string::npos);
    // A row written in clear by an older version unseals to itself.
    EXPECT_EQ(unsealContainerPassword(Text("older-clear")), "older-clear");
    EXPECT_EQ(unsealContainerPassword(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace quillon
