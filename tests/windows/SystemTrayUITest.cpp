// The notification-area icon offscreen: the menu built from the presenter,
// an action reaching its handler, the refresh reaching the actions, the late
// notification area and the end by signal.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <cstdlib>

#include "QtTestWindow.h"
#include "Screenshots.h"
#include "model/NotificationHelper.h"
#include "settings/SettingHelper.h"
#include "settings/SettingsFixture.h"
#include "status/UIHelper.h"
#include "support/TimeScale.h"
#include "windows/QtUiDispatcher.h"
#include "windows/SystemTrayUI.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Stands in for the settings window. It keeps the window lock from open() until close(), as an
// open window would, and records each close with its askToSave value, so a test can tell a quiet
// end from one that asks the user.
class FakeSettings final : public SettingsWindows {
  public:
    void open(std::shared_ptr<WindowLock> lock) override {
        ++opened;
        held = std::move(lock);
    }
    bool raise() override { return held != nullptr; }
    void close(bool askToSave) override {
        closes.push_back(askToSave);
        // The lock is released explicitly, because dropping this pointer does not free it while
        // another owner still shares the object. A close without an open lock is only recorded.
        if (held) held->release();
        held.reset();
    }
    int opened = 0;
    std::vector<bool> closes;
    std::shared_ptr<WindowLock> held;
};

// Runs the event loop until `done` holds or the bound passes.
bool processUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // bound of zero. Each turn handles pending events for at most 20 ms, which keeps the deadline
    // checked.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class SystemTrayUITest : public testing::SettingsFixture {
  protected:
    void SetUp() override {
        // The application object must exist before any menu, icon or timer is made, so it comes
        // before everything else here.
        testing::offscreenApplication();
        SettingsFixture::SetUp();
        NotificationHelper::resetAll();
        SettingHelper::setUiLockUrl(product() + "/CorvanaUI.lock");
        SettingHelper::setIsEnableBackupPolicy(std::string("false"));
        ui = std::make_shared<QtUiDispatcher>();
        // Over the holder, sampled when the test asks.
        feed = std::make_unique<StatusFeed>(ui);
    }
    // Taken down from the user inwards: the tray goes before the presenter it shares, and the
    // presenter before the feed, because setStatusFeed() was given a bare pointer that does not
    // keep the feed alive.
    void TearDown() override {
        UIHelper::shutdown();
        tray.reset();
        presenter.reset();
        feed.reset();
        ui.reset();
        NotificationHelper::resetAll();
    }

    // Builds the presenter and the tray over recording fakes. Tests call it themselves, so that
    // settings can be written first and the answer about the notification area can be chosen; by
    // default the area is there at once.
    void make(std::function<bool()> available = [] { return true; }) {
        TrayServices s;
        // The exit service must not end the test process: it notes the code and only quits the
        // event loop, so a test can go on after loadSystemTray() and check the code.
        s.exit = [this](int code) {
            exitCodes.push_back(code);
            QCoreApplication::quit();
        };
        s.refreshDirectory = [] {};
        s.endChildProcess = [] {};
        s.displaySyncingGif = [] {};
        s.showIdlePicture = [] {};
        // Background work runs at once on the calling thread, so its effects are in place when the
        // call returns.
        s.runInBackground = [](std::function<void()> work) { work(); };
        presenter = std::make_shared<TrayPresenter>(ui, messages, desktop, TrayWindows{settings, nullptr}, s);
        presenter->setStatusFeed(feed.get());
        SystemTrayUI::Options o;
        o.trayAvailable = std::move(available);
        // A short poll lets the late-area test see several attempts quickly, while the wait is
        // scaled for slow machines.
        o.trayPoll = 10ms;
        o.trayWait = testing::scaled(5s);
        // The picture is missing on purpose; the menu test checks that an icon is shown all the
        // same.
        o.iconPath = "missing.png";
        tray = std::make_shared<SystemTrayUI>(ui, presenter, o);
    }

    static std::vector<QString> texts(QMenu* menu) {
        std::vector<QString> out;
        for (QAction* a : menu->actions()) out.push_back(a->text());
        return out;
    }

    std::shared_ptr<QtUiDispatcher> ui;
    std::unique_ptr<StatusFeed> feed;
    std::shared_ptr<RecordingMessageService> messages = std::make_shared<RecordingMessageService>(true);
    std::shared_ptr<RecordingTrayDesktop> desktop = std::make_shared<RecordingTrayDesktop>();
    std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
    std::shared_ptr<TrayPresenter> presenter;
    std::shared_ptr<SystemTrayUI> tray;
    std::vector<int> exitCodes;
};

