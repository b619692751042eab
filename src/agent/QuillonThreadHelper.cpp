// The scheduler's runs, timers and failure reactions.

#include "agent/QuillonThreadHelper.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <list>
#include <thread>
#include <utility>

#include "agent/SchedulerText.h"
#include "api/BackupAdapter.h"
#include "backup/NewBackUpJob.h"
#include "db/BackupPolicyDAO.h"
#include "model/ActivitySlot.h"
#include "model/NotificationHelper.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "settings/SettingHelper.h"
#include "status/DeviceReset.h"
#include "status/UIHelper.h"
#include "sync/SyncJob.h"

namespace quillon {

namespace {

constinit const logging::FileLogger quillonThreadHelperLog{"QuillonThreadHelper"};

// Set once when a run's thread has ended (after it was joined).
class RunEnd {
  public:
    void set() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }
    bool waitFor(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return ended_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
};

// A run of one kind: the current or the last one.
struct Run {
    std::shared_ptr<BaseJob> job;
    std::shared_ptr<RunEnd> ended;
    std::thread::id waiter;  // the thread that joins the run (watcher or starter)
    bool alive() const { return job && job->isAlive(); }
};

// The scheduler's own threads (watchers, container sequences): ordinary
// threads, reaped when a new one starts and waited for at shutdown.
class Threads {
  public:
    // Starts `body` on a thread of its own; returns its id. `registered` runs
    // with the id before the body can start (under the caller's locks).
    std::thread::id spawn(const char* name, std::function<void()> body) {
        std::lock_guard lock(mutex_);
        reap();
        auto done = std::make_shared<bool>(false);
        ++running_;
        entries_.push_back(Entry{std::thread([this, name, body = std::move(body), done] {
                                     platform::setThreadName(name);
                                     try {
                                         body();
                                     } catch (const std::exception& e) {
                                         quillonThreadHelperLog()->error("Exception in {}: {}", name, e.what());
                                     } catch (...) {
                                         quillonThreadHelperLog()->error("Exception in {}", name);
                                     }
                                     std::lock_guard l(mutex_);
                                     *done = true;
                                     --running_;
                                     cv_.notify_all();
                                 }),
                                 done});
        return entries_.back().thread.get_id();
    }
    // Waits until no thread of ours runs (not from one of them), then joins.
    bool joinAll(std::chrono::milliseconds bound) {
        std::list<Entry> taken;
        {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, bound, [&] { return running_ == 0; })) return false;
            taken.swap(entries_);
        }
        for (Entry& e : taken) {
            if (e.thread.joinable()) e.thread.join();
        }
        return true;
    }

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<bool> done;
    };
    void reap() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (*it->done && it->thread.get_id() != std::this_thread::get_id()) {
                it->thread.join();
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::list<Entry> entries_;
    int running_ = 0;
};

// Fields; `mutex` is held only to read or write them, never while calling out.
struct State {
    std::mutex mutex;
    Run backup, sync;
    // A container sequence holds the backup slot from its start until its last run ended.
    bool sequenceActive = false;
    bool sequenceStop = false;
    std::thread::id sequenceThread;
    std::shared_ptr<TaskTimer> backUpTimer, syncTimer;
    std::string pendingBackupTask;
    // Something armed the backup timer (also when no schedule left it
    // without a task) since the start or the last stop.
    bool backupTimerInUse = false;
    // The wall-clock start of the backup that holds the backup slot; counts
    // until its end has re-armed the timer.
    std::int64_t backupStartedAt = 0;
    bool backupStartCounts = false;
    // The latest backup this process started: its wall-clock start and the
    // elapsed clock then, so that a later step of the wall clock is known.
    bool anyBackupStarted = false;
    std::int64_t lastStartWall = 0;
    std::int64_t lastStartElapsed = 0;
    // The user stopped the container sequence under way: no further
    // container of it starts; the next slot does.
    bool sequenceStoppedByUser = false;
    // The run the user stopped: its failure arms no retry.
    std::shared_ptr<BaseJob> stoppedByUser;
    // Told when a backup starts or ends and when a retry is armed or dropped.
    std::function<void()> backupStateListener;
    // The slots refused because a restore ran, joined into one order (see
    // joinSlotOrder): it runs once when the restore ends.
    std::optional<BackupOrder> slotAfterRestore;
    // A backup ended and its end is handled (the failure reaction, the
    // re-arm): the backup slot stays held until then.
    bool backupEnding = false;
    // Replaced timers whose task may still run; dropped once their thread ended.
    std::vector<std::shared_ptr<TaskTimer>> retired;
    QuillonThreadHelper::Neighbours neighbours;
    std::function<void()> cancelPolicyTimer, resetPolicyTimer;
};

State& st() {
    static State s;
    return s;
}

Threads& threads() {
    static Threads t;
    return t;
}

const char* flagText(bool b) {
    return b ? "true" : "false";
}

QuillonThreadHelper::Neighbours neighbours() {
    std::lock_guard lock(st().mutex);
    return st().neighbours;
}

