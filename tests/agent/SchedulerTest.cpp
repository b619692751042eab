// The scheduler with fake runs at the job seam, a manual timer clock, a wall
// clock that stands still and the real policy and activity databases.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "SchedulerFixture.h"
#include "agent/AgentResetHooks.h"
#include "agent/CommandListenerService.h"
#include "agent/ManualSyncHelper.h"
#include "agent/QuillonScheduler.h"
#include "agent/TimerClock.h"
#include "agent/TrayPresenter.h"
#include "model/ActivitySlot.h"
#include "platform/ProcessExit.h"
#include "service/ServiceSupport.h"
#include "status/DeviceReset.h"
#include "status/StatusFixture.h"
#include "status/UIHelper.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::scaled;

// How a fake run ends.
struct Outcome {
    bool succeeded = true;
    std::int32_t code = 0;
    bool deviceBlocked = false;
    bool sessionExpired = false;
};

// A run that records what the status holder told it and ends when released
// (or at once when made so), or when asked to stop.
class FakeRun : public BaseJob {
  public:
    FakeRun(std::string kind, bool manual_, Outcome outcome_, bool endAtOnce_)
        : BaseJob(std::move(kind)), manual(manual_), outcome(outcome_), endAtOnce(endAtOnce_) {}
    ~FakeRun() override {
        release();
        stopAndJoin();
    }

    void run() override {
        container = NotificationHelper::getCurrentContainerName();
        policy = NotificationHelper::getCurrentPolicyName();
        type = NotificationHelper::getServerBackupType();
        {
            std::lock_guard lock(mutex_);
            started_ = true;
            cv_.notify_all();
        }
        if (whileRunning) whileRunning(*this);
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, stopToken(), [&] { return released_ || endAtOnce; });
        }
        // What the run's end reads (the real run closes its job and stores its
        // full-backup time from there).
        containerAtEnd = NotificationHelper::getCurrentContainerName();
        typeAtEnd = NotificationHelper::getServerBackupType();
        jobSucceded = outcome.succeeded;
        jobStatusCode = outcome.code;
        deviceBlocked = outcome.deviceBlocked;
        sessionExpired = outcome.sessionExpired;
    }
    void updateSystrayToolTipNotification(const std::string&, const std::string&) override {}

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

    // Waits until run() has read the status holder.
    bool awaitStarted() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, scaled(std::chrono::seconds(10)), [&] { return started_; });
    }

    const bool manual;
    const Outcome outcome;
    const bool endAtOnce;
    std::string container, policy, type;
    std::string containerAtEnd, typeAtEnd;
    std::function<void(FakeRun&)> whileRunning;
    std::atomic<int> pauses{0};
    std::atomic<bool> pausedAsUser{false};

  private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    bool released_ = false;
    bool started_ = false;
};

class SchedulerTest : public testing::SchedulerFixture {
  protected:
    void SetUp() override {
        SchedulerFixture::SetUp();
        SettingHelper::setEnableAutomaticBackUp(true);
        SettingHelper::setEnableQuillon(true);
        SettingHelper::setDeviceBlocked(false);
        SettingHelper::setIsEnableBackupPolicy(Text("true"));
        QuillonThreadHelper::Neighbours n;
        n.timerClock = timer;
        n.newBackupJob = [this](bool manual) { return make("backUpJob", manual); };
        n.newSyncJob = [this] { return make("syncJob", false); };
        n.pauseBackup = [](BaseJob& run, bool userForced) {
            auto& f = dynamic_cast<FakeRun&>(run);
            ++f.pauses;
            f.pausedAsUser = userForced;
            f.release();
        };
        n.isBackupPolicyEnabled = [] { return std::string("true"); };
        QuillonThreadHelper::setNeighbours(n);
        QuillonThreadHelper::setBackupPolicyTimerHooks([this] { ++policyTimerCancels; },
                                                       [this] { ++policyTimerResets; });
    }
    void TearDown() override {
        {
            std::lock_guard lock(mutex);
            for (auto& r : runs) r->release();
        }
        EXPECT_TRUE(QuillonThreadHelper::shutdown(scaled(10s)));
        UIHelper::shutdown();
        SchedulerFixture::TearDown();
    }

    std::shared_ptr<BaseJob> make(const std::string& kind, bool manual) {
        if (beforeMake) beforeMake(runCount());
        std::lock_guard lock(mutex);
        Outcome o = next.empty() ? Outcome{} : next.front();
        if (!next.empty()) next.erase(next.begin());
        auto run = std::make_shared<FakeRun>(kind, manual, o, endAtOnce);
        if (whileRunning) run->whileRunning = whileRunning;
        runs.push_back(run);
        made.notify_all();
        return run;
    }
    // The n-th run made (0 first), once it is made.
    std::shared_ptr<FakeRun> runNo(std::size_t n) {
        std::unique_lock lock(mutex);
        made.wait_for(lock, scaled(10s), [&] { return runs.size() > n; });
        if (runs.size() <= n) return nullptr;
        auto run = runs[n];
        lock.unlock();
        // The fields it reads at its start are set once it started.
        return run->awaitStarted() ? run : nullptr;
    }
    std::size_t runCount() {
        std::lock_guard lock(mutex);
        return runs.size();
    }
    // The schedule, the newest backup's activity and the wall clock; then the
    // backup timer armed as at the agent's start.
    void armedAtStart(const std::vector<testing::ScheduleRow>& rows, std::int64_t newestBackup, std::int64_t now) {
        schedules(rows);
        activityAt(newestBackup);
        clock->set(now);
        QuillonThreadHelper::initiateBackUpTimer();
    }
    // Waits until the scheduler's slot of that kind is free again.
    static bool idle() {
        return testing::waitUntil([] {
            auto b = QuillonThreadHelper::backUpJob();
            auto s = QuillonThreadHelper::syncJob();
            return !QuillonThreadHelper::backupSlotHeld() && !(s && s->isAlive()) && !(b && b->isAlive());
        });
    }

    std::shared_ptr<ManualTimerClock> timer = std::make_shared<ManualTimerClock>();
    std::mutex mutex;
    std::condition_variable made;
    std::vector<std::shared_ptr<FakeRun>> runs;
    std::vector<Outcome> next;
    bool endAtOnce = false;
    std::function<void(FakeRun&)> whileRunning;
    // Called before the n-th run (0 first) is made, on the thread that makes it.
    std::function<void(std::size_t n)> beforeMake;
    std::atomic<int> policyTimerCancels{0}, policyTimerResets{0};
};

enum class Start { Backup, ContainerBackup, Sync };
enum class Hold { Alive, Blocked, AutomaticOff, Restore };

