#pragma once
// The agent's runtime: the one object that owns what the running agent is
// made of besides its windows. The program builds it once and hands it to
// the launcher; it owns
//   - the seams the launcher runs (the scheduler and policy timers, the
//     listener, the tray) once the launcher plugs them in,
//   - the reset coordinator (AgentResetHooks) and the device reset it backs,
//   - the status feed the front end subscribes to,
//   - the worker pool every background job runs on: the start's server
//     steps, the tray's background work, the reports at exit. Each job runs
//     inside an ExchangeStopScope of its token, so stop() ends the exchanges
//     in flight at once and the agent's end never waits on the network.
// It is the AgentControl the front end sees.
//
// Process-wide state the engines still read, kept as forwarding statics:
// the scheduler (QuillonThreadHelper, behind QuillonScheduler), the policy
// timers (WindowsPolicyRefreshHelper, StatisticsCollectorHelper, behind
// PolicyTimers), the status holder (NotificationHelper) and the activity
// slot over its two flags (ActivitySlot: the backup runs, the restore runs,
// the listener and the update check take it), and the device reset entry
// (UIHelper::setDeviceReset, read by the listener's and the windows' reset).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/AgentControl.h"
#include "agent/AgentExit.h"
#include "agent/AgentResetHooks.h"
#include "agent/AgentSeams.h"
#include "agent/StatusFeed.h"
#include "platform/WorkerPool.h"

namespace quillon {

class AgentRuntime final : public AgentControl {
  public:
    // The background work's threads at most (made as jobs come).
    static constexpr std::size_t WORKERS = 8;
    // How long a report at exit may take before the exit goes on without it.
    static constexpr std::chrono::milliseconds REPORT_WAIT{5000};

    explicit AgentRuntime(std::shared_ptr<AgentExit> exit = std::make_shared<AgentExit>());
    ~AgentRuntime() override;
    AgentRuntime(const AgentRuntime&) = delete;
    AgentRuntime& operator=(const AgentRuntime&) = delete;

    // The launcher's seams (defaults filled in): the runtime drives them from
    // now on. Called once, before the agent starts its work.
    void plugIn(const AgentSeams& seams);
    const AgentSeams& seams() const { return seams_; }

    // ---- AgentControl ----
    bool startBackup() override;
    bool startSync() override;
    void stopBackup() override;
    void refreshPolicies() override;
    RestoreState restoreState() const override;
    RestoreStatus& restoreStatus() override;
    void resetSyncTimer() override;
    void resetBackupTimer() override;
    void showSyncDisabled() override;
    void showIdleSyncState(bool enabled) override;
    void decouple() override;
    void exit() override;

    // ---- Background work ----
    // Runs `work` on the pool, inside the stop scope of its token; what it
    // throws is logged under `what`. False when the runtime has stopped.
    bool post(std::string what, std::function<void()> work);
    // `post` as a function value (the tray's background work).
    std::function<void(std::function<void()>)> background();
    // The statistics report of the tray's Exit, sent from a worker: the exit
    // waits for it at most REPORT_WAIT.
    std::function<void(const std::string& status)> statisticsReportAtExit();
    // Runs `work` on the pool and waits at most `bound` for it; past that its
    // exchange is aborted and the caller goes on. True when it ended in time.
    bool runBounded(std::string what, std::function<void()> work, std::chrono::milliseconds bound);
    // Asks every background job to stop (their exchanges end) and waits at
    // most `bound` for them (from a job of the runtime it only asks). True
    // when all ended.
    bool stopWork(std::chrono::milliseconds bound);

    // The pool itself, for the windows' background work (their jobs watch
    // the token they are given); stopWork() ends and joins it with the rest.
    const std::shared_ptr<WorkerPool>& workers() const { return workers_; }

    StatusFeed& statusFeed() { return *statusFeed_; }
    const std::shared_ptr<AgentResetHooks>& resetHooks() const { return hooks_; }
    const std::shared_ptr<AgentExit>& agentExit() const { return exit_; }

  private:
    std::shared_ptr<AgentExit> exit_;
    std::shared_ptr<AgentResetHooks> hooks_;
    // Before the seams: the tray among them follows the feed until it goes.
    std::unique_ptr<StatusFeed> statusFeed_;
    AgentSeams seams_;
    // Last: its jobs may use everything above until the pool is gone.
    std::shared_ptr<WorkerPool> workers_;
};

}  // namespace quillon
