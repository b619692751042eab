// The agent's view refresh with the real libdirnudge.so, linked into the
// maker folder as the agent's start links it from the installation.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "settings/SettingsFixture.h"
#include "settings/ShortcutHelper.h"
#include "status/DirectoryRefreshHelper.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

class AgentRefresh : public testing::SettingsFixture {};

TEST_F(AgentRefresh, TheRealLibraryLoadsAndEachRefreshLogsNoFailure) {
    SettingHelper::setCorvanaBaseAppDataFolderUrl(Text((dir / "maker").string()));
    ASSERT_EQ(ShortCutService::linkInstalledLibraries(QN_SHELL_DIR), 2);
    DirectoryRefreshHelper().refreshDirectory();
    DirectoryRefreshHelper().refreshDirectory();
    const auto deadline = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(10));
    while (!logs.containsFragment("Loaded the directory refresh library") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(logs.containsFragment("Loaded the directory refresh library " + (dir / "maker").string() +
                                      "/lib/shell32/libdirnudge.so"))
        << logs.joined();
    // The entries return at once; a failure would be logged by the same threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(logs.containsFragment("error during")) << logs.joined();
    EXPECT_FALSE(logs.containsFragment("Error during")) << logs.joined();
    EXPECT_FALSE(logs.containsFragment("Exception during")) << logs.joined();
}

}  // namespace
}  // namespace quillon