TEST_F(SystemTrayUITest, MenuTreeTextsOrderMnemonicsAndStates) {
    make();
    ASSERT_TRUE(tray->showIcon());
    ASSERT_NE(tray->icon(), nullptr);
    EXPECT_EQ(tray->icon()->toolTip(), "Corvana EPA");
    EXPECT_FALSE(tray->icon()->icon().isNull()) << "a missing picture still gives an icon";
    EXPECT_TRUE(tray->isBalloonVisible()) << "the start balloon";

    QMenu* menu = tray->menu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(tray->icon()->contextMenu(), menu);
    EXPECT_EQ(texts(menu), (std::vector<QString>{"&Sync and Share", "&Backup", "&Support", "Decouple User", "Exit"}));
    const auto actions = menu->actions();
    // The positions matter below: 0, 1 and 2 carry the submenus. A separator would count as an
    // action too, so five means there is none.
    ASSERT_EQ(actions.size(), 5);
    ASSERT_NE(actions[0]->menu(), nullptr);
    EXPECT_EQ(texts(actions[0]->menu()), (std::vector<QString>{"Open Corvana Folder", "Sync Now", "My Files",
                                                               "Sync Settings", "Search ", "Refresh Sync Policy"}));
    EXPECT_EQ(texts(actions[1]->menu()), (std::vector<QString>{"My Backup Files", "Initiate Backup", "Backup Settings",
                                                               "Restore", "Stop Backup"}));
    EXPECT_EQ(texts(actions[2]->menu()), (std::vector<QString>{"Support Request"}));
    // resetAll() left no backup running, so there is nothing to stop, while a restore may be
    // started.
    EXPECT_FALSE(tray->action(TrayItem::StopBackup)->isEnabled());
    EXPECT_TRUE(tray->action(TrayItem::Restore)->isEnabled());
    // action() gives null for this item here, so a caller has to check the pointer before using
    // it.
    EXPECT_EQ(tray->action(TrayItem::RefreshPolicy), nullptr);
}

TEST_F(SystemTrayUITest, AnActionReachesItsHandlerAndTheRefreshReachesTheActions) {
    make();
    ASSERT_TRUE(tray->showIcon());
    tray->action(TrayItem::SyncSettings)->trigger();
    ASSERT_TRUE(processUntil([&] { return settings->opened == 1; }, testing::scaled(5s)));
    tray->action(TrayItem::SyncSettings)->trigger();
    // Gives a second opening the chance to happen; without this turn of the loop the count could
    // be 1 merely because nothing had been handled yet.
    QApplication::processEvents();
    EXPECT_EQ(settings->opened, 1) << "the window lock lets one settings window open";

    NotificationHelper::setCurrentStatus(MainStatus(101), MinorStatus(8));
    NotificationHelper::setBackUpStarted(true);
    NotificationHelper::setTotalBackupCount(3);
    NotificationHelper::setNoOfFilesToBeBackedUp(10);
    // The feed has to take in the new holder values before the presenter's task runs, as the
    // presenter was given the feed as its source of status.
    feed->publishIfChanged();
    presenter->SystrayNotificationTask();
    // The new state reaches the actions through the event loop, so the test waits for one visible
    // effect before checking the others. The tooltip's 3/10 comes from the two counts set above.
    ASSERT_TRUE(processUntil([&] { return tray->action(TrayItem::StopBackup)->isEnabled(); }, testing::scaled(5s)));
    EXPECT_EQ(tray->action(TrayItem::SyncNow)->text(), "Currently Syncing...");
    EXPECT_FALSE(tray->action(TrayItem::SyncNow)->isEnabled());
    EXPECT_EQ(tray->action(TrayItem::InitiateBackup)->text(), "Backup in progress");
    EXPECT_FALSE(tray->action(TrayItem::Restore)->isEnabled());
    EXPECT_EQ(tray->icon()->toolTip(), "Backup in Progress. 3/10files");
}

