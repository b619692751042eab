#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "backup/BackupCrawler.h"
#include "backup/BackupTestSupport.h"
#include "backup/BackupTreeWalk.h"
#include "backup/FilesBeSkippedAsPerPolicy.h"
#include "db/CrawlLifecycle.h"
#include "model/InFlightArtefacts.h"
#include "model/MD5Generator.h"
#include "model/elements/DeviceElements.h"
#include "model/stream/DownloadStreamReaders.h"
#include "platform/LinuxPlatform.h"
#include "platform/Log.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using testing::BackupFixture;
namespace fsys = std::filesystem;

// Around the system's clock, which sets the files' status change times: the
// files the tests write changed before the last crawl (by that time), and
// the crawls' clock (a day ahead) is later than every time here.
const std::int64_t kOld = testing::realStartMillis() - 365LL * 24 * 3600 * 1000;  // before any crawl
const std::int64_t kLast = testing::realStartMillis() + 12LL * 3600 * 1000;       // the server's last crawl time
const std::int64_t kNew = kLast + 3600 * 1000;                                    // after it

class CrawlTest : public BackupFixture {
  protected:
    // One crawl of the folders as a run makes it, with change detection.
    std::vector<BackupTO> crawl(const std::vector<fsys::path>& folders, std::int64_t lastCrawlTime,
                                const BackupStatusElement* status = nullptr,
                                const std::function<void(BackupCrawler&)>& prepare = {}) {
        BackupCrawler crawler(files);
        if (prepare) prepare(crawler);
        std::vector<BackupFolderTO> list;
        for (const auto& f : folders) {
            BackupFolderTO to;
            to.folderPath = f.string();
            list.push_back(to);
        }
        crawler.scanFileSystem(list, lastCrawlTime);
        std::vector<BackupTO> deleted;
        crawler.updateCrawlTableAndGetDeletedFiles(deleted, lastCrawlTime, status);
        replaced = crawler.replacedFolders;
        notWalked = crawler.foldersNotWalked;
        return deleted;
    }
    // The folders the last crawl kept as they were: not the ones crawled before.
    std::vector<std::string> replaced;
    // The folders the last crawl did not walk, with their reasons.
    std::vector<NotWalked> notWalked;

    std::int64_t addActivity(CrawlLifecycle state) {
        BackupActivityHistoryDAOImpl activity(files.activityDb);
        BackupActivityTO row;
        row.backupActivityStatus = toString(state);
        row.backupActivityTimeStamp = "1";
        row.fullBackup = "false";
        row.batchId = "-1";
        return activity.addEventToBackupActivityHistoryTable(row);
    }

    std::string latestActivityStatus() {
        BackupActivityHistoryDAOImpl activity(files.activityDb);
        auto row = activity.getScanStatusFromBackupActivityHistoryTable();
        return row ? orEmpty(row->backupActivityStatus) : "";
    }

    // The entries that the current file list holds more than once.
    std::vector<std::string> entriesWithSeveralRows() const {
        auto db = testing::openDb(files.backUpDb);
        auto st = db.prepare("select filepath from NEWBKITABLE group by filepath having count(*) > 1");
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.getString(0));
        return out;
    }

    static std::set<std::string> paths(const std::vector<BackupTO>& records) {
        std::set<std::string> out;
        for (const auto& r : records) out.insert(orEmpty(r.clientData));
        return out;
    }
};

// The names of the files a walk records.
class NameRecorder : public WalkVisitor {
  public:
    bool acceptName(std::string_view) override { return true; }
    bool visit(const WalkEntry& entry) override {
        if (!entry.isFolder) names.insert(std::string(entry.name));
        return true;
    }
    void unreadable(const std::string&, int) override {}
    std::set<std::string> names;
};

// One name rule on both sides: what the backup crawl keeps, the restore
// writes back; what the restore would refuse, the crawl leaves out.
TEST(BackedUpNames, AFileTheCrawlKeepsIsOneTheRestoreWritesBack) {
    struct Case {
        const char* what;
        std::string name;
        bool kept;           // by the crawl, and so accepted by the restore
        const char* logged;  // the crawl's warning names it so
    };
    const std::vector<Case> cases = {
        {"TAB", "tab\tname.txt", true, ""},
        {"DEL", "del\x7Fname.txt", false, "del\\x7fname.txt"},
        {"carriage return", "cr\rname.txt", false, "cr\\x0dname.txt"},
        {"line feed", "lf\nname.txt", false, "lf\\x0aname.txt"},
        {"another control character", "ctl\x01name.txt", false, "ctl\\x01name.txt"},
    };
    testing::TempDir dir;
    const fsys::path tree = dir / "tree";
    for (const auto& c : cases) testing::writeFile(tree / c.name, c.what);
    testing::writeFile(tree / "plain.txt", "plain");

    logging::Capture logs;
    NameRecorder walked;
    BackupTreeWalk walk;
    ASSERT_TRUE(walk.walk(tree.string(), walked));
    EXPECT_TRUE(walked.names.contains("plain.txt"));

    const fsys::path dest = dir / "restored";
    fsys::create_directories(dest);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(walked.names.contains(c.name), c.kept);
        if (!c.kept) {
            EXPECT_TRUE(logs.containsFragment(c.logged)) << c.logged;
        }
        // The restore of that name: the whole device, its folder, the file alone.
        struct Level {
            Text devicePath;
            Text fileName;
        };
        for (const Level& level : {Level{}, Level{"ROOT/home/u/docs", ""}, Level{"ROOT/home/u/docs", c.name}}) {
            RestoreElement element;
            element.devicePath = level.devicePath;
            element.fileName = level.fileName;
            if (c.kept) {
                const fsys::path file =
                    stream::restoreDestination("ROOT/home/u/docs", c.name, element, dest.string(), true);
                EXPECT_EQ(file.filename().string(), c.name);
            } else {
                EXPECT_THROW(stream::restoreDestination("ROOT/home/u/docs", c.name, element, dest.string(), true),
                             stream::PartFailure);
            }
        }
    }
    EXPECT_EQ(walk.leftOutForNames, 4u);
}

TEST_F(CrawlTest, SkipRulesOnLinuxPaths) {
    fake.appData = below("share");
    fake.roots = {{.path = below("procfs"), .device = "proc", .fsType = "proc", .kind = platform::RootKind::Pseudo}};
    file("a/keep.txt", "k", kOld);
    file(".cvsdn.tmp", "partial", kOld);
    auto live = file("a/.cvsdn.live", "in use", kOld);
    file("cvchnkz0a1b/part000000001.ec6ef230f1828039ee794566b9c58adc", "p1", kOld);
    file("cvchnkz0a1b/0", "p2", kOld);
    auto outside = testing::writeFile(dir / "outside" / "precious.txt", "precious");
    fsys::create_directory_symlink(dir / "outside", tree() / "cvchnkzlink");
    file("CHUNKS/a.txt", "user data", kOld);
    file("CHUNK/old-part", "old", kOld);
    file("share/Corvana/Quillon/settings/usersettings", "secret", kOld);
    file("share/CorvanaOther/notes.txt", "n", kOld);
    fsys::create_directory_symlink("/", tree() / "rootlink");
    fsys::create_symlink(tree() / "a" / "keep.txt", tree() / "keeplink");
    file("windows/system.ini", "w", kOld);
    file("procfs/status", "s", kOld);
    file(".bashrc", "b", kOld);

    InFlightArtefacts::Registration inUse(live.string());
    crawl({tree()}, 0);

    EXPECT_FALSE(fsys::exists(tree() / ".cvsdn.tmp"));
    EXPECT_TRUE(fsys::exists(live));
    EXPECT_FALSE(fsys::exists(tree() / "cvchnkz0a1b"));
    // A link named like a part folder is no part folder: left as it is.
    EXPECT_TRUE(fsys::exists(fsys::symlink_status(tree() / "cvchnkzlink")));
    EXPECT_EQ(testing::readFile(outside), "precious");
    EXPECT_TRUE(fsys::exists(tree() / "CHUNK" / "old-part"));
    const std::set<std::string> expected = {below("a"),
                                            below("a/keep.txt"),
                                            below("CHUNKS"),
                                            below("CHUNKS/a.txt"),
                                            below("share"),
                                            below("share/CorvanaOther"),
                                            below("share/CorvanaOther/notes.txt"),
                                            below("windows"),
                                            below("windows/system.ini"),
                                            below("procfs"),
                                            below(".bashrc")};
    EXPECT_EQ(imageRows("NEWBKITABLE"), expected);
    EXPECT_EQ(crawlRows("NewBkupCrawl"), expected);
}

