// The run history: trimming, paging, the REPLACE on a backup run's time, the
// defaults of a backup record and the restore batches.
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "db/ActivityHistoryDAO.h"
#include "db/CrawlLifecycle.h"
#include "db/QuillonSQLConstants.h"

namespace quillon {
namespace {

using testing::DbFolder;
using testing::openDb;

// Drives three history DAOs, for sync, backup and restore runs, that share one SQLite file, and
// checks what later reads return. The fixture creates the three tables before each test; a test
// then writes rows through a DAO or, in bulk, through a connection of its own, calls the method
// under test and reads back through the DAO or with plain SQL. Ids follow the order of insertion
// while time texts need not, and the trim cases turn on that difference.
BackupActivityTO backupRun(const std::string& stamp, const std::string& status) {
    BackupActivityTO r;
    r.backupActivityTimeStamp.emplace(stamp);
    r.backupActivityStatus.emplace(status);
    return r;
}

// GoogleTest builds a new object of this class for each test, so rows do not carry over between
// tests. Loops over cases inside one test do share the tables and have to empty them first.
class ActivityHistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sync.createActivityHistoryDB());
        ASSERT_TRUE(backup.createBackupActivityHistoryDB());
        ASSERT_TRUE(restore.createRestoreActivityHistoryDB());
    }

    // Rows with time texts base+0 .. base+n-1 (same length, so text order is
    // time order), all SCANNING except `finishedAt` (a time offset), which is
    // FINISHED and written last, so it has the highest id.
    void fillRunTable(bool backupTable, int n, std::optional<int> finishedAt) {
        auto db = openDb(folder.files.activityDb);
        // One transaction spans the whole fill, up to 10001 rows in the trim cases, so SQLite does
        // not commit once per row. Other connections see the rows after the commit at the end.
        db::Txn txn(db);
        auto st = db.prepare(backupTable ? "INSERT INTO BackupActivityHistory (timestamp,status,batchStatus,batchID) "
                                           "Values(?,?,'x','b')"
                                         : "INSERT INTO ActivityHistory (timestamp,currentactivity) Values(?,?)");
        auto add = [&](int i, const char* state) {
            st.bind(1, std::to_string(kBase + i)).bind(2, state).run();
            st.reset();
        };
        // An empty optional is unequal to every int, so without a finished run the loop writes all
        // n rows. With n = 10001 and finishedAt = 500 it writes 10000 rows, skips offset 500, and
        // the line after the loop adds that one as the 10001st.
        for (int i = 0; i < n; ++i) {
            if (finishedAt != i) add(i, "SCANNING");
        }
        if (finishedAt) add(*finishedAt, "FINISHED");
        txn.commit();
    }

    std::int64_t rowsOf(bool backupTable) {
        return testing::count(folder.files.activityDb, backupTable ? "select count(*) from BackupActivityHistory"
                                                                   : "select count(*) from ActivityHistory");
    }
    bool hasTime(bool backupTable, int offset) {
        auto db = openDb(folder.files.activityDb);
        auto st = db.prepare(backupTable ? "select count(*) from BackupActivityHistory where timestamp = ?"
                                         : "select count(*) from ActivityHistory where timestamp = ?");
        // Binds the same text that fillRunTable wrote. A count query gives one row even when
        // nothing matches, so a missing time reads as 0 and returns false, as would a time held by
        // two rows.
        st.bind(1, std::to_string(kBase + offset));
        return st.step() && st.getInt64(0) == 1;
    }

    // Has 13 digits, and the largest offset used, 10000, gives 1700000010000, still 13, so the
    // texts keep one length.
    static constexpr std::int64_t kBase = 1700000000000;
    // Declared ahead of the DAOs because members are initialized in declaration order and their
    // initializers read folder.files.
    DbFolder folder;
    ActivityHistoryImpl sync{folder.files.activityDb};
    BackupActivityHistoryDAOImpl backup{folder.files.activityDb};
    RestoreActivityHistoryDAOImpl restore{folder.files.activityDb};
};

