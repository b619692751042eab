// The agent as a process against the test cloud: a silent registration that
// ends by itself, then a start of the registered agent whose timers sync both
// ways.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "AgentProcess.h"
#include "XDisplay.h"
#include "model/Base64.h"
#include "model/MD5Generator.h"
#include "platform/Platform.h"
#include "support/FakeCloud.h"
#include "support/LoopbackSocket.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testing::AgentHome;
using testing::AgentProcess;

// A profile that trusts the test cloud and finds "acme" through its lookup.
void onTestCloud(AgentHome& home) {
    auto& cloud = testing::FakeCloud::instance();
    home.install["api.host.address"] = cloud.host();
    testing::writeFile(home.appData() / "Corvana" / "resource" / "keystore.jks", testing::readFile(cloud.caFile()));
}

// The bytes the test cloud holds under that name, empty when it holds none.
std::string storedContent(const std::string& name) {
    const auto state = nlohmann::json::parse(testing::FakeCloud::instance().state());
    for (const auto& f : state.value("files", nlohmann::json::array())) {
        if (f.value("name", "") == name) return base64Decode(f.value("content_b64", "")).value_or("");
    }
    return {};
}

// The test cloud's state for a silent account on "acme" whose sync policy
// names the test cloud as gateway and whose server tree holds `server`
// (name to bytes, in the folder "Corvana").
nlohmann::json syncingAccount(const std::map<std::string, std::string>& server) {
    auto& cloud = testing::FakeCloud::instance();
    nlohmann::json state = {
        {"dns", {{"acme", {{"PUBLIC_IP", cloud.host()}}}}},
        {"silent_users", {platform::current().userName()}},
        {"sync_requested", true},
        {"group_policy_gateway", cloud.host()},
        {"sync_policy",
         {{"policygroupName", "Demo"},
          {"policy-refresh", "00:03"},
          {"sync-interval", 1},
          {"sync-enable-automatic", "true"},
          {"max-file-size", 1024},
          {"gateway", cloud.host()}}},
        {"sync_model", {{"tree", nlohmann::json::object()}}},
        {"files", nlohmann::json::array()},
    };
    for (const auto& [name, bytes] : server) {
        state["sync_model"]["tree"]["Corvana|" + name] = {
            {"path", "Corvana"}, {"name", name},    {"md5", MD5Generator::generateMD5OfString(bytes)},
            {"rev", 1},          {"folder", false}, {"deleted", false}};
        state["files"].push_back(
            {{"path", "Corvana"}, {"name", name}, {"content_b64", base64Encode(bytes)}, {"mtime", 0}});
    }
    return state;
}

// Registers the home silently; the program ends by itself with 0.
void registerSilently(AgentHome& home) {
    AgentProcess silent(home, {"silent", " acme ", "corp"});
    const auto code = silent.waitExit(testing::scaled(60000ms));
    ASSERT_EQ(code, 0) << home.log("error");
}

// Name to MD5 of the files the test cloud holds in "Corvana".
std::map<std::string, std::string> serverTree() {
    std::map<std::string, std::string> tree;
    const auto state = nlohmann::json::parse(testing::FakeCloud::instance().state());
    for (const auto& f : state.value("files", nlohmann::json::array())) {
        if (f.value("path", "") != "Corvana") continue;
        tree[f.value("name", "")] =
            MD5Generator::generateMD5OfString(base64Decode(f.value("content_b64", "")).value_or(""));
    }
    return tree;
}

// Name to MD5 of the files in the device's sync folder.
std::map<std::string, std::string> deviceTree(const AgentHome& home) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(home.home() / "Corvana", ec)) {
        if (entry.is_regular_file()) {
            tree[entry.path().filename().string()] = orEmpty(MD5Generator::generateMD5OfFile(entry.path()));
        }
    }
    return tree;
}

