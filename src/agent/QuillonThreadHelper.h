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
// for the next slot. Both leave the slot's containers and backup type in the
// status holder for the container backup that the timer starts.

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
#include "model/TransferObjects.h"

namespace quillon {

class QuillonThreadHelper {
  public:
    QuillonThreadHelper() = delete;

    static constexpr std::int64_t timeInMillisecondsConvertionFactorFromMinutes = 60000;

    // The scheduler lock (re-entrant: the operations call each other under it).
    static std::recursive_mutex& schedulerLock();

    // ---- Next scheduled backup ----

    // Minutes until the backup timer should fall due (never negative); sets
    // the status holder's scheduled container names and backup type. 0 when
    // there is no readable schedule (the outputs stay as they were).
    static std::int64_t getNextScheduledMinute();
    // Expands the rows into slots of `set`: mode 0 the upcoming slots (the
    // seven days that begin now: a slot of today at or before `now` counts a
    // week ahead), mode 1 the recent ones (the seven days that end now: a
    // slot of today after `now` counts a week back). Each slot carries the
    // seconds and milliseconds of `now` and is recorded in
    // scheduledBackupTypeMap.
    static void getAppropriateDatesForSchedules(const std::vector<ScheduleTO>& rows, std::set<std::int64_t>& set,
                                                int mode, std::int64_t now);
    // Whether the previous slot counts as served by the newest backup
    // activity; sets firstTimeBackup and, when missed or a first backup, the
    // backup type.
    static bool comparePreviousBackupWithSchedule(std::int64_t previousSlot, std::int64_t now);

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
    static std::int64_t nextScheduledMinute(bool retryAllowed);
};

}  // namespace quillon
