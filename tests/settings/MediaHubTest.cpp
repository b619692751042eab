/*
 * Checks how the media hub share is mounted, found and unmounted through the gio command, without
 * starting a real process. A test queues the results in FakeRunner, calls WindowsSettingsHelper,
 * and then compares the recorded commands and inputs, the settings and the logs. Queued results
 * are used up in call order, so a script must follow the helper's sequence: the listing of
 * existing mounts first, then one or two mount attempts. The runner and the settings are static
 * state, so the fixture sets them up for each test and takes the runner out afterwards.
 */
#include <deque>

#include "SettingsFixture.h"
#include "settings/SharedPreferences.h"
#include "settings/WindowsSettingsHelper.h"

namespace quillon {
namespace {

using H = SettingHelper;
using W = WindowsSettingsHelper;
using platform::ProcessResult;
using platform::ProcessRunner;

// Answers runs from a script and records every command and its input.
class FakeRunner final : public ProcessRunner {
  public:
    // The command is recorded before the possible throw, so an attempt that fails to start is
    // counted too. With an empty script the answer is exit code 0 and no output, so a forgotten
    // entry looks like a success.
    ProcessResult run(const std::vector<std::string>& command, const std::string& standardInput) override {
        runs.push_back(command);
        inputs.push_back(standardInput);
        if (failToStart) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "gio");
        ProcessResult r = script.empty() ? ProcessResult{0, "", ""} : script.front();
        if (!script.empty()) script.pop_front();
        return r;
    }
    // Nothing is returned to the caller here, so these commands take no entry from the script.
    // Unmounts arrive this way.
    void start(const std::vector<std::string>& command) override { started.push_back(command); }

    // Searches for the text inside each argument of both lists, so a password embedded in a longer
    // address would be found as well.
    bool anyArgumentHolds(const std::string& text) const {
        for (const auto* list : {&runs, &started}) {
            for (const auto& argv : *list) {
                for (const auto& arg : argv) {
                    if (arg.find(text) != std::string::npos) return true;
                }
            }
        }
        return false;
    }

    // Unused answers stay queued for the next run, so a test that leaves some must assign a new
    // script.
    std::deque<ProcessResult> script;
    std::vector<std::vector<std::string>> runs, started;
    std::vector<std::string> inputs;
    bool failToStart = false;
};

class MediaHubTest : public testing::SettingsFixture {
  protected:
    // The cloud name and current address are set again after the reset, so the expected addresses
    // hold whatever the reset does to them. The public address differs from the current one on
    // purpose, which keeps the port out of play until a test makes them equal.
    void SetUp() override {
        testing::SettingsFixture::SetUp();
        W::setProcessRunner(runner);
        H::setCloudName(Text("acme"));
        H::setCurrentCloudIpAddress(Text("10.0.0.5"));
        H::setPublicIpAddress(Text("203.0.113.5"));
        ASSERT_TRUE(H::resetSharedPreferences());
        H::setCloudName(Text("acme"));
        H::setCurrentCloudIpAddress(Text("10.0.0.5"));
    }
    void TearDown() override { W::setProcessRunner(nullptr); }

