// The policy refresh and statistics timers.

#include "agent/WindowsPolicyRefreshHelper.h"

#include <utility>

#include "agent/QuillonThreadHelper.h"
#include "agent/WindowsCheckBackupPolicy.h"
#include "agent/WindowsCheckSyncPolicy.h"
#include "backup/StatisticsCollectorJob.h"
#include "platform/Ascii.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger log{"WindowsPolicyRefreshHelper"};
constinit const logging::FileLogger statsLog{"StatisticsCollectorHelper"};

using std::chrono::milliseconds;

// A stored period in minutes as a timer period; 0 or less becomes `fallback` (logged).
milliseconds periodOf(std::int32_t minutes, std::int32_t fallback, const char* what) {
    if (minutes <= 0) {
        log()->warn("The {} interval {} is not usable; {} minutes are used", what, minutes, fallback);
        minutes = fallback;
    }
    return milliseconds(static_cast<std::int64_t>(minutes) *
                        WindowsPolicyRefreshHelper::timeInMillisecondsConvertionFactorFromMinutes);
}

// One timer slot: the timer and the name of the task it was armed with.
struct Slot {
    std::shared_ptr<TaskTimer> timer;
    std::string task;
};

// Replaces the slot's timer by a new one running `task`. The old timer is
// handed back so the caller drops it outside its lock (dropping it waits for
// a task under way, which may need that lock).
std::shared_ptr<TaskTimer> arm(Slot& slot, const std::string& timerName, std::string taskName,
                               const std::shared_ptr<TimerClock>& clock, TaskTimer::Task task, milliseconds delay,
                               milliseconds period) {
    auto old = std::move(slot.timer);
    if (old) old->cancel();
    slot.timer = std::make_shared<TaskTimer>(timerName, clock ? clock : steadyTimerClock());
    slot.task = std::move(taskName);
    if (!slot.timer->schedule(std::move(task), delay, period)) slot.task.clear();
    return old;
}

// Runs a check; an error in it is logged and the re-arm after it still runs.
void guarded(const std::function<void()>& step, const char* name) {
    try {
        if (step) step();
    } catch (const std::exception& e) {
        log()->error("Error in {}: {}", name, e.what());
    } catch (...) {
        log()->error("Error in {}", name);
    }
}

// ---- Policy refresh state ----------------------------------------------------

struct RefreshState {
    std::mutex mutex;
    Slot backup, sync;
    WindowsPolicyRefreshHelper::Neighbours neighbours;
};

RefreshState& refresh() {
    static RefreshState state;
    return state;
}

WindowsPolicyRefreshHelper::Neighbours refreshNeighbours() {
    std::lock_guard guard(refresh().mutex);
    return refresh().neighbours;
}

void backupRefreshTask() {
    const auto n = refreshNeighbours();
    guarded(n.checkGroupPolicy ? n.checkGroupPolicy : &WindowsCheckBackupPolicy::checkGroupPolicy,
            "the backup policy check");
    guarded(n.resetBackupTimer ? n.resetBackupTimer : &QuillonThreadHelper::resetBackupTimer,
            "the backup timer re-arm");
}

void syncRefreshTask() {
    const auto n = refreshNeighbours();
    guarded(n.checkSyncPolicy ? n.checkSyncPolicy : &WindowsCheckSyncPolicy::checkSyncPolicy, "the sync policy check");
    guarded(n.resetSyncTimer ? n.resetSyncTimer : &QuillonThreadHelper::resetSyncTimer, "the sync timer re-arm");
}

// ---- Statistics state --------------------------------------------------------

struct StatisticsState {
    std::mutex mutex;
    Slot timer;
    std::shared_ptr<BaseJob> job;
    std::thread watcher;
    StatisticsCollectorHelper::Neighbours neighbours;
};

StatisticsState& statistics() {
    static StatisticsState state;
    return state;
}

}  // namespace

// ---- WindowsPolicyRefreshHelper ---------------------------------------------------

void WindowsPolicyRefreshHelper::initiateBackupPolicyTimer() {
    std::shared_ptr<TaskTimer> old;
    std::lock_guard guard(refresh().mutex);
    log()->info("Initiating backup policy refresh timer STARTED");
    try {
        old = arm(refresh().backup, "BackupPolicyRefreshTimer", "BackupPolicyRefreshTask",
                  refresh().neighbours.timerClock, backupRefreshTask, FIRST_RUN_DELAY, START_PERIOD);
    } catch (const std::exception& e) {
        log()->error("Error in initiating backup timer....{}", e.what());
    }
    log()->info("Initiating backup policy refresh timer COMPLETED");
}

