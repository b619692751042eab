// Refresh intervals, and policy folders and exclusions under the Windows and
// the POSIX rules.
#include <gtest/gtest.h>

#include "PolicyFixture.h"

namespace quillon {
namespace {

using platform::FakePlatform;
using platform::FileSystemRoot;
using platform::RootKind;
using testing::PolicyFixture;

// Two parts are hours and minutes, so "01:30" gives 1*60+30 = 90, while a single number is already
// minutes. An empty or absent text gives 0. Parts after the second aren't even parsed: "1:2:x"
// gives 62 just as "1:2:3" does.
TEST(PolicyIntervalTest, IntervalsAreMinutes) {
    struct Case {
        Text text;
        std::int32_t minutes;
    };
    const Case cases[] = {
        {"01:30", 90}, {"45", 45}, {"", 0}, {std::nullopt, 0}, {"00:30", 30}, {"1:2:3", 62}, {"1:2:x", 62},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PolicyManagementServerHelper::convertToMinutes(c.text), c.minutes) << orNull(c.text);
    }
    // An empty half is an error although an entirely empty text is not. The last value exceeds the
    // 32-bit range and must raise instead of wrapping round.
    for (const char* bad : {"x:1", "1:y", "1:", ":5", "abc", "1.5", "99999999999"}) {
        EXPECT_THROW(PolicyManagementServerHelper::convertToMinutes(Text(bad)), PolicyFormatException) << bad;
    }
}

// The Windows-playing machine: C usable, D usable or optical, E removable, Z network.
FakePlatform windowsMachine(bool dUsable) {
    // roots[1] is the D entry, so this depends on the order in which forWindows lists its drives.
    FakePlatform p = FakePlatform::forWindows();
    if (dUsable) p.roots[1].kind = RootKind::Usable;
    return p;
}

class PolicyFolderRulesTest : public PolicyFixture {};

// Collects the usable roots first and then resolves each path against them; an absent result means
// the folder is left out of the backup.
TEST_F(PolicyFolderRulesTest, WindowsRulesCompleteDrivesLowerCaseAndSkipUnsupportedPaths) {
    FakePlatform windows = windowsMachine(true);
    platform::ScopedPlatform scope(windows);
    // SetUp stored the Linux home, and the placeholder is filled from this setting, so it has to
    // follow the platform switch.
    SettingHelper::setUserHome(windows.home);
    const SystemRoots roots = PolicyManagementServerHelper::storeSystemRoots();
    EXPECT_EQ(roots.usable, (std::set<std::string>{"c:\\", "d:\\"}));

    struct Case {
        Text path;
        Text stored;
    };
    // The placeholder is matched in either case and the result is lower-cased. A bare "D" or "D:"
    // is completed to "d:\" before the drive check. "C:folder" has no backslash after the colon,
    // so its first three characters, "c:f", match no root.
    const Case cases[] = {
        {"{user.home}\\Documents", "c:\\users\\alice\\documents"},
        {"{USER.HOME}\\Docs", "c:\\users\\alice\\docs"},
        {"C:\\Data\\Reports", "c:\\data\\reports"},
        {"D", "d:\\"},
        {"D:", "d:\\"},
        {"C:folder", std::nullopt},
        {"\\\\server\\share", std::nullopt},
        {"E:\\photos", std::nullopt},  // removable
        {"Z:\\team", std::nullopt},    // network
        {"Q:\\nowhere", std::nullopt},
        {"all", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PolicyManagementServerHelper::resolvePolicyFolder(c.path, roots), c.stored) << orNull(c.path);
    }
    EXPECT_TRUE(logs.contains("Not Supported Drive.....c:f"));
    EXPECT_TRUE(logs.contains("Not Supported Drive.....e:\\"));
}

// "D" is still completed to "d:\", but an optical drive isn't among the usable roots, so the
// lookup fails. The two messages differ in case: one names the completed folder, the other the
// root as the platform reports it.
TEST_F(PolicyFolderRulesTest, AnUnusableDriveLetterIsSkippedUnderTheWindowsRules) {
    FakePlatform windows = windowsMachine(false);  // D is optical
    platform::ScopedPlatform scope(windows);
    const SystemRoots roots = PolicyManagementServerHelper::storeSystemRoots();
    EXPECT_EQ(PolicyManagementServerHelper::resolvePolicyFolder(Text("D"), roots), std::nullopt);
    EXPECT_TRUE(logs.contains("Not Supported Drive.....d:\\"));
    EXPECT_TRUE(logs.contains("error reading root files" + std::string("D:\\")));
}

// One "ALL" entry anywhere replaces the whole list with one entry per usable root. On the Windows
// side the size stays 2 by coincidence; "C:\x" turning into "c:\" shows the replacement.
TEST_F(PolicyFolderRulesTest, AllSelectsEveryUsableRootInBothRuleSets) {
    {
        FakePlatform windows = windowsMachine(true);
        platform::ScopedPlatform scope(windows);
        const SystemRoots roots = PolicyManagementServerHelper::storeSystemRoots();
        std::vector<FolderPathElement> list(2);
        list[0].folderPath = "C:\\x";
        list[1].folderPath = "ALL";
        PolicyManagementServerHelper::checkAllDrivesSelectedForBackup(list, roots);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].folderPath, "c:\\");
        EXPECT_EQ(list[1].folderPath, "d:\\");
        EXPECT_EQ(list[0].osType, "Linux(win)");