// Memory file systems (tmpfs, ramfs) hold user files and are walked, as a
// chosen folder or below one; the kernel's and the system's own are not,
// and each folder left so is named with its reason.
TEST_F(CrawlTest, MemoryFileSystemsAreWalkedAndSystemOnesNamed) {
    struct Case {
        const char* fsType;
        bool walked;
    };
    const Case cases[] = {{"tmpfs", true}, {"ramfs", true}, {"proc", false}, {"sysfs", false}, {"squashfs", false}};
    file("mount/inside.txt", "i", kOld);
    file("beside.txt", "b", kOld);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fsType);
        for (const bool chosen : {true, false}) {
            SCOPED_TRACE(chosen ? "the chosen folder" : "a folder below it");
            const fsys::path top = chosen ? tree() / "mount" : tree();
            fake.roots = {
                {.path = below("mount"), .device = c.fsType, .fsType = c.fsType, .kind = platform::RootKind::Pseudo}};
            BackupCrawler crawler(files);
            BackupFolderTO folder;
            folder.folderPath = top.string();
            crawler.scanFileSystem({folder}, 0);

            EXPECT_EQ(crawlRows("NewBkupCrawl").contains(below("mount/inside.txt")), c.walked);
            EXPECT_EQ(crawlRows("NewBkupCrawl").contains(below("beside.txt")), !chosen);
            const std::vector<NotWalked> named =
                c.walked ? std::vector<NotWalked>{}
                         : std::vector<NotWalked>{{below("mount"), std::string("system file system: ") + c.fsType}};
            EXPECT_EQ(crawler.foldersNotWalked, named);
        }
    }
}

// Real mounts below the chosen folder (mounting needs root): each folder is
// judged by itself, so the walk is the same whether the folder is chosen by
// its real path or through a link to its parent, and whether the mount
// table lists the mounts (by their devices) or not (by the types their
// folders report).
class MountedBelow : public CrawlTest {
  protected:
    void TearDown() override {
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        CrawlTest::TearDown();
    }
    // False (the reason in `refused`) when the system refuses the mount.
    bool mount(const fsys::path& at, const char* type, const std::string& options = "") {
        fsys::create_directories(at);
        if (::mount(type, at.c_str(), type, 0, options.empty() ? nullptr : options.c_str()) != 0) {
            refused = std::string(type) + ": " + std::strerror(errno);
            return false;
        }
        mounted_.push_back(at);
        return true;
    }
    bool bind(const fsys::path& from, const fsys::path& at) {
        fsys::create_directories(at);
        if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            refused = std::string("bind: ") + std::strerror(errno);
            return false;
        }
        mounted_.push_back(at);
        return true;
    }
    std::string refused;

  private:
    std::vector<fsys::path> mounted_;
};

