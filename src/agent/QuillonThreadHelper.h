#pragma once
// The agent's scheduler: starts backup and sync runs, keeps at most one run
// of each kind alive, owns the backup timer (one task at the next scheduled
// slot) and the sync timer (a task every sync interval), and reacts to the
// failures of a run that concern the whole agent.
//
// A class of static operations over process-wide state; one re-entrant lock
// (schedulerLock) is held by the operations that decide and arm, so a test
// of a live run and the start of a new one are one step, and re-arms from
// different threads do not interleave.
//
// The next slot: the schedule rows of the backup policy, expanded over the
// week around now, give the latest slot at or before now (the previous slot)
// and the first slot after now (the next slot). When no backup followed the
// previous slot, it is served at once (1 minute); otherwise the timer waits
// for the next slot. The timer armed for the slot carries the slot's
// containers and backup type to the container backup it starts. It waits on
// the timer clock; falling due while the wall clock is still before the slot
// (the clock was set back meanwhile), it waits again for the rest. A slot at
// or before the newest backup (finished, or under way since its start) is
// served. No schedule arms nothing. Every backup that ends re-arms the timer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/LocalClock.h"
#include "agent/TaskTimer.h"
#include "agent/TimerClock.h"
#include "model/BackupOrder.h"
#include "model/BaseJob.h"
#include "model/TransferObjects.h"

namespace quillon {

class QuillonThreadHelper {
  public:
    QuillonThreadHelper() = delete;

    static constexpr std::int64_t timeInMillisecondsConvertionFactorFromMinutes = 60000;

    // The scheduler lock (re-entrant: the operations call each other under it).
    static std::recursive_mutex& schedulerLock();

    // Fail codes of a backup run after which a single backup follows 5 minutes later.
    static constexpr std::int32_t RETRY_CODES[] = {2304, 909, 913};
    static constexpr std::chrono::milliseconds RETRY_DELAY{5 * 60000};
    static constexpr std::chrono::milliseconds FIRST_SYNC_DELAY{5000};
    // The sync interval (minutes) used when the policy's is zero or less.
    static constexpr std::int32_t FALLBACK_SYNC_INTERVAL = 3;

    // ---- Runs ----
    // Each start returns whether a run (or a container sequence) started.

    // One backup run with the container and policy the status holder holds,
    // then the backup timer re-armed. Refused while a backup run or a
    // container sequence is alive, the device is blocked, automatic backups
    // are off (unless manual) or a restore runs.
    static bool startBackUp(bool manual);
    // One backup run per container named in the status holder's scheduled
    // container names ("|" between names), one after the other on a
    // BackupStarterThread. The same refusals as startBackUp; a list with no
    // name starts nothing. The sequence holds the backup slot until its last
    // run ended.
    static bool startServerBackup(bool manual);
    // The same with the order given: its containers, type and who asked are
    // fixed here and handed to every run of the sequence, whatever the status
    // holder says later. The backup slot is taken before the sequence starts
    // and held until its last run ended.
    static bool startServerBackup(const BackupOrder& order);
    // "Initiate Backup": a manual container backup of the slot due as of
    // now (its containers and backup type, as the next-slot computation
    // gives them); nothing when no container is scheduled.
    static bool startDueSlotBackup();
    // The container names of a scheduled list ("|" between names), empty
    // names left out.
    static std::vector<std::string> containerNames(const std::string& listed);
    // One sync run. Refused while a sync run is alive, the device is blocked
    // or automatic syncs are off (unless manual); a restore holds back no sync.
    static bool startSync(bool manual);
    // The reaction to a failed run: a single backup 5 minutes later for the
    // retry codes; the device blocked or the login expired: the status and
    // the decouple (outside the scheduler lock).
    static void inspectError(const std::shared_ptr<BaseJob>& run);
    // Pauses the backup policy refresh and arms BackupRetryTask on a new
    // backup timer, replacing any pending task.
    static void startBackupAfterFiveMinutes();

