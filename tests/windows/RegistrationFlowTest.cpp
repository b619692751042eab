// The login window offscreen against the test cloud: Login runs the
// registration on its own thread, the pages change on the main thread, and
// "Start Syncing" writes the settings and closes the window.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "QtTestWindow.h"
#include "TestCloudProfile.h"
#include "agent/MessageService.h"
#include "api/BaseAdapter.h"
#include "api/HttpClient.h"
#include "model/InstallSettings.h"
#include "settings/SettingsFixture.h"
#include "settings/WindowsSettingsHelper.h"
#include "support/FakeCloud.h"
#include "support/TimeScale.h"
#include "windows/QtUiDispatcher.h"
#include "windows/RegistrationView.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Runs the main thread's events until the condition holds or the bound passed.
template <class Condition>
bool spinUntil(Condition condition, std::chrono::milliseconds bound) {
    // The steady clock is not moved by changes of the system time, and scaled() stretches the
    // bound for slow runs.
    const auto end = std::chrono::steady_clock::now() + testing::scaled(bound);
    // The condition is tested before the time, so one that already holds succeeds even if the
    // bound has passed.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Page changes are posted to the main thread by the registration thread and run only while
        // events are processed here. A plain sleep would wait for them in vain.
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Sets up a login window's surroundings: a profile that points to the test cloud, the dispatcher
// for the main thread, and recorders in place of message boxes and the folder chooser.
class RegistrationFlow : public testing::SettingsFixture {
  protected:
    RegistrationFlow() {
        testing::offscreenApplication();
        fake.host = "PC-01";
    }
    void SetUp() override {
        SettingsFixture::SetUp();
        ui = std::make_shared<QtUiDispatcher>();
        // Shorter HTTP timeouts keep a stuck request well inside the 30 second waits of the tests.
        // They are defaults for the whole process, so TearDown restores them.
        HttpClient::setDefaultTimeouts(testing::scaled(2000ms), testing::scaled(2000ms));
        // Uses the fixture's directory, which is why the base class set-up has to run before it.
        auto profile = testing::profileOnTestCloud(dir, fake);
        ASSERT_TRUE(profile.has_value());
        whiteLabel = *profile;
    }
    // Takes back what applies to the whole process: timeouts, URL scheme and install settings.
    void TearDown() override {
        HttpClient::restoreDefaultTimeouts();
        BaseAdapter::resetSchemeForTesting();
        ::unsetenv(InstallSettings::PATH_ENV);
        // Comes after the variable is removed, because reloading earlier would still find the
        // test's path.
        InstallSettings::reload();
    }

    WhiteLabel whiteLabel;
    std::shared_ptr<QtUiDispatcher> ui;
    // The view gets only the addresses of these recorders. As fixture members they outlive the
    // view, which is a local of the test.
    RecordingMessageService messages;
    RecordingFolderChooser chooser;
};

TEST_F(RegistrationFlow, LoginReachesTheFolderPageAndStartSyncingClosesTheWindow) {
    RegistrationLauncherLink link;
    link.silent = [] { return false; };
    link.certName = [] { return std::string(); };
    RegistrationView view(ui, whiteLabel, link);
    view.setServices(&messages, &chooser);
    view.show();
    view.cloudField()->setText("acme");
    view.userField()->setText("alice");
    // The two bytes C3 B6 are one non-ASCII letter in UTF-8, so the login succeeds only if the
    // password keeps its encoding on the way to the cloud.
    view.passwordField()->setText(QString::fromUtf8("Pa55 w\xC3\xB6rd"));
    const auto started = std::chrono::steady_clock::now();
    view.loginButton()->click();
    // Checked before any event is processed: the click itself disables the button, so a second
    // login cannot start while the first is running.
    EXPECT_FALSE(view.loginButton()->isEnabled());
    EXPECT_EQ(view.heading()->text().toStdString(), whiteLabel.REGVIEWPROGRESS_CONNECTING_LABEL);
    // The field is null until the folder page is built, so this waits for the whole login. On a
    // timeout the message gives the number of boxes shown.
    ASSERT_TRUE(spinUntil([&] { return view.folderField() != nullptr; }, 30000ms)) << messages.boxes().size();
    const auto took = std::chrono::steady_clock::now() - started;
    std::cout << "login to folder page: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms\n";
    EXPECT_TRUE(messages.boxes().empty());
    EXPECT_EQ(view.pagePanel()->currentWidget(), view.folderField()->parentWidget()->parentWidget());
    EXPECT_EQ(view.folderField()->text().toStdString(), fake.home + "/Corvana");
    EXPECT_TRUE(view.loginButton()->isEnabled());
    EXPECT_EQ(view.loginButton()->text().toStdString(), "Start Syncing");

    view.browseButton()->click();  // cancelled: the home folder stays
    EXPECT_EQ(view.folderField()->text().toStdString(), fake.home + "/Corvana");
    // The same button now has the role "Start Syncing", and this click does its work before it
    // returns.
    view.loginButton()->click();
    EXPECT_TRUE(view.disposed());
    EXPECT_FALSE(view.isVisible());
    // The user settings are on disk by the time the window is gone.
    EXPECT_TRUE(std::filesystem::exists(userFile()));
    EXPECT_EQ(SettingHelper::getCorvanaSyncFolder(), Text(fake.home + "/Corvana"));
}

TEST_F(RegistrationFlow, RefusedLoginShowsTheBoxAndGivesTheFormBackForASecondLogin) {
    RegistrationLauncherLink link;
    link.silent = [] { return false; };
    RegistrationView view(ui, whiteLabel, link);
    view.setServices(&messages, &chooser);
    view.show();
    view.cloudField()->setText("acme");
    view.userField()->setText("alice");
    view.passwordField()->setText("wrong");
    // The second round shows that a refused login leaves nothing behind that blocks the next one.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        view.loginButton()->click();
        // The recorder keeps earlier boxes, so attempt 2 waits for two boxes and cannot pass on
        // the first one.
        ASSERT_TRUE(spinUntil([&] { return messages.boxes().size() == static_cast<std::size_t>(attempt); }, 30000ms));
        ASSERT_TRUE(spinUntil([&] { return view.loginButton()->isEnabled(); }, 5000ms));
        // The box is recorded before the form is back, so the page needs a wait of its own. The
        // result is ignored because the next check reports a page that never returned.
        spinUntil([&] { return view.pagePanel()->currentIndex() == 0; }, 5000ms);
        EXPECT_EQ(view.pagePanel()->currentIndex(), 0);
        EXPECT_EQ(messages.boxes().back().title, "Authentication Error: Invalid credentials");
        EXPECT_EQ(view.heading()->text().toStdString(), whiteLabel.REGVIEW_CONNECT_TO_LABEL);
    }
}

}  // namespace
}  // namespace quillon