TEST_F(SchedulerTest, RefusalsOfEveryStart) {
    struct Row {
        Hold hold;
        bool manual;
        Start start;
        const char* refusal;  // nullptr: starts
    };
    const char* aliveBackup = "backup job is not null and is alive";
    const char* aliveSync = "Sync job is alive or the device is blocked; no sync started";
    const std::vector<Row> rows{
        {Hold::Alive, false, Start::Backup, aliveBackup},
        {Hold::Alive, true, Start::Backup, aliveBackup},
        {Hold::Alive, false, Start::ContainerBackup, aliveBackup},
        {Hold::Alive, true, Start::ContainerBackup, aliveBackup},
        {Hold::Alive, false, Start::Sync, aliveSync},
        {Hold::Alive, true, Start::Sync, aliveSync},
        {Hold::Blocked, false, Start::Backup, aliveBackup},
        {Hold::Blocked, true, Start::Backup, aliveBackup},
        {Hold::Blocked, false, Start::ContainerBackup, aliveBackup},
        {Hold::Blocked, true, Start::ContainerBackup, aliveBackup},
        {Hold::Blocked, false, Start::Sync, aliveSync},
        {Hold::Blocked, true, Start::Sync, aliveSync},
        {Hold::AutomaticOff, false, Start::Backup, "isEnableAutomaticBackUp: false"},
        {Hold::AutomaticOff, true, Start::Backup, nullptr},
        {Hold::AutomaticOff, false, Start::ContainerBackup, "isEnableAutomaticBackUp: false"},
        {Hold::AutomaticOff, true, Start::ContainerBackup, nullptr},
        {Hold::AutomaticOff, false, Start::Sync, "Sync Enabled: false"},
        {Hold::AutomaticOff, true, Start::Sync, nullptr},
        {Hold::Restore, false, Start::Backup, "Restore is happening so stop backup"},
        {Hold::Restore, true, Start::Backup, "Restore is happening so stop backup"},
        {Hold::Restore, false, Start::ContainerBackup, "Restore is happening so stop backup"},
        {Hold::Restore, true, Start::ContainerBackup, "Restore is happening so stop backup"},
        {Hold::Restore, false, Start::Sync, nullptr},
        {Hold::Restore, true, Start::Sync, nullptr},
    };
    schedules({{"02:00", "1,2,3,4,5,6,7", "I", "A"}});
    activityAt(testing::localMillis(2024, 1, 10, 2, 5));
    clock->set(testing::localMillis(2024, 1, 10, 10, 0, 20));
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "row " << n++);
        NotificationHelper::setScheduledContainerNames("A");
        std::shared_ptr<FakeRun> holder;
        if (r.hold == Hold::Alive) {
            const std::size_t before = runCount();
            ASSERT_TRUE(r.start == Start::Sync ? QuillonThreadHelper::startSync(true)
                                               : QuillonThreadHelper::startBackUp(true));
            holder = runNo(before);
        }
        SettingHelper::setDeviceBlocked(r.hold == Hold::Blocked);
        SettingHelper::setEnableAutomaticBackUp(r.hold != Hold::AutomaticOff);
        SettingHelper::setEnableQuillon(r.hold != Hold::AutomaticOff);
        NotificationHelper::setRestoreStarted(r.hold == Hold::Restore);
        QuillonThreadHelper::cancelBackupTimer();
        logs.clear();
        const std::size_t before = runCount();

        bool started = false;
        switch (r.start) {
            case Start::Backup:
                started = QuillonThreadHelper::startBackUp(r.manual);
                break;
            case Start::ContainerBackup:
                started = QuillonThreadHelper::startServerBackup(r.manual);
                break;
            case Start::Sync:
                started = QuillonThreadHelper::startSync(r.manual);
                break;
        }
        EXPECT_EQ(started, r.refusal == nullptr);
        if (r.refusal) {
            EXPECT_TRUE(logs.contains(r.refusal)) << logs.joined();
            EXPECT_EQ(runCount(), before);
            // A refusal leaves the backup timer alone.
            EXPECT_EQ(QuillonThreadHelper::pendingBackupTask(), "");
        } else {
            auto run = runNo(before);
            ASSERT_TRUE(run);
            EXPECT_EQ(run->manual, r.manual && r.start != Start::Sync);
            run->release();
        }
        if (holder) holder->release();
        SettingHelper::setDeviceBlocked(false);
        NotificationHelper::setRestoreStarted(false);
        ASSERT_TRUE(idle());
    }
}

TEST_F(SchedulerTest, ContainerSequenceRunsOneAfterTheOther) {
    BackupPolicyDAOImpl dao(backupDb);
    ASSERT_TRUE(dao.writeInTransaction([&](BackupPolicyWriter& w) {
        ContainerDetailsTo c;
        c.containerName = "A";
        c.policyname = "Gold";
        c.containerType = "FILE";
        c.containerLocation = "db.local";
        c.containerPort = "1433";
        c.containerUserName = "sa";
        c.groupName = "Gold";
        c.containerPassword = "secret-of-A";
        w.insertContainerDetails(c);
    }));
    NotificationHelper::setScheduledContainerNames("A|B");
    ASSERT_TRUE(QuillonThreadHelper::startServerBackup(false));
    auto a = runNo(0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->container, "A");
    EXPECT_EQ(a->policy, "Gold");
    // B waits for A; a single backup meanwhile is refused.
    EXPECT_FALSE(QuillonThreadHelper::startBackUp(true));
    EXPECT_FALSE(QuillonThreadHelper::startServerBackup(true));
    EXPECT_EQ(runCount(), 1u);
    a->release();
    auto b = runNo(1);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->container, "B");
    EXPECT_EQ(b->policy, "");  // no container rows: the empty policy
    EXPECT_FALSE(QuillonThreadHelper::startBackUp(true));
    b->release();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(QuillonThreadHelper::startBackUp(true));
}

TEST_F(SchedulerTest, ListsWithoutANameStartNothing) {
    endAtOnce = true;
    for (const char* names : {"", "|", "||"}) {
        SCOPED_TRACE(names);
        NotificationHelper::setScheduledContainerNames(names);
        logs.clear();
        EXPECT_FALSE(QuillonThreadHelper::startServerBackup(true));
        EXPECT_TRUE(logs.containsFragment("No container to back up")) << logs.joined();
        EXPECT_EQ(runCount(), 0u);
    }
    // An empty piece inside a list is skipped.
    NotificationHelper::setScheduledContainerNames("a||b");
    EXPECT_TRUE(QuillonThreadHelper::startServerBackup(true));
    ASSERT_TRUE(runNo(1));
    ASSERT_TRUE(idle());
    EXPECT_EQ(runNo(0)->container, "a");
    EXPECT_EQ(runNo(1)->container, "b");
    EXPECT_EQ(runCount(), 2u);
    EXPECT_TRUE(logs.containsFragment("An empty container name in \"a||b\" is skipped"));
}

