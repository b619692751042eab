// The backup and sync policy tables and the full-backup information.
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "db/BackUpFolderDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/DatabaseBootstrap.h"
#include "db/SyncPolicyDAO.h"
#include "platform/Log.h"

namespace quillon {
namespace {

using testing::DbFolder;
using testing::openDb;

// The two DAOs work on the same backup file, and many tests write through one and read through the
// other: schedules, gateways and scripts go in through folders, while policy reads or deletes
// them. The sync and full-backup DAOs are built inside the tests that need them.
class PolicyTablesTest : public ::testing::Test {
  protected:
    void SetUp() override { initiateAndCreateDatabases(folder.files); }
    // The sealer is set through a free function and so outlives the fixture object. Taking it away
    // here keeps one test's sealer from reaching the next.
    void TearDown() override { setContainerPasswordSealer(nullptr); }

    // The table name is joined into the statement, so pass only fixed names. It counts in the
    // backup file; tables of the sync file are out of its reach.
    std::int64_t rows(const std::string& table) {
        return testing::count(folder.files.backUpDb, "select count(*) from " + table);
    }

    // Has to come before the DAOs, whose initialisers read folder.files.
    DbFolder folder;
    BackupPolicyDAOImpl policy{folder.files.backUpDb};
    BackUpFolderDAOImpl folders{folder.files.backUpDb};
};

// The name alone is enough for most tests, because it is the key: a second schedule of the same
// name is refused.
ScheduleTO schedule(const std::string& name) {
    ScheduleTO s;
    s.scheduleName = name;
    return s;
}

// The policy name stays unset, which makes the row apply to policies that have no filter of their
// own; a test that wants a policy's own filter sets it afterwards.
InclusionTO inclusion(const std::string& name, const Text& extension, const std::string& type) {
    InclusionTO i;
    i.filterName = name;
    i.extensionName = extension;
    i.filterType = type;
    return i;
}

GatewayTO gateway(const std::string& name, const std::string& policyName, const Text& type = std::nullopt) {
    GatewayTO g;
    g.gatewayName = name;
    g.policyName = policyName;
    g.type = type;
    return g;
}

// Without arguments the list is empty, which is stored as "[]" and not as NULL.
ScriptTo script(const std::string& name, const std::string& type, std::vector<std::string> args = {}) {
    ScriptTo s;
    s.scriptName = name;
    s.scriptType = type;
    s.scriptArgs = std::move(args);
    return s;
}

// Sets no password; tests that look at password handling add one.
ContainerDetailsTo container(const std::string& policyName, const std::string& name) {
    ContainerDetailsTo c;
    c.policyname = policyName;
    c.containerLocation = "/mnt/vault";
    c.containerName = name;
    c.containerType = "nfs";
    return c;
}

// createdBy decides whether the folder outlives its policy: "IA" rows are deleted with it, "USER"
// rows stay. An absent policy name also switches off the duplicate check, as NULL equals nothing
// in SQL.
BackupFolderTO backupFolder(const std::string& path, const Text& createdBy, const Text& policyName) {
    BackupFolderTO f;
    f.folderPath = path;
    f.createBy = createdBy;
    f.policyName = policyName;
    return f;
}

ShareDetailsTo share(const std::string& policyName, const Text& complex, const Text& enabled) {
    ShareDetailsTo s;
    s.policyName = policyName;
    s.isComplexPassword = complex;
    s.shareEnabled = enabled;
    return s;
}

// The integer values all differ from one another, so two columns bound or read in the wrong order
// show up as a mismatch. The same holds less for the "true" and "false" texts, which repeat.
BackupPolicyTO fullPolicy(const std::string& name) {
    BackupPolicyTO p;
    p.policyGroupName = name;
    p.maxVersions = 5;
    p.osType = "Linux";
    p.maxFileSize = 2048;
    p.pftEnabled = "true";
    p.pftSize = 100;
    p.cpuUtilization = 50;
    p.policyRefreshInterval = 15;
    p.lastModifiedTime = "1700000000000";
    p.statisticsRefreshInterval = 60;
    p.isStatisticsCollectorEnabled = "false";
    p.crawlLimit = "500";
    p.legalHoldEnabled = "false";
    p.backupSystemFilesEnabled = "true";
    p.chunkSize = 4;
    p.vssEnabled = "true";
    p.compressionEnabled = true;
    p.memoryUtilization = 70;
    p.networkThrottleSpeed = 1024;
    p.zantrexSelectionAlgorithm = "NEAREST";
    return p;
}

// Writes a policy with all its fields set and compares them one by one after reading. The quotes
// in the name check on the way that it is passed as a value.
TEST_F(PolicyTablesTest, APolicyRoundTripsOverEveryColumn) {
    BackupPolicyTO p = fullPolicy("Group 'A'");
    ASSERT_TRUE(policy.insertBackupPolicyDetailsToTable(p));
    // The policy name is the key, so the same policy cannot be stored twice; the read below still
    // finds one row.
    EXPECT_FALSE(policy.insertBackupPolicyDetailsToTable(p));  // one row per policy

    auto read = policy.getBackupPolicyDetails();
    ASSERT_TRUE(read && read->size() == 1);
    const BackupPolicyTO& r = read->front();
    EXPECT_EQ(r.policyGroupName, p.policyGroupName);
    EXPECT_EQ(r.maxVersions, p.maxVersions);
    EXPECT_EQ(r.maxFileSize, p.maxFileSize);
    EXPECT_EQ(r.pftEnabled, p.pftEnabled);
    EXPECT_EQ(r.pftSize, p.pftSize);
    EXPECT_EQ(r.cpuUtilization, p.cpuUtilization);
    EXPECT_EQ(r.policyRefreshInterval, p.policyRefreshInterval);
    EXPECT_EQ(r.lastModifiedTime, p.lastModifiedTime);
    EXPECT_EQ(r.statisticsRefreshInterval, p.statisticsRefreshInterval);
    EXPECT_EQ(r.isStatisticsCollectorEnabled, p.isStatisticsCollectorEnabled);
    EXPECT_EQ(r.crawlLimit, p.crawlLimit);
    EXPECT_EQ(r.legalHoldEnabled, p.legalHoldEnabled);
    EXPECT_EQ(r.backupSystemFilesEnabled, p.backupSystemFilesEnabled);
    EXPECT_EQ(r.chunkSize, p.chunkSize);
    EXPECT_EQ(r.vssEnabled, p.vssEnabled);
    EXPECT_EQ(r.compressionEnabled, p.compressionEnabled);
    EXPECT_EQ(r.memoryUtilization, p.memoryUtilization);
    EXPECT_EQ(r.networkThrottleSpeed, p.networkThrottleSpeed);
    EXPECT_EQ(r.zantrexSelectionAlgorithm, p.zantrexSelectionAlgorithm);
    EXPECT_FALSE(r.osType.has_value());  // stored, not read
    // The test sets no destination, yet the stored row has one, so it is checked with SQL instead
    // of through the object read back.
    EXPECT_EQ(testing::count(folder.files.backUpDb, "select count(*) from BACKUP_POLICY where destination = 'azure'"),
              1);
    EXPECT_EQ(policy.getVssEnabled(), "true");
}

TEST_F(PolicyTablesTest, AbsentAndForeignValuesReadAsTheAgentExpects) {
    BackupPolicyTO p;
    p.policyGroupName = "bare";
    ASSERT_TRUE(policy.insertBackupPolicyDetailsToTable(p));
    // Gives the flag in capitals and names only three columns; the others get no value from this
    // statement.
    openDb(folder.files.backUpDb)
        .exec(
            "insert into BACKUP_POLICY(policyGroupName,destination,compressionEnabled) "
            "values('other','azure','TRUE')");

    auto read = policy.getBackupPolicyDetails();
    ASSERT_TRUE(read && read->size() == 2);
    // The first row holds the text "null", while the second row's algorithm, never written, reads
    // as absent. Code that tests for a missing algorithm has to expect both.
    EXPECT_EQ(read->at(0).zantrexSelectionAlgorithm,
              "null");  // an absent algorithm is stored as "null"
    EXPECT_FALSE(read->at(0).compressionEnabled);
    // An absent text stays absent after the round trip, while the absent integers of the other row
    // come back as 0.
    EXPECT_FALSE(read->at(0).pftEnabled.has_value());
    EXPECT_TRUE(read->at(1).compressionEnabled);  // "TRUE" from another writer
    EXPECT_EQ(read->at(1).maxVersions, 0);        // NULL integers read 0
    EXPECT_EQ(read->at(1).chunkSize, 0);
    EXPECT_FALSE(read->at(1).zantrexSelectionAlgorithm.has_value());
}

// The list is present but empty, so a caller can tell "no policy" from a failed read. The two
// single values differ: getVssEnabled gives no value, getFullBackupSchedules an empty text.
TEST_F(PolicyTablesTest, WithoutAPolicyTheReadersReturnTheirEmptyValues) {
    auto policies = policy.getBackupPolicyDetails();
    ASSERT_TRUE(policies);
    EXPECT_TRUE(policies->empty());
    EXPECT_FALSE(policy.getVssEnabled());
    EXPECT_EQ(policy.getFullBackupSchedules(), "");
}

TEST_F(PolicyTablesTest, NamesWithQuotesAreValuesNotStatementText) {
    // Joined into a statement, the quote in either name would end the text early and the rest
    // would be read as SQL. Every call below that takes such a name has to bind it.
    ContainerDetailsTo c = container("O'Brien's policy", "it's; drop table CONTAINERS; --");
    c.containerPassword = "pw";
    ASSERT_TRUE(policy.insertContainerDetailsToTable(c));
    // The call's outcome shows only in prevTimesamp below: a name that failed to match would leave
    // the old value there.
    policy.updateFullBackupTimestamp("1700000000000", c.containerName);

    // The flag picks the column: true looks the first argument up as a container name, false as a
    // policy name.
    auto byName = policy.getCurrentContainerDetails(c.containerName, true);
    ASSERT_TRUE(byName && byName->size() == 1);
    EXPECT_EQ(byName->front().prevTimesamp, "1700000000000");
    EXPECT_EQ(byName->front().policyname, c.policyname);
    auto byPolicy = policy.getCurrentContainerDetails(c.policyname, false);
    ASSERT_TRUE(byPolicy && byPolicy->size() == 1);
    EXPECT_EQ(byPolicy->front().containerName, c.containerName);

    ScheduleTO s = schedule("night");
    s.backupType = "it's full";
    ASSERT_TRUE(folders.insertSchedules(s));
    // Looks schedules up by backup type, here again with a quote in the value that is compared.
    auto schedules = policy.getSchedulesAccordingToType("it's full");
    ASSERT_TRUE(schedules && schedules->size() == 1);
    EXPECT_EQ(schedules->front().scheduleName, "night");
    EXPECT_EQ(schedules->front().containerName, "");  // not read by type
}

TEST_F(PolicyTablesTest, ContainerPasswordsAreStoredInTheirSealedForm) {
    setContainerPasswordSealer([](const Text& pw) -> Text { return pw ? Text("sealed:" + *pw) : std::nullopt; });
    ContainerDetailsTo c = container("p", "c");
    c.containerPassword = "secret";
    ASSERT_TRUE(policy.insertContainerDetailsToTable(c));

    auto read = policy.getCurrentContainerDetails("c", true);
    ASSERT_TRUE(read && read->size() == 1);
    // The read hands back the sealed text as stored; undoing the seal is left to whoever needs the
    // password.
    EXPECT_EQ(read->front().containerPassword, "sealed:secret");
}

// A missing sealer does not fail the insert. The container is stored, its password is dropped, and
// the caller learns of it only from the log.
TEST_F(PolicyTablesTest, WithoutASealerAContainerPasswordIsNotStoredAndAnErrorIsLogged) {
    // Set here as well as in TearDown, so the test does not depend on what ran before it.
    setContainerPasswordSealer(nullptr);
    // Has to exist before the insert, or the message would be logged before anyone listens.
    logging::Capture logs;
    ContainerDetailsTo c = container("p", "c");
    c.containerPassword = "secret";
    ASSERT_TRUE(policy.insertContainerDetailsToTable(c)) << "the container itself is stored";
    auto read = policy.getCurrentContainerDetails("c", true);
    ASSERT_TRUE(read && read->size() == 1);
    EXPECT_NE(read->front().containerPassword, "secret") << "never in clear";
    // Accepts an absent password as well as an empty one; only a non-empty text fails.
    EXPECT_FALSE(read->front().containerPassword && !read->front().containerPassword->empty());
    EXPECT_TRUE(logs.containsFragment("container's password is not stored"));
}

// Puts a row into each table that hangs on a policy, deletes the policy, and then checks both
// halves: the tables that must be empty and the rows that must survive. A new child table belongs
// in one of the two groups.
TEST_F(PolicyTablesTest, DeletingThePolicyKeepsWhatItMustKeep) {
    ASSERT_TRUE(policy.insertBackupPolicyDetailsToTable(fullPolicy("p")));
    // Both folders belong to policy "p" and differ in path and creator, so the creator is what
    // decides below.
    BackupFolderTO byPolicy = backupFolder("/a", "IA", "p");
    BackupFolderTO byUser = backupFolder("/b", "USER", "p");
    ASSERT_TRUE(folders.insertAParentFolder(byPolicy));
    ASSERT_TRUE(folders.insertAParentFolder(byUser));
    ASSERT_TRUE(folders.insertSchedules(schedule("s")));
    ASSERT_TRUE(folders.insertInclusions(inclusion("f", "doc", "inclusion")));
    ASSERT_TRUE(folders.insertNetworkThrottling(NWThrottlingTO{"n", "0", "0", "1", "1", "1"}));
    ASSERT_TRUE(folders.insertGatewayNames(gateway("g", "p")));
    ASSERT_TRUE(folders.insertScripts(script("pre", "PRE")));
    ASSERT_TRUE(folders.insertFullBackupSchedule("0 0 * * 0"));
    ASSERT_TRUE(policy.insertPolicyExcludedFoldersToTable("/tmp"));
    ASSERT_TRUE(policy.insertDunmereNamesToTable(DunmereTO{"vault", 0}));
    ASSERT_TRUE(policy.insertBackupPolicyFoldersToTable("/home"));
    ASSERT_TRUE(policy.insertContainerDetailsToTable(container("p", "c")));

    policy.deleteGroupPolicyAndChildDetails();

    // These tables are emptied whole; the name is printed on failure because the loop shares one
    // check.
    for (const char* gone : {"SCHEDULES", "NETWORKTHROTTLING", "BACKUP_POLICY", "INCLUSIONS", "GATEWAYLIST",
                             "policyExcludedFolders", "KDMX", "SCRIPTS"}) {
        EXPECT_EQ(rows(gone), 0) << gone;
    }
    // "/a", created by "IA", is gone and "/b", created by "USER", is kept although it names the
    // deleted policy.
    auto kept = folders.getAllFolderToBackUpFiles();
    ASSERT_TRUE(kept && kept->size() == 1);
    EXPECT_EQ(kept->front().folderPath, "/b");
    // The container, the default folders and the full-backup schedule are no part of what the
    // deletion clears, so they are still there for the next policy.
    EXPECT_EQ(rows("CONTAINERS"), 1);
    EXPECT_EQ(rows("BP_DEFAULTFOLDERS"), 1);
    EXPECT_EQ(policy.getFullBackupSchedules(), "0 0 * * 0");
}

// replaceBackupPolicy drops the old policy and runs the callback's writes as one unit, so a reader
// finds either the old policy with its children or the new one, never a mix.
TEST_F(PolicyTablesTest, ReplacingThePolicyIsAllOrNothing) {
    ASSERT_TRUE(policy.insertBackupPolicyDetailsToTable(fullPolicy("old")));
    ASSERT_TRUE(folders.insertSchedules(schedule("old-schedule")));

    // The first two writes go through and the third is refused. The callback checks nothing
    // itself; the refusal still reaches replaceBackupPolicy, which returns false.
    bool failed = policy.replaceBackupPolicy([](BackupPolicyWriter& w) {
        w.insertBackupPolicyDetails(fullPolicy("new"));
        w.insertSchedule(schedule("dup"));
        w.insertSchedule(schedule("dup"));  // the key refuses it
    });
    EXPECT_FALSE(failed);
    // Both the deletion of the old rows and the insert of "new" have to be undone. If only the
    // inserts were rolled back, the table would be empty here.
    auto stillOld = policy.getBackupPolicyDetails();
    ASSERT_TRUE(stillOld && stillOld->size() == 1);
    EXPECT_EQ(stillOld->front().policyGroupName, "old");
    auto oldSchedules = policy.getSchedules();
    ASSERT_TRUE(oldSchedules && oldSchedules->size() == 1);
    EXPECT_EQ(oldSchedules->front().scheduleName, "old-schedule");

    // The same call with writes that all succeed. The table then has one row, so the old policy is
    // gone and not merely joined by the new one.
    bool replaced = policy.replaceBackupPolicy([](BackupPolicyWriter& w) {
        w.insertBackupPolicyDetails(fullPolicy("new"));
        w.insertSchedule(schedule("new-schedule"));
        w.insertGatewayName(gateway("gw", "new", "PRIMARY"));
    });
    EXPECT_TRUE(replaced);
    auto now = policy.getBackupPolicyDetails();
    ASSERT_TRUE(now && now->size() == 1);
    EXPECT_EQ(now->front().policyGroupName, "new");
    auto gateways = policy.getGatewayList("new");
    ASSERT_TRUE(gateways && gateways->size() == 1);
    EXPECT_EQ(gateways->front().type, "PRIMARY");
}

TEST_F(PolicyTablesTest, TheGatewayListMatchesOnlyThePolicyNameIgnoringAsciiCase) {
    // Six rows in all: g2 is stored twice, and the table accepts the duplicate.
    ASSERT_TRUE(folders.insertGatewayNames(gateway("g1", "polX1")));
    ASSERT_TRUE(folders.insertGatewayNames(gateway("g2", "other")));
    ASSERT_TRUE(folders.insertGatewayNames(gateway("g2", "other")));
    ASSERT_TRUE(folders.insertGatewayNames(gateway("g3", "a_c")));
    ASSERT_TRUE(folders.insertGatewayNames(gateway("g4", "abc")));
    ASSERT_TRUE(folders.insertGatewayNames(gateway("g5", "50%\\x")));
    // Matches by gateway name, so both g2 rows get the time 77; the count of 2 at the end checks
    // this.
    folders.updateHitTime(GatewayTO{"g2", std::nullopt, 77, std::nullopt});

    // rows is the number of gateways expected for the name. An absent or empty name sets no
    // condition and gives all six.
    struct Case {
        Text name;
        std::size_t rows;
    };
    // "%", "_" and a backslash in a name are plain characters, not wildcards.
    for (const Case& c : {Case{"pol_1", 0}, Case{"POLX1", 1}, Case{"%", 0}, Case{"", 6}, Case{std::nullopt, 6},
                          Case{"pol", 0}, Case{"a_c", 1}, Case{"A_C", 1}, Case{"abc", 1}, Case{"___", 0},
                          Case{"50%\\x", 1}, Case{"50%", 0}, Case{"50_\\x", 0}}) {
        // A plain LIKE would fail several cases: "pol_1" would find "polX1", "___" would find
        // "a_c" and "abc", and "A_C" would give two rows where one is right. "pol" finding nothing
        // shows that the whole name has to match, and "POLX1" finding g1 that ASCII case does not
        // count.
        auto list = policy.getGatewayList(c.name);
        ASSERT_TRUE(list);
        // orNull lets an absent name be printed in the failure message too.
        EXPECT_EQ(list->size(), c.rows) << orNull(c.name);
    }
    EXPECT_EQ(testing::count(folder.files.backUpDb, "select count(*) from GATEWAYLIST where HitTime = 77"), 2);
}

TEST_F(PolicyTablesTest, FolderTableAndPolicyRowShapes) {
    BackupFolderTO f = backupFolder("/data", "USER", "p");
    ASSERT_TRUE(folders.insertAParentFolder(f));
    EXPECT_FALSE(folders.insertAParentFolder(f));  // same folder and policy
    // The key is folder and policy together, and SQL treats NULLs in a unique key as different
    // from one another. So this row can be stored twice, which makes three rows with "/data".
    std::vector<BackupFolderTO> noPolicy = {backupFolder("/x", std::nullopt, std::nullopt)};
    ASSERT_TRUE(folders.insertListOfParentFoldersToTable(noPolicy));
    ASSERT_TRUE(folders.insertListOfParentFoldersToTable(noPolicy));  // absent names never collide
    EXPECT_EQ(rows("BKFT"), 3);

    auto all = folders.getAllFolderToBackUpFiles();
    ASSERT_TRUE(all && all->size() == 3);
    // All three rows are changed in memory and written back in one call; lastSyncTime ends up in
    // the lastBackup column. Two of them have no policy name, and a match by plain "=" would miss
    // those, as NULL = NULL is not true.
    for (auto& row : *all) row.lastSyncTime = 1234;
    folders.updateAll(*all);
    EXPECT_EQ(testing::count(folder.files.backUpDb, "select count(*) from BKFT where lastBackup = 1234"), 3);
    EXPECT_FALSE(all->at(1).policyName.has_value());
    // One entry removes both "/x" rows, again despite the absent policy name, and leaves "/data".
    ASSERT_TRUE(folders.removeListOfFolderFromTable(noPolicy));
    EXPECT_EQ(rows("BKFT"), 1);

    // The table holds a single schedule: the second insert replaces the first and is not refused.
    ASSERT_TRUE(folders.insertFullBackupSchedule("first"));
    ASSERT_TRUE(folders.insertFullBackupSchedule("second"));
    EXPECT_EQ(rows("SCRIPTSCHEDULE"), 1);
    EXPECT_EQ(policy.getFullBackupSchedules(), "second");

    // The arguments are stored as one text in brackets, separated by a comma and a space, so {"a",
    // "b"} becomes "[a, b]".
    ASSERT_TRUE(folders.insertScripts(script("a", "PRE", {"a", "b"})));
    ASSERT_TRUE(folders.insertScripts(script("b", "POST")));
    EXPECT_EQ(testing::count(folder.files.backUpDb, "select count(*) from SCRIPTS where arguments = '[a, b]'"), 1);
    EXPECT_EQ(testing::count(folder.files.backUpDb, "select count(*) from SCRIPTS where arguments = '[]'"), 1);

    ASSERT_TRUE(folders.insertSchedules(schedule("s")));
    EXPECT_FALSE(folders.insertSchedules(schedule("s")));

    EXPECT_TRUE(folders.getInclusionExtensions()->empty());
    // The filter is one extension and one type, not a list. Of these two rows the second is the
    // one read, and its absent extension comes out as the text "null".
    ASSERT_TRUE(folders.insertInclusions(inclusion("1", "doc", "inclusion")));
    ASSERT_TRUE(folders.insertInclusions(inclusion("2", std::nullopt, "exclusion")));
    auto filter = folders.getInclusionExtensions();
    ASSERT_TRUE(filter);
    EXPECT_EQ(*filter, (InclusionFilter{{"extensionName", "null"}, {"filterType", "exclusion"}}));
}

// Each policy reads its own filter and excluded folders; rows stored without
// a policy (by an earlier version) apply to every policy, and one stored
// without a policy after the policies' rows stays one of them.
TEST_F(PolicyTablesTest, EachPolicyReadsItsOwnFilterAndExcludedFolders) {
    InclusionTO alpha = inclusion("alpha files", "ALL", "inclusion");
    alpha.policyName = "Alpha";
    InclusionTO beta = inclusion("beta files", "pdf", "inclusion");
    beta.policyName = "Beta";
    ASSERT_TRUE(folders.insertInclusions(alpha));
    ASSERT_TRUE(folders.insertInclusions(beta));
    // The writer's call takes the policy's name along with the folder; the DAO's own insert
    // further down takes only the folder and so makes a row shared by all policies.
    ASSERT_TRUE(policy.writeInTransaction([](BackupPolicyWriter& w) {
        w.insertPolicyExcludedFolder("/home/u/Documents", "Alpha");
        w.insertPolicyExcludedFolder("/home/u/Music", "Beta");
        w.insertPolicyExcludedFolder("/home/u/Documents/old", "Alpha");
    }));
    // Stored last on purpose: the rows without a policy still come first in each expected list, so
    // their place does not depend on when they were written.
    ASSERT_TRUE(policy.insertPolicyExcludedFoldersToTable("/tmp"));
    struct Case {
        const char* policy;
        InclusionFilter filter;
        std::vector<Text> excluded;
    };
    // "beta" in small letters finds the rows of "Beta", so case does not count here. "Gamma" has
    // no rows of its own and gets an empty filter and just the shared folder.
    const Case cases[] = {
        {"Alpha",
         {{"extensionName", "ALL"}, {"filterType", "inclusion"}},
         {"/tmp", "/home/u/Documents", "/home/u/Documents/old"}},
        {"beta", {{"extensionName", "pdf"}, {"filterType", "inclusion"}}, {"/tmp", "/home/u/Music"}},
        {"Gamma", {}, {"/tmp"}},
    };
    for (const Case& c : cases) {
        // The checks below carry no message, so this names the policy when one of them fails.
        SCOPED_TRACE(c.policy);
        EXPECT_EQ(folders.getInclusionExtensionsOfPolicy(c.policy), c.filter);
        EXPECT_EQ(policy.getExcludedFoldersOfPolicy(c.policy), c.excluded);
    }
    // Every row stays one of the table's, as its readers know it.
    EXPECT_EQ(policy.getExcludedFoldersList()->size(), 4u);

    // A filter stored without a policy's name serves a policy without one.
    InclusionTO unnamed = inclusion("older", "doc", "exclusion");
    ASSERT_TRUE(folders.insertInclusions(unnamed));
    EXPECT_EQ(folders.getInclusionExtensionsOfPolicy("Gamma"),
              (InclusionFilter{{"extensionName", "doc"}, {"filterType", "exclusion"}}));
    // Filters do not add up the way excluded folders do: a policy with its own filter keeps it,
    // although the unnamed one was stored later, and the unnamed one serves only where there is
    // none.
    EXPECT_EQ(folders.getInclusionExtensionsOfPolicy("Beta"),
              (InclusionFilter{{"extensionName", "pdf"}, {"filterType", "inclusion"}}));
}

TEST_F(PolicyTablesTest, SyncPolicyShareAndFilterShapes) {
    SyncPolicyDAOImpl sync(folder.files.syncDb);
    // The two readers report an empty table differently: the policy is absent, while the share is
    // an object with no fields set. A caller has to test the share's policyName.
    EXPECT_FALSE(sync.getSyncPolicyDetails());
    auto emptyShare = sync.getShareDetails();
    ASSERT_TRUE(emptyShare);
    EXPECT_FALSE(emptyShare->policyName.has_value());

    SyncPolicyTo first;
    first.policyGroupName = "one";
    first.syncInterval = 5;
    first.automaticSync = "true";
    first.compressionEnabled = true;
    first.maxFileSize = 99;
    // A copy of the first policy with another name and a throttle speed, so reading 300 below
    // proves which of the two rows was taken.
    SyncPolicyTo second = first;
    second.policyGroupName = "two";
    second.networkThrottleSpeed = 300;
    ASSERT_TRUE(sync.insertSyncPolicyDetailsToTable(first));
    ASSERT_TRUE(sync.insertSyncPolicyDetailsToTable(second));
    // The sync policy's name is a key as well.
    EXPECT_FALSE(sync.insertSyncPolicyDetailsToTable(second));
    auto read = sync.getSyncPolicyDetails();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->policyGroupName, "two");  // the last row
    EXPECT_EQ(read->networkThrottleSpeed, 300);
    EXPECT_EQ(read->maxFileSize, 99);
    EXPECT_TRUE(read->compressionEnabled);
    EXPECT_EQ(read->automaticSync, "true");