std::shared_ptr<TimerClock> timerClock() {
    auto clock = neighbours().timerClock;
    return clock ? clock : steadyTimerClock();
}

// Milliseconds on a clock that nobody sets and that counts the time the
// machine was suspended: the boot-time clock, or the timer clock a test gave.
std::int64_t elapsedMillis() {
    if (auto clock = neighbours().timerClock)
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count();
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Tells the listener (the status feed) that the backup state changed; never
// with the fields' mutex held.
void backupStateChanged() {
    std::function<void()> listener;
    {
        std::lock_guard lock(st().mutex);
        listener = st().backupStateListener;
    }
    if (listener) listener();
}

std::shared_ptr<BaseJob> newBackupJob(const BackupOrder& order) {
    auto n = neighbours();
    if (n.newOrderedBackupJob) return n.newOrderedBackupJob(order);
    if (n.newBackupJob) return n.newBackupJob(order.manual);
    return std::make_shared<WindowsBackupJob>(order);
}

std::shared_ptr<BaseJob> newSyncJob() {
    auto n = neighbours();
    if (n.newSyncJob) return n.newSyncJob();
    return std::make_shared<WindowsSyncJob>();
}

void pauseBackup(BaseJob& run, bool userForced) {
    auto n = neighbours();
    if (n.pauseBackup) return n.pauseBackup(run, userForced);
    if (auto* backup = dynamic_cast<NewBackUpJob*>(&run)) {
        backup->pauseBackup(userForced);
    } else {
        run.requestStop();
    }
}

void cancelSync(BaseJob& run) {
    auto n = neighbours();
    if (n.cancelSync) return n.cancelSync(run);
    if (auto* sync = dynamic_cast<SyncJob*>(&run)) {
        sync->cancel();
    } else {
        run.shouldKillCrawl = true;
        run.requestStop();
    }
}

// Retires the timer in `slot` (cancelled) and drops the retired timers whose
// thread has ended; a timer whose task still runs is kept until it ended, so
// that no caller waits for a running task here.
void retire(std::shared_ptr<TaskTimer>& slot) {
    State& s = st();
    if (slot) {
        slot->cancel();
        s.retired.push_back(std::move(slot));
        slot.reset();
    }
    std::erase_if(s.retired, [](const std::shared_ptr<TaskTimer>& t) {
        return !t->isTimerThread() && t->awaitEnd(std::chrono::milliseconds(0));
    });
}

bool isRetryCode(std::int32_t code) {
    return std::find(std::begin(QuillonThreadHelper::RETRY_CODES), std::end(QuillonThreadHelper::RETRY_CODES), code) !=
           std::end(QuillonThreadHelper::RETRY_CODES);
}

void backupEnded(bool sequence);

// Waits for the backup run (BackupRunWatcher) or the sync run (SyncRunWatcher);
// the activity lease the run was started under is given back once it ended.
void watch(const Run& run, std::shared_ptr<ActivityLease> lease, bool backup) {
    run.job->join();
    if (backup) {
        std::lock_guard fields(st().mutex);
        st().backupEnding = true;
    }
    lease.reset();
    run.ended->set();
    if (!run.job->jobSucceded) QuillonThreadHelper::inspectError(run.job);
    if (backup) backupEnded(false);
}

// The end of a backup run or of a container sequence: the backup timer is
// re-armed, so that the status holder shows the slot due next instead of
// the ended run's order, and a timer whose task started the run waits for
// the next slot. The ended run's start counts as serving the slots before it
// for this re-arm: a run that failed before it left any activity does not
// start its slot again at once (the next policy check re-arms as before).
// No re-arm after a stop (the timer was cancelled) or over a pending retry.
// The scheduler lock is held throughout, so no backup starts in between.
void backupEnded(bool sequence) {
    std::lock_guard lock(QuillonThreadHelper::schedulerLock());
    bool rearm = false;
    {
        std::lock_guard fields(st().mutex);
        State& s = st();
        s.backupEnding = true;
        if (sequence) {
            s.sequenceActive = false;
            s.sequenceThread = {};
        }
        rearm = !s.sequenceStop && s.backupTimerInUse && s.pendingBackupTask != "BackupRetryTask";
    }
    if (rearm) {
        quillonThreadHelperLog()->info("The backup ended: the backup timer is armed for the next slot");
        QuillonThreadHelper::resetBackupTimer();
    }
    std::unique_lock fields(st().mutex);
    st().backupStartCounts = false;
    st().backupEnding = false;
    // A stop or shutdown that came during the re-arm leaves no timer armed.
    if (rearm && st().sequenceStop) {
        fields.unlock();
        QuillonThreadHelper::cancelBackupTimer();
    }
    if (fields.owns_lock()) fields.unlock();
    backupStateChanged();
}

// Notes the wall-clock start of a backup that took the backup slot; under
// the scheduler lock.
void backupStarting() {
    const std::int64_t now = QuillonThreadHelper::localClock()->nowMillis();
    const std::int64_t elapsed = elapsedMillis();
    std::lock_guard fields(st().mutex);
    st().backupStartedAt = now;
    st().backupStartCounts = true;
    st().anyBackupStarted = true;
    st().lastStartWall = now;
    st().lastStartElapsed = elapsed;
}

// Starts the run and the thread that waits for it; under the scheduler lock.
// The slot names the run before its thread starts, so a stop from that
// thread knows it as its own.
void startWatched(Run& slot, std::shared_ptr<BaseJob> job, const char* watcherName, bool backup,
                  std::shared_ptr<ActivityLease> lease = nullptr) {
    Run run{std::move(job), std::make_shared<RunEnd>(), {}};
    {
        std::lock_guard lock(st().mutex);
        slot = run;
    }
    run.job->start();
    std::lock_guard lock(st().mutex);
    slot.waiter = threads().spawn(
        watcherName, [run, lease = std::move(lease), backup]() mutable { watch(run, std::move(lease), backup); });
}

// The refusals shared by both backup starts, then the activity slot taken for
// the backup (one step, so a restore cannot start between the check and the
// take); null when the start is refused.
std::shared_ptr<ActivityLease> backupMayStart(bool manual) {
    bool held = false;
    {
        std::lock_guard lock(st().mutex);
        held = st().backup.alive() || st().sequenceActive || st().backupEnding;
    }
    if (held || SettingHelper::isDeviceBlocked()) {
        quillonThreadHelperLog()->info("backup job is not null and is alive");
        return nullptr;
    }
    const bool automatic = SettingHelper::isEnableAutomaticBackUp();
    if (!automatic && !manual) {
        quillonThreadHelperLog()->info("isEnableAutomaticBackUp: {}", flagText(automatic));
        return nullptr;
    }
    auto lease = std::make_shared<ActivityLease>(ActivitySlot::Activity::Backup);
    if (!*lease) {
        if (NotificationHelper::isRestoreStarted()) {
            quillonThreadHelperLog()->info("Restore is happening so stop backup");
        } else {
            quillonThreadHelperLog()->info("backup job is not null and is alive");
        }
        return nullptr;
    }
    return lease;
}

// One backup run per container, one after the other (BackupStarterThread),
// each with the sequence's order for its container; the sequence holds the
// activity lease from its first run to the end of its last.
void backupStarter(std::vector<std::string> names, BackupOrder order, std::shared_ptr<ActivityLease> lease) {
    State& s = st();
    const bool manual = order.manual;
    for (const std::string& name : names) {
        {
            std::lock_guard lock(s.mutex);
            if (s.sequenceStop || s.sequenceStoppedByUser) {
                quillonThreadHelperLog()->info("Container backups stopped before \"{}\"", name);
                break;
            }
        }
        quillonThreadHelperLog()->info("cont Name : {}", name);
        NotificationHelper::setCurrentContainerName(name);
        std::string policy;
        if (const Text url = SettingHelper::getBackUpDbUrl()) {
            BackupPolicyDAOImpl dao(*url);
            if (auto rows = dao.getCurrentContainerDetails(name, true); rows && !rows->empty())
                policy = orEmpty(rows->front().policyname);
        }
        NotificationHelper::setCurrentPolicyName(policy);
        NotificationHelper::setServerBackupType(order.backupType);
        quillonThreadHelperLog()->info("Policy name : {}", policy);

        BackupOrder runOrder = order;
        runOrder.containers = name;
        runOrder.policy = policy;
        runOrder.slotHeld = true;
        Run run{newBackupJob(runOrder), std::make_shared<RunEnd>(), std::this_thread::get_id()};
        {
            std::lock_guard lock(s.mutex);
            if (s.sequenceStop || s.sequenceStoppedByUser) {
                quillonThreadHelperLog()->info("Container backups stopped before \"{}\"", name);
                break;
            }
            run.job->start();
            s.backup = run;
        }
        quillonThreadHelperLog()->info("The boolean manual is:{}", flagText(manual));
        run.job->join();
        run.ended->set();
        if (!run.job->jobSucceded) QuillonThreadHelper::inspectError(run.job);
    }
    lease.reset();
    backupEnded(true);
}

// The timer tasks.
void SyncTimerTask() {
    QuillonThreadHelper::startSync(false);
}
void DelayedSyncTask() {
    QuillonThreadHelper::startSync(false);
}
// A new backup timer with one task after `delay`; under the scheduler lock.
void armBackupTimer(const char* taskName, std::function<void()> task, std::chrono::milliseconds delay) {
    auto timer = std::make_shared<TaskTimer>("backUpTimer", timerClock());
    State& s = st();
    std::lock_guard lock(s.mutex);
    retire(s.backUpTimer);
    timer->schedule(std::move(task), delay);
    s.backUpTimer = std::move(timer);
    s.pendingBackupTask = taskName;
    s.backupTimerInUse = true;
}

void armSlot(const char* taskName, const QuillonThreadHelper::NextSlot& slot, std::chrono::milliseconds delay);
std::chrono::milliseconds minutes(std::int64_t m);

// A rest of the wait before the slot that the timer waits out; a timer that
// falls due longer before its slot computes the slot again from now.
constexpr std::int64_t kWaitOutAtMost = 10 * 60000;

// The container backup of the slot the timer was armed for (the timer is
// armed only for a slot). The timer counts on the timer clock: when the wall
// clock was set back a little since the arm, the slot has not come yet and
// the timer waits again for the rest. When it was set back further (a
// correction of a clock that ran ahead), the slot armed then lies far after
// now: the next slot is computed again from now, so that the slots follow the
// corrected clock.
void armNextSlot(const char* taskName);
void holdSlotForRestore(const char* taskName, const BackupOrder& order);
void BackupScheduleTask(const char* taskName, const QuillonThreadHelper::NextSlot& slot) {
    if (slot.dueAt > 0) {
        std::lock_guard lock(QuillonThreadHelper::schedulerLock());
        const std::int64_t now = QuillonThreadHelper::localClock()->nowMillis();
        if (now < slot.dueAt) {
            // Only the timer that is still armed waits again; a re-arm since
            // has a slot of its own.
            const std::shared_ptr<TaskTimer> armed = QuillonThreadHelper::backUpTimer();
            if (!armed || !armed->isTimerThread()) return;
            if (slot.dueAt - now > kWaitOutAtMost) {
                quillonThreadHelperLog()->info(
                    "The backup timer fell due at {}, long before the slot {} (the clock was set back): the next "
                    "slot is computed again",
                    LocalClock::format(now), LocalClock::format(slot.dueAt));
                armNextSlot(taskName);
                return;
            }
            quillonThreadHelperLog()->info(
                "The backup timer fell due at {}, before the slot {} (the clock was set back): waiting {} s more",
                LocalClock::format(now), LocalClock::format(slot.dueAt), (slot.dueAt - now + 999) / 1000);
            armSlot(taskName, slot, std::chrono::milliseconds(slot.dueAt - now));
            return;
        }
    }
    {
        std::lock_guard lock(st().mutex);
        st().pendingBackupTask.clear();
    }
    if (!slot.found) return;
    BackupOrder order;
    order.containers = slot.containers;
    order.backupType = slot.backupType;
    order.scheduled = true;
    if (!QuillonThreadHelper::startServerBackup(order) && NotificationHelper::isRestoreStarted())
        holdSlotForRestore(taskName, order);
}
void BackupRetryTask() {
    {
        std::lock_guard lock(st().mutex);
        st().pendingBackupTask.clear();
    }
    QuillonThreadHelper::startBackUp(false);
    std::function<void()> reset;
    {
        std::lock_guard lock(st().mutex);
        reset = st().resetPolicyTimer;
    }
    if (reset) {
        reset();
    } else {
        quillonThreadHelperLog()->info("No backup policy refresh timer to re-arm");
    }
    NotificationHelper::policyRefreshStarted = false;
    quillonThreadHelperLog()->info("##########inside starting backup after 1 mins##########");
}

// The end of a restore: the slot it held back runs now, once.
void restoreEnded() {
    std::optional<BackupOrder> order;
    {
        std::lock_guard fields(st().mutex);
        order = std::exchange(st().slotAfterRestore, std::nullopt);
    }
    if (!order) return;
    quillonThreadHelperLog()->info("The restore ended: the backup of \"{}\" held back by it starts now",
                                   order->containers);
    if (!QuillonThreadHelper::startServerBackup(*order)) backupStateChanged();
}

// A slot refused because a restore runs: it runs when the restore ends, and
// the timer waits for the next slot meanwhile (the refused slot counts as
// served for that arm: it is owed to the restore's end).
void holdSlotForRestore(const char* taskName, const BackupOrder& order) {
    ActivitySlot::setRestoreEndListener(&restoreEnded);
    std::lock_guard lock(QuillonThreadHelper::schedulerLock());
    const std::int64_t now = QuillonThreadHelper::localClock()->nowMillis();
    bool borrowed = false;
    {
        std::lock_guard fields(st().mutex);
        State& s = st();
        // Every slot the restore holds back runs after it, once.
        if (s.slotAfterRestore) {
            joinSlotOrder(s.slotAfterRestore->containers, s.slotAfterRestore->backupType, order.containers,
                          order.backupType);
        } else {
            s.slotAfterRestore = order;
        }
        if (!s.backupStartCounts) {
            s.backupStartedAt = now;
            s.backupStartCounts = true;
            borrowed = true;
        }
    }
    quillonThreadHelperLog()->info("The backup of \"{}\" waits for the restore's end", order.containers);
    armNextSlot(taskName);
    if (borrowed) {
        std::lock_guard fields(st().mutex);
        st().backupStartCounts = false;
    }
    backupStateChanged();
    // The restore may have ended before the slot was noted.
    if (!NotificationHelper::isRestoreStarted()) restoreEnded();
}

// The user's stop while the 5-minute retry waits: the retry is dropped, the
// backup policy refresh goes on, and the timer waits for the next slot (the
// failed run's start serves the slots before it, as at its end).
void dropPendingRetry() {
    std::lock_guard lock(QuillonThreadHelper::schedulerLock());
    bool borrowed = false;
    std::function<void()> reset;
    {
        std::lock_guard fields(st().mutex);
        State& s = st();
        if (s.pendingBackupTask != "BackupRetryTask") return;
        if (!s.backupStartCounts && s.anyBackupStarted) {
            s.backupStartedAt = s.lastStartWall;
            s.backupStartCounts = true;
            borrowed = true;
        }
        reset = s.resetPolicyTimer;
    }
    quillonThreadHelperLog()->info("The user stopped the backup retry: the timer waits for the next slot");
    QuillonThreadHelper::resetBackupTimer();
    if (borrowed) {
        std::lock_guard fields(st().mutex);
        st().backupStartCounts = false;
    }
    if (reset) reset();
    NotificationHelper::policyRefreshStarted = false;
    backupStateChanged();
}

// The backup timer armed for the slot; under the scheduler lock.
void armSlot(const char* taskName, const QuillonThreadHelper::NextSlot& slot, std::chrono::milliseconds delay) {
    armBackupTimer(
        taskName, [taskName, slot] { BackupScheduleTask(taskName, slot); }, delay);
}

// The backup timer armed for the slot computed now; with no schedule it is
// left without a task (nothing is due). Under the scheduler lock.
void armNextSlot(const char* taskName) {
    const QuillonThreadHelper::NextSlot slot = QuillonThreadHelper::nextSlotShown();
    if (!slot.found) {
        quillonThreadHelperLog()->info("No backup is scheduled: the backup timer is not armed");
        QuillonThreadHelper::cancelBackupTimer();
        std::lock_guard lock(st().mutex);
        st().backupTimerInUse = true;
        return;
    }
    armSlot(taskName, slot, minutes(slot.minutes));
}

std::int32_t syncInterval() {
    const std::int32_t interval = SettingHelper::getPolicySyncInterval();
    if (interval > 0) return interval;
    quillonThreadHelperLog()->warn("Sync interval {} is not positive; syncing every {} minutes", interval,
                                   QuillonThreadHelper::FALLBACK_SYNC_INTERVAL);
    return QuillonThreadHelper::FALLBACK_SYNC_INTERVAL;
}

void armSyncTimer(void (*task)(), std::chrono::milliseconds delay, std::chrono::milliseconds period) {
    auto timer = std::make_shared<TaskTimer>("syncTimer", timerClock());
    State& s = st();
    std::lock_guard lock(s.mutex);
    retire(s.syncTimer);
    timer->schedule(task, delay, period);
    s.syncTimer = std::move(timer);
}

std::chrono::milliseconds minutes(std::int64_t m) {
    return std::chrono::milliseconds(m * QuillonThreadHelper::timeInMillisecondsConvertionFactorFromMinutes);
}

}  // namespace

