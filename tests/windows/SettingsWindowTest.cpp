// The settings window, its status page and history window on an offscreen
// display.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QTableWidget>
#include <optional>
#include <stdexcept>

#include "HolderWriter.h"
#include "SettingsWindowFixture.h"
#include "windows/NotificationView.h"
#include "windows/QtSettingsWindows.h"
#include "windows/UiTimer.h"

namespace quillon {
namespace {

using Box = RecordingMessageService::Box;
using Kind = RecordingMessageService::Kind;

// Drives the real settings window through opening, refreshing and closing, with fakes for the
// message boxes and the agent. The fixture acquires the window lock and stores 30 minutes for sync
// and 600 for backup; a ConsolidatedView then takes the lock over and releases it when it closes.
// Status travels from the holder through the feed (publishStatus) to the status page, which shows
// it on its next timer tick or on updateNotifications. Closing may ask a question and store
// changed intervals, and must leave no timer running. Widgets that are deleted later go away only
// in flushDeletes, so tests call it before counting windows.
class SettingsWindowTest : public testing::SettingsWindowFixture {};

TEST_F(SettingsWindowTest, OpensOnTheStatusPageWithThePagesBeneath) {
    ConsolidatedView view(lock, parts());
    ASSERT_TRUE(view.isOpen());
    QWidget* shell = view.shell();
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->windowTitle().toStdString(), "Corvana");
    EXPECT_FALSE(shell->windowIcon().isNull());
    EXPECT_FALSE(view.notificationToolItem()->icon().isNull());
    EXPECT_GE(shell->width(), 400);
    EXPECT_GE(shell->height(), 470);
    EXPECT_EQ(view.notificationToolItem()->text().toStdString(), "  Notifications  ");
    EXPECT_TRUE(view.notificationToolItem()->isChecked());
    EXPECT_FALSE(view.accountToolItem()->isChecked());
    ASSERT_NE(view.notificationPage(), nullptr);
    EXPECT_EQ(view.topPage(), view.notificationPage()->getBaseGroup());
    ASSERT_NE(view.preferencesPage(), nullptr);
    ASSERT_NE(view.backUpFolderView(), nullptr);
    EXPECT_NE(view.page(ConsolidatedView::MENU_ACCOUNT), nullptr);
    // No page exists for this number, unlike for the account, which has one even though parts()
    // plugs none in.
    EXPECT_EQ(view.page(ConsolidatedView::MENU_MEDIA), nullptr);
    // Building the window selects several pages in turn, yet each of these two timers must have
    // been started just once.
    EXPECT_EQ(view.backUpFolderView()->backupTimerStarts(), 1);
    EXPECT_EQ(view.notificationPage()->timerStarts(), 1);
    // The pages were set in the order account, backup, sync, status.
    std::vector<std::string> order;
    for (const auto& line : logs.lines()) {
        // rfind with position 0 is a starts-with test. It takes in both spellings, "menu option
        // is" and "menu option =", so the status page's line is collected with the others.
        if (line.text.rfind("menu option", 0) == 0) order.push_back(line.text);
    }
    // The backup page logs itself as MENU_ACTIVITY_HISTORY. The trailing spaces belong to the
    // logged texts.
    EXPECT_EQ(order, (std::vector<std::string>{"menu option is MENU_ACCOUNT ", "menu option is MENU_ACTIVITY_HISTORY ",
                                               "menu option is MENU_SYNC ", "menu option = MENU_NOTIFICATION "}));
    // Selecting "  Notifications  " again starts no second timer; other numbers change nothing.
    view.notificationToolItem()->trigger();
    view.setDataForCentralArea(7);
    EXPECT_EQ(view.notificationPage()->timerStarts(), 1);
    EXPECT_EQ(view.topPage(), view.notificationPage()->getBaseGroup());
    view.setDataForCentralArea(ConsolidatedView::MENU_BACKUP);
    EXPECT_EQ(view.topPage(), view.backUpFolderView()->getBaseGroup());
}

TEST_F(SettingsWindowTest, TheStatusTimerShowsTheHolderAsPlainText) {
    NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE), MinorStatus(8));
    // Markup in a file name must appear as typed. QLabel::text() returns the same string whether
    // or not it is rendered as rich text, so the text format is checked separately below.
    NotificationHelper::setFileBeingUploaded(std::string("<b>x</b>"));
    NotificationHelper::setUploadCount("2/9");
    ConsolidatedView view(lock, parts());
    auto* page = view.notificationPage();
    ASSERT_NE(page, nullptr);
    QLabel* uploadFile = page->uploadFileLabel();
    QPushButton* syncNow = page->syncNowButton();
    ASSERT_TRUE(uploadFile && syncNow);
    // Nothing calls updateNotifications here: waitFor runs the event loop, and the page's own
    // timer fills the label.
    ASSERT_TRUE(testing::waitFor([&] { return uploadFile->text() == QStringLiteral("<b>x</b>"); }));
    EXPECT_EQ(uploadFile->textFormat(), Qt::PlainText);
    EXPECT_EQ(page->statusLabel()->textFormat(), Qt::PlainText);
    // The area is a stack: the progress layer is on top while a sync is active and makes way for
    // another layer when idle. Sync Now stays visible in the active state and is only disabled.
    EXPECT_EQ(page->progressArea()->currentWidget(), page->progressLayer());
    EXPECT_FALSE(syncNow->isEnabled());
    EXPECT_TRUE(syncNow->isVisibleTo(view.shell()));
    NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_IDLE), MinorStatus(12));
    // Writing to the holder alone does not reach the page. publishStatus passes the new status on,
    // and a later timer tick enables the button.
    publishStatus();
    ASSERT_TRUE(testing::waitFor([&] { return syncNow->isEnabled(); }));
    EXPECT_NE(page->progressArea()->currentWidget(), page->progressLayer());
    syncNow->click();
    // No events run between the click and this check, so it is the click itself that disables the
    // button, not a tick.
    EXPECT_FALSE(syncNow->isEnabled());
    // The manual sync goes to the agent's control on a worker.
    ASSERT_TRUE(control->awaitCount("startSync", 1));
    // The wait above guarantees at least one call, so back() is valid. A thread id other than the
    // test's shows that the window's thread did not start the sync.
    EXPECT_NE(control->calls().back().thread, std::this_thread::get_id());
}

