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

constinit const logging::FileLogger windowsPolicyRefreshHelperLog{"WindowsPolicyRefreshHelper"};
constinit const logging::FileLogger statsLog{"StatisticsCollectorHelper"};

using std::chrono::milliseconds;

// A stored period in minutes as a timer period; 0 or less becomes `fallback` (logged).
milliseconds periodOf(std::int32_t minutes, std::int32_t fallback, const char* what) {
    // Besides 0, this catches the -1 that stands for "no policy stored". With minutes 0 and
    // fallback 60 the result is a period of 60 minutes.
    if (minutes <= 0) {
        windowsPolicyRefreshHelperLog()->warn("The {} interval {} is not usable; {} minutes are used", what, minutes,
                                              fallback);
        minutes = fallback;
    }
    // Widened before the multiplication: in 32 bits a large minute count would overflow.
    return milliseconds(static_cast<std::int64_t>(minutes) *
                        WindowsPolicyRefreshHelper::timeInMillisecondsConvertionFactorFromMinutes);
}

// One timer slot: the timer and the name of the task it was armed with.
struct Slot {
    std::shared_ptr<TaskTimer> timer;
    // Empty while nothing is armed: after take(), and when the timer refused the schedule.
    std::string task;
};

// Replaces the slot's timer by a new one running `task`. The old timer is
// handed back so the caller drops it outside its lock (dropping it waits for
// a task under way, which may need that lock).
std::shared_ptr<TaskTimer> arm(Slot& slot, const std::string& timerName, std::string taskName,
                               const std::shared_ptr<TimerClock>& clock, TaskTimer::Task task, milliseconds delay,
                               milliseconds period) {
    // Moved out and cancelled before the new timer exists, so the slot never has two timers with
    // runs still to come.
    auto old = std::move(slot.timer);
    if (old) old->cancel();
    // The clock is chosen at each arming: the one from the neighbours if set, otherwise the steady
    // clock.
    slot.timer = std::make_shared<TaskTimer>(timerName, clock ? clock : steadyTimerClock());
    slot.task = std::move(taskName);
    // On a refused schedule the slot keeps the new timer but shows no task name, so the name tells
    // whether arming worked.
    if (!slot.timer->schedule(std::move(task), delay, period)) slot.task.clear();
    return old;
}

// Empties the slot: its timer is handed back (for the caller to cancel and
// drop outside its lock), its task name cleared.
std::shared_ptr<TaskTimer> take(Slot& slot) {
    slot.task.clear();
    // Moving the pointer leaves the slot's own one null, so a second take() returns null and
    // callers must test for it.
    return std::move(slot.timer);
}

// Runs a check; an error in it is logged and the re-arm after it still runs.
void guarded(const std::function<void()>& step, const char* name) {
    // Catches everything, including exceptions not derived from std::exception, so nothing escapes
    // into the timer that runs the task. An empty function is simply skipped.
    try {
        if (step) step();
    } catch (const std::exception& e) {
        windowsPolicyRefreshHelperLog()->error("Error in {}: {}", name, e.what());
    } catch (...) {
        windowsPolicyRefreshHelperLog()->error("Error in {}", name);
    }
}

// ---- Policy refresh state ----------------------------------------------------

struct RefreshState {
    // Guards both slots and the neighbours. It is not recursive, so code running under it must not
    // call a function that locks it again.
    std::mutex mutex;
    Slot backup, sync;
    WindowsPolicyRefreshHelper::Neighbours neighbours;
};

RefreshState& refresh() {
    // Created on first use, which the language makes safe against several threads arriving at
    // once.
    static RefreshState state;
    return state;
}

WindowsPolicyRefreshHelper::Neighbours refreshNeighbours() {
    std::lock_guard guard(refresh().mutex);
    // Returns a copy so that the tasks can run their steps without the mutex. The checks re-arm
    // the refresh timers, which locks this same mutex; calling them under it would deadlock.
    return refresh().neighbours;
}

// Two guarded steps in a fixed order: the check may store a new policy, and only then is the
// backup timer re-armed. A failing check does not stop the second step. Each step can be replaced
// on its own through the neighbours.
void backupRefreshTask() {
    const auto n = refreshNeighbours();
    guarded(n.checkGroupPolicy ? n.checkGroupPolicy : &WindowsCheckBackupPolicy::checkGroupPolicy,
            "the backup policy check");
    guarded(n.resetBackupTimer ? n.resetBackupTimer : &QuillonThreadHelper::resetBackupTimer,
            "the backup timer re-arm");
}