    // Each share leaves a different field absent. Reading the last one must give no
    // isComplexPassword, so the "true" of the first row does not leak into it.
    ASSERT_TRUE(sync.insertShareDetails(share("one", "true", std::nullopt)));
    ASSERT_TRUE(sync.insertShareDetails(share("two", std::nullopt, "false")));
    // From here on this variable hides the share() helper, so any further share has to be built
    // above this line.
    auto share = sync.getShareDetails();
    ASSERT_TRUE(share);
    EXPECT_EQ(share->policyName, "two");
    EXPECT_FALSE(share->isComplexPassword.has_value());
    EXPECT_EQ(share->shareEnabled, "false");

    // The sync file follows the same rule as the backup file: an absent extension reads as the
    // text "null".
    ASSERT_TRUE(sync.insertInclusions(inclusion("f", std::nullopt, "inclusion")));
    auto filter = sync.getInclusionExtensions();
    ASSERT_TRUE(filter);
    EXPECT_EQ(*filter, (InclusionFilter{{"extensionName", "null"}, {"filterType", "inclusion"}}));
    // The backup file's filter is a different table.
    EXPECT_TRUE(folders.getInclusionExtensions()->empty());

    // False is the expected result here and no sign that rows are left; the next read finds no
    // policy.
    EXPECT_FALSE(sync.clearTable());
    EXPECT_FALSE(sync.getSyncPolicyDetails());
    // Clears the policy's children too, which shows in the filter now being empty.
    sync.deleteSyncPolicyAndChildDetails();
    EXPECT_TRUE(sync.getInclusionExtensions()->empty());
}

// Each policy has at most one row, so a changed start date is written here by clearing the table
// and inserting again.
TEST_F(PolicyTablesTest, AFullBackupRowPerPolicy) {
    FullBackupInfoTableDAOImpl info(folder.files.backUpDb);
    // Called ahead of createBackupInfoTable, where it reports false; the inserts below rely on the
    // create call having succeeded.
    EXPECT_FALSE(info.alterTable());
    ASSERT_TRUE(info.createBackupInfoTable());
    FullBackupInfoTO row{"p", 0, true};
    ASSERT_TRUE(info.insertIntoBackupInfoTable(row));
    // The same policy again is refused, not replaced, unlike the full-backup schedule.
    EXPECT_FALSE(info.insertIntoBackupInfoTable(row));
    // A start date of 0 is stored as a value and not turned into NULL, so the comparison finds the
    // row.
    EXPECT_EQ(
        testing::count(folder.files.backUpDb, "select count(*) from FULLBACKUPINFO where fullbackupstartdate = '0'"),
        1);
    // Needed before the next insert, which uses the same policy name and would otherwise be
    // refused.
    ASSERT_TRUE(info.clearEntireTable());
    row.fullBackupStartDate = 1700000000000;
    ASSERT_TRUE(info.insertIntoBackupInfoTable(row));
    auto read = info.getBackupInfoDetails();
    ASSERT_TRUE(read && read->size() == 1);
    // The time in milliseconds needs more than 32 bits and has to come back whole.
    EXPECT_EQ(read->front().fullBackupStartDate, 1700000000000);
    EXPECT_TRUE(read->front().isFullBackup);
}

}  // namespace
}  // namespace quillon
