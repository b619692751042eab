// The login window offscreen: typed limits, Enter, tab order, a preset cloud
// name, the "Login failed" box and the close question (boxes answered by a
// timer), and the window's end when the agent ends.

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "MessageBoxAnswer.h"
#include "QtTestWindow.h"
#include "model/PropertyHelper.h"
#include "platform/FakePlatform.h"
#include "settings/SettingHelper.h"
#include "status/UiDispatcher.h"
#include "support/TimeScale.h"
#include "windows/QtUiDispatcher.h"
#include "windows/RegistrationView.h"

namespace quillon {
namespace {

// Operates the login window as a user would, with key events, button presses and close requests,
// and checks what it shows and reports. Message boxes run their own event loop and block the
// caller, so a test arms the answer before the action that opens the box. The launcher is replaced
// by callbacks that record exit codes and directory refreshes. The last test ends the window from
// a second thread while the main thread is inside the window's event loop.
void press(QWidget* widget, int key, const QString& text = {}) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &up);
}

// Sends one key press and release for each character, so the field's own input limits apply just
// as with a keyboard. The field inserts the event's text, not its key code.
void type(QLineEdit* field, const QString& text) {
    for (const QChar c : text) press(field, c.unicode(), QString(c));
}

// Presses `button` in the box that opens next and keeps what it showed.
class RegistrationWindow : public ::testing::Test {
  protected:
    // The host name is longer than the 20 characters the device field shows, and
    // "Connect-to-Vault" ends in a blank so that the headings can be checked for exact spacing.
    RegistrationWindow() {
        testing::offscreenApplication();
        fake.host = "a-very-long-host-name-of-this-computer";
        whiteLabel = WhiteLabel::fromProperties({{"App-Name", "Corvana"},
                                                 {"Connect-to-Vault", "Login Credentials "},
                                                 {"Exit-Msg-Label", "Are you sure you want to exit the Application?"}});
    }
    // The callbacks write to this fixture's members, so a link must not be used after the test has
    // ended. exit only records its code, and the test process goes on.
    RegistrationLauncherLink link() {
        RegistrationLauncherLink l;
        l.silent = [] { return false; };
        l.exit = [this](int code) { exits.push_back(code); };
        l.refreshDirectory = [this] { ++refreshes; };
        return l;
    }

    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    // Refers to fake, so it is declared after it and is destroyed before it.
    platform::ScopedPlatform scoped{fake};
    WhiteLabel whiteLabel;
    // Enough for the tests that need no task from another thread. The test of the agent's end uses
    // a QtUiDispatcher instead.
    std::shared_ptr<EventLoopDispatcher> ui = std::make_shared<EventLoopDispatcher>();
    std::vector<int> exits;
    int refreshes = 0;
};

TEST_F(RegistrationWindow, FieldsTakeTheirLimitsAndTheHostNameIsCut) {
    RegistrationView view(ui, whiteLabel, link());
    // Six characters more than the cloud field takes; the user and password fields are given five
    // more than their 20.
    type(view.cloudField(), QString(70, 'c'));
    type(view.userField(), QString(25, 'u'));
    type(view.passwordField(), QString(25, 'p'));
    EXPECT_EQ(view.cloudField()->text(), QString(64, 'c'));
    EXPECT_EQ(view.userField()->text(), QString(20, 'u'));
    EXPECT_EQ(view.passwordField()->text(), QString(20, 'p'));
    EXPECT_EQ(view.passwordField()->echoMode(), QLineEdit::Password);
    // Pasted (set) texts are cut as well.
    view.userField()->setText(QString(30, 'x'));
    EXPECT_EQ(view.userField()->text(), QString(20, 'x'));
    // The first 20 characters of the host name. The field is for information only and therefore
    // disabled.
    EXPECT_EQ(view.deviceField()->text().toStdString(), "a-very-long-host-nam");
    EXPECT_FALSE(view.deviceField()->isEnabled());
    // The heading starts with six extra blanks, which disappear after a failed login attempt.
    EXPECT_EQ(view.heading()->text().toStdString(), "      Login Credentials ");
    EXPECT_EQ(view.loginButton()->text().toStdString(), " Login ");
    EXPECT_EQ(view.windowTitle().toStdString(), "Corvana");
}