// ---- Runs ----

bool QuillonThreadHelper::startBackUp(bool manual) {
    std::lock_guard lock(schedulerLock());
    auto lease = backupMayStart(manual);
    if (!lease) return false;
    BackupOrder order = BackupOrder::fromStatusHolder(manual);
    order.slotHeld = true;
    backupStarting();
    {
        std::lock_guard fields(st().mutex);
        st().stoppedByUser.reset();
    }
    startWatched(st().backup, newBackupJob(order), "BackupRunWatcher", true, std::move(lease));
    quillonThreadHelperLog()->info("The boolean manual is:{}", flagText(manual));
    resetBackupTimer();
    backupStateChanged();
    return true;
}

bool QuillonThreadHelper::startServerBackup(bool manual) {
    BackupOrder order;
    order.containers = NotificationHelper::getScheduledContainerNames();
    order.backupType = NotificationHelper::getServerBackupType();
    order.manual = manual;
    order.scheduled = !manual;
    return startServerBackup(order);
}

bool QuillonThreadHelper::startDueSlotBackup() {
    std::lock_guard lock(schedulerLock());
    const NextSlot slot = nextSlotShown();
    if (!slot.found || containerNames(slot.containers).empty()) {
        quillonThreadHelperLog()->warn("No container is scheduled for backup; no backup started");
        return false;
    }
    BackupOrder order;
    order.containers = slot.containers;
    order.backupType = slot.backupType;
    order.manual = true;
    return startServerBackup(order);
}