// The sync counterpart of backupRefreshTask, with the same order and the same independence of its
// two steps.
void syncRefreshTask() {
    const auto n = refreshNeighbours();
    guarded(n.checkSyncPolicy ? n.checkSyncPolicy : &WindowsCheckSyncPolicy::checkSyncPolicy, "the sync policy check");
    guarded(n.resetSyncTimer ? n.resetSyncTimer : &QuillonThreadHelper::resetSyncTimer, "the sync timer re-arm");
}

// One refresh timer (backup or sync): its slot, the names it arms with, its
// task and the words of its log lines.
struct RefreshTimer {
    // A pointer to member, so the constants below can name a slot without touching the state; it
    // is applied as refresh().*r.slot once the mutex is held.
    Slot RefreshState::*slot;
    const char* timerName;
    const char* firstTask;
    const char* delayedTask;
    void (*task)();
    const char* kind;        // "Initiating <kind> policy refresh timer STARTED"
    const char* periodName;  // the period's name when it is not usable
};

constexpr RefreshTimer BACKUP_REFRESH{&RefreshState::backup,     "BackupPolicyRefreshTimer",
                                      "BackupPolicyRefreshTask", "DelayedBackupPolicyRefreshTask",
                                      backupRefreshTask,         "backup",
                                      "policy refresh"};
constexpr RefreshTimer SYNC_REFRESH{&RefreshState::sync,     "SyncPolicyRefreshTimer",
                                    "SyncPolicyRefreshTask", "DelayedSyncPolicyRefreshTask",
                                    syncRefreshTask,         "sync",
                                    "sync policy refresh"};

// The first arming: the task after 5 s, then every 3 minutes.
void armFirst(const RefreshTimer& r) {
    // Must stay above the guard: locals are destroyed in reverse order, so the mutex is already
    // free when the replaced timer is dropped. Swapping the two lines could deadlock with a task
    // that waits for the mutex.
    std::shared_ptr<TaskTimer> old;
    std::lock_guard guard(refresh().mutex);
    windowsPolicyRefreshHelperLog()->info("Initiating {} policy refresh timer STARTED", r.kind);
    try {
        old = arm(refresh().*r.slot, r.timerName, r.firstTask, refresh().neighbours.timerClock, r.task,
                  WindowsPolicyRefreshHelper::FIRST_RUN_DELAY, WindowsPolicyRefreshHelper::START_PERIOD);
    } catch (const std::exception& e) {
        windowsPolicyRefreshHelperLog()->error("Error in initiating backup timer....{}", e.what());
    }
    windowsPolicyRefreshHelperLog()->info("Initiating {} policy refresh timer COMPLETED", r.kind);
}

// The re-arm: the task every `minutes` (read under the lock).
void armDelayed(const RefreshTimer& r, const std::function<std::int32_t()>& minutes) {
    // Declared before the guard for the same reason as in armFirst.
    std::shared_ptr<TaskTimer> old;
    std::lock_guard guard(refresh().mutex);
    try {
        // The callback runs with the mutex held, so it must not call back into the refresh timer
        // functions.
        const auto period = periodOf(minutes(), WindowsPolicyRefreshHelper::FALLBACK_REFRESH_MINUTES, r.periodName);
        old =
            arm(refresh().*r.slot, r.timerName, r.delayedTask, refresh().neighbours.timerClock, r.task, period, period);
    } catch (const std::exception& e) {
        windowsPolicyRefreshHelperLog()->error("Error in initiating timer......{}", e.what());
    }
    windowsPolicyRefreshHelperLog()->info("Initiating policy refresh timer after delay ");
}

// Hands out a copy made under the lock. The copy shares ownership, so a timer obtained this way
// lives on even if the slot is re-armed meanwhile.
Slot slotOf(const RefreshTimer& r) {
    std::lock_guard guard(refresh().mutex);
    return refresh().*r.slot;
}

// ---- Statistics state --------------------------------------------------------

struct StatisticsState {
    // Separate from the refresh mutex, so statistics work does not hold up the policy timers.
    std::mutex mutex;
    Slot timer;
    std::shared_ptr<BaseJob> job;
    // Joins the collector job. It must itself be joined before a new thread is assigned to it,
    // since assigning to a joinable std::thread terminates the program.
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
    armFirst(BACKUP_REFRESH);
}