TEST_F(MountedBelow, SystemMountsAreNamedWhateverPathLeadsToTheFolder) {
    file("a.txt", "alpha", kOld);
    const fsys::path layers = dir / "layers";
    for (const char* layer : {"lower", "upper", "work"}) fsys::create_directories(layers / layer);
    testing::writeFile(layers / "lower" / "image.txt", "a container's file");
    if (!mount(tree() / "memory", "tmpfs", "size=1m") || !mount(tree() / "p", "proc") ||
        !mount(tree() / "cg", "cgroup2") ||
        !mount(tree() / "ov", "overlay",
               "lowerdir=" + (layers / "lower").string() + ",upperdir=" + (layers / "upper").string() +
                   ",workdir=" + (layers / "work").string()) ||
        !bind(tree(), tree() / "self"))
        GTEST_SKIP() << "mounting was refused (" << refused << "): it needs root";
    file("memory/notes.txt", "kept in memory", kOld);
    const fsys::path link = dir / "link";
    fsys::create_directory_symlink(dir.path(), link);

    struct Case {
        const char* what;
        fsys::path chosen;
        bool table;  // the mount table as the system gives it (else none)
    };
    const Case cases[] = {{"its real path", tree(), false},
                          {"a link to its parent", link / "tree", false},
                          {"its real path, mounts in the table", tree(), true},
                          {"a link to its parent, mounts in the table", link / "tree", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.roots = c.table ? platform::LinuxPlatform().fileSystemRoots() : std::vector<platform::FileSystemRoot>{};
        crawl({c.chosen}, 0);
        const auto at = [&](const std::string& relative) { return (c.chosen / relative).string(); };
        EXPECT_EQ(crawlRows("NewBkupCrawl"), (std::set<std::string>{at("a.txt"), at("memory"), at("memory/notes.txt"),
                                                                    at("p"), at("cg"), at("ov"), at("self")}));
        std::sort(notWalked.begin(), notWalked.end(),
                  [](const NotWalked& a, const NotWalked& b) { return a.path < b.path; });
        EXPECT_EQ(notWalked, (std::vector<NotWalked>{{at("cg"), "system file system: cgroup2"},
                                                     {at("ov"), "system file system: overlay"},
                                                     {at("p"), "system file system: proc"},
                                                     {at("self"), "loop: it leads back to a folder above it"}}));
    }
}

TEST_F(CrawlTest, WindowsSystemFoldersOnlyOnWindows) {
    struct Case {
        const char* path;
        bool skipped;
    };
    const Case cases[] = {
        {"C:\\Program Files (x86)\\x", true}, {"C:\\ProgramData\\y", true}, {"C:\\Windows\\System32\\z", true},
        {"C:\\Program Files\\App\\a", true},  {"D:\\Windows\\z", false},    {"C:\\Users\\alice\\Documents\\d", false},
    };
    platform::FakePlatform windows = platform::FakePlatform::forWindows();
    {
        platform::ScopedPlatform onWindows(windows);
        BackupCrawler crawler(files);
        for (const auto& c : cases) EXPECT_EQ(crawler.isFileToBeSkipped(c.path), c.skipped) << c.path;
        crawler.policy.backupSystemFilesEnabled = true;
        for (const auto& c : cases) EXPECT_FALSE(crawler.isFileToBeSkipped(c.path)) << c.path;
    }
    // On Linux the rule never applies: a user folder named like a system one
    // is backed up.
    BackupCrawler crawler(files);
    EXPECT_FALSE(crawler.isFileToBeSkipped("/home/alice/windows/x"));
    EXPECT_FALSE(crawler.isFileToBeSkipped("C:\\Windows\\x"));
}

TEST(FilesBeSkippedAsPerPolicyTest, ExtensionSizeAndFolderRules) {
    FilesBeSkippedAsPerPolicy inclusion;
    inclusion.extensions = "pdf, DOCX";
    inclusion.filterType = "inclusion";
    FilesBeSkippedAsPerPolicy exclusion;
    exclusion.extensions = "tmp";
    exclusion.filterType = "exclusion";
    FilesBeSkippedAsPerPolicy none;
    struct Case {
        const FilesBeSkippedAsPerPolicy* rules;
        const char* file;
        bool passes;
    };
    const Case cases[] = {
        {&inclusion, "/d/a.PDF", true},  {&inclusion, "/d/b.docx", true}, {&inclusion, "/d/c.txt", false},
        {&exclusion, "/d/x.tmp", false}, {&exclusion, "/d/noext", true},  {&exclusion, "/d/dir.tmp/file", true},
        {&exclusion, "/d/X.TMP", false}, {&none, "/d/a.pdf", true},       {&none, "/d/noext", true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rules->checkExtensions(c.file), c.passes) << c.file;

    EXPECT_TRUE(FilesBeSkippedAsPerPolicy::checkFileSize(1048576, 1));
    EXPECT_FALSE(FilesBeSkippedAsPerPolicy::checkFileSize(1048577, 1));
    EXPECT_FALSE(FilesBeSkippedAsPerPolicy::checkFileSize(1, 0));
    EXPECT_TRUE(FilesBeSkippedAsPerPolicy::checkFileSize(std::int64_t{1} << 40, -1));

    const std::vector<std::string> excluded = {"/data/"};
    EXPECT_TRUE(FilesBeSkippedAsPerPolicy::skipExcludedFolders(excluded, "/data"));
    EXPECT_TRUE(FilesBeSkippedAsPerPolicy::skipExcludedFolders(excluded, "/data/a.txt"));
    EXPECT_FALSE(FilesBeSkippedAsPerPolicy::skipExcludedFolders(excluded, "/database/x"));
    EXPECT_FALSE(FilesBeSkippedAsPerPolicy::skipExcludedFolders(excluded, "/home/data/x"));
    // Excluded folders match by name in any case (the policy stores them
    // lower-cased).
    const std::vector<std::string> stored = {"/home/alice/private"};
    EXPECT_TRUE(FilesBeSkippedAsPerPolicy::skipExcludedFolders(stored, "/home/alice/Private"));
    EXPECT_TRUE(FilesBeSkippedAsPerPolicy::skipExcludedFolders(stored, "/home/alice/PRIVATE/a.txt"));
    EXPECT_FALSE(FilesBeSkippedAsPerPolicy::skipExcludedFolders(stored, "/home/alice/Privates/a.txt"));
    EXPECT_TRUE(FilesBeSkippedAsPerPolicy::skipExcludedFolders({"/Data/Mixed"}, "/data/mixed/b.txt"));

    platform::FakePlatform windows = platform::FakePlatform::forWindows();
    platform::ScopedPlatform onWindows(windows);
    const std::vector<std::string> drive = {"D:\\Data\\"};
    EXPECT_TRUE(FilesBeSkippedAsPerPolicy::skipExcludedFolders(drive, "D:\\Data"));
    EXPECT_TRUE(FilesBeSkippedAsPerPolicy::skipExcludedFolders(drive, "d:\\data\\a.txt"));
    EXPECT_FALSE(FilesBeSkippedAsPerPolicy::skipExcludedFolders(drive, "D:\\Database\\x"));
}

TEST_F(CrawlTest, PolicyWithoutFilterRecordsEveryFileAndWithZeroLimitFoldersOnly) {
    file("docs/a.pdf", "a", kOld);
    file("docs/b.txt", "b", kOld);
    SettingHelper::setIsEnableBackupPolicy("TRUE");
    BackupPolicyDAOImpl policies(files.backUpDb);
    BackupPolicyTO policy;
    policy.policyGroupName = "group";
    policy.maxFileSize = -1;
    ASSERT_TRUE(policies.insertBackupPolicyDetailsToTable(policy));

    // No extension filter stored: every file passes.
    crawl({tree()}, 0);
    EXPECT_EQ(imageRows("NEWBKITABLE"),
              (std::set<std::string>{below("docs"), below("docs/a.pdf"), below("docs/b.txt")}));

    // A filter of "pdf" with a limit of 0 MB: still no file.
    BackUpFolderDAOImpl folders(files.backUpDb);
    InclusionTO filter;
    filter.extensionName = "pdf";
    filter.filterType = "inclusion";
    filter.filterName = "documents";
    filter.policyName = "group";
    ASSERT_TRUE(folders.insertInclusions(filter));
    testing::openDb(files.backUpDb).exec("delete from BACKUP_POLICY");
    policy.maxFileSize = 0;
    ASSERT_TRUE(policies.insertBackupPolicyDetailsToTable(policy));
    crawl({tree()}, 0);
    EXPECT_EQ(imageRows("NEWBKITABLE"), (std::set<std::string>{below("docs")}));

    // With a limit of 1 MB the pdf passes, the txt does not.
    testing::openDb(files.backUpDb).exec("delete from BACKUP_POLICY");
    policy.maxFileSize = 1;
    ASSERT_TRUE(policies.insertBackupPolicyDetailsToTable(policy));
    crawl({tree()}, 0);
    EXPECT_EQ(imageRows("NEWBKITABLE"), (std::set<std::string>{below("docs"), below("docs/a.pdf")}));
}

// A filter that names no extension filters nothing, whichever its type: a file
// with an extension and one without both reach the backup.
TEST_F(CrawlTest, AFilterWithoutExtensionsFiltersNothing) {
    file("d1.txt", "1", kOld);
    file("d2.pdf", "2", kOld);
    file("noext", "3", kOld);
    SettingHelper::setIsEnableBackupPolicy("TRUE");
    BackupPolicyTO policy;
    policy.policyGroupName = "group";
    policy.maxFileSize = -1;
    ASSERT_TRUE(BackupPolicyDAOImpl(files.backUpDb).insertBackupPolicyDetailsToTable(policy));
    struct List {
        const char* name;
        bool stored;  // a filter row at all
        Text extensions;
    };
    const List lists[] = {
        {"absent", false, std::nullopt},
        {"empty", true, Text("")},
        {"NULL column", true, std::nullopt},
        {"blank items", true, Text(" , ")},
    };
    for (const List& list : lists) {
        for (const char* type : {"inclusion", "exclusion"}) {
            SCOPED_TRACE(std::string(list.name) + " " + type);
            testing::openDb(files.backUpDb).exec("delete from INCLUSIONS");
            if (list.stored) {
                InclusionTO filter;
                filter.filterName = "no extensions";
                filter.extensionName = list.extensions;
                filter.filterType = type;
                filter.policyName = "group";
                ASSERT_TRUE(BackUpFolderDAOImpl(files.backUpDb).insertInclusions(filter));
            }
            crawl({tree()}, 0);
            EXPECT_EQ(imageRows("NEWBKITABLE"),
                      (std::set<std::string>{below("d1.txt"), below("d2.pdf"), below("noext")}));
        }
    }
}

TEST_F(CrawlTest, ChangesBetweenTwoRuns) {
    file("a.txt", "unchanged", kOld);
    file("b.txt", "short", kOld);
    file("sub/c.txt", "to be deleted", kOld);
    crawl({tree()}, 0);
    EXPECT_EQ(crawlRows("NewBkupCrawl"), imageRows("NEWBKITABLE"));

    file("b.txt", "a longer content", kNew);            // changed
    fsys::remove(tree() / "sub" / "c.txt");             // deleted
    file("d.txt", "old but new here", kOld);            // new, older than the last crawl
    file("e.txt", "exactly at the last crawl", kLast);  // new, time equal to the last crawl
    file("f.txt", "new and recent", kNew);              // new and recent: a crawl row already
    setMtime(tree() / "sub", kOld);                     // the folder itself stays unchanged

    BackupStatusElement status;
    status.backupLogElement.emplace();
    FileElement failed;
    failed.fileName = "a.txt";
    failed.fileCompletePath = "ROOT" + tree().string();
    failed.isExists = true;
    status.backupLogElement->failedFiles.push_back(failed);

    logging::Capture logs;
    auto deleted = crawl({tree()}, kLast, &status);

    EXPECT_EQ(paths(deleted), (std::set<std::string>{below("sub/c.txt")}));
    EXPECT_EQ(crawlRows("NewBkupCrawl"),
              (std::set<std::string>{below("a.txt"), below("b.txt"), below("d.txt"), below("e.txt"), below("f.txt")}));
    // The entries new to the image were read for their checksum only when the
    // crawl had not written them already (f.txt was).
    EXPECT_TRUE(logs.containsFragment("2 of 3 added entries")) << logs.joined();
    auto db = testing::openDb(files.backUpCrawlDb);
    auto st = db.prepare("select filename, checksum from NewBkupCrawl");
    std::map<std::string, std::string> sums;
    while (st.step()) sums[st.getString(0)] = st.getString(1);
    EXPECT_EQ(sums["d.txt"].size(), 32u);
    EXPECT_EQ(sums["f.txt"], "null");
    EXPECT_EQ(sums["b.txt"], "null");
}

TEST_F(CrawlTest, HashingPoolWritesTheSameRows) {
    for (int i = 0; i < 300; ++i) file("n/f" + std::to_string(i), "content " + std::to_string(i), kOld);
    crawl({tree() / "n"}, 0);
    for (int i = 0; i < 300; ++i) file("m/f" + std::to_string(i), "other " + std::to_string(i), kOld);
    auto rowsWith = [&](unsigned threads) {
        testing::openDb(files.backUpCrawlDb).exec("delete from NewBkupCrawl");
        BackupCrawler crawler(files);
        crawler.hashThreads = threads;
        std::vector<BackupTO> deleted;
        // The same image difference each time: m/ is new to the image.
        testing::openDb(files.backUpDb)
            .exec("delete from NEWBKITABLE where filepath like '%/m/%' or filepath like '%/m'");
        BackupFolderTO m;
        m.folderPath = (tree() / "m").string();
        crawler.scanFileSystemByType(*m.folderPath, kNew);
        crawler.updateCrawlTableAndGetDeletedFiles(deleted, kNew);
        auto db = testing::openDb(files.backUpCrawlDb);
        auto st = db.prepare("select Id, filename, checksum from NewBkupCrawl order by Id");
        std::vector<std::string> rows;
        while (st.step()) rows.push_back(st.getString(1) + " " + st.getString(2));
        return rows;
    };
    const auto single = rowsWith(1);
    EXPECT_EQ(single.size(), 300u);
    EXPECT_EQ(rowsWith(4), single);
}

TEST_F(CrawlTest, MissingTopFolderIsNoDeletion) {
    file("top1/x.txt", "x", kOld);
    file("top2/y.txt", "y", kOld);
    file("top2/z.txt", "z", kOld);
    crawl({tree() / "top1", tree() / "top2"}, 0);

    fsys::remove_all(tree() / "top1");  // an unplugged disk, say
    fsys::remove(tree() / "top2" / "z.txt");
    auto deleted = crawl({tree() / "top1", tree() / "top2"}, kLast);

    EXPECT_EQ(paths(deleted), (std::set<std::string>{below("top2/z.txt")}));
    EXPECT_TRUE(imageRows("NEWBKITABLE").contains(below("top1/x.txt")));
}

// Containers of one slot crawl their own folders one after the other on the
// same lists: each crawl compares only its own folders with what the lists
// held of them, round after round, so the other container's entries are
// neither added nor deleted, while a file really gone from a container is.
// The folders lie in a folder whose name is ASCII, or holds two-byte or
// three-byte UTF-8 characters: the lists keep one row per entry either way.
TEST_F(CrawlTest, ContainersCrawledInTurnCompareOnlyTheirOwnFolders) {
    struct Case {
        const char* what;
        std::vector<std::string> first;   // the first container's folders
        std::vector<std::string> second;  // the second's
    };
    const std::vector<Case> cases = {
        {"side by side", {"Documents"}, {"Pictures"}},
        {"one inside the other", {""}, {"Documents"}},
        {"two folders and one", {"Documents", "Music"}, {"Pictures"}},
    };
    for (const std::string base : {"Downloads", "T\u00e9l\u00e9chargements", "\u65e5\u672c\u8a9e"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what + (" in " + base));
            // A fresh start: no list, no record of the folders' identities.
            fsys::remove_all(tree());
            fsys::remove(files.backUpDb.parent_path() / BackupCrawler::FOLDERS_RECORD);
            testing::openDb(files.backUpDb).exec("delete from NEWBKITABLE; delete from NEWPREV_BKITABLE");
            const auto at = [&](const std::string& relative) { return base + "/" + relative; };
            file(at("Documents/a.pdf"), "a", kOld);
            file(at("Documents/b.doc"), "b", kOld);
            file(at("Music/m.mp3"), "m", kOld);
            file(at("Pictures/p1.jpg"), "p1", kOld);
            file(at("Pictures/p2.jpg"), "p2", kOld);
            // Folders as old as their files: only what changes is newer.
            const auto ageFolders = [&] {
                for (const auto& e : fsys::recursive_directory_iterator(tree()))
                    if (e.is_directory()) setMtime(e.path(), kOld);
            };
            ageFolders();
            const auto folders = [&](const std::vector<std::string>& names) {
                std::vector<fsys::path> out;
                for (const auto& n : names) out.push_back(n.empty() ? tree() / base : tree() / base / n);
                return out;
            };
            const auto inside = [&](const std::vector<std::string>& names, const std::string& path) {
                for (const auto& f : folders(names))
                    if (path.starts_with(f.string() + "/")) return true;
                return false;
            };
            // The first container's first backup is a full one; the server
            // has a successful crawl for the second's.
            crawl(folders(c.first), 0);
            std::vector<BackupTO> deleted = crawl(folders(c.second), kLast);
            EXPECT_EQ(paths(deleted), std::set<std::string>{});
            for (const auto& path : crawlRows("NewBkupCrawl")) EXPECT_TRUE(inside(c.second, path)) << path;
            EXPECT_EQ(entriesWithSeveralRows(), std::vector<std::string>{});

            // Between the rounds: a new file in Documents, one picture gone.
            file(at("Documents/c.txt"), "c", kOld);
            fsys::remove(tree() / base / "Pictures" / "p2.jpg");
            ageFolders();
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(round == 0 ? "after the change" : "unchanged since");
                for (const auto* container : {&c.first, &c.second}) {
                    deleted = crawl(folders(*container), kLast);
                    // A change is found by the first crawl after it of a
                    // container that holds it, and by no other.
                    const auto found = [&](const std::string& path) {
                        const bool first =
                            inside(*container, path) && (container == &c.first || !inside(c.first, path));
                        return round == 0 && first ? std::set<std::string>{path} : std::set<std::string>{};
                    };
                    EXPECT_EQ(paths(deleted), found(below(at("Pictures/p2.jpg"))));
                    EXPECT_EQ(crawlRows("NewBkupCrawl"), found(below(at("Documents/c.txt"))));
                    EXPECT_EQ(entriesWithSeveralRows(), std::vector<std::string>{});
                }
            }
            // The lists hold every entry of both containers.
            EXPECT_TRUE(imageRows("NEWBKITABLE").contains(below(at("Documents/a.pdf"))));
            EXPECT_TRUE(imageRows("NEWBKITABLE").contains(below(at("Pictures/p1.jpg"))));
        }
    }
}

