/*
 * Checks where restored files would land, by giving a RestoreHelper fake machines and comparing
 * the destination text it returns, or nullopt where a path is refused. A fake machine supplies the
 * operating system name, the home folder and the drive roots, and it takes effect through a
 * ScopedPlatform, which has to be alive before the helper is called. Two tables, one for Windows
 * and one for Linux, run through the shared runTable. The remaining tests cover an operating
 * system with no destination, the default restore folder, the log lines, and checkForDrive, which
 * on Linux makes folders on the real disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "model/fs/RestoreHelper.h"
#include "platform/FakePlatform.h"
#include "platform/Log.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
using platform::FakePlatform;
using platform::RootKind;

// Windows with drives C: and D: and the profile folder C:\Users\me.
FakePlatform windowsMachine() {
    // C: and D: are the drives that exist here, so the tests use E: and Q: as drives that are
    // missing. Adding either as a root would change what those rows prove.
    FakePlatform p = FakePlatform::forWindows();
    p.home = "C:\\Users\\me";
    p.roots = {
        {"C:\\", "C:", "NTFS", RootKind::Usable, 100, 50, 50},
        {"D:\\", "D:", "NTFS", RootKind::Usable, 100, 50, 50},
    };
    return p;
}

// devicePath and requestFile together choose the restore level: both empty or absent means the
// whole device, a path without a file means a chosen folder, and a file name means that one file.
// The fields are filled by position in the tables, so their order matters.
struct PathCase {
    const char* what;
    Text devicePath;
    Text requestFile;
    std::string backedUpFolder;
    std::string fileName;
    Text expected;  // absent: refused
};

// The machine is taken by value, and as a parameter it outlives the ScopedPlatform declared in the
// body. The table therefore runs on its own copy and leaves the caller's machine alone.
void runTable(FakePlatform machine, const std::vector<PathCase>& cases) {
    platform::ScopedPlatform scoped(machine);
    for (const auto& c : cases) {
        const RestoreSelection restore{c.devicePath, c.requestFile};
        // EXPECT rather than ASSERT lets the later rows run after a wrong one, and the row's text
        // is printed because all rows fail on this same line.
        EXPECT_EQ(RestoreHelper().restoreToExistingPath(c.backedUpFolder, c.fileName, restore), c.expected) << c.what;
    }
}

TEST(RestoreHelper, WindowsDestinationTable) {
    // Rows that cannot go back to their own drive land below this folder. At device level E:/data
    // becomes E_DRIVE\data there, while C:/data stays C:\data because C: exists. At folder level
    // the last part of the chosen folder is kept: with /Users/u/docs chosen, /Users/u/docs/sub
    // becomes docs\sub. At file level just the file name remains.
    const std::string restoreFolder = "C:\\Users\\me\\Downloads\\Corvana_Restore";
    // The refused rows put the parent step in the backed-up folder, in the chosen folder and in
    // the file name in turn, since all three feed the destination. The answer is nullopt and not
    // the default folder, so a caller has to handle a missing destination.
    runTable(
        windowsMachine(),
        {
            {"device level, drive missing", "", "", "E:/data", "a.txt", restoreFolder + "\\E_DRIVE\\data\\a.txt"},
            {"device level, drive present", "", "", "C:/data", "a.txt", "C:\\data\\a.txt"},
            {"drive compared without case", "", "", "d:\\x//y\\", "a.txt", "d:\\x\\y\\a.txt"},
            {"file level, drive missing", "/Users/u/docs", "a.txt", "E:/data", "a.txt", restoreFolder + "\\a.txt"},
            {"folder level, no drive", "/Users/u/docs", "", "/Users/u/docs/sub", "a.txt",
             restoreFolder + "\\docs\\sub\\a.txt"},
            {"folder level, the chosen folder itself", "/Users/u/docs", "", "/Users/u/docs", "a.txt",
             restoreFolder + "\\docs\\a.txt"},
            {"folder level, folder shorter than the chosen one", "/Users/u/docs", "", "/Users", "a.txt",
             restoreFolder + "\\a.txt"},
            {"a file chosen without a folder keeps its name", "", "a.txt", "E:/data", "a.txt",
             restoreFolder + "\\a.txt"},
            {"folder too short for a drive", std::nullopt, std::nullopt, "x", "a.txt", restoreFolder + "\\x\\a.txt"},
            {"parent step in the folder", "", "", "C:/data/../../Windows", "a.txt", std::nullopt},
            {"parent step in the folder, drive missing", "", "", "E:\\data\\..\\..\\x", "a.txt", std::nullopt},
            {"parent step in the chosen folder", "q/..", "", "ROOT", "a.txt", std::nullopt},
            {"separator in the name", "", "", "C:/data", "..\\evil.txt", std::nullopt},
            {"parent as the name", "", "", "C:/data", "..", std::nullopt},
            {"empty name", "", "", "C:/data", "", std::nullopt},
        });
}

// The device-level rows look at the real root of the test machine: they need a /tmp folder and
// need /TMP and /no-such-top-level to be absent.
TEST(RestoreHelper, LinuxDestinationTable) {
    FakePlatform machine = FakePlatform::forLinux();  // "Linux", home /home/alice; "/" is the real one
    const std::string restoreFolder = "/home/alice/Downloads/Corvana_Restore";
    // ROOT stands for "/" when the folder after it exists: ROOT/tmp/r becomes /tmp/r. Otherwise
    // the whole path, ROOT included, is kept below the restore folder. A Windows path such as
    // C:\data\sub turns into C_DRIVE/data/sub. The name with a NUL is built with its length of 3,
    // because the plain literal would end after "a" and be an ordinary, accepted name.
    runTable(
        machine,
        {
            {"existing top-level folder", "", "", "ROOT/tmp/r", "a.txt", "/tmp/r/a.txt"},
            {"top-level folder only", "", "", "ROOT/tmp", "a.txt", "/tmp/a.txt"},
            {"top level compared with case", "", "", "ROOT/TMP/r", "a.txt", restoreFolder + "/ROOT/TMP/r/a.txt"},
            {"missing top-level folder", "", "", "ROOT/no-such-top-level/r", "a.txt",
             restoreFolder + "/ROOT/no-such-top-level/r/a.txt"},
            {"backed up on Windows", "", "", "C:\\data\\sub", "a.txt", restoreFolder + "/C_DRIVE/data/sub/a.txt"},
            {"backed up on Windows, folder level", "C:/data", "", "C:\\data\\sub", "a.txt",
             restoreFolder + "/data/sub/a.txt"},
            {"file level", "/r", "a.txt", "ROOT/no-such-top-level", "a.txt", restoreFolder + "/a.txt"},
            // Only a path backed up from Windows begins with a drive: a ":"
            // of a Linux name stays at every level.
            {"a ':' in a name, device level", "", "", "ROOT/no-such-top-level/r", "a:b.txt",
             restoreFolder + "/ROOT/no-such-top-level/r/a:b.txt"},
            {"a ':' in a name, folder level", "ROOT/no-such-top-level", "", "ROOT/no-such-top-level/r", "a:b.txt",
             restoreFolder + "/no-such-top-level/r/a:b.txt"},
            {"a ':' in a name, file level", "ROOT/no-such-top-level/r", "a:b.txt", "ROOT/no-such-top-level/r",
             "a:b.txt", restoreFolder + "/a:b.txt"},
            {"a Linux folder named like a drive, device level", "", "", "ROOT/no-such-top-level/C:", "in.txt",
             restoreFolder + "/ROOT/no-such-top-level/C:/in.txt"},
            {"a Linux folder named like a drive, folder level", "ROOT/no-such-top-level", "",
             "ROOT/no-such-top-level/C:", "in.txt", restoreFolder + "/no-such-top-level/C:/in.txt"},
            {"backed up on Windows, file level", "C:/data", "a.txt", "C:\\data", "a.txt", restoreFolder + "/a.txt"},
            {"a dot is not a top-level folder", "", "", "ROOT/./etc", "a.txt", restoreFolder + "/ROOT/./etc/a.txt"},
            {"folder too short", "", "", "ROOT", "a.txt", restoreFolder + "/ROOT/a.txt"},
            {"name climbing out", "", "", "ROOT/tmp/r", "../x", std::nullopt},
            {"name with a separator", "", "", "ROOT/tmp/r", "a/b", std::nullopt},
            {"parent as the name", "", "", "ROOT/tmp/r", "..", std::nullopt},
            {"current folder as the name", "", "", "ROOT/tmp/r", ".", std::nullopt},
            {"empty name", "", "", "ROOT/tmp/r", "", std::nullopt},
            {"NUL in the name", "", "", "ROOT/tmp/r", std::string("a\0b", 3), std::nullopt},
            {"folder climbing out", "", "", "ROOT/tmp/../etc", "a.txt", std::nullopt},
            {"folder climbing out of the restore folder", "", "", "ROOT/x/../../../etc", "a.txt", std::nullopt},
        });
}

TEST(RestoreHelper, OtherOperatingSystemsHaveNoDestination) {
    FakePlatform machine = FakePlatform::forLinux();
    // Nothing but the system name differs from the Linux machine, on which the same folder and
    // file give /tmp/a.txt, so the nullopt below comes from the name alone.
    machine.os = "Mac OS X";
    platform::ScopedPlatform scoped(machine);
    EXPECT_EQ(RestoreHelper().restoreToExistingPath("ROOT/tmp", "a.txt", RestoreSelection{}), std::nullopt);
}

TEST(RestoreHelper, DefaultFolderFollowsThePlatform) {
    struct Case {
        FakePlatform machine;
        std::string expected;
    };
    // A home that already ends in a separator must not give a doubled one: /home/bob/ leads to
    // /home/bob/Downloads, not /home/bob//Downloads.
    FakePlatform trailing = FakePlatform::forLinux();
    trailing.home = "/home/bob/";
    for (const auto& c : std::vector<Case>{{windowsMachine(), "C:\\Users\\me\\Downloads\\Corvana_Restore"},
                                           {FakePlatform::forLinux(), "/home/alice/Downloads/Corvana_Restore"},
                                           {trailing, "/home/bob/Downloads/Corvana_Restore"}}) {
        // The loop variable is const, so a copy is made that the scope can work on. Both end with
        // the pass, which takes one machine out of force before the next is installed.
        FakePlatform machine(c.machine);
        platform::ScopedPlatform scoped(machine);
        EXPECT_EQ(RestoreHelper::DEFAULT_RESTORE_PATH(), c.expected);
    }
}

TEST(RestoreHelper, DestinationsLogTheirLevel) {
    FakePlatform machine = windowsMachine();
    platform::ScopedPlatform scoped(machine);
    // The capture has to exist before the call, or the lines logged by it would be missed.
    logging::Capture capture;
    // Two empty strings select the device level, and E: is missing on this machine, so the logged
    // destination equals the first row of the Windows table. The returned value is not needed
    // here.
    RestoreHelper().restoreToExistingPath("E:/data", "a.txt", RestoreSelection{"", ""});
    EXPECT_TRUE(capture.contains("inside windows restore"));
    EXPECT_TRUE(capture.contains("device level restore"));
    EXPECT_TRUE(capture.contains("destination path:C:\\Users\\me\\Downloads\\Corvana_Restore\\E_DRIVE\\data\\a.txt"));
}

TEST(RestoreHelper, CheckForDriveOnWindows) {
    struct Case {
        std::string destination;
        std::string expected;
    };
    // The answer for a destination whose drive is missing, such as Q:, or that names no drive at
    // all, the empty text included. An existing drive is matched without regard to case and keeps
    // the letter as given, so d:\r\s comes back unchanged, while D:/r has its slash turned into a
    // backslash.
    const std::string fallback = "C:\\Users\\me\\Downloads\\Corvana_Restore";
    FakePlatform machine = windowsMachine();
    platform::ScopedPlatform scoped(machine);
    for (const auto& c : std::vector<Case>{
             {"D:/r", "D:\\r"}, {"d:\\r\\s", "d:\\r\\s"}, {"Q:\\r", fallback}, {"no drive", fallback}, {"", fallback}})
        EXPECT_EQ(RestoreHelper().checkForDrive(c.destination), c.expected) << c.destination;
}

TEST(RestoreHelper, CheckForDriveOnLinuxCreatesTheFolderOrFallsBack) {
    testing::TempDir tmp;
    FakePlatform machine = FakePlatform::forLinux();
    // Home lies inside the temporary folder, so whatever the fallback leads to stays there and not
    // in the home of the person running the test.
    machine.home = (tmp / "home").string();
    platform::ScopedPlatform scoped(machine);
    const std::string fallback = (tmp / "home" / "Downloads" / "Corvana_Restore").string();
    struct Case {
        std::string destination;
        std::string expected;
    };
    // A plain file where a parent folder is needed makes it impossible to create plain-file/x,
    // which forces the fallback without relying on permissions, which would not stop a test run as
    // root.
    testing::writeFile(tmp / "plain-file", "x");
    const std::string made = (tmp / "made" / "deep").string();
    // The backslash is to be read as a separator: the result is the folder bs inside the temporary
    // folder, not a sibling whose name contains a backslash.
    const std::string backslashed = tmp.path().string() + "\\bs";
    for (const auto& c : std::vector<Case>{{made, made},
                                           {backslashed, (tmp / "bs").string()},
                                           {"relative/folder", fallback},
                                           {(tmp / "plain-file" / "x").string(), fallback}})
        EXPECT_EQ(RestoreHelper().checkForDrive(c.destination), c.expected) << c.destination;
    // Both levels, made and deep, were missing before the loop, so parents are created too. The
    // relative destination must be turned down before anything is created, or a folder would be
    // left in the working directory.
    EXPECT_TRUE(stdfs::is_directory(made));
    EXPECT_FALSE(stdfs::exists("relative"));
}

}  // namespace
}  // namespace quillon