TEST_F(SchedulerTest, RetryCodesArmOneBackupFiveMinutesLater) {
    // A served slot: the scheduled backup waits 960 minutes.
    schedules({{"02:00", "1,2,3,4,5,6,7", "I", "A"}});
    activityAt(testing::localMillis(2024, 1, 10, 2, 5));
    clock->set(testing::localMillis(2024, 1, 10, 10, 0, 20));
    for (std::int32_t code : {909, 913, 2304}) {
        SCOPED_TRACE(code);
        next = {Outcome{false, code}};
        const std::size_t before = runCount();
        const int cancels = policyTimerCancels;
        const int resets = policyTimerResets;
        QuillonThreadHelper::resetBackupTimer();
        ASSERT_EQ(QuillonThreadHelper::pendingBackupTask(), "DelayedBackupTask");
        // The slot's backup of "A" (the armed timer keeps its order to itself).
        NotificationHelper::setScheduledContainerNames("A");
        ASSERT_TRUE(QuillonThreadHelper::startServerBackup(false));
        runNo(before)->release();
        ASSERT_TRUE(testing::waitUntil([] { return QuillonThreadHelper::pendingBackupTask() == "BackupRetryTask"; }));
        EXPECT_EQ(policyTimerCancels, cancels + 1);
        EXPECT_TRUE(NotificationHelper::policyRefreshStarted);
        const auto due = timer->elapsed() + QuillonThreadHelper::RETRY_DELAY;
        ASSERT_TRUE(timer->awaitSleeperAt(due, scaled(10s)));
        // The scheduled backup is gone: one sleeping timer.
        EXPECT_TRUE(testing::waitUntil([&] { return timer->sleepers().size() == 1; }));
        timer->advanceTo(TimerClock::TimePoint{} + due);
        auto retry = runNo(before + 1);
        ASSERT_TRUE(retry);
        EXPECT_FALSE(retry->manual);
        ASSERT_TRUE(testing::waitUntil([&] { return policyTimerResets == resets + 1; }));
        ASSERT_TRUE(testing::waitUntil([] { return !NotificationHelper::policyRefreshStarted; }));
        // The single backup re-armed the backup timer to the next slot.
        EXPECT_EQ(QuillonThreadHelper::pendingBackupTask(), "DelayedBackupTask");
        retry->release();
        ASSERT_TRUE(idle());
        QuillonThreadHelper::cancelBackupTimer();
    }
    // Any other failure: no retry; the run's end arms the next slot as
    // every end does.
    next = {Outcome{false, 1992}};
    const std::size_t before = runCount();
    ASSERT_TRUE(QuillonThreadHelper::startServerBackup(false));
    runNo(before)->release();
    ASSERT_TRUE(idle());
    EXPECT_EQ(QuillonThreadHelper::pendingBackupTask(), "DelayedBackupTask");
    EXPECT_FALSE(NotificationHelper::policyRefreshStarted);
}

TEST_F(SchedulerTest, BackupTimerReArmsLeaveOnePendingTask) {
    schedules({{"02:00", "1,2,3,4,5,6,7", "I", "A"}});
    activityAt(testing::localMillis(2024, 1, 9, 2, 10));  // Wednesday's slot missed
    clock->set(testing::localMillis(2024, 1, 10, 10, 0, 20));
    QuillonThreadHelper::resetBackupTimer();
    QuillonThreadHelper::resetBackupTimer();
    EXPECT_EQ(QuillonThreadHelper::pendingBackupTask(), "DelayedBackupTask");
    ASSERT_TRUE(timer->awaitSleeperAt(60000ms, scaled(10s)));
    EXPECT_TRUE(testing::waitUntil([&] { return timer->sleepers().size() == 1; }));
    timer->advance(59999ms);
    timer->advance(1ms);
    auto run = runNo(0);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->container, "A") << logs.joined();
    EXPECT_EQ(run->type, "I");
    EXPECT_FALSE(run->manual);
    run->release();
    ASSERT_TRUE(idle());
    EXPECT_EQ(runCount(), 1u);
}

TEST_F(SchedulerTest, PolicyCheckFailureStillArmsTheBackupTimer) {
    SettingHelper::setIsEnableBackupPolicy(std::nullopt);
    auto n = QuillonThreadHelper::Neighbours{};
    n.timerClock = timer;
    n.newBackupJob = [this](bool manual) { return make("backUpJob", manual); };
    n.isBackupPolicyEnabled = []() -> std::string { throw std::runtime_error("no route to the cloud"); };
    QuillonThreadHelper::setNeighbours(n);
    schedules({{"02:00", "1,2,3,4,5,6,7", "I", "A"}});
    clock->set(testing::localMillis(2024, 1, 10, 10, 0, 20));
    QuillonThreadHelper::initiateBackUpTimer();
    EXPECT_FALSE(SettingHelper::getIsEnableBackupPolicy().has_value());
    EXPECT_TRUE(logs.contains("IsBackupPolicy enabled:null"));
    EXPECT_EQ(QuillonThreadHelper::pendingBackupTask(), "BackupScheduleTask");
    EXPECT_TRUE(timer->awaitSleeperAt(960min, scaled(10s)));
}

TEST_F(SchedulerTest, SyncTimerFirstAfterFiveSecondsThenEveryInterval) {
    endAtOnce = true;
    SettingHelper::setPolicySyncInterval(3);
    QuillonThreadHelper::initiateSyncTimer();
    EXPECT_TRUE(logs.contains("NEXT SYNC SCHEDULED MINUTES :3"));
    for (auto due : {5000ms, 185000ms, 365000ms}) {
        ASSERT_TRUE(timer->awaitSleeperAt(due, scaled(10s))) << due.count();
        const std::size_t before = runCount();
        timer->advanceTo(TimerClock::TimePoint{} + due);
        ASSERT_TRUE(runNo(before));
        ASSERT_TRUE(idle());
    }
    // After a reset the first sync comes one whole interval later.
    QuillonThreadHelper::resetSyncTimer();
    EXPECT_TRUE(timer->awaitSleeperAt(365000ms + 180000ms, scaled(10s)));
}

TEST_F(SchedulerTest, SyncIntervalOfZeroOrLessSyncsEveryThreeMinutes) {
    for (std::int32_t interval : {0, -5}) {
        SCOPED_TRACE(interval);
        SettingHelper::setPolicySyncInterval(interval);
        QuillonThreadHelper::resetSyncTimer();
        EXPECT_TRUE(timer->awaitSleeperAt(timer->elapsed() + 180000ms, scaled(10s)));
        EXPECT_TRUE(logs.containsFragment("is not positive; syncing every 3 minutes"));
    }
}