std::vector<std::string> QuillonThreadHelper::containerNames(const std::string& listed) {
    std::vector<std::string> names;
    for (std::string& piece : splitKeepingInnerEmpty(listed, '|')) {
        if (piece.empty()) {
            quillonThreadHelperLog()->warn("An empty container name in \"{}\" is skipped", listed);
        } else {
            names.push_back(std::move(piece));
        }
    }
    return names;
}

bool QuillonThreadHelper::startServerBackup(const BackupOrder& order) {
    std::lock_guard lock(schedulerLock());
    const bool manual = order.manual;
    auto lease = backupMayStart(manual);
    if (!lease) return false;
    const std::string& listed = order.containers;
    quillonThreadHelperLog()->info("Schedule returned container {}", listed);
    std::vector<std::string> names = containerNames(listed);
    if (names.empty()) {
        quillonThreadHelperLog()->warn("No container to back up in \"{}\"; no backup started", listed);
        return false;
    }
    backupStarting();
    {
        State& s = st();
        std::lock_guard fields(s.mutex);
        s.sequenceActive = true;
        s.sequenceStop = false;
        s.sequenceStoppedByUser = false;
        s.stoppedByUser.reset();
        s.sequenceThread = threads().spawn("BackupStarterThread",
                                           [names = std::move(names), order, lease = std::move(lease)]() mutable {
                                               backupStarter(std::move(names), std::move(order), std::move(lease));
                                           });
    }
    backupStateChanged();
    return true;
}

