// The policy refresh and statistics timers on a manual clock: their first
// runs, the periods the policy check leaves, the fallbacks for unusable
// intervals, the statistics switch and the stop of a device reset.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "PolicyTimersOnClock.h"
#include "agent/WindowsPolicyRefreshHelper.h"
#include "settings/SettingHelper.h"
#include "settings/SettingsFixture.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::scaled;

// A statistics run that lasts until released.
class FakeStatisticsRun : public BaseJob {
  public:
    FakeStatisticsRun() : BaseJob("StatisticsCollectorJob") {}
    // The thread has to end here, before the mutex and the condition variable it waits on are
    // destroyed.
    ~FakeStatisticsRun() override {
        release();
        stopAndJoin();
    }
    void run() override {
        std::unique_lock lock(mutex_);
        // Ends on release or on a stop request, whichever comes first. The flag keeps a release
        // that comes before the wait begins from being lost.
        cv_.wait(lock, stopToken(), [&] { return released_; });
    }
    void updateSystrayToolTipNotification(const std::string&, const std::string&) override {}
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    // The _any variant is needed because std::condition_variable has no wait that takes a stop
    // token.
    std::condition_variable_any cv_;
    bool released_ = false;
};

// Counts calls and lets a test wait for a number of them.
struct Counter {
    std::mutex mutex;
    std::condition_variable cv;
    int n = 0;
    void hit() {
        std::lock_guard lock(mutex);
        ++n;
        cv.notify_all();
    }
    // Hits from before the call count too, and the count is not reset, so callers pass a running
    // total. Returns false when the time runs out.
    bool awaitAtLeast(int want) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, scaled(10s), [&] { return n >= want; });
    }
    int count() {
        std::lock_guard lock(mutex);
        return n;
    }
};

// Puts both helpers on one manual clock and replaces the checks with hooks. A due timer calls its
// check hook, which counts itself and re-arms the timers as a real check would; the reset hook
// that follows tells the test that the check is over.
class PolicyTimersTest : public testing::SettingsFixture {
  protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        SettingHelper::setDeviceBlocked(false);
        // Starts without usable intervals, so none left by an earlier test can set a period.
        SettingHelper::setTempPolicyRefreshIntervalInMins(0);
        SettingHelper::setStatisticsRefreshIntervalInMins(0);
        WindowsPolicyRefreshHelper::Neighbours n;
        n.timerClock = clock;
        // The check's interval re-arm, with the intervals a test stored.
        n.checkGroupPolicy = [this] {
            // Counted before the throw, so that a test can also wait for a check that fails.
            groupChecks.hit();
            if (checkThrows) throw std::runtime_error("check failed");
            // Both intervals are stored before the resets, which take no argument. The sync reset
            // below gets its minutes handed in instead.
            SettingHelper::setTempPolicyRefreshIntervalInMins(policyMinutes);
            SettingHelper::setStatisticsRefreshIntervalInMins(statisticsMinutes);
            WindowsPolicyRefreshHelper::resetBackupPolicyTimer();
            StatisticsCollectorHelper::resetStatisticsTimer();
        };
        n.checkSyncPolicy = [this] {
            syncChecks.hit();
            WindowsPolicyRefreshHelper::resetSyncPolicyTimer(syncMinutes);
        };
        n.resetBackupTimer = [this] { backupTimerResets.hit(); };
        n.resetSyncTimer = [this] { syncTimerResets.hit(); };
        WindowsPolicyRefreshHelper::setNeighbours(n);
        StatisticsCollectorHelper::Neighbours s;
        s.timerClock = clock;
        s.newCollectorJob = [this] {
            runs.hit();
            // Kept in the fixture as well, so that a test can release the run or ask whether it is
            // alive.
            lastRun = std::make_shared<FakeStatisticsRun>();
            return lastRun;
        };
        StatisticsCollectorHelper::setNeighbours(s);
    }
    void TearDown() override {
        // A run still waiting is released first, so that it does not use up the time the shutdown
        // below has.
        if (lastRun) lastRun->release();
        testing::expectPolicyTimersShutDown();
        SettingsFixture::TearDown();
    }

    std::shared_ptr<ManualTimerClock> clock = std::make_shared<ManualTimerClock>();
    Counter groupChecks, syncChecks, backupTimerResets, syncTimerResets, runs;
    // Set these before moving the clock to the check that uses them, since the hooks read them
    // only when the check runs.
    std::int32_t policyMinutes = 0, statisticsMinutes = 0, syncMinutes = 0;
    std::atomic<bool> checkThrows{false};
    std::shared_ptr<FakeStatisticsRun> lastRun;
};

