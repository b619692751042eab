// Screenshots of the settings window, its pages and its history window
// (Screenshots.h: under a virtual X server, compared with
// tests/windows/goldens).

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QToolBar>

#include "Screenshots.h"
#include "SettingsWindowFixture.h"
#include "agent/LocalClock.h"
#include "db/ActivityHistoryDAO.h"
#include "settings/VersionHelper.h"
#include "windows/AccountManagementView.h"
#include "windows/BaseView.h"
#include "windows/NotificationView.h"

namespace quillon {
namespace {

// Pictures the settings window in fixed states and compares each picture with its golden. SetUp
// pins what would otherwise vary between runs: the time zone, the last sync time and an idle
// status. A test then changes the holder, the settings or the history table, builds a
// ConsolidatedView from parts(), selects a page where it needs another than the status page, and
// hands the shell or the history window to check. The changes come before the view is built, so
// the pages are filled from them.
class ScreenshotsSettings : public testing::SettingsWindowFixture {
  protected:
    void SetUp() override {
        // Called before the base SetUp, which creates the application. The skip waits until after
        // it, because GoogleTest runs TearDown even for a skipped test and the fixture must be
        // complete by then.
        const auto why = testing::prepareScreenshots();
        SettingsWindowFixture::SetUp();
        if (!why.empty()) GTEST_SKIP() << why;
        // The member zone set TZ when the fixture was constructed, before SetUp. LocalClock is
        // told here, ahead of the first time shown.
        LocalClock::zoneChanged();
        // In UTC this is 5 Mar 2024, 20:35:09.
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
    // These 30 characters exceed the 20 the status page shows, so the picture covers the cut form
    // "quarterly-report-fin...", while holiday.jpg fits whole.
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
        // The newest run is transferring; the longest state names fit.
        a.activityName = std::string(i == 20      ? "UPLOAD_DOWNLOAD_RUNNING"
                                     : i % 7 == 0 ? "EXITED"
                                     : i % 5 == 0 ? "UNEXPECTED_TERMINATION"
                                                  : "FINISHED");
        a.uploadCount = std::to_string(i) + "/20";
        a.downloadCount = std::string(i % 3 == 0 ? "null" : "2/2");
        // One run an hour from 5 Mar 11:00 UTC (i = 1) to 6 Mar 06:00 (i = 20), so the dates cross
        // midnight at i = 14.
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
    // MENU_SETTINGS is the number of the sync page, not of the window as a whole.
    view.setDataForCentralArea(ConsolidatedView::MENU_SETTINGS);
    check(view.shell(), "sync-page");
}

TEST_F(ScreenshotsSettings, BackupPage) {
    ConsolidatedView view(lock, parts());
    view.setDataForCentralArea(ConsolidatedView::MENU_BACKUP);
    check(view.shell(), "backup-page");
}

TEST_F(ScreenshotsSettings, BackupPageUnderAPolicy) {
    // Set before the view is built; otherwise the steps are those of BackupPage.
    SettingHelper::setIsEnableBackupPolicy(std::string("true"));
    ConsolidatedView view(lock, parts());
    view.setDataForCentralArea(ConsolidatedView::MENU_BACKUP);
    check(view.shell(), "backup-page-policy");
}

TEST_F(ScreenshotsSettings, AccountPage) {
    SettingHelper::setUserName(std::string("alice"));
    SettingHelper::setDeviceName(std::string("PC-01"));
    SettingHelper::setPublicIpAddress(std::string("cloud.example.com"));
    const Text version = VersionHelper::getProductVersion();
    // The version outlives the test, so it is put back at scope end, also when the ASSERT below
    // returns early.
    testing::AtScopeEnd putBack([version] { VersionHelper::setProductVersion(version); });
    VersionHelper::setProductVersion(std::string("4.2.1"));
    auto p = parts();
    p.accountPage = [this](QWidget* area) -> std::unique_ptr<BaseView> {
        AccountManagementView::Services services;
        services.boxes = messages;
        auto* page = new AccountManagementView(area, services);
        return std::make_unique<WidgetPage>(area, page, [page] { page->disposeAllAccountWidgets(); });
    };
    ConsolidatedView view(lock, p);
    // As the user opens it: the tool bar's item.
    QAction* item = nullptr;
    // Trimmed because tool item texts are padded with spaces, as in "  Notifications  ".
    for (QAction* a : view.toolBar()->actions())
        if (a->text().trimmed() == "Account") item = a;
    ASSERT_NE(item, nullptr);
    item->trigger();
    check(view.shell(), "account-page");
}

}  // namespace
}  // namespace quillon
