// The facade's lookups in the backup policy and the run history, on real
// database files in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/ActivityHistoryDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/QuillonSQLConstants.h"
#include "db/Sqlite.h"
#include "model/NotificationHelper.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

using H = SettingHelper;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// The facade keeps its paths and the policy name in static state, so each test starts from the
// initial values and its own two database paths. SetUp only names the files; a test creates those
// it needs.
class LookupsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        H::restoreInitialValues();
        NotificationHelper::resetAll();
        H::setBackUpDbUrl(backupDb().string());
        H::setActivityDBUrl(activityDb().string());
    }
    void TearDown() override { NotificationHelper::resetAll(); }

    std::filesystem::path backupDb() const { return dir / "BackupDB"; }
    std::filesystem::path activityDb() const { return dir / "ActivityTable"; }

    testing::TempDir dir;
    logging::Capture logs;
};

// chunkSize has a default, so the table's rows may leave it out and then store 0.
struct PolicyRow {
    const char* group;
    Text crawlLimit, statistics, vss;
    std::int32_t chunkSize = 0;  // MiB
};

// The policy table as the agent creates it, or without its key on the group
// name: only then can two rows carry one name.
void createPolicyTable(const std::filesystem::path& file, bool keyed) {
    std::string sql = QuillonSQLConstants::CREATE_BACKUP_POLICY_FOLDER_TABLE_QUERY;
    // " PRIMARY KEY" with its leading blank is 12 characters long. If the statement no longer
    // contained it, find() would return npos and replace() would throw, so a changed table
    // definition cannot go unnoticed.
    if (!keyed) sql.replace(sql.find(" PRIMARY KEY"), 12, "");
    db::Db::open(file, db::OpenMode::CreateIfMissing, std::chrono::milliseconds(5000)).exec(sql);
}

// With no policy applied the first row counts; otherwise the last row whose group name matches
// exactly. When no row is selected, the defaults come back: an empty crawl limit, "false" and a
// chunk size of 0.
TEST_F(LookupsTest, PolicyValuesComeFromTheRowOfTheAppliedPolicy) {
    struct Case {
        const char* name;
        bool keyed;
        std::vector<PolicyRow> rows;
        std::string appliedPolicy;
        Text crawlLimit, statistics;
        std::string vss;
        std::int32_t chunkSize = 0;
    };
    const Text absent;
    // In the two-row case the chunk sizes are 16, 8, 64 and 32, and 64 is expected: the later
    // "sales" row, neither the first match (8) nor the last row of the table (32). A selected row
    // with absent values differs from no row at all: crawl limit and statistics stay absent
    // instead of "" and "false", while the VSS lookup returns a plain string and gives "false".
    const std::vector<Case> cases = {
        {"no policy stored", true, {}, "", Text(""), Text("false"), "false"},
        {"no policy applied yet: the first row, though a later one is named",
         true,
         {{"", Text("100"), Text("true"), Text("true")}, {"sales", Text("200"), Text("false"), Text("false")}},
         "",
         Text("100"),
         Text("true"),
         "true"},
        {"two rows of the applied policy: the later one",
         false,
         {{"other", Text("100"), Text("false"), Text("false"), 16},
          {"sales", Text("200"), Text("false"), Text("false"), 8},
          {"sales", Text("300"), Text("true"), Text("true"), 64},
          {"other", Text("400"), Text("false"), Text("false"), 32}},
         "sales",
         Text("300"),
         Text("true"),
         "true",
         64},
        {"the applied policy is not stored",
         true,
         {{"other", Text("100"), Text("true"), Text("true")}},
         "sales",
         Text(""),
         Text("false"),
         "false"},
        {"names compare exactly",
         true,
         {{"Sales", Text("100"), Text("true"), Text("true")}},
         "sales",
         Text(""),
         Text("false"),
         "false"},
        {"absent values of the selected row",
         true,
         {{"sales", absent, absent, absent}},
         "sales",
         absent,
         absent,
         "false"},
    };
    for (const auto& c : cases) {
        // Each case needs a new file, because the table is created with or without its key and
        // rows of the case before would take part in the selection.
        std::filesystem::remove(backupDb());
        createPolicyTable(backupDb(), c.keyed);
        BackupPolicyDAOImpl dao(backupDb());
        for (const auto& row : c.rows) {
            BackupPolicyTO policy;
            policy.policyGroupName = row.group;
            policy.crawlLimit = row.crawlLimit;
            policy.isStatisticsCollectorEnabled = row.statistics;
            policy.vssEnabled = row.vss;
            policy.chunkSize = row.chunkSize;
            // A failed insert ends the test, since the lookups below would then be compared with
            // the wrong rows.
            ASSERT_TRUE(dao.insertBackupPolicyDetailsToTable(policy)) << c.name;
        }
        // Must be set before the lookups, which choose their row by this name.
        NotificationHelper::setCurrentPolicyName(c.appliedPolicy);
        EXPECT_EQ(H::loadBackupCrawlLimit(), c.crawlLimit) << c.name;
        EXPECT_EQ(H::loadStatisticsEnabled(), c.statistics) << c.name;
        EXPECT_EQ(H::loadIsVssEnabled(), c.vss) << c.name;
        EXPECT_EQ(H::loadBackupChunkSize(), c.chunkSize) << c.name;
    }
}