void WindowsPolicyRefreshHelper::initiateBackupPolicyTimerAfterDelay() {
    std::shared_ptr<TaskTimer> old;
    std::lock_guard guard(refresh().mutex);
    try {
        const auto period =
            periodOf(SettingHelper::getTempPolicyRefreshIntervalInMins(), FALLBACK_REFRESH_MINUTES, "policy refresh");
        old = arm(refresh().backup, "BackupPolicyRefreshTimer", "DelayedBackupPolicyRefreshTask",
                  refresh().neighbours.timerClock, backupRefreshTask, period, period);
    } catch (const std::exception& e) {
        log()->error("Error in initiating timer......{}", e.what());
    }
    log()->info("Initiating policy refresh timer after delay ");
}

void WindowsPolicyRefreshHelper::resetBackupPolicyTimer() {
    // The arm below cancels the timer there is.
    initiateBackupPolicyTimerAfterDelay();
}

void WindowsPolicyRefreshHelper::cancelBackupPolicyTimer() {
    std::shared_ptr<TaskTimer> old;
    std::lock_guard guard(refresh().mutex);
    old = std::move(refresh().backup.timer);
    refresh().backup.task.clear();
    if (old) old->cancel();
}

void WindowsPolicyRefreshHelper::initiateSyncPolicyTimer() {
    std::shared_ptr<TaskTimer> old;
    std::lock_guard guard(refresh().mutex);
    log()->info("Initiating sync policy refresh timer STARTED");
    try {
        old = arm(refresh().sync, "SyncPolicyRefreshTimer", "SyncPolicyRefreshTask", refresh().neighbours.timerClock,
                  syncRefreshTask, FIRST_RUN_DELAY, START_PERIOD);
    } catch (const std::exception& e) {
        log()->error("Error in initiating backup timer....{}", e.what());
    }
    log()->info("Initiating sync policy refresh timer COMPLETED");
}

void WindowsPolicyRefreshHelper::initiateSyncPolicyTimerAfterDelay(std::int32_t minutes) {
    std::shared_ptr<TaskTimer> old;
    std::lock_guard guard(refresh().mutex);
    try {
        const auto period = periodOf(minutes, FALLBACK_REFRESH_MINUTES, "sync policy refresh");
        old = arm(refresh().sync, "SyncPolicyRefreshTimer", "DelayedSyncPolicyRefreshTask",
                  refresh().neighbours.timerClock, syncRefreshTask, period, period);
    } catch (const std::exception& e) {
        log()->error("Error in initiating timer......{}", e.what());
    }
    log()->info("Initiating policy refresh timer after delay ");
}

void WindowsPolicyRefreshHelper::resetSyncPolicyTimer(std::int32_t minutes) {
    initiateSyncPolicyTimerAfterDelay(minutes);
}

void WindowsPolicyRefreshHelper::cancelTimers() {
    std::shared_ptr<TaskTimer> backup, sync;
    std::lock_guard guard(refresh().mutex);
    backup = std::move(refresh().backup.timer);
    sync = std::move(refresh().sync.timer);
    refresh().backup.task.clear();
    refresh().sync.task.clear();
    if (backup) backup->cancel();
    if (sync) sync->cancel();
}

std::shared_ptr<TaskTimer> WindowsPolicyRefreshHelper::backupPolicyRefreshTimer() {
    std::lock_guard guard(refresh().mutex);
    return refresh().backup.timer;
}
std::shared_ptr<TaskTimer> WindowsPolicyRefreshHelper::syncPolicyRefreshTimer() {
    std::lock_guard guard(refresh().mutex);
    return refresh().sync.timer;
}
std::string WindowsPolicyRefreshHelper::backupPolicyTask() {
    std::lock_guard guard(refresh().mutex);
    return refresh().backup.task;
}
std::string WindowsPolicyRefreshHelper::syncPolicyTask() {
    std::lock_guard guard(refresh().mutex);
    return refresh().sync.task;
}

void WindowsPolicyRefreshHelper::setNeighbours(Neighbours neighbours) {
    std::lock_guard guard(refresh().mutex);
    refresh().neighbours = std::move(neighbours);
}

bool WindowsPolicyRefreshHelper::shutdown(milliseconds bound) {
    std::shared_ptr<TaskTimer> backup, sync;
    {
        std::lock_guard guard(refresh().mutex);
        backup = std::move(refresh().backup.timer);
        sync = std::move(refresh().sync.timer);
        refresh().backup.task.clear();
        refresh().sync.task.clear();
        refresh().neighbours = {};
    }
    bool ended = true;
    for (const auto& t : {backup, sync}) {
        if (!t) continue;
        t->cancel();
        ended = t->awaitEnd(bound) && ended;
    }
    return ended;
}

// ---- StatisticsCollectorHelper -----------------------------------------------------

void StatisticsCollectorHelper::initiateStatisticsTimer() {
    std::shared_ptr<TaskTimer> old;
    std::lock_guard guard(statistics().mutex);
    old = arm(statistics().timer, "StatisticsRefreshTimer", "StatisticsTask", statistics().neighbours.timerClock,
              &StatisticsCollectorHelper::startStatisticsCollector, FIRST_RUN_DELAY, START_PERIOD);
}