TEST_F(SchedulerTest, StopBackupPausesTheRunAndReturnsOnceItEnded) {
    NotificationHelper::setScheduledContainerNames("A|B");
    ASSERT_TRUE(QuillonThreadHelper::startServerBackup(true));
    auto a = runNo(0);
    ASSERT_TRUE(a);
    QuillonThreadHelper::stopBackup();
    EXPECT_EQ(a->pauses, 1);
    EXPECT_FALSE(a->pausedAsUser);
    EXPECT_FALSE(a->isAlive());
    EXPECT_TRUE(logs.contains("Current Backup Process Cancelled"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(runCount(), 1u);  // B never started
}

TEST_F(SchedulerTest, StopSyncFromTheRunsOwnThreadDoesNotWaitForItself) {
    std::atomic<bool> returned{false};
    whileRunning = [&](FakeRun&) {
        QuillonThreadHelper::stopSync();
        returned = true;
    };
    ASSERT_TRUE(QuillonThreadHelper::startSync(true));
    ASSERT_TRUE(testing::waitUntil([&] { return returned.load(); }, scaled(5s)));
    ASSERT_TRUE(idle());
}

// The device blocked or the login expired: the status, the decouple with the
// scheduler's own stops, and a UI start meanwhile that does not wait for it.
TEST_F(SchedulerTest, BlockAndExpiryDecoupleWithoutHoldingTheScheduler) {
    struct Row {
        Outcome outcome;
        int minor;
        bool retry;
    };
    endAtOnce = true;
    for (const Row& r : std::vector<Row>{{{false, 913, true, false}, 11, true}, {{false, 0, false, true}, 14, false}}) {
        SCOPED_TRACE(r.minor);
        auto hooks = std::make_shared<AgentResetHooks>();
        QuillonScheduler::registerResetHooks(*hooks);
        auto exit = std::make_shared<platform::FakeProcessExit>();
        UIHelper::setDeviceReset(std::make_shared<DeviceReset>(hooks, exit));
        SettingHelper::setBaseDBUrl((dir / "databases").string());
        next = {r.outcome};
        const std::size_t before = runCount();
        ASSERT_TRUE(QuillonThreadHelper::startBackUp(true));
        auto run = runNo(before);
        run->release();
        ASSERT_TRUE(testing::waitUntil(
            [&] {
                return NotificationHelper::getStatusPair() == std::pair{100, r.minor};
            },
            scaled(10s)));
        if (r.retry) {
            EXPECT_TRUE(testing::waitUntil([] { return NotificationHelper::policyRefreshStarted.load(); }));
        }
        // The reaction shows its reason and pauses before the reset; a start
        // from another thread meanwhile returns at once.
        const auto t0 = std::chrono::steady_clock::now();
        QuillonThreadHelper::startSync(true);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(1s));
        ASSERT_TRUE(testing::waitUntil([&] { return !exit->codes().empty(); }, scaled(20s)));
        EXPECT_EQ(exit->codes().front(), DeviceReset::EXIT_CODE);
        ASSERT_TRUE(idle());
        SettingHelper::setDeviceBlocked(false);
        NotificationHelper::policyRefreshStarted = false;
        UIHelper::shutdown();
    }
}

TEST_F(SchedulerTest, ManualSyncWaitsForAnIdleSyncActivity) {
    endAtOnce = true;
    NotificationHelper::setCurrentStatus(MainStatus(101), MinorStatus(8));
    EXPECT_FALSE(ManualSyncHelper::startManualSync());
    EXPECT_TRUE(logs.contains("STATUS QUILLON ACTIVE"));
    NotificationHelper::setCurrentStatus(MainStatus(100), MinorStatus(12));
    SettingHelper::setEnableQuillon(false);
    EXPECT_TRUE(ManualSyncHelper::startManualSync());
    EXPECT_TRUE(logs.contains("Crawl Started"));
    ASSERT_TRUE(runNo(0));
}

TEST_F(SchedulerTest, ReArmsDuringAContainerSequenceLeaveItsOrderAlone) {
    // Every re-arm computes the next slot: an incremental backup of "C".
    schedules({{"02:00", "1,2,3,4,5,6,7", "I", "C"}});
    activityAt(testing::localMillis(2024, 1, 10, 2, 5));
    clock->set(testing::localMillis(2024, 1, 10, 10, 0, 20));
    struct Row {
        const char* caller;
        void (*rearm)();
    };
    // The backup policy refresh tick, the settings page's Apply and the
    // listener's REFRESHPOLICY re-arm through resetBackupTimer.
    const Row rows[] = {
        {"timer reset", &QuillonThreadHelper::resetBackupTimer},
        {"5-minute retry", &QuillonThreadHelper::startBackupAfterFiveMinutes},
        {"start-up arm", &QuillonThreadHelper::initiateBackUpTimer},
        {"arm after a run", &QuillonThreadHelper::initiateBackUpTimerAfterDelay},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.caller);
        const std::size_t first = runCount();
        whileRunning = [&r](FakeRun&) { r.rearm(); };
        // A full backup of "A" then "B", ordered by a slot before the re-arms.
        NotificationHelper::setScheduledContainerNames("A|B");
        NotificationHelper::setServerBackupType("F");
        ASSERT_TRUE(QuillonThreadHelper::startServerBackup(false));
        auto a = runNo(first);
        ASSERT_TRUE(a);
        a->release();
        auto b = runNo(first + 1);
        ASSERT_TRUE(b);
        b->release();
        ASSERT_TRUE(idle());
        whileRunning = nullptr;
        EXPECT_EQ(a->type, "F");
        EXPECT_EQ(a->typeAtEnd, "F") << "the run's end reads its order's type";
        EXPECT_EQ(a->containerAtEnd, "A");
        EXPECT_EQ(b->container, "B") << "the second container keeps the sequence's order";
        EXPECT_EQ(b->type, "F");
        EXPECT_EQ(b->typeAtEnd, "F");
        EXPECT_EQ(b->containerAtEnd, "B");
        EXPECT_EQ(runCount(), first + 2) << "no run of the re-armed slot in between";
        QuillonThreadHelper::cancelBackupTimer();
    }
}

TEST_F(SchedulerTest, TheArmedSlotStartsWithItsOwnOrder) {
    // A missed slot: the timer falls due in one minute for a full backup of
    // "A|B"; the status holder says something else by then.
    schedules({{"02:00", "1,2,3,4,5,6,7", "F", "A|B"}});
    clock->set(testing::localMillis(2024, 1, 10, 10, 0, 20));
    activityAt(testing::localMillis(2024, 1, 9, 2, 5));
    QuillonThreadHelper::initiateBackUpTimerAfterDelay();
    NotificationHelper::setScheduledContainerNames("Z");
    NotificationHelper::setServerBackupType("I");
    timer->advance(std::chrono::minutes(1));
    auto a = runNo(0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->container, "A");
    EXPECT_EQ(a->type, "F");
    a->release();
    auto b = runNo(1);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->container, "B");
    EXPECT_EQ(b->type, "F");
    b->release();
    ASSERT_TRUE(idle());
}

