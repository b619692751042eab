// The "Backup Manager" window offscreen: Escape refused, a Save that keeps the
// lists still, and a Cancel during a Save that the test cloud delays.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <future>

#include "QtTestWindow.h"
#include "api/CloudFixture.h"
#include "db/BackUpFolderDAO.h"
#include "db/DatabaseBootstrap.h"
#include "db/DbTestSupport.h"
#include "platform/FakePlatform.h"
#include "settings/SettingHelper.h"
#include "windows/BackupManagerView.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
using Box = RecordingMessageService::Box;
using Kind = RecordingMessageService::Kind;

// The main thread's dispatcher, counting the hand-overs a worker waited for.
class WaitCountingDispatcher final : public UiDispatcher {
  public:
    // Passed on uncounted: only hand-overs that a worker waits for matter to waited.
    void post(Task task) override { inner->post(std::move(task)); }
    // Counts after the inner call has returned, whether or not the task ran. A test can thus see
    // that a worker's wait is over even when the task was cancelled and left no other trace.
    bool postAndWait(Task task, std::stop_token cancel = {}) override {
        bool ran = inner->postAndWait(std::move(task), cancel);
        ++waited;
        return ran;
    }
    bool isUiThread() const override { return inner->isUiThread(); }
    std::shared_ptr<UiDispatcher> inner = mainThreadDispatcher();
    std::atomic<int> waited{0};
};

// Gives each test a window over a real folder tree, a database of its own and a fake machine whose
// single root is that tree, so row 0 of the top level is always `top`. Saves go either to a
// function the test passes to open() or, with realAddFolderRequest(), to the test cloud.
class BackupManagerViewTest : public CloudFixture {
  protected:
    void SetUp() override {
        // The base comes first, as the settings below take the keystore and the host from it.
        CloudFixture::SetUp();
        testing::offscreenApplication();
        // Made anew for each test, so waited starts at zero.
        ui = std::make_shared<WaitCountingDispatcher>();
        SettingHelper::restoreInitialValues();
        SettingHelper::setKeystorePath(Text(keystore));
        SettingHelper::setCurrentCloudIpAddress(Text(host()));
        SettingHelper::setCloudName(Text("acme"));
        SettingHelper::setTokenFileUrl(Text((dir / "token").string()));
        SettingHelper::createTokenFile("tok-1");
        // Real folders, since the window lists what is on the disk under the root.
        for (const char* name : {"A", "B"}) stdfs::create_directories(top / name);
        initiateAndCreateDatabases(db.files);
        platform::FileSystemRoot root;
        root.path = top.string();
        machine.roots = {root};
    }
    void TearDown() override {
        // The window may already have closed and deleted itself. The QPointer is then null, and
        // deleting null does nothing.
        delete view.data();
        SettingHelper::restoreInitialValues();
        CloudFixture::TearDown();
    }

    void open(AddFolderRequest request = {}) {
        BackupManagerView::Services services;
        services.dao = dao;
        services.addFolder = std::move(request);
        services.boxes = boxes;
        services.platform = &machine;
        services.ui = ui;
        auto* made = new BackupManagerView(nullptr, std::move(services));
        made->show();
        // A QPointer turns null when the window is deleted. Tests wait for that to learn that the
        // window has closed.
        view = made;
    }
    // Opens the top folder and adds the named sub-folders with the Add button.
    void addFolders(const std::vector<std::string>& names) {
        // Row 0 is the root, which has to be opened before its sub-folders appear in the table.
        // The lookup needs the exact name as shown, and a failed ASSERT leaves this helper but not
        // the calling test.
        w().openRow(0);
        for (const auto& name : names) {
            auto found = w().folderTable()->findItems(QString::fromStdString(name), Qt::MatchExactly);
            ASSERT_EQ(found.size(), 1);
            w().folderTable()->setCurrentItem(found[0]);
            w().addButton()->click();
        }
    }
    // The open window (fails the test when it is gone).
    BackupManagerView& w() {
        BackupManagerView* open = view.data();
        // gtest reports the exception as a failure of the running test and still calls TearDown,
        // where a null pointer would have crashed the whole program.
        if (open == nullptr) throw std::runtime_error("the window is gone");
        return *open;
    }
    // Asks the database file directly, without going through the window or its DAO.
    std::int64_t bkftRows() { return testing::count(db.files.backUpDb, "select count(*) from BKFT"); }

