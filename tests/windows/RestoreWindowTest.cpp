// The restore window offscreen, against the test cloud: opened by the tray
// with the window lock, closed during a slow restore stream.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <cstdlib>

#include "QtTestWindow.h"
#include "RestoreFixture.h"
#include "model/Base64.h"
#include "windows/QtUiDispatcher.h"
#include "windows/RestoreBackup.h"
#include "windows/WindowPlacement.h"

namespace quillon {
namespace {

using testing::FakeCloud;
using testing::RestoreFixture;
using testing::scaled;
using namespace std::chrono_literals;

// Runs the restore window against a test cloud, from opening with a lock to closing in
// mid-download. SetUp resets the shared cloud, points the settings at it and loads a device with
// six files; openFromTray then builds the window with a held lock. The tests drive the widgets or
// the model directly and use spinUntil to let replies arrive through the event loop. Results are
// read back from the widgets, the recorded dialogs, the cloud's request log and the history rows.
class RestoreWindowTest : public RestoreFixture {
  protected:
    void SetUp() override {
        testing::offscreenApplication();
        RestoreFixture::SetUp();
        dispatcher = std::make_unique<QtUiDispatcher>();
        // The cloud is one instance shared between tests, so requests and state left by an earlier
        // test must go before new state is set.
        cloud().reset();
        // The test cloud's CA file is copied into the test's own folder and set as the keystore,
        // before a window makes its first connection.
        const auto keystore =
            testing::writeFile(dir.path() / "resource" / "keystore.pem", testing::readFile(cloud().caFile()));
        SettingHelper::setKeystorePath(keystore.string());
        SettingHelper::setCurrentCloudIpAddress(cloud().host());
        std::string list;
        for (int i = 0; i < 6; ++i) {
            if (!list.empty()) list += ",";
            // For i = 0 this gives the file f0.txt in /data, holding the text "bytes 0" in base64.
            list += R"({"path":"/data","name":"f)" + std::to_string(i) + R"(.txt","content_b64":")" +
                    base64Encode("bytes " + std::to_string(i)) + R"(","mtime":1700000000000})";
        }
        // The slow_ms setting stretches the restore stream, which gives the closing test time to
        // act while the download is still under way.
        cloud().setState(R"({"devices":["laptop"],"files":[)" + list + R"(],"restore_browse":{"slow_ms":400}})");
        lockFile = (dir.path() / "CorvanaUI.lock").string();
        const std::string gateway = cloud().host();
        services.gateway = [gateway] { return Text(gateway); };
    }

    void TearDown() override {
        // Both pointers are tested because a test may have opened no window, or may have closed it
        // already.
        if (windows && windows->window()) windows->window()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        windows.reset();
        dispatcher.reset();
        RestoreFixture::TearDown();
    }

    static FakeCloud& cloud() { return FakeCloud::instance(); }

    // Runs the event loop until the condition holds (bounded).
    static bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15000ms) {
        // The condition is tested before the deadline, so one that already holds returns true
        // without handling events. The limit can be overrun by one round of event handling, which
        // is asked to stop after about 20 ms.
        const auto end = std::chrono::steady_clock::now() + scaled(limit);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    // Gives the batch statuses in the order the cloud received them. A save request without the
    // header shows up as "?", so it fails a comparison instead of vanishing from the list.
    std::vector<std::string> batchStatuses() const {
        std::vector<std::string> found;
        for (const auto& r : cloud().requests())
            if (r.path == "/ossory/cloud/acme/backupBatch/save") found.push_back(r.header("batchStatus").value_or("?"));
        return found;
    }
    // Tells whether the download request has reached the cloud, so a test can be sure the run is
    // past its start before it interferes.
    bool streamRequested() const {
        for (const auto& r : cloud().requests())
            if (r.path == "/ZantrexBuilder/download/files/") return true;
        return false;
    }

    // The lock must be obtained before the window opens. A fatal assertion cannot be used in a
    // function that returns a value, so callers check the returned pointer themselves.
    RestoreBackup* openFromTray() {
        auto lock = std::make_shared<WindowLock>();
        EXPECT_TRUE(lock->acquire(lockFile));
        windows = std::make_unique<QtRestoreWindows>(*dispatcher, boxes, *chooser, services);
        windows->open(lock);
        return windows->window();
    }

    std::unique_ptr<QtUiDispatcher> dispatcher;
    // Held by pointer so that a test can swap in one with prepared answers. That must happen
    // before openFromTray, which hands the windows a reference to the current object.
    std::unique_ptr<RecordingFolderChooser> chooser = std::make_unique<RecordingFolderChooser>();
    RestoreServices services;
    std::unique_ptr<QtRestoreWindows> windows;
    std::string lockFile;
};

