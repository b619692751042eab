// The agent under a virtual X server: started before any notification area
// it works on without an icon, shows the icon once a tray host (trayer)
// appears, and ends in order on SIGTERM. Skipped where Xvfb or trayer is
// not installed.
#include <gtest/gtest.h>

#include <sstream>

#include "AgentProcess.h"
#include "XDisplay.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentHome;
using testing::AgentProcess;
using testing::Helper;
using testing::installed;
using testing::output;
using testing::scaled;
using testing::startXServer;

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
