#include "SettingsFixture.h"

namespace quillon {
namespace {

using H = SettingHelper;
using testing::readFile;

class MarkerFilesTest : public testing::SettingsFixture {
  protected:
    std::filesystem::path marker() const { return settingsDir() + "/CorvanaFolderPath.txt"; }
};

// The marker names the folder that holds the sync folder "<folder>/Corvana",
// as the file-manager menu reads it.
TEST_F(MarkerFilesTest, MarkerNamesTheSyncFoldersParentWithoutLineEnd) {
    struct Case {
        std::string root;
        std::string field;  // the field afterwards: one trailing separator less
        std::string marker;
    };
    const std::vector<Case> cases = {
        {"/home/alice/Corvana/", "/home/alice/Corvana", "/home/alice"},
        {"/home/alice/Corvana//", "/home/alice/Corvana/", "/home/alice"},
        {"/home/alice/Corvana", "/home/alice/Corvana", "/home/alice"},
        {"/home/al\xC3\xAF"
         "ce/Corvana",
         "/home/al\xC3\xAF"
         "ce/Corvana",
         "/home/al\xC3\xAF"
         "ce"},
        // A sync folder of another name cannot be named this way: nothing is
        // inside for the menu, rather than a "Corvana" folder beside it.
        {"/srv/sync", "/srv/sync", ""},
        {"/home/alice/CorvanaX", "/home/alice/CorvanaX", ""},
        {"/", "/", ""},
    };
    for (const Case& c : cases) {
        H::setCorvanaSyncFolder(c.root);
        H::createCorvanaPathFile();
        EXPECT_EQ(readFile(marker()), c.marker) << c.root;
        EXPECT_EQ(H::getCorvanaSyncFolder(), c.field) << "the field keeps the shortened path";
    }
}

TEST_F(MarkerFilesTest, AShorterRootLeavesNoTraceOfTheLongerOne) {
    H::setCorvanaSyncFolder(Text("/home/alice/a/very/long/sync/root/Corvana"));
    H::createCorvanaPathFile();
    H::setCorvanaSyncFolder(Text("/srv/Corvana"));
    H::createCorvanaPathFile();
    EXPECT_EQ(readFile(marker()), "/srv");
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
    // The menu's click markers go with the sync-folder marker: no path the
    // user clicked stays behind the agent.
    for (const char* name : {"CorvanaFolderPath.txt", "UserValidityFile.txt", "SyncedFilesPaths.txt",
                             "fileClickedIn.txt", "backGrndClickedIn.txt"}) {
        testing::writeFile(settingsDir() + "/" + name, "x");
    }
    H::deleteCorvanaFolderPathTempFile();
    H::deleteUserValidityFilePath();
    H::deleteNotSyncedFile();
    EXPECT_TRUE(std::filesystem::is_empty(settingsDir()));
}

}  // namespace
}  // namespace quillon
