// Screenshots of the login window's pages (Screenshots.h: under a virtual X
// server, compared with tests/windows/goldens).

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include "Screenshots.h"
#include "model/PictureFiles.h"
#include "platform/FakePlatform.h"
#include "status/UiDispatcher.h"
#include "support/ScopedEnv.h"
#include "support/SourceTree.h"
#include "windows/RegistrationView.h"

namespace quillon {
namespace {

// Takes pictures of the login window's form, progress page and folder page, and of a warning box
// over it. The fixture fakes the platform and loads the white-label texts and pictures from the
// source tree. One view is moved through its pages in turn, with events processed before each
// comparison so that the new page is laid out.
class ScreenshotsLogin : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = testing::prepareScreenshots(); !why.empty()) GTEST_SKIP() << why;
        fake.host = "PC-01";
        // The shipped white-label texts.
        fake.env["QUILLON_WL_PROPERTIES"] = (testing::sourceTree() / "resources/WL.properties").string();
        // The reload must follow the environment entry above, and the copy must follow the reload,
        // or the view would get texts from earlier values.
        PropertyHelper::reloadValues();
        whiteLabel = PropertyHelper::values();
        whiteLabel.CLOUD_NAME.clear();
    }

    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    // Declared after the fake it refers to, so it is destroyed first.
    platform::ScopedPlatform scoped{fake};
    // The shipped pictures.
    testing::ScopedEnv pictures{PictureFiles::RESOURCE_DIR_ENV, (testing::sourceTree() / "resources").string()};
    WhiteLabel whiteLabel;
    std::shared_ptr<EventLoopDispatcher> ui = std::make_shared<EventLoopDispatcher>();
};

TEST_F(ScreenshotsLogin, LoginFormProgressPageFolderPageAndFailureBox) {
    RegistrationLauncherLink link;
    link.silent = [] { return false; };
    RegistrationView view(ui, whiteLabel, link);
    view.show();
    view.userField()->setText("alice");
    QApplication::processEvents();
    testing::matchesGolden(&view, "login-form");

    view.showProgressPage();
    view.showValidating("Validating credentials...");
    QApplication::processEvents();
    testing::matchesGolden(&view, "progress-page");

    view.showFolderPage("/home/alice/Corvana");
    QApplication::processEvents();
    testing::matchesGolden(&view, "folder-page");

    // The box is a child of the view and also a local declared after it, so it is destroyed first
    // and leaves the view's children in time. Using show() instead of exec() keeps the test from
    // blocking.
    QMessageBox box(QMessageBox::Warning, "Login failed", "Please fill in all the details", QMessageBox::Ok, &view);
    box.show();
    QApplication::processEvents();
    testing::matchesGolden(&box, "failure-box");
}

}  // namespace
}  // namespace quillon
