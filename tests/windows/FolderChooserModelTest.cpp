// The folder chooser's rules (Add and Remove on Windows-like and Linux paths)
// and its browser (the top level's roots, real sub-folders, back).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/FakePlatform.h"
#include "support/TempDir.h"
#include "windows/model/FolderChooserModel.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
using platform::FakePlatform;
using platform::FileSystemRoot;
using platform::RootKind;

// Checks the rules behind the folder chooser without any widget. FolderChooserModel is loaded with
// stored folders and then asked to add or remove paths; each call returns a notice for the user or
// nothing, and changes() tells what differs from the loaded state. FolderBrowser starts from the
// roots of a FakePlatform, goes down with open() and up with back(), and offers the rows for the
// table. The rule tests work on path strings alone, so Windows paths can be tried on any host,
// while the browser tests also list real folders on the disk.
BackupFolderTO stored(const std::string& path, Text createBy = std::nullopt) {
    BackupFolderTO f;
    f.folderPath = path;
    f.createBy = std::move(createBy);
    f.lastSyncTime = 1700000000000;
    return f;
}

// The notices are compared by title and text, so a change of wording in the model has to be made
// here too.
const ChooserNotice NOTHING{"No folder selected", "Please select a folder and try again"};
const ChooserNotice ROOT{"Invalid selection", "Root folders are not allowed for backup."};
const ChooserNotice SAME{"Folder already exists", "Folder already added for Backup"};
const ChooserNotice PARENT{"Invalid selection",
                           "The current folder or one of its parent folders seems to have already been selected for "
                           "backup."};
const ChooserNotice ADMIN{"Invalid selection",
                          "This is a default folder added by your Administrator and cannot be removed."};
// The message names folders by their last part, not by their full path: adding C:\Data around
// C:\Data\Photos gives "Data" and "Photos".
ChooserNotice sub(const std::string& added, const std::string& chosen) {
    return {"Invalid selection",
            "Sub-folder of " + added + " already exists, remove the folder(" + chosen + ") first."};
}

// One step on a freshly loaded model. A path of nullopt means that nothing is highlighted. A
// notice of nullopt means that no message is due, which is not the same as success: removing with
// nothing highlighted is silent and changes nothing, so chosenAfter has to be checked as well.
struct RuleCase {
    const char* what;
    std::vector<BackupFolderTO> chosen;
    bool add;  // else remove
    std::optional<std::string> path;
    std::optional<ChooserNotice> notice;
    std::vector<std::string> chosenAfter;  // sorted
};

// Each case gets a model of its own, so no case depends on the one before it. The roots matter to
// adding only.
void runRules(const FakePlatform& machine, const std::vector<std::string>& roots, const std::vector<RuleCase>& cases) {
    for (const auto& c : cases) {
        FolderChooserModel model(machine);
        model.load(c.chosen);
        auto notice = c.add ? model.add(c.path, roots) : model.remove(c.path);
        // EXPECT rather than ASSERT, so one wrong case does not hide the others; the case's own
        // words tell which one failed.
        EXPECT_EQ(notice, c.notice) << c.what;
        auto after = model.chosenPaths();
        // The model's order is not part of the rule. The sort goes by bytes, with capitals before
        // small letters, so chosenAfter must be written that way: "C:\Data" before "c:\data\x".
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, c.chosenAfter) << c.what;
    }
}

