// Screenshots of the settings window and its history window, compared with
// the goldens in tests/windows/goldens (ImageMagick's `compare -metric AE`).
// Rewrite the goldens for review with:
//   QN_UPDATE_GOLDENS=1 ctest --test-dir build -R SettingsScreenshot

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QPixmap>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "SettingsWindowFixture.h"
#include "agent/LocalClock.h"
#include "db/ActivityHistoryDAO.h"
#include "windows/NotificationView.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

bool haveCompare() {
    return std::system("command -v compare >/dev/null 2>&1") == 0;
}

// The number of differing pixels (fuzz 3% for anti-aliasing), or -1 when compare fails.
long differingPixels(const fs::path& golden, const fs::path& actual, const fs::path& diff) {
    const std::string command =
        "compare -metric AE -fuzz 3% '" + golden.string() + "' '" + actual.string() + "' '" + diff.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[256] = {};
    std::string out;
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    const int status = ::pclose(pipe);
    // 0: same, 1: different, 2: error (sizes differ, unreadable file).
    if (status != 0 && WEXITSTATUS(status) == 2) return -1;
    try {
        return static_cast<long>(std::stod(out));
    } catch (const std::exception&) {
        return -1;
    }
}

class SettingsScreenshotTest : public testing::SettingsWindowFixture {
  protected:
    void SetUp() override {
        if (!haveCompare()) GTEST_SKIP() << "ImageMagick's compare is not installed (scripts/setup-deps installs it)";
        SettingsWindowFixture::SetUp();
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        LocalClock::zoneChanged();
        NotificationHelper::setLastSyncTime(1709670909000);
        NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_IDLE), MinorStatus(12));
        SettingHelper::setRestoreEnabled(std::string("true"));
        out = fs::path(std::getenv("QN_BINARY_DIR") ? std::getenv("QN_BINARY_DIR") : ".") / "screenshots";
        fs::create_directories(out);
    }

    // Grabs the widget, checks it has the widget's size, and compares it with its golden.
    void check(QWidget* widget, const std::string& name) {
        ASSERT_NE(widget, nullptr);
        testing::waitFor([] { return true; });
        QCoreApplication::processEvents();
        const QPixmap shot = widget->grab();
        EXPECT_EQ(shot.size(), widget->size()) << name;
        const fs::path actual = out / (name + ".png");
        ASSERT_TRUE(shot.save(QString::fromStdString(actual.string()), "PNG"));
        const fs::path golden = testing::sourceTree() / "tests/windows/goldens" / (name + ".png");
        if (const char* update = std::getenv("QN_UPDATE_GOLDENS"); update && std::string(update) == "1") {
            fs::create_directories(golden.parent_path());
            fs::copy_file(actual, golden, fs::copy_options::overwrite_existing);
            return;
        }
        ASSERT_TRUE(fs::exists(golden)) << "no golden for " << name << " (QN_UPDATE_GOLDENS=1 makes it)";
        const QImage goldenImage(QString::fromStdString(golden.string()));
        EXPECT_EQ(goldenImage.size(), shot.size()) << name << ": the window's size changed";
        const long differing = differingPixels(golden, actual, out / (name + "-diff.png"));
        EXPECT_GE(differing, 0) << name;
        EXPECT_LE(differing, 50) << name << ": see " << (out / (name + "-diff.png"));
    }

    testing::ScopedEnv zone{"TZ", "UTC"};
    fs::path out;
};

TEST_F(SettingsScreenshotTest, SettingsWindowIdle) {
    ConsolidatedView view(lock, parts());
    view.notificationPage()->updateNotifications();
    check(view.shell(), "settings-idle");
}

TEST_F(SettingsScreenshotTest, SettingsWindowActive) {
    NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE), MinorStatus(8));
    NotificationHelper::setFileBeingUploaded(std::string("quarterly-report-final-v2.xlsx"));
    NotificationHelper::setFileBeingDownloaded(std::string("holiday.jpg"));
    NotificationHelper::setUploadCount("3/12");
    NotificationHelper::setDowloadCount("1/4");
    ConsolidatedView view(lock, parts());
    view.notificationPage()->updateNotifications();
    check(view.shell(), "settings-active");
}

TEST_F(SettingsScreenshotTest, SyncHistoryWithThirteenRows) {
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

TEST_F(SettingsScreenshotTest, SyncPage) {
    ConsolidatedView view(lock, parts());
    view.setDataForCentralArea(ConsolidatedView::MENU_SETTINGS);
    check(view.shell(), "sync-page");
}

TEST_F(SettingsScreenshotTest, BackupPage) {
    ConsolidatedView view(lock, parts());
    view.setDataForCentralArea(ConsolidatedView::MENU_BACKUP);
    check(view.shell(), "backup-page");
}

TEST_F(SettingsScreenshotTest, BackupPageUnderAPolicy) {
    SettingHelper::setIsEnableBackupPolicy(std::string("true"));
    ConsolidatedView view(lock, parts());
    view.setDataForCentralArea(ConsolidatedView::MENU_BACKUP);
    check(view.shell(), "backup-page-policy");
}

}  // namespace
}  // namespace quillon
