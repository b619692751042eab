// corvana-shell-command as the menu starts it: a process with the user's
// settings written by the agent's own settings code, the extension's marker
// files, and a stand-in "xdg-open" first in PATH that records the address.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/ProcessRunner.h"
#include "settings/SettingHelper.h"
#include "settings/SettingsFixture.h"
#include "settings/WindowsSettingsHelper.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using H = SettingHelper;
using testing::readFile;
using testing::scaled;
using testing::writeFile;

class ShellCommandProgram : public testing::SettingsFixture {
  protected:
    void SetUp() override {
        H::restoreInitialValues();
        ASSERT_TRUE(WindowsSettingsHelper::initiateSettings());
        H::setCloudName(Text("acme & co"));
        H::setUserName(Text("bob@acme"));
        H::setCorvanaSyncFolder(Text(fake.home + "/Corvana"));
        H::setCurrentCloudIpAddress(Text("10.3.3.3"));
        ASSERT_TRUE(H::applyChangesToSharedPreferences(true));
        writeFile(settings() / "CorvanaFolderPath.txt", fake.home);
        writeFile(bin() / "xdg-open",
                  "#!/bin/sh\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\n"
                  "mv \"$0.tmp\" \"$0.args\"\n");
        fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
        writeFile(bin() / "notify-send",
                  "#!/bin/sh\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\n"
                  "mv \"$0.tmp\" \"$0.args\"\n");
        fs::permissions(bin() / "notify-send", fs::perms::owner_all);
    }
    fs::path notified() const { return bin() / "notify-send.args"; }

    // The desktop notification's words, once it was sent (empty when none
    // came within the bound).
    std::string awaitNotification() {
        const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(10000));
        while (!fs::exists(notified()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(notified())) return {};
        std::string words = readFile(notified());
        fs::remove(notified());
        return words;
    }
    fs::path settings() const { return fs::path(fake.appData) / "Corvana" / "Quillon" / "settings"; }
    fs::path bin() const { return dir / "bin"; }
    fs::path opened() const { return bin() / "xdg-open.args"; }

