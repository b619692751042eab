// The next scheduled backup: how long the backup timer waits, and which
// containers and backup type the container backup it starts uses.

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <utility>

#include "agent/QuillonThreadHelper.h"
#include "agent/SchedulerText.h"
#include "db/ActivityHistoryDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/CrawlLifecycle.h"
#include "model/NotificationHelper.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger nextScheduledBackupLog{"QuillonThreadHelper"};

constexpr std::int64_t kMinute = 60000;
constexpr std::int64_t kDay = 24 * 60 * kMinute;

struct SlotRow {
    ScheduleTO row;
    std::size_t index = 0;  // the row's place in the schedule list
};

// Everything below is guarded by the scheduler lock.
struct NextSlotState {
    std::map<std::int64_t, SlotRow> typeMap;
    bool firstTimeBackup = false;
    QuillonThreadHelper::Sources sources;
    std::shared_ptr<LocalClock> clock;
    // The schedule reader, made once per backup database file.
    std::unique_ptr<BackupPolicyDAOImpl> policyDao;
    std::filesystem::path policyDaoFile;
    // Rows whose equal instants were already reported in this computation.
    std::set<std::pair<std::size_t, std::size_t>> reportedClashes;
};

NextSlotState& state() {
    static NextSlotState s;
    return s;
}

std::optional<std::vector<ScheduleTO>> readSchedules() {
    NextSlotState& s = state();
    if (s.sources.schedules) return s.sources.schedules();
    const Text url = SettingHelper::getBackUpDbUrl();
    if (!url) return std::nullopt;
    if (!s.policyDao || s.policyDaoFile != *url) {
        s.policyDao = std::make_unique<BackupPolicyDAOImpl>(*url);
        s.policyDaoFile = *url;
    }
    return s.policyDao->getSchedules();
}

std::optional<BackupActivityTO> readNewestActivity() {
    NextSlotState& s = state();
    if (s.sources.newestBackupActivity) return s.sources.newestBackupActivity();
    const Text url = SettingHelper::getActivityDBUrl();
    if (!url) return std::nullopt;
    BackupActivityHistoryDAOImpl dao(*url);
    return dao.getCurrentStatusFromBackupActivityHistoryTable();
}

std::optional<BackupActivityTO> readNewestEndedActivity() {
    NextSlotState& s = state();
    if (s.sources.newestEndedBackupActivity) return s.sources.newestEndedBackupActivity();
    const Text url = SettingHelper::getActivityDBUrl();
    if (!url) return std::nullopt;
    return BackupActivityHistoryDAOImpl(*url).newestEndedRow();
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A decimal day number 1..7, digits only.
std::optional<int> dayNumber(const std::string& piece) {
    if (piece.empty() || piece.size() > 3) return std::nullopt;
    int value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size() || value < 1 || value > 7) return std::nullopt;
    return value;
}

// A decimal 64-bit time in milliseconds; 0 when absent or not a number.
std::int64_t activityMillis(const Text& stamp) {
    if (!stamp || stamp->empty()) return 0;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(stamp->data(), stamp->data() + stamp->size(), value);
    if (ec != std::errc() || end != stamp->data() + stamp->size()) {
        nextScheduledBackupLog()->warn("Backup activity time stamp is not a number: {}", *stamp);
        return 0;
    }
    return value;
}

// The slot of a day `offset` days from the date of `now`, at hour:minute:00.
// A slot is its whole minute: a run that started within the minute serves it,
// whatever second the computation that compares them runs at.
std::int64_t slotAt(const LocalDateTime& now, int offset, int hour, int minute) {
    LocalDateTime at = now;
    at.day += offset;
    at.hour = hour;
    at.minute = minute;
    at.second = 0;
    at.millis = 0;
    return LocalClock::fromLocal(at);
}

// The instant with its seconds and milliseconds set to 0.
std::int64_t minuteOf(std::int64_t millis) {
    const LocalDateTime local = LocalClock::toLocal(millis);
    return millis - static_cast<std::int64_t>(local.second) * 1000 - local.millis;
}

const ScheduleTO& rowOf(std::int64_t slot) {
    return state().typeMap.at(slot).row;
}

// How far after now a backup's time may lie and still serve the slots up to
// it: the clock was set back a little since it ran (a correction of a few
// minutes), and its slot does not run twice. A backup further ahead was
// stamped by a clock that was wrong then: it serves no slot after now, so
// every slot after a correction runs at its corrected time. Stored times are
// UTC: the change of summer time moves none of them.
constexpr std::int64_t kTrustedAhead = 10 * kMinute;