void StatisticsCollectorHelper::initiateStatisticsTimerAfterDelay() {
    std::shared_ptr<TaskTimer> old;
    std::lock_guard guard(statistics().mutex);
    const auto period =
        periodOf(SettingHelper::getStatisticsRefreshIntervalInMins(), FALLBACK_STATISTICS_MINUTES, "statistics");
    old = arm(statistics().timer, "StatisticsRefreshTimer", "DelayedStatisticsTask", statistics().neighbours.timerClock,
              &StatisticsCollectorHelper::startStatisticsCollector, period, period);
}

void StatisticsCollectorHelper::resetStatisticsTimer() {
    initiateStatisticsTimerAfterDelay();
}

void StatisticsCollectorHelper::cancelTimer() {
    std::shared_ptr<TaskTimer> old;
    std::lock_guard guard(statistics().mutex);
    old = std::move(statistics().timer.timer);
    statistics().timer.task.clear();
    if (old) old->cancel();
}

void StatisticsCollectorHelper::startStatisticsCollector() {
    std::lock_guard guard(statistics().mutex);
    auto& s = statistics();
    if ((s.job && s.job->isAlive()) || SettingHelper::isDeviceBlocked()) {
        statsLog()->info("Collector Job is not null and is alive");
        return;
    }
    const Text flag = SettingHelper::getIsStatisticsEnabled();
    if (!flag || !ascii::equalsIgnoreCase(*flag, "true")) {
        statsLog()->info("isStatisticsEnabled: {}", orNull(flag));
        return;
    }
    // The last run has ended: its watcher ends at once.
    if (s.watcher.joinable()) s.watcher.join();
    s.job = s.neighbours.newCollectorJob ? s.neighbours.newCollectorJob() : std::make_shared<StatisticsCollectorJob>();
    if (!s.job || !s.job->start()) {
        statsLog()->error("The statistics run did not start");
        return;
    }
    s.watcher = std::thread([job = s.job] {
        try {
            job->join();
        } catch (const std::exception& e) {
            statsLog()->error("IllegalThreadStateException {}", e.what());
        }
    });
}

std::shared_ptr<TaskTimer> StatisticsCollectorHelper::statisticsRefreshTimer() {
    std::lock_guard guard(statistics().mutex);
    return statistics().timer.timer;
}
std::string StatisticsCollectorHelper::statisticsTask() {
    std::lock_guard guard(statistics().mutex);
    return statistics().timer.task;
}
std::shared_ptr<BaseJob> StatisticsCollectorHelper::collectorJob() {
    std::lock_guard guard(statistics().mutex);
    return statistics().job;
}

void StatisticsCollectorHelper::setNeighbours(Neighbours neighbours) {
    std::lock_guard guard(statistics().mutex);
    statistics().neighbours = std::move(neighbours);
}

bool StatisticsCollectorHelper::shutdown(milliseconds bound) {
    std::shared_ptr<TaskTimer> timer;
    std::shared_ptr<BaseJob> job;
    std::thread watcher;
    {
        std::lock_guard guard(statistics().mutex);
        timer = std::move(statistics().timer.timer);
        statistics().timer.task.clear();
        job = std::move(statistics().job);
        watcher = std::move(statistics().watcher);
        statistics().neighbours = {};
    }
    bool ended = true;
    if (timer) {
        timer->cancel();
        ended = timer->awaitEnd(bound);
    }
    if (watcher.joinable()) watcher.join();
    return ended;
}

// ---- PolicyTimers -------------------------------------------------------------------

PolicyTimers::PolicyTimers() {
    QuillonThreadHelper::setBackupPolicyTimerHooks(&WindowsPolicyRefreshHelper::cancelBackupPolicyTimer,
                                                   &WindowsPolicyRefreshHelper::resetBackupPolicyTimer);
}

PolicyTimers::~PolicyTimers() {
    std::unique_ptr<TaskTimer> now;
    {
        std::lock_guard guard(mutex_);
        now.swap(now_);
    }
}

void PolicyTimers::initiateBackupPolicyTimer() {
    WindowsPolicyRefreshHelper::initiateBackupPolicyTimer();
}
void PolicyTimers::initiateStatisticsTimer() {
    StatisticsCollectorHelper::initiateStatisticsTimer();
}
void PolicyTimers::initiateSyncPolicyTimer() {
    WindowsPolicyRefreshHelper::initiateSyncPolicyTimer();
}

void PolicyTimers::refreshPolicies() {
    std::lock_guard guard(mutex_);
    if (!now_) now_ = std::make_unique<TaskTimer>("PolicyRefreshNow");
    now_->schedule(
        [] {
            backupRefreshTask();
            syncRefreshTask();
        },
        milliseconds(0));
}

void PolicyTimers::stopTimers() {
    WindowsPolicyRefreshHelper::cancelTimers();
    StatisticsCollectorHelper::cancelTimer();
    std::lock_guard guard(mutex_);
    if (now_) now_->cancel();
}

}  // namespace quillon