TEST_F(ActivityHistoryTest, TrimKeepsTheNewestRowsAndTheLastFinishedRun) {
    struct Case {
        const char* name;
        bool backupTable;
        int rows;
        std::optional<int> finishedAt;
        std::int64_t rowsAfter;
        bool oldestKept;
    };
    // The limit of 10000 gives way to the last finished run: with 10001 rows and that run at
    // offset 0, nothing goes, not even another row in its place. With the run at offset 500 the
    // row at offset 0 goes. Without a finished run the tables differ: sync is cut to 10000, backup
    // keeps its 10001.
    const Case cases[] = {
        {"sync, at the limit", false, 10000, std::nullopt, 10000, true},
        {"sync, one over, no finished run", false, 10001, std::nullopt, 10000, false},
        {"sync, one over, oldest is the last finished run", false, 10001, 0, 10001, true},
        {"sync, one over, a newer finished run", false, 10001, 500, 10000, false},
        {"backup, at the limit", true, 10000, std::nullopt, 10000, true},
        {"backup, one over, no finished run: nothing trimmed", true, 10001, std::nullopt, 10001, true},
        {"backup, one over, oldest is the last finished run", true, 10001, 0, 10001, true},
        {"backup, one over, a newer finished run", true, 10001, 500, 10000, false},
    };
    for (const Case& c : cases) {
        // The SQL below names BackupCrawlTime and BackupRunOwner, and SQLite rejects a delete from
        // a table that does not exist, so the DAO stores an entry for id 0 through each method
        // first. The deletes then clear them.
        ASSERT_TRUE(backup.storeCrawlTimeOf(0, "0"));
        ASSERT_TRUE(backup.storeRunOwner(0, {"docs", 0, 0}));
        openDb(folder.files.activityDb)
            .exec(
                "delete from ActivityHistory; delete from BackupActivityHistory; delete from BackupCrawlTime; "
                "delete from BackupRunOwner;");
        fillRunTable(c.backupTable, c.rows, c.finishedAt);
        // Every backup row with the time of the crawl it sent and its container.
        openDb(folder.files.activityDb)
            .exec(
                "insert into BackupCrawlTime (activityId, crawlTime) select id, timestamp from "
                "BackupActivityHistory; insert into BackupRunOwner (activityId, container, crawlOf, rotation) "
                "select id, 'docs', id, id from BackupActivityHistory");

        bool result = c.backupTable ? backup.cleanBackupActivityHistoryTable() : sync.cleanActivityHistoryTable();

        // False is expected in each case, also in the three where a row is trimmed, so the result
        // does not tell a caller whether rows were removed.
        EXPECT_FALSE(result) << c.name;
        EXPECT_EQ(rowsOf(c.backupTable), c.rowsAfter) << c.name;
        EXPECT_EQ(hasTime(c.backupTable, 0), c.oldestKept) << c.name;
        EXPECT_TRUE(hasTime(c.backupTable, c.rows - 1)) << c.name;
        if (c.backupTable) {
            // This counts crawl times whose run still exists, the next check counts all of them.
            // Both equal to rowsAfter means none was lost and none left behind: in the last case
            // an entry left for the trimmed row would make the second count 10001.
            EXPECT_EQ(testing::count(folder.files.activityDb,
                                     "select count(*) from BackupCrawlTime where activityId in "
                                     "(select id from BackupActivityHistory)"),
                      c.rowsAfter)
                << c.name << ": the crawl times of the rows kept";
            EXPECT_EQ(testing::count(folder.files.activityDb, "select count(*) from BackupCrawlTime"), c.rowsAfter)
                << c.name << ": none of a row trimmed";
            EXPECT_EQ(testing::count(folder.files.activityDb, "select count(*) from BackupRunOwner"), c.rowsAfter)
                << c.name << ": the containers of the rows kept only";
        }
    }
}

TEST_F(ActivityHistoryTest, PagingRunsByIdInBothDirections) {
    for (int i = 1; i <= 50; ++i) {
        ActivityTO a;
        a.activityName = "FINISHED";
        a.activityTimeStamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(kBase + i));
        // The tables start empty, so the ids come out as 1 to 50 and equal the loop index; the
        // page bounds below are written in those ids.
        ASSERT_EQ(sync.addEventToActivityHistoryTable(a), i);
        BackupActivityTO b = backupRun(std::to_string(kBase + i), "FINISHED");
        b.batchId = "b";
        ASSERT_EQ(backup.addEventToBackupActivityHistoryTable(b), i);
    }
    struct Case {
        bool newestFirst;
        std::int64_t offset, count;
        std::int64_t firstId, lastId;
    };
    // Newest first from offset 0 gives 50 down to 31, oldest first from offset 20 gives 21 up to
    // 40. Newest first from offset 45 has just 5 to 1 left, so a page at the end is shorter than
    // the 20 asked for and is no failure.
    for (const Case& c : {Case{true, 0, 20, 50, 31}, Case{false, 20, 20, 21, 40}, Case{true, 45, 20, 5, 1}}) {
        auto syncPage = sync.getSelectRecordsFromHistoryActivityHistoryTable(c.newestFirst, c.offset, c.count);
        auto backupPage =
            backup.getSelectRecordsFromBackupHistoryActivityHistoryTable(c.newestFirst, c.offset, c.count);
        ASSERT_TRUE(syncPage && backupPage);
        std::size_t expected = static_cast<std::size_t>(std::abs(c.lastId - c.firstId) + 1);
        ASSERT_EQ(syncPage->size(), expected);
        ASSERT_EQ(backupPage->size(), expected);
        EXPECT_EQ(syncPage->front().activityID, c.firstId);
        EXPECT_EQ(syncPage->back().activityID, c.lastId);
        EXPECT_EQ(backupPage->front().backupActivityID, c.firstId);
        EXPECT_EQ(backupPage->back().backupActivityID, c.lastId);
        EXPECT_FALSE(syncPage->front().batchId.has_value());  // pages leave the batch id unset
    }
    auto current = sync.getCurrentStatusFromActivityHistoryTable();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->activityID, 50);
}