void WindowsPolicyRefreshHelper::initiateBackupPolicyTimerAfterDelay() {
    // The interval comes from the settings, so a caller that wants a new one has to write it there
    // first, as rearmIntervals does.
    armDelayed(BACKUP_REFRESH, [] { return SettingHelper::getTempPolicyRefreshIntervalInMins(); });
}

void WindowsPolicyRefreshHelper::resetBackupPolicyTimer() {
    // The arm below cancels the timer there is.
    initiateBackupPolicyTimerAfterDelay();
}

void WindowsPolicyRefreshHelper::cancelBackupPolicyTimer() {
    // Above the guard so that the timer is dropped after the mutex has been released.
    std::shared_ptr<TaskTimer> old;
    std::lock_guard guard(refresh().mutex);
    old = take(refresh().backup);
    // A check under way finishes on its own: nobody waits for it here.
    if (old) old->abandon();
}

void WindowsPolicyRefreshHelper::initiateSyncPolicyTimer() {
    armFirst(SYNC_REFRESH);
}

void WindowsPolicyRefreshHelper::initiateSyncPolicyTimerAfterDelay(std::int32_t minutes) {
    // The minutes are captured by value; unlike the backup timer, this one gets its interval from
    // the caller and not from the settings.
    armDelayed(SYNC_REFRESH, [minutes] { return minutes; });
}

void WindowsPolicyRefreshHelper::resetSyncPolicyTimer(std::int32_t minutes) {
    initiateSyncPolicyTimerAfterDelay(minutes);
}

void WindowsPolicyRefreshHelper::cancelTimers() {
    // Both pointers outlive the guard, so neither timer is dropped under the mutex.
    std::shared_ptr<TaskTimer> backup, sync;
    std::lock_guard guard(refresh().mutex);
    backup = take(refresh().backup);
    sync = take(refresh().sync);
    // Only asks: a check under way (it may wait for a server) finishes on
    // its own and nobody waits for it when the timers are dropped here.
    if (backup) backup->abandon();
    if (sync) sync->abandon();
}

std::shared_ptr<TaskTimer> WindowsPolicyRefreshHelper::backupPolicyRefreshTimer() {
    return slotOf(BACKUP_REFRESH).timer;
}
std::shared_ptr<TaskTimer> WindowsPolicyRefreshHelper::syncPolicyRefreshTimer() {
    return slotOf(SYNC_REFRESH).timer;
}
std::string WindowsPolicyRefreshHelper::backupPolicyTask() {
    return slotOf(BACKUP_REFRESH).task;
}
std::string WindowsPolicyRefreshHelper::syncPolicyTask() {
    return slotOf(SYNC_REFRESH).task;
}

// The tasks copy the neighbours at the start of each run, so new steps apply from the next run. A
// new clock applies only from the next arming; timers already armed keep theirs.
void WindowsPolicyRefreshHelper::setNeighbours(Neighbours neighbours) {
    std::lock_guard guard(refresh().mutex);
    refresh().neighbours = std::move(neighbours);
}