// A chosen folder that is not there as it was backed up: its files stay in
// the file list and none reads as deleted, and once it is back nothing of it
// is new. A folder the user emptied is the same folder: its files are gone.
struct ChangedFolderCase {
    const char* what;
    // Changes the folder; returns what puts it back (nothing for the user's
    // emptied folder). `simulated`: a folder that now reads as on another
    // file system (where mounting is refused).
    std::function<std::function<void()>(const fsys::path& folder, std::set<fsys::path>& simulated)> change;
    bool replaced;  // reported as not the folder crawled before
    bool deletions;
};

void PrintTo(const ChangedFolderCase& c, std::ostream* out) {
    *out << c.what;
}

class ChangedFolder : public CrawlTest, public ::testing::WithParamInterface<ChangedFolderCase> {
  protected:
    void TearDown() override {
        // A mount a failed case left over the folder.
        ::umount2((tree() / "docs").c_str(), MNT_DETACH);
        CrawlTest::TearDown();
    }
};

TEST_P(ChangedFolder, KeepsItsFilesUnlessTheUserEmptiedIt) {
    const ChangedFolderCase& c = GetParam();
    file("docs/x.txt", "x", kOld);
    file("docs/sub/y.txt", "y", kOld);
    setMtime(tree() / "docs" / "sub", kOld);
    const fsys::path docs = tree() / "docs";
    crawl({docs}, 0);
    const std::set<std::string> before = imageRows("NEWBKITABLE");
    ASSERT_EQ(before, (std::set<std::string>{below("docs/x.txt"), below("docs/sub"), below("docs/sub/y.txt")}));

    std::set<fsys::path> simulated;
    const auto seam = [&](BackupCrawler& crawler) {
        crawler.identityOf = [&simulated](const fsys::path& folder) {
            auto id = folderIdentity(folder);
            if (id && simulated.contains(folder)) {
                id->fileSystemId = id->fileSystemId.value_or(0) + 1;
                id->fileSystemUuid.clear();
            }
            return id;
        };
    };
    const std::function<void()> restore = c.change(docs, simulated);
    const auto deleted = crawl({docs}, kLast, nullptr, seam);
    if (c.deletions) {
        EXPECT_EQ(paths(deleted), before);
        EXPECT_TRUE(imageRows("NEWBKITABLE").empty());
        return;
    }
    EXPECT_EQ(paths(deleted), std::set<std::string>{});
    EXPECT_EQ(imageRows("NEWBKITABLE"), before);
    EXPECT_EQ(replaced, c.replaced ? std::vector<std::string>{docs.string()} : std::vector<std::string>{});

    ASSERT_TRUE(restore);
    restore();
    EXPECT_EQ(paths(crawl({docs}, kLast, nullptr, seam)), std::set<std::string>{});
    EXPECT_EQ(imageRows("NEWBKITABLE"), before);
    EXPECT_EQ(crawlRows("NewBkupCrawl"), std::set<std::string>{}) << "nothing of it is sent again";
}

