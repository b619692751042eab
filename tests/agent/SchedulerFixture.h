#pragma once
// The scheduler's world in a temporary profile: the backup database with its
// schedule and container tables, the activity database, a wall clock that
// stands where a test puts it, and the time zone a test names (UTC unless it
// says otherwise).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/LocalClock.h"
#include "agent/QuillonThreadHelper.h"
#include "db/ActivityHistoryDAO.h"
#include "db/BackupPolicyDAO.h"
#include "model/NotificationHelper.h"
#include "settings/SettingsFixture.h"

namespace quillon::testing {

// Sets TZ for the life of the object and puts the previous zone back after.
class ScopedZone {
  public:
    explicit ScopedZone(const std::string& zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        set(zone);
    }
    ~ScopedZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        LocalClock::zoneChanged();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

    static void set(const std::string& zone) {
        ::setenv("TZ", zone.c_str(), 1);
        LocalClock::zoneChanged();
    }

  private:
    std::optional<std::string> previous_;
};

// A local date and time in the current zone as an instant.
inline std::int64_t localMillis(int year, int month, int day, int hour, int minute, int second = 0, int millis = 0) {
    LocalDateTime l;
    l.year = year;
    l.month = month;
    l.day = day;
    l.hour = hour;
    l.minute = minute;
    l.second = second;
    l.millis = millis;
    return LocalClock::fromLocal(l);
}

struct ScheduleRow {
    std::string time, days, type, containers;
};

class SchedulerFixture : public SettingsFixture {
  protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        NotificationHelper::resetAll();
        freshDatabases("");
        QuillonThreadHelper::setSources({});
        QuillonThreadHelper::setLocalClock(clock);
    }
    void TearDown() override {
        QuillonThreadHelper::setLocalClock(nullptr);
        NotificationHelper::resetAll();
        SettingsFixture::TearDown();
    }

    // New, empty backup and activity databases (named with the suffix).
    void freshDatabases(const std::string& suffix) {
        backupDb = (dir / ("BackupDB" + suffix)).string();
        activityDb = (dir / ("ActivityTable" + suffix)).string();
        SettingHelper::setBackUpDbUrl(backupDb);
        SettingHelper::setActivityDBUrl(activityDb);
        BackupPolicyDAOImpl policy(backupDb);
        ASSERT_TRUE(policy.createSchedulesTable());
        ASSERT_TRUE(policy.creatContainerTable());
        BackupActivityHistoryDAOImpl activity(activityDb);
        ASSERT_TRUE(activity.createBackupActivityHistoryDB());
    }

    void schedules(const std::vector<ScheduleRow>& rows) {
        BackupPolicyDAOImpl policy(backupDb);
        ASSERT_TRUE(policy.writeInTransaction([&](BackupPolicyWriter& w) {
            int n = 0;
            for (const ScheduleRow& r : rows) {
                ScheduleTO s;
                s.scheduleName = "schedule " + std::to_string(++n);
                s.startTime = r.time;
                s.dayArray = r.days;
                s.backupType = r.type;
                s.containerName = r.containers;
                w.insertSchedule(s);
            }
        }));
    }
    // A backup activity row with that time stamp text and status.
    void activity(const std::string& stamp, const std::string& status = "COMPLETED") {
        BackupActivityHistoryDAOImpl dao(activityDb);
        BackupActivityTO a;
        a.backupActivityTimeStamp = stamp;
        a.backupActivityStatus = status;
        a.batchId = "1";
        a.batchStatus = status;
        ASSERT_GT(dao.addEventToBackupActivityHistoryTable(a), 0);
    }
    void activityAt(std::int64_t millis) { activity(std::to_string(millis)); }

    std::string backupDb, activityDb;
    ScopedZone zone{"UTC"};
    std::shared_ptr<ManualLocalClock> clock = std::make_shared<ManualLocalClock>();
};

}  // namespace quillon::testing