bool QuillonThreadHelper::startSync(bool manual) {
    std::lock_guard lock(schedulerLock());
    std::shared_ptr<BaseJob> current;
    {
        std::lock_guard fields(st().mutex);
        if (st().sync.alive()) current = st().sync.job;
    }
    const bool blocked = SettingHelper::isDeviceBlocked();
    if (current || blocked) {
        quillonThreadHelperLog()->info("syncJob: {}", current ? current->getName() : std::string("null"));
        quillonThreadHelperLog()->info("SettingHelper.isDeviceBlocked(): {}", flagText(blocked));
        quillonThreadHelperLog()->info("Sync job is alive or the device is blocked; no sync started");
        return false;
    }
    const bool automatic = SettingHelper::isEnableQuillon();
    if (!automatic && !manual) {
        quillonThreadHelperLog()->info("Sync Enabled: {}", flagText(automatic));
        return false;
    }
    startWatched(st().sync, newSyncJob(), "SyncRunWatcher", false);
    return true;
}

void QuillonThreadHelper::inspectError(const std::shared_ptr<BaseJob>& run) {
    enum class Then { Nothing, Block, Expired } then = Then::Nothing;
    {
        // The decision under the lock; the user is told and the device
        // decoupled after it is released, so other threads' starts and stops
        // do not wait for that.
        std::lock_guard lock(schedulerLock());
        bool userStopped = false;
        {
            std::lock_guard fields(st().mutex);
            userStopped = st().stoppedByUser == run;
            if (userStopped) st().stoppedByUser.reset();
        }
        if (isRetryCode(run->jobStatusCode)) {
            if (userStopped) {
                quillonThreadHelperLog()->info("The backup the user stopped is not tried again");
            } else {
                startBackupAfterFiveMinutes();
            }
        }
        if (run->deviceBlocked) {
            then = Then::Block;
            NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_IDLE),
                                                 MinorStatus(NotificationHelper::STATUS_QUILLON_DEVICE_BLOCKED));
        } else if (run->sessionExpired) {
            then = Then::Expired;
            NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_IDLE),
                                                 MinorStatus(NotificationHelper::STATUS_QUILLON_SESSIONEXPIRED));
        }
    }
    if (then == Then::Block) {
        UIHelper::blockDevice();
    } else if (then == Then::Expired) {
        UIHelper::disconnectFromOssory(NotificationHelper::STATUS_QUILLON_SESSIONEXPIRED);
    }
}