TEST_F(SchedulerTest, AfterTheClockIsSetBackTheSlotRunsOnceAtItsWallClockTime) {
    // A daily slot at 14:28, armed at 14:26; then the clock is set back an
    // hour (the end of summer time). The wall clock goes on with the timer's.
    schedules({{"14:28", "1,2,3,4,5,6,7", "I", "A"}});
    clock->set(testing::localMillis(2024, 1, 10, 14, 26, 0));
    const auto both = [&](std::chrono::minutes by) {
        clock->advance(std::chrono::duration_cast<std::chrono::milliseconds>(by).count());
        timer->advance(by);
    };
    QuillonThreadHelper::initiateBackUpTimer();
    ASSERT_TRUE(timer->awaitSleeperAt(2min, scaled(10s)));
    clock->advance(-std::chrono::duration_cast<std::chrono::milliseconds>(60min).count());
    // The timer falls due at 13:28 by the clock: no run, it waits for the rest.
    both(2min);
    ASSERT_TRUE(timer->awaitSleeperAt(62min, scaled(10s))) << logs.joined();
    EXPECT_EQ(runCount(), 0u);
    EXPECT_EQ(QuillonThreadHelper::pendingBackupTask(), "BackupScheduleTask");
    // 14:28 by the clock: the slot's one run.
    both(60min);
    auto run = runNo(0);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->container, "A");
    EXPECT_FALSE(run->manual);
    run->release();
    ASSERT_TRUE(idle());
    EXPECT_EQ(runCount(), 1u);
    // The run's end armed the timer for tomorrow's slot.
    EXPECT_TRUE(timer->awaitSleeperAt(62min + 1440min, scaled(10s))) << logs.joined();
}

TEST_F(SchedulerTest, ArmingTheBackupTimerMakesItsSlotWhatAManualContainerBackupBacksUp) {
    // The timer's slot backs up "home" incrementally; nothing else named the
    // containers before (no listener BACKUP).
    schedules({{"02:00", "1,2,3,4,5,6,7", "I", "home"}});
    activityAt(testing::localMillis(2024, 1, 10, 2, 5));
    clock->set(testing::localMillis(2024, 1, 10, 10, 0, 20));
    struct Row {
        const char* caller;
        void (*arm)();
    };
    const Row rows[] = {
        {"start-up arm", &QuillonThreadHelper::initiateBackUpTimer},
        {"timer reset (policy refresh)", &QuillonThreadHelper::resetBackupTimer},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.caller);
        NotificationHelper::setScheduledContainerNames("");
        NotificationHelper::setServerBackupType("");
        const std::size_t first = runCount();
        r.arm();
        ASSERT_TRUE(QuillonThreadHelper::startServerBackup(true));
        auto run = runNo(first);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->container, "home");
        EXPECT_EQ(run->type, "I");
        EXPECT_TRUE(run->manual);
        run->release();
        ASSERT_TRUE(idle());
        QuillonThreadHelper::cancelBackupTimer();
    }
    // A re-arm while a backup runs leaves the status holder describing that
    // backup's order; the backup's end shows the slot due next.
    NotificationHelper::setScheduledContainerNames("A");
    NotificationHelper::setServerBackupType("F");
    const std::size_t first = runCount();
    std::string shownWhileRunning;
    whileRunning = [&shownWhileRunning](FakeRun&) {
        QuillonThreadHelper::resetBackupTimer();
        shownWhileRunning = NotificationHelper::getScheduledContainerNames();
    };
    ASSERT_TRUE(QuillonThreadHelper::startServerBackup(false));
    auto run = runNo(first);
    ASSERT_TRUE(run);
    run->release();
    ASSERT_TRUE(idle());
    whileRunning = nullptr;
    EXPECT_EQ(shownWhileRunning, "A");
    EXPECT_EQ(run->typeAtEnd, "F");
    EXPECT_EQ(NotificationHelper::getScheduledContainerNames(), "home");
    EXPECT_EQ(NotificationHelper::getServerBackupType(), "I");
}

TEST_F(SchedulerTest, BackupAndRestoreNeverRunTogether) {
    CommandListenerService::Neighbours n;
    n.restore.gateway = [] { return std::string("localhost"); };
    n.restore.runScript = [](const std::string&, const std::map<std::string, std::string>&) { return true; };
    CommandListenerService listener(n);
    listener.start("0");
    const std::string endpoint = listener.endpoint();
    const std::string restore = R"({"action": "RESTORE", "paths": []})";

    // A restore asked for between the two containers of a sequence.
    std::optional<std::string> between;
    beforeMake = [&](std::size_t index) {
        if (index == 1) between = testing::rawRequest(endpoint, restore);
    };
    NotificationHelper::setScheduledContainerNames("A|B");
    ASSERT_TRUE(QuillonThreadHelper::startServerBackup(true));
    auto a = runNo(0);
    ASSERT_TRUE(a);
    a->release();
    auto b = runNo(1);
    ASSERT_TRUE(b);
    EXPECT_EQ(between, std::optional<std::string>("600"));
    EXPECT_FALSE(NotificationHelper::isRestoreStarted());
    b->release();
    ASSERT_TRUE(idle());
    beforeMake = nullptr;

    // The other order: a restore holds the slot, no backup of either kind starts.
    NotificationHelper::setRestoreStarted(true);
    EXPECT_FALSE(QuillonThreadHelper::startServerBackup(true));
    EXPECT_FALSE(QuillonThreadHelper::startBackUp(true));
    EXPECT_EQ(testing::rawRequest(endpoint, R"({"action": "BACKUP", "containerName": "A"})"),
              std::optional<std::string>("601"));
    NotificationHelper::setRestoreStarted(false);
    EXPECT_EQ(runCount(), 2u);
    listener.stop();
}

// The wall clock and the timer clock moved on together.
void bothAdvance(ManualLocalClock& clock, ManualTimerClock& timer, std::chrono::minutes by) {
    clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(by).count());
    timer.advance(by);
}

// "Initiate Backup" as the tray's menu starts it.
TrayServices trayDefaults() {
    TrayServices tray;
    tray.fillDefaults();
    return tray;
}

TEST_F(SchedulerTest, APolicyWithoutSchedulesArmsNothingAndInitiateBackupSaysNoneIsScheduled) {
    // One schedule six hours ahead backs up "home"; then the administrator
    // removes every schedule from the policy.
    armedAtStart({{"16:00", "1,2,3,4,5,6,7", "I", "home"}}, testing::localMillis(2024, 1, 10, 2, 5),
                 testing::localMillis(2024, 1, 10, 10, 0, 20));
    ASSERT_TRUE(timer->awaitSleeperAt(360min, scaled(10s)));
    ASSERT_EQ(NotificationHelper::getScheduledContainerNames(), "home");
    freshDatabases("-no-schedule");
    // Two policy refreshes re-arm the backup timer.
    for (int refresh = 1; refresh <= 2; ++refresh) {
        SCOPED_TRACE(refresh);
        QuillonThreadHelper::resetBackupTimer();
        EXPECT_EQ(QuillonThreadHelper::pendingBackupTask(), "");
        EXPECT_EQ(QuillonThreadHelper::backUpTimer(), nullptr);
        EXPECT_EQ(NotificationHelper::getScheduledContainerNames(), "");
        bothAdvance(*clock, *timer, 1min);
    }
    // Past the removed slot: nothing ran by itself.
    bothAdvance(*clock, *timer, 6h);
    EXPECT_TRUE(testing::waitUntil([&] { return timer->sleepers().empty(); }));
    // The menu item says why (the tray's balloon) and starts nothing.
    TrayServices tray = trayDefaults();
    EXPECT_FALSE(tray.hasScheduledContainer());
    EXPECT_FALSE(tray.startServerBackup());
    EXPECT_TRUE(logs.containsFragment("No container is scheduled for backup")) << logs.joined();
    EXPECT_EQ(runCount(), 0u);
}

