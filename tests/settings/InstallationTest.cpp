// Installed versions, the file-manager extension swap, shortcuts and the
// process runner.
#include <sys/stat.h>

#include <functional>

#include "SettingsFixture.h"
#include "model/InstallSettings.h"
#include "platform/ProcessRunner.h"
#include "settings/ShellExtensionUpgrader.h"
#include "settings/ShortcutHelper.h"
#include "settings/VersionHelper.h"

namespace quillon {
namespace {

using testing::readFile;
using testing::writeFile;

// Each test gets its own version file. The product version and the install settings are static
// state, so a test must name the file before it reads, and TearDown must undo that for the tests
// after it.
class VersionHelperTest : public testing::SettingsFixture {
  protected:
    void point(const std::string& agentFile) {
        // writeFile returns the path it wrote, so this one statement creates the properties file
        // and names it in the environment. Both must be in place before reload(), which picks up
        // the new version.file.agent value.
        fake.env["QUILLON_INSTALL_CONFIG"] =
            writeFile(dir / "install.properties", "version.file.agent=" + agentFile + "\n").string();
        InstallSettings::reload();
    }
    // The variable goes first and the reload second. The other way round, the settings would be
    // read again from this test's properties file and would keep naming a file in its temporary
    // folder.
    void TearDown() override {
        fake.env.erase("QUILLON_INSTALL_CONFIG");
        InstallSettings::reload();
    }
};

TEST_F(VersionHelperTest, TheVersionIsTheFileTrimmedAtBothEnds) {
    struct Case {
        const char* name;
        std::string content;
        Text version;
    };
    // Trimming takes control characters as well as blanks, so "\r\n\x01" disappears as a whole,
    // but only at the ends: the line break before "build 7" stays. Bytes above 127 have to be
    // compared as unsigned values. As signed chars they are negative and would count as lower than
    // a blank, and "2.0-\xC3\xA9" would lose its last letter.
    const std::vector<Case> cases = {
        {"line end", "1.1501.12\n", Text("1.1501.12")},
        {"blanks and control characters around", " \t1.2.3\r\n\x01", Text("1.2.3")},
        {"inner lines stay", "1.2.3\nbuild 7\n", Text("1.2.3\nbuild 7")},
        {"only blanks", " \n", std::nullopt},
        {"bytes above 127 kept", "2.0-\xC3\xA9\n", Text("2.0-\xC3\xA9")},
    };
    // One call is enough for the whole table, because the path stays the same and only the content
    // of the file changes from case to case.
    point((dir / "version").string());
    for (const auto& c : cases) {
        writeFile(dir / "version", c.content);
        VersionHelper::readVersionDetails(false);
        EXPECT_EQ(VersionHelper::getProductVersion(), c.version) << c.name;
    }
}

// A file that is gone means that no version is installed, so the value is cleared without a log
// line. A file that is there but fails to read says nothing about the version, so the last known
// value stays and the failure is logged.
TEST_F(VersionHelperTest, MissingFileMakesTheVersionAbsentAnUnreadableOneKeepsIt) {
    point((dir / "version").string());
    writeFile(dir / "version", "3.0\n");
    VersionHelper::readVersionDetails(false);
    std::filesystem::remove(dir / "version");
    VersionHelper::readVersionDetails(false);
    // The first read stored "3.0", so an absent value here shows that it was cleared, not that it
    // was never set.
    EXPECT_EQ(VersionHelper::getProductVersion(), std::nullopt);
    EXPECT_TRUE(logs.lines().empty());

    // The read of the missing file cleared the version. It is set again so that the failing read
    // below has a value to keep.
    VersionHelper::setProductVersion(Text("3.0"));
    std::filesystem::create_directories(dir / "version");  // a folder cannot be read as a file
    VersionHelper::readVersionDetails(false);
    EXPECT_EQ(VersionHelper::getProductVersion(), "3.0");
    EXPECT_TRUE(logs.containsFragment("Exception while Reading Version Details: "));
}

// These are the paths without a test's properties file. The test has no fixture of its own and
// depends on the TearDown above, since otherwise versionFile(false) could still name a temporary
// folder.
TEST(VersionFiles, EachProgramHasItsOwn) {
    EXPECT_EQ(VersionHelper::versionFile(false), "/opt/Corvana/Quillon/version");
    EXPECT_EQ(VersionHelper::versionFile(true), "/opt/Corvana/CorvanaSvc/version");
}

// The three folders of the swap lie under one base: the new set in "<version>bin/shell", the
// current one in "lib/shell" and the backup in "bin/backup". The upgrader builds the first name
// from the product version, so "1.2.3" in SetUp and the "1.2.3bin" in newSet() must change
// together.
class ShellExtensionUpgraderTest : public testing::SettingsFixture {
  protected:
    void SetUp() override {
        testing::SettingsFixture::SetUp();
        VersionHelper::setProductVersion(Text("1.2.3"));
    }
    std::filesystem::path base() const { return dir.path(); }
    std::filesystem::path newSet() const { return dir / "1.2.3bin" / "shell"; }
    std::filesystem::path current() const { return dir / "lib" / "shell"; }
    std::filesystem::path backup() const { return dir / "bin" / "backup"; }
};

// The sets move up by one place: "older" is dropped, "current" becomes the backup and "new"
// becomes current. The order matters because moveFolder refuses a target folder that has content,
// so each place must be emptied before the next set moves in.
TEST_F(ShellExtensionUpgraderTest, NewSetBecomesCurrentAndCurrentBecomesBackup) {
    writeFile(newSet() / "ext.so", "new");
    writeFile(current() / "ext.so", "current");
    writeFile(backup() / "ext.so", "older");
    ShellExtensionUpgrader::upgradeShellExtensions(base());
    EXPECT_EQ(readFile(current() / "ext.so"), "new");
    EXPECT_EQ(readFile(backup() / "ext.so"), "current");
    // The new set is moved, not copied. Its absence is what makes a second call do nothing; a copy
    // left here would push "new" into the backup and lose "current".
    EXPECT_FALSE(std::filesystem::exists(newSet()));
    EXPECT_EQ(ShellExtensionUpgrader::getVersion(), "1.2.3");
    // The next start finds nothing to do.
    ShellExtensionUpgrader::upgradeShellExtensions(base());
    EXPECT_EQ(readFile(current() / "ext.so"), "new");
}

// The old backup may be deleted only when a current set is there to take its place. Otherwise the
// only earlier set would be lost for nothing.
TEST_F(ShellExtensionUpgraderTest, WithoutACurrentSetTheBackupIsLeftAlone) {
    writeFile(newSet() / "ext.so", "new");
    writeFile(backup() / "ext.so", "older");
    ShellExtensionUpgrader::upgradeShellExtensions(base());
    EXPECT_EQ(readFile(current() / "ext.so"), "new");
    EXPECT_EQ(readFile(backup() / "ext.so"), "older");
}

// Three states count as no new set: an empty folder, a plain file under the folder's name, and an
// absent product version. The two checks at the end cover all three calls, as any move would have
// changed the current set or made a backup.
TEST_F(ShellExtensionUpgraderTest, NothingMovesWithoutANewSet) {
    writeFile(current() / "ext.so", "current");
    std::filesystem::create_directories(newSet());  // empty
    ShellExtensionUpgrader::upgradeShellExtensions(base());
    EXPECT_FALSE(ShellExtensionUpgrader::shellUpgradeCheck(base()));
    // remove() deletes a folder only when it is empty, which also holds here because the call
    // above put nothing into it. The name is then free for a plain file.
    std::filesystem::remove(newSet());
    writeFile(newSet(), "a file");
    ShellExtensionUpgrader::upgradeShellExtensions(base());
    EXPECT_FALSE(ShellExtensionUpgrader::shellUpgradeCheck(base()));
    VersionHelper::setProductVersion(std::nullopt);
    // An absent version must not be turned into the text "null", which would make "nullbin/shell"
    // look like a new set. The folder is filled here so that such a mistake would show as a move.
    writeFile(dir / "nullbin" / "shell" / "ext.so", "new");
    ShellExtensionUpgrader::upgradeShellExtensions(base());
    EXPECT_EQ(readFile(current() / "ext.so"), "current");
    EXPECT_FALSE(std::filesystem::exists(backup()));
}

TEST_F(ShellExtensionUpgraderTest, ABackupThatIsAFileIsReplacedAndBadMovesAreRefused) {
    writeFile(newSet() / "ext.so", "new");
    writeFile(current() / "ext.so", "current");
    writeFile(dir / "bin" / "backup", "a file in the way");  // deleted as a file
    ShellExtensionUpgrader::upgradeShellExtensions(base());
    EXPECT_EQ(readFile(backup() / "ext.so"), "current");
    EXPECT_EQ(readFile(current() / "ext.so"), "new");
    // A source that does not exist raises an error instead of passing as an empty move.
    EXPECT_THROW(ShellExtensionUpgrader::moveFolder(dir / "none", dir / "x"), std::filesystem::filesystem_error);
    writeFile(dir / "a" / "f", "1");
    writeFile(dir / "b" / "f", "2");
    // Two filled folders are not merged: the move fails, so a caller has to clear the target
    // first.
    EXPECT_THROW(ShellExtensionUpgrader::moveFolder(dir / "a", dir / "b"), std::filesystem::filesystem_error);
}

// The members are strings, not pointers, so a recorded call stays valid after the caller's buffers
// are gone.
struct ShortcutCall {
    std::string target, link, description, icon;
};
// A plain function stands in for the library entry and can carry no state of its own, so its calls
// are kept here. The vector outlives each test, which is why SetUp clears it.
std::vector<ShortcutCall> shortcutCalls;
// Each pointer must be non-null, since a std::string is built from it. The function reports
// success but writes no file, and the test of the replaced shortcut builds on that.
bool recordShortcut(const char* target, const char* link, const char* description, const char* icon) {
    shortcutCalls.push_back({target, link, description, icon});
    return true;
}

class ShortcutHelperTest : public testing::SettingsFixture {
  protected:
    void SetUp() override {
        testing::SettingsFixture::SetUp();
        SettingHelper::setUserHome(fake.home);
        SettingHelper::setIconPath(Text("/opt/icons/folder_icon.ico"));
        shortcutCalls.clear();
    }
    // The recorder is taken out again so that later tests go through the real library lookup.
    void TearDown() override { ShortCutService::setEntryForTesting(nullptr); }
};

// The optional text is a suffix in brackets: absent gives "Corvana.desktop", "2" gives
// "Corvana(2).desktop".
TEST_F(ShortcutHelperTest, PathsAndTheLibraryCall) {
    EXPECT_EQ(ShortcutHelper::shortcutPath(ShortcutHelper::DESKTOP, std::nullopt),
              fake.home + "/Desktop/Corvana.desktop");
    EXPECT_EQ(ShortcutHelper::shortcutPath(ShortcutHelper::LINKS, Text("2")), fake.home + "/Links/Corvana(2).desktop");
    ShortCutService::setEntryForTesting(recordShortcut);
    writeFile(fake.home + "/Desktop/Corvana.desktop", "old shortcut");
    ShortcutHelper::createDesktopShortCut("/home/alice/Corvana", std::nullopt);
    // The recorder creates nothing, so the missing file shows that the helper itself deleted the
    // old shortcut before it called the entry.
    EXPECT_FALSE(std::filesystem::exists(fake.home + "/Desktop/Corvana.desktop")) << "the old file is replaced";
    ASSERT_EQ(shortcutCalls.size(), 1u);
    EXPECT_EQ(shortcutCalls[0].target, "/home/alice/Corvana");
    EXPECT_EQ(shortcutCalls[0].link, fake.home + "/Desktop/Corvana.desktop");
    EXPECT_EQ(shortcutCalls[0].description, "Shortcut to your CorvanaFolder");
    EXPECT_EQ(shortcutCalls[0].icon, "/opt/icons/folder_icon.ico");
}

TEST_F(ShortcutHelperTest, WindowsNamesEndInLnk) {
    platform::FakePlatform windows = platform::FakePlatform::forWindows();
    windows.env = fake.env;
    // Declared after windows, so it is destroyed first and the fake Windows platform is still
    // alive while the scope ends.
    platform::ScopedPlatform scopedWindows(windows);
    SettingHelper::setUserHome(Text("C:\\Users\\alice"));
    // The home folder is joined with a backslash but the file name with "/", so both separators
    // appear in the expected path.
    EXPECT_EQ(ShortcutHelper::shortcutPath(ShortcutHelper::DESKTOP, std::nullopt),
              "C:\\Users\\alice\\Desktop/Corvana.lnk");
    EXPECT_EQ(ShortcutHelper::shortcutPath(ShortcutHelper::LINKS, Text("2")), "C:\\Users\\alice\\Links/Corvana(2).lnk");
}

TEST_F(ShortcutHelperTest, AMissingLibraryIsLoggedNotRaised) {
    // A precondition of the test: with an entry present, the calls below would have nothing to
    // log, so the test stops here.
    ASSERT_EQ(ShortCutService::entry(), nullptr) << "linkforge is not installed on test machines";
    EXPECT_NO_THROW(ShortcutHelper::createFavouritesShortcut("/home/alice/Corvana", std::nullopt));
    EXPECT_TRUE(logs.containsFragment("liblinkforge.so"));
    writeFile(fake.home + "/Links/Corvana(3).desktop", "x");
    ShortcutHelper::deleteFavouritesShortcut("3");
    // Only the Links folder has a "Corvana(3)" file. This call finds nothing to delete and must
    // return quietly.
    ShortcutHelper::deleteDesktopShortCut("3");
    EXPECT_FALSE(std::filesystem::exists(fake.home + "/Links/Corvana(3).desktop"));
}

// The agent's start links the installed shell libraries into the maker
// folder, then the shortcut helper loads the real linkforge from there.
class ShellLibrariesLinkTest : public ShortcutHelperTest {
  protected:
    // The "threadsafe" style starts the test program anew for each death test instead of only
    // forking it. A library already loaded in this process therefore does not carry over into the
    // child.
    void SetUp() override {
        ShortcutHelperTest::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        SettingHelper::setCorvanaBaseAppDataFolderUrl(Text(maker().string()));
    }
    std::filesystem::path maker() const { return dir / "maker"; }
    std::filesystem::path shell32() const { return maker() / "lib" / "shell32"; }
    // Ends the fresh process: its own folder removed, 0 when nothing was reported.
    [[noreturn]] void finish(const std::string& problems) const {
        // _Exit runs no destructors, so the temporary folder would stay behind if it were not
        // removed here. The error code version is used so that a failed removal cannot throw and
        // hide the reported problems.
        std::error_code ec;
        std::filesystem::remove_all(dir.path(), ec);
        if (!problems.empty()) std::fputs(problems.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(problems.empty() ? 0 : 1);
    }
};

TEST_F(ShellLibrariesLinkTest, MissingLibrariesAreLinkedFromTheInstallation) {
    namespace fs = std::filesystem;
    const fs::path installed = dir / "installed";
    // This file is never created, so a link to it dangles.
    const fs::path moved = dir / "moved-away.so";
    struct Case {
        const char* name;
        std::function<void()> before;  // what the maker folder holds
        // The number of links the call should create, at most two: one for liblinkforge.so and one
        // for libdirnudge.so.
        int made;
        std::string linkforgeTarget;  // empty: a plain file of the user's
    };
    // Only a name that leads nowhere is linked. A dangling link counts as missing and is replaced,
    // so both links are made. A user's own file and a link that still resolves are left alone,
    // which leaves only libdirnudge.so and a count of 1.
    const std::vector<Case> cases = {
        {"nothing there", [] {}, 2, (installed / "liblinkforge.so").string()},
        {"a link left dangling",
         [&] { fs::create_directories(shell32()), fs::create_symlink(moved, shell32() / "liblinkforge.so"); }, 2,
         (installed / "liblinkforge.so").string()},
        {"a file of the user's", [&] { writeFile(shell32() / "liblinkforge.so", "own"); }, 1, ""},
        {"a link to another library",
         [&] {
             fs::create_directories(shell32()),
                 fs::create_symlink(installed / "libdirnudge.so", shell32() / "liblinkforge.so");
         },
         1, (installed / "libdirnudge.so").string()},
    };
    for (const Case& c : cases) {
        fs::remove_all(maker());
        fs::remove_all(installed);
        writeFile(installed / "liblinkforge.so", "linkforge");
        writeFile(installed / "libdirnudge.so", "dirnudge");
        // Runs after the installed files are written, because the last case links to one of them
        // and that link must resolve.
        c.before();
        EXPECT_EQ(ShortCutService::linkInstalledLibraries(installed), c.made) << c.name;
        // read_symlink returns the target stored in the link and throws when the path is no link,
        // so a copied library would not pass.
        EXPECT_EQ(fs::read_symlink(shell32() / "libdirnudge.so"), installed / "libdirnudge.so") << c.name;
        if (c.linkforgeTarget.empty()) {
            EXPECT_EQ(readFile(shell32() / "liblinkforge.so"), "own") << c.name;
        } else {
            EXPECT_EQ(fs::read_symlink(shell32() / "liblinkforge.so").string(), c.linkforgeTarget) << c.name;
        }
        EXPECT_EQ(ShortCutService::linkInstalledLibraries(installed), 0) << c.name << ": a second start links nothing";
    }
    // Not installed, or no usable maker folder: nothing is made.
    fs::remove_all(maker());
    EXPECT_EQ(ShortCutService::linkInstalledLibraries(dir / "no-installation"), 0);
    EXPECT_FALSE(fs::exists(shell32()));
    // Unset, empty and relative paths are all refused. A relative one would otherwise place the
    // links under whatever the working folder happens to be.
    for (const Text& unusable : {Text(), Text(""), Text("relative/maker")}) {
        SettingHelper::setCorvanaBaseAppDataFolderUrl(unusable);
        EXPECT_EQ(ShortCutService::linkInstalledLibraries(installed), 0) << unusable.value_or("unset");
        EXPECT_EQ(ShortCutService::libraryPath(), "") << unusable.value_or("unset");
    }
}

// The library is loaded once per process: these cases run in a fresh one
// (which runs the fixture again in its own folder), report what went wrong on
// standard error and exit 0 when all was well.
#define IN_FRESH_PROCESS(...) EXPECT_EXIT(finish((__VA_ARGS__)()), ::testing::ExitedWithCode(0), "")

TEST_F(ShellLibrariesLinkTest, TheBuiltLinkforgeWritesTheDesktopShortcut) {
    namespace fs = std::filesystem;
    // Failed expectations inside the child are not counted by the parent, so the body collects its
    // findings as text and finish() turns them into the exit code.
    IN_FRESH_PROCESS([&] {
        std::string problems;
        if (ShortCutService::linkInstalledLibraries(QN_SHELL_DIR) != 2) problems += "not linked\n";
        if (ShortCutService::libraryPath() != (shell32() / "liblinkforge.so").string()) problems += "path differs\n";
        // The library does not create the folder of a shortcut, so Desktop has to exist before the
        // call.
        fs::create_directories(fake.home + "/Desktop");
        ShortcutHelper::createDesktopShortCut("/home/alice/My Corvana", Text("2"));
        // A missing Links folder: the entry says false, nothing is raised.
        ShortcutHelper::createFavouritesShortcut("/home/alice/My Corvana", std::nullopt);
        if (logs.containsFragment("Cannot load") || logs.containsFragment("has no")) problems += logs.joined();
        if (fs::exists(fake.home + "/Links")) problems += "a Links folder was made\n";
        // The blank in "My Corvana" becomes "%20" in the URL, and the name carries the suffix
        // "(2)" just as the file name does.
        const std::string expected =
            "[Desktop Entry]\nVersion=1.0\nType=Link\nName=Corvana(2)\nURL=file:///home/alice/My%20Corvana\n"
            "Comment=Shortcut to your CorvanaFolder\nIcon=/opt/icons/folder_icon.ico\n";
        const fs::path link = fake.home + "/Desktop/Corvana(2).desktop";
        if (!fs::exists(link) || readFile(link) != expected) problems += "the desktop link differs\n";
        return problems;
    });
}

TEST_F(ShellLibrariesLinkTest, ALibraryWithoutTheEntryIsLoggedOnceAndRaisesNothing) {
    namespace fs = std::filesystem;
    IN_FRESH_PROCESS([&] {
        std::string problems;
        fs::create_directories(shell32());
        // A real library under the wrong name: it loads, but the lookup of CreateShortcutForFolder
        // in it fails. This separates a missing entry from a missing file.
        fs::copy_file(std::string(QN_SHELL_DIR) + "/libdirnudge.so", shell32() / "liblinkforge.so");
        fs::create_directories(fake.home + "/Desktop");
        ShortcutHelper::createDesktopShortCut("/home/alice/Corvana", std::nullopt);
        // The second call must not log again, so the outcome of the first lookup has to be
        // remembered for the process.
        ShortcutHelper::createDesktopShortCut("/home/alice/Corvana", std::nullopt);
        std::size_t entryLines = 0;
        for (const auto& line : logs.lines())
            entryLines += line.text.find("has no CreateShortcutForFolder") != std::string::npos ? 1 : 0;
        if (entryLines != 1) problems += "not one line for the missing entry:\n" + logs.joined();
        if (fs::exists(fake.home + "/Desktop/Corvana.desktop")) problems += "a shortcut was written\n";
        return problems;
    });
}

// The shell reads two lines from its input, then answers on both outputs: the name on standard
// output and the length of the second line on standard error, 6 for "secret". Exit code 3 must
// come back unchanged.
TEST(PosixProcessRunner, FeedsStandardInputAndCollectsBothOutputs) {
    platform::PosixProcessRunner runner;
    platform::ProcessResult r = runner.run(
        {"sh", "-c", "read user; read pw; echo \"u=$user\"; echo \"p=${#pw}\" >&2; exit 3"}, "bob\nsecret\n");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.standardOutput, "u=bob\n");
    EXPECT_EQ(r.errorOutput, "p=6\n");
    // A child that ignores a large input does not block or kill us.
    r = runner.run({"true"}, std::string(1 << 20, 'x'));
    // 1 << 20 bytes are 1 MiB, more than a Linux pipe holds by default, and the child exits
    // without reading. The failed write must not replace the child's own exit code.
    EXPECT_EQ(r.exitCode, 0);
    // A program that cannot be started raises an error, so callers can tell it from one that ran
    // and returned a failure code.
    EXPECT_THROW(runner.run({"/no/such/program"}, ""), std::system_error);
    EXPECT_NO_THROW(runner.start({"true"}));
}

}  // namespace
}  // namespace quillon