void QuillonThreadHelper::startBackupAfterFiveMinutes() {
    std::lock_guard lock(schedulerLock());
    quillonThreadHelperLog()->info("##########inside starting backup after 5 mins##########");
    NotificationHelper::policyRefreshStarted = true;
    std::function<void()> cancel;
    {
        std::lock_guard fields(st().mutex);
        cancel = st().cancelPolicyTimer;
    }
    if (cancel) cancel();
    armBackupTimer("BackupRetryTask", &BackupRetryTask, RETRY_DELAY);
    backupStateChanged();
}

// ---- Timers ----

void QuillonThreadHelper::initiateBackUpTimer() {
    std::lock_guard lock(schedulerLock());
    if (!SettingHelper::getIsEnableBackupPolicy()) {
        quillonThreadHelperLog()->info("Inside group policy null.");
        try {
            auto ask = neighbours().isBackupPolicyEnabled;
            std::string answer;
            if (ask) {
                answer = ask();
            } else {
                BackupAdapter adapter(orEmpty(SettingHelper::getCloudName()),
                                      orEmpty(SettingHelper::getKeystorePath()));
                answer = adapter.isBackupPolicyEnabled(orEmpty(SettingHelper::getCurrentCloudIpAddress()),
                                                       SettingHelper::getUserName(), SettingHelper::getDeviceUUId());
            }
            SettingHelper::setIsEnableBackupPolicy(answer);
            std::lock_guard settings(SettingHelper::classLock());
            if (SettingHelper::applyChangesForIpSettings()) SettingHelper::applychangesForCommonDetails();
        } catch (const std::exception& e) {
            // The timer is armed all the same; the next start asks again.
            quillonThreadHelperLog()->error("Backup policy check failed, the flag stays unset: {}", e.what());
        }
    }
    quillonThreadHelperLog()->info("IsBackupPolicy enabled:{}", orNull(SettingHelper::getIsEnableBackupPolicy()));
    armNextSlot("BackupScheduleTask");
}