// The first slot after the ones a backup at `servedUntil` served: `next`
// unless the clock was set back a little across it after that backup ran.
std::int64_t firstSlotNotServed(const std::vector<ScheduleTO>& rows, std::int64_t next, std::int64_t now,
                                std::int64_t servedUntil) {
    if (next > servedUntil) return next;
    if (servedUntil - now > kTrustedAhead) {
        nextScheduledBackupLog()->warn(
            "The newest backup at {} lies more than {} minutes after now ({}): the clock was wrong then; it "
            "serves no later slot",
            LocalClock::format(servedUntil), kTrustedAhead / kMinute, LocalClock::format(now));
        return next;
    }
    std::set<std::int64_t> later;
    QuillonThreadHelper::getAppropriateDatesForSchedules(rows, later, 0, servedUntil);
    const auto after = later.upper_bound(servedUntil);
    if (after == later.end()) return next;
    nextScheduledBackupLog()->info("The slot {} was served by the backup at {} (the clock was set back): next slot {}",
                                   LocalClock::format(next), LocalClock::format(servedUntil),
                                   LocalClock::format(*after));
    return *after;
}

}  // namespace

std::recursive_mutex& QuillonThreadHelper::schedulerLock() {
    static std::recursive_mutex lock;
    return lock;
}

void QuillonThreadHelper::setSources(Sources sources) {
    std::lock_guard lock(schedulerLock());
    state().sources = std::move(sources);
}

void QuillonThreadHelper::setLocalClock(std::shared_ptr<LocalClock> clock) {
    std::lock_guard lock(schedulerLock());
    state().clock = std::move(clock);
}

std::shared_ptr<LocalClock> QuillonThreadHelper::localClock() {
    std::lock_guard lock(schedulerLock());
    if (!state().clock) state().clock = std::make_shared<LocalClock>();
    return state().clock;
}

std::map<std::int64_t, ScheduleTO> QuillonThreadHelper::scheduledBackupTypeMap() {
    std::lock_guard lock(schedulerLock());
    std::map<std::int64_t, ScheduleTO> out;
    for (const auto& [slot, entry] : state().typeMap) out.emplace(slot, entry.row);
    return out;
}

bool QuillonThreadHelper::firstTimeBackup() {
    std::lock_guard lock(schedulerLock());
    return state().firstTimeBackup;
}

bool QuillonThreadHelper::parseStartTime(const std::string& text, int& hour, int& minute) {
    auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    if (!digit(0)) return false;
    std::size_t i = 1;
    int h = text[0] - '0';
    if (digit(1)) {
        h = h * 10 + (text[1] - '0');
        i = 2;
    }
    if (i >= text.size() || text[i] != ':' || !digit(i + 1) || !digit(i + 2)) return false;
    const int m = (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
    if (h > 23 || m > 59) return false;
    hour = h;
    minute = m;
    return true;
}

std::vector<std::string> QuillonThreadHelper::dayPieces(const std::string& text) {
    std::string bare;
    bare.reserve(text.size());
    for (char c : text) {
        if (c != '[' && c != ']' && !isSpace(c)) bare.push_back(c);
    }
    return splitKeepingInnerEmpty(bare, ',');
}

void QuillonThreadHelper::getAppropriateDatesForSchedules(const std::vector<ScheduleTO>& rows,
                                                          std::set<std::int64_t>& set, int mode, std::int64_t now) {
    std::lock_guard lock(schedulerLock());
    NextSlotState& s = state();
    const LocalDateTime local = LocalClock::toLocal(now);
    const int today = local.weekday;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const ScheduleTO& row = rows[index];
        int hour = 0;
        int minute = 0;
        if (!parseStartTime(orEmpty(row.startTime), hour, minute)) {
            nextScheduledBackupLog()->error("Exception getting schedules Unparseable start time: \"{}\"",
                                            orNull(row.startTime));
            continue;
        }
        for (const std::string& piece : dayPieces(orEmpty(row.dayArray))) {
            const std::optional<int> day = dayNumber(piece);
            if (!day) {
                nextScheduledBackupLog()->warn(
                    "Schedule day \"{}\" of \"{}\" is not a day of the week (1 to 7); skipped", piece,
                    orNull(row.dayArray));
                continue;
            }
            int offset = *day - today;
            std::int64_t slot = 0;
            if (mode == 0) {
                if (offset < 0) offset += 7;
                slot = slotAt(local, offset, hour, minute);
                if (slot <= now) slot = slotAt(local, offset + 7, hour, minute);
            } else {
                if (offset > 0) offset -= 7;
                slot = slotAt(local, offset, hour, minute);
                if (slot > now) slot = slotAt(local, offset - 7, hour, minute);
            }
            set.insert(slot);
            auto [it, inserted] = s.typeMap.try_emplace(slot, SlotRow{row, index});
            // Schedules that fall on one instant (also one moved there by a
            // change of summer time) run as one slot for all their containers.
            if (!inserted && it->second.index != index) {
                ScheduleTO& joined = it->second.row;
                std::string containers = orEmpty(joined.containerName);
                std::string type = orEmpty(joined.backupType);
                joinSlotOrder(containers, type, orEmpty(row.containerName), orEmpty(row.backupType));
                if (s.reportedClashes.emplace(it->second.index, index).second) {
                    nextScheduledBackupLog()->info(
                        "Schedules fall on the same time {}: the containers \"{}\" and \"{}\" are backed up "
                        "together",
                        LocalClock::format(slot), orNull(joined.containerName), orNull(row.containerName));
                }
                joined.containerName = containers;
                joined.backupType = type;
            }
        }
    }
}