// Unlike cancelTimers, this waits for tasks under way. The bound applies to each timer in turn, so
// with 5 seconds the call may wait about 10. The result is true only if every wait succeeded, or
// there was no timer.
bool WindowsPolicyRefreshHelper::shutdown(milliseconds bound) {
    std::shared_ptr<TaskTimer> backup, sync;
    {
        // The lock ends with this block, before the waiting starts: a task under way may need the
        // mutex to finish.
        std::lock_guard guard(refresh().mutex);
        backup = take(refresh().backup);
        sync = take(refresh().sync);
        refresh().neighbours = {};
    }
    bool ended = true;
    for (const auto& t : {backup, sync}) {
        if (!t) continue;
        t->cancel();
        // The wait stands on the left of && so that it still takes place for the second timer
        // after the first one timed out.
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
    // Read and checked under the lock; a stored value of 0 or less is logged and replaced by the
    // fallback.
    const auto period =
        periodOf(SettingHelper::getStatisticsRefreshIntervalInMins(), FALLBACK_STATISTICS_MINUTES, "statistics");
    old = arm(statistics().timer, "StatisticsRefreshTimer", "DelayedStatisticsTask", statistics().neighbours.timerClock,
              &StatisticsCollectorHelper::startStatisticsCollector, period, period);
}

void StatisticsCollectorHelper::resetStatisticsTimer() {
    initiateStatisticsTimerAfterDelay();
}

void StatisticsCollectorHelper::cancelTimer() {
    // Outlives the guard, so dropping the timer happens without the mutex.
    std::shared_ptr<TaskTimer> old;
    std::lock_guard guard(statistics().mutex);
    old = take(statistics().timer);
    if (old) old->abandon();
}

void StatisticsCollectorHelper::startStatisticsCollector() {
    // Held for the whole decision, so two calls at the same time cannot both find no live job and
    // start one each.
    std::lock_guard guard(statistics().mutex);
    auto& s = statistics();
    if ((s.job && s.job->isAlive()) || SettingHelper::isDeviceBlocked()) {
        statsLog()->info("Collector Job is not null and is alive");
        return;
    }
    const Text flag = SettingHelper::getIsStatisticsEnabled();
    // A missing setting counts as off; "TRUE" and "true" both count as on.
    if (!flag || !ascii::equalsIgnoreCase(*flag, "true")) {
        statsLog()->info("isStatisticsEnabled: {}", orNull(flag));
        return;
    }
    // The last run has ended: its watcher ends at once.
    if (s.watcher.joinable()) s.watcher.join();
    s.job = s.neighbours.newCollectorJob ? s.neighbours.newCollectorJob() : std::make_shared<StatisticsCollectorJob>();
    // After a failed start no watcher is created, and the next call is free to try again as long
    // as the job is not alive.
    if (!s.job || !s.job->start()) {
        statsLog()->error("The statistics run did not start");
        return;
    }
    // The thread holds its own reference to the job, which therefore survives until join() returns
    // even if the shared state lets go of it. It never takes the statistics mutex, so it can be
    // joined while that is held.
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
    // Takes effect step by step: the job factory at the next collector start, the clock at the
    // next arming.
    std::lock_guard guard(statistics().mutex);
    statistics().neighbours = std::move(neighbours);
}

bool StatisticsCollectorHelper::shutdown(milliseconds bound) {
    std::shared_ptr<TaskTimer> timer;
    std::shared_ptr<BaseJob> job;
    std::thread watcher;
    {
        // Everything is moved out under the lock and ended outside it, because the timer's task
        // locks the same mutex.
        std::lock_guard guard(statistics().mutex);
        timer = take(statistics().timer);
        job = std::move(statistics().job);
        watcher = std::move(statistics().watcher);
        statistics().neighbours = {};
    }
    bool ended = true;
    if (timer) {
        timer->cancel();
        ended = timer->awaitEnd(bound);
    }
    // Needed before the local goes out of scope, as destroying a joinable std::thread terminates
    // the program.
    if (watcher.joinable()) watcher.join();
    return ended;
}

// ---- PolicyTimers -------------------------------------------------------------------

PolicyTimers::PolicyTimers() {
    // Hands over the cancel and the reset of the backup policy timer. Both are static functions,
    // so the hooks do not depend on the lifetime of this object.
    QuillonThreadHelper::setBackupPolicyTimerHooks(&WindowsPolicyRefreshHelper::cancelBackupPolicyTimer,
                                                   &WindowsPolicyRefreshHelper::resetBackupPolicyTimer);
}

PolicyTimers::~PolicyTimers() {
    // Declared outside the block so that the timer is destroyed only after mutex_ has been
    // released.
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

// Returns without waiting for the checks: both tasks run one after the other on a timer of their
// own, the backup policy first. The regular timers need not be armed for this.
void PolicyTimers::refreshPolicies() {
    std::lock_guard guard(mutex_);
    // Created at the first request and reused by later ones.
    if (!now_) now_ = std::make_unique<TaskTimer>("PolicyRefreshNow");
    now_->schedule(
        [] {
            backupRefreshTask();
            syncRefreshTask();
        },
        milliseconds(0));
}

void PolicyTimers::stopTimers() {
    // The two helpers release their own mutexes before mutex_ is taken, so this function never
    // holds two of them at once.
    WindowsPolicyRefreshHelper::cancelTimers();
    StatisticsCollectorHelper::cancelTimer();
    std::lock_guard guard(mutex_);
    if (now_) now_->cancel();
}

}  // namespace quillon