// Moves the folder's content away and back.
std::function<void()> emptyInPlace(const fsys::path& folder) {
    const fsys::path away = folder.string() + ".content";
    fsys::create_directory(away);
    for (const auto& e : fsys::directory_iterator(folder)) fsys::rename(e.path(), away / e.path().filename());
    return [folder, away] {
        for (const auto& e : fsys::directory_iterator(away)) fsys::rename(e.path(), folder / e.path().filename());
        fsys::remove(away);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedFolder,
    ::testing::Values(ChangedFolderCase{"missing",
                                        [](const fsys::path& f, std::set<fsys::path>&) -> std::function<void()> {
                                            fsys::rename(f, f.string() + ".moved");
                                            return [f] { fsys::rename(f.string() + ".moved", f); };
                                        },
                                        false, false},
                      ChangedFolderCase{"replaced_by_an_empty_folder",
                                        [](const fsys::path& f, std::set<fsys::path>&) -> std::function<void()> {
                                            fsys::rename(f, f.string() + ".moved");
                                            fsys::create_directory(f);
                                            return [f] {
                                                fsys::remove(f);
                                                fsys::rename(f.string() + ".moved", f);
                                            };
                                        },
                                        true, false},
                      ChangedFolderCase{
                          "an_empty_mount",
                          [](const fsys::path& f, std::set<fsys::path>& simulated) -> std::function<void()> {
                              // A file system mounted over the folder hides it; where mounting
                              // is refused, the folder reads as on another file system.
                              if (::mount("tmpfs", f.c_str(), "tmpfs", 0, "size=1m") == 0)
                                  return [f] { ::umount2(f.c_str(), MNT_DETACH); };
                              simulated.insert(f);
                              auto back = emptyInPlace(f);
                              return [f, back, &simulated] {
                                  simulated.erase(f);
                                  back();
                              };
                          },
                          true, false},
                      ChangedFolderCase{"emptied_by_the_user",
                                        [](const fsys::path& f, std::set<fsys::path>&) -> std::function<void()> {
                                            emptyInPlace(f);
                                            return {};
                                        },
                                        false, true}),
    [](const ::testing::TestParamInfo<ChangedFolderCase>& param) { return std::string(param.param.what); });

// A container inside another one's folder ("home" on the home folder): what
// the enclosing crawl does not see there, or its own rules skip, is the
// inner container's to judge, and what the inner container's rules skip in
// the home folder is home's. Neither crawl reports the other's files
// deleted, round after round, and the list holds each entry once; a file
// really gone from home is reported by home. With home chosen through a
// link, an inner folder chosen by its real path is the same folder as one
// chosen below the link, also while it is unmounted or replaced.
TEST_F(CrawlTest, AContainerInsideAnotherOnesFolderKeepsItsFilesThroughTheOthersCrawl) {
    struct Case {
        const char* what;
        const char* inner;    // the inner container's folder, in the home folder
        bool linked;          // chosen through a link to a folder elsewhere
        bool unmounted;       // from the second round on, an empty mount point
        std::int64_t homeMb;  // the containers' size limits (-1: none)
        std::int64_t innerMb;
        bool homeLinked = false;   // home chosen through a link to its folder
        bool innerByLink = false;  // then the inner folder chosen below that link, not by its real path
        bool replaced = false;     // from the second round on, replaced by an empty folder
    };
    const Case cases[] = {
        {"a linked inner folder", "Work", true, false, -1, -1},
        {"an unmounted inner folder", "Data", false, true, -1, -1},
        {"an inner container with a larger size limit", "Documents", false, false, 1, 100},
        {"an enclosing container with a larger size limit", "Documents", false, false, 100, 1},
        {"home through a link, the inner folder by its real path, unmounted", "Disk", false, true, -1, -1, true, false,
         false},
        {"home through a link, the inner folder by its real path, replaced", "Disk", false, false, -1, -1, true, false,
         true},
        {"home through a link, the inner folder through it, unmounted", "Disk", false, true, -1, -1, true, true, false},
        {"home through a link, the inner folder through it, replaced", "Disk", false, false, -1, -1, true, true, true},
    };
    SettingHelper::setIsEnableBackupPolicy("TRUE");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fsys::remove_all(tree());
        fsys::remove(files.backUpDb.parent_path() / BackupCrawler::FOLDERS_RECORD);
        testing::openDb(files.backUpDb)
            .exec("delete from NEWBKITABLE; delete from NEWPREV_BKITABLE; delete from BACKUP_POLICY");
        for (const auto& [name, limit] : {std::pair{"home", c.homeMb}, std::pair{"inner", c.innerMb}}) {
            BackupPolicyTO policy;
            policy.policyGroupName = name;
            policy.maxFileSize = limit;
            ASSERT_TRUE(BackupPolicyDAOImpl(files.backUpDb).insertBackupPolicyDetailsToTable(policy));
        }
        const fsys::path realHome = tree() / "home";
        const fsys::path home = c.homeLinked ? tree() / "Work" : realHome;
        const fsys::path inner = (c.innerByLink ? home : realHome) / c.inner;
        const std::string content = c.linked ? "elsewhere/" : std::string("home/") + c.inner + "/";
        file(content + "small.txt", "s", kOld);
        file(content + "big.bin", std::string(3 * 1048576, 'b'), kOld);
        file("home/notes.txt", "n", kOld);
        file("home/gone.txt", "g", kOld);
        if (c.linked) fsys::create_directory_symlink(tree() / "elsewhere", inner);
        if (c.homeLinked) fsys::create_directory_symlink(realHome, home);
        // Each container lists the inner files by its own folder's path.
        std::set<std::string> innerFiles;
        for (const fsys::path& folder : {inner, home / c.inner})
            for (const char* name : {"small.txt", "big.bin"}) innerFiles.insert((folder / name).string());

        std::set<fsys::path> simulated;  // folders that read as on another file system
        const auto crawlOf = [&](const char* container, std::int64_t last) {
            NotificationHelper::setCurrentPolicyName(container);
            const bool isHome = std::string(container) == "home";
            return paths(crawl({isHome ? home : inner}, last, nullptr, [&](BackupCrawler& crawler) {
                crawler.otherContainersFolders = {isHome ? inner.string() : home.string()};
                crawler.identityOf = [&simulated](const fsys::path& folder) {
                    auto id = folderIdentity(folder);
                    if (id && simulated.contains(folder)) {
                        id->fileSystemId = id->fileSystemId.value_or(0) + 1;
                        id->fileSystemUuid.clear();
                    }
                    return id;
                };
            }));
        };
        crawlOf("inner", 0);
        crawlOf("home", 0);
        const auto listed = imageRows("NEWBKITABLE");
        for (const auto& f : innerFiles) EXPECT_TRUE(listed.contains(f)) << f;

        fsys::remove(home / "gone.txt");
        std::function<void()> mountBack;
        const fsys::path realInner = fsys::canonical(inner);
        if (c.unmounted) {
            simulated.insert(realInner);
            mountBack = emptyInPlace(realInner);
        }
        if (c.replaced) {
            fsys::rename(realInner, realInner.string() + ".moved");
            fsys::create_directory(realInner);
            mountBack = [realInner] {
                fsys::remove(realInner);
                fsys::rename(realInner.string() + ".moved", realInner);
            };
        }
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "after the change" : "unchanged since");
            for (const char* container : {"inner", "home"}) {
                SCOPED_TRACE(container);
                const bool reportsGone = round == 0 && std::string(container) == "home";
                EXPECT_EQ(crawlOf(container, kLast),
                          reportsGone ? std::set<std::string>{(home / "gone.txt").string()} : std::set<std::string>{});
                const auto image = imageRows("NEWBKITABLE");
                for (const auto& f : innerFiles) EXPECT_TRUE(image.contains(f)) << f;
                EXPECT_TRUE(image.contains((home / "notes.txt").string()));
                EXPECT_EQ(entriesWithSeveralRows(), std::vector<std::string>{});
            }
        }
        if (mountBack) mountBack();
    }
    NotificationHelper::setCurrentPolicyName("");
}

