// corvana-shell-command as the menu starts it: a process with the user's
// settings written by the agent's own settings code, the extension's marker
// files, and a stand-in "xdg-open" first in PATH that records the address.
// The cloud address is a loopback port where nothing listens (no portal
// token: "null"), or the test cloud.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/ProcessRunner.h"
#include "settings/SettingHelper.h"
#include "settings/SettingsFixture.h"
#include "settings/WindowsSettingsHelper.h"
#include "support/FakeCloud.h"
#include "support/ForwardedAddress.h"
#include "support/LoopbackSocket.h"
#include "support/OtherUser.h"
#include "support/StandInOpener.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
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
        H::setCurrentCloudIpAddress(Text(nobody));
        ASSERT_TRUE(H::applyChangesToSharedPreferences(true));
        writeFile(settings() / "CorvanaFolderPath.txt", fake.home);
        writeFile(bin() / "xdg-open",
                  "#!/bin/sh\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\n"
                  "mv \"$0.tmp\" \"$0.args\"\n");
        stdfs::permissions(bin() / "xdg-open", stdfs::perms::owner_all);
        writeFile(bin() / "notify-send",
                  "#!/bin/sh\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\n"
                  "mv \"$0.tmp\" \"$0.args\"\n");
        stdfs::permissions(bin() / "notify-send", stdfs::perms::owner_all);
    }
    stdfs::path notified() const { return bin() / "notify-send.args"; }

    // A cloud address where nothing listens.
    const std::string nobody = "127.0.0.1:" + std::to_string(testing::closedLoopbackPort());

    // The desktop notification's words, once it was sent (empty when none
    // came within the bound).
    std::string awaitNotification(std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
        if (!testing::eventually([&] { return stdfs::exists(notified()); }, bound)) return {};
        std::string words = readFile(notified());
        stdfs::remove(notified());
        return words;
    }
    stdfs::path settings() const { return stdfs::path(fake.appData) / "Corvana" / "Quillon" / "settings"; }
    stdfs::path bin() const { return dir / "bin"; }
    stdfs::path opened() const { return bin() / "xdg-open.args"; }

    // Runs the program with a clean environment; the opener's words (empty
    // when it was not started within the bound).
    platform::ProcessOutcome run(const std::vector<std::string>& words, bool expectOpen) {
        stdfs::remove(opened());
        platform::ProcessSpec spec;
        spec.argv = {"/usr/bin/env",
                     "-i",
                     "HOME=" + fake.home,
                     "XDG_DATA_HOME=" + fake.appData,
                     "PATH=" + bin().string() + ":/usr/bin:/bin",
                     std::string(PropertyHelperEnv) + "=" + fake.env[PropertyHelperEnv]};
        spec.argv.insert(spec.argv.end(), extraEnv.begin(), extraEnv.end());
        spec.argv.push_back(std::string(QN_SHELL_DIR) + "/corvana-shell-command");
        spec.argv.insert(spec.argv.end(), words.begin(), words.end());
        spec.limits.total = scaled(std::chrono::milliseconds(20000));
        platform::ProcessOutcome outcome = platform::runProcess(spec);
        openedWords.clear();
        openerWords.clear();
        // The opener is started, not waited for: wait for its record, or
        // for a short while when none is expected.
        if (testing::eventually([&] { return stdfs::exists(opened()); },
                                std::chrono::milliseconds(expectOpen ? 10000 : 300))) {
            std::istringstream in(readFile(opened()));
            for (std::string line; std::getline(in, line);) {
                openerWords.push_back(line);
                openedWords.push_back(testing::forwardedAddress(line));
            }
        }
        return outcome;
    }

    // The opener's words as it got them, and where each leads the browser
    // (through a forwarding page).
    std::vector<std::string> openerWords;
    std::vector<std::string> openedWords;
    // More of the program's environment ("NAME=value").
    std::vector<std::string> extraEnv;
};