    testing::DbFolder db;
    std::shared_ptr<BackUpFolderDAOImpl> dao = std::make_shared<BackUpFolderDAOImpl>(db.files.backUpDb);
    std::shared_ptr<RecordingMessageService> boxes = std::make_shared<RecordingMessageService>();
    platform::FakePlatform machine = platform::FakePlatform::forLinux();
    stdfs::path top = dir / "top";
    QPointer<BackupManagerView> view;
    std::shared_ptr<WaitCountingDispatcher> ui;
};

TEST_F(BackupManagerViewTest, EscapeAndAWindowCloseAreRefused) {
    open();
    EXPECT_EQ(w().windowTitle().toStdString(), "Backup Manager");
    EXPECT_FALSE(w().windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(w().windowModality(), Qt::ApplicationModal);

    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // The key event is delivered before sendEvent returns, while a close may leave work in the
    // queue. The events are therefore processed before the window is checked.
    QApplication::sendEvent(&w(), &escape);
    w().close();
    QCoreApplication::processEvents();
    ASSERT_TRUE(view);
    EXPECT_TRUE(w().isVisible());
}

TEST_F(BackupManagerViewTest, TheTopLevelShowsMyComputerAndARootCannotBeAdded) {
    open();
    EXPECT_EQ(w().pathField()->text().toStdString(), "My Computer");
    ASSERT_EQ(w().folderTable()->rowCount(), 1);
    // At the top level the rows are roots. Adding one is answered with a box and leaves the window
    // usable, as the adding of "A" afterwards shows.
    w().folderTable()->setCurrentCell(0, 0);
    w().addButton()->click();
    EXPECT_EQ(boxes->boxes(),
              (std::vector<Box>{{Kind::Information, "Invalid selection", "Root folders are not allowed for backup."}}));

    addFolders({"A"});
    EXPECT_EQ(w().pathField()->text().toStdString(), top.string());
    ASSERT_EQ(w().selectedList()->count(), 1);
    // The table finds folders by their bare name, but the list of selected ones holds full paths.
    EXPECT_EQ(w().selectedList()->item(0)->text().toStdString(), (top / "A").string());
}

TEST_F(BackupManagerViewTest, SaveDisablesAddRemoveAndBrowsingUntilItEnds) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> asked{0};
    // The request waits for release, so the save stays halfway while the buttons are checked. It
    // then answers 201, which lets the folder be stored.
    open([&, released](const std::string& document) {
        ++asked;
        released.wait();
        return BackupCheckTO(Text(document), false, 201);
    });
    addFolders({"A"});
    w().saveSettings();

    // Once the request has been asked for, the save is surely under way and cannot end before
    // release is set.
    ASSERT_TRUE(testing::processEventsUntil([&] { return asked.load() == 1; }));
    EXPECT_EQ(w().saveButton()->text().toStdString(), "Saving..");
    EXPECT_FALSE(w().saveButton()->isEnabled());
    // Cancel is the one button left enabled, as the user must be able to leave during a long save.
    EXPECT_TRUE(w().cancelButton()->isEnabled());
    EXPECT_FALSE(w().addButton()->isEnabled());
    EXPECT_FALSE(w().removeButton()->isEnabled());
    EXPECT_FALSE(w().folderTable()->isEnabled());
    EXPECT_FALSE(w().backButton()->isEnabled());
    // The lists the worker copied stay as they are, whatever is asked of the window.
    w().openRow(0);
    w().goBack();
    EXPECT_EQ(w().pathField()->text().toStdString(), top.string());

    release.set_value();
    // A save that succeeds closes the window by itself, without a box; the row must be stored by
    // then.
    ASSERT_TRUE(testing::processEventsUntil([&] { return view.isNull(); }));
    EXPECT_EQ(bkftRows(), 1);
    EXPECT_TRUE(boxes->boxes().empty());
}