TEST_F(RestoreWindowTest, OpensFromTheTrayTitledAndPlacedAndRefusesEscape) {
    RestoreBackup* window = openFromTray();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Restore Backup");
    EXPECT_TRUE(window->isVisible());
    const QRect area = QApplication::primaryScreen()->availableGeometry();
    // Centred as far as the screen allows: the whole window (its title bar
    // first) stays on the screen.
    const QPoint wanted(area.width() / 2 - 270, area.height() / 2 - 355);
    EXPECT_EQ(window->pos(), WindowPlacement::inside(area, window->frameGeometry().size(), wanted));
    EXPECT_GE(window->frameGeometry().top(), area.top());
    EXPECT_GE(window->frameGeometry().left(), area.left());
    // A frame taller than the screen cannot fit, so in that case just the top and left edges are
    // checked.
    if (window->frameGeometry().height() <= area.height()) {
        EXPECT_TRUE(area.contains(window->frameGeometry()));
    }
    ASSERT_TRUE(spinUntil([&] { return window->deviceTable()->rowCount() == 1; }));
    EXPECT_EQ(window->deviceTable()->item(0, 0)->text(), "laptop");
    EXPECT_EQ(window->deviceTable()->item(0, 1)->text(), "alice");
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(window, &escape);
    // Lets any closing that the key might have queued take effect before visibility is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->isVisible());
    // The lock is held while the window is open.
    WindowLock other;
    // A second lock object on the same file must be refused, even within the same process.
    EXPECT_FALSE(other.acquire(lockFile));
}

TEST_F(RestoreWindowTest, SelectFolderAsksTheChooserFromTheTextBoxsPath) {
    // The prepared answer is the folder the chooser will return; the last check expects it in the
    // text box.
    chooser = std::make_unique<RecordingFolderChooser>(std::vector<std::optional<std::filesystem::path>>{out});
    RestoreBackup* window = openFromTray();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(spinUntil([&] { return window->deviceTable()->rowCount() == 1; }));
    window->updateRestoreDisplay();  // the destination group is enabled once the list is shown
    window->destination()->setText("/start/here");
    QPushButton* select = nullptr;
    for (auto* button : window->findChildren<QPushButton*>())
        if (button->text() == "Select Folder") select = button;
    ASSERT_NE(select, nullptr);
    select->click();
    // The click is handled before it returns, so the request can be checked without running the
    // event loop.
    ASSERT_EQ(chooser->asked().size(), 1u);
    EXPECT_EQ(chooser->asked()[0].title, "Corvana");
    EXPECT_EQ(chooser->asked()[0].message, "Select the directory you want to restore to");
    EXPECT_EQ(chooser->asked()[0].start, std::filesystem::path("/start/here"));
    EXPECT_EQ(window->destination()->text().toStdString(), out.string());
}

TEST_F(RestoreWindowTest, ServerNamesAreShownAsPlainText) {
    // Set before the window opens, so that its first device list already contains the markup. The
    // cell must show the tags as typed.
    cloud().setState(R"({"devices":["<b>bold</b>"]})");
    RestoreBackup* window = openFromTray();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(spinUntil([&] { return window->deviceTable()->rowCount() == 1; }));
    EXPECT_EQ(window->deviceTable()->item(0, 0)->text(), "<b>bold</b>");
    // The device is chosen through the model, and the emitted double click then opens its listing.
    window->model()->clickDevice(0);
    Q_EMIT window->deviceTable()->cellDoubleClicked(0, 0);
    ASSERT_TRUE(spinUntil([&] { return window->folderTable()->rowCount() == 1; }));
    EXPECT_EQ(window->folderTable()->item(0, 0)->text(), "data");
}

TEST_F(RestoreWindowTest, ClosingDuringASlowStreamClosesAtOnceAndTheRunReportsFailed) {
    RestoreBackup* window = openFromTray();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(spinUntil([&] { return window->deviceTable()->rowCount() == 1; }));
    window->deviceTable()->selectRow(0);
    window->model()->clickDevice(0);
    window->destination()->setText(QString::fromStdString(out.string()));
    window->updateRestoreDisplay();
    ASSERT_TRUE(window->restoreButton()->isEnabled());
    window->restoreButton()->click();
    // The click raises one dialog, and the run starts after it.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Warning!"}));
    ASSERT_TRUE(NotificationHelper::restoreStarted);
    ASSERT_TRUE(spinUntil([&] { return streamRequested(); }));
    window->updateRestoreDisplay();
    EXPECT_EQ(window->statusLabel()->text(), "Restore in progress");
    // The button is disabled during a run, yet close() below must still work, as it would from the
    // title bar.
    EXPECT_FALSE(window->closeButton()->isEnabled());

    // Kept from before the close, because the run outlives the window and is waited for after the
    // window has been deleted.
    const auto running = window->model();
    QPointer<RestoreBackup> watched(window);
    const auto closing = std::chrono::steady_clock::now();
    window->close();
    // Delivers the deletion inside the timed section, so the 500 ms covers destroying the window
    // as well as closing it. The bound shows that closing does not wait for the download.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_LT(std::chrono::steady_clock::now() - closing, scaled(500ms));
    EXPECT_TRUE(watched.isNull());
    // The lock is free again at once.
    WindowLock other;
    EXPECT_TRUE(other.acquire(lockFile));
    // Gives back the lock this check has just taken.
    other.release();

    // The final status and history row are checked once the run has ended; before that, the FAILED
    // report might not have been sent.
    ASSERT_TRUE(running->waitIdle(scaled(2000ms)));
    EXPECT_EQ(batchStatuses(), (std::vector<std::string>{"STARTED", "FAILED"}));
    const auto rows = historyRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].restoreBatchStatus, Text("FAILED"));
    EXPECT_FALSE(NotificationHelper::restoreStarted);
}

}  // namespace
}  // namespace quillon