TEST_F(SchedulerTest, AServedSlotDoesNotRunAgainAfterTheClockIsSetBackAcrossIt) {
    // A daily slot at 19:24, armed a minute before it.
    armedAtStart({{"19:24", "1,2,3,4,5,6,7", "I", "A"}}, testing::localMillis(2024, 1, 9, 19, 24, 10),
                 testing::localMillis(2024, 1, 10, 19, 23, 0));
    ASSERT_TRUE(timer->awaitSleeperAt(1min, scaled(10s)));
    bothAdvance(*clock, *timer, 1min);
    auto run = runNo(0);
    ASSERT_TRUE(run);
    activityAt(clock->nowMillis());  // the run's activity, stamped with its start
    run->release();
    ASSERT_TRUE(idle());
    // A minute later the clock is set back five minutes, and a policy
    // refresh re-arms the timer at 19:20 by the clock.
    bothAdvance(*clock, *timer, 1min);
    clock->advance(-5 * 60000);
    QuillonThreadHelper::resetBackupTimer();
    // Tomorrow's slot is next: 24 hours and 4 minutes from 19:20.
    ASSERT_TRUE(timer->awaitSleeperAt(2min + 1444min, scaled(10s))) << logs.joined();
    bothAdvance(*clock, *timer, 10min);
    ASSERT_TRUE(timer->awaitSleeperAt(2min + 1444min, scaled(10s))) << logs.joined();
    EXPECT_EQ(runCount(), 1u);
}

TEST_F(SchedulerTest, AReArmWhileACaughtUpSlotRunsLeavesTheSlotOneRun) {
    // Wednesday's 02:00 slot was missed (the clock moved past it): the timer
    // catches it up a minute after the arm.
    armedAtStart({{"02:00", "1,2,3,4,5,6,7", "I", "A"}}, testing::localMillis(2024, 1, 9, 2, 5),
                 testing::localMillis(2024, 1, 10, 10, 0, 20));
    ASSERT_TRUE(timer->awaitSleeperAt(1min, scaled(10s)));
    // A policy refresh re-arms the timer while the caught-up run scans,
    // before it has a finished activity.
    std::atomic<bool> reArmed{false};
    whileRunning = [&reArmed](FakeRun&) {
        QuillonThreadHelper::resetBackupTimer();
        reArmed = true;
    };
    bothAdvance(*clock, *timer, 1min);
    auto run = runNo(0);
    ASSERT_TRUE(run);
    ASSERT_TRUE(testing::waitUntil([&] { return reArmed.load(); }));
    activityAt(clock->nowMillis());
    run->release();
    ASSERT_TRUE(idle());
    whileRunning = nullptr;
    // Thursday 02:00 is next, 959 minutes after 10:01.
    ASSERT_TRUE(timer->awaitSleeperAt(1min + 959min, scaled(10s))) << logs.joined();
    bothAdvance(*clock, *timer, 5min);
    ASSERT_TRUE(timer->awaitSleeperAt(1min + 959min, scaled(10s))) << logs.joined();
    EXPECT_EQ(runCount(), 1u);
}

TEST_F(SchedulerTest, InitiateBackupTakesTheContainersAndTypeOfTheSlotDueAtTheClick) {
    // The next slot is incremental in both cases; the backup before the
    // click was a full one.
    struct Case {
        const char* name;
        std::vector<testing::ScheduleRow> rows;
        std::optional<std::int64_t> servedAt;  // an earlier backup's activity
        bool firstByTimer;                     // the full backup is the timer's, else a click's
    };
    const testing::ScheduleRow daily{"02:00", "1,2,3,4,5,6,7", "I", "home"};
    const Case cases[] = {
        {"after the device's first backup", {daily}, std::nullopt, false},
        {"after a scheduled full backup",
         {{"10:01", "4", "F", "home"}, daily},
         testing::localMillis(2024, 1, 10, 2, 5),
         true},
    };
    TrayServices tray = trayDefaults();
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshDatabases(std::to_string(++number));
        schedules(c.rows);
        if (c.servedAt) activityAt(*c.servedAt);
        clock->set(testing::localMillis(2024, 1, 10, 10, 0, 20));
        const std::size_t first = runCount();
        QuillonThreadHelper::initiateBackUpTimer();
        if (c.firstByTimer) {
            ASSERT_TRUE(testing::waitUntil([&] { return !timer->sleepers().empty(); }));
            bothAdvance(*clock, *timer, 1min);
        } else {
            ASSERT_TRUE(tray.startServerBackup());
        }
        auto full = runNo(first);
        ASSERT_TRUE(full);
        EXPECT_EQ(full->type, "F");
        EXPECT_EQ(full->manual, !c.firstByTimer);
        activityAt(clock->nowMillis());
        full->release();
        ASSERT_TRUE(idle());

        ASSERT_TRUE(tray.hasScheduledContainer());
        ASSERT_TRUE(tray.startServerBackup());
        auto click = runNo(first + 1);
        ASSERT_TRUE(click);
        EXPECT_EQ(click->container, "home");
        EXPECT_EQ(click->type, "I") << logs.joined();
        EXPECT_TRUE(click->manual);
        click->release();
        ASSERT_TRUE(idle());
        QuillonThreadHelper::cancelBackupTimer();
    }
}

// The wall clock ran ahead when a slot came (its backup was stamped ahead),
// and was corrected since: the later slots run at their corrected times.
TEST_F(SchedulerTest, AWeeklySlotServedByAClockTwoDaysAheadRunsAtItsTimeAfterTheCorrection) {
    // Friday 10:00 weekly; the clock says Friday 09:59 on Wednesday.
    const std::int64_t twoDays = 2 * 24 * 60 * 60000LL;
    armedAtStart({{"10:00", "6", "I", "w"}}, testing::localMillis(2024, 1, 5, 10, 0, 30),
                 testing::localMillis(2024, 1, 12, 9, 59, 0));
    ASSERT_TRUE(timer->awaitSleeperAt(1min, scaled(10s)));
    bothAdvance(*clock, *timer, 1min);
    auto early = runNo(0);
    ASSERT_TRUE(early);
    activityAt(clock->nowMillis());  // stamped Friday 10:00, two days ahead
    early->release();
    ASSERT_TRUE(idle());
    // The correction: Wednesday 10:00. A policy refresh right after it and
    // one a day later both arm Friday 10:00 (2 days, then 1 day on).
    clock->advance(-twoDays);
    QuillonThreadHelper::resetBackupTimer();
    ASSERT_TRUE(timer->awaitSleeperAt(1min + 2880min, scaled(10s))) << logs.joined();
    bothAdvance(*clock, *timer, 1440min);
    QuillonThreadHelper::resetBackupTimer();
    ASSERT_TRUE(timer->awaitSleeperAt(1min + 2880min, scaled(10s))) << logs.joined();
    // Five minutes before the slot the stamp lies within minutes of now: it
    // still serves nothing that had not come when it really ran.
    bothAdvance(*clock, *timer, 1435min);
    QuillonThreadHelper::resetBackupTimer();
    ASSERT_TRUE(timer->awaitSleeperAt(1min + 2880min, scaled(10s))) << logs.joined();
    bothAdvance(*clock, *timer, 5min);
    auto onTime = runNo(1);
    ASSERT_TRUE(onTime);
    EXPECT_EQ(onTime->container, "w");
    EXPECT_FALSE(onTime->manual);
    onTime->release();
    ASSERT_TRUE(idle());
    EXPECT_EQ(runCount(), 2u);
}