// Fields that hold only blanks count as not filled in. Enter in the password field acts like the
// login button, and the refusal comes before any registration object is made.
TEST_F(RegistrationWindow, EnterWithBlanksOnlyGivesLoginFailedAndTheHeadingWithoutBlanks) {
    RegistrationView view(ui, whiteLabel, link());
    view.show();
    type(view.cloudField(), "   ");
    type(view.userField(), "  ");
    type(view.passwordField(), " ");
    testing::BoxAnswer answer;
    answer.press(QMessageBox::Ok);
    // Returns only after the box has been answered, so its texts can be checked straight away.
    press(view.passwordField(), Qt::Key_Return, "\r");
    EXPECT_EQ(answer.title.toStdString(), "Login failed");
    EXPECT_EQ(answer.text.toStdString(), "Please fill in all the details");
    EXPECT_EQ(view.heading()->text().toStdString(), "Login Credentials ");
    EXPECT_TRUE(view.loginButton()->isEnabled());
    EXPECT_FALSE(view.registration());
}

TEST_F(RegistrationWindow, TabOrderSkipsTheComputerNameAndTheHelpLink) {
    RegistrationView view(ui, whiteLabel, link());
    std::vector<QWidget*> order;
    // The focus chain is a ring, so the walk ends when it is back at the cloud field, which is why
    // that field is not in the expected list.
    for (QWidget* w = view.cloudField()->nextInFocusChain(); w != view.cloudField(); w = w->nextInFocusChain()) {
        // The chain also holds disabled widgets and ones that Tab does not stop at, so these are
        // left out to get the order a user meets.
        if (w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && w->window() == &view) order.push_back(w);
    }
    const std::vector<QWidget*> expected = {view.userField(), view.passwordField(), view.loginButton()};
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(view.loginButton()->isDefault());
}

TEST_F(RegistrationWindow, PresetCloudNameIsShownAndDisabled) {
    // The name comes from the profile, so the field shows it and does not let the user change it.
    WhiteLabel preset = WhiteLabel::fromProperties({{"Cloud-Name", "acme"}, {"Connect-to-Vault", "Login"}});
    RegistrationView view(ui, preset, link());
    EXPECT_EQ(view.cloudField()->text().toStdString(), "acme");
    EXPECT_FALSE(view.cloudField()->isEnabled());
}

TEST_F(RegistrationWindow, AnUnreadableSettingsFileIsNamedAboveTheForm) {
    {
        // Without a recorded problem there is no label at all, not an empty one.
        RegistrationView view(ui, whiteLabel, link());
        EXPECT_EQ(view.settingsProblem(), nullptr);
    }
    SettingHelper::setUnreadableUserSettings(Text("/home/u/.local/share/Corvana/Quillon/settings/usersettings"));
    RegistrationView view(ui, whiteLabel, link());
    // The path is shared by the whole process, so it is cleared at once. The window has taken its
    // text while being built and keeps it.
    SettingHelper::setUnreadableUserSettings(std::nullopt);
    ASSERT_NE(view.settingsProblem(), nullptr);
    EXPECT_EQ(view.settingsProblem()->text().toStdString(),
              "The settings file /home/u/.local/share/Corvana/Quillon/settings/usersettings cannot be read. Log in "
              "to register this device again; its local data is kept until then.");
    // Logging in again is the way out of this state, so the form must remain usable.
    EXPECT_TRUE(view.loginButton()->isEnabled());
}