TEST_F(ShellCommandProgram, EachCommandOpensItsPageWithThePathInsideTheSyncFolder) {
    // The tray's encoding: every value percent-encoded, a blank as %20.
    const std::string portal = "https://" + nobody + "/portal/auth?c=acme%20%26%20co&u=bob%40acme&t=null&url=";
    writeFile(settings() / "fileClickedIn.txt", fake.home + "/Corvana/a b/\xc3\xbc.txt");
    writeFile(settings() / "backGrndClickedIn.txt", fake.home + "/Corvana/docs");
    struct Case {
        std::vector<std::string> words;
        std::string address;
    };
    const std::vector<Case> cases = {
        {{"launch_portal"}, portal + "files&param="},
        {{"show_website"}, portal + "files&param=a%20b%2F%C3%BC.txt"},
        {{"share_link"}, portal + "files&param=a%20b%2F%C3%BC.txt"},
        {{"show_versions"}, portal + "files&param=a%20b%2F%C3%BC.txt"},
        {{"search_folder", "1"}, portal + "search&param=a%20b%2F%C3%BC.txt"},
        {{"search_folder", "2"}, portal + "search&param=docs"},
        {{"goto_corvanasys"}, "https://www.corvana.example.invalid"},
    };
    for (const Case& c : cases) {
        const platform::ProcessOutcome outcome = run(c.words, true);
        EXPECT_TRUE(outcome.succeeded()) << c.words[0] << ": " << outcome.errorOutput;
        EXPECT_EQ(openedWords, std::vector<std::string>{c.address}) << c.words[0];
        // A portal page reaches the opener as a page of the user's; the
        // product's site, which holds no token, as it is.
        ASSERT_EQ(openerWords.size(), 1u) << c.words[0];
        EXPECT_EQ(openerWords[0].starts_with("file://"), c.words[0] != "goto_corvanasys") << c.words[0];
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
    const std::string port = std::to_string(testing::closedLoopbackPort());
    H::setCurrentCloudIpAddress(Text("localhost"));
    H::setCurrentHttpsPort(Text(port));
    ASSERT_TRUE(H::applyChangesForIpSettings());
    const std::string name = std::string(5000, 'n') + " \xff\xfe";
    writeFile(settings() / "fileClickedIn.txt", fake.home + "/Corvana/" + name);
    ASSERT_TRUE(run({"show_website"}, true).succeeded());
    ASSERT_EQ(openedWords.size(), 1u);
    EXPECT_EQ(openedWords[0], "https://localhost:" + port +
                                  "/portal/auth?c=acme%20%26%20co&u=bob%40acme&t=null&url=files&param=" +
                                  std::string(5000, 'n') + "%20%FF%FE");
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
         [this] { stdfs::remove(settings() / "usersettings"); },
         1,
         "the settings cannot be read"},
        {"settings of another key",
         {"launch_portal"},
         [this] { writeFile(settings() / "usersettings", "garbage"); },
         1,
         "the settings cannot be read"},
    };
    for (const Case& c : cases) {
        H::setCurrentCloudIpAddress(Text(nobody));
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

TEST_F(ShellCommandProgram, AnOpenerThatFailsIsToldAndOneStillRunningIsLeftToTheBrowser) {
    // An opener that finds no program for web addresses ends at once with an
    // error (xdg-open: 3): nothing opened, and the user is told, without the
    // address, which holds a token.
    writeFile(bin() / "xdg-open",
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\n"
              "mv \"$0.tmp\" \"$0.args\"\n"
              "echo \"xdg-open: no method available for opening '$1'\" >&2\n"
              "exit 3\n");
    platform::ProcessOutcome outcome = run({"launch_portal"}, true);
    EXPECT_EQ(outcome.exitCode, 1);
    ASSERT_EQ(openedWords.size(), 1u) << "the opener was started";
    EXPECT_NE(outcome.errorOutput.find("xdg-open ended with exit code 3"), std::string::npos) << outcome.errorOutput;
    EXPECT_EQ(outcome.errorOutput.find("portal"), std::string::npos) << outcome.errorOutput;
    const std::string told = awaitNotification();
    EXPECT_EQ(told,
              "--app-name=Corvana\nCorvana\nThe Corvana page cannot be opened: the browser cannot be started: "
              "xdg-open ended with exit code 3.\n");

    // One that runs the browser itself is still running after the watch: the
    // program ends then, with success, and leaves it running.
    const stdfs::path pidFile = bin() / "xdg-open.pid";
    writeFile(bin() / "xdg-open",
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\n"
              "mv \"$0.tmp\" \"$0.args\"\n"
              "echo $$ > \"$0.pid.tmp\"\n"
              "mv \"$0.pid.tmp\" \"$0.pid\"\n"
              "exec sleep 600\n");
    const auto started = std::chrono::steady_clock::now();
    outcome = run({"launch_portal"}, true);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(outcome.succeeded()) << outcome.errorOutput;
    EXPECT_EQ(openedWords.size(), 1u);
    EXPECT_LT(took, scaled(std::chrono::milliseconds(5000 + 8000)));
    ASSERT_TRUE(testing::eventually([&] { return stdfs::exists(pidFile); }, std::chrono::milliseconds(10000)));
    const pid_t opener = std::stoi(readFile(pidFile));
    EXPECT_EQ(::kill(opener, 0), 0) << "the browser's opener still runs";
    ::kill(opener, SIGKILL);
    EXPECT_EQ(awaitNotification(std::chrono::milliseconds(300)), "") << "nothing to tell";
}

// The same program with the test cloud as the device's cloud: its authority
// in the key store, the device's stored token, and the portal-token request
// answered (or held) as each test says.
class ShellCommandWithCloud : public ShellCommandProgram {
  protected:
    // The program's waits for the portal token: the connection, then the
    // answer.
    static constexpr std::chrono::seconds TOKEN_WAITS{10 + 10};
    static constexpr const char* TOKEN_PATH = "/ossory/cloud/acme/auth/gen";

    void SetUp() override {
        ShellCommandProgram::SetUp();
        cloud().reset();
        writeFile(orEmpty(H::getKeystorePath()), readFile(cloud().caFile()));
        H::setCloudName(Text("acme"));
        H::setCurrentCloudIpAddress(Text(cloud().host()));
        ASSERT_TRUE(H::applyChangesToSharedPreferences(true));
        H::createTokenFile("tok-12345");
        portal = "https://" + cloud().host() + "/portal/auth?c=";
    }
    static testing::FakeCloud& cloud() { return testing::FakeCloud::instance(); }
    std::vector<testing::RecordedRequest> tokenRequests() const {
        std::vector<testing::RecordedRequest> out;
        for (auto& r : cloud().requests()) {
            if (r.path == TOKEN_PATH) out.push_back(r);
        }
        return out;
    }

    std::string portal;
};

TEST_F(ShellCommandWithCloud, ThePageCarriesThePortalTokenTheCloudGives) {
    cloud().setRoutes({{.method = "GET",
                        .path = TOKEN_PATH,
                        .reply = {.headers = {{"token", "p0rtal/t k"}, {"cloudName", "acme-corp"}}}}});
    writeFile(settings() / "fileClickedIn.txt", fake.home + "/Corvana/a b.txt");
    const platform::ProcessOutcome outcome = run({"show_versions"}, true);
    EXPECT_TRUE(outcome.succeeded()) << outcome.errorOutput;
    // The cloud's token and cloud name, encoded as the tray encodes them.
    EXPECT_EQ(openedWords, std::vector<std::string>{portal + "acme-corp&u=bob%40acme&t=p0rtal%2Ft%20k&url=files" +
                                                    "&param=a%20b.txt"});
    const auto asked = tokenRequests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "GET");
    EXPECT_EQ(asked[0].header("userName"), "bob@acme");
    EXPECT_EQ(asked[0].header("token"), "tok-12345");
    EXPECT_EQ(outcome.standardOutput + outcome.errorOutput, "") << "the address holds the token: never printed";

    // A refusal gives no token: the page opens all the same.
    cloud().setRoutes({{.method = "GET", .path = TOKEN_PATH, .reply = {.status = 401}}});
    ASSERT_TRUE(run({"launch_portal"}, true).succeeded());
    EXPECT_EQ(openedWords, std::vector<std::string>{portal + "acme&u=bob%40acme&t=null&url=files&param="});
}

