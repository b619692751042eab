// Screenshots of the restore window (Screenshots.h: under a virtual X server,
// compared with tests/windows/goldens): the device list with a folder's
// listing open, a run in progress and a finished restore. The server client
// is scripted, so every text is fixed.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <atomic>
#include <filesystem>
#include <future>

#include "RestoreFixture.h"
#include "Screenshots.h"
#include "agent/LocalClock.h"
#include "support/ScopedEnv.h"
#include "windows/QtUiDispatcher.h"
#include "windows/RestoreBackup.h"

namespace quillon {
namespace {

using testing::ScriptedRestoreCloud;

// Drives the restore window with a scripted server client and compares pictures of it with stored
// images. SetUp scripts the devices and their listing; openWithListing then walks the window to an
// open folder table, pumping the event loop until the expected row counts appear. Downloads run on
// another thread, so the second test can hold one inside its callback while the window is grabbed,
// then release it. The test and the clients share the scripted object, and TearDown aborts it
// before closing the window.
class ScreenshotsRestore : public testing::RestoreFixture {
  protected:
    void SetUp() override {
        const auto why = testing::prepareScreenshots();
        // The base fixture is set up only when pictures can be taken. After a skip the dispatcher
        // stays null, which is what TearDown tests before it touches anything.
        if (why.empty()) RestoreFixture::SetUp();
        if (!why.empty()) GTEST_SKIP() << why;
        LocalClock::zoneChanged();
        dispatcher = std::make_unique<QtUiDispatcher>();
        scripted->devices =
            std::vector<DisplayTo>{device("laptop", "alice", Text("Windows 10")),
                                   device("phone", "alice", Text("android")), device("studio", "bob", Text("macOS"))};
        auto withTime = [](DisplayTo d, std::int64_t size) {
            d.size = size;
            d.modifiedTime = 1709670909000LL;
            return d;
        };
        // Four entries, two folders and two files; openWithListing waits for exactly four rows, so
        // a change here must be made there too.
        scripted->listings[""] = std::vector<DisplayTo>{entry("Documents", "", true), entry("Pictures", "", true),
                                                        withTime(entry("notes.txt", "", false, "b-1"), 12),
                                                        withTime(entry("report.pdf", "", false, "b-2"), 2048)};
        // Clients made by this factory wrap the same scripted state, so what a test changes there
        // reaches the client that the window uses.
        services.newClient = [shared = scripted] { return std::make_shared<ScriptedRestoreCloud>(shared); };
        services.gateway = [] { return Text("gateway.invalid"); };
        services.systemSpace = [] { return std::string("/;100;50|"); };
    }

    void TearDown() override {
        if (!dispatcher) return;  // skipped before the fixture was made
        {
            // Waiters on the condition must see the flag when they wake, so it is set under the
            // mutex and before the window is closed.
            std::lock_guard lock(scripted->mutex);
            scripted->aborted = true;
            scripted->changed.notify_all();
        }
        if (windows && windows->window()) windows->window()->close();
        // No event loop runs between tests, so deferred deletions have to be delivered by hand.
        // This comes before the dispatcher goes, because the windows were built on a reference to
        // it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        windows.reset();
        dispatcher.reset();
        RestoreFixture::TearDown();
    }

    // The window as the tray opens it, its device list shown and the first
    // device's top level open in the folder table.
    RestoreBackup* openWithListing() {
        auto lock = std::make_shared<WindowLock>();
        EXPECT_TRUE(lock->acquire((dir.path() / "CorvanaUI.lock").string()));
        windows = std::make_unique<QtRestoreWindows>(*dispatcher, boxes, chooser, services);
        windows->open(lock);
        RestoreBackup* window = windows->window();
        if (window == nullptr) return nullptr;
        // The list arrives through the event loop; three rows match the three scripted devices. A
        // timeout returns null, which callers assert on.
        if (!testing::processEventsUntil([&] { return window->deviceTable()->rowCount() == 3; })) return nullptr;
        window->deviceTable()->selectRow(0);
        // selectRow only moves the selection. The click signals come from mouse input, so they are
        // emitted here to make the window react as it would to a user.
        Q_EMIT window->deviceTable()->cellClicked(0, 0);
        Q_EMIT window->deviceTable()->cellDoubleClicked(0, 0);
        if (!testing::processEventsUntil([&] { return window->folderTable()->rowCount() == 4; })) return nullptr;
        window->destination()->setText(QString::fromStdString(destination.string()));
        window->updateRestoreDisplay();
        return window;
    }

    std::unique_ptr<QtUiDispatcher> dispatcher;
    RecordingFolderChooser chooser;
    RestoreServices services;
    // Declared after the dispatcher, chooser and services, so it is destroyed before them.
    std::unique_ptr<QtRestoreWindows> windows;
    // A fixed destination, so that the text box shows the same path on
    // every machine (nothing is written to it: the client is scripted).
    std::filesystem::path destination = "/tmp";
};

TEST_F(ScreenshotsRestore, DeviceListWithTheFolderTableOpen) {
    RestoreBackup* window = openWithListing();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->statusLabel()->text(), "Click Restore to start restoration");
    testing::matchesGolden(window, "restore-listing");
}

TEST_F(ScreenshotsRestore, ARunInProgressAndTheFinishedRestore) {
    std::promise<void> release;
    // A shared_future can be copied, so the callback holding it can be stored as a copyable
    // function. If an assertion ends the test early, the promise's destructor makes the future
    // ready and the download thread is not left waiting.
    std::shared_future<void> released = release.get_future().share();
    auto entered = std::make_shared<std::atomic<bool>>(false);
    scripted->download = [released, entered](RestoreElement& restore) {
        restore.restoreCount = "3";
        restore.fileBeingRestored = "/Documents/quarterly-report-final-version.xlsx";
        // As the server client reports its progress.
        if (restore.onProgress) restore.onProgress(restore.restoreCount, restore.fileBeingRestored);
        *entered = true;
        // Keeps the run at 3 files for the first picture. The flag is set after the progress
        // report, so once the test sees it, the count and file name have already been reported.
        released.wait();
        restore.restoreCount = "4";
        if (restore.onProgress) restore.onProgress(restore.restoreCount, restore.fileBeingRestored);
        return 4;
    };
    RestoreBackup* window = openWithListing();
    ASSERT_NE(window, nullptr);
    window->folderTable()->selectRow(0);
    Q_EMIT window->folderTable()->cellClicked(0, 0);
    window->restoreButton()->click();
    ASSERT_TRUE(testing::processEventsUntil([&] { return entered->load(); }));
    window->updateRestoreDisplay();
    QCoreApplication::processEvents();
    EXPECT_EQ(window->statusLabel()->text(), "Restore in progress");
    testing::matchesGolden(window, "restore-running");

    release.set_value();
    // Waiting for the model does not bring the label up to date, so the loop below keeps
    // refreshing the display and handling events until the final text shows.
    ASSERT_TRUE(window->model()->waitIdle(testing::scaled(std::chrono::milliseconds(10000))));
    ASSERT_TRUE(testing::processEventsUntil([&] {
        window->updateRestoreDisplay();
        QCoreApplication::processEvents();
        return window->statusLabel()->text() == "Restored successfully";
    }));
    testing::matchesGolden(window, "restore-finished");
}

}  // namespace
}  // namespace quillon