TEST_F(PolicyTimersTest, StartArmsFirstRunAfterFiveSecondsThenEveryThreeMinutesAndAnHour) {
    // A check that does not complete leaves the start periods in place.
    checkThrows = true;
    // The statistics timer runs even when switched off; it just starts no run, so its sleeper can
    // still be checked.
    SettingHelper::setIsStatisticsEnabled(Text("false"));
    WindowsPolicyRefreshHelper::initiateBackupPolicyTimer();
    StatisticsCollectorHelper::initiateStatisticsTimer();
    EXPECT_EQ(WindowsPolicyRefreshHelper::backupPolicyTask(), "BackupPolicyRefreshTask");
    EXPECT_EQ(StatisticsCollectorHelper::statisticsTask(), "StatisticsTask");
    // The clock moves only once a timer sleeps until 5000 ms, so the jump finds a sleeper to wake.
    ASSERT_TRUE(clock->awaitSleeperAt(5000ms, scaled(10s)));
    clock->advanceTo(TimerClock::TimePoint{} + 5000ms);
    ASSERT_TRUE(groupChecks.awaitAtLeast(1));
    // The failed check still re-arms the backup timer.
    ASSERT_TRUE(backupTimerResets.awaitAtLeast(1));
    // The check threw before it reached the resets, so the start periods hold: 3 minutes put the
    // next run at 185000 ms, an hour at 3605000 ms.
    EXPECT_TRUE(clock->awaitSleeperAt(5000ms + 180000ms, scaled(10s)));
    EXPECT_TRUE(clock->awaitSleeperAt(5000ms + 3600000ms, scaled(10s)));
}

TEST_F(PolicyTimersTest, FirstCheckLeavesThePoliciesPeriodsOrTheFallbacks) {
    struct Case {
        std::int32_t policy, statistics;
        std::chrono::milliseconds policyPeriod, statisticsPeriod;
    };
    // Zero and negative minutes are all unusable and give 60 and 120 minutes; usable ones are just
    // converted, so 15 becomes 900000 ms.
    const Case cases[] = {
        {15, 30, 900000ms, 1800000ms},
        {0, 0, 3600000ms, 7200000ms},
        {-1, -1, 3600000ms, 7200000ms},
        {-7, -7, 3600000ms, 7200000ms},
    };
    SettingHelper::setIsStatisticsEnabled(Text("false"));
    // A running total over all cases, as the counters are not reset: the first case waits for 1
    // and 2, the second for 3 and 4.
    int checks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        policyMinutes = c.policy;
        statisticsMinutes = c.statistics;
        WindowsPolicyRefreshHelper::initiateBackupPolicyTimer();
        StatisticsCollectorHelper::initiateStatisticsTimer();
        const auto start = clock->elapsed();
        ASSERT_TRUE(clock->awaitSleeperAt(start + 5000ms, scaled(10s)));
        clock->advance(5000ms);
        ASSERT_TRUE(groupChecks.awaitAtLeast(++checks));
        ASSERT_TRUE(backupTimerResets.awaitAtLeast(checks));
        // The periods count from the check, not from the start. With a start at 0, the first case
        // has its policy timer due at 905000 ms and its statistics timer at 1805000 ms.
        const auto at = start + 5000ms;
        EXPECT_TRUE(clock->awaitSleeperAt(at + c.policyPeriod, scaled(10s)));
        EXPECT_TRUE(clock->awaitSleeperAt(at + c.statisticsPeriod, scaled(10s)));
        // The changed task names show that the check's resets have replaced the timers armed at
        // the start.
        EXPECT_EQ(WindowsPolicyRefreshHelper::backupPolicyTask(), "DelayedBackupPolicyRefreshTask");
        EXPECT_EQ(StatisticsCollectorHelper::statisticsTask(), "DelayedStatisticsTask");
        // The next run comes from the re-armed timer, with the same period.
        clock->advance(c.policyPeriod);
        ASSERT_TRUE(groupChecks.awaitAtLeast(++checks));
        ASSERT_TRUE(backupTimerResets.awaitAtLeast(checks));
        EXPECT_TRUE(clock->awaitSleeperAt(at + 2 * c.policyPeriod, scaled(10s)));
        // Ends this case's timers, so that the next case starts from new ones with a first run
        // after 5 s.
        WindowsPolicyRefreshHelper::cancelTimers();
        StatisticsCollectorHelper::cancelTimer();
    }
}

