// The backup policy check: which stored row is current, and a busy check that
// asks no server but re-arms the timers from the stored policy.
#include <gtest/gtest.h>

#include "PolicyTimersOnClock.h"
#include "agent/WindowsCheckBackupPolicy.h"
#include "agent/WindowsPolicyRefreshHelper.h"
#include "db/BackupPolicyDAO.h"
#include "model/NotificationHelper.h"
#include "settings/SettingHelper.h"
#include "settings/SettingsFixture.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::scaled;

// Fills just these four fields; the rest keep their defaults. The modified stamp is what tells two
// rows of one name apart in the checks below.
BackupPolicyTO row(const std::string& name, const std::string& modified, std::int32_t refresh,
                   std::int32_t statistics) {
    BackupPolicyTO p;
    p.policyGroupName = name;
    p.lastModifiedTime = modified;
    p.policyRefreshInterval = refresh;
    p.statisticsRefreshInterval = statistics;
    return p;
}

TEST(CurrentPolicyTest, EmptyNameTakesLastOrFirstRowANameTakesItsLastRow) {
    // "A" stands at both ends, so its first and last row differ, and the stamps 1 to 3 follow the
    // position in the list.
    const std::vector<BackupPolicyTO> rows = {row("A", "1", 15, 30), row("B", "2", 20, 40), row("A", "3", 25, 50)};
    using U = WindowsCheckBackupPolicy::Unnamed;
    struct Case {
        std::string name;
        U unnamed;
        std::optional<std::string> modified;
    };
    // The Unnamed choice counts just for the empty name: "A" with FirstRow still gives stamp "3",
    // not "1". An unknown name such as "C" gives no row instead of falling back to another policy.
    const Case cases[] = {
        {"", U::LastRow, "3"},  {"", U::FirstRow, "1"},  {"A", U::FirstRow, "3"},
        {"A", U::LastRow, "3"}, {"B", U::FirstRow, "2"}, {"C", U::LastRow, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = WindowsCheckBackupPolicy::currentPolicy(rows, c.name, c.unnamed);
        ASSERT_EQ(p.has_value(), c.modified.has_value());
        if (p) {
            EXPECT_EQ(p->lastModifiedTime, c.modified);
        }
    }
    EXPECT_FALSE(WindowsCheckBackupPolicy::currentPolicy({}, "", U::LastRow));
}

// The busy marks are static and outlive a test, so they are cleared both before and after each
// one.
class BusyPolicyCheckTest : public testing::SettingsFixture {
  protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        NotificationHelper::resetAll();
        NotificationHelper::policyRefreshStarted = false;
        freshDb("BackupDB");
        testing::putPolicyTimersOn(clock);
    }
    void TearDown() override {
        // The timers end first, so that none is still at work while the marks and the base
        // fixture's settings are reset.
        testing::expectPolicyTimersShutDown();
        NotificationHelper::resetAll();
        NotificationHelper::policyRefreshStarted = false;
        SettingsFixture::TearDown();
    }
    // Points the settings at a new database, so the next check reads this one. A failed ASSERT
    // here leaves just this helper, not the test that called it.
    void freshDb(const std::string& name) {
        db = (dir / name).string();
        SettingHelper::setBackUpDbUrl(db);
        BackupPolicyDAOImpl dao(db);
        ASSERT_TRUE(dao.createBackupPolicyTable());
    }
    // Inserts in the order given, which matters because the busy check takes the first stored row.
    void store(const std::vector<BackupPolicyTO>& rows) {
        BackupPolicyDAOImpl dao(db);
        ASSERT_TRUE(dao.writeInTransaction([&](BackupPolicyWriter& w) {
            for (const auto& r : rows) w.insertBackupPolicyDetails(r);
        }));
    }
    std::string db;
    std::shared_ptr<ManualTimerClock> clock = std::make_shared<ManualTimerClock>();
};

TEST_F(BusyPolicyCheckTest, BusyCheckReArmsFromTheFirstStoredRowAndLeavesTheMarks) {
    // No server is set up: a check that asked one would fail and fall back.
    SettingHelper::setCurrentCloudIpAddress(Text("127.0.0.1:1"));
    store({row("A", "1", 15, 30), row("B", "2", 20, 40)});
    struct Case {
        bool backup, refresh;
    };
    // Either mark alone makes the check busy, and so do both. The pair without a mark is left out,
    // since that check would not be busy.
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::to_string(c.backup) + std::to_string(c.refresh));
        NotificationHelper::setBackUpStarted(c.backup);
        NotificationHelper::policyRefreshStarted = c.refresh;
        // Read before the check, because the new wake times count from here.
        const auto at = clock->elapsed();
        WindowsCheckBackupPolicy::checkGroupPolicy();
        EXPECT_EQ(NotificationHelper::isBackUpStarted(), c.backup);
        EXPECT_EQ(NotificationHelper::policyRefreshStarted.load(), c.refresh);
        EXPECT_EQ(SettingHelper::getTempPolicyRefreshIntervalInMins(), 15);
        EXPECT_EQ(SettingHelper::getStatisticsRefreshIntervalInMins(), 30);
        // 15 minutes are 900000 ms and 30 minutes are 1800000 ms, both on the manual clock; the 10
        // s only limit the real wait.
        EXPECT_TRUE(clock->awaitSleeperAt(at + 900000ms, scaled(10s)));
        EXPECT_TRUE(clock->awaitSleeperAt(at + 1800000ms, scaled(10s)));
        // Shifts the wake times of the next pass, so a sleeper left from this one cannot meet
        // them: from 0, 900000 is followed by 900001.
        clock->advance(1ms);
    }
}

TEST_F(BusyPolicyCheckTest, UnusableStoredIntervalsFallBackToSixtyAndHundredTwenty) {
    for (const std::int32_t stored : {0, -1, -7}) {
        SCOPED_TRACE(stored);
        // Each value gets a database of its own, here BackupDB0, BackupDB1 and BackupDB7, so its
        // row is also the first one stored.
        freshDb("BackupDB" + std::to_string(-stored));
        store({row("A", "1", stored, stored)});
        NotificationHelper::setBackUpStarted(true);
        const auto at = clock->elapsed();
        WindowsCheckBackupPolicy::checkGroupPolicy();
        EXPECT_EQ(SettingHelper::getTempPolicyRefreshIntervalInMins(), 60);
        EXPECT_EQ(SettingHelper::getStatisticsRefreshIntervalInMins(), 120);
        EXPECT_TRUE(clock->awaitSleeperAt(at + 3600000ms, scaled(10s)));
        EXPECT_TRUE(clock->awaitSleeperAt(at + 7200000ms, scaled(10s)));
        clock->advance(1ms);
    }
    // Nothing stored: -1.
    freshDb("BackupDBEmpty");
    // The getters report -1 as it is; the fallback to 60 and 120 is made when the timers are
    // re-armed, as the stored -1 above shows.
    EXPECT_EQ(WindowsCheckBackupPolicy::getCurrentPolicyRefereshInterval(), -1);
    EXPECT_EQ(WindowsCheckBackupPolicy::getCurrentStatisticsRefereshInterval(), -1);
}

}  // namespace
}  // namespace quillon
