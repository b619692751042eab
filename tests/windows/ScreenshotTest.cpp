// Screenshots of the login window's pages under a virtual X server, compared
// with the golden images in tests/windows/golden by ImageMagick's
// `compare -metric AE` (0 differing pixels). ctest runs them through
// `xvfb-run` (entry windows_screenshots) with QN_SCREENSHOTS set; without it,
// without xvfb or without ImageMagick they are skipped with the reason. A
// missing golden image is written and the test skipped (commit the image).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/FakePlatform.h"
#include "status/UiDispatcher.h"
#include "support/SourceTree.h"
#include "support/TempDir.h"
#include "windows/RegistrationView.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

class Screenshots : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("QN_SCREENSHOTS") == nullptr) GTEST_SKIP() << "runs under xvfb-run (ctest windows_screenshots)";
        if (!onPath("compare")) GTEST_SKIP() << "ImageMagick's compare is not installed";
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (xvfb-run is missing)";
        static int argc = 1;
        static char name[] = "test_windows";
        static char* argv[] = {name, nullptr};
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // Kept to the end of the process: an X connection closed during the
        // static destruction crashes.
        static auto* app = new QApplication(argc, argv);
        (void)app;
        fake.host = "PC-01";
        // The shipped white-label texts.
        fake.env["QUILLON_WL_PROPERTIES"] = (testing::sourceTree() / "resources/WL.properties").string();
        PropertyHelper::reloadValues();
        whiteLabel = PropertyHelper::values();
        whiteLabel.CLOUD_NAME.clear();
    }

    // 0 when the picture equals its golden image pixel by pixel.
    void matchesGolden(const QPixmap& picture, const std::string& name) {
        const fs::path golden = testing::sourceTree() / "tests/windows/golden" / (name + ".png");
        const fs::path taken = dir / (name + ".png");
        ASSERT_TRUE(picture.save(QString::fromStdString(taken.string()), "PNG"));
        if (!fs::exists(golden)) {
            fs::create_directories(golden.parent_path());
            fs::copy_file(taken, golden);
            GTEST_SKIP() << "golden image written: " << golden;
        }
        const std::string command = "compare -metric AE '" + taken.string() + "' '" + golden.string() + "' '" +
                                    (dir / (name + "-diff.png")).string() + "' 2>'" +
                                    (dir / (name + ".metric")).string() + "'";
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << name << ": " << testing::readFile(dir / (name + ".metric")) << " pixels differ";
    }

    testing::TempDir dir;
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped{fake};
    WhiteLabel whiteLabel;
    std::shared_ptr<EventLoopDispatcher> ui = std::make_shared<EventLoopDispatcher>();
};

TEST_F(Screenshots, LoginFormProgressPageFolderPageAndFailureBox) {
    RegistrationLauncherLink link;
    link.silent = [] { return false; };
    RegistrationView view(ui, whiteLabel, link);
    view.show();
    view.userField()->setText("alice");
    QApplication::processEvents();
    matchesGolden(view.grab(), "login-form");

    view.showProgressPage();
    view.showValidating("Validating credentials...");
    QApplication::processEvents();
    matchesGolden(view.grab(), "progress-page");

    view.showFolderPage("/home/alice/Corvana");
    QApplication::processEvents();
    matchesGolden(view.grab(), "folder-page");

    QMessageBox box(QMessageBox::Warning, "Login failed", "Please fill in all the details", QMessageBox::Ok, &view);
    box.show();
    QApplication::processEvents();
    matchesGolden(box.grab(), "failure-box");
}

}  // namespace
}  // namespace quillon