    // ---- Timers ----
    // At start: asks the server whether a backup policy applies when the
    // settings do not say, then BackupScheduleTask at the next slot. No
    // schedule arms nothing (every arm below likewise).
    static void initiateBackUpTimer();
    // DelayedBackupTask at the next slot on a new backup timer.
    static void initiateBackUpTimerAfterDelay();
    static void resetBackupTimer();
    // SyncTimerTask after 5 s, then every sync interval.
    static void initiateSyncTimer();
    // DelayedSyncTask after one sync interval, then every interval.
    static void initiateSyncTimerAfterDelay();
    static void resetSyncTimer();
    static void cancelBackupTimer();
    static void cancelSyncTimer();
    // Asks the live backup run to stop (flag: the user forced it); the run
    // ends at whatever stage it is. The user's stop also ends the slot's
    // container sequence (no further container starts until the next slot
    // or a manual backup), keeps the stopped run from being tried again,
    // and drops a backup that waits: a 5-minute retry (the timer waits for
    // the next slot) or the slots a restore holds back. True when it
    // stopped something.
    static bool cancelCurrentBackupProcess(bool flag);
    // True while a user's stop has something to stop: a backup run, a
    // container sequence or a backup that waits (backupWaiting).
    static bool backupStoppable();
    // True while the 5-minute retry waits on the backup timer.
    static bool backupRetryPending();
    // True while a backup waits to run: the 5-minute retry, or the slots a
    // restore holds back until its end.
    static bool backupWaiting();
    // Told (on the scheduler's thread, no lock of the scheduler's fields
    // held) whenever a backup starts or ends and when a retry is armed or
    // dropped; the agent publishes its status then. Null: nobody.
    static void setBackupStateListener(std::function<void()> listener);
    // Asks the live sync run to stop; does not wait.
    static void cancelCurrentSyncProcess();

    // ---- A device reset's stops ----
    // The timer cancelled and the live run stopped; returns once the run has
    // ended (at most ResetHooks::STOP_BOUND). Called on the run's own thread
    // or the thread that waits for it, it does not wait for itself. A
    // container sequence starts no further run after stopBackup.
    static void stopSync();
    static void stopBackup();

    // ---- State (tests, the front end) ----
    static std::shared_ptr<BaseJob> backUpJob();
    static std::shared_ptr<BaseJob> syncJob();
    static std::shared_ptr<TaskTimer> backUpTimer();
    static std::shared_ptr<TaskTimer> syncTimer();
    // The name of the task pending on the backup timer ("" when none).
    static std::string pendingBackupTask();
    // True while a backup run or a container sequence holds the backup slot
    // (or any backup holds the activity slot), until its end is handled.
    static bool backupSlotHeld();

    // What the scheduler calls outside itself; empty members get the agent's
    // parts (WindowsBackupJob, WindowsSyncJob, the server's policy check, the
    // backup policy refresh timer, which logs and does nothing until one is
    // registered).
    struct Neighbours {
        std::function<std::shared_ptr<BaseJob>(bool manual)> newBackupJob;
        // Takes precedence over newBackupJob: the run with its order.
        std::function<std::shared_ptr<BaseJob>(const BackupOrder& order)> newOrderedBackupJob;
        std::function<std::shared_ptr<BaseJob>()> newSyncJob;
        std::function<void(BaseJob& run, bool userForced)> pauseBackup;
        std::function<void(BaseJob& run)> cancelSync;
        // "true" or "false"; throws when the server cannot be asked.
        std::function<std::string()> isBackupPolicyEnabled;
        std::function<void()> cancelBackupPolicyTimer;
        std::function<void()> resetBackupPolicyTimer;
        std::shared_ptr<TimerClock> timerClock;
    };
    static void setNeighbours(Neighbours neighbours);
    // The backup policy refresh timer's two operations (the policy timers
    // register them when they arm).
    static void setBackupPolicyTimerHooks(std::function<void()> cancel, std::function<void()> reset);
    // Cancels the timers, waits (at most `bound`) for the runs and the
    // scheduler's threads, and forgets runs, timers and neighbours (agent
    // exit, tests). True when everything ended in time.
    static bool shutdown(std::chrono::milliseconds bound);

    // ---- Next scheduled backup ----