// The status page keeps the place of the progress rows in every state: the
// "Sync Activity Details" link and "Sync Now" stay where they are while a
// sync shows its status, then its rows one after the other, and after it.
TEST_F(SettingsWindowTest, TheDetailsLinkKeepsItsPlaceAsTheProgressRowsAppear) {
    // An empty Text means that no file is moving in that direction. uploadRows is the expected
    // visibility of the upload file label: a download alone must not show it.
    struct State {
        const char* what;
        int mainStatus;
        Text upload, download;
        bool uploadRows;
    } states[] = {
        {"idle", NotificationHelper::MAIN_STATUS_QUILLON_IDLE, Text(), Text(), false},
        {"active, no file yet", NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE, Text(), Text(), false},
        {"uploading", NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE, Text("a.txt"), Text(), true},
        {"both ways", NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE, Text("a.txt"), Text("b.jpg"), true},
        {"downloading", NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE, Text(), Text("b.jpg"), false},
        {"idle again", NotificationHelper::MAIN_STATUS_QUILLON_IDLE, Text(), Text(), false},
    };
    NotificationHelper::setUploadCount("0/2");
    NotificationHelper::setDowloadCount("0/1");
    ConsolidatedView view(lock, parts());
    auto* page = view.notificationPage();
    ASSERT_NE(page, nullptr);
    // Filled in the first state, idle, and then the reference for the five that follow.
    std::optional<QPoint> link, button;
    for (const auto& s : states) {
        SCOPED_TRACE(s.what);
        const bool idle = s.mainStatus == NotificationHelper::MAIN_STATUS_QUILLON_IDLE;
        NotificationHelper::setCurrentStatus(MainStatus(s.mainStatus), MinorStatus(idle ? 12 : 8));
        NotificationHelper::setFileBeingUploaded(s.upload);
        NotificationHelper::setFileBeingDownloaded(s.download);
        // The feed delivers first and the page refreshes second; the other way round the page
        // would still show the previous state.
        publishStatus();
        page->updateNotifications();
        // The layouts settle through their posted requests, level by level.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(page->uploadFileLabel()->isVisibleTo(view.shell()), s.uploadRows);
        // Mapped into the shell's coordinates, since a position relative to the parent would not
        // change if the parent itself moved.
        const QPoint at = page->activityLink()->mapTo(view.shell(), QPoint(0, 0));
        const QPoint buttonAt = page->syncNowButton()->mapTo(view.shell(), QPoint(0, 0));
        if (!link) {
            link = at;
            button = buttonAt;
        }
        EXPECT_EQ(at.y(), link->y());
        EXPECT_EQ(at.x(), link->x());
        EXPECT_EQ(buttonAt.y(), button->y());
    }
}

