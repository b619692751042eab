#pragma once
// Wall-clock time in the machine's time zone. Instants are milliseconds since
// 1970 (UTC); a local date and time is turned into an instant by mktime with
// the daylight-saving flag left to the zone rules, so a date moved by whole
// days keeps its wall-clock time across a change of offset. A local time that
// does not exist (the hour skipped in spring) lands after the gap, as mktime
// normalises it: 02:30 on that day is 03:30 summer time.
//
// The zone is the process's (TZ, else /etc/localtime); tests set TZ and call
// LocalClock::zoneChanged().

#include <atomic>
#include <cstdint>
#include <string>

namespace quillon {

// A broken-down local date and time.
struct LocalDateTime {
    int year = 1970;
    int month = 1;    // 1..12
    int day = 1;      // 1..31
    int hour = 0;     // 0..23
    int minute = 0;   // 0..59
    int second = 0;   // 0..60
    int millis = 0;   // 0..999
    int weekday = 5;  // 1 Sunday .. 7 Saturday
};

class LocalClock {
  public:
    virtual ~LocalClock() = default;

    // The current instant (the system's real-time clock).
    virtual std::int64_t nowMillis() const;

    // The local date and time of an instant.
    static LocalDateTime toLocal(std::int64_t millis);
    // The instant of a local date and time. Out-of-range fields carry over
    // (day 32 is the next month's first), so whole days can be added to
    // `day`. The zone's rules decide summer or winter time.
    static std::int64_t fromLocal(const LocalDateTime& local);
    // "yyyy-MM-dd HH:mm:ss.SSS" in local time (log lines).
    static std::string format(std::int64_t millis);
    // Re-reads the zone after TZ changed.
    static void zoneChanged();
};

// A clock that stands where it is put (tests, benchmarks).
class ManualLocalClock : public LocalClock {
  public:
    explicit ManualLocalClock(std::int64_t now = 0) : now_(now) {}
    std::int64_t nowMillis() const override { return now_.load(); }
    void set(std::int64_t now) { now_.store(now); }
    void advance(std::int64_t millis) { now_.fetch_add(millis); }

  private:
    std::atomic<std::int64_t> now_;
};

}  // namespace quillon
