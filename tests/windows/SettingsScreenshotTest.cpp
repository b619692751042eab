// Screenshots of the settings window, its pages and its history window
// (Screenshots.h: under a virtual X server, compared with
// tests/windows/goldens).

#include <gtest/gtest.h>

#include <QApplication>

#include "Screenshots.h"
#include "SettingsWindowFixture.h"
#include "agent/LocalClock.h"
#include "db/ActivityHistoryDAO.h"
#include "windows/NotificationView.h"

namespace quillon {
namespace {

class ScreenshotsSettings : public testing::SettingsWindowFixture {
  protected:
    void SetUp() override {
        const auto why = testing::prepareScreenshots();
        SettingsWindowFixture::SetUp();
        if (!why.empty()) GTEST_SKIP() << why;
        LocalClock::zoneChanged();
        NotificationHelper::setLastSyncTime(1709670909000);
        NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_IDLE), MinorStatus(12));
        SettingHelper::setRestoreEnabled(std::string("true"));
    }

    static void check(QWidget* widget, const std::string& name) {
        testing::waitFor([] { return true; });
        testing::matchesGolden(widget, name);
    }

    testing::ScopedEnv zone{"TZ", "UTC"};
};

TEST_F(ScreenshotsSettings, SettingsWindowIdle) {
    ConsolidatedView view(lock, parts());
    view.notificationPage()->updateNotifications();
    check(view.shell(), "settings-idle");
}

TEST_F(ScreenshotsSettings, SettingsWindowActive) {
    NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE), MinorStatus(8));
    NotificationHelper::setFileBeingUploaded(std::string("quarterly-report-final-v2.xlsx"));
    NotificationHelper::setFileBeingDownloaded(std::string("holiday.jpg"));
    NotificationHelper::setUploadCount("3/12");
    NotificationHelper::setDowloadCount("1/4");
    ConsolidatedView view(lock, parts());
    view.notificationPage()->updateNotifications();
    check(view.shell(), "settings-active");
}

TEST_F(ScreenshotsSettings, SyncHistoryWithThirteenRows) {
    ActivityHistoryImpl dao(*SettingHelper::getActivityDBUrl());
    ASSERT_TRUE(dao.createActivityHistoryDB());
    for (int i = 1; i <= 20; ++i) {
        ActivityTO a;
        a.activityName = std::string(i % 7 == 0 ? "EXITED" : "FINISHED");
        a.uploadCount = std::to_string(i) + "/20";
        a.downloadCount = std::string(i % 3 == 0 ? "null" : "2/2");
        a.activityTimeStamp =
            std::chrono::system_clock::time_point(std::chrono::milliseconds(1709632800000LL + i * 3600000LL));
        ASSERT_GT(dao.addEventToActivityHistoryTable(a), 0);
    }
    ConsolidatedView view(lock, parts());
    view.notificationPage()->openActivityHistory();
    check(view.notificationPage()->historyWindow(), "sync-history");
}

TEST_F(ScreenshotsSettings, SyncPage) {
    ConsolidatedView view(lock, parts());
    view.setDataForCentralArea(ConsolidatedView::MENU_SETTINGS);
    check(view.shell(), "sync-page");
}

TEST_F(ScreenshotsSettings, BackupPage) {
    ConsolidatedView view(lock, parts());
    view.setDataForCentralArea(ConsolidatedView::MENU_BACKUP);
    check(view.shell(), "backup-page");
}

TEST_F(ScreenshotsSettings, BackupPageUnderAPolicy) {
    SettingHelper::setIsEnableBackupPolicy(std::string("true"));
    ConsolidatedView view(lock, parts());
    view.setDataForCentralArea(ConsolidatedView::MENU_BACKUP);
    check(view.shell(), "backup-page-policy");
}

}  // namespace
}  // namespace quillon