    // The answer of one next-slot computation: the minutes until the backup
    // timer should fall due (never negative), and the containers and backup
    // type of the container backup it starts. `found` is false (and minutes
    // 0) when there is no readable schedule: then the backup timer is not
    // armed and nothing is due. `dueAt` is the wall-clock
    // instant of the slot the timer waits for (0 for a missed slot, served
    // at once): the timer runs the backup only once the wall clock has
    // reached it.
    struct NextSlot {
        std::int64_t minutes = 0;
        std::string containers;
        std::string backupType;
        bool found = false;
        std::int64_t dueAt = 0;
    };
    // Computes the next slot and writes nothing outside the scheduler.
    static NextSlot nextSlot();
    // nextSlot, also left in the status holder's scheduled container names
    // and backup type: every arm of the backup timer computes its slot here.
    // No schedule leaves no container named. Left as they were while a
    // backup runs (they describe its order then; its end re-arms).
    static NextSlot nextSlotShown();
    // nextSlotShown's minutes.
    static std::int64_t getNextScheduledMinute();
    // Expands the rows into slots of `set`: mode 0 the upcoming slots (the
    // seven days that begin now: a slot of today at or before `now` counts a
    // week ahead), mode 1 the recent ones (the seven days that end now: a
    // slot of today after `now` counts a week back). A slot is the start of
    // its minute (seconds 0), recorded in scheduledBackupTypeMap.
    static void getAppropriateDatesForSchedules(const std::vector<ScheduleTO>& rows, std::set<std::int64_t>& set,
                                                int mode, std::int64_t now);
    // Whether the previous slot counts as served by the newest backup
    // activity (one at or after the slot's minute, or less than a minute
    // old) or by a backup under way that started at or after it; sets
    // firstTimeBackup and, when missed or a first backup, `backupType` (when
    // given). When served, `servedUntil` (when given) is the time of that
    // backup: every slot at or before it counts as served, also one that
    // lies after now because the clock was set back since.
    static bool comparePreviousBackupWithSchedule(std::int64_t previousSlot, std::int64_t now,
                                                  std::string* backupType = nullptr,
                                                  std::int64_t* servedUntil = nullptr);
    // The wall-clock start of the backup (single run or container sequence)
    // that holds the backup slot, also while its end re-arms the timer;
    // none when no backup runs.
    static std::optional<std::int64_t> backupStartServing();
    // How far the wall clock was set back (negative: forward) since this
    // process started its latest backup, measured against a clock nobody
    // sets (the boot-time clock); none when this process started no backup.
    // Every backup time stamped before such a step is off by as much.
    static std::optional<std::int64_t> wallClockStepSinceLastBackup(std::int64_t now);
    // True once this process started a backup.
    static bool backupStartedHere();

    // Slot instant -> schedule row of the last computation.
    static std::map<std::int64_t, ScheduleTO> scheduledBackupTypeMap();
    // True after a computation that found no backup activity at all.
    static bool firstTimeBackup();

    // Where the computation reads its inputs. Empty members read the backup
    // database (schedules) and the activity database (newest backup
    // activity that is not SCANNING) named by the settings.
    struct Sources {
        std::function<std::optional<std::vector<ScheduleTO>>()> schedules;
        std::function<std::optional<BackupActivityTO>()> newestBackupActivity;
        // The newest backup activity of a run that ended (not SCANNING nor
        // INPROGRESS).
        std::function<std::optional<BackupActivityTO>()> newestEndedBackupActivity;
    };
    static void setSources(Sources sources);
    // The wall clock (a ManualLocalClock in tests); null: the system's.
    static void setLocalClock(std::shared_ptr<LocalClock> clock);
    static std::shared_ptr<LocalClock> localClock();

    // Start-time and day-list readers of a schedule row (exposed for tests).
    // "H:MM" or "HH:MM", hour 0..23, minute 0..59; what follows is ignored.
    static bool parseStartTime(const std::string& text, int& hour, int& minute);
    // The pieces of a day list: "[", "]" and white space removed, split at
    // ",", trailing empty pieces dropped (an empty list gives one empty piece).
    static std::vector<std::string> dayPieces(const std::string& text);

  private:
    static NextSlot nextScheduledSlot(bool retryAllowed);
    // True while a backup under way describes its own order in the status
    // holder: it holds the backup slot and its end is not being handled.
    static bool backupOrderShown();
};

}  // namespace quillon
