#include "agent/LocalClock.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace quillon {

namespace {

// Floor division, so instants before 1970 keep their milliseconds positive.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

std::int64_t LocalClock::nowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

LocalDateTime LocalClock::toLocal(std::int64_t millis) {
    const std::int64_t seconds = floorDiv(millis, 1000);
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    LocalDateTime out;
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    out.millis = static_cast<int>(millis - seconds * 1000);
    out.weekday = tm.tm_wday + 1;
    return out;
}

std::int64_t LocalClock::fromLocal(const LocalDateTime& local) {
    std::tm tm{};
    tm.tm_year = local.year - 1900;
    tm.tm_mon = local.month - 1;
    tm.tm_mday = local.day;
    tm.tm_hour = local.hour;
    tm.tm_min = local.minute;
    tm.tm_sec = local.second;
    // The fields read as UTC (timegm also carries over out-of-range fields);
    // the zone's offset near that instant, checked by converting back, gives
    // the local instant without mktime, which reads the zone file on every
    // call when TZ is unset.
    std::tm wanted = tm;
    const std::time_t asUtc = timegm(&wanted);
    if (asUtc != static_cast<std::time_t>(-1)) {
        std::tm near{};
        if (localtime_r(&asUtc, &near) != nullptr) {
            const std::time_t guess = asUtc - near.tm_gmtoff;
            std::tm back{};
            if (localtime_r(&guess, &back) != nullptr && back.tm_year == wanted.tm_year &&
                back.tm_mon == wanted.tm_mon && back.tm_mday == wanted.tm_mday && back.tm_hour == wanted.tm_hour &&
                back.tm_min == wanted.tm_min && back.tm_sec == wanted.tm_sec) {
                return static_cast<std::int64_t>(guess) * 1000 + local.millis;
            }
        }
    }
    // Near a change of offset, and for a time the change skips: the zone
    // rules through mktime.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    return static_cast<std::int64_t>(t) * 1000 + local.millis;
}

std::string LocalClock::format(std::int64_t millis) {
    const LocalDateTime l = toLocal(millis);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", l.year, l.month, l.day, l.hour, l.minute, l.second,
                       l.millis);
}

void LocalClock::zoneChanged() {
    tzset();
}

}  // namespace quillon
