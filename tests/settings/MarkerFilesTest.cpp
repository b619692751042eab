#include "SettingsFixture.h"

namespace quillon {
namespace {

using H = SettingHelper;
using testing::readFile;

class MarkerFilesTest : public testing::SettingsFixture {
  protected:
    std::filesystem::path marker() const { return settingsDir() + "/CorvanaFolderPath.txt"; }
};

TEST_F(MarkerFilesTest, SyncRootLosesOneTrailingSeparatorAndNoLineEndIsWritten) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/alice/Corvana/", "/home/alice/Corvana"},
        {"/home/alice/Corvana//", "/home/alice/Corvana/"},
        {"/home/alice/Corvana", "/home/alice/Corvana"},
        {"/", "/"},
        {"/home/al\xC3\xAF"
         "ce/Corvana",
         "/home/al\xC3\xAF"
         "ce/Corvana"},
    };
    for (const auto& [root, written] : cases) {
        H::setCorvanaSyncFolder(root);
        H::createCorvanaPathFile();
        EXPECT_EQ(readFile(marker()), written) << root;
        EXPECT_EQ(H::getCorvanaSyncFolder(), written) << "the field keeps the shortened path";
    }
}

TEST_F(MarkerFilesTest, AShorterRootLeavesNoTraceOfTheLongerOne) {
    H::setCorvanaSyncFolder(Text("/home/alice/a/very/long/sync/root"));
    H::createCorvanaPathFile();
    H::setCorvanaSyncFolder(Text("/srv/c"));
    H::createCorvanaPathFile();
    EXPECT_EQ(readFile(marker()), "/srv/c");
}

TEST_F(MarkerFilesTest, FailuresReachTheCaller) {
    H::setCorvanaSyncFolder(std::nullopt);
    EXPECT_THROW(H::createCorvanaPathFile(), std::system_error);
    H::setCorvanaSyncFolder(Text("/x"));
    std::filesystem::remove_all(settingsDir());
    EXPECT_THROW(H::createCorvanaPathFile(), std::system_error);
}

TEST_F(MarkerFilesTest, PathsAndSilentDeletes) {
    EXPECT_EQ(H::createUserValidityFilePath(), settingsDir() + "/UserValidityFile.txt");
    EXPECT_EQ(H::createUserNotValidFilePath(), settingsDir() + "/UserNotValidFile.txt");
    EXPECT_EQ(H::getSyncedFilesPath(), settingsDir() + "/SyncedFilesPaths.txt");
    // Nothing there: nothing happens, nothing is logged.
    H::deleteCorvanaFolderPathTempFile();
    H::deleteUserValidityFilePath();
    H::deleteNotSyncedFile();
    EXPECT_TRUE(logs.lines().empty());
    for (const char* name : {"CorvanaFolderPath.txt", "UserValidityFile.txt", "SyncedFilesPaths.txt"}) {
        testing::writeFile(settingsDir() + "/" + name, "x");
    }
    H::deleteCorvanaFolderPathTempFile();
    H::deleteUserValidityFilePath();
    H::deleteNotSyncedFile();
    EXPECT_TRUE(std::filesystem::is_empty(settingsDir()));
}

}  // namespace
}  // namespace quillon