TEST_F(SchedulerTest, TheSecondOfTwoDailySlotsRunsAfterTheClockIsCorrectedBetweenThem) {
    // Daily A at 10:00 and B at 10:06; the clock two days ahead at A.
    const std::int64_t twoDays = 2 * 24 * 60 * 60000LL;
    armedAtStart({{"10:00", "1,2,3,4,5,6,7", "I", "a"}, {"10:06", "1,2,3,4,5,6,7", "F", "b"}},
                 testing::localMillis(2024, 1, 11, 10, 6, 30), testing::localMillis(2024, 1, 12, 9, 59, 0));
    ASSERT_TRUE(timer->awaitSleeperAt(1min, scaled(10s)));
    bothAdvance(*clock, *timer, 1min);
    auto a = runNo(0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->container, "a");
    activityAt(clock->nowMillis());
    a->release();
    ASSERT_TRUE(idle());
    // A's end armed B, six minutes on; then the clock is corrected.
    ASSERT_TRUE(timer->awaitSleeperAt(7min, scaled(10s))) << logs.joined();
    clock->advance(-twoDays);
    // B's true minute: the timer falls due and B runs (caught up within a
    // minute), not two days later.
    bothAdvance(*clock, *timer, 6min);
    ASSERT_TRUE(timer->awaitSleeperAt(8min, scaled(10s))) << logs.joined();
    bothAdvance(*clock, *timer, 1min);
    auto b = runNo(1);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->container, "b");
    EXPECT_EQ(b->type, "F");
    activityAt(clock->nowMillis());
    b->release();
    ASSERT_TRUE(idle());
    // Then tomorrow's A at its corrected time: 23 h 53 min after 10:07.
    EXPECT_TRUE(timer->awaitSleeperAt(8min + 1433min, scaled(10s))) << logs.joined();
}

TEST_F(SchedulerTest, ARunThatNeverEndedIsCaughtUpOnceAfterTheStart) {
    // The 02:00 slot's run was killed during its upload: its row is still in
    // progress with its batch started. The agent starts again at 02:40.
    schedules({{"02:00", "1,2,3,4,5,6,7", "I", "A"}});
    activityAt(testing::localMillis(2024, 1, 9, 2, 5));
    {
        BackupActivityHistoryDAOImpl dao(activityDb);
        BackupActivityTO row;
        row.backupActivityTimeStamp = std::to_string(testing::localMillis(2024, 1, 10, 2, 0, 10));
        row.backupActivityStatus = "INPROGRESS";
        row.batchId = "7";
        row.batchStatus = "STARTED";
        ASSERT_GT(dao.addEventToBackupActivityHistoryTable(row), 0);
    }
    clock->set(testing::localMillis(2024, 1, 10, 2, 40, 0));
    QuillonThreadHelper::initiateBackUpTimer();
    ASSERT_TRUE(timer->awaitSleeperAt(1min, scaled(10s))) << logs.joined();
    bothAdvance(*clock, *timer, 1min);
    auto run = runNo(0);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->container, "A");
    EXPECT_EQ(run->type, "I");
    run->release();
    ASSERT_TRUE(idle());
    // Once: its end and a later policy refresh arm Thursday 02:00, also with
    // the row still in progress (this run left it so).
    ASSERT_TRUE(timer->awaitSleeperAt(1min + 1399min, scaled(10s))) << logs.joined();
    QuillonThreadHelper::resetBackupTimer();
    ASSERT_TRUE(timer->awaitSleeperAt(1min + 1399min, scaled(10s))) << logs.joined();
    EXPECT_EQ(runCount(), 1u);
}

// The user's Stop Backup ends the slot's container sequence, from the tray's
// menu and from the command listener alike.
TEST_F(SchedulerTest, AUsersStopEndsTheSlotsContainerSequence) {
    CommandListenerService::Neighbours n;
    n.terminateScripts = [] {};
    CommandListenerService listener(n);
    listener.start("0");
    const std::string endpoint = listener.endpoint();
    struct Stop {
        const char* by;
        std::function<void()> stop;
    };
    TrayServices tray = trayDefaults();
    const Stop stops[] = {
        {"the tray's Stop Backup", [&tray] { tray.cancelBackup(); }},
        {"the listener's STOPBACKUP",
         [&endpoint] {
             EXPECT_EQ(testing::rawRequest(endpoint, R"({"action": "STOPBACKUP"})"), std::optional<std::string>("200"));
         }},
    };
    for (const Stop& s : stops) {
        SCOPED_TRACE(s.by);
        const std::size_t first = runCount();
        BackupOrder order;
        order.containers = "home|work";
        order.backupType = "I";
        order.scheduled = true;
        ASSERT_TRUE(QuillonThreadHelper::startServerBackup(order));
        auto home = runNo(first);
        ASSERT_TRUE(home);
        EXPECT_EQ(home->container, "home");
        s.stop();
        ASSERT_TRUE(idle());
        EXPECT_EQ(home->pauses, 1);
        EXPECT_TRUE(home->pausedAsUser);
        EXPECT_EQ(runCount(), first + 1) << "no container of the stopped slot starts";
        // Nothing left to stop: the listener says so.
        EXPECT_EQ(testing::rawRequest(endpoint, R"({"action": "STOPBACKUP"})"), std::optional<std::string>("400"));
        // The next start backs up every container again.
        endAtOnce = true;
        ASSERT_TRUE(QuillonThreadHelper::startServerBackup(order));
        ASSERT_TRUE(runNo(first + 2));
        ASSERT_TRUE(idle());
        endAtOnce = false;
    }
    listener.stop();
}