TEST_F(SettingsWindowTest, TheAccountToolItemShowsAPagePluggedInAsAWidget) {
    auto p = parts();
    int disposed = 0;
    // QPointer becomes null when its widget is deleted, which lets the test ask afterwards whether
    // the page is gone. Like disposed, it is declared before the view, so the callbacks that refer
    // to both never outlive them.
    QPointer<QWidget> made;
    p.accountPage = [&](QWidget* area) -> std::unique_ptr<BaseView> {
        made = new QWidget(area);
        return std::make_unique<WidgetPage>(area, made, [&] { ++disposed; });
    };
    ConsolidatedView view(lock, p);
    view.accountToolItem()->trigger();
    EXPECT_EQ(view.topPage(), made.data());
    EXPECT_TRUE(view.accountToolItem()->isChecked());
    EXPECT_FALSE(view.notificationToolItem()->isChecked());
    // Closing disposes of the page exactly once and has deleted its widget by the time it returns:
    // no flushDeletes stands between the two.
    view.close(false);
    EXPECT_EQ(disposed, 1);
    EXPECT_TRUE(made.isNull());
}

// A writer thread changes the holder while the page refreshes 50 times, each
// after another change (run under the thread sanitizer too): widgets stay on
// this thread, the holder is read through its accessors, and every refresh
// shows whole values.
TEST_F(SettingsWindowTest, RefreshesWhileAWriterChangesTheHolder) {
    ConsolidatedView view(lock, parts());
    auto* page = view.notificationPage();
    ASSERT_NE(page, nullptr);
    // The writer uses minor status 8 with two main statuses, so the page may show just these two
    // texts. Anything else would mean it combined values that were never set together.
    const QString idleText = QString::fromStdString(NotificationHelper::statusText(
        NotificationHelper::MAIN_STATUS_QUILLON_IDLE, NotificationHelper::STATUS_QUILLON_UPLOADING));
    const QString activeText = QString::fromStdString(NotificationHelper::statusText(
        NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE, NotificationHelper::STATUS_QUILLON_UPLOADING));
    testing::HolderWriter writer([](int i) {
        NotificationHelper::setCurrentStatus(MainStatus(i % 2 ? 101 : 100), MinorStatus(8));
        NotificationHelper::setFileBeingUploaded(std::string("upload-") + std::to_string(i));
        // A download is named on every third write and cleared on the others, so the value keeps
        // changing between present and empty.
        NotificationHelper::setFileBeingDownloaded(i % 3 ? Text() : Text("download"));
        NotificationHelper::setDowloadCount(std::to_string(i));
        NotificationHelper::setLastSyncTime(1709670909000LL + i);
    });
    for (int i = 0; i < 50; ++i) {
        // Without this wait the 50 refreshes could be over before the writer had changed anything.
        ASSERT_TRUE(writer.waitForNextWrite());
        publishStatus();
        page->updateNotifications();
        const QString status = page->statusLabel()->text();
        EXPECT_TRUE(status == idleText || status == activeText) << status.toStdString();
        const QString upload = page->uploadFileLabel()->text();
        // The label may be empty, because idle refreshes leave the progress rows as they were and
        // the first active one may be still to come.
        EXPECT_TRUE(upload.isEmpty() || upload.startsWith(QStringLiteral("upload-"))) << upload.toStdString();
        EXPECT_TRUE(page->lastSyncLabel()->text().startsWith(QStringLiteral("Last successful sync at: ")));
        QCoreApplication::processEvents();
    }
}

