// The next scheduled backup over a reference week (Wednesday 2024-01-10 is
// day 4), with the schedule and activity rows in real databases.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SchedulerFixture.h"

namespace quillon {
namespace {

using testing::localMillis;
using testing::ScheduleRow;

// A local time of the reference week (January 2024) or of a named date.
struct At {
    int year = 2024, month = 1, day = 10, hour = 0, minute = 0, second = 0, millis = 0;
    std::int64_t millisNow() const { return localMillis(year, month, day, hour, minute, second, millis); }
};
At wed(int h, int m, int s = 0, int ms = 0) {
    return {2024, 1, 10, h, m, s, ms};
}
At tue(int h, int m) {
    return {2024, 1, 9, h, m};
}
At mon(int h, int m) {
    return {2024, 1, 8, h, m};
}

enum class Act { None, At, NoStamp };

struct ScheduleCase {
    ScheduleCase(int number_, std::vector<ScheduleRow> rows_, At now_, Act act_, At actAt_, std::int64_t minutes_,
                 std::string containers_, std::string type_, bool missed_ = false, std::string zone_ = "UTC",
                 std::string alsoLogged_ = "", bool typeFromMap_ = true)
        : number(number_),
          rows(std::move(rows_)),
          now(now_),
          act(act_),
          actAt(actAt_),
          minutes(minutes_),
          containers(std::move(containers_)),
          type(std::move(type_)),
          missed(missed_),
          zone(std::move(zone_)),
          alsoLogged(std::move(alsoLogged_)),
          typeFromMap(typeFromMap_) {}
    int number;
    std::vector<ScheduleRow> rows;
    At now;
    Act act;
    At actAt;
    std::int64_t minutes;
    std::string containers;  // "~": left as it was
    std::string type;
    bool missed;
    std::string zone;
    std::string alsoLogged;  // a fragment that must be in the log
    bool typeFromMap;        // "Backup type set from map : " logged when served
};

const ScheduleRow daily0200{"02:00", "1,2,3,4,5,6,7", "I", "A"};

std::vector<ScheduleCase> cases() {
    const ScheduleRow at10{"10:00", "1,2,3,4,5,6,7", "I", "A"};
    const ScheduleRow wed0800{"08:00", "4", "I", "A"};
    const ScheduleRow wed2300{"23:00", "4", "F", "A"};
    const std::vector<ScheduleRow> twoRows{{"02:00", "2,4,6", "F", "A"}, {"18:30", "3,5", "I", "B|C"}};
    const ScheduleRow berlin10{"10:00", "1,2,3,4,5,6,7", "I", "A"};
    return {
        {1, {daily0200}, wed(10, 0, 20), Act::At, wed(2, 5), 960, "A", "I"},
        {2, {daily0200}, wed(10, 0, 20), Act::At, tue(2, 10), 1, "A", "I", true},
        {3, {daily0200}, wed(10, 0, 20), Act::None, {}, 960, "A", "F", false, "UTC", "", false},
        {4, {daily0200}, wed(10, 0, 20), Act::NoStamp, {}, 1, "A", "I", true},
        // A run within the slot's minute serves it; one a second before it does not.
        {5, {daily0200}, wed(10, 0, 20), Act::At, wed(2, 0, 20), 960, "A", "I"},
        {30, {daily0200}, wed(10, 0, 20), Act::At, wed(1, 59, 59), 1, "A", "I", true},
        {6,
         {at10},
         wed(10, 0, 40),
         Act::At,
         wed(9, 59, 50),
         1440,
         "A",
         "I",
         false,
         "UTC",
         "Previous Schedule backup occured one minute ago successfully"},
        {7, {at10}, wed(10, 0, 40), Act::At, wed(9, 0), 1, "A", "I", true},
        {8, {at10}, wed(10, 0, 40), Act::None, {}, 1440, "A", "F", false, "UTC", "", false},
        {9, {wed0800}, wed(10, 0, 20), Act::At, wed(8, 0, 30), 9960, "A", "I"},
        {10, {wed0800}, wed(10, 0, 0), Act::At, wed(8, 0, 30), 9960, "A", "I"},
        {11, {wed2300}, wed(10, 0), Act::At, tue(9, 0), 780, "A", "F"},
        {12, {wed2300}, wed(10, 0), Act::At, {2024, 1, 3, 22, 0}, 1, "A", "F", true},
        {13, twoRows, wed(10, 0, 20), Act::At, wed(2, 5), 1950, "B|C", "I"},
        {14, twoRows, wed(10, 0, 20), Act::At, tue(19, 0), 1, "A", "F", true},
        {15, {{"02:00", "2", "F", "A"}}, wed(10, 0, 20), Act::At, mon(2, 1), 6720, "A", "F"},
        {16, {{"22:00", "7", "I", "A"}}, {2024, 1, 14, 1, 0}, Act::At, {2024, 1, 13, 22, 5}, 9900, "A", "I"},
        {17, {{"02:00", "[1, 2, 3, 4, 5, 6, 7]", "I", "A"}}, wed(10, 0, 20), Act::At, wed(2, 5), 960, "A", "I"},
        {18,
         {{"xx", "1,2,3,4,5,6,7", "F", "Z"}, daily0200},
         wed(10, 0, 20),
         Act::At,
         wed(2, 5),
         960,
         "A",
         "I",
         false,
         "UTC",
         "Exception getting schedules "},
        {19, {{"02:00:59", "1,2,3,4,5,6,7", "I", "A"}}, wed(10, 0, 20), Act::At, wed(2, 5), 960, "A", "I"},
        {20, {{"2:05", "1,2,3,4,5,6,7", "I", "A"}}, wed(10, 0, 20), Act::At, wed(2, 6), 965, "A", "I"},
        {21, {daily0200}, wed(10, 0, 59, 999), Act::At, wed(2, 5), 960, "A", "I"},
        {22,
         {{"02:00", "5", "F", "A"}, {"02:00", "5", "I", "B"}},
         wed(10, 0, 20),
         Act::None,
         {},
         960,
         "A|B",
         "F",
         false,
         "UTC",
         "Schedules fall on the same time",
         false},
        // Schedules of one instant run as one slot: every container, a full
        // backup kept full.
        {23,
         {{"02:00", "4,5", "F", "A"}, {"02:00", "4,5", "I", "B|A"}},
         wed(10, 0, 20),
         Act::At,
         wed(2, 5),
         960,
         "A|B",
         "F"},
        // No schedule (or none readable): no container is due any more.
        {24, {}, wed(10, 0, 20), Act::None, {}, 0, "", "~", false, "UTC", "Schedule List is null or empty "},
        {25,
         {{"25:99", "1", "I", "A"}, {"", "2", "I", "A"}, {"xx", "3", "I", "A"}},
         wed(10, 0, 20),
         Act::At,
         wed(2, 5),
         0,
         "",
         "~"},
        {26,
         {{"02:00", "", "I", "A"}, {"02:00", "1,2,3,4,5,6,7", "I", "B"}},
         wed(10, 0, 20),
         Act::At,
         wed(2, 5),
         960,
         "B",
         "I"},
        {27,
         {berlin10},
         {2024, 3, 30, 10, 0},
         Act::At,
         {2024, 3, 30, 10, 0, 30},
         1380,
         "A",
         "I",
         false,
         "Europe/Berlin"},
        {28,
         {berlin10},
         {2024, 10, 26, 10, 0},
         Act::At,
         {2024, 10, 26, 10, 0, 30},
         1500,
         "A",
         "I",
         false,
         "Europe/Berlin"},
        {29,
         {{"02:30", "1", "I", "A"}},
         {2024, 3, 30, 12, 0},
         Act::At,
         {2024, 3, 24, 3, 0},
         870,
         "A",
         "I",
         false,
         "Europe/Berlin"},
        // The clock was set back across a slot already served: the next slot
        // is the one after that backup (Thursday's), not the same one again.
        {31, {{"19:24", "1,2,3,4,5,6,7", "I", "A"}}, wed(19, 20, 13), Act::At, wed(19, 24, 12), 1444, "A", "I"},
        {32, {{"19:24", "4", "F", "A"}}, wed(19, 20, 13), Act::At, wed(19, 24, 12), 10084, "A", "F"},
        // A backup stamped two days ahead (the clock was wrong then) holds
        // back no slot.
        {33,
         {daily0200},
         wed(10, 0, 20),
         Act::At,
         {2024, 1, 12, 2, 5},
         960,
         "A",
         "I",
         false,
         "UTC",
         "the clock was wrong then"},
        // The clock ran 20 hours ahead at Thursday's 08:00 slot (so stamped)
        // and was corrected since: the slot five minutes after now runs.
        {34,
         {{"08:00", "1,2,3,4,5,6,7", "I", "x"},
          {"12:05", "1,2,3,4,5,6,7", "F", "y"},
          {"16:00", "1,2,3,4,5,6,7", "I", "z"}},
         wed(12, 0),
         Act::At,
         {2024, 1, 11, 8, 0, 10},
         5,
         "y",
         "F"},
        // Spring forward: Sunday's 02:05 does not exist and falls on the
        // other schedule's 03:05; both containers are backed up then.
        {35,
         {{"02:05", "1", "I", "home"}, {"03:05", "1", "I", "work"}},
         {2024, 3, 30, 12, 0},
         Act::At,
         {2024, 3, 30, 11, 0},
         845,
         "home|work",
         "I",
         false,
         "Europe/Paris"},
    };
}

class NextScheduledMinuteTest : public testing::SchedulerFixture {};

TEST_F(NextScheduledMinuteTest, ReferenceWeekTable) {
    for (const ScheduleCase& c : cases()) {
        SCOPED_TRACE("row " + std::to_string(c.number));
        testing::ScopedZone::set(c.zone);
        freshDatabases(std::to_string(c.number));
        schedules(c.rows);
        if (c.act == Act::At) {
            // An older scanning row and a newer one: neither counts.
            activity(std::to_string(c.actAt.millisNow() - 3600000), "SCANNING");
            activityAt(c.actAt.millisNow());
            activity(std::to_string(c.actAt.millisNow() + 1), "SCANNING");
        } else if (c.act == Act::NoStamp) {
            activity("");
        }
        clock->set(c.now.millisNow());
        NotificationHelper::setScheduledContainerNames("~");
        NotificationHelper::setServerBackupType("~");
        logs.clear();

        EXPECT_EQ(QuillonThreadHelper::getNextScheduledMinute(), c.minutes);
        EXPECT_EQ(NotificationHelper::getScheduledContainerNames(), c.containers);
        EXPECT_EQ(NotificationHelper::getServerBackupType(), c.type);
        if (c.missed) {
            EXPECT_TRUE(logs.contains("Previous schedule didnt happen so return one"));
        } else if (c.minutes > 0) {
            EXPECT_TRUE(logs.contains("NEXT SCHEDULE TIME IN MINUTES:" + std::to_string(c.minutes)));
            EXPECT_EQ(logs.containsFragment("Backup type set from map : "), c.typeFromMap);
        }
        if (!c.alsoLogged.empty()) {
            EXPECT_TRUE(logs.containsFragment(c.alsoLogged)) << logs.joined();
        }
    }
}

// Only a run that ended serves its slot: one whose row is still in progress
// was cut off (the agent was killed or stopped during it).
TEST_F(NextScheduledMinuteTest, ARunThatNeverEndedServesNoSlot) {
    struct Case {
        const char* status;
        const char* batchStatus;
        bool serves;
    };
    const Case cases[] = {
        {"INPROGRESS", "STARTED", false},  // cut off during its upload
        {"FINISHED", "COMPLETED", true},   // uploaded
        {"FINISHED", "", true},            // nothing to upload
        {"STOPPED", "STARTED", true},      // the upload ended short
        {"ABORTED", "", true},             // the server refused the batch
        {"ABORTED", "FAILED", true},       // failed, the server told
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + "/" + c.batchStatus);
        freshDatabases("-ended-" + std::to_string(++number));
        schedules({daily0200});
        // Tuesday's slot was served: the run at Wednesday's slot is its own.
        activityAt(tue(2, 5).millisNow());
        BackupActivityHistoryDAOImpl dao(activityDb);
        BackupActivityTO row;
        row.backupActivityTimeStamp = std::to_string(wed(2, 0, 30).millisNow());
        row.backupActivityStatus = c.status;
        row.batchId = "5";
        row.batchStatus = c.batchStatus;
        ASSERT_GT(dao.addEventToBackupActivityHistoryTable(row), 0);
        clock->set(wed(10, 0, 20).millisNow());
        logs.clear();
        EXPECT_EQ(QuillonThreadHelper::getNextScheduledMinute(), c.serves ? 960 : 1) << logs.joined();
        EXPECT_EQ(NotificationHelper::getScheduledContainerNames(), "A");
        EXPECT_EQ(NotificationHelper::getServerBackupType(), "I");
    }
}

// A run cut off at the agent's stop catches up only the slot it was run for:
// not one a backup since served, nor one before the device's first backup.
TEST_F(NextScheduledMinuteTest, ACutOffRunCatchesUpOnlyItsOwnSlot) {
    struct Case {
        const char* what;
        std::optional<At> ended;  // the newest run that ended
        At cutOff;                // the run still in progress
        std::int64_t minutes;
    };
    const Case cases[] = {
        {"the slot's own run", tue(2, 5), wed(2, 0, 30), 1},
        {"an on-demand run after the slot was served", wed(2, 5), wed(9, 0), 960},
        {"the first backup, after the slot", std::nullopt, wed(9, 0), 960},
        {"a run before the slot", tue(2, 5), tue(9, 0), 1},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshDatabases("-cut-" + std::to_string(++number));
        schedules({daily0200});
        if (c.ended) activityAt(c.ended->millisNow());
        activity(std::to_string(c.cutOff.millisNow()), "INPROGRESS");
        clock->set(wed(10, 0, 20).millisNow());
        logs.clear();
        EXPECT_EQ(QuillonThreadHelper::getNextScheduledMinute(), c.minutes) << logs.joined();
        EXPECT_EQ(NotificationHelper::getScheduledContainerNames(), "A");
    }
}

TEST_F(NextScheduledMinuteTest, ASlotServedLateInItsMinuteWaitsForTheNextSlotAtEverySecond) {
    // A daily slot at 14:32 whose backup started at 14:32:55; two minutes
    // later the timer is armed again (a restart, a policy refresh), at any
    // second of that minute.
    schedules({{"14:32", "1,2,3,4,5,6,7", "I", "home"}});
    activityAt(wed(14, 32, 55).millisNow());
    for (int second : {0, 54, 56, 59}) {
        SCOPED_TRACE(second);
        clock->set(wed(14, 34, second).millisNow());
        logs.clear();
        // Thursday 14:32, a day less two minutes from 14:34.
        EXPECT_EQ(QuillonThreadHelper::getNextScheduledMinute(), 1438);
        EXPECT_FALSE(logs.contains("Previous schedule didnt happen so return one")) << logs.joined();
        EXPECT_TRUE(logs.contains("Previous Schedule backup occured successfully")) << logs.joined();
    }
}

TEST_F(NextScheduledMinuteTest, SameInstantOfTwoRowsLogsTheContainersBackedUpTogether) {
    schedules({{"02:00", "5", "F", "A"}, {"02:00", "5", "I", "B"}});
    clock->set(wed(10, 0, 20).millisNow());
    EXPECT_EQ(QuillonThreadHelper::getNextScheduledMinute(), 960);
    int told = 0;
    for (const auto& line : logs.lines()) {
        if (line.level == spdlog::level::info && line.text.find("\"A\"") != std::string::npos &&
            line.text.find("\"B\"") != std::string::npos && line.text.find("together") != std::string::npos)
            ++told;
    }
    EXPECT_EQ(told, 1) << logs.joined();
}

TEST_F(NextScheduledMinuteTest, BadDayPiecesAreSkippedWithALogLine) {
    // "0" and "8" are no week days; the empty piece of "1,,3" is skipped and
    // Sunday and Tuesday still count.
    schedules({{"02:00", "0", "F", "X"}, {"02:00", "8", "F", "Y"}, {"02:00", "1,,3", "I", "A"}});
    activityAt(tue(2, 5).millisNow());
    clock->set(wed(10, 0, 20).millisNow());
    // Previous slot Tuesday 02:00 served; next Sunday 02:00 (4 days less 8 hours).
    EXPECT_EQ(QuillonThreadHelper::getNextScheduledMinute(), 4 * 1440 - 8 * 60);
    EXPECT_EQ(NotificationHelper::getScheduledContainerNames(), "A");
    for (const char* piece : {"\"0\"", "\"8\"", "\"\" of \"1,,3\""}) {
        EXPECT_TRUE(logs.containsFragment(std::string("Schedule day ") + piece)) << piece << "\n" << logs.joined();
    }
    EXPECT_EQ(QuillonThreadHelper::scheduledBackupTypeMap().size(), 4u);  // two days, two directions
}

TEST_F(NextScheduledMinuteTest, SlotMapHoldsTheLastComputationOnly) {
    schedules({daily0200});
    activityAt(wed(2, 5).millisNow());
    clock->set(wed(10, 0, 20).millisNow());
    QuillonThreadHelper::getNextScheduledMinute();
    const auto first = QuillonThreadHelper::scheduledBackupTypeMap();
    // Seven upcoming and seven recent slots.
    EXPECT_EQ(first.size(), 14u);
    clock->advance(24 * 3600000);
    QuillonThreadHelper::getNextScheduledMinute();
    const auto second = QuillonThreadHelper::scheduledBackupTypeMap();
    EXPECT_EQ(second.size(), 14u);
    EXPECT_EQ(second.count(first.begin()->first), 0u);
}

TEST_F(NextScheduledMinuteTest, ANewBackupTypeFollowsEachComputation) {
    // After a first backup ("F" as no activity exists), the next computation
    // that finds an activity takes the row's type again.
    schedules({daily0200});
    clock->set(wed(10, 0, 20).millisNow());
    EXPECT_EQ(QuillonThreadHelper::getNextScheduledMinute(), 960);
    EXPECT_TRUE(QuillonThreadHelper::firstTimeBackup());
    EXPECT_EQ(NotificationHelper::getServerBackupType(), "F");
    activityAt(wed(10, 0, 30).millisNow());
    EXPECT_EQ(QuillonThreadHelper::getNextScheduledMinute(), 960);
    EXPECT_FALSE(QuillonThreadHelper::firstTimeBackup());
    EXPECT_EQ(NotificationHelper::getServerBackupType(), "I");
}

TEST(ScheduleTextTest, StartTimes) {
    struct Row {
        const char* text;
        bool ok;
        int hour, minute;
    };
    for (const Row& r : std::vector<Row>{{"02:00", true, 2, 0},
                                         {"2:05", true, 2, 5},
                                         {"23:59", true, 23, 59},
                                         {"00:00", true, 0, 0},
                                         {"02:00:59", true, 2, 0},
                                         {"02:051", true, 2, 5},
                                         {"24:00", false, 0, 0},
                                         {"25:99", false, 0, 0},
                                         {"12:60", false, 0, 0},
                                         {"2:5", false, 0, 0},
                                         {"", false, 0, 0},
                                         {"xx", false, 0, 0},
                                         {"123:00", false, 0, 0},
                                         {" 2:00", false, 0, 0},
                                         {"-2:00", false, 0, 0}}) {
        SCOPED_TRACE(r.text);
        int hour = -1;
        int minute = -1;
        EXPECT_EQ(QuillonThreadHelper::parseStartTime(r.text, hour, minute), r.ok);
        if (r.ok) {
            EXPECT_EQ(hour, r.hour);
            EXPECT_EQ(minute, r.minute);
        }
    }
}

TEST(ScheduleTextTest, DayPieces) {
    using V = std::vector<std::string>;
    EXPECT_EQ(QuillonThreadHelper::dayPieces("1,2,3"), (V{"1", "2", "3"}));
    EXPECT_EQ(QuillonThreadHelper::dayPieces("[1, 2, 3]"), (V{"1", "2", "3"}));
    EXPECT_EQ(QuillonThreadHelper::dayPieces(" [ 7 ]\t"), (V{"7"}));
    EXPECT_EQ(QuillonThreadHelper::dayPieces("1,,3"), (V{"1", "", "3"}));
    EXPECT_EQ(QuillonThreadHelper::dayPieces("1,3,,"), (V{"1", "3"}));
    EXPECT_EQ(QuillonThreadHelper::dayPieces(""), (V{""}));
    EXPECT_EQ(QuillonThreadHelper::dayPieces("[]"), (V{""}));
}

}  // namespace
}  // namespace quillon