TEST_F(PolicyTimersTest, SyncCheckReArmsWithItsMinutesOrSixty) {
    // 5 minutes give 300000 ms; zero and both negative values give the 60 minutes of the fallback.
    const std::pair<std::int32_t, std::chrono::milliseconds> cases[] = {
        {5, 300000ms}, {0, 3600000ms}, {-1, 3600000ms}, {-9, 3600000ms}};
    int checks = 0;
    for (const auto& [minutes, period] : cases) {
        SCOPED_TRACE(minutes);
        syncMinutes = minutes;
        WindowsPolicyRefreshHelper::initiateSyncPolicyTimer();
        // Must be read before the clock moves, because the check's own reset changes the name.
        EXPECT_EQ(WindowsPolicyRefreshHelper::syncPolicyTask(), "SyncPolicyRefreshTask");
        const auto start = clock->elapsed();
        ASSERT_TRUE(clock->awaitSleeperAt(start + 5000ms, scaled(10s)));
        clock->advance(5000ms);
        ASSERT_TRUE(syncChecks.awaitAtLeast(++checks));
        // The reset hook runs after the check has returned, so the sleeper and the task name below
        // belong to the re-armed timer.
        ASSERT_TRUE(syncTimerResets.awaitAtLeast(checks));
        EXPECT_TRUE(clock->awaitSleeperAt(start + 5000ms + period, scaled(10s)));
        EXPECT_EQ(WindowsPolicyRefreshHelper::syncPolicyTask(), "DelayedSyncPolicyRefreshTask");
        WindowsPolicyRefreshHelper::cancelTimers();
    }
}