// Another account scans every process's command line and environment while
// the opener runs: the portal token is nowhere, and the opener reaches it
// through a page only the user can read, so the portal still signs in.
TEST_F(ShellCommandWithCloud, ThePortalTokenStaysOffCommandLinesAndReachesTheOpenerThroughAPrivatePage) {
    if (!testing::OtherUserScan::possible()) GTEST_SKIP() << "another account needs root";
    const std::string token = "pt-5ecret-7a1c";
    cloud().setRoutes(
        {{.method = "GET", .path = TOKEN_PATH, .reply = {.headers = {{"token", token}, {"cloudName", "acme"}}}}});
    const stdfs::path runtime = dir / "runtime";
    stdfs::create_directory(runtime);
    stdfs::permissions(runtime, stdfs::perms::owner_all);
    extraEnv = {"XDG_RUNTIME_DIR=" + runtime.string()};
    testing::StandInOpener standIn(bin());
    testing::OtherUserScan scan;
    scan.start(token, standIn.marker());
    platform::ProcessOutcome outcome;
    std::thread program([&] { outcome = run({"launch_portal"}, true); });
    const auto seen = scan.finish(scaled(std::chrono::milliseconds(30000)));
    standIn.release();
    program.join();
    EXPECT_EQ(seen, testing::OtherUserScan::Result::NotSeen) << "1: the token was seen; 4: the opener never ran";
    EXPECT_TRUE(outcome.succeeded()) << outcome.errorOutput;

    // The opener got a file of the user's, mode 0600 in a folder of mode
    // 0700, in the runtime folder; the page leads to the signed-in address.
    ASSERT_EQ(openerWords.size(), 1u);
    EXPECT_TRUE(openerWords[0].starts_with("file://" + runtime.string() + "/")) << openerWords[0];
    const std::string owner = std::to_string(::getuid());
    EXPECT_EQ(standIn.kept(), "600 " + owner + "\n700 " + owner + "\n");
    EXPECT_NE(standIn.page().find("&amp;t=" + token + "&amp;"), std::string::npos);
    EXPECT_EQ(openedWords, std::vector<std::string>{portal + "acme&u=bob%40acme&t=" + token + "&url=files&param="});
}