TEST_F(SettingsWindowTest, TheLinkTwiceGivesOneHistoryWindow) {
    ConsolidatedView view(lock, parts());
    auto* page = view.notificationPage();
    page->openActivityHistory();
    QWidget* first = page->historyWindow();
    ASSERT_NE(first, nullptr);
    page->openActivityHistory();
    EXPECT_EQ(page->historyWindow(), first);
    // Equal pointers would not reveal a stray second window, so visible windows with the history
    // title are counted too.
    int titled = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->windowTitle() == QStringLiteral("Sync - Activity History")) ++titled;
    }
    EXPECT_EQ(titled, 1);
    EXPECT_EQ(page->historyView()->table()->rowCount(), 13);
    EXPECT_TRUE(page->historyView()->timerActive());
    first->close();
    // Carries out the pending deletion, after which the page must have forgotten both the window
    // and its view.
    testing::flushDeletes();
    EXPECT_EQ(page->historyWindow(), nullptr);
    EXPECT_EQ(page->historyView(), nullptr);
}

TEST_F(SettingsWindowTest, CloseWithTheQuestionStoresChangedIntervals) {
    ConsolidatedView view(lock, parts());
    // Only the backup lists changed: 1 day instead of 10 hours.
    view.backUpFolderView()->backupFrequencyDaysCombo->setCurrentIndex(1);
    // The stored 600 minutes are 0 days and 10 hours. With the hours set to zero, one day gives 24
    // * 60 = 1440.
    view.backUpFolderView()->backupFrequencyHoursCombo->setCurrentIndex(0);
    view.close(true);
    // The test sets no answer, so the fake's default is yes: the backup interval below is stored,
    // while the untouched sync interval stays at 30.
    EXPECT_EQ(messages->boxes(), (std::vector<Box>{{Kind::Question, "Corvana", "Do you want to save your changes?"}}));
    EXPECT_EQ(SettingHelper::getBackUpIntervalInMins(), 1440);
    EXPECT_EQ(SettingHelper::getCheckOssoryForUpdateTimerInMins(), 30);
    EXPECT_FALSE(view.isOpen());
    EXPECT_FALSE(lock->held());
    // A second close does nothing.
    view.close(true);
    EXPECT_EQ(messages->boxes().size(), 1u);
    EXPECT_EQ(UiTimer::liveCount(), 0);
}

TEST_F(SettingsWindowTest, CloseWithoutTheQuestionAsksNothing) {
    ConsolidatedView view(lock, parts());
    // The same kind of change as in the test before, but close(false) drops it without a box and
    // 600 stays stored.
    view.backUpFolderView()->backupFrequencyDaysCombo->setCurrentIndex(1);
    view.close(false);
    EXPECT_TRUE(messages->boxes().empty());
    EXPECT_EQ(SettingHelper::getBackUpIntervalInMins(), 600);
    testing::flushDeletes();
    EXPECT_EQ(testing::visibleTopLevelWindows(), 0);
}