// Comparing whole paths ignores case here, for roots, for folders already chosen and for removal.
// Containment does count case: "c:\DATA" is the same folder as "C:\Data", yet "c:\data\x" is
// accepted beside it. "C:\Database" shows that a shared beginning is not enough; the prefix has to
// end where a folder name ends.
TEST(FolderChooserRules, OnAPlatformPlayingWindows) {
    const FakePlatform windows = FakePlatform::forWindows();
    const std::vector<std::string> roots{"C:\\", "D:\\"};
    const std::vector<BackupFolderTO> data{stored("C:\\Data")};
    const std::vector<BackupFolderTO> photos{stored("C:\\Data\\Photos")};
    runRules(windows, roots,
             {
                 {"nothing highlighted", data, true, std::nullopt, NOTHING, {"C:\\Data"}},
                 {"a drive root", data, true, "C:\\", ROOT, {"C:\\Data"}},
                 {"a drive root in other case", data, true, "d:\\", ROOT, {"C:\\Data"}},
                 {"inside a chosen folder", data, true, "C:\\Data\\Photos", PARENT, {"C:\\Data"}},
                 {"around a chosen folder", photos, true, "C:\\Data", sub("Data", "Photos"), {"C:\\Data\\Photos"}},
                 {"the same in other case", data, true, "c:\\DATA", SAME, {"C:\\Data"}},
                 {"inside in other case: containment counts case",
                  data,
                  true,
                  "c:\\data\\x",
                  std::nullopt,
                  {"C:\\Data", "c:\\data\\x"}},
                 {"a longer sibling name", data, true, "C:\\Database", std::nullopt, {"C:\\Data", "C:\\Database"}},
                 {"the administrator's folder, mark in lower case",
                  {stored("D:\\Admin", "ia")},
                  false,
                  "D:\\Admin",
                  ADMIN,
                  {"D:\\Admin"}},
                 {"the administrator's folder named in other case",
                  {stored("D:\\Admin", "IA")},
                  false,
                  "d:\\admin",
                  ADMIN,
                  {"D:\\Admin"}},
                 {"the user's folder", {stored("D:\\Admin", "user")}, false, "D:\\Admin", std::nullopt, {}},
                 {"nothing highlighted to remove", data, false, std::nullopt, std::nullopt, {"C:\\Data"}},
             });
}

// Whole paths are compared with their case here, so Data and data may both be chosen. The
// administrator's mark is still recognised in any case. The last case needs the exact path to be
// looked up: /srv/admin can be removed although /srv/Admin, which carries the mark, cannot.
TEST(FolderChooserRules, OnLinuxWhereCaseMakesDifferentFolders) {
    const FakePlatform linux = FakePlatform::forLinux();
    // Mount points count as roots just as "/" does, but only the mount point itself is refused:
    // /home cannot be added, while folders below it can.
    const std::vector<std::string> roots{"/", "/home", "/media/alice/USB"};
    const std::vector<BackupFolderTO> data{stored("/home/a/Data")};
    runRules(linux, roots,
             {
                 {"other case is another folder",
                  data,
                  true,
                  "/home/a/data",
                  std::nullopt,
                  {"/home/a/Data", "/home/a/data"}},
                 {"the same folder", data, true, "/home/a/Data", SAME, {"/home/a/Data"}},
                 {"inside a chosen folder", data, true, "/home/a/Data/Photos", PARENT, {"/home/a/Data"}},
                 {"around a chosen folder",
                  {stored("/home/a/Data/Photos")},
                  true,
                  "/home/a/Data",
                  sub("Data", "Photos"),
                  {"/home/a/Data/Photos"}},
                 {"a longer sibling name",
                  data,
                  true,
                  "/home/a/Database",
                  std::nullopt,
                  {"/home/a/Data", "/home/a/Database"}},
                 {"a mount point", data, true, "/home", ROOT, {"/home/a/Data"}},
                 {"a removable medium's mount point", data, true, "/media/alice/USB", ROOT, {"/home/a/Data"}},
                 // Containment is a prefix: the chosen path further inside
                 // another path is not that path's parent.
                 {"a path holding the chosen one further in",
                  data,
                  true,
                  "/srv/home/a/Data/x",
                  std::nullopt,
                  {"/home/a/Data", "/srv/home/a/Data/x"}},
                 {"a chosen path holding the new one further in",
                  {stored("/srv/a/b")},
                  true,
                  "/a",
                  std::nullopt,
                  {"/a", "/srv/a/b"}},
                 {"the administrator's mark in any case",
                  {stored("/srv/Admin", "Ia")},
                  false,
                  "/srv/Admin",
                  ADMIN,
                  {"/srv/Admin"}},
                 {"another folder than the administrator's",
                  {stored("/srv/Admin", "IA"), stored("/srv/admin")},
                  false,
                  "/srv/admin",
                  std::nullopt,
                  {"/srv/Admin"}},
             });
}