// Runs `work` in a child process that cannot read what file permissions
// deny: root ignores them, so as root the child gives up its rights for
// those of "nobody" (the test's folder is handed over to that user first).
// The child checks that `locked` cannot be listed before it works; what it
// finds comes back through a pipe, one line per entry. False (with the
// reason in `failure`) when the child could not run its work.
bool runUnprivileged(const fsys::path& folder, const fsys::path& locked,
                     const std::function<std::vector<std::string>()>& work, std::vector<std::string>& lines,
                     std::string& failure) {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) {
            failure = "no user nobody";
            return false;
        }
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
        std::error_code ec;
        if (::lchown(folder.c_str(), uid, gid) != 0) {
            failure = "cannot hand the folder over";
            return false;
        }
        for (auto it = fsys::recursive_directory_iterator(folder, ec);
             !ec && it != fsys::recursive_directory_iterator(); it.increment(ec))
            if (::lchown(it->path().c_str(), uid, gid) != 0) {
                failure = "cannot hand over " + it->path().string();
                return false;
            }
    }
    // The folder's parent (the temporary folder) must let the child through.
    int out[2];
    if (::pipe(out) != 0) {
        failure = "no pipe";
        return false;
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        failure = "no fork";
        return false;
    }
    if (child == 0) {
        ::close(out[0]);
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))
            ::_exit(10);
        if (DIR* d = ::opendir(locked.c_str())) {
            ::closedir(d);
            ::_exit(11);  // the folder is readable: the case cannot be made here
        }
        if (errno != EACCES) ::_exit(12);
        std::string text;
        for (const auto& line : work()) text += line + "\n";
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(out[1], p, left);
            if (n <= 0) ::_exit(13);
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failure = "the child ended with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                  " (10 no user change, 11 folder readable, 12 other error)";
        return false;
    }
    std::size_t from = 0;
    for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(text.substr(from, nl - from));
    return true;
}

// The locked folder's name is ASCII or not: its entries stay all the same.
TEST_F(CrawlTest, UnreadableSubFolderIsNoDeletionAndAGoneOneIs) {
    for (const std::string name : {"locked", "Prive", "Priv\u00e9"}) {
        SCOPED_TRACE(name);
        fsys::remove_all(tree());
        testing::openDb(files.backUpDb).exec("delete from NEWBKITABLE; delete from NEWPREV_BKITABLE");
        file("top/" + name + "/a.txt", "a", kOld);
        file("top/" + name + "/deeper/b.txt", "b", kOld);
        file("top/gone/c.txt", "c", kOld);
        file("top/kept.txt", "k", kOld);
        file("top/removed.txt", "r", kOld);
        crawl({tree() / "top"}, 0);
        const auto first = imageRows("NEWBKITABLE");
        ASSERT_TRUE(first.contains(below("top/" + name + "/deeper/b.txt")));

        fsys::remove_all(tree() / "top" / "gone");
        fsys::remove(tree() / "top" / "removed.txt");
        const fsys::path locked = tree() / "top" / name;
        fsys::permissions(locked, fsys::perms::none);
        std::vector<std::string> deleted;
        std::string failure;
        const bool ran = runUnprivileged(
            dir.path(), locked,
            [&] {
                std::vector<std::string> out;
                for (const auto& record : crawl({tree() / "top"}, kLast)) out.push_back(orEmpty(record.clientData));
                for (const auto& folder : notWalked) out.push_back("not walked: " + folder.path + " " + folder.reason);
                return out;
            },
            deleted, failure);
        fsys::permissions(locked, fsys::perms::owner_all);
        ASSERT_TRUE(ran) << failure;
        // The locked folder is named with its reason.
        const std::string named = "not walked: " + locked.string() + " unreadable: Permission denied";
        ASSERT_EQ(std::erase(deleted, named), 1u);

        // Only what is really gone is reported; the locked folder's entries
        // stay in the image as the previous crawl saw them.
        EXPECT_EQ(std::set<std::string>(deleted.begin(), deleted.end()),
                  (std::set<std::string>{below("top/gone"), below("top/gone/c.txt"), below("top/removed.txt")}));
        const auto image = imageRows("NEWBKITABLE");
        for (const std::string kept : {"", "/a.txt", "/deeper", "/deeper/b.txt"})
            EXPECT_TRUE(image.contains(below("top/" + name + kept))) << kept;
        EXPECT_FALSE(image.contains(below("top/gone/c.txt")));
        EXPECT_EQ(entriesWithSeveralRows(), std::vector<std::string>{});
    }
}

// The added entries read on a pool give the rows of one thread, in the same
// order, for files of many sizes, empty files, an unreadable file and a file
// that vanished after the crawl saw it.
TEST_F(CrawlTest, HashingPoolWritesTheRowsOfOneThreadForEmptyUnreadableAndVanishedFiles) {
    for (int i = 0; i < 200; ++i)
        file("n/f" + std::to_string(i), i % 9 == 0 ? std::string() : std::string((i * 7919) % 200000, 'a' + i % 26),
             kOld + i % 5);
    file("n/unreadable.bin", "no one may read this", kOld);
    file("n/vanished.txt", "soon gone", kOld);
    file("n/linked.txt", "same size as outside", kOld);
    const fsys::path outside = testing::writeFile(dir / "outside.txt", "never to be backed up");
    file("n/locked/inside.txt", "in a folder no one may list", kOld);
    crawl({tree() / "n"}, 0);
    // Every entry of the image is new to the empty previous one; without crawl
    // rows, each is read for its checksum.
    fsys::remove(tree() / "n" / "vanished.txt");
    fsys::remove(tree() / "n" / "linked.txt");
    fsys::create_symlink(outside, tree() / "n" / "linked.txt");
    fsys::permissions(tree() / "n" / "unreadable.bin", fsys::perms::none);
    const fsys::path locked = tree() / "n" / "locked";
    fsys::permissions(locked, fsys::perms::none);
    const auto rowsWith = [&](unsigned threads) {
        testing::openDb(files.backUpCrawlDb).exec("delete from NewBkupCrawl");
        BackupCrawler crawler(files);
        crawler.hashThreads = threads;
        std::vector<BackupTO> deleted;
        crawler.updateCrawlTableAndGetDeletedFiles(deleted, kNew);
        auto db = testing::openDb(files.backUpCrawlDb);
        auto st = db.prepare("select Id, filename, checksum, size from NewBkupCrawl order by Id");
        std::vector<std::string> rows;
        while (st.step()) rows.push_back(st.getString(1) + " " + st.getString(2) + " " + st.getString(3));
        return rows;
    };
    std::vector<std::string> lines;
    std::string failure;
    const bool ran = runUnprivileged(
        dir.path(), locked,
        [&] {
            std::vector<std::string> out;
            for (unsigned threads : {1u, 8u}) {
                out.push_back("threads " + std::to_string(threads));
                for (auto& row : rowsWith(threads)) out.push_back(row);
            }
            return out;
        },
        lines, failure);
    fsys::permissions(locked, fsys::perms::owner_all);
    ASSERT_TRUE(ran) << failure;
    const auto second = std::find(lines.begin(), lines.end(), "threads 8");
    ASSERT_NE(second, lines.end());
    const std::vector<std::string> single(lines.begin() + 1, second);
    const std::vector<std::string> pooled(second + 1, lines.end());
    EXPECT_EQ(pooled, single);
    const auto rowOf = [&](const std::string& name) {
        for (const auto& row : single)
            if (row.starts_with(name + " ")) return row;
        return std::string("none");
    };
    EXPECT_EQ(rowOf("f0"), "f0 " + MD5Generator::generateMD5OfString("") + " 0");
    EXPECT_EQ(rowOf("f1"), "f1 " + MD5Generator::generateMD5OfString(std::string(7919, 'b')) + " 7919");
    // As one thread writes them: a file that cannot be read now (vanished,
    // unreadable, below a folder that cannot be entered, a link put in its
    // place: never followed) with the checksum "null", size 0: the upload
    // finds out again and reports it.
    EXPECT_EQ(rowOf("vanished.txt"), "vanished.txt null 0");
    EXPECT_EQ(rowOf("unreadable.bin"), "unreadable.bin null 0");
    EXPECT_EQ(rowOf("linked.txt"), "linked.txt null 0");
    EXPECT_EQ(rowOf("inside.txt"), "inside.txt null 0") << "below a folder it may not enter";
    std::string others;
    for (const auto& row : single)
        if (!row.starts_with("f")) others += row + "; ";
    EXPECT_EQ(single.size(), 200u + 5) << others;
}

