// The agent under a virtual X server: started before any notification area
// it works on without an icon, shows the icon once a tray host (trayer)
// appears, and ends in order on SIGTERM; its icon sits in the tray host's
// panel and a right-click there opens the menu. Skipped where Xvfb, trayer
// or the X tools (xdotool, x11-utils) are not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>

#include "AgentProcess.h"
#include "XDisplay.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentHome;
using testing::AgentProcess;
using testing::Helper;
using testing::installed;
using testing::output;
using testing::scaled;
using testing::startXServer;

// A window on the X server: its id and its place on the screen.
struct XWindow {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
};

class XTools {
  public:
    explicit XTools(const std::string& display) : env_("DISPLAY=" + display + " ") {}

    // The visible windows of a class, with their places.
    std::vector<XWindow> windows(const std::string& windowClass) const {
        std::vector<XWindow> found;
        std::istringstream ids(run("xdotool search --onlyvisible --class " + windowClass));
        for (std::string id; std::getline(ids, id);) {
            XWindow w{id};
            const std::string geometry = run("xdotool getwindowgeometry " + id);
            const auto at = geometry.find("Position: ");
            const auto size = geometry.find("Geometry: ");
            if (at == std::string::npos || size == std::string::npos) continue;
            if (std::sscanf(geometry.c_str() + at, "Position: %d,%d", &w.x, &w.y) != 2) continue;
            if (std::sscanf(geometry.c_str() + size, "Geometry: %dx%d", &w.width, &w.height) != 2) continue;
            found.push_back(w);
        }
        return found;
    }
    // Asks until a visible window of the class is accepted, at most `bound` (scaled).
    template <typename Accept>
    std::optional<XWindow> awaitWindow(const std::string& windowClass, Accept accept,
                                       std::chrono::milliseconds bound = 10s) const {
        std::optional<XWindow> found;
        testing::eventually(
            [&] {
                for (const auto& w : windows(windowClass)) {
                    if (accept(w)) found = w;
                }
                return found.has_value();
            },
            bound, 50ms);
        return found;
    }
    // True once no visible window of the class has this id, at most `bound` (scaled).
    bool awaitGone(const std::string& windowClass, const std::string& id, std::chrono::milliseconds bound = 10s) const {
        return testing::eventually(
            [&] {
                const auto shown = windows(windowClass);
                return std::none_of(shown.begin(), shown.end(), [&](const XWindow& w) { return w.id == id; });
            },
            bound, 50ms);
    }
    // The parent of a window ("" for the root or on failure), as xdotool spells ids.
    std::string parent(const std::string& id) const {
        const std::string tree = run("xwininfo -tree -id " + id);
        const auto at = tree.find("Parent window id: ");
        const auto root = tree.find("Root window id: ");
        unsigned long parentId = 0, rootId = 0;
        if (at == std::string::npos || root == std::string::npos) return {};
        if (std::sscanf(tree.c_str() + at, "Parent window id: %lx", &parentId) != 1) return {};
        if (std::sscanf(tree.c_str() + root, "Root window id: %lx", &rootId) != 1) return {};
        return parentId == rootId ? std::string() : std::to_string(parentId);
    }
    // True for a window the window manager leaves alone (menus, tips).
    bool overrideRedirect(const std::string& id) const {
        return run("xwininfo -id " + id).find("Override Redirect State: yes") != std::string::npos;
    }
    std::string run(const std::string& command) const { return output(env_ + command + " 2>/dev/null"); }

  private:
    std::string env_;
};

// The agent's icon: its small window (the balloon is a window too).
bool iconSized(const XWindow& w) {
    return w.width > 0 && w.width <= 48 && w.height > 0 && w.height <= 48;
}

