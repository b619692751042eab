/*
 * Passes the front end's requests on to the seams and the status statics, and runs background jobs
 * on a worker pool. Jobs sent through post() or runBounded() are marked as running on a worker,
 * get a stop scope for their exchanges, and have their exceptions logged. plugIn() has to come
 * first: startBackup(), exit() and statusFeed(), among others, dereference pointers that are empty
 * until then. The destructor takes things down in order: the backup listener, the feed, then the
 * workers.
 */
#include "agent/AgentRuntime.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <utility>

#include "agent/QuillonThreadHelper.h"
#include "api/HttpTransport.h"
#include "platform/Log.h"
#include "status/DeviceReset.h"
#include "status/PolicyManagementServerHelper.h"
#include "status/UIHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger agentRuntimeLog{"AgentRuntime"};

// True on a worker while it runs a job of the runtime.
thread_local bool onWorker = false;

struct OnWorker {
    OnWorker() { onWorker = true; }
    ~OnWorker() { onWorker = false; }
    OnWorker(const OnWorker&) = delete;
    OnWorker& operator=(const OnWorker&) = delete;
};

// Nothing the work throws gets past here. runBounded() relies on that to reach the lines that set
// done, so a job that failed also counts as ended.
void guarded(const std::string& what, const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        agentRuntimeLog()->error("{} failed: {}", what, e.what());
    } catch (...) {
        agentRuntimeLog()->error("{} failed", what);
    }
}

}  // namespace

// A null exit is replaced by a new AgentExit, so the code below uses exit_ without a check.
AgentRuntime::AgentRuntime(std::shared_ptr<AgentExit> exit)
    : exit_(exit ? std::move(exit) : std::make_shared<AgentExit>()),
      hooks_(std::make_shared<AgentResetHooks>()),
      workers_(std::make_shared<WorkerPool>("agent-work", WORKERS)) {
    // No hook is set yet at this point. plugIn() later fills the same hooks_ object, so the reset
    // need not be registered again.
    UIHelper::setDeviceReset(std::make_shared<DeviceReset>(hooks_, exit_));
}

AgentRuntime::~AgentRuntime() {
    // The listener holds a raw pointer to the feed, so it is unplugged before the feed is stopped
    // and destroyed. Without a plugIn() there is no feed and both steps are skipped.
    if (statusFeed_) QuillonThreadHelper::setBackupStateListener(nullptr);
    if (statusFeed_) statusFeed_->stop();
    stopWork(WorkerPool::DROP_WAIT);
}

void AgentRuntime::plugIn(const AgentSeams& seams) {
    seams_ = seams;
    // Fills the runtime's own copy, before the feed and the hooks below take their pointers from
    // it. The caller's struct keeps its empty seams.
    seams_.fillDefaults();
    statusFeed_ = std::make_unique<StatusFeed>(seams_.ui);
    // A backup's start and end, and a retry armed or dropped, reach the
    // status's followers at once (the tray's Stop Backup, not at its next
    // refresh).
    QuillonThreadHelper::setBackupStateListener([feed = statusFeed_.get()] { feed->publishIfChanged(); });
    // The hooks capture the shared pointers and not this, so a scheduler or tray lives at least as
    // long as the hook that calls it. The launcher timers' hook is not set here.
    hooks_->setStopSync([scheduler = seams_.scheduler] { scheduler->stopSync(); });
    hooks_->setStopBackup([scheduler = seams_.scheduler] { scheduler->stopBackup(); });
    hooks_->setDisposeTrayShells([tray = seams_.tray] { tray->disposeSystrayUIShells(); });
}

// ---- AgentControl ---------------------------------------------------------------

bool AgentRuntime::startBackup() {
    return seams_.scheduler->startBackupNow();
}

bool AgentRuntime::startSync() {
    return seams_.scheduler->startSyncNow();
}

void AgentRuntime::stopBackup() {
    seams_.scheduler->stopBackupRun();
}

void AgentRuntime::refreshPolicies() {
    seams_.policyTimers->refreshPolicies();
}

RestoreState AgentRuntime::restoreState() const {
    return readStatusSnapshot().restore;
}

RestoreStatus& AgentRuntime::restoreStatus() {
    return HolderStatus::restore();
}