TEST_F(ActivityHistoryTest, ASyncRunRowRoundTrips) {
    ActivityTO a;
    a.activityName = "SCANNING";
    a.activityTimeStamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(kBase));
    a.uploadCount = "3";
    a.downloadCount = "4";
    a.batchId = "batch-1";
    a.activityID = sync.addEventToActivityHistoryTable(a);
    ASSERT_GT(a.activityID, 0);
    a.activityName = "FINISHED";
    a.uploadCount = "30";
    ASSERT_TRUE(sync.updateEventToActivityHistoryTable(a));

    auto current = sync.getCurrentStatusFromActivityHistoryTable();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->activityName, "FINISHED");
    EXPECT_EQ(current->uploadCount, "30");
    EXPECT_EQ(current->downloadCount, "4");
    EXPECT_EQ(current->batchId, "batch-1");
    EXPECT_EQ(current->activityTimeStamp, a.activityTimeStamp);
    // This read finds the row now that its name is FINISHED. Unlike the current status it leaves
    // the batch id unset, so an absent one here does not mean that none was stored.
    auto last = sync.getlastSuccessfullEntryFromActivityHistoryTable();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->activityID, a.activityID);
    EXPECT_FALSE(last->batchId.has_value());
}

TEST_F(ActivityHistoryTest, ABackupRunOnAStoredTimeReplacesTheRowAndReturnsTheNewId) {
    BackupActivityTO first = backupRun("1700000000000", "SCANNING");
    first.batchId = "one";
    std::int64_t firstId = backup.addEventToBackupActivityHistoryTable(first);
    // The copy keeps the time text, which makes the second insert collide with the first although
    // the batch id differs. An id kept from the first insert finds no row afterwards.
    BackupActivityTO second = first;
    second.batchId = "two";
    std::int64_t secondId = backup.addEventToBackupActivityHistoryTable(second);

    EXPECT_GT(secondId, firstId);
    auto all = backup.getAllHistoryBackupActivityHistoryTable();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().backupActivityID, secondId);
}

TEST_F(ActivityHistoryTest, BackupRecordsCarryTheReadDefaultsAndLargeSizes) {
    BackupActivityTO run = backupRun("1700000000001", "SCANNING");
    run.batchStatus = "RUNNING";
    run.batchId = "batch";
    run.failCode = 12;
    run.backupUploadCount = "7";
    // Above 4294967295, the largest unsigned 32-bit value, so a size cut to 32 bits on the way
    // would show.
    run.totalUploadSize = 5'000'000'000;
    run.fullBackup = "true";
    run.backupActivityID = backup.addEventToBackupActivityHistoryTable(run);
    run.restartID = 42;
    ASSERT_TRUE(backup.updateRestartIdINBackupActivityHistoryTable(run));

    // The list read fetches id, time, status and count only.
    auto all = backup.getAllHistoryBackupActivityHistoryTable();
    ASSERT_TRUE(all && all->size() == 1);
    // The row holds fail code 12 and batch status RUNNING; what comes back are the defaults of
    // columns that were not fetched, and a caller must not take them for stored data.
    EXPECT_EQ(all->front().failCode, 909);
    EXPECT_EQ(all->front().restartID, 1);
    EXPECT_EQ(all->front().batchStatus, "");
    EXPECT_EQ(all->front().backupUploadCount, "7");

    // A run still scanning is skipped by the current status, not by the scan status.
    EXPECT_FALSE(backup.getCurrentStatusFromBackupActivityHistoryTable());
    auto scan = backup.getScanStatusFromBackupActivityHistoryTable();
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->totalUploadSize, 5'000'000'000);
    EXPECT_EQ(scan->restartID, 1);  // not read by the scan status

    run.backupActivityStatus = "FINISHED";
    run.totalUploadSize = 6'000'000'000;
    ASSERT_TRUE(backup.updateEventToBackupActivityHistoryTable(run));
    run.failCode = 0;
    // The fail code has its own update method. The final read shows its 0 in place of the 12 the
    // run was stored with.
    ASSERT_TRUE(backup.updateFailCodeToBackupActivityHistoryTable(run));
    auto current = backup.getCurrentStatusFromBackupActivityHistoryTable();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->totalUploadSize, 6'000'000'000);
    EXPECT_EQ(current->restartID, 42);
    EXPECT_EQ(current->failCode, 0);
    EXPECT_EQ(current->fullBackup, "true");
    EXPECT_EQ(current->batchStatus, "RUNNING");
}

