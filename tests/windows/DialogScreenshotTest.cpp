// Screenshots of the dialogs of the settings window (Screenshots.h: under a
// virtual X server, compared with tests/windows/goldens): the hand-filled
// support form, the media hub credentials and the backup folder chooser at
// its top level and inside a folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <filesystem>

#include "Screenshots.h"
#include "agent/MessageService.h"
#include "db/BackUpFolderDAO.h"
#include "db/DatabaseBootstrap.h"
#include "db/DbTestSupport.h"
#include "platform/FakePlatform.h"
#include "settings/SettingHelper.h"
#include "status/SupportHelper.h"
#include "windows/BackupManagerView.h"
#include "windows/MediaManagementView.h"
#include "windows/SupportDialog.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;

class ScreenshotsDialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = testing::prepareScreenshots(); !why.empty()) GTEST_SKIP() << why;
        SettingHelper::restoreInitialValues();
    }
    void TearDown() override {
        if (QCoreApplication::instance()) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SettingHelper::restoreInitialValues();
    }
    std::shared_ptr<RecordingMessageService> boxes = std::make_shared<RecordingMessageService>(true);
};

TEST_F(ScreenshotsDialogs, SupportForm) {
    QWidget window;
    SupportDialog::Services services;
    services.boxes = boxes;
    services.sendSupportRequest = [] { return SupportHelper::RESULT_FAILED; };
    SupportDialog form(&window, services);
    form.open();
    form.addressField()->setText(QStringLiteral("alice@example.com"));
    form.topicField()->setText(QStringLiteral("Backup"));
    form.descriptionField()->setPlainText(QStringLiteral("The backup stopped at 40%."));
    testing::matchesGolden(&form, "support-form");
    form.hide();
}

TEST_F(ScreenshotsDialogs, MediaHubCredentials) {
    QWidget window;
    MediaManagementView::Services services;
    services.boxes = boxes;
    services.checkMediaHub = [] { return false; };
    services.driveMounted = [] { return false; };
    auto* page = new MediaManagementView(&window, services);
    MediaHubDialog dialog(page, boxes);
    dialog.show();
    dialog.userField()->setText(QStringLiteral("alice"));
    dialog.passwordField()->setText(QStringLiteral("secret"));
    testing::matchesGolden(&dialog, "media-hub-dialog");
    dialog.hide();
}

// The chooser over a tree at a fixed path, so that the path field shows the
// same text everywhere. It lies on /dev/shm, whose file system lists entries
// newest first: the order of the rows is the order they were made in. Runs
// side by side make the same folders in the same order; the tree is left in
// place for them.
class ScreenshotsChooser : public ScreenshotsDialogs {
  protected:
    void SetUp() override {
        ScreenshotsDialogs::SetUp();
        if (IsSkipped()) return;
        std::error_code error;
        for (const char* name : {"Documents", "Music", ".config", "Pictures", "Projects"})
            stdfs::create_directories(home / name, error);
        if (error) GTEST_SKIP() << "cannot make " << home << ": " << error.message();
        initiateAndCreateDatabases(db.files);
        for (const char* path : {"/home/alice/Documents", "/home/alice/Pictures/Holidays"}) {
            BackupFolderTO stored;
            stored.folderPath = path;
            ASSERT_TRUE(dao->insertAParentFolder(stored));
        }
        platform::FileSystemRoot root;
        root.path = "/";
        platform::FileSystemRoot tree;
        tree.path = top.string();
        machine.roots = {root, tree};
    }

    BackupManagerView* open() {
        BackupManagerView::Services services;
        services.dao = dao;
        services.addFolder = [](const std::string& document) { return BackupCheckTO(Text(document), false, 201); };
        services.boxes = boxes;
        services.platform = &machine;
        view = std::make_unique<BackupManagerView>(nullptr, std::move(services));
        view->show();
        return view.get();
    }

    stdfs::path top = "/dev/shm/quillon-screenshots";
    stdfs::path home = top / "alice";
    testing::DbFolder db;
    std::shared_ptr<BackUpFolderDAOImpl> dao = std::make_shared<BackUpFolderDAOImpl>(db.files.backUpDb);
    platform::FakePlatform machine = platform::FakePlatform::forLinux();
    std::unique_ptr<BackupManagerView> view;
};

TEST_F(ScreenshotsChooser, TopLevelAndInsideAFolder) {
    BackupManagerView* chooser = open();
    ASSERT_EQ(chooser->folderTable()->rowCount(), 2);
    EXPECT_EQ(chooser->pathField()->text().toStdString(), "My Computer");
    testing::matchesGolden(chooser, "chooser-top-level");

    chooser->openRow(1);
    chooser->openRow(0);
    EXPECT_EQ(chooser->pathField()->text().toStdString(), home.string());
    ASSERT_EQ(chooser->folderTable()->rowCount(), 5);
    chooser->folderTable()->setCurrentCell(1, 0);
    testing::matchesGolden(chooser, "chooser-inside-folder");
}

}  // namespace
}  // namespace quillon
