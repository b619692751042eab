// The agent program's end by signal with the tray in place: the menu's Exit
// sequence runs (without the settings window's question) and the process
// ends with 0, its marker files and lock files gone.
#include <gtest/gtest.h>

#include "AgentProcess.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::AgentHome;
using testing::AgentProcess;

TEST(TrayProcessTest, ASignalRunsTheExitSequenceAndEndsWithZero) {
    AgentHome home;
    home.registered();
    AgentProcess agent(home, {});
    ASSERT_TRUE(agent.waitForLog("info", "Load SystemTrayUI")) << agent.stderrText();
    const fs::path settings = home.product() / "settings";
    ASSERT_TRUE(fs::exists(settings / "UserValidityFile.txt"));
    EXPECT_TRUE(agent.running());

    EXPECT_EQ(agent.terminate(SIGTERM), 0);
    EXPECT_EQ(home.count("info", "Exiting Client Application"), 1u);
    for (const char* marker : {"UserValidityFile.txt", "CorvanaFolderPath.txt", "SyncedFilesPaths.txt"})
        EXPECT_FALSE(fs::exists(settings / marker)) << marker;
    EXPECT_FALSE(fs::exists(home.product() / "CorvanaUI.lock"));
    EXPECT_FALSE(fs::exists(home.lockFile()));
}

}  // namespace
}  // namespace quillon