    // Runs the program with a clean environment; the opener's words (empty
    // when it was not started within the bound).
    platform::ProcessOutcome run(const std::vector<std::string>& words, bool expectOpen) {
        fs::remove(opened());
        platform::ProcessSpec spec;
        spec.argv = {"/usr/bin/env",
                     "-i",
                     "HOME=" + fake.home,
                     "XDG_DATA_HOME=" + fake.appData,
                     "PATH=" + bin().string() + ":/usr/bin:/bin",
                     std::string(PropertyHelperEnv) + "=" + fake.env[PropertyHelperEnv],
                     std::string(QN_SHELL_DIR) + "/corvana-shell-command"};
        spec.argv.insert(spec.argv.end(), words.begin(), words.end());
        spec.limits.total = scaled(std::chrono::milliseconds(20000));
        platform::ProcessOutcome outcome = platform::runProcess(spec);
        openedWords.clear();
        // The opener is started, not waited for: wait for its record, or
        // for a short while when none is expected.
        const auto deadline =
            std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(expectOpen ? 10000 : 300));
        while (!fs::exists(opened()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (fs::exists(opened())) {
            std::istringstream in(readFile(opened()));
            for (std::string line; std::getline(in, line);) openedWords.push_back(line);
        }
        return outcome;
    }

    std::vector<std::string> openedWords;
};

TEST_F(ShellCommandProgram, EachCommandOpensItsPageWithThePathInsideTheSyncFolder) {
    const std::string portal = "https://10.3.3.3/portal/auth?c=acme+%26+co&u=bob%40acme&t=null&url=";
    writeFile(settings() / "fileClickedIn.txt", fake.home + "/Corvana/a b/\xc3\xbc.txt");
    writeFile(settings() / "backGrndClickedIn.txt", fake.home + "/Corvana/docs");
    struct Case {
        std::vector<std::string> words;
        std::string address;
    };
    const std::vector<Case> cases = {
        {{"launch_portal"}, portal + "files&param="},
        {{"show_website"}, portal + "files&param=a+b%2F%C3%BC.txt"},
        {{"share_link"}, portal + "files&param=a+b%2F%C3%BC.txt"},
        {{"show_versions"}, portal + "files&param=a+b%2F%C3%BC.txt"},
        {{"search_folder", "1"}, portal + "search&param=a+b%2F%C3%BC.txt"},
        {{"search_folder", "2"}, portal + "search&param=docs"},
        {{"goto_corvanasys"}, "https://www.corvana.example.invalid"},
    };
    for (const Case& c : cases) {
        const platform::ProcessOutcome outcome = run(c.words, true);
        EXPECT_TRUE(outcome.succeeded()) << c.words[0] << ": " << outcome.errorOutput;
        EXPECT_EQ(openedWords, std::vector<std::string>{c.address}) << c.words[0];
        // The address holds the portal token: it is never printed.
        EXPECT_EQ(outcome.standardOutput + outcome.errorOutput, "") << c.words[0];
    }
    // A search of the sync folder itself names it as the tray's "Search" does.
    for (const std::string& root : {fake.home + "/Corvana", fake.home + "/Corvana/"}) {
        writeFile(settings() / "backGrndClickedIn.txt", root);
        ASSERT_TRUE(run({"search_folder", "2"}, true).succeeded());
        EXPECT_EQ(openedWords, std::vector<std::string>{portal + "search&param=Corvana"}) << root;
    }
}

TEST_F(ShellCommandProgram, TheAgentsCurrentAddressAndPortWinAndLongOrOddPathsGoWhole) {
    H::setCurrentCloudIpAddress(Text("cloud.acme.example"));
    H::setCurrentHttpsPort(Text("8443"));
    ASSERT_TRUE(H::applyChangesForIpSettings());
    const std::string name = std::string(5000, 'n') + " \xff\xfe";
    writeFile(settings() / "fileClickedIn.txt", fake.home + "/Corvana/" + name);
    ASSERT_TRUE(run({"show_website"}, true).succeeded());
    ASSERT_EQ(openedWords.size(), 1u);
    EXPECT_EQ(openedWords[0],
              "https://cloud.acme.example:8443/portal/auth?c=acme+%26+co&u=bob%40acme&t=null&url=files"
              "&param=" +
                  std::string(5000, 'n') + "+%FF%FE");
}

TEST_F(ShellCommandProgram, BadInputOpensNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::function<void()> before;
        int exitCode;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no word", {}, [] {}, 2, "unknown command"},
        {"an unknown word", {"rm -rf /"}, [] {}, 2, "unknown command"},
        {"a word in another case", {"Launch_Portal"}, [] {}, 2, "unknown command"},
        {"no cloud address",
         {"launch_portal"},
         [] {
             H::setCurrentCloudIpAddress(Text());
             EXPECT_TRUE(H::applyChangesToSharedPreferences(true));
         },
         1,
         "no address"},
        {"no user settings",
         {"launch_portal"},
         [this] { fs::remove(settings() / "usersettings"); },
         1,
         "the settings cannot be read"},
        {"settings of another key",
         {"launch_portal"},
         [this] { writeFile(settings() / "usersettings", "garbage"); },
         1,
         "the settings cannot be read"},
    };
    for (const Case& c : cases) {
        H::setCurrentCloudIpAddress(Text("10.3.3.3"));
        ASSERT_TRUE(H::applyChangesToSharedPreferences(true)) << c.name;
        c.before();
        const platform::ProcessOutcome outcome = run(c.words, false);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.name;
        EXPECT_NE(outcome.errorOutput.find(c.message), std::string::npos) << c.name << ": " << outcome.errorOutput;
        EXPECT_TRUE(openedWords.empty()) << c.name;
        // The user, who sees no error output, is told on the desktop.
        const std::string told = awaitNotification();
        EXPECT_TRUE(told.starts_with(std::string("--app-name=Corvana\nCorvana\nThe Corvana page cannot be opened: ") +
                                     c.message))
            << c.name << ": " << told;
    }
    // Without a home the program has no data folder.
    platform::ProcessSpec spec;
    spec.argv = {"/usr/bin/env", "-i", std::string(QN_SHELL_DIR) + "/corvana-shell-command", "launch_portal"};
    const platform::ProcessOutcome outcome = platform::runProcess(spec);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.errorOutput.find("no data folder"), std::string::npos) << outcome.errorOutput;
}

}  // namespace
}  // namespace quillon