// changes() is the net difference from what was loaded, not a log of clicks. A step that undoes an
// earlier one has to take its entry out of the list instead of adding one to the other list.
TEST(FolderChooserRules, TheWindowsListsHoldOnlyWhatReallyChanged) {
    const FakePlatform linux = FakePlatform::forLinux();
    FolderChooserModel model(linux);
    model.load({stored("/data/kept"), stored("/data/old")});

    // An empty list of roots, so no path here can be refused for being a root.
    EXPECT_EQ(model.add("/data/new", {}), std::nullopt);
    EXPECT_EQ(model.add("/data/second", {}), std::nullopt);
    EXPECT_EQ(model.remove("/data/old"), std::nullopt);
    // The added paths keep the order in which they were added; unlike chosenPaths() below, they
    // are compared unsorted.
    EXPECT_EQ(model.changes().added, (std::vector<std::string>{"/data/new", "/data/second"}));
    EXPECT_EQ(model.changes().removed, std::vector<std::string>{"/data/old"});

    // Added and removed again: never sent, nothing to delete.
    EXPECT_EQ(model.remove("/data/new"), std::nullopt);
    // Removed and added again: the stored row stays as it is.
    EXPECT_EQ(model.add("/data/old", {}), std::nullopt);
    // /data/new has left the added list without entering the removed one, as it was never stored.
    // /data/old has left the removed list without entering the added one, as its row still exists.
    EXPECT_EQ(model.changes().added, std::vector<std::string>{"/data/second"});
    EXPECT_TRUE(model.changes().removed.empty());
    auto paths = model.chosenPaths();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/data/kept", "/data/old", "/data/second"}));
}

// Readable and writable by default, so a case spells out the flags only where they matter.
FileSystemRoot root(const std::string& path, RootKind kind, bool readable = true, bool writable = true) {
    FileSystemRoot r;
    r.path = path;
    r.kind = kind;
    r.readable = readable;
    r.writable = writable;
    return r;
}

TEST(FolderBrowser, TheTopLevelListsTheRootsThatMayHoldABackup) {
    FakePlatform linux = FakePlatform::forLinux();
    // Reading is required but writing is not: "/" is listed though read-only, and /secret is left
    // out as unreadable. The kind counts too: /proc is dropped with both flags set, and the CD is
    // dropped with the same flags that "/" has. A removable medium is kept.
    linux.roots = {root("/", RootKind::Usable, true, false),  // root's own, read-only to the user: listed
                   root("/proc", RootKind::Pseudo),
                   root("/mnt/share", RootKind::Network, false, false),
                   root("/media/alice/CD", RootKind::Optical, true, false),
                   root("/media/alice/USB", RootKind::Removable),
                   root("/secret", RootKind::Usable, false, false),
                   root("/home", RootKind::Usable)};
    FolderBrowser browser(linux);
    browser.showDrives();
    // The roots keep the order in which the platform gives them.
    EXPECT_EQ(browser.driveRoots(), (std::vector<std::string>{"/", "/media/alice/USB", "/home"}));
    // At the top level a row shows the full path, so its text and its path are equal. Inside a
    // folder the text is only the name.
    EXPECT_EQ(browser.rows(), (std::vector<FolderBrowser::Row>{
                                  {"/", "/"}, {"/media/alice/USB", "/media/alice/USB"}, {"/home", "/home"}}));
    EXPECT_EQ(browser.pathField(), "My Computer");

    FakePlatform windows = FakePlatform::forWindows();
    // The same choice by kind on Windows: the optical drive is left out and the removable one
    // stays.
    windows.roots = {root("C:\\", RootKind::Usable), root("E:\\", RootKind::Optical, true, false),
                     root("F:\\", RootKind::Removable)};
    FolderBrowser drives(windows);
    drives.showDrives();
    EXPECT_EQ(drives.driveRoots(), (std::vector<std::string>{"C:\\", "F:\\"}));
}