TEST_F(BackupManagerViewTest, AFolderNameThatIsNotUtf8StaysTheSameFolderInTheWindow) {
    // Shown with a replacement character, kept as its bytes: the stored row
    // is removed by its exact path.
    const std::string odd = (top / "bad\xff name").string();
    stdfs::create_directories(odd);
    BackupFolderTO stored;
    stored.folderPath = odd;
    // Stored before the window opens, so that the window loads it as an already selected folder.
    ASSERT_TRUE(dao->insertAParentFolder(stored));
    // Filled by the request during the save and read only after the window has closed at its end.
    std::vector<std::string> documents;
    open([&](const std::string& document) {
        documents.push_back(document);
        return BackupCheckTO(Text(document), false, 201);
    });
    ASSERT_EQ(w().selectedList()->count(), 1);
    w().selectedList()->setCurrentRow(0);
    w().removeButton()->click();
    EXPECT_EQ(w().selectedList()->count(), 0);

    // Another such folder added with one beside it: the XML text cannot
    // carry its name, so it is left out and the other one is sent.
    stdfs::create_directories(top / "other\xfe");
    w().openRow(0);
    for (const char* prefix : {"other", "A"}) {
        // Searched by prefix because the shown text has a replacement character where the odd byte
        // was, so an exact match on the name would find nothing. Each prefix fits one folder only:
        // "A" does not match "B", "bad..." or "other...".
        int row = -1;
        for (int r = 0; r < w().folderTable()->rowCount(); ++r) {
            if (w().folderTable()->item(r, 0)->text().startsWith(QString::fromLatin1(prefix))) row = r;
        }
        ASSERT_GE(row, 0) << prefix;
        w().folderTable()->setCurrentCell(row, 0);
        w().addButton()->click();
    }
    // The odd name is not refused when it is added; it is left out later, during the save.
    EXPECT_TRUE(boxes->boxes().empty());
    w().saveSettings();
    ASSERT_TRUE(testing::processEventsUntil([&] { return view.isNull(); }));

    // Two folders were added but one request was made. The single row left is A: the stored odd
    // folder was deleted by its exact bytes, and the new one was never stored.
    EXPECT_EQ(documents.size(), 1u);
    auto rows = dao->getAllFolderToBackUpFiles().value_or(std::vector<BackupFolderTO>{});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].folderPath, (top / "A").string());
}

TEST_F(BackupManagerViewTest, CancelDuringADelayedSaveClosesTheWindowAndTheSaveEndsWithoutABox) {
    // A accepted after a delay, B in conflict: the conflict box would follow.
    cloud().setState(R"({"addfolder_answers": [{"status": 201, "delay_ms": 800}, {"status": 409}]})");
    // Uses the real request, so the answers set above come from the test cloud in order: the first
    // for A, the second for B.
    open(realAddFolderRequest());
    addFolders({"A", "B"});
    w().saveSettings();
    // The first request has arrived but its answer is delayed by 800 ms, so Cancel is pressed in
    // the middle of the save.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !cloud().requests().empty(); }));
    w().cancelButton()->click();
    ASSERT_TRUE(testing::processEventsUntil([&] { return view.isNull(); }));

    // The save goes on without its window: B is still sent after A. Only A gets a row, as B is
    // answered with 409.
    ASSERT_TRUE(testing::processEventsUntil([&] { return cloud().requests().size() == 2; }));
    ASSERT_TRUE(testing::processEventsUntil([&] { return bkftRows() == 1; }));
    // The conflict box's turn came and went.
    ASSERT_TRUE(testing::processEventsUntil([&] { return ui->waited.load() == 1; }));
    // The worker's wait for the box is already over at this point, so an empty list means that no
    // box was shown, not that the test looked too early.
    EXPECT_TRUE(boxes->boxes().empty());
    auto rows = dao->getAllFolderToBackUpFiles().value_or(std::vector<BackupFolderTO>{});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].folderPath, (top / "A").string());
    // The folder is stored as one that has not been synchronised yet.
    EXPECT_EQ(rows[0].lastSyncTime, 0);
}

}  // namespace
}  // namespace quillon