        // The keyword is case-sensitive: a lower-case "all" leaves the list as it was.
        std::vector<FolderPathElement> lower(1);
        lower[0].folderPath = "all";
        PolicyManagementServerHelper::checkAllDrivesSelectedForBackup(lower, roots);
        ASSERT_EQ(lower.size(), 1u);
        EXPECT_EQ(lower[0].folderPath, "all");
    }
    // The inner scope has ended, so the Linux platform is active again and the roots have to be
    // collected anew.
    const SystemRoots posix = PolicyManagementServerHelper::storeSystemRoots();
    std::vector<FolderPathElement> list(1);
    list[0].folderPath = "ALL";
    PolicyManagementServerHelper::checkAllDrivesSelectedForBackup(list, posix);
    ASSERT_EQ(list.size(), 2u);  // "/" and "/home"; "/proc" is a pseudo file system
    EXPECT_EQ(list[0].folderPath, "/");
    EXPECT_EQ(list[1].folderPath, "/home");
}

// "/mnt/team/plans" lies under both "/" and "/mnt/team"; the longer mount point decides, and that
// one is a network share. "/home/Bob/Music/" is judged by "/home" and loses its trailing slash.
TEST_F(PolicyFolderRulesTest, PosixRulesKeepCaseAndJudgeAPathByItsLongestMountPoint) {
    fake.roots.push_back(FileSystemRoot{"/mnt/team", "server:/export", "nfs4", RootKind::Network});
    fake.roots.push_back(FileSystemRoot{"/media/stick", "/dev/sdb1", "vfat", RootKind::Removable});
    FileSystemRoot locked{"/srv/locked", "/dev/sdc1", "ext4", RootKind::Usable};
    // The kind alone would let this root through; being unreadable is what rules out the folders
    // below it.
    locked.readable = false;
    fake.roots.push_back(locked);
    FileSystemRoot readOnly{"/srv/archive", "/dev/sdd1", "ext4", RootKind::Usable};
    readOnly.writable = false;
    fake.roots.push_back(readOnly);
    // Has to follow the additions above, because the roots are collected during this call.
    const SystemRoots roots = PolicyManagementServerHelper::storeSystemRoots();

    const std::string home = fake.home;
    struct Case {
        Text path;
        Text stored;
    };
    // Dot segments are resolved before the mount point is looked up: "/mnt/team/../../etc" becomes
    // "/etc", which belongs to "/" and is accepted. Paths that don't start with a slash, including
    // Windows ones, are dropped.
    const Case cases[] = {
        {"{USER.HOME}/Docs", home + "/Docs"},
        {"/home/Bob/Music/", "/home/Bob/Music"},
        {"/srv/archive/2024", "/srv/archive/2024"},  // read-only: a backup only reads
        {"/mnt/team/plans", std::nullopt},
        {"/mnt/team/../../etc", "/etc"},
        {"/media/stick/photos", std::nullopt},
        {"/srv/locked/x", std::nullopt},
        {"/proc/1", std::nullopt},
        {"relative/path", std::nullopt},
        {"C:\\Users", std::nullopt},
        {"", std::nullopt},
        {"all", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PolicyManagementServerHelper::resolvePolicyFolder(c.path, roots), c.stored) << orNull(c.path);
    }
    EXPECT_TRUE(logs.contains("Not Supported Drive...../mnt/team/plans"));
}

// No roots are passed in, so no drive check takes place: a folder on the network drive Z is
// accepted here, though the same drive is refused for an inclusion. Under the Windows rules the
// result is still lower-cased; under the POSIX rules "/mnt/team/Cache" keeps its case.
TEST_F(PolicyFolderRulesTest, ExclusionsTakeOnlyThePlaceholderRule) {
    EXPECT_EQ(PolicyManagementServerHelper::resolveExcludedFolder(Text("{user.home}/Tmp")), fake.home + "/Tmp");
    EXPECT_EQ(PolicyManagementServerHelper::resolveExcludedFolder(Text("/mnt/team/Cache")), "/mnt/team/Cache");
    EXPECT_EQ(PolicyManagementServerHelper::resolveExcludedFolder(Text("")), std::nullopt);
    FakePlatform windows = windowsMachine(false);
    platform::ScopedPlatform scope(windows);
    SettingHelper::setUserHome(windows.home);
    EXPECT_EQ(PolicyManagementServerHelper::resolveExcludedFolder(Text("{user.home}\\AppData")),
              "c:\\users\\alice\\appdata");
    EXPECT_EQ(PolicyManagementServerHelper::resolveExcludedFolder(Text("Z:\\Share")), "z:\\share");
}

}  // namespace
}  // namespace quillon