TEST(RegistrationProcess, SilentRegistrationEndsWithZeroAndTheNextStartSyncs) {
    auto& cloud = testing::FakeCloud::instance();
    cloud.reset();
    cloud.setState(syncingAccount({{"seeded.txt", "asd"}}).dump());
    AgentHome home;
    onTestCloud(home);
    registerSilently(home);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_GE(home.count("info", "Closed registration UI"), 1u) << home.log("error");
    EXPECT_EQ(home.count("info", "Registering device successful"), 1u);
    // A silent account needs no login window.
    EXPECT_EQ(home.count("info", "Registration window shown"), 0u);
    EXPECT_FALSE(stdfs::exists(home.lockFile()));

    testing::writeFile(home.home() / "Corvana" / "hello.txt", "hello from the device");
    AgentProcess agent(home, {});
    ASSERT_TRUE(agent.waitForLog("info", "Initiated Sync Timer")) << home.log("error");
    ASSERT_TRUE(agent.waitForLog("info", "Load SystemTrayUI")) << home.log("error");
    // The first sync starts 5 s after the start, with the gateway of the
    // sync policy that the policy check fetched.
    EXPECT_TRUE(
        testing::eventually([&] { return stdfs::exists(home.home() / "Corvana" / "seeded.txt"); }, 60000ms, 50ms))
        << home.log("error");
    // And the device's own file reaches the cloud with its bytes.
    EXPECT_TRUE(
        testing::eventually([&] { return storedContent("hello.txt") == "hello from the device"; }, 60000ms, 50ms))
        << home.log("error");
    EXPECT_EQ(agent.terminate(), 0);
}

// Where the agent's windows would go.
enum class Screen {
    None,                  // no display, no platform chosen
    Shown,                 // a virtual X server: a person could see the window
    Offscreen,             // the platform chosen draws offscreen
    Minimal,               // the platform chosen draws nowhere
    Unopenable,            // DISPLAY names a display that does not exist (stale over ssh)
    Hanging,               // DISPLAY names a display that accepts and never answers
    WaylandThenX,          // "wayland;xcb" on a virtual X server, no Wayland socket
    WaylandWithoutPlugin,  // a live Wayland socket, no DISPLAY, no Wayland plugin
    Unstartable,           // a platform whose plugin cannot start here (no DRM)
    Misspelt,              // a platform name no plugin has
};

// What a screen holds while the agent runs: the X server, a listener that
// never answers, the folder of a Wayland socket.
struct ScreenHeld {
    std::unique_ptr<testing::Helper> server;
    testing::LoopbackSocket listener;
    std::optional<testing::TempDir> runtime;
    int waylandSocket = -1;
    ScreenHeld() = default;
    ScreenHeld(const ScreenHeld&) = delete;
    ScreenHeld& operator=(const ScreenHeld&) = delete;
    ~ScreenHeld() {
        if (listener.fd >= 0) ::close(listener.fd);
        if (waylandSocket >= 0) ::close(waylandSocket);
    }
};

bool waylandPluginInstalled() {
    return !testing::output("ls /usr/lib/*/qt6/plugins/platforms/ 2>/dev/null | grep -i wayland").empty();
}

// A display number no X server of this machine has.
std::string displayNobodyServes() {
    for (int n = 4711;; ++n) {
        if (!stdfs::exists("/tmp/.X11-unix/X" + std::to_string(n))) return ":" + std::to_string(n);
    }
}

// The agent's environment for that screen; `held` keeps what it needs (the
// X server of Screen::Shown). False when it did not come up.
bool onScreen(AgentHome& home, Screen screen, ScreenHeld& held) {
    switch (screen) {
        case Screen::None:
            return true;
        case Screen::WaylandThenX:
            home.extraEnv["QT_QPA_PLATFORM"] = "wayland;xcb";
            [[fallthrough]];
        case Screen::Shown: {
            const std::string display = testing::startXServer(held.server);
            home.extraEnv["DISPLAY"] = display;
            if (screen == Screen::Shown) home.extraEnv["QT_QPA_PLATFORM"] = "xcb";
            home.extraEnv["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
            return !display.empty();
        }
        case Screen::Offscreen:
            home.extraEnv["QT_QPA_PLATFORM"] = "offscreen";
            return true;
        case Screen::Minimal:
            home.extraEnv["QT_QPA_PLATFORM"] = "minimal";
            return true;
        case Screen::Unopenable:
            home.extraEnv["DISPLAY"] = displayNobodyServes();
            return true;
        case Screen::Hanging: {
            // X over TCP: display N is port 6000 + N. The kernel accepts the
            // connection; nobody ever answers it.
            for (int port = 6100; port < 6900 && held.listener.fd < 0; ++port) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(static_cast<std::uint16_t>(port));
                if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd, 16) == 0) {
                    held.listener = {fd, port};
                } else if (fd >= 0) {
                    ::close(fd);
                }
            }
            home.extraEnv["DISPLAY"] = "127.0.0.1:" + std::to_string(held.listener.port - 6000);
            return held.listener.fd >= 0;
        }
        case Screen::WaylandWithoutPlugin: {
            held.runtime.emplace();
            held.waylandSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = (held.runtime->path() / "wayland-0").string();
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            home.extraEnv["XDG_RUNTIME_DIR"] = held.runtime->path().string();
            home.extraEnv["WAYLAND_DISPLAY"] = "wayland-0";
            return held.waylandSocket >= 0 &&
                   ::bind(held.waylandSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                   ::listen(held.waylandSocket, 16) == 0;
        }
        case Screen::Unstartable:
            home.extraEnv["QT_QPA_PLATFORM"] = "eglfs";
            home.extraEnv["QT_QPA_EGLFS_KMS_CONFIG"] = "/nonexistent";
            return true;
        case Screen::Misspelt:
            home.extraEnv["QT_QPA_PLATFORM"] = "xcbb";
            return true;
    }
    return false;
}