TEST_F(SettingsWindowTest, TheCloseBoxAsksAndClosesTheWindow) {
    ConsolidatedView view(lock, parts());
    view.preferencesPage()->syncFrequencyMinutesCombo->setCurrentIndex(3);
    messages->setAnswer(false);
    // Closes the widget itself, as the title bar does, instead of calling the view's close. The
    // question must still come, once. Answering no discards the new sync interval but does not
    // keep the window open.
    view.shell()->close();
    testing::flushDeletes();
    EXPECT_FALSE(view.isOpen());
    EXPECT_EQ(messages->boxes().size(), 1u);
    EXPECT_EQ(SettingHelper::getCheckOssoryForUpdateTimerInMins(), 30);
}

TEST_F(SettingsWindowTest, TheLockIsReleasedOnce) {
    {
        // The inner block ends the view's life before the last checks, so its destructor is tested
        // along with its second close.
        ConsolidatedView view(lock, parts());
        view.close(false);
        // Another process can take the lock now.
        EXPECT_EQ(std::system(("flock -n '" + lockFile + "' true").c_str()), 0);
        // The menu takes it again for the next window: the closed window's
        // second close and its end leave it alone.
        ASSERT_TRUE(lock->acquire(lockFile));
        view.close(true);
    }
    EXPECT_TRUE(lock->held());
    // Asks the system as well as the object: held() alone would not show that the file is still
    // locked.
    EXPECT_NE(std::system(("flock -n '" + lockFile + "' true").c_str()), 0);
}

TEST_F(SettingsWindowTest, AThrowingPageLeavesNoWindowNoTimerAndNoLock) {
    // The account page is set first, before any timer runs; the sync page comes after the backup
    // page. The two rounds thus cover a failure with nothing to undo and one with a timer already
    // started.
    for (int failing : {ConsolidatedView::MENU_ACCOUNT, ConsolidatedView::MENU_SETTINGS}) {
        SCOPED_TRACE(failing);
        // The first round uses the lock from SetUp. The failed constructor releases it, so the
        // second round has to take it again.
        if (!lock->held()) {
            ASSERT_TRUE(lock->acquire(lockFile));
        }
        auto p = parts();
        PageFactory broken = [](QWidget*) -> std::unique_ptr<BaseView> { throw std::runtime_error("broken page"); };
        if (failing == ConsolidatedView::MENU_ACCOUNT)
            p.accountPage = broken;
        else
            p.syncPage = broken;  // after the backup page started its timer
        // The exception does not leave the constructor: it is logged, and the view remains as an
        // object that is not open.
        ConsolidatedView view(lock, p);
        testing::flushDeletes();
        EXPECT_FALSE(view.isOpen());
        EXPECT_EQ(UiTimer::liveCount(), 0);
        EXPECT_EQ(testing::visibleTopLevelWindows(), 0);
        // Stricter than the visible count above: hidden top-level widgets must have been deleted
        // too.
        EXPECT_EQ(QApplication::topLevelWidgets().size(), 0);
        EXPECT_FALSE(lock->held());
        EXPECT_TRUE(logs.contains("Exception in UIMain constructor: broken page"));
        // Closing a window that never opened must not ask about changes.
        view.close(true);
        EXPECT_TRUE(messages->boxes().empty());
    }
}

TEST_F(SettingsWindowTest, TheTraysSettingsWindowsOpenOneWindow) {
    QtSettingsWindows windows(parts());
    EXPECT_FALSE(windows.raise());
    windows.open(lock);
    ASSERT_NE(windows.view(), nullptr);
    EXPECT_TRUE(windows.raise());
    // This lock was never acquired. The second open must keep the existing window, which goes on
    // holding the first lock until close releases it.
    auto second = std::make_shared<WindowLock>();
    windows.open(second);
    EXPECT_EQ(testing::visibleTopLevelWindows(), 1);
    windows.close(false);
    EXPECT_FALSE(windows.raise());
    EXPECT_FALSE(lock->held());
    testing::flushDeletes();
    EXPECT_EQ(testing::visibleTopLevelWindows(), 0);
}

}  // namespace
}  // namespace quillon
