/*
 * Checks the packaged autostart entry in two ways: its text must hold the expected key lines, and
 * then desktop-file-validate, where it is installed, must accept the file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/ProcessRunner.h"
#include "support/SourceTree.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;

stdfs::path entry() {
    return testing::sourceTree() / "packaging" / "quillon-agent.desktop";
}

TEST(DesktopEntryTest, TheAutostartEntryRunsTheStarterAndIsValid) {
    const std::string text = testing::readFile(entry());
    // The newlines on both sides make this a whole-line match, so an added argument fails it, and
    // the leading one keeps "Exec=" from matching inside "TryExec=".
    EXPECT_NE(text.find("\nExec=/opt/Corvana/Quillon/QuillonAgentStarter\n"), std::string::npos);
    // Once the package is removed the session skips the entry.
    EXPECT_NE(text.find("\nTryExec=/opt/Corvana/Quillon/QuillonAgentStarter\n"), std::string::npos);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    if (!stdfs::exists("/usr/bin/desktop-file-validate")) {
        GTEST_SKIP() << "desktop-file-validate is not installed (desktop-file-utils)";
    }
    platform::PosixProcessRunner runner;
    const auto result = runner.run({"/usr/bin/desktop-file-validate", entry().string()}, "");
    EXPECT_EQ(result.exitCode, 0) << result.standardOutput << result.errorOutput;
}

}  // namespace
}  // namespace quillon
