// One computation of the next scheduled backup for a 50-row schedule on all
// seven days (350 slots per direction), 10 000 times: from memory with TZ set
// and with TZ unset, then with the schedule and the activity in SQLite.
// Prints the median and p95 of one computation in milliseconds.
// Usage: next_slot_bench [--count N] [--dir FOLDER]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "agent/LocalClock.h"
#include "agent/QuillonThreadHelper.h"
#include "db/ActivityHistoryDAO.h"
#include "db/BackupPolicyDAO.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"

namespace stdfs = std::filesystem;
using namespace quillon;

namespace {

// Builds the same schedule on every call, so results can be compared between runs.
std::vector<ScheduleTO> rows() {
    std::vector<ScheduleTO> out;
    for (int i = 0; i < 50; ++i) {
        ScheduleTO s;
        s.scheduleName = "s" + std::to_string(i);
        char time[8];
        // Spreads the start times over the day: row 5 gives 35 % 24 = 11 and 65 % 60 = 5, so
        // "11:05". The pair of remainders repeats only after 120 rows, so all 50 times differ.
        std::snprintf(time, sizeof time, "%02d:%02d", (i * 7) % 24, (i * 13) % 60);
        s.startTime = std::string(time);
        s.dayArray = "[1, 2, 3, 4, 5, 6, 7]";
        s.backupType = i % 2 ? "I" : "F";
        s.containerName = "c" + std::to_string(i);
        out.push_back(s);
    }
    return out;
}

// Takes the samples by value because it sorts them. With 10000 samples the median is index 5000
// and the p95 index 9500.
void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-28s median %.4f ms  p95 %.4f ms  (%zu computations)\n", what, ms[ms.size() / 2],
                ms[ms.size() * 95 / 100], ms.size());
}

// Times each call on its own and drops its result. The sources and the zone are whatever main set
// last, so one loop serves all three measurements.
std::vector<double> timed(int count) {
    std::vector<double> ms;
    ms.reserve(count);
    for (int i = 0; i < count; ++i)
        ms.push_back(qnbench::timeMs([] { QuillonThreadHelper::getNextScheduledMinute(); }));
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    if (qnbench::answersHelp(argc, argv,
                             "usage: next_slot_bench [--count N] [--dir FOLDER]\n"
                             "  N computations of the next scheduled backup (default 10000): from memory with\n"
                             "  TZ set and unset, then from SQLite databases in FOLDER (default a folder in\n"
                             "  the temporary folder); median and p95 in milliseconds\n")) {
        return 0;
    }
    int count = 10000;
    stdfs::path dir = stdfs::temp_directory_path() / "next_slot_bench";
    // Arguments are read as flag and value pairs; an unknown flag is skipped together with its
    // value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--count") count = std::atoi(argv[i + 1]);
        if (flag == "--dir") dir = argv[i + 1];
    }
    // Set before any timing, so that log lines below warning do not add to the figures.
    spdlog::set_level(spdlog::level::warn);
    logging::get("QuillonThreadHelper")->set_level(spdlog::level::warn);
    const auto schedule = rows();
    BackupActivityTO activity;
    activity.backupActivityStatus = "COMPLETED";
    // 3600000 ms is one hour, so the last completed backup lies an hour in the past.
    activity.backupActivityTimeStamp = std::to_string(LocalClock().nowMillis() - 3600000);

    // The lambdas hold references to the two locals, but each call returns a copy, so the
    // in-memory figures include copying the 50 rows.
    QuillonThreadHelper::setSources({[&] { return std::optional(schedule); }, [&] { return std::optional(activity); }});
    ::setenv("TZ", "Europe/Berlin", 1);
    // Has to follow each change of TZ and come before the timing that depends on it.
    LocalClock::zoneChanged();
    report("memory, TZ set", timed(count));
    ::unsetenv("TZ");
    LocalClock::zoneChanged();
    report("memory, TZ unset", timed(count));

    // The folder is emptied here and removed at the end, so --dir must name one whose contents can
    // go. Rows left by an earlier run would otherwise add to the 50.
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    const std::string backupDb = (dir / "BackupDB").string();
    const std::string activityDb = (dir / "ActivityTable").string();
    BackupPolicyDAOImpl policy(backupDb);
    policy.createSchedulesTable();
    // One transaction for all 50 rows saves a commit per row; the table has to exist first.
    policy.writeInTransaction([&](BackupPolicyWriter& w) {
        for (const auto& s : schedule) w.insertSchedule(s);
    });
    BackupActivityHistoryDAOImpl history(activityDb);
    history.createBackupActivityHistoryDB();
    // The in-memory source refers to this same object, but nothing is timed between this change
    // and the switch of sources below.
    activity.batchId = "1";
    activity.batchStatus = "COMPLETED";
    history.addEventToBackupActivityHistoryTable(activity);
    SettingHelper::setBackUpDbUrl(backupDb);
    SettingHelper::setActivityDBUrl(activityDb);
    // Empty sources replace the lambdas, so the last measurement reads the databases whose paths
    // were just set.
    QuillonThreadHelper::setSources({});
    ::setenv("TZ", "Europe/Berlin", 1);
    // The zone is Europe/Berlin again, as in the first measurement, so those two differ in where
    // the data comes from.
    LocalClock::zoneChanged();
    report("SQLite, TZ set", timed(count));
    stdfs::remove_all(dir);
    return 0;
}