    static ProcessResult listing(std::string out) { return {0, std::move(out), ""}; }

    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
};

TEST_F(MediaHubTest, ASuccessfulMountRecordsTheShareAndSavesTheSettings) {
    // The first answer is for the listing, the second for the mount. Exit code 0 alone marks
    // success, although the output holds prompts.
    runner->script = {listing(""), {0, "Authentication Required\nUser [alice]: Password: \n", ""}};
    NetworkDriveTo result = W::mapWebDAVasNetworkDrive(Text("bob"), Text("s3cr3t-pw"), std::nullopt);
    ASSERT_EQ(runner->runs.size(), 2u);
    EXPECT_EQ(runner->runs[0], (std::vector<std::string>{"gio", "mount", "-l"}));
    EXPECT_EQ(runner->runs[1], (std::vector<std::string>{"gio", "mount", "dav://10.0.0.5/acme/mediahub/"}));
    // The user name and password are sent as one line each on standard input, in the order of the
    // prompts.
    EXPECT_EQ(runner->inputs[1], "bob\ns3cr3t-pw\n");
    EXPECT_FALSE(runner->anyArgumentHolds("s3cr3t-pw")) << "the password never goes on a command line";
    EXPECT_TRUE(result.status);
    EXPECT_EQ(result.errorMessage, "");
    EXPECT_EQ(H::getWebdevDrive(), "dav://10.0.0.5/acme/mediahub/");
    EXPECT_EQ(H::getMediaUserName(), "bob");
    EXPECT_EQ(H::getMediaPassword(), "s3cr3t-pw");
    EXPECT_TRUE(logs.contains("Media Hub successfully Enabled"));
    EXPECT_TRUE(logs.contains("Selected webdevDriveLetter: dav://10.0.0.5/acme/mediahub/"));
    EXPECT_FALSE(logs.containsFragment("s3cr3t-pw")) << "the password is masked in the logs";
    // Reads the file again through a new object, so the values must have been saved and not just
    // set in memory.
    SettingsMap saved = SharedPreferences(userFile()).readAllData();
    EXPECT_EQ(saved["mediaHub"], "true");
    EXPECT_EQ(saved["mediaHubDrive"], "dav://10.0.0.5/acme/mediahub/");
}

TEST_F(MediaHubTest, ErrorOutputTable) {
    struct Case {
        const char* name;
        std::string errorOutput;
        std::string message;
    };
    // The first two messages are recognised by their text and replace the whole output, so "more"
    // is dropped; a blank line in front does no harm. Other text is kept line by line without
    // blank lines, and each line gets a line break: "first problem\n\nsecond problem" becomes
    // "first problem\nsecond problem\n".
    const std::vector<Case> cases = {
        {"refused login, further lines dropped", "gio: dav://10.0.0.5/acme/mediahub/: HTTP Error: Unauthorized\nmore\n",
         W::MEDIA_HUB_UNAUTHORIZED_MESSAGE},
        {"server cannot be reached", "\ngio: dav://10.0.0.5/acme/mediahub/: Could not connect to 10.0.0.5\n",
         W::MEDIAHUB_CONNECTION_ERROR_MESSAGE},
        {"unknown lines each end in a line break", "first problem\n\nsecond problem",
         "first problem\nsecond problem\n"},
        {"no error output", "", ""},
    };
    for (const auto& c : cases) {
        runner->script = {{2, "", c.errorOutput}};
        // mapNetworkDrive makes no listing run, so the single scripted answer goes to the mount
        // itself.
        NetworkDriveTo result = W::mapNetworkDrive(Text("bob"), Text("pw-1234"), Text("*"), std::nullopt);
        EXPECT_EQ(result.errorMessage, c.message) << c.name;
        EXPECT_FALSE(result.status) << c.name;
    }
    EXPECT_EQ(H::getWebdevDrive(), std::nullopt);
}

TEST_F(MediaHubTest, OnlyAPortGivesASecondAttempt) {
    runner->script = {{2, "", "first\n"}};
    W::mapNetworkDrive(Text("bob"), Text("pw-1234"), Text("*"), std::nullopt);
    EXPECT_EQ(runner->runs.size(), 1u);

    runner->runs.clear();
    // The port is used only when the current address is the public one, so both are made equal
    // here.
    H::setPublicIpAddress(Text("10.0.0.5"));
    H::setHttpPort(Text("8080"));
    // The listing succeeds, the mount without a port fails and the one with port 8080 succeeds,
    // which makes three runs. The address that worked is the one stored as the drive.
    runner->script = {listing(""), {2, "", "first\n"}, {0, "", ""}};
    NetworkDriveTo result = W::mapWebDAVasNetworkDrive(Text("bob"), Text("pw-1234"), std::nullopt);
    ASSERT_EQ(runner->runs.size(), 3u);
    EXPECT_EQ(runner->runs[2].back(), "dav://10.0.0.5:8080/acme/mediahub/");
    EXPECT_TRUE(result.status);
    EXPECT_EQ(H::getWebdevDrive(), "dav://10.0.0.5:8080/acme/mediahub/");
}

TEST_F(MediaHubTest, ThePortIsUsedOnlyForThePublicAddress) {
    H::setHttpPort(Text("8080"));  // current address 10.0.0.5 is not the public one
    runner->script = {listing(""), {2, "", ""}};
    W::mapWebDAVasNetworkDrive(Text("bob"), Text("pw-1234"), std::nullopt);
    // One listing and one mount: the failed attempt is not repeated, because the port does not
    // apply to this address.
    EXPECT_EQ(runner->runs.size(), 2u);
    // shareAddress adds whatever port it is given. Whether the port applies is decided before the
    // call.
    EXPECT_EQ(W::shareAddress(8080), "http://10.0.0.5:8080/acme/mediahub/");
    EXPECT_EQ(W::shareAddress(std::nullopt), "http://10.0.0.5/acme/mediahub/");
}

TEST_F(MediaHubTest, EarlierMountsOfThisCloudAreRemoved) {
    // The match is on the whole path part "/acme/mediahub/", so "otheracme" is left mounted. Host
    // and port do not matter: the mount on old:8080 belongs to the same cloud and is removed as
    // well.
    runner->script = {
        listing("Mount(0): mediahub on 10.0.0.5 -> dav://10.0.0.5/acme/mediahub/\n"
                "  Type: GDaemonMount\n"
                "Mount(1): mediahub on other -> dav://other/otheracme/mediahub/\n"
                "Mount(2): mediahub on old -> dav://old:8080/acme/mediahub/\n")};
    W::detectAndRemoveExistingNetworkDrives(std::nullopt);
    const std::vector<std::vector<std::string>> expected = {
        {"gio", "mount", "-u", "dav://10.0.0.5/acme/mediahub/"},
        {"gio", "mount", "-u", "dav://old:8080/acme/mediahub/"},
    };
    EXPECT_EQ(runner->started, expected);
    EXPECT_TRUE(logs.contains("MediaHub disconnect exec statement: gio mount -u dav://old:8080/acme/mediahub/"));
    EXPECT_FALSE(H::isMediaHubEnabled()) << "the settings are not changed";
}

TEST_F(MediaHubTest, AFailedListingIsRetriedOnlyWithAPort) {
    runner->script = {{1, "", ""}, listing("x -> dav://h/acme/mediahub/\n")};
    W::detectAndRemoveExistingNetworkDrives(std::nullopt);
    EXPECT_EQ(runner->runs.size(), 1u);
    EXPECT_TRUE(runner->started.empty());
    // Replaces the listing that the first call left unused; without this, the second call would
    // receive it as its first answer and never retry.
    runner->script = {{1, "", ""}, listing("x -> dav://h/acme/mediahub/\n")};
    W::detectAndRemoveExistingNetworkDrives(8080);
    // One run from the first call plus two from the second, since the runner keeps counting.
    EXPECT_EQ(runner->runs.size(), 3u);
    EXPECT_EQ(runner->started.size(), 1u);
}

TEST_F(MediaHubTest, MountedMeansAListingLineOfThisCloudsMediaHub) {
    struct Case {
        std::string listing;
        bool mounted;
    };
    const std::vector<Case> cases = {
        {"Mount(0): mediahub -> dav://10.0.0.5/acme/mediahub/\n", true},
        {"Mount(0): other -> dav://10.0.0.5/acme/documents/\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        runner->script = {listing(c.listing)};
        EXPECT_EQ(W::checkIfDriveIsMounted(), c.mounted) << c.listing;
    }
    // The start error must end in "not mounted" and not reach the caller.
    runner->failToStart = true;
    EXPECT_FALSE(W::checkIfDriveIsMounted());
}

TEST_F(MediaHubTest, DisconnectClearsTheStateAndSaves) {
    H::setWebdevDrive(Text("dav://10.0.0.5/acme/mediahub/"));
    H::setMediaHubEnabled(true);
    H::setMediaUserName(Text("bob"));
    W::dsconnectWebDAVasNetworkDrive();
    // The address to unmount comes from the stored drive, so it has to be read before the state is
    // cleared.
    EXPECT_EQ(runner->started,
              (std::vector<std::vector<std::string>>{{"gio", "mount", "-u", "dav://10.0.0.5/acme/mediahub/"}}));
    EXPECT_TRUE(logs.contains("Trying to disconnect from network drive"));
    EXPECT_EQ(H::getWebdevDrive(), std::nullopt);
    EXPECT_FALSE(H::isMediaHubEnabled());
    EXPECT_EQ(H::getMediaUserName(), "bob") << "credentials are kept";
    EXPECT_EQ(SharedPreferences(userFile()).readAllData()["mediaHub"], "false");
}

TEST_F(MediaHubTest, AToolThatCannotStartIsLoggedAndChangesNothing) {
    // Set before the attempt to show that a tool that cannot start leaves the flag alone. A true
    // status in the result therefore does not prove that this attempt mounted anything; the log
    // line is what shows the failure.
    H::setMediaHubEnabled(true);
    runner->failToStart = true;
    NetworkDriveTo result = W::mapNetworkDrive(Text("bob"), Text("pw-1234"), Text("*"), std::nullopt);
    EXPECT_TRUE(result.status) << "the flag as it is after the attempt";
    EXPECT_EQ(result.errorMessage, "");
    EXPECT_TRUE(logs.containsFragment(W::WEBDEV_ERROR));
}

}  // namespace
}  // namespace quillon