// SQLite accepts a file of zero length as an empty database. Opening therefore works and the error
// comes from the query on the missing table, which is the path tested here.
TEST_F(LookupsTest, UnreadableDatabaseGivesTheDefaults) {
    // A file without the tables: the read fails and is logged, nothing leaves.
    testing::writeFile(backupDb(), "");
    testing::writeFile(activityDb(), "");
    EXPECT_EQ(H::loadBackupCrawlLimit(), Text(""));
    EXPECT_EQ(H::loadStatisticsEnabled(), Text("false"));
    EXPECT_EQ(H::loadIsVssEnabled(), "false");
    EXPECT_EQ(H::loadLastSuccessfulCrawl(), 0);
    EXPECT_EQ(H::loadLastSuccessfullBackup(), 0);
    // The spelling has to match the logged text exactly, so change both together.
    EXPECT_TRUE(logs.containsFragment("sqlexception while reading from ploicy table"));
}

TEST_F(LookupsTest, PathsNotSetYetCreateNoFile) {
    // Before the start fills the paths a lookup gives its default; it must not
    // create a database file named "null" in the working folder.
    H::restoreInitialValues();
    const auto previous = std::filesystem::current_path();
    // A relative file name would be created in the working folder. Moving into the empty temporary
    // folder makes such a file visible to the check at the end.
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(H::loadBackupCrawlLimit(), Text(""));
    EXPECT_EQ(H::loadIsVssEnabled(), "false");
    EXPECT_EQ(H::loadLastSuccessfulCrawl(), 0);
    EXPECT_EQ(H::loadLastSuccessfullBackup(), 0);
    // Restored before the check and before the fixture removes the folder, so the process is not
    // left in a deleted directory.
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(LookupsTest, RunTimesComeFromTheNewestFinishedRun) {
    // Sync runs store a point in time, given here in milliseconds, while backup runs store their
    // time as text. Only the backup lookup therefore has to deal with text that is no number.
    struct SyncRun {
        const char* activity;
        std::int64_t millis;
    };
    struct BackupRun {
        const char* status;
        Text timeStamp;  // the column is NOT NULL
    };
    struct Case {
        const char* name;
        std::vector<SyncRun> syncRuns;
        std::vector<BackupRun> backupRuns;
        std::int64_t lastCrawl, lastBackup;
    };
    // "Newest" means the row added last, not the latest time: after 3000 and then 2000 the answer
    // is 2000. Rows that are not FINISHED are skipped, even when they are newer. An empty time
    // stamp or "12:00" gives 0, the same as no run.
    const std::vector<Case> cases = {
        {"no activity", {}, {}, 0, 0},
        {"a later run that did not finish is passed over",
         {{"FINISHED", 1000}, {"STARTED", 2000}},
         {{"FINISHED", Text("5000")}, {"FAILED", Text("6000")}},
         1000,
         5000},
        {"of two finished runs the newer row wins",
         {{"FINISHED", 3000}, {"FINISHED", 2000}},
         {{"FINISHED", Text("8000")}, {"FINISHED", Text("7000")}},
         2000,
         7000},
        {"no finished run", {{"STARTED", 1000}}, {{"FAILED", Text("5000")}}, 0, 0},
        {"an empty backup time stamp", {}, {{"FINISHED", Text("")}}, 0, 0},
        {"a backup time stamp that is no number", {}, {{"FINISHED", Text("12:00")}}, 0, 0},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(activityDb());
        // Both histories are tables in the same file, so the two objects share one path and each
        // creates its own table.
        ActivityHistoryImpl sync(activityDb());
        BackupActivityHistoryDAOImpl backup(activityDb());
        ASSERT_TRUE(sync.createActivityHistoryDB());
        ASSERT_TRUE(backup.createBackupActivityHistoryDB());
        for (const auto& run : c.syncRuns) {
            ActivityTO activity;
            activity.activityName = run.activity;
            activity.activityTimeStamp = system_clock::time_point(milliseconds(run.millis));
            // An insert that returns 0 counts as failed.
            ASSERT_NE(sync.addEventToActivityHistoryTable(activity), 0) << c.name;
        }
        for (const auto& run : c.backupRuns) {
            BackupActivityTO activity;
            activity.backupActivityStatus = run.status;
            activity.backupActivityTimeStamp = run.timeStamp;
            // The lookups do not depend on the batch, so all rows share one value.
            activity.batchId = "batch";
            ASSERT_NE(backup.addEventToBackupActivityHistoryTable(activity), 0) << c.name;
        }
        EXPECT_EQ(H::loadLastSuccessfulCrawl(), c.lastCrawl) << c.name;
        EXPECT_EQ(H::loadLastSuccessfullBackup(), c.lastBackup) << c.name;
    }
}

}  // namespace
}  // namespace quillon