TEST_F(RegistrationWindow, CloseAsksAndOnlyYesEndsTheProcessWithZero) {
    RegistrationView view(ui, whiteLabel, link());
    view.show();
    testing::BoxAnswer answer;
    answer.press(QMessageBox::No);
    // Returns after the question is answered. "No" leaves the window visible and reports no exit.
    view.close();
    EXPECT_EQ(answer.title.toStdString(), "Confirm Exit");
    EXPECT_EQ(answer.text.toStdString(), "Are you sure you want to exit the Application?");
    EXPECT_TRUE(view.isVisible());
    EXPECT_TRUE(exits.empty());

    answer.press(QMessageBox::Yes);
    view.close();
    EXPECT_TRUE(view.disposed());
    // A confirmed close refreshes the directory once and reports exit code 0 once.
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(exits, (std::vector<int>{0}));
}

// The registration window on screen, null when none is.
RegistrationView* shownWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // The list of top-level widgets also holds hidden windows and message boxes, so both the
        // type and the visibility are checked.
        if (auto* view = dynamic_cast<RegistrationView*>(widget); view != nullptr && view->isVisible()) return view;
    }
    return nullptr;
}

// The agent can end at three moments, and each time loadRegistrationUI() must return without an
// answer from the user. The thread that ends the window is joined on the main thread, so
// endRegistrationUI() must not wait for the main thread, or both would block.
TEST_F(RegistrationWindow, TheAgentsEndClosesTheWindowFromAnotherThreadWithoutItsQuestion) {
    enum class When { BeforeItOpens, WhileItShows, WhileTheCloseQuestionIsOpen };
    const struct {
        const char* name;
        When when;
    } cases[] = {
        {"before it opens", When::BeforeItOpens},
        {"while it shows", When::WhileItShows},
        {"while the close question is open", When::WhileTheCloseQuestionIsOpen},
    };
    auto qtUi = std::make_shared<QtUiDispatcher>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exits.clear();
        refreshes = 0;
        // A new seam for each case, so that an end requested earlier does not carry over to the
        // next window.
        QtRegistrationSeam seam(qtUi);
        seam.attach(link());
        // The signal thread's call.
        auto endFromAnotherThread = [&seam] { std::thread([&seam] { seam.endRegistrationUI(); }).join(); };
        bool questionWasOpen = false;
        switch (c.when) {
            case When::BeforeItOpens:
                // No window exists yet, so the seam has to remember the request until
                // loadRegistrationUI() is called.
                endFromAnotherThread();
                break;
            case When::WhileItShows:
                // The timer fires only once an event loop runs, which is inside
                // loadRegistrationUI().
                QTimer::singleShot(0, endFromAnotherThread);
                break;
            case When::WhileTheCloseQuestionIsOpen:
                // The close button's question runs its own loop; the end
                // arrives inside it.
                QTimer::singleShot(0, [] {
                    if (RegistrationView* view = shownWindow()) view->close();
                });
                // Queued after the timer that closes the window. close() blocks in the question's
                // loop, and this one fires inside that loop.
                QTimer::singleShot(0, [&] {
                    // Noted before the end is requested, because the question is expected to be
                    // gone afterwards.
                    questionWasOpen = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
                    endFromAnotherThread();
                });
                break;
        }
        // Set by the watchdog, which closes a window that stays open so that the case fails
        // instead of hanging.
        bool timedOut = false;
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [&timedOut] {
            timedOut = true;
            if (RegistrationView* view = shownWindow()) view->closeAsTheAgentEnds();
        });
        watchdog.start(testing::scaled(std::chrono::milliseconds(20000)));

        // Blocks until the window has ended, so all the timers above must be started before it.
        seam.loadRegistrationUI();
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(shownWindow(), nullptr);
        // The process is ended by the launcher, not by the window's own exit.
        EXPECT_TRUE(exits.empty());
        EXPECT_EQ(refreshes, 0);
        // Makes sure the third case really met an open question, and that the other two did not.
        EXPECT_EQ(questionWasOpen, c.when == When::WhileTheCloseQuestionIsOpen);
    }
}

}  // namespace
}  // namespace quillon
