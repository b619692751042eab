// Local wall time across changes of offset: every quarter hour of the days
// around the changes in three zones (one with a half-hour change).
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "SchedulerFixture.h"
#include "agent/LocalClock.h"

namespace quillon {
namespace {

std::int64_t byMktime(const LocalDateTime& l) {
    std::tm tm{};
    tm.tm_year = l.year - 1900;
    tm.tm_mon = l.month - 1;
    tm.tm_mday = l.day;
    tm.tm_hour = l.hour;
    tm.tm_min = l.minute;
    tm.tm_sec = l.second;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * 1000 + l.millis;
}

// The fields with the days carried into the month (as a calendar does).
LocalDateTime normalised(LocalDateTime l) {
    std::tm tm{};
    tm.tm_year = l.year - 1900;
    tm.tm_mon = l.month - 1;
    tm.tm_mday = l.day;
    tm.tm_hour = l.hour;
    tm.tm_min = l.minute;
    tm.tm_sec = l.second;
    timegm(&tm);
    l.year = tm.tm_year + 1900;
    l.month = tm.tm_mon + 1;
    l.day = tm.tm_mday;
    return l;
}

bool sameWallTime(const LocalDateTime& a, const LocalDateTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second && a.millis == b.millis;
}

TEST(LocalClockTest, WallTimesAroundChangesOfOffset) {
    struct Zone {
        const char* name;
        int year, month, day;  // the day before a change
    };
    for (const Zone& z : {Zone{"Europe/Berlin", 2024, 3, 30}, Zone{"Europe/Berlin", 2024, 10, 26},
                          Zone{"America/New_York", 2024, 3, 9}, Zone{"America/New_York", 2024, 11, 2},
                          Zone{"Australia/Lord_Howe", 2024, 4, 6}, Zone{"Australia/Lord_Howe", 2024, 10, 5}}) {
        SCOPED_TRACE(std::string(z.name) + " " + std::to_string(z.month));
        testing::ScopedZone zone(z.name);
        int gaps = 0;
        for (int minutes = 0; minutes < 3 * 24 * 60; minutes += 15) {
            LocalDateTime wanted;
            wanted.year = z.year;
            wanted.month = z.month;
            wanted.day = z.day + minutes / (24 * 60);
            wanted.hour = minutes / 60 % 24;
            wanted.minute = minutes % 60;
            wanted.second = 20;
            wanted.millis = 250;
            wanted = normalised(wanted);
            const std::int64_t ours = LocalClock::fromLocal(wanted);
            const std::int64_t reference = byMktime(wanted);
            if (sameWallTime(LocalClock::toLocal(reference), wanted)) {
                // The time exists: ours shows it (either instant of a repeated hour).
                EXPECT_TRUE(sameWallTime(LocalClock::toLocal(ours), wanted)) << LocalClock::format(ours);
            } else {
                // Skipped by the change: the zone rules decide, as mktime does.
                ++gaps;
                EXPECT_EQ(ours, reference) << wanted.hour << ":" << wanted.minute;
            }
        }
        // Spring changes skip an hour (Lord Howe half an hour); autumn ones skip none.
        EXPECT_TRUE(gaps == 0 || gaps == 2 || gaps == 4) << gaps;
    }
}

TEST(LocalClockTest, DaysCarryOverAndWeekdays) {
    testing::ScopedZone zone("UTC");
    LocalDateTime l;
    l.year = 2024;
    l.month = 1;
    l.day = 10 + 25;  // February 4th, a Sunday
    l.hour = 2;
    const LocalDateTime back = LocalClock::toLocal(LocalClock::fromLocal(l));
    EXPECT_EQ(back.month, 2);
    EXPECT_EQ(back.day, 4);
    EXPECT_EQ(back.weekday, 1);
    EXPECT_EQ(LocalClock::format(LocalClock::fromLocal(l)), "2024-02-04 02:00:00.000");
    EXPECT_EQ(LocalClock::toLocal(-1).millis, 999);
}

}  // namespace
}  // namespace quillon