// The newest restore is the row added last, whatever its batch id: ids
// that grow past a digit boundary, or that do not grow at all.
TEST_F(ActivityHistoryTest, TheNewestRestoreIsTheRowAddedLast) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> added;  // batch id, status
        std::string newestId, newestStatus;
    };
    // As text, batch-10 sorts right after batch-1 and batch-9 comes out highest, so picking the
    // newest by the largest batch id would return batch-9.
    std::vector<std::pair<std::string, std::string>> toTen;
    for (int i = 1; i <= 9; ++i) toTen.emplace_back("batch-" + std::to_string(i), "COMPLETED");
    toTen.emplace_back("batch-10", "STARTED");
    const Case cases[] = {
        {"past one digit", toTen, "batch-10", "STARTED"},
        {"past two digits", {{"batch-99", "FAILED"}, {"batch-100", "STARTED"}}, "batch-100", "STARTED"},
        {"ids that sort backwards", {{"b", "STARTED"}, {"a", "COMPLETED"}}, "a", "COMPLETED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openDb(folder.files.activityDb).exec("delete from RestoreActivityHistory");
        for (const auto& [id, status] : c.added) {
            RestoreActivityTO r;
            r.restoreBatchId = id;
            r.restoreBatchStatus = status;
            ASSERT_TRUE(restore.addEventToRestoreActivity(r));
        }
        // Closing an older batch does not make it the newest.
        RestoreActivityTO first;
        // In each case the first batch added is not the last, so this late change to FAILED must
        // leave both expected values alone. A read that went by the latest change would return
        // this batch.
        first.restoreBatchId = c.added.front().first;
        first.restoreBatchStatus = "FAILED";
        ASSERT_TRUE(restore.updateEventToRestoreActivityHistoryTable(first));
        const auto newest = restore.getCurrentStatusFromRestoreActivityHistoryTable();
        ASSERT_TRUE(newest);
        EXPECT_EQ(newest->restoreBatchId, c.newestId);
        EXPECT_EQ(newest->restoreBatchStatus, c.newestStatus);
    }
}

TEST_F(ActivityHistoryTest, AnUpdateReachesEveryRowOfItsBatchId) {
    // The repeated 9 becomes a second row, so a batch id does not identify a single restore row.
    // The 10 shows that other batches are left alone: two of the three rows end as COMPLETED.
    for (const char* id : {"10", "9", "9"}) {
        RestoreActivityTO r;
        r.restoreBatchId = id;
        r.restoreBatchStatus = "STARTED";
        ASSERT_TRUE(restore.addEventToRestoreActivity(r));
    }
    RestoreActivityTO done;
    done.restoreBatchId = "9";
    done.restoreBatchStatus = "COMPLETED";
    ASSERT_TRUE(restore.updateEventToRestoreActivityHistoryTable(done));

    auto current = restore.getCurrentStatusFromRestoreActivityHistoryTable();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->restoreBatchId, "9");
    EXPECT_EQ(current->restoreBatchStatus, "COMPLETED");
    EXPECT_EQ(testing::count(folder.files.activityDb,
                             "select count(*) from RestoreActivityHistory where restoreBatchStatus = 'COMPLETED'"),
              2);
}

// Reads without a table return an empty optional, which differs from a present but empty list. The
// insert returns 0, which cannot be mistaken for a stored row because ids start at 1.
TEST_F(ActivityHistoryTest, WithoutATableReadsReturnNoneAndWritesNothing) {
    ASSERT_TRUE(sync.dropActivityHistoryTable());
    ASSERT_TRUE(backup.dropBackupActivityHistoryTable());
    EXPECT_FALSE(sync.getAllHistoryActivityHistoryTable());
    EXPECT_FALSE(sync.getSelectRecordsFromHistoryActivityHistoryTable(true, 0, 10));
    EXPECT_FALSE(backup.getAllHistoryBackupActivityHistoryTable());
    EXPECT_EQ(sync.addEventToActivityHistoryTable(ActivityTO{}), 0);
    EXPECT_FALSE(sync.updateEventToActivityHistoryTable(ActivityTO{}));
}

}  // namespace
}  // namespace quillon