TEST_F(PolicyTimersTest, StatisticsRunOnlyWhenSwitchedOnAndNoneAlive) {
    // Case does not matter but the text must match otherwise: "true " with its trailing blank
    // stays off, as do an empty and an absent value.
    const std::pair<Text, bool> flags[] = {
        {std::nullopt, false},  {Text("false"), false}, {Text(""), false},
        {Text("true "), false}, {Text("TRUE"), true},   {Text("True"), true},
    };
    int started = 0;
    for (const auto& [flag, runs_] : flags) {
        SCOPED_TRACE(orNull(flag));
        SettingHelper::setIsStatisticsEnabled(flag);
        StatisticsCollectorHelper::startStatisticsCollector();
        if (runs_) ++started;
        // Read without waiting, so the job has to be created before startStatisticsCollector
        // returns.
        EXPECT_EQ(runs.count(), started);
        // Stays set after the first run, so the values that switch the run on come last in the
        // table; otherwise an "off" value would enter this block too.
        if (lastRun) {
            // While it is alive no second run starts.
            StatisticsCollectorHelper::startStatisticsCollector();
            EXPECT_EQ(runs.count(), started);
            lastRun->release();
            // The watcher joins the run; the test only sees it end.
            const auto giveUp = std::chrono::steady_clock::now() + scaled(10s);
            while (lastRun->isAlive() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
            // The next value needs this run ended, or its start would be refused for the wrong
            // reason.
            ASSERT_FALSE(lastRun->isAlive());
        }
    }
    // A blocked device starts none.
    SettingHelper::setDeviceBlocked(true);
    // The switch is still on from the last value and no run is alive, so the block alone keeps
    // this one from starting.
    StatisticsCollectorHelper::startStatisticsCollector();
    EXPECT_EQ(runs.count(), started);
}

TEST_F(PolicyTimersTest, TheStopOnlyAsksWhileACheckWaitsForAServer) {
    std::mutex mutex;
    std::condition_variable cv;
    bool inCheck = false, answered = false;
    // Replaces the fixture's hooks as a whole, so the clock and the reset hook are set again here.
    WindowsPolicyRefreshHelper::Neighbours n;
    n.timerClock = clock;
    // The check waits for a server until the test answers it.
    n.checkSyncPolicy = [&] {
        std::unique_lock lock(mutex);
        inCheck = true;
        cv.notify_all();
        // The limit lets the check end even if the test gives up before it answers.
        cv.wait_for(lock, scaled(10s), [&] { return answered; });
    };
    n.resetSyncTimer = [this] { syncTimerResets.hit(); };
    WindowsPolicyRefreshHelper::setNeighbours(n);
    WindowsPolicyRefreshHelper::initiateSyncPolicyTimer();
    ASSERT_TRUE(clock->awaitSleeperAt(5000ms, scaled(10s)));
    clock->advance(5000ms);
    {
        std::unique_lock lock(mutex);
        // Without this wait the stop could come before the check has begun, and the test would
        // show nothing about a check under way.
        ASSERT_TRUE(cv.wait_for(lock, scaled(10s), [&] { return inCheck; }));
    }
    // Measured in real time, as the manual clock stands still. The check would hold on for up to
    // 10 s, so a stop that waited for it would miss the 1 s limit.
    const auto asked = std::chrono::steady_clock::now();
    WindowsPolicyRefreshHelper::cancelTimers();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, scaled(1s)) << "the stop waited for the check";
    // The helper has let go of its timer although the check is still waiting.
    EXPECT_FALSE(WindowsPolicyRefreshHelper::syncPolicyRefreshTimer());
    {
        std::lock_guard lock(mutex);
        answered = true;
        cv.notify_all();
    }
    // The check under way finishes on its own.
    EXPECT_TRUE(syncTimerResets.awaitAtLeast(1));
}

TEST_F(PolicyTimersTest, ResetStopsAllThreeTimersAndChecksNoMore) {
    PolicyTimers timers;
    timers.initiateBackupPolicyTimer();
    timers.initiateStatisticsTimer();
    timers.initiateSyncPolicyTimer();
    ASSERT_TRUE(clock->awaitSleeperAt(5000ms, scaled(10s)));
    // Taken before the stop, because the helper gives up its timer when it is cancelled and the
    // test still has to watch it end.
    auto backup = WindowsPolicyRefreshHelper::backupPolicyRefreshTimer();
    auto sync = WindowsPolicyRefreshHelper::syncPolicyRefreshTimer();
    auto statistics = StatisticsCollectorHelper::statisticsRefreshTimer();
    timers.stopTimers();
    for (const auto& t : {backup, sync, statistics}) {
        ASSERT_TRUE(t);
        EXPECT_TRUE(t->isCancelled());
        EXPECT_TRUE(t->awaitEnd(scaled(10s)));
    }
    // Goes well past the first runs due at 5 s. All three timers have ended by now, so the counts
    // can be read at once.
    clock->advance(10min);
    EXPECT_EQ(groupChecks.count(), 0);
    EXPECT_EQ(syncChecks.count(), 0);
    EXPECT_EQ(runs.count(), 0);
}

}  // namespace
}  // namespace quillon