// A registered agent on the display.
void onDisplay(AgentHome& home, const std::string& display) {
    home.registered();
    home.extraEnv["DISPLAY"] = display;
    home.extraEnv["QT_QPA_PLATFORM"] = "xcb";
    // No session bus: the icon goes to the XEmbed tray.
    home.extraEnv["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
}

const std::vector<std::string> TRAYER = {"trayer",      "--edge",  "top",      "--align", "right",
                                         "--widthtype", "request", "--height", "24"};

TEST(TrayDesktopTest, NoTrayHostFirstThenTheIconOnceOneAppearsAndAnOrderlyEndBySignal) {
    if (!installed("Xvfb") || !installed("trayer")) GTEST_SKIP() << "Xvfb and trayer are needed for this test";
    std::unique_ptr<Helper> server;
    const std::string display = startXServer(server);
    ASSERT_FALSE(display.empty()) << "Xvfb did not report a display";

    AgentHome home;
    onDisplay(home, display);
    AgentProcess agent(home, {});
    ASSERT_TRUE(agent.waitForLog("info", "No notification area yet")) << agent.stderrText();
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(home.count("info", "After loading systray icon"), 0u);

    Helper trayHost(TRAYER, {"DISPLAY=" + display});
    ASSERT_TRUE(trayHost.started());
    ASSERT_TRUE(agent.waitForLog("info", "Systray loading and listeners attached")) << agent.stderrText();
    EXPECT_EQ(home.count("info", "After loading systray icon"), 1u);
    EXPECT_TRUE(agent.running());

    // The icon's window (the small one; the balloon is a window too) is in
    // the tray: a right-click on it reaches the menu.
    if (installed("xdotool")) {
        const XTools x(display);
        const auto icon = x.awaitWindow("QuillonAgent", iconSized);
        ASSERT_TRUE(icon) << "no icon window of the agent in the tray";
        x.run("xdotool mousemove --window " + icon->id + " 4 4 click 3");
        EXPECT_TRUE(agent.waitForLog("info", "System Tray - Menu Detection Listener")) << agent.stderrText();
    }

    EXPECT_EQ(agent.terminate(SIGTERM), 0);
    EXPECT_EQ(home.count("info", "Exiting Client Application"), 1u);
    EXPECT_FALSE(stdfs::exists(home.product() / "settings" / "UserValidityFile.txt"));
    EXPECT_FALSE(stdfs::exists(home.lockFile()));
}

TEST(TrayDesktopTest, TheIconSitsInTheTrayPanelAndARightClickOnItOpensTheMenu) {
    for (const char* tool : {"Xvfb", "trayer", "xdotool", "xwininfo"}) {
        if (!installed(tool)) GTEST_SKIP() << tool << " is needed for this test (scripts/setup-deps installs it)";
    }
    std::unique_ptr<Helper> server;
    const std::string display = startXServer(server);
    ASSERT_FALSE(display.empty()) << "Xvfb did not report a display";
    const XTools x(display);
    Helper trayHost(TRAYER, {"DISPLAY=" + display});
    ASSERT_TRUE(trayHost.started());
    ASSERT_TRUE(x.awaitWindow("trayer", [](const XWindow&) { return true; })) << "trayer's panel did not appear";

    AgentHome home;
    onDisplay(home, display);
    AgentProcess agent(home, {});
    ASSERT_TRUE(agent.waitForLog("info", "Systray loading and listeners attached")) << agent.stderrText();

    // Embedded: the icon's window hangs below the tray host's panel and lies
    // inside it, on the screen's top edge (the panel is 24 pixels high).
    std::set<std::string> panel;
    for (const auto& w : x.windows("trayer")) panel.insert(std::to_string(std::stoul(w.id)));
    const auto inPanel = [&](const XWindow& w) {
        if (!iconSized(w)) return false;
        for (std::string up = x.parent(w.id); !up.empty(); up = x.parent(up)) {
            if (panel.count(up) != 0) return true;
        }
        return false;
    };
    const auto icon = x.awaitWindow("QuillonAgent", inPanel);
    ASSERT_TRUE(icon) << "no icon window of the agent inside trayer's panel";
    EXPECT_GE(icon->y, 0);
    EXPECT_LE(icon->y + icon->height, 24);
    EXPECT_GT(icon->x, 640 / 2) << "the panel is aligned right";

    // The right-click: the menu's window appears at the pointer, a new
    // override-redirect window tall enough for the five items.
    std::set<std::string> before;
    for (const auto& w : x.windows("QuillonAgent")) before.insert(w.id);
    x.run("xdotool mousemove --window " + icon->id + " 4 4 click 3");
    const auto menu = x.awaitWindow("QuillonAgent", [&](const XWindow& w) {
        return before.count(w.id) == 0 && w.height >= 5 * 16 && w.width > 48 && x.overrideRedirect(w.id);
    });
    ASSERT_TRUE(menu) << "no menu window after the right-click\n" << agent.stderrText();
    EXPECT_TRUE(agent.waitForLog("info", "System Tray - Menu Detection Listener")) << agent.stderrText();
    EXPECT_LE(menu->x + menu->width, 640);
    EXPECT_LT(menu->y, icon->y + icon->height) << "the menu opens at the pointer, on the icon";

    // Escape closes it; the agent goes on.
    x.run("xdotool key --window " + menu->id + " Escape");
    EXPECT_TRUE(x.awaitGone("QuillonAgent", menu->id)) << "Escape closes the menu";
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(agent.terminate(SIGTERM), 0);
}

}  // namespace
}  // namespace quillon
