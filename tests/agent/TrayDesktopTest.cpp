// The agent under a virtual X server: started before any notification area
// it works on without an icon, shows the icon once a tray host (trayer)
// appears, and ends in order on SIGTERM. Skipped where Xvfb or trayer is
// not installed.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <sstream>

#include "AgentProcess.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentHome;
using testing::AgentProcess;
using testing::scaled;

// A helper program (the X server, the tray host), ended with the test.
class Helper {
  public:
    Helper(std::vector<std::string> words, const std::vector<std::string>& extraEnv, int displayFd = -1) {
        std::vector<char*> argv, envp;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (displayFd >= 0) posix_spawn_file_actions_adddup2(&actions, displayFd, 3);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Helper() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

bool installed(const char* program) {
    for (const char* folder : {"/usr/bin/", "/usr/local/bin/"}) {
        if (fs::exists(std::string(folder) + program)) return true;
    }
    return false;
}

// The output of a shell command line (fixed words only).
std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
        ::pclose(pipe);
    }
    return text;
}

// Xvfb on a free display, which it reports on the descriptor; "" when it
// did not come up in time.
std::string startXServer(std::unique_ptr<Helper>& server) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    server = std::make_unique<Helper>(
        std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
        std::vector<std::string>{}, fds[1]);
    ::close(fds[1]);
    std::string number;
    const auto end = std::chrono::steady_clock::now() + scaled(20s);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        if (::read(fds[0], &c, 1) != 1) break;
        if (c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    return number.empty() ? std::string() : ":" + number;
}

TEST(TrayDesktopTest, NoTrayHostFirstThenTheIconOnceOneAppearsAndAnOrderlyEndBySignal) {
    if (!installed("Xvfb") || !installed("trayer")) GTEST_SKIP() << "Xvfb and trayer are needed for this test";
    std::unique_ptr<Helper> server;
    const std::string display = startXServer(server);
    ASSERT_FALSE(display.empty()) << "Xvfb did not report a display";

    AgentHome home;
    home.registered();
    home.extraEnv["DISPLAY"] = display;
    home.extraEnv["QT_QPA_PLATFORM"] = "xcb";
    // No session bus: the icon goes to the XEmbed tray.
    home.extraEnv["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
    AgentProcess agent(home, {});
    ASSERT_TRUE(agent.waitForLog("info", "No notification area yet")) << agent.stderrText();
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(home.count("info", "After loading systray icon"), 0u);

    Helper trayHost({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
                    {"DISPLAY=" + display});
    ASSERT_TRUE(trayHost.started());
    ASSERT_TRUE(agent.waitForLog("info", "Systray loading and listeners attached")) << agent.stderrText();
    EXPECT_EQ(home.count("info", "After loading systray icon"), 1u);
    EXPECT_TRUE(agent.running());

    // The icon's window (the small one; the balloon is a window too) is in
    // the tray: a right-click on it reaches the menu.
    if (installed("xdotool")) {
        const std::string x = "DISPLAY=" + display + " xdotool ";
        std::string icon;
        const auto end = std::chrono::steady_clock::now() + scaled(10s);
        while (icon.empty() && std::chrono::steady_clock::now() < end) {
            std::istringstream ids(output(x + "search --onlyvisible --class QuillonAgent 2>/dev/null"));
            for (std::string id; icon.empty() && std::getline(ids, id);) {
                const std::string geometry = output(x + "getwindowgeometry " + id + " 2>/dev/null");
                int w = 0, h = 0;
                const auto at = geometry.find("Geometry: ");
                if (at != std::string::npos && std::sscanf(geometry.c_str() + at, "Geometry: %dx%d", &w, &h) == 2 &&
                    w > 0 && w <= 48 && h > 0 && h <= 48)
                    icon = id;
            }
            if (icon.empty()) std::this_thread::sleep_for(50ms);
        }
        ASSERT_FALSE(icon.empty()) << "no icon window of the agent in the tray";
        output(x + "mousemove --window " + icon + " 4 4 click 3 2>&1");
        EXPECT_TRUE(agent.waitForLog("info", "System Tray - Menu Detection Listener")) << agent.stderrText();
    }

    EXPECT_EQ(agent.terminate(SIGTERM), 0);
    EXPECT_EQ(home.count("info", "Exiting Client Application"), 1u);
    EXPECT_FALSE(fs::exists(home.product() / "settings" / "UserValidityFile.txt"));
    EXPECT_FALSE(fs::exists(home.lockFile()));
}

}  // namespace
}  // namespace quillon