// A deployment script learns from the silent form's exit status and standard
// error whether the device registered: a failure ends non-zero with its
// reason and logs no completion; a refused account first gets the login
// window where a person can see it, and ends non-zero when that closes
// without a registration; where no one can (no display, a display that
// cannot be opened, a platform that draws offscreen or nowhere) it ends at
// once.
TEST(RegistrationProcess, AFailedSilentRegistrationEndsNonZeroWithItsReason) {
    if (!testing::installed("Xvfb")) GTEST_SKIP() << "Xvfb is needed for this test";
    auto& cloud = testing::FakeCloud::instance();
    const std::string refusing = "127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    // The start's and the login window run's lines.
    const std::string COMPLETE = "Registration complete";
    const nlohmann::json refusedAccount = {{"dns", {{"acme", {{"PUBLIC_IP", cloud.host()}}}}},
                                           {"silent_users", {"nobody"}}};
    struct Case {
        const char* name;
        std::string cloudName;
        nlohmann::json state;
        Screen screen;       // Shown: the refused account's window shows; a signal closes it
        const char* reason;  // on standard error; none: it registers and ends with 0
        bool quick = false;  // ends by itself within a few seconds of its start
    };
    const std::vector<Case> cases = {
        {"unknown name",
         "nosuch",
         {{"dns", {{"acme", {{"PUBLIC_IP", cloud.host()}}}}}},
         Screen::None,
         "Cloud name is not mapped for your Account"},
        {"refusing address",
         "acme",
         {{"dns", {{"acme", {{"PUBLIC_IP", refusing}}}}}},
         Screen::None,
         "Cloud Not Reachable"},
        {"wrong password, a display", "acme", refusedAccount, Screen::Shown, "Invalid credentials"},
        {"wrong password, no display", "acme", refusedAccount, Screen::None, "Invalid credentials", true},
        {"wrong password, the offscreen platform", "acme", refusedAccount, Screen::Offscreen, "Invalid credentials",
         true},
        {"wrong password, the minimal platform", "acme", refusedAccount, Screen::Minimal, "Invalid credentials", true},
        {"wrong password, a display that cannot be opened", "acme", refusedAccount, Screen::Unopenable,
         "Invalid credentials", true},
        {"wrong password, a display that never answers", "acme", refusedAccount, Screen::Hanging, "Invalid credentials",
         true},
        {"wrong password, Wayland listed first without a socket, then X", "acme", refusedAccount, Screen::WaylandThenX,
         "Invalid credentials"},
        {"wrong password, a Wayland socket without the Wayland plugin", "acme", refusedAccount,
         Screen::WaylandWithoutPlugin, "Invalid credentials", true},
        {"wrong password, a platform that cannot start", "acme", refusedAccount, Screen::Unstartable,
         "Invalid credentials", true},
        {"wrong password, a misspelt platform", "acme", refusedAccount, Screen::Misspelt, "Invalid credentials", true},
        {"good, a display that never answers", "acme", syncingAccount({}), Screen::Hanging, nullptr},
        {"good, a platform that cannot start", "acme", syncingAccount({}), Screen::Unstartable, nullptr},
        {"good", "acme", syncingAccount({}), Screen::None, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.reset();
        cloud.setState(c.state.dump());
        AgentHome home;
        onTestCloud(home);
        if (c.screen == Screen::WaylandWithoutPlugin && waylandPluginInstalled()) continue;
        ScreenHeld held;
        ASSERT_TRUE(onScreen(home, c.screen, held)) << "the screen could not be set up";
        const bool loginWindow = c.screen == Screen::Shown || c.screen == Screen::WaylandThenX;
        AgentProcess agent(home, {"silent", c.cloudName, "corp"});
        std::optional<int> code;
        if (loginWindow) {
            ASSERT_TRUE(agent.waitForLog("info", "Registration window shown")) << home.log("error");
            code = agent.terminate();
        } else {
            // Without a display the refusal ends the agent within seconds.
            code = agent.waitExit(testing::scaled(c.quick ? 10000ms : 60000ms));
        }
        ASSERT_TRUE(code.has_value()) << home.log("info");
        if (c.quick) {
            EXPECT_EQ(*code, 1);
            EXPECT_EQ(home.count("info", "Registration window shown"), 0u);
        }
        if (c.reason == nullptr) {
            EXPECT_EQ(*code, 0) << agent.stderrText() << home.log("error");
            EXPECT_EQ(home.count("info", COMPLETE), 1u);
            EXPECT_EQ(agent.stderrText().find("failed"), std::string::npos) << agent.stderrText();
            continue;
        }
        EXPECT_NE(*code, 0);
        EXPECT_NE(agent.stderrText().find(c.reason), std::string::npos) << agent.stderrText();
        EXPECT_EQ(home.count("info", COMPLETE), 0u) << home.log("info");
        EXPECT_GE(home.count("error", c.reason), 1u) << home.log("error");
        EXPECT_FALSE(stdfs::exists(home.lockFile()));
    }
}

// A signal ends the agent at any stage of its start: here while it waits on
// a display that accepts and never answers.
TEST(RegistrationProcess, ASignalEndsTheStartWhileItWaitsOnADisplay) {
    auto& cloud = testing::FakeCloud::instance();
    cloud.reset();
    cloud.setState(syncingAccount({}).dump());
    AgentHome home;
    onTestCloud(home);
    ScreenHeld held;
    ASSERT_TRUE(onScreen(home, Screen::Hanging, held));
    AgentProcess agent(home, {"silent", "acme", "corp"});
    // The agent's look at the display has connected.
    pollfd waiting{held.listener.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, static_cast<int>(testing::scaled(20000ms).count())), 1) << agent.stderrText();
    const auto code = agent.terminate();
    ASSERT_TRUE(code.has_value()) << "SIGTERM did not end the start";
    EXPECT_EQ(*code, 0) << agent.stderrText();
    EXPECT_EQ(home.count("info", "Registration complete"), 0u);
}