TEST_F(SystemTrayUITest, LateNotificationAreaGetsTheIconAndASignalEndsThroughTheExitSequence) {
    int asked = 0;
    // The area is missing for the first two questions and present from the third on, so the first
    // showIcon() fails and the icon can only come from the later polling.
    make([&asked] { return ++asked >= 3; });
    EXPECT_FALSE(tray->showIcon());
    // Once the icon is up, an end by signal: the Exit sequence without the
    // settings window's question, then the loop ends.
    QTimer watch;
    bool ended = false;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // The timer keeps firing, so the flag makes this happen once. The settings window is
        // opened first to give the exit sequence a window to close.
        if (tray->icon() && settings->opened == 0 && !ended) {
            ended = true;
            tray->action(TrayItem::SyncSettings)->trigger();
            tray->quit();
        }
    });
    watch.start(5);
    // A guard against hanging: if the icon never comes, the loop ends after the scaled 10 s and
    // the check on ended reports it. It is longer than the tray's own wait of 5 s.
    QTimer::singleShot(testing::scaled(10s), [] { QCoreApplication::quit(); });
    tray->loadSystemTray();
    ASSERT_TRUE(ended) << "no icon after the notification area appeared";
    EXPECT_GE(asked, 3);
    EXPECT_EQ(settings->opened, 1);
    // One close with false: the window went without asking to save. That close also released the
    // lock, which the last check confirms.
    EXPECT_EQ(settings->closes, (std::vector<bool>{false}));
    EXPECT_EQ(exitCodes, (std::vector<int>{0}));
    EXPECT_FALSE(presenter->windowLock()->held());
}

// No notification area under a bare virtual X server (nor offscreen), so the
// icon's double-click is the signal the icon sends for it.
TEST_F(SystemTrayUITest, DoubleClickOnTheIconOpensTheSyncFolder) {
    // Stored with a trailing slash, but the desktop is expected to get the path without it.
    SettingHelper::setCorvanaSyncFolder(std::string("/home/alice/Corvana/"));
    make();
    ASSERT_TRUE(tray->showIcon());
    // A single click comes first and must open nothing; the exact list of one call below would
    // show an extra opening.
    Q_EMIT tray->icon()->activated(QSystemTrayIcon::Trigger);
    Q_EMIT tray->icon()->activated(QSystemTrayIcon::DoubleClick);
    ASSERT_TRUE(processUntil([&] { return !desktop->calls().empty(); }, testing::scaled(5s)));
    EXPECT_EQ(desktop->calls(),
              (std::vector<RecordingTrayDesktop::Call>{{RecordingTrayDesktop::Call::Folder, "/home/alice/Corvana"}}));
}

TEST_F(SystemTrayUITest, AnAddressTheDesktopCannotOpenIsShownInABox) {
    // The offscreen display has no program for any address.
    QtTrayDesktop desktopOpener(ui);
    const std::string addresses[] = {"https://portal.corvana.example.invalid/home",
                                     "mailto:support@corvana.example.invalid?subject=SR-8"};
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(address.starts_with("mailto") ? desktopOpener.openMail(address) : desktopOpener.openUrl(address));
        QMessageBox* box = nullptr;
        // The opener hands back no box, so it is looked up by object name among the top-level
        // windows. Only a visible one counts, which keeps a closed box from the previous address
        // out.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "linkNotOpened" && w->isVisible()) box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->text().contains(QString::fromStdString(address))) << box->text().toStdString();
        box->close();
        // Deferred deletions are otherwise carried out by a running event loop, and this test runs
        // none, so they are delivered by hand before the next address.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The menu as the right-click shows it, and the backup submenu open.
class ScreenshotsTray : public SystemTrayUITest {
  protected:
    void SetUp() override {
        const auto why = testing::prepareScreenshots();
        SystemTrayUITest::SetUp();
        // The skip comes after the base set-up, because TearDown() runs for a skipped test as well
        // and expects the fixture to be built.
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

TEST_F(ScreenshotsTray, MenuAndBackupSubmenu) {
    make();
    ASSERT_TRUE(tray->showIcon());
    QMenu* menu = tray->menu();
    // popup() returns at once, unlike exec(), so the test must wait until the menu is visible
    // before taking its picture.
    menu->popup(QPoint(100, 100));
    ASSERT_TRUE(processUntil([&] { return menu->isVisible(); }, testing::scaled(5s)));
    testing::matchesGolden(menu, "tray-menu");

    QMenu* backup = menu->actions().at(1)->menu();
    ASSERT_NE(backup, nullptr);
    // Marks the Backup entry as the chosen one; the submenu itself is then opened at a fixed
    // point, so its place does not depend on the menu's layout.
    menu->setActiveAction(menu->actions().at(1));
    backup->popup(QPoint(300, 100));
    ASSERT_TRUE(processUntil([&] { return backup->isVisible(); }, testing::scaled(5s)));
    testing::matchesGolden(backup, "tray-backup-menu");
    backup->hide();
    menu->hide();
}

}  // namespace
}  // namespace quillon
