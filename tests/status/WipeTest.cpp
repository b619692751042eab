/*
 * Checks what blocking a device deletes: the contents of the sync folder, with the folder itself
 * and whatever its links point to left in place. Each test builds real files below the fixture's
 * temporary folder, points SettingHelper at them and calls UIHelper::blockDevice(). A block is
 * carried out once per DeviceReset, whatever the blocked setting says beforehand. A sync folder
 * setting that fails the checks stops the deletion but not the reset that follows.
 */
#include <sys/stat.h>

#include "StatusFixture.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
using testing::readFile;
using testing::writeFile;

class WipeTest : public testing::StatusFixture {
  protected:
    stdfs::path parent() const { return dir / "home" / "sync"; }
    stdfs::path syncFolder() const { return parent() / "Corvana"; }
    stdfs::path outside() const { return dir / "outside"; }

    // The sync folder with a file, a subfolder, links to an outside folder
    // and an outside file, and a subfolder its owner may not read.
    void populate() {
        writeFile(syncFolder() / "a.txt", "a");
        writeFile(syncFolder() / "sub" / "deep" / "b.txt", "b");
        writeFile(outside() / "keep.txt", "keep");
        writeFile(dir / "outside-file.txt", "keep too");
        stdfs::create_directory_symlink(outside(), syncFolder() / "link-to-folder");
        stdfs::create_symlink(dir / "outside-file.txt", syncFolder() / "link-to-file");
        // The file has to be written before the mode is taken away. With mode 0 an ordinary owner
        // cannot list the folder, so the wipe must restore access first; for root the mode makes
        // no difference.
        writeFile(syncFolder() / "locked" / "c.txt", "c");
        ::chmod((syncFolder() / "locked").c_str(), 0);
    }
    void expectOutsideIntact() {
        EXPECT_EQ(readFile(outside() / "keep.txt"), "keep");
        EXPECT_EQ(readFile(dir / "outside-file.txt"), "keep too");
    }
};

TEST_F(WipeTest, EveryEntryGoesLinksAsLinksAndTheSyncFolderStays) {
    populate();
    // The trailing slash must not change which folder is emptied; the next test passes the path
    // without it.
    SettingHelper::setCorvanaSyncFolder(Text(syncFolder().string() + "/"));
    UIHelper::blockDevice();
    ASSERT_TRUE(stdfs::is_directory(syncFolder()));
    EXPECT_TRUE(stdfs::is_empty(syncFolder()));
    expectOutsideIntact();
    EXPECT_TRUE(SettingHelper::isDeviceBlocked());
    EXPECT_EQ(exit->codes(), std::vector<int>{DeviceReset::EXIT_CODE});
}

TEST_F(WipeTest, TheSecondReportOfABlockedDeviceDeletesNothing) {
    SettingHelper::setCorvanaSyncFolder(Text(syncFolder().string()));
    writeFile(syncFolder() / "first.txt", "1");
    UIHelper::blockDevice();
    ASSERT_FALSE(stdfs::exists(syncFolder() / "first.txt"));

    writeFile(syncFolder() / "second.txt", "2");
    // Drops the messages of the first report, so that "deviceBlocked" below comes from the second.
    logs.clear();
    UIHelper::blockDevice();
    EXPECT_TRUE(stdfs::exists(syncFolder() / "second.txt"));
    EXPECT_TRUE(logs.contains("deviceBlocked"));
    EXPECT_EQ(exit->codes().size(), 1u) << "the second report resets nothing either";
}

// A worker that met the server's "blocked" records it in the setting and ends
// its run; the run's report then carries the block out.
TEST_F(WipeTest, ABlockAWorkerAlreadyRecordedIsCarriedOutOnce) {
    registeredAgent();
    SettingHelper::setCorvanaSyncFolder(Text(syncFolder().string()));
    writeFile(syncFolder() / "a.txt", "a");
    // The setting alone must not count as "already done": the wipe and the reset are still
    // outstanding here, unlike on a repeated report.
    SettingHelper::setDeviceBlocked(true);

    UIHelper::blockDevice();

    ASSERT_TRUE(stdfs::is_directory(syncFolder()));
    EXPECT_TRUE(stdfs::is_empty(syncFolder()));
    EXPECT_FALSE(stdfs::exists(databaseFolder()));
    EXPECT_FALSE(stdfs::exists(tokenFile()));
    EXPECT_EQ(exit->codes(), std::vector<int>{DeviceReset::EXIT_CODE});

    // A file that appears after the wipe shows whether the next report deletes again; it must
    // survive.
    writeFile(syncFolder() / "later.txt", "later");
    UIHelper::blockDevice();
    EXPECT_TRUE(stdfs::exists(syncFolder() / "later.txt"));
    EXPECT_EQ(exit->codes().size(), 1u);
}

TEST_F(WipeTest, ASyncFolderThatIsNotAbsoluteALinkOrAHomeDeletesNothing) {
    const stdfs::path elsewhere = dir / "elsewhere";
    struct Case {
        const char* name;
        Text setting;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, [] {}},
        {"empty", Text(""), [] {}},
        {"null", Text("null"), [] {}},
        // Taken as it stands it would be the sync folder below the working folder.
        {"relative", Text("home/sync/Corvana"), [] {}},
        {"Corvana is a link", Text(syncFolder().string()),
         [&] {
             stdfs::remove_all(syncFolder());
             stdfs::create_directory_symlink(elsewhere, syncFolder());
         }},
        {"the sync folder is the home folder", Text(syncFolder().string()),
         [&] { SettingHelper::setUserHome(Text(syncFolder().string())); }},
        {"the sync folder is an ancestor of the home folder", Text(syncFolder().string()),
         [&] { SettingHelper::setUserHome(Text((syncFolder() / "alice").string())); }},
    };
    const stdfs::path workingFolder = stdfs::current_path();
    // Makes "home/sync/Corvana" name the real sync folder, so the relative case has something to
    // lose. The working folder belongs to the whole process and is therefore put back at the end.
    stdfs::current_path(dir.path());
    std::size_t resets = 0;
    for (const auto& c : cases) {
        // When the previous case left a link in place of the sync folder, this removes the link
        // itself and not the folder it points to.
        stdfs::remove_all(dir / "home");
        stdfs::remove_all(elsewhere);
        writeFile(elsewhere / "precious.txt", "mine");
        writeFile(syncFolder() / "precious.txt", "mine");
        // Undoes the home folder that an earlier case may have set; arrange() runs later, so its
        // own change wins.
        SettingHelper::setUserHome(Text(fake.home));
        // Each case as a fresh agent: nothing blocked or carried out yet.
        SettingHelper::setDeviceBlocked(false);
        UIHelper::shutdown();
        // A new DeviceReset has carried out no block yet. With the old one, cases after the first
        // would pass merely because a second report deletes nothing.
        UIHelper::setDeviceReset(std::make_shared<DeviceReset>(hooks, exit));
        SettingHelper::setCorvanaSyncFolder(c.setting);
        c.arrange();
        logs.clear();

        UIHelper::blockDevice();

        EXPECT_EQ(readFile(elsewhere / "precious.txt"), "mine") << c.name;
        // In the link case this reads through the link, and so finds the file in elsewhere.
        EXPECT_EQ(readFile(syncFolder() / "precious.txt"), "mine") << c.name;
        EXPECT_TRUE(logs.containsFragment("Sync folder not emptied")) << c.name << "\n" << logs.joined();
        EXPECT_EQ(exit->codes().size(), ++resets) << c.name << ": the reset still runs";
    }
    stdfs::current_path(workingFolder);
}

}  // namespace
}  // namespace quillon