TEST_F(CrawlTest, RotationThenRollbackRestoresThePreviousCrawl) {
    file("a.txt", "a", kOld);
    crawl({tree()}, 0);
    const auto firstImage = imageRows("NEWBKITABLE");
    const auto firstCrawl = crawlRows("NewBkupCrawl");

    file("b.txt", "b", kNew);
    addActivity(CrawlLifecycle::SCANNING);
    crawl({tree()}, kLast);  // cut off before the run leaves SCANNING
    ASSERT_NE(imageRows("NEWBKITABLE"), firstImage);

    BackupCrawler next(files);
    next.validatePreviousBackupCrawlStatus();
    EXPECT_EQ(imageRows("NEWBKITABLE"), firstImage);
    EXPECT_EQ(crawlRows("NewBkupCrawl"), firstCrawl);
    EXPECT_TRUE(imageRows("NEWPREV_BKITABLE").empty());
    EXPECT_EQ(latestActivityStatus(), "ABORTED");
}

TEST_F(CrawlTest, AScanningRowUndoesOnlyTheRotationItRecorded) {
    // Two good runs: the second one's rotation is the newest marker.
    file("a.txt", "a", kOld);
    file("gone.txt", "soon deleted", kOld);
    crawl({tree()}, 0);
    file("b.txt", "b", kNew);
    crawl({tree()}, kLast);
    const auto goodImage = imageRows("NEWBKITABLE");
    const auto goodPrevious = imageRows("NEWPREV_BKITABLE");
    const auto goodCrawl = crawlRows("NewBkupCrawl");
    BackupActivityHistoryDAOImpl activity(files.activityDb);
    struct Case {
        const char* what;
        bool rotated;  // the cut-off crawl made its rotation
    };
    for (const Case c : {Case{"killed before its rotation", false}, Case{"killed after its rotation", true}}) {
        SCOPED_TRACE(c.what);
        BackupCrawler cut(files);
        BackupActivityTO row;
        row.backupActivityStatus = toString(CrawlLifecycle::SCANNING);
        row.backupActivityTimeStamp = "1";
        row.batchId = "-1";
        activity.addScanningEventToBackupActivityHistoryTable(row, cut.planRotation());
        if (c.rotated) cut.doDataBaseChanges();

        BackupCrawler next(files);
        next.validatePreviousBackupCrawlStatus();
        EXPECT_EQ(imageRows("NEWBKITABLE"), goodImage) << "the last good crawl stays the newest";
        EXPECT_EQ(imageRows("NEWPREV_BKITABLE"), goodPrevious);
        EXPECT_EQ(crawlRows("NewBkupCrawl"), goodCrawl);
        EXPECT_EQ(latestActivityStatus(), "ABORTED");
    }

    // So a file deleted now is found deleted by the next crawl.
    fsys::remove(tree() / "gone.txt");
    const auto deleted = crawl({tree()}, kLast);
    EXPECT_EQ(paths(deleted), std::set<std::string>{(tree() / "gone.txt").string()});
}

TEST_F(CrawlTest, FailedRotationStepLeavesTheLaterStepsUndone) {
    file("a.txt", "a", kOld);
    crawl({tree()}, 0);
    const auto first = crawlRows("NewBkupCrawl");
    testing::failEveryInsert(files.backUpCrawlDb, "NewPrev_BkupCrawl");

    BackupCrawler crawler(files);
    EXPECT_TRUE(crawler.doDataBaseChanges());  // the file lists rotated
    // The copy into the previous generation failed: the current one was not
    // emptied.
    EXPECT_TRUE(crawlRows("NewPrev_BkupCrawl").empty());
    EXPECT_EQ(crawlRows("NewBkupCrawl"), first);
    EXPECT_TRUE(imageRows("NEWBKITABLE").empty());
    EXPECT_EQ(imageRows("NEWPREV_BKITABLE"), first);

    // A rollback moves back only the family that rotated.
    addActivity(CrawlLifecycle::SCANNING);
    crawler.validatePreviousBackupCrawlStatus();
    EXPECT_EQ(imageRows("NEWBKITABLE"), first);
    EXPECT_EQ(crawlRows("NewBkupCrawl"), first);
}

TEST_F(CrawlTest, KillBetweenTheTwoRotationsKeepsGenerationsConsistent) {
    file("a.txt", "a", kOld);
    crawl({tree()}, 0);
    const auto first = imageRows("NEWBKITABLE");
    ASSERT_FALSE(first.empty());
    addActivity(CrawlLifecycle::SCANNING);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BackupCrawler crawler(files);
        crawler.betweenRotations = [] { ::_exit(0); };
        crawler.doDataBaseChanges();
        ::_exit(3);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child did not stop between the rotations";
    }
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The crawl family rotated, the file lists did not.
    ASSERT_TRUE(crawlRows("NewBkupCrawl").empty());
    ASSERT_EQ(imageRows("NEWBKITABLE"), first);

    BackupCrawler next(files);
    next.validatePreviousBackupCrawlStatus();
    EXPECT_EQ(crawlRows("NewBkupCrawl"), first);
    EXPECT_EQ(imageRows("NEWBKITABLE"), first);
    EXPECT_TRUE(crawlRows("NewPrev_BkupCrawl").empty());
    EXPECT_TRUE(imageRows("NEWPREV_BKITABLE").empty());

    // The next crawl sees no deletion.
    file("b.txt", "b", kNew);
    auto deleted = crawl({tree()}, kLast);
    EXPECT_TRUE(deleted.empty());
}

TEST_F(CrawlTest, FailedFilesLeaveTheImageAtRotation) {
    file("a.txt", "a", kOld);
    file("b.txt", "b", kOld);
    crawl({tree()}, 0);
    NewBackUpCrawlDAOImpl rows(files.backUpCrawlDb);
    BackupTO failed = crawlRecordOf("a.txt", below("a.txt"), false, 1, kOld);
    ASSERT_TRUE(rows.updateFailedEventForBackupList({failed}));

    // Listed as added again by the next incremental crawl.
    auto deleted = crawl({tree()}, kLast);
    EXPECT_TRUE(deleted.empty());
    EXPECT_EQ(crawlRows("NewBkupCrawl"), (std::set<std::string>{below("a.txt")}));
}

TEST_F(CrawlTest, LargeFolderIsWrittenInSlices) {
    for (int i = 0; i < 12000; ++i) testing::writeFile(tree() / "big" / ("f" + std::to_string(i)), "");
    BackupCrawler crawler(files);
    BackupFolderTO folder;
    folder.folderPath = tree().string();
    crawler.scanFileSystem({folder}, 0);
    EXPECT_GE(crawler.noOfDBWritesForCrawlFileLimit, 4);
    EXPECT_EQ(testing::count(files.backUpDb, "select count(*) from NEWBKITABLE"), 12001);
    EXPECT_EQ(testing::count(files.backUpCrawlDb, "select count(*) from NewBkupCrawl"), 12001);
}