// The test cloud behind a loopback port that is busy at first: its queue of
// connections not yet taken is full, so the kernel drops the program's
// connection attempts (the client sends them again after 1 s, 3 s, 7 s, ...).
// open() lets it take connections and relays each to the cloud.
class BusyCloudPort {
  public:
    explicit BusyCloudPort(int cloudPort) : cloudPort_(cloudPort) {
        const testing::LoopbackSocket socket = testing::bindLoopback();
        listener_ = socket.fd;
        port_ = socket.port;
        // A queue of one, filled by a connection of the test's own.
        ::listen(listener_, 0);
        filler_ = connectTo(port_);
    }
    ~BusyCloudPort() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
        ::close(filler_);
        for (auto& relay : relays_) relay.join();
    }
    int port() const { return port_; }
    void open() {
        thread_ = std::thread([this] {
            for (;;) {
                const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0) return;
                relays_.emplace_back([peer, cloud = connectTo(cloudPort_)] {
                    pollfd ends[2] = {{peer, POLLIN, 0}, {cloud, POLLIN, 0}};
                    char buffer[16384];
                    for (bool open = true; open && ::poll(ends, 2, 30000) > 0;) {
                        for (int i = 0; i < 2 && open; ++i) {
                            if (ends[i].revents == 0) continue;
                            const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
                            open =
                                n > 0 && ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
                        }
                    }
                    ::close(peer);
                    ::close(cloud);
                });
            }
        });
    }
    // Connection attempts the kernel dropped for a full queue, on any port
    // of the machine so far.
    static long droppedAttempts() {
        std::istringstream in(readFile("/proc/net/netstat"));
        std::string names, values;
        while (std::getline(in, names) && std::getline(in, values)) {
            if (names.rfind("TcpExt:", 0) != 0) continue;
            std::istringstream n(names), v(values);
            for (std::string name, value; n >> name && v >> value;) {
                if (name == "ListenOverflows") return std::stol(value);
            }
        }
        return -1;
    }

  private:
    static int connectTo(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return fd;
    }
    int cloudPort_;
    int listener_ = -1;
    int port_ = 0;
    int filler_ = -1;
    std::thread thread_;
    std::vector<std::thread> relays_;
};