TEST_F(SchedulerTest, AUsersStopDropsTheWaitingRetryAndTheNextSlotStillRuns) {
    // A served slot; the next one is Thursday 02:00, 960 minutes on.
    schedules({{"02:00", "1,2,3,4,5,6,7", "I", "A"}});
    activityAt(testing::localMillis(2024, 1, 10, 2, 5));
    clock->set(testing::localMillis(2024, 1, 10, 10, 0, 20));
    QuillonThreadHelper::initiateBackUpTimer();
    CommandListenerService::Neighbours n;
    n.terminateScripts = [] {};
    CommandListenerService listener(n);
    listener.start("0");
    // A manual backup's upload fails (909): the retry waits 5 minutes.
    next = {Outcome{false, 909}};
    NotificationHelper::setScheduledContainerNames("A");
    ASSERT_TRUE(QuillonThreadHelper::startServerBackup(true));
    runNo(0)->release();
    ASSERT_TRUE(testing::waitUntil([] { return QuillonThreadHelper::pendingBackupTask() == "BackupRetryTask"; }));
    ASSERT_TRUE(idle());
    const int resets = policyTimerResets;
    EXPECT_EQ(testing::rawRequest(listener.endpoint(), R"({"action": "STOPBACKUP"})"),
              std::optional<std::string>("200"));
    // The retry is gone, the policy refresh goes on, the timer waits for
    // Thursday's slot.
    ASSERT_TRUE(testing::waitUntil([] { return QuillonThreadHelper::pendingBackupTask() == "DelayedBackupTask"; }))
        << logs.joined();
    EXPECT_EQ(policyTimerResets, resets + 1);
    EXPECT_FALSE(NotificationHelper::policyRefreshStarted);
    ASSERT_TRUE(timer->awaitSleepers({TimerClock::TimePoint{} + 960min}, scaled(10s))) << logs.joined();
    EXPECT_EQ(testing::rawRequest(listener.endpoint(), R"({"action": "STOPBACKUP"})"),
              std::optional<std::string>("400"));
    bothAdvance(*clock, *timer, 960min);
    auto slot = runNo(1);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->container, "A");
    EXPECT_FALSE(slot->manual);
    slot->release();
    ASSERT_TRUE(idle());
    EXPECT_EQ(runCount(), 2u);
    listener.stop();
}

TEST_F(SchedulerTest, ASlotRefusedDuringARestoreRunsWhenTheRestoreEndsAndLaterSlotsAtTheirTimes) {
    // Daily 10:01; a restore holds the activity slot when it comes.
    armedAtStart({{"10:01", "1,2,3,4,5,6,7", "I", "A"}}, testing::localMillis(2024, 1, 9, 10, 1, 30),
                 testing::localMillis(2024, 1, 10, 10, 0, 20));
    ASSERT_TRUE(timer->awaitSleeperAt(1min, scaled(10s)));
    ASSERT_TRUE(ActivitySlot::tryTake(ActivitySlot::Activity::Restore));
    NotificationHelper::restoreFinished = false;
    bothAdvance(*clock, *timer, 1min);
    // Refused; the timer waits for tomorrow's slot meanwhile.
    ASSERT_TRUE(timer->awaitSleeperAt(1min + 1440min, scaled(10s))) << logs.joined();
    EXPECT_TRUE(logs.containsFragment("Restore is happening so stop backup"));
    EXPECT_EQ(runCount(), 0u);
    // The restore ends five minutes later: the slot runs, once.
    bothAdvance(*clock, *timer, 5min);
    ActivitySlot::release(ActivitySlot::Activity::Restore);
    auto caughtUp = runNo(0);
    ASSERT_TRUE(caughtUp);
    EXPECT_EQ(caughtUp->container, "A");
    EXPECT_FALSE(caughtUp->manual);
    activityAt(clock->nowMillis());
    caughtUp->release();
    ASSERT_TRUE(idle());
    // Tomorrow's slot at its time.
    ASSERT_TRUE(timer->awaitSleeperAt(1min + 1440min, scaled(10s))) << logs.joined();
    bothAdvance(*clock, *timer, 1435min);
    auto tomorrow = runNo(1);
    ASSERT_TRUE(tomorrow);
    tomorrow->release();
    ASSERT_TRUE(idle());
    EXPECT_EQ(runCount(), 2u);
}

// Home's FULL slot at 10:01 and work's at 10:03 come while a restore holds
// the activity slot; the restore still runs after both.
class SlotsHeldByARestore : public SchedulerTest {
  protected:
    void bothSlotsHeld() {
        armedAtStart({{"10:01", "1,2,3,4,5,6,7", "F", "home"}, {"10:03", "1,2,3,4,5,6,7", "I", "work"}},
                     testing::localMillis(2024, 1, 9, 10, 4), testing::localMillis(2024, 1, 10, 10, 0, 20));
        ASSERT_TRUE(timer->awaitSleeperAt(1min, scaled(10s)));
        ASSERT_TRUE(ActivitySlot::tryTake(ActivitySlot::Activity::Restore));
        NotificationHelper::restoreFinished = false;
        bothAdvance(*clock, *timer, 1min);
        ASSERT_TRUE(timer->awaitSleeperAt(3min, scaled(10s))) << logs.joined();
        bothAdvance(*clock, *timer, 2min);
        // Both refused; the timer waits for tomorrow's first slot meanwhile.
        ASSERT_TRUE(timer->awaitSleeperAt(1min + 1440min, scaled(10s))) << logs.joined();
        EXPECT_EQ(runCount(), 0u);
    }
};

TEST_F(SlotsHeldByARestore, EachRunsOnceWhenTheRestoreEndsAndAFullOneStaysFull) {
    bothSlotsHeld();
    bothAdvance(*clock, *timer, 5min);
    ActivitySlot::release(ActivitySlot::Activity::Restore);
    std::vector<std::pair<std::string, std::string>> ran;  // container, type
    for (std::size_t n = 0; n < 2; ++n) {
        auto run = runNo(n);
        ASSERT_TRUE(run) << logs.joined();
        EXPECT_FALSE(run->manual);
        ran.emplace_back(run->container, run->type);
        run->release();
    }
    ASSERT_TRUE(idle());
    EXPECT_EQ(ran, (std::vector<std::pair<std::string, std::string>>{{"home", "F"}, {"work", "F"}}));
    EXPECT_EQ(runCount(), 2u);
}

TEST_F(SlotsHeldByARestore, AreAWaitingBackupTheUsersStopDrops) {
    CommandListenerService::Neighbours n;
    n.terminateScripts = [] {};
    CommandListenerService listener(n);
    listener.start("0");
    bothSlotsHeld();
    EXPECT_TRUE(QuillonThreadHelper::backupWaiting()) << "the tray offers Stop Backup";
    EXPECT_EQ(testing::rawRequest(listener.endpoint(), R"({"action": "STOPBACKUP"})"),
              std::optional<std::string>("200"));
    EXPECT_FALSE(QuillonThreadHelper::backupWaiting());
    EXPECT_EQ(testing::rawRequest(listener.endpoint(), R"({"action": "STOPBACKUP"})"),
              std::optional<std::string>("400"));
    // Nothing runs at the restore's end; tomorrow's slot still does.
    ActivitySlot::release(ActivitySlot::Activity::Restore);
    bothAdvance(*clock, *timer, 1438min);
    auto tomorrow = runNo(0);
    ASSERT_TRUE(tomorrow) << logs.joined();
    EXPECT_EQ(tomorrow->container, "home");
    tomorrow->release();
    ASSERT_TRUE(idle());
    EXPECT_EQ(runCount(), 1u);
    listener.stop();
}

}  // namespace
}  // namespace quillon