void QuillonThreadHelper::initiateBackUpTimerAfterDelay() {
    std::lock_guard lock(schedulerLock());
    armNextSlot("DelayedBackupTask");
}

void QuillonThreadHelper::resetBackupTimer() {
    std::lock_guard lock(schedulerLock());
    cancelBackupTimer();
    initiateBackUpTimerAfterDelay();
}

void QuillonThreadHelper::initiateSyncTimer() {
    std::lock_guard lock(schedulerLock());
    const std::int32_t interval = syncInterval();
    quillonThreadHelperLog()->info("NEXT SYNC SCHEDULED MINUTES :{}", interval);
    armSyncTimer(&SyncTimerTask, FIRST_SYNC_DELAY, minutes(interval));
}

void QuillonThreadHelper::initiateSyncTimerAfterDelay() {
    std::lock_guard lock(schedulerLock());
    const auto period = minutes(syncInterval());
    armSyncTimer(&DelayedSyncTask, period, period);
}

void QuillonThreadHelper::resetSyncTimer() {
    std::lock_guard lock(schedulerLock());
    cancelSyncTimer();
    initiateSyncTimerAfterDelay();
}

void QuillonThreadHelper::cancelBackupTimer() {
    std::lock_guard lock(st().mutex);
    retire(st().backUpTimer);
    st().pendingBackupTask.clear();
}

void QuillonThreadHelper::cancelSyncTimer() {
    std::lock_guard lock(st().mutex);
    retire(st().syncTimer);
}

bool QuillonThreadHelper::cancelCurrentBackupProcess(bool flag) {
    std::shared_ptr<BaseJob> job;
    bool sequence = false;
    bool retry = false;
    std::optional<BackupOrder> held;
    {
        std::lock_guard lock(st().mutex);
        State& s = st();
        if (s.backup.alive()) job = s.backup.job;
        if (flag) {
            // The user's stop: the slot's container sequence ends with this
            // run, the run is not tried again, and a backup that waits (a
            // retry, a slot held back by a restore) is dropped.
            sequence = s.sequenceActive;
            if (sequence) s.sequenceStoppedByUser = true;
            if (job) s.stoppedByUser = job;
            retry = s.pendingBackupTask == "BackupRetryTask";
            held = std::exchange(s.slotAfterRestore, std::nullopt);
        }
    }
    if (sequence)
        quillonThreadHelperLog()->info("The user stopped the backups of this slot: no further container starts");
    if (retry) dropPendingRetry();
    if (held) {
        quillonThreadHelperLog()->info("The user dropped the backup of \"{}\" that waited for the restore's end",
                                       held->containers);
        backupStateChanged();
    }
    if (!job) {
        if (!sequence && !retry && !held) quillonThreadHelperLog()->info("No backup runs or waits: nothing to stop");
        return sequence || retry || held.has_value();
    }
    quillonThreadHelperLog()->info("Current Backup Process Cancelled");
    pauseBackup(*job, flag);
    return true;
}

bool QuillonThreadHelper::backupStoppable() {
    std::lock_guard lock(st().mutex);
    return st().backup.alive() || st().sequenceActive || st().pendingBackupTask == "BackupRetryTask" ||
           st().slotAfterRestore.has_value();
}

bool QuillonThreadHelper::backupWaiting() {
    std::lock_guard lock(st().mutex);
    return st().pendingBackupTask == "BackupRetryTask" || st().slotAfterRestore.has_value();
}

bool QuillonThreadHelper::backupRetryPending() {
    std::lock_guard lock(st().mutex);
    return st().pendingBackupTask == "BackupRetryTask";
}

void QuillonThreadHelper::setBackupStateListener(std::function<void()> listener) {
    std::lock_guard lock(st().mutex);
    st().backupStateListener = std::move(listener);
}

void QuillonThreadHelper::cancelCurrentSyncProcess() {
    std::shared_ptr<BaseJob> job;
    {
        std::lock_guard lock(st().mutex);
        if (st().sync.alive()) job = st().sync.job;
    }
    if (job) cancelSync(*job);
}

// ---- A device reset's stops ----

namespace {

// Waits for the run's end unless the calling thread is the run's own or the
// one that waits for it.
void awaitEnd(const Run& run, const char* kind) {
    if (!run.job || !run.ended) return;
    if (run.job->onOwnThread() || run.waiter == std::this_thread::get_id()) {
        quillonThreadHelperLog()->info("Stop of the {} run on its own thread: not waiting for it", kind);
        return;
    }
    if (!run.ended->waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(ResetHooks::STOP_BOUND)))
        quillonThreadHelperLog()->error("The {} run did not end within {} s", kind, ResetHooks::STOP_BOUND.count());
}

}  // namespace