void AgentRuntime::resetSyncTimer() {
    QuillonThreadHelper::resetSyncTimer();
}

void AgentRuntime::resetBackupTimer() {
    QuillonThreadHelper::resetBackupTimer();
}

void AgentRuntime::showSyncDisabled() {
    HolderStatus::showSyncDisabled();
}

void AgentRuntime::showIdleSyncState(bool enabled) {
    HolderStatus::showIdleSyncState(enabled);
}

void AgentRuntime::decouple() {
    DeviceReset(hooks_, exit_).run();
}

void AgentRuntime::exit() {
    agentRuntimeLog()->info("Exit requested");
    seams_.tray->quit();
    // An agent not yet registered waits in its login window's loop instead.
    seams_.registration->endRegistrationUI();
}

// ---- Background work -------------------------------------------------------------

bool AgentRuntime::post(std::string what, std::function<void()> work) {
    // `what` is copied into the job, not moved, because the warning below still needs it when the
    // pool refuses the job.
    const bool posted = workers_->post([what, work = std::move(work)](std::stop_token stop) {
        OnWorker worker;
        ExchangeStopScope scope(stop);
        guarded(what, work);
    });
    if (!posted) agentRuntimeLog()->warn("{} is not run: the agent is ending", what);
    return posted;
}

std::function<void(std::function<void()>)> AgentRuntime::background() {
    // Drops post()'s result, so refused work shows up only in the log. The function holds this and
    // must not be called once the runtime is gone.
    return [this](std::function<void()> work) { post("Background work", std::move(work)); };
}

std::function<void(const std::string&)> AgentRuntime::statisticsReportAtExit() {
    return [this](const std::string& status) {
        runBounded(
            "The statistics report at exit",
            [status] { PolicyManagementServerHelper::sendCurrentStatisticsToServerBeforeExit(status); }, REPORT_WAIT);
    };
}

bool AgentRuntime::runBounded(std::string what, std::function<void()> work, std::chrono::milliseconds bound) {
    struct Run {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::stop_source stop;  // this run's own: its exchange ends when the wait gives up
    };
    // Shared by the caller and the job: after a timeout the caller returns while the job may still
    // be running, so this state cannot live on the caller's stack.
    auto run = std::make_shared<Run>();
    const bool posted = workers_->post([run, what, work = std::move(work)](std::stop_token poolStop) {
        {
            OnWorker worker;
            // The job can be stopped by the pool or by the caller's timeout. Both end up in
            // run->stop, the one source its exchange watches. If the pool has already been asked
            // to stop, the callback fires right here.
            std::stop_callback relay(poolStop, [run] { run->stop.request_stop(); });
            ExchangeStopScope scope(run->stop.get_token());
            guarded(what, work);
        }
        // The block above has closed, so the relay and the stop scope are gone before the caller
        // wakes. Setting done under the mutex keeps the wake-up from slipping between the caller's
        // test and its wait.
        std::lock_guard lock(run->mutex);
        run->done = true;
        run->cv.notify_all();
    });
    if (!posted) {
        agentRuntimeLog()->warn("{} is not run: the agent is ending", what);
        return false;
    }
    std::unique_lock lock(run->mutex);
    // With a bound of 5000 ms, a job that ends after 1200 ms gives true at once; one still running
    // at 5000 ms falls through to the stop request. A job that ended before the wait began is seen
    // without waiting.
    if (run->cv.wait_for(lock, bound, [&] { return run->done; })) return true;
    // Released first because request_stop() runs stop callbacks on this thread, and the job needs
    // the mutex to set done.
    lock.unlock();
    run->stop.request_stop();
    agentRuntimeLog()->warn("{} did not end within {} ms; the agent goes on without it", what, bound.count());
    return false;
}

bool AgentRuntime::stopWork(std::chrono::milliseconds bound) {
    if (onWorker) {
        // A job that ends the agent (a decouple) does not wait for itself.
        workers_->stop();
        // False, since the calling job itself has not ended yet.
        return false;
    }
    const bool ended = workers_->joinFor(bound);
    if (!ended)
        agentRuntimeLog()->warn("Background work did not end within {} ms; the agent does not wait for it",
                                bound.count());
    return ended;
}

}  // namespace quillon