// Sorted because the file system may return its entries in any order.
std::vector<std::string> texts(const FolderBrowser& browser) {
    std::vector<std::string> out;
    for (const auto& row : browser.rows()) out.push_back(row.text);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FolderBrowser, ListsRealSubFoldersHiddenOnesIncludedAndGoesBack) {
    testing::TempDir dir;
    const stdfs::path top = dir / "top";
    stdfs::create_directories(top / "Data" / "Photos");
    stdfs::create_directories(top / ".hidden");
    stdfs::create_directories(top / "odd & <name>");
    testing::writeFile(top / "file.txt", "x");
    // Neither link may appear in the table: one leads to a real folder, the other to nothing. The
    // plain file is left out too, so three of the six entries remain.
    stdfs::create_directory_symlink(top / "Data", top / "link-to-data");
    stdfs::create_symlink(top / "gone", top / "dangling");

    FakePlatform linux = FakePlatform::forLinux();
    // The temporary folder is made the only root, so going back ends here and does not climb into
    // the real folders above it.
    linux.roots = {root(top.string(), RootKind::Usable)};
    FolderBrowser browser(linux);
    browser.showDrives();
    // Opened through the path of its row, as the top level offers it.
    browser.open(browser.rows().at(0).path);
    EXPECT_EQ(texts(browser), (std::vector<std::string>{".hidden", "Data", "odd & <name>"}));
    EXPECT_EQ(browser.pathField(), top.string());

    browser.open((top / "Data").string());
    EXPECT_EQ(texts(browser), std::vector<std::string>{"Photos"});
    // The row's text is just "Photos", while its path is complete and can be given to open() as it
    // is.
    EXPECT_EQ(browser.rows().at(0).path, (top / "Data" / "Photos").string());

    browser.back();
    EXPECT_EQ(browser.pathField(), top.string());
    // Going back lists the parent again, with all three folders.
    EXPECT_EQ(texts(browser).size(), 3u);
    browser.back();  // a root: back to the top level
    EXPECT_TRUE(browser.atTopLevel());
    EXPECT_EQ(browser.pathField(), "My Computer");
    browser.back();  // nothing above the top level
    EXPECT_TRUE(browser.atTopLevel());
    // The top level still shows its single root, so the extra back() has changed nothing.
    EXPECT_EQ(browser.rows().size(), 1u);
}

TEST(FolderBrowser, AFolderThatCannotBeListedShowsAnEmptyTable) {
    // Permission bits do not stop root, who would see "inside" in the table.
    if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
    testing::TempDir dir;
    const stdfs::path locked = dir / "locked";
    // The sub-folder is there so that an empty table can only come from the refused listing, not
    // from an empty folder.
    stdfs::create_directories(locked / "inside");
    ::chmod(locked.c_str(), 0);
    const FakePlatform linux = FakePlatform::forLinux();
    FolderBrowser browser(linux);
    // Opened directly, without showDrives(): a folder can be listed before any roots are known.
    browser.open(locked.string());
    EXPECT_TRUE(browser.rows().empty());
    // The browser still moves to the folder, so the path field names it even though it has no
    // rows.
    EXPECT_EQ(browser.pathField(), locked.string());
    ::chmod(locked.c_str(), 0700);

    // A folder that does not exist is treated in the same way: no rows, and no exception reaches
    // the caller.
    browser.open((dir / "missing").string());
    EXPECT_TRUE(browser.rows().empty());
}

}  // namespace
}  // namespace quillon