void QuillonThreadHelper::stopSync() {
    cancelSyncTimer();
    Run run;
    {
        std::lock_guard lock(st().mutex);
        run = st().sync;
    }
    cancelCurrentSyncProcess();
    awaitEnd(run, "sync");
}

void QuillonThreadHelper::stopBackup() {
    Run run;
    {
        std::lock_guard lock(st().mutex);
        st().sequenceStop = true;
        st().backupTimerInUse = false;
        run = st().backup;
    }
    // After the flag: a backup's end that re-armed meanwhile is cancelled here.
    cancelBackupTimer();
    cancelCurrentBackupProcess(false);
    awaitEnd(run, "backup");
}

// ---- State ----

std::shared_ptr<BaseJob> QuillonThreadHelper::backUpJob() {
    std::lock_guard lock(st().mutex);
    return st().backup.job;
}

std::shared_ptr<BaseJob> QuillonThreadHelper::syncJob() {
    std::lock_guard lock(st().mutex);
    return st().sync.job;
}

std::shared_ptr<TaskTimer> QuillonThreadHelper::backUpTimer() {
    std::lock_guard lock(st().mutex);
    return st().backUpTimer;
}

std::shared_ptr<TaskTimer> QuillonThreadHelper::syncTimer() {
    std::lock_guard lock(st().mutex);
    return st().syncTimer;
}

std::string QuillonThreadHelper::pendingBackupTask() {
    std::lock_guard lock(st().mutex);
    return st().pendingBackupTask;
}

std::optional<std::int64_t> QuillonThreadHelper::backupStartServing() {
    std::lock_guard lock(st().mutex);
    if (!st().backupStartCounts) return std::nullopt;
    return st().backupStartedAt;
}

std::optional<std::int64_t> QuillonThreadHelper::wallClockStepSinceLastBackup(std::int64_t now) {
    const std::int64_t elapsed = elapsedMillis();
    std::lock_guard lock(st().mutex);
    if (!st().anyBackupStarted) return std::nullopt;
    const std::int64_t startByNow = now - (elapsed - st().lastStartElapsed);
    return st().lastStartWall - startByNow;
}

bool QuillonThreadHelper::backupStartedHere() {
    std::lock_guard lock(st().mutex);
    return st().anyBackupStarted;
}

bool QuillonThreadHelper::backupSlotHeld() {
    std::lock_guard lock(st().mutex);
    return st().backup.alive() || st().sequenceActive || st().backupEnding ||
           ActivitySlot::activity() == ActivitySlot::Activity::Backup;
}

bool QuillonThreadHelper::backupOrderShown() {
    {
        std::lock_guard lock(st().mutex);
        if (st().backupEnding) return false;
    }
    return backupSlotHeld();
}

void QuillonThreadHelper::setNeighbours(Neighbours n) {
    std::lock_guard lock(st().mutex);
    st().neighbours = std::move(n);
}

void QuillonThreadHelper::setBackupPolicyTimerHooks(std::function<void()> cancel, std::function<void()> reset) {
    std::lock_guard lock(st().mutex);
    st().cancelPolicyTimer = std::move(cancel);
    st().resetPolicyTimer = std::move(reset);
}

bool QuillonThreadHelper::shutdown(std::chrono::milliseconds bound) {
    std::vector<std::shared_ptr<TaskTimer>> timers;
    Run backup, sync;
    {
        std::lock_guard lock(st().mutex);
        State& s = st();
        s.sequenceStop = true;
        for (auto* t : {&s.backUpTimer, &s.syncTimer}) {
            if (*t) timers.push_back(std::move(*t));
            t->reset();
        }
        for (auto& t : s.retired) timers.push_back(std::move(t));
        s.retired.clear();
        s.pendingBackupTask.clear();
        backup = s.backup;
        sync = s.sync;
    }
    bool ended = true;
    for (auto& t : timers) {
        t->cancel();
        ended = t->awaitEnd(bound) && ended;
    }
    for (const Run* run : {&backup, &sync}) {
        if (run->job) run->job->requestStop();
        if (run->ended) ended = run->ended->waitFor(bound) && ended;
    }
    ended = threads().joinAll(bound) && ended;
    timers.clear();
    std::lock_guard lock(st().mutex);
    State& s = st();
    s.backup = {};
    s.sync = {};
    s.sequenceActive = false;
    s.sequenceStop = false;
    s.backupStartCounts = false;
    s.backupEnding = false;
    s.backupTimerInUse = false;
    s.neighbours = {};
    s.backupStateListener = nullptr;
    s.slotAfterRestore.reset();
    s.sequenceStoppedByUser = false;
    s.stoppedByUser.reset();
    s.anyBackupStarted = false;
    s.cancelPolicyTimer = nullptr;
    s.resetPolicyTimer = nullptr;
    return ended;
}

}  // namespace quillon