bool QuillonThreadHelper::comparePreviousBackupWithSchedule(std::int64_t previousSlot, std::int64_t now,
                                                            std::string* backupType, std::int64_t* servedUntil) {
    std::lock_guard lock(schedulerLock());
    NextSlotState& s = state();
    s.firstTimeBackup = false;
    auto setType = [&](std::string type) {
        if (backupType) *backupType = std::move(type);
    };
    // A backup under way has no finished activity yet: its start serves the
    // slots at or before it as a finished run's activity would.
    std::optional<std::int64_t> running = backupStartServing();
    // The wall clock stepped since this process started its latest backup:
    // every time stamped before the step is off by as much, and is taken at
    // the time it really was (a step of a few minutes is taken as it stands).
    const std::optional<std::int64_t> step = wallClockStepSinceLastBackup(now);
    const bool stepped = step && (*step > kTrustedAhead || *step < -kTrustedAhead);
    auto asRun = [&](std::int64_t stamp) { return stepped && stamp != 0 ? stamp - *step : stamp; };
    if (stepped) {
        nextScheduledBackupLog()->info(
            "The wall clock moved {} s since the latest backup started: its times are taken {} s earlier", *step / 1000,
            *step / 1000);
    }
    if (running) running = asRun(*running);
    auto served = [&](std::int64_t until) {
        if (servedUntil) *servedUntil = until;
        return true;
    };
    const std::optional<BackupActivityTO> activity = readNewestActivity();
    if (!activity) {
        s.firstTimeBackup = true;
        setType("F");
        return served(running.value_or(0));
    }
    std::int64_t activityTime = asRun(activityMillis(activity->backupActivityTimeStamp));
    // A run that never ended (the agent was killed or stopped during it)
    // left its row in progress: it serves no slot; its own container's next
    // run resumes it. A row this process's own runs left so is no such run
    // (their end was seen here). The slot is caught up once only when that
    // run was its own (the first backup since the slot); one that a run
    // since served, or that came before the device's first backup, is not.
    if (!running && !backupStartedHere() &&
        orEmpty(activity->backupActivityStatus) == name(CrawlLifecycle::INPROGRESS)) {
        const std::optional<BackupActivityTO> ended = readNewestEndedActivity();
        const std::int64_t endedTime = ended ? asRun(activityMillis(ended->backupActivityTimeStamp)) : 0;
        if (!ended) {
            nextScheduledBackupLog()->info(
                "The first backup, started at {}, did not end (the agent was stopped during it): its container's "
                "next run resumes it",
                LocalClock::format(activityTime));
            s.firstTimeBackup = true;
            setType("F");
            return served(activityTime);
        }
        if (endedTime >= previousSlot) {
            nextScheduledBackupLog()->info(
                "The backup started at {} did not end (the agent was stopped during it); the slot {} was served "
                "by the backup at {}",
                LocalClock::format(activityTime), LocalClock::format(previousSlot), LocalClock::format(endedTime));
            return served(endedTime);
        }
        nextScheduledBackupLog()->info(
            "The backup started at {} did not end (the agent was stopped during it): the "
            "slot {} is caught up",
            LocalClock::format(activityTime), LocalClock::format(previousSlot));
        setType(orEmpty(rowOf(previousSlot).backupType));
        return false;
    }
    if (running && *running > activityTime) {
        nextScheduledBackupLog()->info("A backup started at {} is under way", LocalClock::format(*running));
        activityTime = *running;
    }
    if (activityTime == 0) {
        setType(orEmpty(rowOf(previousSlot).backupType));
        return false;
    }
    nextScheduledBackupLog()->info("Last sucessful backup:{}  Previoud Schedule:{}", LocalClock::format(activityTime),
                                   LocalClock::format(previousSlot));
    if (activityTime >= previousSlot) {
        nextScheduledBackupLog()->info("Previous Schedule backup occured successfully");
        return served(activityTime);
    }
    if (now < activityTime + kMinute) {
        nextScheduledBackupLog()->info("previous time>>>>>{}", activityTime + kMinute);
        nextScheduledBackupLog()->info("current time>>>>>{}", now);
        nextScheduledBackupLog()->info("Previous Schedule backup occured one minute ago successfully");
        return served(activityTime);
    }
    setType(orEmpty(rowOf(previousSlot).backupType));
    return false;
}

