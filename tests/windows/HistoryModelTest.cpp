// The activity history's paging and rows on a real activity database.

#include <gtest/gtest.h>

#include <chrono>

#include "WindowsModelFixture.h"
#include "agent/LocalClock.h"
#include "db/ActivityHistoryDAO.h"
#include "support/ScopedEnv.h"
#include "windows/model/HistoryPager.h"

namespace quillon {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2024-03-05 10:00:00 UTC plus n minutes.
system_clock::time_point runTime(int n) {
    // The LL suffixes keep the arithmetic in 64 bits, since milliseconds since the epoch do not
    // fit in 32.
    return system_clock::time_point(milliseconds(1709632800000LL + n * 60000LL));
}

// Gives the history tests an activity database location and a fixed time zone, so that expected
// times can be written as literal text. Tests fill the tables through the DAOs, then read rows
// back through a history model's refresh(), which returns nothing when there is no row to show.
class HistoryModelTest : public testing::WindowsModelFixture {
  protected:
    void SetUp() override {
        WindowsModelFixture::SetUp();
        // The zone member has set TZ by the time SetUp runs, so the clock is told here to pick up
        // the change.
        LocalClock::zoneChanged();
    }
    // Sync runs 1 (oldest) to n, named by their upload counter "n/0".
    void addSyncRuns(int n) {
        ActivityHistoryImpl dao(*SettingHelper::getActivityDBUrl());
        ASSERT_TRUE(dao.createActivityHistoryDB());
        // Inserted oldest first, so a higher number means a newer run.
        for (int i = 1; i <= n; ++i) {
            ActivityTO a;
            a.activityName = std::string("FINISHED");
            a.uploadCount = std::to_string(i) + "/0";
            a.downloadCount = std::string("0/0");
            a.activityTimeStamp = runTime(i);
            // A fatal assertion leaves this helper only; the calling test carries on and fails
            // later on its row comparisons.
            ASSERT_GT(dao.addEventToActivityHistoryTable(a), 0);
        }
    }
    // The runs a page shows, by their numbers.
    static std::vector<int> runs(const std::vector<HistoryRow>& rows) {
        std::vector<int> out;
        // Column 2 is the upload counter, and stoi stops at the slash, so "17/0" gives 17.
        for (const auto& r : rows) out.push_back(std::stoi(r[2]));
        return out;
    }
    static std::vector<int> range(int from, int to) {
        std::vector<int> out;
        // Both ends are included and the direction follows the arguments: range(30, 18) counts
        // down through 13 numbers.
        for (int i = from; from > to ? i >= to : i <= to; from > to ? --i : ++i) out.push_back(i);
        return out;
    }
    testing::ScopedEnv zone{"TZ", "UTC"};
};

// A page holds 13 rows, so 30 runs split into 30-18, 17-5 and 4-1 when counted from the newest.
// Counted from the oldest, the split is 13-1, 26-14 and then the rest.
TEST_F(HistoryModelTest, PagesFromTheNewestAndFromTheOldest) {
    addSyncRuns(30);
    auto model = makeSyncHistoryModel();
    auto rows = model.refresh();
    ASSERT_TRUE(rows);
    EXPECT_EQ(runs(*rows), range(30, 18));
    EXPECT_EQ((*rows)[0][0], "5 Mar 10:30:00");
    ASSERT_TRUE(model.pager.next());
    EXPECT_EQ(runs(*model.refresh()), range(17, 5));
    ASSERT_TRUE(model.pager.next());
    EXPECT_EQ(runs(*model.refresh()), range(4, 1));
    // A third Next finds nothing: the table keeps runs 4 to 1 and the page stays.
    ASSERT_TRUE(model.pager.next());
    EXPECT_FALSE(model.refresh());
    EXPECT_EQ(model.pager.page(), 2);
    EXPECT_TRUE(logs.contains("List Of Activity Records is null"));
    // A timer refresh on page 2 keeps page 2.
    EXPECT_EQ(runs(*model.refresh()), range(4, 1));

    // Switches to counting from the oldest run, which is why a full page 13-1 appears instead of
    // the short 4-1. Rows are still listed newest first.
    model.pager.last();
    EXPECT_EQ(runs(*model.refresh()), range(13, 1));
    ASSERT_TRUE(model.pager.previous());
    EXPECT_EQ(runs(*model.refresh()), range(26, 14));
    ASSERT_TRUE(model.pager.next());
    EXPECT_EQ(runs(*model.refresh()), range(13, 1));
    // While counting from the oldest, the page with run 1 is a known end, so next() refuses
    // without a query.
    EXPECT_FALSE(model.pager.next());
    model.pager.first();
    EXPECT_EQ(runs(*model.refresh()), range(30, 18));
    EXPECT_FALSE(model.pager.previous());
}

TEST_F(HistoryModelTest, RowsShowStatesCountersAndTimes) {
    ActivityHistoryImpl dao(*SettingHelper::getActivityDBUrl());
    ASSERT_TRUE(dao.createActivityHistoryDB());
    auto add = [&](const char* state, Text up, Text down, bool withTime) {
        ActivityTO a;
        a.activityName = std::string(state);
        a.uploadCount = std::move(up);
        a.downloadCount = std::move(down);
        if (withTime) a.activityTimeStamp = runTime(1);
        ASSERT_GT(dao.addEventToActivityHistoryTable(a), 0);
    };
    // Covers both forms of an absent counter, the text "null" and a real null, which are each
    // shown as 0/0. The absent time is shown as 0.
    add("FINISHED", std::string("null"), std::nullopt, false);
    add("EXITED", std::string("2/2"), std::string("1/1"), true);
    add("UNEXPECTED_TERMINATION", std::string("2/2"), std::string("1/1"), true);
    // The stored 9/9, the holder's 7/7 and the snapshot's 4/10 all differ, so the cell reveals
    // which source was used.
    add("UPLOAD_DOWNLOAD_RUNNING", std::string("9/9"), std::string("9/9"), true);
    // The run in progress shows the counters of the feed's snapshot, not
    // the holder's.
    NotificationHelper::setUploadCount("7/7");
    NotificationHelper::setDowloadCount("7/7");
    StatusSnapshot live;
    live.uploadCount = "4/10";
    live.downloadCount = "null";
    // The feed's sampler refers to live, so live has to outlive the feed.
    StatusFeed feed(std::make_shared<testing::InlineDispatcher>(), steadyTimerClock(), StatusFeed::SAMPLE_EVERY,
                    [&] { return live; });
    auto model = makeSyncHistoryModel();
    // Declared after the model and the feed, so it is destroyed before them and its callback
    // cannot reach a dead model.
    StatusSubscription subscription(&feed, [&](const StatusSnapshot& s) { model.statusChanged(s); });
    const auto rows = model.refresh();
    ASSERT_TRUE(rows);
    // Newest first, the reverse of the insertions. The EXITED and UNEXPECTED_TERMINATION rows have
    // a stored time, yet their time cell is blank.
    const std::vector<HistoryRow> expected = {
        {"5 Mar 10:01:00", "UPLOAD_DOWNLOAD_RUNNING", "4/10", "0/0"},
        {"", "UNEXPECTED_TERMINATION", "2/2", "1/1"},
        {"", "EXITED", "2/2", "1/1"},
        {"0", "FINISHED", "0/0", "0/0"},
    };
    EXPECT_EQ(*rows, expected);
}

TEST_F(HistoryModelTest, AnEmptyOrMissingDatabaseKeepsTheRowsAndThePage) {
    auto model = makeSyncHistoryModel();
    EXPECT_FALSE(model.refresh());
    // Reading must not create the database file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(*SettingHelper::getActivityDBUrl()));
    EXPECT_TRUE(model.pager.next());
    EXPECT_FALSE(model.refresh());
    // next() moved to page 1, and the failed refresh moved back to 0, just as it does past the
    // last page of a filled table.
    EXPECT_EQ(model.pager.page(), 0);
    ActivityHistoryImpl dao(*SettingHelper::getActivityDBUrl());
    ASSERT_TRUE(dao.createActivityHistoryDB());
    EXPECT_FALSE(model.refresh());
}

TEST_F(HistoryModelTest, ABackupRowWithoutANumericTimeShowsZeroAndTheRestFollow) {
    BackupActivityHistoryDAOImpl dao(*SettingHelper::getActivityDBUrl());
    ASSERT_TRUE(dao.createBackupActivityHistoryDB());
    for (int i = 1; i <= 8; ++i) {
        BackupActivityTO a;
        a.backupActivityStatus = std::string("COMPLETED");
        a.batchId = std::string("batch");
        // Run 2 gets a null counter, which is shown as 0/0.
        a.backupUploadCount = i == 2 ? Text() : Text(std::to_string(i) + "/8");
        // Row 5 from the newest (run 4) has a broken time.
        a.backupActivityTimeStamp = i == 4 ? Text("12:00") : Text(std::to_string(1709632800000LL + i * 60000LL));
        ASSERT_GT(dao.addEventToBackupActivityHistoryTable(a), 0);
    }
    auto model = makeBackupHistoryModel();
    const auto rows = model.refresh();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 8u);
    EXPECT_EQ((*rows)[0], (HistoryRow{"5 Mar 10:08:00 ", "COMPLETED", "8/8"}));
    // Run i is at index 8 - i, so run 4 is at index 4. It keeps its place despite the unreadable
    // time, so the order cannot come from the time.
    EXPECT_EQ((*rows)[4], (HistoryRow{"0", "COMPLETED", "4/8"}));
    // Times in the backup history end in a space, unlike those in the sync history.
    EXPECT_EQ((*rows)[5][0], "5 Mar 10:03:00 ");
    EXPECT_EQ((*rows)[6], (HistoryRow{"5 Mar 10:02:00 ", "COMPLETED", "0/0"}));
    EXPECT_TRUE(logs.containsFragment("1 backup runs without a readable start time"));
}

}  // namespace
}  // namespace quillon
