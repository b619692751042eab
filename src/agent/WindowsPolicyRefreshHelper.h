#pragma once
// The policy timers: the backup and sync policy refresh timers
// (WindowsPolicyRefreshHelper) and the statistics timer with its run
// (StatisticsCollectorHelper). Classes of static operations over
// process-wide state, each with its own lock.
//
// At start each timer runs its first task after 5 s and then every 3 minutes
// (statistics: every hour). The first policy check replaces the timers by
// ones whose period comes from the stored policy; every later check re-arms
// them again. A stored period of 0 or less is never given to a timer: the
// refresh timers fall back to 60 minutes and the statistics timer to 120
// (logged), so a re-arm never leaves a timer without a task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/AgentSeams.h"
#include "agent/TaskTimer.h"
#include "agent/TimerClock.h"
#include "model/BaseJob.h"

namespace quillon {

class AgentResetHooks;

class WindowsPolicyRefreshHelper {
  public:
    WindowsPolicyRefreshHelper() = delete;

    static constexpr std::int64_t timeInMillisecondsConvertionFactorFromMinutes = 60000;
    static constexpr std::chrono::milliseconds FIRST_RUN_DELAY{5000};
    static constexpr std::chrono::milliseconds START_PERIOD{3 * 60000};
    // The refresh period (minutes) used when the stored one is 0 or less.
    static constexpr std::int32_t FALLBACK_REFRESH_MINUTES = 60;

    // BackupPolicyRefreshTask after 5 s, then every 3 minutes.
    static void initiateBackupPolicyTimer();
    // DelayedBackupPolicyRefreshTask every tempPolicyRefreshIntervalInMins.
    static void initiateBackupPolicyTimerAfterDelay();
    static void resetBackupPolicyTimer();
    // The 5-minute backup retry pauses the refresh until it re-arms it.
    static void cancelBackupPolicyTimer();
    // SyncPolicyRefreshTask after 5 s, then every 3 minutes.
    static void initiateSyncPolicyTimer();
    // DelayedSyncPolicyRefreshTask every `minutes`.
    static void initiateSyncPolicyTimerAfterDelay(std::int32_t minutes);
    static void resetSyncPolicyTimer(std::int32_t minutes);
    // Cancels both refresh timers (the agent's stop, a device reset). Only
    // asks: a check under way, which may wait for a server, finishes on its
    // own and nobody waits for it.
    static void cancelTimers();

    // State (tests): the timers and the names of the tasks they were armed with.
    static std::shared_ptr<TaskTimer> backupPolicyRefreshTimer();
    static std::shared_ptr<TaskTimer> syncPolicyRefreshTimer();
    static std::string backupPolicyTask();
    static std::string syncPolicyTask();

    // What the tasks call; empty members get the agent's parts.
    struct Neighbours {
        std::function<void()> checkGroupPolicy;
        std::function<void()> checkSyncPolicy;
        std::function<void()> resetBackupTimer;
        std::function<void()> resetSyncTimer;
        std::shared_ptr<TimerClock> timerClock;
    };
    static void setNeighbours(Neighbours neighbours);
    // Cancels the timers, waits (at most `bound`) for them to end and forgets
    // them and the neighbours. True when everything ended in time.
    static bool shutdown(std::chrono::milliseconds bound);
};

class StatisticsCollectorHelper {
  public:
    StatisticsCollectorHelper() = delete;

    static constexpr std::int64_t timeInMillisecondsConvertionFactorFromMinutes = 60000;
    static constexpr std::chrono::milliseconds FIRST_RUN_DELAY{5000};
    static constexpr std::chrono::milliseconds START_PERIOD{60 * 60000};
    static constexpr std::int32_t FALLBACK_STATISTICS_MINUTES = 120;

    // StatisticsTask after 5 s, then every hour.
    static void initiateStatisticsTimer();
    // DelayedStatisticsTask every statisticsRefreshIntervalInMins.
    static void initiateStatisticsTimerAfterDelay();
    static void resetStatisticsTimer();
    // A statistics run, unless one is alive, the device is blocked or
    // statistics are off; a StatisticsRunWatcher waits for its end.
    static void startStatisticsCollector();
    static void cancelTimer();

    static std::shared_ptr<TaskTimer> statisticsRefreshTimer();
    static std::string statisticsTask();
    static std::shared_ptr<BaseJob> collectorJob();

    struct Neighbours {
        // Empty: a StatisticsCollectorJob on the settings' databases.
        std::function<std::shared_ptr<BaseJob>()> newCollectorJob;
        std::shared_ptr<TimerClock> timerClock;
    };
    static void setNeighbours(Neighbours neighbours);
    // Cancels the timer, waits (at most `bound`) for it, the run and its
    // watcher, and forgets them. True when everything ended in time.
    static bool shutdown(std::chrono::milliseconds bound);
};

// The policy timers as the launcher sees them.
class PolicyTimers final : public PolicyTimersSeam {
  public:
    // Registers the backup policy refresh timer's cancel and re-arm with the scheduler.
    PolicyTimers();
    ~PolicyTimers() override;
    void initiateBackupPolicyTimer() override;
    void initiateStatisticsTimer() override;
    void initiateSyncPolicyTimer() override;
    // Both checks now, one after the other on a thread of their own, each
    // followed by the re-arm of its run timer.
    void refreshPolicies() override;
    void stopTimers() override;

  private:
    std::mutex mutex_;
    std::unique_ptr<TaskTimer> now_;
};

}  // namespace quillon