QuillonThreadHelper::NextSlot QuillonThreadHelper::nextSlot() {
    std::lock_guard lock(schedulerLock());
    return nextScheduledSlot(true);
}

QuillonThreadHelper::NextSlot QuillonThreadHelper::nextSlotShown() {
    std::lock_guard lock(schedulerLock());
    const NextSlot slot = nextScheduledSlot(true);
    // A backup under way keeps the status holder describing its own order
    // (its end shows the next slot); no backup starts before this lock is
    // released.
    if (backupOrderShown()) {
        nextScheduledBackupLog()->info("A backup runs: the scheduled containers \"{}\" are not shown yet",
                                       slot.containers);
        return slot;
    }
    if (!slot.found) {
        // No schedule: no container is due, whatever an earlier schedule named.
        NotificationHelper::setScheduledContainerNames("");
        return slot;
    }
    NotificationHelper::setScheduledContainerNames(slot.containers);
    NotificationHelper::setServerBackupType(slot.backupType);
    return slot;
}

std::int64_t QuillonThreadHelper::getNextScheduledMinute() {
    return nextSlotShown().minutes;
}

QuillonThreadHelper::NextSlot QuillonThreadHelper::nextScheduledSlot(bool retryAllowed) {
    NextSlotState& s = state();
    s.typeMap.clear();
    s.reportedClashes.clear();
    NextSlot answer;
    const std::optional<std::vector<ScheduleTO>> rows = readSchedules();
    if (!rows || rows->empty()) {
        nextScheduledBackupLog()->info("Schedule List is null or empty ");
        return answer;
    }
    // One reading of the clock and the zone for the whole computation.
    LocalClock::zoneChanged();
    const std::int64_t now = localClock()->nowMillis();
    std::set<std::int64_t> upcoming;
    std::set<std::int64_t> recent;
    getAppropriateDatesForSchedules(*rows, upcoming, 0, now);
    getAppropriateDatesForSchedules(*rows, recent, 1, now);
    if (upcoming.empty() || recent.empty()) {
        nextScheduledBackupLog()->info("Schedule List is null or empty ");
        return answer;
    }
    // Upcoming slots all lie after now and recent ones at or before it; the
    // fall-backs only guard against a zone rule that breaks that.
    auto after = upcoming.upper_bound(now);
    std::int64_t next = after != upcoming.end() ? *after : *upcoming.begin();
    auto notBefore = recent.upper_bound(now);
    const std::int64_t previous = notBefore != recent.begin() ? *std::prev(notBefore) : *recent.rbegin();
    nextScheduledBackupLog()->info("Previous schedule time {}", LocalClock::format(previous));

    answer.found = true;
    std::int64_t servedUntil = 0;
    if (!comparePreviousBackupWithSchedule(previous, now, &answer.backupType, &servedUntil)) {
        nextScheduledBackupLog()->info("Previous schedule didnt happen so return one");
        answer.containers = orEmpty(rowOf(previous).containerName);
        nextScheduledBackupLog()->info("map ret : {}", answer.backupType);
        answer.minutes = 1;
        return answer;
    }
    next = firstSlotNotServed(*rows, next, now, servedUntil);
    const ScheduleTO& row = rowOf(next);
    answer.containers = orEmpty(row.containerName);
    if (!s.firstTimeBackup) {
        nextScheduledBackupLog()->info("Backup type set from map : {}", orNull(row.backupType));
        answer.backupType = orEmpty(row.backupType);
    }
    // Whole minutes from the current minute to the slot's: the timer falls
    // due within the slot's minute (at the seconds of now), never before it.
    const std::int64_t difference = next - minuteOf(now);
    std::int64_t minutes = difference > 0 ? difference / kMinute : kDay / kMinute - (-difference) / kMinute;
    minutes = std::max<std::int64_t>(minutes, 0);
    answer.dueAt = next;
    if (minutes == 0) {
        nextScheduledBackupLog()->info("Next schedue minute is zero");
        if (retryAllowed) {
            const NextSlot again = nextScheduledSlot(false);
            if (again.found) answer = again;
            minutes = again.minutes;
        }
        if (minutes == 0) minutes = 1;
    }
    nextScheduledBackupLog()->info("NEXT SCHEDULE TIME IN MINUTES:{}", minutes);
    answer.minutes = minutes;
    return answer;
}

}  // namespace quillon