// An incremental crawl keeps the current file list's rows through the
// rotation and writes only from the first entry that differs: its
// generations, crawl rows and deletions end as those of a crawl that writes
// every row again, whatever changed between the crawls, and the crawl after
// it (nothing changed) agrees too.
TEST_F(CrawlTest, KeptFileListRowsEndAsRowsWrittenAgain) {
    struct Case {
        const char* name;
        std::function<void(const fsys::path& tree)> change;
        bool failFirstFile = false;  // the previous run's server failed a.txt: its image row goes
        bool recent = false;         // an entry newer than the last crawl: a crawl row each time
    };
    const auto write = [](const fsys::path& path, const std::string& content, std::int64_t mtime) {
        testing::writeFile(path, content);
        setMtime(path, mtime);
    };
    const std::vector<Case> cases = {
        {"unchanged", [](const fsys::path&) {}},
        {"added", [&](const fsys::path& t) { write(t / "top1" / "sub" / "new.txt", "new", kOld); }},
        {"deleted", [](const fsys::path& t) { fsys::remove(t / "top1" / "sub" / "c.txt"); }},
        {"resized at the same time", [&](const fsys::path& t) { write(t / "top1" / "a.txt", "longer now", kOld); }},
        {"changed since the last crawl", [&](const fsys::path& t) { write(t / "top1" / "b.txt", "bb", kNew); }, false,
         true},
        {"last entry gone", [](const fsys::path& t) { fsys::remove(t / "top2" / "y.txt"); }},
        {"folder became a file",
         [&](const fsys::path& t) {
             fsys::remove_all(t / "top1" / "sub" / "deeper");
             write(t / "top1" / "sub" / "deeper", "now a file", kOld);
         }},
        {"second top folder gone", [](const fsys::path& t) { fsys::remove_all(t / "top2"); }},
        {"failed file", [](const fsys::path&) {}, true},
        {"failed file gone since", [](const fsys::path& t) { fsys::remove(t / "top1" / "a.txt"); }, true},
    };
    // Every value of the generations, with its type, row by row.
    const auto tables = [](const DatabaseFiles& db) {
        std::vector<std::string> rows;
        const auto dump = [&](const std::filesystem::path& file, const std::string& table) {
            auto c = testing::openDb(file);
            auto st = c.prepare("select * from " + table + " order by Id");
            while (st.step()) {
                std::string row = table;
                for (int i = 0; i < st.columnCount(); ++i)
                    row += "|" + std::to_string(sqlite3_column_type(st.handle(), i)) + ":" + st.getString(i);
                rows.push_back(row);
            }
        };
        for (const char* t : {"NEWBKITABLE", "NEWPREV_BKITABLE", "OldPrevBKIT"}) dump(db.backUpDb, t);
        for (const char* t : {"NewBkupCrawl", "NewPrev_BkupCrawl", "OldBkupCrawl"}) dump(db.backUpCrawlDb, t);
        return rows;
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fsys::path root = dir.path() / ("case" + std::to_string(index++));
        const fsys::path t = root / "tree";
        write(t / "top1" / "a.txt", "a", kOld);
        write(t / "top1" / "b.txt", "b", kOld);
        write(t / "top1" / "sub" / "c.txt", "c", kOld);
        write(t / "top1" / "sub" / "deeper" / "d.txt", "d", kOld);
        write(t / "top2" / "y.txt", "y", kOld);
        // Folders as old as their files: only what a case changes is newer
        // than the last crawl.
        const auto ageFolders = [&] {
            for (const auto& e : fsys::recursive_directory_iterator(t))
                if (e.is_directory()) setMtime(e.path(), kOld);
        };
        ageFolders();
        std::vector<BackupFolderTO> folders(2);
        folders[0].folderPath = (t / "top1").string();
        folders[1].folderPath = (t / "top2").string();
        struct Side {
            DatabaseFiles db;
            bool keep;
            int flushes = 0;
        };
        Side sides[] = {{DatabaseFiles::inFolder(root / "kept"), true},
                        {DatabaseFiles::inFolder(root / "written"), false}};
        for (auto& side : sides) {
            initiateAndCreateDatabases(side.db);
            BackupCrawler(side.db).createTables();
            alterTables(side.db);
        }
        // One crawl of each side; the deleted paths of each.
        const auto crawlBoth = [&](std::int64_t lastCrawlTime) {
            std::vector<std::set<std::string>> deleted;
            for (auto& side : sides) {
                BackupCrawler crawler(side.db);
                crawler.reuseImageRows = side.keep;
                side.flushes = 0;
                crawler.afterFlush = [&side] { ++side.flushes; };
                crawler.scanFileSystem(folders, lastCrawlTime);
                std::vector<BackupTO> records;
                crawler.updateCrawlTableAndGetDeletedFiles(records, lastCrawlTime);
                deleted.push_back(paths(records));
            }
            return deleted;
        };
        crawlBoth(0);
        ASSERT_EQ(tables(sides[0].db), tables(sides[1].db));
        if (c.failFirstFile) {
            for (auto& side : sides)
                ASSERT_TRUE(NewBackUpCrawlDAOImpl(side.db.backUpCrawlDb)
                                .updateFailedEventForBackupList(
                                    {crawlRecordOf("a.txt", (t / "top1" / "a.txt").string(), false, 1, kOld)}));
        }
        c.change(t);
        ageFolders();
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "after the change" : "unchanged since");
            const auto deleted = crawlBoth(kLast);
            EXPECT_EQ(deleted[0], deleted[1]);
            const auto kept = tables(sides[0].db);
            EXPECT_EQ(kept, tables(sides[1].db));
            EXPECT_GT(kept.size(), 5u);
            // An unchanged tree writes no row at all.
            if (!c.recent && (round == 1 || std::string(c.name) == "unchanged")) {
                EXPECT_EQ(sides[0].flushes, 0);
                EXPECT_GT(sides[1].flushes, 0);
            }
        }
    }
}

// A crawl killed while it replaces the kept rows of the file list (some
// kept, the rest dropped, new rows half written) is undone by the next run:
// both lists come back row for row, and the next crawl finds no deletion.
TEST_F(CrawlTest, ACrawlKilledWhileReplacingKeptRowsIsRolledBack) {
    for (int i = 0; i < 6000; ++i) file("big/f" + std::to_string(i), "x", kOld);
    file("a.txt", "a", kOld);
    crawl({tree()}, 0);
    crawl({tree()}, kLast);  // the previous list is the same as the current one now
    const auto rows = [&](const char* table) {
        auto db = testing::openDb(files.backUpDb);
        auto st =
            db.prepare(std::string("select Id, FileName, filepath, size, IsFolder from ") + table + " order by Id");
        std::vector<std::string> out;
        while (st.step())
            out.push_back(st.getString(0) + " " + st.getString(1) + " " + st.getString(2) + " " + st.getString(3) +
                          " " + st.getString(4));
        return out;
    };
    const auto current = rows("NEWBKITABLE");
    const auto previous = rows("NEWPREV_BKITABLE");
    ASSERT_EQ(current.size(), 6002u);
    // Every file of big/ grows at its old time: the walk differs from the kept
    // rows there and writes more than one slice after it.
    for (int i = 0; i < 6000; ++i) file("big/f" + std::to_string(i), "xy", kOld);
    setMtime(tree() / "big", kOld);
    addActivity(CrawlLifecycle::SCANNING);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BackupCrawler crawler(files);
        crawler.afterFlush = [] { ::_exit(0); };
        std::vector<BackupFolderTO> folders(1);
        folders[0].folderPath = tree().string();
        crawler.scanFileSystem(folders, kLast);
        ::_exit(3);
    }
    int status = 0;
    if (!testing::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(60))) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child did not stop after its first written slice";
    }
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the crawl wrote no slice";

    BackupCrawler next(files);
    next.validatePreviousBackupCrawlStatus();
    EXPECT_EQ(rows("NEWBKITABLE"), current);
    EXPECT_EQ(rows("NEWPREV_BKITABLE"), previous);

    const auto deleted = crawl({tree()}, kLast);
    EXPECT_TRUE(deleted.empty());
    const auto after = rows("NEWBKITABLE");
    ASSERT_EQ(after.size(), 6002u);
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string& r) { return r.ends_with(" 2 false"); }),
              6000);
}

}  // namespace
}  // namespace quillon