TEST(RegistrationProcess, TheFirstSyncLeavesBothTreesWithTheSameTwentyFiveFiles) {
    auto& cloud = testing::FakeCloud::instance();
    cloud.reset();
    std::map<std::string, std::string> server;
    for (int i = 0; i < 5; ++i) server["server-" + std::to_string(i) + ".txt"] = "from the cloud " + std::to_string(i);
    cloud.setState(syncingAccount(server).dump());
    AgentHome home;
    onTestCloud(home);
    registerSilently(home);
    if (::testing::Test::HasFatalFailure()) return;
    for (int i = 0; i < 20; ++i) {
        testing::writeFile(home.home() / "Corvana" / ("device-" + std::to_string(i) + ".txt"),
                           "from the device " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 97, 'x'));
    }

    AgentProcess agent(home, {});
    const bool same = testing::eventually(
        [&] {
            const auto device = deviceTree(home);
            return device.size() == 25 && device == serverTree();
        },
        90000ms, 50ms);
    EXPECT_TRUE(same) << "device " << deviceTree(home).size() << " files, server " << serverTree().size() << "\n"
                      << home.log("error");
    EXPECT_EQ(agent.terminate(), 0);
}

TEST(RegistrationProcess, RefusedSilentAccountOpensTheLoginWindowOnTheMainThread) {
    auto& cloud = testing::FakeCloud::instance();
    cloud.reset();
    cloud.setState(R"({"dns": {"acme": {"PUBLIC_IP": ")" + cloud.host() + R"("}}, "silent_users": []})");
    if (!testing::installed("Xvfb")) GTEST_SKIP() << "Xvfb is needed for this test";
    AgentHome home;
    onTestCloud(home);
    ScreenHeld held;
    ASSERT_TRUE(onScreen(home, Screen::Shown, held)) << "Xvfb did not report a display";
    AgentProcess agent(home, {"silent", "acme", "corp"});
    ASSERT_TRUE(agent.waitForLog("info", "Registration window shown")) << home.log("error");
    // The window belongs to the thread that runs the launcher (the process's
    // main thread, whose id is the process id).
    const std::string mainThread = "[" + std::to_string(agent.pid()) + "] info RegistrationView - Registration window";
    EXPECT_NE(home.log("info").find(mainThread), std::string::npos) << home.log("info");
    EXPECT_TRUE(agent.running());
    // A signal closes the window and the silent run's end ends the agent,
    // well before the signal's last resort (10 s); the device did not
    // register, which the exit status says.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.terminate(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, testing::scaled(4000ms)) << "the login window stayed";
    EXPECT_EQ(home.count("info", "Shell closed"), 1u) << home.log("info");
}

}  // namespace
}  // namespace quillon
