// The login form's logic with a recording view and message service.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/MessageService.h"
#include "agent/RegistrationForm.h"

namespace quillon {
namespace {

// Drives RegistrationForm without a real window: the view and the message service write down what
// they are told, and the hooks append to lists instead of starting a run or ending the process. A
// test builds a Fixture, calls login or closeRequested, and then compares what was recorded. The
// silent hook decides which of the two start hooks a login can reach. View calls share one list,
// so their order is checked along with their content.
struct RecordingView final : RegistrationFormView {
    std::vector<std::string> calls;
    void setLoginEnabled(bool enabled) override { calls.push_back(enabled ? "enable" : "disable"); }
    void setHeading(const std::string& text) override { calls.push_back("heading:" + text); }
    void disposeRegistrationUI() override { calls.push_back("dispose"); }
};

// The form must stay the last member: members are initialised in declaration order, and it is
// built from the view, messages and label above it. The hooks capture this, so a Fixture has to be
// used where it was built; in a copy they would still write to the first one.
struct Fixture {
    RecordingView view;
    RecordingMessageService messages;
    WhiteLabel whiteLabel = WhiteLabel::fromProperties({{"Connect-to-Vault", "Login Credentials "},
                                                        {"Connecting-Label", "Connecting to Corvana Installation ..."},
                                                        {"Exit-Msg-Label", "Really exit?"}});
    // Read through the hook when the form asks, so a test can set it after the form is built.
    bool silent = false;
    std::vector<RegistrationEntries> started;
    std::vector<RegistrationEntries> startedSilent;
    // Refresh and exit go into the same list so that their order can be compared.
    std::vector<std::string> ends;
    RegistrationForm form{view, messages, whiteLabel,
                          RegistrationForm::Hooks{
                              [this] { return silent; },
                              [this](const RegistrationEntries& e) { started.push_back(e); },
                              [this](const RegistrationEntries& e) { startedSilent.push_back(e); },
                              [this] { ends.push_back("refresh"); },
                              [this](int code) { ends.push_back("exit " + std::to_string(code)); },
                          }};
};

TEST(RegistrationForm, FieldLimitsCountCharactersAndCutLongerTexts) {
    EXPECT_EQ(RegistrationForm::limited(std::string(21, 'h'), 20), std::string(20, 'h'));
    EXPECT_EQ(RegistrationForm::limited(std::string(20, 'h'), 20), std::string(20, 'h'));
    EXPECT_EQ(RegistrationForm::limited(std::string(65, 'c'), 64), std::string(64, 'c'));
    // "ö" is two bytes and one character: 20 characters stay whole.
    const std::string umlauts = "Pa55 wörd-ääääääääää";  // 20 characters
    // The text is 20 characters but 31 bytes. A limit counted in bytes would stop inside the fifth
    // "ä" of the final run; counted in characters, just the added "x" goes.
    EXPECT_EQ(RegistrationForm::limited(umlauts + "x", 20), umlauts);
}

TEST(RegistrationForm, BlankOrMissingEntriesGiveTheLoginFailedBoxAndTheHeadingWithoutIndent) {
    // Each row spoils one entry, in the order cloud, user, password, device, so every check has to
    // work by itself. Spaces and tabs alone count as blank.
    const std::vector<RegistrationEntries> bad = {
        {"   ", "alice", "pw", "host"},
        {"acme", "\t ", "pw", "host"},
        {"acme", "alice", "  ", "host"},
        {"acme", "alice", "pw", ""},
    };
    for (const auto& entries : bad) {
        Fixture f;
        f.form.login(entries);
        EXPECT_TRUE(f.started.empty());
        ASSERT_EQ(f.messages.boxes().size(), 1u);
        EXPECT_EQ(f.messages.boxes()[0],
                  (RecordingMessageService::Box{RecordingMessageService::Kind::Warning, "Login failed",
                                                "Please fill in all the details"}));
        // Login is enabled again for another try, and the heading is emptied before it is set.
        EXPECT_EQ(f.view.calls, (std::vector<std::string>{"enable", "heading:", "heading:Login Credentials "}));
    }
    Fixture f;
    // The opening heading has six spaces in front that the heading after a failed login lacks.
    EXPECT_EQ(f.form.openingHeading(), "      Login Credentials ");
}

TEST(RegistrationForm, AcceptedLoginStartsOneRunWithTrimmedEntriesAndDisablesLogin) {
    Fixture f;
    f.form.login({" acme ", " alice", "Pa55 wörd", "averyveryverylonghostname"});
    ASSERT_EQ(f.started.size(), 1u);
    EXPECT_EQ(f.started[0].cloudName, "acme");
    EXPECT_EQ(f.started[0].userName, "alice");
    EXPECT_EQ(f.started[0].password, "Pa55 wörd");
    // The device name is cut to 20 characters: the 25 of "averyveryverylonghostname" lose "tname".
    EXPECT_EQ(f.started[0].deviceName, "averyveryverylonghos");
    EXPECT_TRUE(f.messages.boxes().empty());
    EXPECT_EQ(f.view.calls,
              (std::vector<std::string>{"disable", "heading:", "heading:Connecting to Corvana Installation ..."}));
}

TEST(RegistrationForm, SilentLoginStartsTheSilentRunWithoutPasswordCheckAndAlwaysDisposesTheWindow) {
    struct Case {
        RegistrationEntries entries;
        bool starts;
    };
    // Cloud, user and device must still be non-blank here, and a row that lacks one starts
    // nothing.
    const Case cases[] = {
        {{" acme ", " alice ", "", " host "}, true},  // the password may be empty
        {{"acme", "", "pw", "host"}, false},
        {{"", "alice", "pw", "host"}, false},
        {{"acme", "alice", "pw", "  "}, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.silent = true;
        f.form.login(c.entries);
        EXPECT_TRUE(f.started.empty());
        EXPECT_EQ(f.startedSilent.size(), c.starts ? 1u : 0u);
        if (c.starts) {
            EXPECT_EQ(f.startedSilent[0].cloudName, "acme");
            EXPECT_EQ(f.startedSilent[0].deviceName, "host");
        }
        EXPECT_TRUE(f.messages.boxes().empty());
        // The window goes whether or not a run starts, and a refused silent login shows no box, so
        // the expected calls are the same for all rows.
        EXPECT_EQ(f.view.calls, std::vector<std::string>{"dispose"});
    }
}

TEST(RegistrationForm, CloseAsksAndOnlyYesDisposesRefreshesAndExitsZero) {
    Fixture f;
    // Answering no must leave everything as it was: no view call, no refresh, no exit.
    f.messages.setAnswer(false);
    EXPECT_FALSE(f.form.closeRequested());
    EXPECT_TRUE(f.view.calls.empty());
    EXPECT_TRUE(f.ends.empty());
    f.messages.setAnswer(true);
    EXPECT_TRUE(f.form.closeRequested());
    EXPECT_EQ(f.view.calls, std::vector<std::string>{"dispose"});
    // Refresh has to come before exit, as the exit hook may be the last thing a process runs.
    EXPECT_EQ(f.ends, (std::vector<std::string>{"refresh", "exit 0"}));
    const RecordingMessageService::Box question{RecordingMessageService::Kind::Question, "Confirm Exit",
                                                "Really exit?"};
    // Both close requests ask, so the question is recorded twice, once for each answer.
    EXPECT_EQ(f.messages.boxes(), (std::vector<RecordingMessageService::Box>{question, question}));
}

}  // namespace
}  // namespace quillon