// A busy cloud takes the program's connection only after some seconds (the
// kernel dropped its first attempts: the next comes 7 s after the first),
// then answers at once: the page still carries the token.
TEST_F(ShellCommandWithCloud, ACloudThatTakesTheConnectionLateStillGivesThePageItsToken) {
    if (BusyCloudPort::droppedAttempts() < 0) GTEST_SKIP() << "no TCP counters in /proc/net/netstat";
    cloud().setRoutes({{.method = "GET",
                        .path = TOKEN_PATH,
                        .reply = {.headers = {{"token", "late-token"}, {"cloudName", "acme"}}}}});
    BusyCloudPort busy(cloud().port());
    H::setCurrentCloudIpAddress(Text("localhost:" + std::to_string(busy.port())));
    ASSERT_TRUE(H::applyChangesToSharedPreferences(true));
    const long before = BusyCloudPort::droppedAttempts();
    std::thread opener([&] {
        // The cloud stays busy until the kernel drops a resend of the
        // program's attempt that comes 4.5 s or more after its first one
        // (past a 4 s wait for the connection); the resend after that one
        // gets through.
        long seen = before;
        std::chrono::steady_clock::time_point first;
        testing::eventually(
            [&] {
                const long now = BusyCloudPort::droppedAttempts();
                if (now == seen) return false;
                if (seen == before) first = std::chrono::steady_clock::now();
                seen = now;
                return std::chrono::steady_clock::now() - first >= std::chrono::milliseconds(4500);
            },
            std::chrono::milliseconds(30000), std::chrono::milliseconds(5));
        busy.open();
    });
    const platform::ProcessOutcome outcome = run({"launch_portal"}, true);
    opener.join();
    EXPECT_TRUE(outcome.succeeded()) << outcome.errorOutput;
    EXPECT_EQ(openedWords, std::vector<std::string>{"https://localhost:" + std::to_string(busy.port()) +
                                                    "/portal/auth?c=acme&u=bob%40acme&t=late-token&url=files&param="});
    EXPECT_EQ(tokenRequests().size(), 1u);
}

TEST_F(ShellCommandWithCloud, ACloudThatNeverAnswersOpensThePageWithNullWithinTheWaits) {
    cloud().setRoutes({{.method = "GET", .path = TOKEN_PATH, .reply = {.neverAnswer = true}}});
    const auto started = std::chrono::steady_clock::now();
    const platform::ProcessOutcome outcome = run({"launch_portal"}, true);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(outcome.succeeded()) << outcome.errorOutput;
    EXPECT_EQ(openedWords, std::vector<std::string>{portal + "acme&u=bob%40acme&t=null&url=files&param="});
    EXPECT_EQ(tokenRequests().size(), 1u) << "the request reached the cloud, which held it";
    EXPECT_LT(took, TOKEN_WAITS + scaled(std::chrono::milliseconds(4000)));
}

}  // namespace
}  // namespace quillon
