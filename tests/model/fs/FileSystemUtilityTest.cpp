/*
 * Builds throwaway trees on disk, runs real crawls over them and compares the returned records,
 * the log and what is left on disk with fixed expectations. A typical test writes files, pins
 * modification times (entries first, then their folder, because creating an entry changes the
 * folder's time), crawls and looks at names, order or fields. Hooks on the crawler let a test
 * change or stop things between listing and hashing. Some tests alter state of the whole process,
 * namely the in-flight registry, the effective user, the handle limit and the current platform,
 * and put it back before they end. The later tests hold the batch-wise and the multi-threaded
 * crawl to the records of the plain one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/GeneralHelperConstant.h"
#include "model/InFlightArtefacts.h"
#include "model/MD5Generator.h"
#include "model/fs/CrawlArtefacts.h"
#include "model/fs/FileSystemUtility.h"
#include "platform/FakePlatform.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// UTIME_OMIT keeps the access time as it is, and AT_SYMLINK_NOFOLLOW stamps a link rather than its
// target. A failing ASSERT here leaves this helper only; the calling test runs on with the failure
// recorded.
void setMtimeNanos(const stdfs::path& path, std::int64_t seconds, long nanos) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = seconds;
    times[1].tv_nsec = nanos;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Sets a path's modification time (the link itself for a link).
void setMtime(const stdfs::path& path, std::int64_t millis) {
    // Splits milliseconds into whole seconds and a nanosecond rest: 1'700'000'000'123 becomes
    // 1'700'000'000 s and 123'000'000 ns. The value must not be negative, since the remainder
    // would then be negative too and utimensat refuses such nanoseconds.
    setMtimeNanos(path, millis / 1000, static_cast<long>((millis % 1000) * 1000000));
}

// A sync folder <tmp>/base/Corvana, crawled with basePath <tmp>/base.
struct SyncTree {
    // Must stay the first member: the paths below are initialised from it in declaration order,
    // and it is destroyed after them.
    TempDir tmp;
    stdfs::path base = tmp / "base";
    stdfs::path sync = base / "Corvana";
    stdfs::path outside = tmp / "outside";
    SyncTree() {
        stdfs::create_directories(sync);
        stdfs::create_directories(outside);
    }
    // Takes the caller's crawler so that a test can set its hooks beforehand and read its
    // unlistedFolders afterwards. The default size limit of -1 means no limit.
    std::optional<std::vector<FileTO>> crawl(FileSystemUtility& util, const PreviousCrawl& previous = {},
                                             const CrawlFilter& filter = {}, std::int32_t maxSizeMB = -1) {
        return util.crawlFolderEfficient(sync, base.string(), previous, Text("mc-1"), filter, maxSizeMB);
    }
    // Uses a fresh crawler for each call, so no hook or result of an earlier crawl carries over.
    std::optional<std::vector<FileTO>> crawl(const PreviousCrawl& previous = {}, const CrawlFilter& filter = {},
                                             std::int32_t maxSizeMB = -1) {
        FileSystemUtility util;
        return crawl(util, previous, filter, maxSizeMB);
    }
};

// Drops order and duplicates: two records of the same name in different folders count as one.
// Tests that need the folder as well compare abstractFilePath, and those that need the order use
// orderOf. Each record must have a name, because it is dereferenced.
std::set<std::string> namesOf(const std::vector<FileTO>& files) {
    std::set<std::string> names;
    for (const auto& f : files) names.insert(*f.fileName);
    return names;
}

std::vector<std::string> orderOf(const std::vector<FileTO>& files) {
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(*f.fileName);
    return names;
}

// Returns the first record of that name, whatever its folder, or nullptr. The pointer goes into
// the caller's vector, so it is valid only while that vector lives unchanged.
const FileTO* find(const std::vector<FileTO>& files, const std::string& name) {
    for (const auto& f : files)
        if (f.fileName == name) return &f;
    return nullptr;
}

// Separates three outcomes: artefacts are deleted from disk, reserved and hidden names stay on
// disk but are not recorded, and everything else is recorded. The names differ in small ways on
// purpose, such as a missing leading dot or another letter case.
TEST(FileSystemUtility, RemovesArtefactsAndSkipsReservedAndHiddenNames) {
    const std::string md5 = "c4ca4238a0b923820dcc509a6f75849b";
    SyncTree t;
    writeFile(t.sync / ".cvsdnb.txt", "temp");
    writeFile(t.sync / "b.txt", "b");
    // The marker stands at the end here, not at the start as in .cvsdnb.txt, so this is an
    // ordinary file that must be kept and recorded.
    writeFile(t.sync / "b.cvsdn", "kept");
    writeFile(t.sync / "cvchnkz" / ("part000000001." + md5), "1");
    writeFile(t.sync / "cvchnkz" / ("part000000002." + md5), "2");
    writeFile(t.sync / ".cvchnkz" / ("part000000001." + md5), "1");
    // Nothing registers this folder as in use, so even a part without the usual part name does not
    // keep it from being removed.
    writeFile(t.sync / ".cvchnkz" / "1", "a part being written");
    // Reserved names are matched with their letter case: CHUNK is left out of the records but
    // stays on disk, while chunk is recorded like any other file.
    writeFile(t.sync / "CHUNK", "old layout");
    writeFile(t.sync / "chunk", "user file");
    writeFile(t.sync / ".hidden", "h");
    // Links named like artefacts point out of the tree: a temporary's link
    // goes, a link named like a part folder is no part folder and stays;
    // nothing they point to is touched.
    writeFile(t.outside / "target" / "p1", "precious");
    writeFile(t.outside / "keep.txt", "precious too");
    stdfs::create_directories(t.sync / "sub");
    stdfs::create_directory_symlink(t.outside / "target", t.sync / "sub" / "cvchnkz");
    stdfs::create_symlink(t.outside / "keep.txt", t.sync / "sub" / ".cvsdnlink");
    // A folder named like a part folder holding a link to a folder outside
    // is no part folder either: it is crawled as a folder of the user's.
    stdfs::create_directories(t.sync / "sub2" / "cvchnkz");
    stdfs::create_directory_symlink(t.outside / "target", t.sync / "sub2" / "cvchnkz" / "escape");

    auto files = t.crawl();
    ASSERT_TRUE(files);
    // The cvchnkz in this set is the folder sub2/cvchnkz. The one at the top has been removed, and
    // sub/cvchnkz is a link, which is not recorded. The link escape is missing for the same
    // reason.
    EXPECT_EQ(namesOf(*files), (std::set<std::string>{"b.txt", "b.cvsdn", "chunk", "sub", "sub2", "cvchnkz"}));
    // symlink_status looks at the entry itself. A plain exists() would follow a link and report on
    // its target instead.
    for (const char* gone : {".cvsdnb.txt", "cvchnkz", ".cvchnkz", "sub/.cvsdnlink"})
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(t.sync / gone))) << gone;
    for (const char* kept : {"sub/cvchnkz", "sub2/cvchnkz/escape"})
        EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(t.sync / kept))) << kept;
    EXPECT_TRUE(stdfs::exists(t.sync / "CHUNK"));
    EXPECT_TRUE(stdfs::exists(t.sync / ".hidden"));
    EXPECT_EQ(testing::readFile(t.outside / "target" / "p1"), "precious");
    EXPECT_EQ(testing::readFile(t.outside / "keep.txt"), "precious too");
}

// A part folder or download temporary that a running transfer registered is
// in use, not a left-over: the crawl leaves it (and its contents) alone, and
// removes it once the registration is gone.
TEST(FileSystemUtility, LeavesInFlightArtefactsAlone) {
    SyncTree t;
    writeFile(t.sync / "cvchnkzAB12" / "part000000001.c4ca4238a0b923820dcc509a6f75849b", "1");
    writeFile(t.sync / "d" / ".cvsdn.tmpXYZ", "half written");
    // Lies beside the registered temporary but is not registered itself, so the same crawl must
    // remove it: a registration protects its own path, not the folder around it.
    writeFile(t.sync / "d" / ".cvsdn.tmpOLD", "left over");
    {
        // Registrations are made by full path and end with this block, which is what lets the
        // second crawl below clear both entries.
        InFlightArtefacts::Registration part((t.sync / "cvchnkzAB12").string());
        InFlightArtefacts::Registration temp((t.sync / "d" / ".cvsdn.tmpXYZ").string());
        ASSERT_TRUE(t.crawl());
        EXPECT_TRUE(stdfs::exists(t.sync / "cvchnkzAB12" / "part000000001.c4ca4238a0b923820dcc509a6f75849b"));
        EXPECT_TRUE(stdfs::exists(t.sync / "d" / ".cvsdn.tmpXYZ"));
        EXPECT_FALSE(stdfs::exists(t.sync / "d" / ".cvsdn.tmpOLD"));
    }
    // The registry is one instance for the whole process, so a registration left behind here would
    // also protect paths in later tests.
    EXPECT_EQ(InFlightArtefacts::instance().size(), 0u);
    ASSERT_TRUE(t.crawl());
    EXPECT_FALSE(stdfs::exists(t.sync / "cvchnkzAB12"));
    EXPECT_FALSE(stdfs::exists(t.sync / "d" / ".cvsdn.tmpXYZ"));
}

// The part folder of one transfer: made where it is wanted unless another
// transfer (registered in this process, or holding the folder's lock as a
// transfer of another process does) uses that name, then beside it under a
// numbered name; the other's folder is never touched. A left-over part
// folder is replaced; a user's entry of the name is left as it is. The new
// folder stays locked until its last registration ends.
TEST(PartFolders, EachTransferMakesAFolderNoOtherUses) {
    const std::string part = "part000000001.c4ca4238a0b923820dcc509a6f75849b";
    // What already occupies the wanted name. LeftOver, InFlight and Locked have the same content
    // on disk, a folder with one part; they differ only in who holds it.
    enum class There { Nothing, LeftOver, InFlight, Locked, UsersFile };
    struct Case {
        const char* name;
        There there;
        fs::PartFolderRoom room;
        const char* madeAs;  // the made folder's name ("": none)
    };
    const std::vector<Case> cases = {
        {"nothing there", There::Nothing, fs::PartFolderRoom::Free, ".cvchnkzAB"},
        {"a left-over part folder", There::LeftOver, fs::PartFolderRoom::Free, ".cvchnkzAB"},
        {"in flight in this process", There::InFlight, fs::PartFolderRoom::Free, ".cvchnkzAB.2"},
        {"locked by another process", There::Locked, fs::PartFolderRoom::Free, ".cvchnkzAB.2"},
        {"a user's file", There::UsersFile, fs::PartFolderRoom::Taken, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const stdfs::path wanted = t / ".cvchnkzAB";
        // Both holders are declared outside the inner block so that the other transfer still holds
        // its folder while the new one is made, checked and given up.
        std::optional<InFlightArtefacts::Registration> other;
        platform::UniqueFd otherLock;
        if (c.there == There::UsersFile) writeFile(wanted, "mine");
        if (c.there != There::Nothing && c.there != There::UsersFile) writeFile(wanted / part, "1");
        if (c.there == There::InFlight) other.emplace(wanted.string());
        // flock ties the lock to the open file description, not to the process. A second open of
        // the same folder within this process therefore meets the lock just as another process
        // would, and one process is enough for the test.
        if (c.there == There::Locked) {
            otherLock = platform::UniqueFd(::open(wanted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_EQ(::flock(otherLock.get(), LOCK_EX | LOCK_NB), 0);
        }
        {
            // The block bounds the life of the result: when it ends, the registration it carries
            // ends as well, and the checks further down see the folder as no longer in use.
            fs::NewPartFolder made = fs::makePartFolder(wanted.string());
            EXPECT_EQ(made.room, c.room);
            if (*c.madeAs != '\0') {
                EXPECT_EQ(made.path, (t / c.madeAs).string());
                EXPECT_TRUE(stdfs::is_directory(made.path));
                // In the left-over case the folder held a part before, so being empty shows that
                // it was replaced and not just taken over.
                EXPECT_TRUE(stdfs::is_empty(made.path));
                EXPECT_TRUE(made.registration.held());
                // Neither a crawl nor another transfer clears it meanwhile.
                EXPECT_EQ(fs::clearForPartFolder(made.path), fs::PartFolderRoom::InUse);
                EXPECT_TRUE(stdfs::is_directory(made.path));
            } else {
                EXPECT_FALSE(made.registration.held());
            }
        }
        if (c.there == There::InFlight || c.there == There::Locked) {
            EXPECT_EQ(testing::readFile(wanted / part), "1") << "the other transfer's folder is untouched";
        }
        if (c.there == There::UsersFile) {
            EXPECT_EQ(testing::readFile(wanted), "mine");
        }
        // Both ways of holding the folder are released before the registry is counted, so the zero
        // covers the made folder and the other transfer alike.
        other.reset();
        otherLock.reset();
        EXPECT_EQ(InFlightArtefacts::instance().size(), 0u);
        // Once no transfer holds it, what is left is a left-over.
        if (*c.madeAs != '\0') {
            // Clearing a free part folder removes it. For .cvchnkzAB.2 this also shows that the
            // numbered name is still recognised as a part folder, so a crawl or a later transfer
            // can tidy it up.
            EXPECT_EQ(fs::clearForPartFolder((t / c.madeAs).string()), fs::PartFolderRoom::Free);
            EXPECT_FALSE(stdfs::exists(t / c.madeAs));
        }
    }
}

TEST(FileSystemUtility, RecordsFilesAndFoldersWithTheirFields) {
    SyncTree t;
    writeFile(t.sync / "a" / "b.txt", "hello");
    setMtime(t.sync / "a" / "b.txt", 1'700'000'000'123);
    // Must come after the file is written, because adding an entry updates the folder's own time.
    // Stamping the file does not touch the folder.
    setMtime(t.sync / "a", 1'600'000'000'000);

    auto files = t.crawl();
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 2u);
    const FileTO& folder = (*files)[0];
    EXPECT_EQ(folder.fileName, "a");
    EXPECT_TRUE(folder.isFolder);
    // Folders carry the text "null" as checksum. That differs from a file that could not be read,
    // whose checksum has no value at all.
    EXPECT_EQ(folder.md5checksum, "null");
    EXPECT_EQ(folder.lastModifiedTimestamp, 1'600'000'000'000);
    EXPECT_EQ(folder.abstractFilePath, "Corvana");
    const FileTO& file = (*files)[1];
    EXPECT_EQ(file.fileName, "b.txt");
    EXPECT_FALSE(file.isFolder);
    EXPECT_EQ(file.lastModifiedTimestamp, 1'700'000'000'123);
    EXPECT_EQ(file.md5checksum, MD5Generator::generateMD5OfString("hello"));
    // The path names the containing folder, counted from the base path and without the file's own
    // name: <tmp>/base/Corvana/a/b.txt gives Corvana/a.
    EXPECT_EQ(file.abstractFilePath, "Corvana/a");
    for (const FileTO* r : {&folder, &file}) {
        EXPECT_EQ(r->metaData, "null");
        EXPECT_TRUE(r->isExists);
        EXPECT_EQ(r->miniCloudId, "mc-1");
    }
}

// Without a filterType, or with an empty one, the list works as an inclusion. Items are trimmed,
// and ALL anywhere in the list switches the filter off, for an exclusion too. In an inclusion of
// txt, inner.txt is lost although its extension matches, because docs has no extension and is not
// entered.
TEST(FileSystemUtility, ExtensionFilterTable) {
    struct Case {
        CrawlFilter filter;
        std::set<std::string> expected;
    };
    const std::set<std::string> all{"a.txt", "a.TXT", "a.tmp", "docs", "inner.txt"};
    const std::vector<Case> cases = {
        {{}, all},
        {{{"extensionName", ""}}, all},
        // The stored form of a policy filter without a list.
        {{{"extensionName", "null"}, {"filterType", "inclusion"}}, all},
        // Case-sensitive; a folder without the extension is neither recorded nor entered.
        {{{"extensionName", "txt"}}, {"a.txt"}},
        {{{"extensionName", "TXT"}, {"filterType", "inclusion"}}, {"a.TXT"}},
        {{{"extensionName", " txt\t"}, {"filterType", ""}}, {"a.txt"}},
        {{{"extensionName", "ALL, txt"}}, all},
        {{{"extensionName", "tmp"}, {"filterType", "exclusion"}}, {"a.txt", "a.TXT", "docs", "inner.txt"}},
        {{{"extensionName", "ALL"}, {"filterType", "exclusion"}}, all},
        // An empty item names no extension: it neither lets extension-less
        // entries through an inclusion nor drops folders in an exclusion.
        {{{"extensionName", "txt,,pdf"}}, {"a.txt"}},
        {{{"extensionName", "tmp,,x"}, {"filterType", "exclusion"}}, {"a.txt", "a.TXT", "docs", "inner.txt"}},
        // A list that names no extension at all filters nothing, either way.
        {{{"extensionName", " , "}, {"filterType", "inclusion"}}, all},
        {{{"extensionName", ","}, {"filterType", "exclusion"}}, all},
        {{{"extensionName", " null "}, {"filterType", "inclusion"}}, all},
    };
    SyncTree t;
    writeFile(t.sync / "a.txt", "1");
    writeFile(t.sync / "a.TXT", "2");
    writeFile(t.sync / "a.tmp", "3");
    writeFile(t.sync / "docs" / "inner.txt", "4");
    for (const auto& c : cases) {
        auto files = t.crawl({}, c.filter);
        ASSERT_TRUE(files);
        // The empty filter has no first entry to print, hence the guard in the failure message.
        EXPECT_EQ(namesOf(*files), c.expected) << (c.filter.empty() ? "" : c.filter.begin()->second);
    }
}

TEST(FileSystemUtility, ExtensionIsTakenAfterTheLastSeparator) {
    const CrawlFilter txt{{"extensionName", "txt"}};
    struct Case {
        std::string file;
        bool passes;
    };
    // A dot counts only in the last path component: /x.txt/y has no extension, since its dot
    // belongs to the folder. The backslash separates as well, although no Windows platform is set
    // here. A bare txt has no dot, so it is a name and not an extension.
    for (const auto& c : std::vector<Case>{{"a.txt", true},
                                           {"/x/y.txt", true},
                                           {"/x.txt/y", false},
                                           {"C:\\x.txt\\y", false},
                                           {"a.txt.gz", false},
                                           {"txt", false}})
        EXPECT_EQ(FileSystemUtility::checkExtensions(txt, c.file), c.passes) << c.file;
}

// One MB is 1048576 bytes and the limit is inclusive: with 1, a file of exactly that size is kept
// and one of 1048577 bytes is dropped. A limit of 0 yields no records at all, folders included,
// and -1 turns the check off.
TEST(FileSystemUtility, SizeLimitTable) {
    struct Case {
        std::int32_t maxSizeMB;
        std::set<std::string> expected;
    };
    SyncTree t;
    writeFile(t.sync / "exact", "");
    // Sets the size without writing the content, which reads back as zero bytes.
    stdfs::resize_file(t.sync / "exact", 1048576);
    writeFile(t.sync / "over", "");
    stdfs::resize_file(t.sync / "over", 1048577);
    writeFile(t.sync / "folder" / "small", "s");
    for (const auto& c : std::vector<Case>{{1, {"exact", "folder", "small"}},
                                           {0, {}},
                                           {-1, {"exact", "over", "folder", "small"}},
                                           {2, {"exact", "over", "folder", "small"}}}) {
        // A new capture for each row, so the message looked for below can only come from this
        // row's crawl.
        logging::Capture capture;
        auto files = t.crawl({}, {}, c.maxSizeMB);
        ASSERT_TRUE(files);
        EXPECT_EQ(namesOf(*files), c.expected) << c.maxSizeMB;
        if (c.maxSizeMB == 1) {
            EXPECT_TRUE(capture.contains(">>>>> File skiped as Max size exceeded over"));
        }
    }
}

TEST(FileSystemUtility, UnchangedFilesOfThePreviousCrawlAreSkippedWithoutReading) {
    struct Case {
        std::int64_t previousMtime;
        bool previousExists;
        bool recorded;
    };
    SyncTree t;
    writeFile(t.sync / "a.txt", "content");
    setMtime(t.sync / "a.txt", 1'650'000'000'500);
    writeFile(t.sync / "dir" / "x", "x");
    setMtime(t.sync / "dir", 1'650'000'000'000);
    const std::string path = (t.sync / "a.txt").string();
    const std::string dirPath = (t.sync / "dir").string();
    for (const auto& c : std::vector<Case>{
             {1'650'000'000'500, true, false}, {1'650'000'000'500, false, true}, {1'650'000'000'499, true, true}}) {
        FileTO before;
        before.lastModifiedTimestamp = c.previousMtime;
        before.isExists = c.previousExists;
        // This entry matches the folder's present time exactly. For a file that would mean being
        // skipped, so it shows that the rule does not apply to folders.
        FileTO folderBefore;
        folderBefore.isFolder = true;
        folderBefore.isExists = true;
        folderBefore.lastModifiedTimestamp = 1'650'000'000'000;
        PreviousCrawl previous{{path, before}, {dirPath, folderBefore}};
        FileSystemUtility util;
        std::vector<std::string> hashed;
        // The hook is called with the path of a file about to be hashed, so a count of 0 proves
        // that a skipped file was not read, and 1 that a recorded one was read once.
        util.beforeHash = [&](const std::string& p) { hashed.push_back(p); };
        auto files = t.crawl(util, previous);
        ASSERT_TRUE(files);
        EXPECT_EQ(find(*files, "a.txt") != nullptr, c.recorded) << c.previousMtime << " " << c.previousExists;
        EXPECT_EQ(std::count(hashed.begin(), hashed.end(), path), c.recorded ? 1 : 0);
        // Folders are always recorded.
        EXPECT_NE(find(*files, "dir"), nullptr);
    }
}

// The platform's separator shapes only the recorded folder path; the tree on disk is the same for
// each row. The second row shows that a trailing slash on the base path changes nothing.
TEST(FileSystemUtility, RelativeFolderTable) {
    struct Case {
        std::string separator;
        std::string baseSuffix;  // appended to the base path given to the crawl
        std::map<std::string, std::string> expected;
    };
    const std::vector<Case> cases = {
        {"/",
         "",
         {{"top.txt", "Corvana"},
          {"a", "Corvana"},
          {"b.txt", "Corvana/a"},
          {"c", "Corvana/a"},
          {"d.txt", "Corvana/a/c"}}},
        {"/", "/", {{"top.txt", "Corvana"}, {"b.txt", "Corvana/a"}, {"d.txt", "Corvana/a/c"}}},
        {"\\",
         "",
         {{"top.txt", "Corvana"},
          {"a", "Corvana"},
          {"b.txt", "Corvana\\a"},
          {"c", "Corvana\\a"},
          {"d.txt", "Corvana\\a\\c"}}},
    };
    SyncTree t;
    writeFile(t.sync / "top.txt", "t");
    writeFile(t.sync / "a" / "b.txt", "b");
    writeFile(t.sync / "a" / "c" / "d.txt", "d");
    for (const auto& c : cases) {
        // The separator is set before the fake is installed, and the crawler is built while it is
        // in force. The scope ends with each row, so the next one starts from its own platform.
        platform::FakePlatform fake = platform::FakePlatform::forLinux();
        fake.separator = c.separator;
        platform::ScopedPlatform scoped(fake);
        FileSystemUtility util;
        auto files = util.crawlFolderEfficient(t.sync, t.base.string() + c.baseSuffix, {}, Text("m"), {}, -1);
        ASSERT_TRUE(files);
        for (const auto& [name, folder] : c.expected) {
            const FileTO* f = find(*files, name);
            ASSERT_NE(f, nullptr) << name;
            EXPECT_EQ(f->abstractFilePath, folder) << name << " with separator " << c.separator;
        }
    }
}

// Siblings are sorted by time, oldest first, then by name, and a folder's content follows directly
// after it. At the top that gives y (50 s), m (75 s), n (80 s), then x and z, which tie at 100 s.
// p and q are older than y, yet they come after m because they lie inside it.
TEST(FileSystemUtility, ParentsComeFirstAndSiblingsByTimeThenName) {
    SyncTree t;
    writeFile(t.sync / "z", "z");
    writeFile(t.sync / "y", "y");
    writeFile(t.sync / "x", "x");
    writeFile(t.sync / "m" / "q", "q");
    writeFile(t.sync / "m" / "p", "p");
    setMtime(t.sync / "z", 100'000);
    setMtime(t.sync / "x", 100'000);
    setMtime(t.sync / "y", 50'000);
    setMtime(t.sync / "m" / "q", 10'000);
    setMtime(t.sync / "m" / "p", 10'000);
    setMtime(t.sync / "m", 75'000);
    // Within the same millisecond the name decides, whatever the nanoseconds.
    writeFile(t.sync / "n" / "b", "b");
    writeFile(t.sync / "n" / "a", "a");
    // Both times fall into millisecond 90'000, at 0.1 ms for b and 0.9 ms for a. Sorting by
    // nanoseconds would put b first; the expected order has a first.
    setMtimeNanos(t.sync / "n" / "b", 90, 100'000);
    setMtimeNanos(t.sync / "n" / "a", 90, 900'000);
    setMtime(t.sync / "n", 80'000);

    auto files = t.crawl();
    ASSERT_TRUE(files);
    EXPECT_EQ(orderOf(*files), (std::vector<std::string>{"y", "m", "p", "q", "n", "a", "b", "x", "z"}));
}

TEST(FileSystemUtility, LinksAreNeitherFollowedNorRecordedAndLoopsEnd) {
    SyncTree t;
    writeFile(t.sync / "a" / "real.txt", "r");
    writeFile(t.outside / "secret.txt", "s");
    // This link and the next lead back into the tree, so a crawl that followed them would go round
    // and meet the same files again and again. The third leads out of it.
    stdfs::create_directory_symlink(".", t.sync / "self");
    stdfs::create_directory_symlink("..", t.sync / "a" / "up");
    stdfs::create_directory_symlink(t.outside, t.sync / "a" / "out");
    stdfs::create_symlink(t.outside / "secret.txt", t.sync / "link.txt");
    // loop1 does not exist yet, which is no obstacle: a link can be made to a missing target. With
    // the next line the two point at each other and resolve to nothing.
    stdfs::create_symlink(t.sync / "loop1", t.sync / "loop2");
    stdfs::create_symlink(t.sync / "loop2", t.sync / "loop1");

    logging::Capture capture;
    auto files = t.crawl();
    ASSERT_TRUE(files);
    EXPECT_EQ(namesOf(*files), (std::set<std::string>{"a", "real.txt"}));
    EXPECT_TRUE(capture.containsFragment("Skipping the symbolic link"));
}

// Opening a FIFO for reading normally waits until someone opens it for writing, and nobody does
// here. The crawl therefore runs on its own thread, with a time limit on the wait. Neither FIFO is
// expected among the records, with or without an extension.
TEST(FileSystemUtility, AFifoDoesNotBlockTheCrawl) {
    SyncTree t;
    ASSERT_EQ(::mkfifo((t.sync / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((t.sync / "pipe.txt").c_str(), 0600), 0);
    writeFile(t.sync / "a.txt", "a");
    // Shared with the thread, which holds its own copy of the pointer, so the promise lives until
    // the thread is done with it whatever the test does meanwhile.
    auto done = std::make_shared<std::promise<std::optional<std::vector<FileTO>>>>();
    auto result = done->get_future();
    // The tree is borrowed by reference. That holds because the test either waits for the result,
    // by which time the crawl has finished with the tree, or ends the process.
    std::thread([done, &t] { done->set_value(t.crawl()); }).detach();
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the crawl blocked on a FIFO";
        // Ends the process without running destructors, which would otherwise take the tree away
        // from under the crawl thread.
        std::_Exit(1);  // the crawl thread cannot be stopped
    }
    auto files = result.get();
    ASSERT_TRUE(files);
    EXPECT_EQ(namesOf(*files), (std::set<std::string>{"a.txt"}));
}

// The beforeHash hook runs after a file was listed and before it is opened, which is exactly the
// gap these changes must hit. In each case the file is dropped from the records and its neighbour
// is still recorded.
TEST(FileSystemUtility, AFileThatChangesBetweenListingAndHashingIsLeftOut) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path, const stdfs::path& outside)> change;
    };
    const std::vector<Case> cases = {
        {"deleted", [](const std::string& path, const stdfs::path&) { stdfs::remove(path); }},
        {"replaced by a link",
         [](const std::string& path, const stdfs::path& outside) {
             stdfs::remove(path);
             // The target exists and can be read, so following the link would quietly record the
             // outside content under the name changing.txt.
             stdfs::create_symlink(outside / "secret", path);
         }},
        {"replaced by a FIFO",
         [](const std::string& path, const stdfs::path&) {
             stdfs::remove(path);
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         }},
    };
    for (const auto& c : cases) {
        SyncTree t;
        writeFile(t.sync / "changing.txt", "soon different");
        writeFile(t.sync / "stays.txt", "here");
        writeFile(t.outside / "secret", "s");
        FileSystemUtility util;
        util.beforeHash = [&](const std::string& path) {
            if (path.ends_with("/changing.txt")) c.change(path, t.outside);
        };
        auto files = t.crawl(util);
        ASSERT_TRUE(files);
        EXPECT_EQ(namesOf(*files), (std::set<std::string>{"stays.txt"})) << c.what;
    }
}

// Runs the body with the effective user "nobody" when the tests run as root
// (root reads every file whatever its mode): the tree is opened up to that
// user first, then the `locked` paths lose every permission (but `lockedMode`).
template <class Body>
void asUnprivileged(const stdfs::path& tree, const std::vector<stdfs::path>& locked, Body body,
                    stdfs::perms lockedMode = stdfs::perms::none) {
    // Remembered up front, because after the switch geteuid() no longer tells that the run started
    // as root.
    const bool root = ::geteuid() == 0;
    if (root) {
        stdfs::permissions(tree, stdfs::perms::all);
        // Folders get every permission so that the other user can list them and delete in them;
        // file modes stay as they are, and a test that needs a file readable sets that itself.
        // Links are passed over because permissions() follows them and would change the target.
        for (const auto& e : stdfs::recursive_directory_iterator(tree))
            if (e.is_directory() && !e.is_symlink()) stdfs::permissions(e.path(), stdfs::perms::all);
    }
    // Comes after the opening above, which would otherwise undo the lock on a folder, and before
    // the switch, while the paths can still be changed.
    for (const auto& p : locked) stdfs::permissions(p, lockedMode);
    if (root) {
        ASSERT_EQ(::seteuid(65534), 0);
    }
    // The body must return normally: the lines after it give back the user and the permissions for
    // whatever runs next.
    body();
    if (root) {
        // Works because seteuid changes only the effective user while the real one stays root. It
        // has to come before the modes are restored, since the unprivileged user does not own
        // those paths.
        ASSERT_EQ(::seteuid(0), 0);
    }
    for (const auto& p : locked) stdfs::permissions(p, stdfs::perms::owner_all);
}

TEST(FileSystemUtility, AnUnreadableFileIsRecordedWithoutChecksumAndTheCrawlGoesOn) {
    SyncTree t;
    writeFile(t.sync / "a-locked.txt", "secret");
    writeFile(t.sync / "b-open.txt", "open");
    // Readable for everyone, because when the tests run as root the crawl reads it as another user
    // and asUnprivileged opens up folders only.
    stdfs::permissions(t.sync / "b-open.txt",
                       stdfs::perms::owner_read | stdfs::perms::group_read | stdfs::perms::others_read);
    std::optional<std::vector<FileTO>> files;
    asUnprivileged(t.tmp.path(), {t.sync / "a-locked.txt"}, [&] { files = t.crawl(); });
    ASSERT_TRUE(files);
    const FileTO* locked = find(*files, "a-locked.txt");
    ASSERT_NE(locked, nullptr);
    EXPECT_FALSE(locked->md5checksum.has_value());
    const FileTO* open = find(*files, "b-open.txt");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->md5checksum, MD5Generator::generateMD5OfString("open"));
}

// A folder that cannot be listed, or whose entries cannot be looked at (read
// but not search permission): the folder itself is recorded, nothing below
// it, the crawl goes on, and the folder is named as one whose content the
// crawl does not know.
TEST(FileSystemUtility, AFolderWhoseEntriesCannotBeReadIsNamedAndTheCrawlGoesOn) {
    // With no permission at all, listing the folder already fails. With read but no search
    // permission the names can be listed, but looking at an entry fails. Both must end in the same
    // result.
    for (const auto mode :
         {stdfs::perms::none, stdfs::perms::owner_read | stdfs::perms::group_read | stdfs::perms::others_read}) {
        SCOPED_TRACE(static_cast<int>(mode));
        SyncTree t;
        writeFile(t.sync / "a-box" / "inside.txt", "in");
        writeFile(t.sync / "a-box" / "deeper" / "more.txt", "more");
        writeFile(t.sync / "b-open.txt", "open");
        FileSystemUtility util;
        std::optional<std::vector<FileTO>> files;
        asUnprivileged(
            t.tmp.path(), {t.sync / "a-box"}, [&] { files = t.crawl(util); }, mode);
        ASSERT_TRUE(files);
        EXPECT_EQ(namesOf(*files), (std::set<std::string>{"a-box", "b-open.txt"}));
        // Only the outermost folder is named; deeper lies below it and was not reached. A caller
        // can use the list to tell "nothing there" from "not known".
        EXPECT_EQ(util.unlistedFolders, (std::vector<std::string>{(t.sync / "a-box").string()}));
    }
}

// Two kinds of name are left out: byte sequences that are not valid UTF-8 (\xff, and the overlong
// \xc0\xaf) and control characters, which are valid UTF-8 but unfit here. A rejected folder name
// takes its whole content along, so inside.txt is missing too.
TEST(FileSystemUtility, NamesXmlCannotCarryAreSkippedOthersKeptExactly) {
    SyncTree t;
    // In these literals a hex escape runs on over any following hex digits, so the character after
    // one must not be such a digit. The dot after \xa9 ends the escape.
    writeFile(t.sync / "line\nbreak.txt", "nl");
    writeFile(t.sync / "caf\xc3\xa9.txt", "utf8");
    writeFile(t.sync / "bad\xff.txt", "latin1");
    writeFile(t.sync / "bell\x07.txt", "bell");
    writeFile(t.sync / "bad\xc0\xaf" / "inside.txt", "overlong folder name");
    logging::Capture capture;
    auto files = t.crawl();
    ASSERT_TRUE(files);
    // A line break travels in documents but names no sync path: left out too.
    EXPECT_EQ(namesOf(*files), (std::set<std::string>{"caf\xc3\xa9.txt"}));
    EXPECT_EQ(find(*files, "caf\xc3\xa9.txt")->md5checksum, MD5Generator::generateMD5OfString("utf8"));
    // The log shows the offending byte in escaped form, \x0a for the line break, so that a name
    // cannot break up a log line.
    EXPECT_TRUE(capture.containsFragment("line\\x0abreak.txt: the name is not valid UTF-8"));
    EXPECT_TRUE(capture.containsFragment("Skipping " + t.sync.string() + "/bad\\xff.txt"));
    EXPECT_TRUE(capture.containsFragment("bell\\x07.txt: the name is not valid UTF-8"));
}

// The same failure has two meanings by depth: at the top there is no result at all, so a caller
// cannot mistake it for an empty folder, while further down the folder is recorded without entries
// and the crawl goes on.
TEST(FileSystemUtility, AFolderThatCannotBeListedYieldsNothingAtTheTopAndNoEntriesBelow) {
    SyncTree t;
    EXPECT_FALSE(FileSystemUtility().crawlFolderEfficient(t.sync / "missing", t.base.string(), {}, Text("m"), {}, -1));
    writeFile(t.sync / "closed" / "x.txt", "x");
    writeFile(t.sync / "open.txt", "o");
    stdfs::permissions(t.sync / "open.txt", stdfs::perms::all);
    std::optional<std::vector<FileTO>> files;
    asUnprivileged(t.tmp.path(), {t.sync / "closed"}, [&] { files = t.crawl(); });
    ASSERT_TRUE(files);
    EXPECT_EQ(namesOf(*files), (std::set<std::string>{"closed", "open.txt"}));
}

// Running out of handles must not be treated like an unreadable folder, or the folders below would
// look empty. The descent through 40 nested folders with a limit of 24 handles is expected to end
// in a system_error carrying EMFILE.
TEST(FileSystemUtility, RunningOutOfFileHandlesFailsTheCrawlInsteadOfDroppingFolders) {
    SyncTree t;
    stdfs::path deep = t.sync;
    for (int i = 0; i < 40; ++i) deep /= "d";
    writeFile(deep / "leaf.txt", "leaf");
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // Lowers the soft limit only. The hard limit stays, so the old value can be set again without
    // privileges.
    low.rlim_cur = 24;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // The outcome is kept in a flag and checked after the limit is restored, so that later tests
    // have their handles back even when this one fails.
    bool threw = false;
    try {
        t.crawl();
    } catch (const std::system_error& e) {
        threw = e.code().value() == EMFILE;
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(threw);
}

// At the top the txt filter drops y.pdf but spares docs, and the excluded names drop mc1 and
// keep.txt. Inside docs the ordinary rules hold: x.pdf goes, and so does sub, which has no
// extension, together with deep.txt.
TEST(FileSystemUtility, ExcludingCrawlDiffersAtTheTopLevelOnly) {
    SyncTree t;
    writeFile(t.sync / "keep.txt", "top keep");
    writeFile(t.sync / "y.pdf", "pdf");
    writeFile(t.sync / "z.txt", "z");
    writeFile(t.sync / "mc1" / "inside.txt", "mini cloud");
    writeFile(t.sync / "docs" / "keep.txt", "inner keep");
    writeFile(t.sync / "docs" / "x.pdf", "inner pdf");
    writeFile(t.sync / "docs" / "sub" / "deep.txt", "deeper");
    logging::Capture capture;
    FileSystemUtility util;
    auto files = util.crawlFolderEfficientExcludingMiniClouds(t.sync, t.base.string(), {}, Text("m"),
                                                              {"mc1", "keep.txt"}, {{"extensionName", "txt"}}, -1);
    ASSERT_TRUE(files);
    // Top: the filter spares folders, the excluded names go. Below: the
    // filter prunes folders too and the excluded names no longer apply.
    EXPECT_EQ(namesOf(*files), (std::set<std::string>{"z.txt", "docs", "keep.txt"}));
    // Shows that the recorded keep.txt is the one inside docs; the name alone would not tell it
    // from the excluded one at the top.
    EXPECT_EQ(find(*files, "keep.txt")->abstractFilePath, "Corvana/docs");
    // These messages are compared word for word, including their spelling and the number of signs,
    // so a change to the log texts has to be made here as well.
    EXPECT_TRUE(capture.contains("filePath :::::::: " + t.sync.string()));
    EXPECT_TRUE(capture.contains("skiping as ext not included >>>>>>>>> y.pdf"));
    EXPECT_TRUE(capture.contains(">>>>> File skiped as in prev list mc1"));
    EXPECT_TRUE(capture.contains(">>>>> File skiped as in prev list keep.txt"));
    EXPECT_TRUE(capture.contains(">>>>>>>> recursive crawl : " + (t.sync / "docs").string()));
}

// A folder further down is left out by its path below the crawled folder;
// a folder of the same name elsewhere, or a file at that path, is crawled.
TEST(FileSystemUtility, ExcludingCrawlLeavesOutAFolderNamedByItsPathBelow) {
    SyncTree t;
    writeFile(t.sync / "Projects" / "plan.txt", "plan");
    writeFile(t.sync / "Projects" / "Shared" / "s1.txt", "moved here");
    writeFile(t.sync / "Projects" / "Shared" / "deep" / "d.txt", "deep");
    writeFile(t.sync / "Other" / "Shared" / "o.txt", "other");
    writeFile(t.sync / "Notes" / "Shared", "a file");
    FileSystemUtility util;
    auto files = util.crawlFolderEfficientExcludingMiniClouds(t.sync, t.base.string(), {}, Text("m"),
                                                              {"Projects/Shared", "Notes/Shared"}, {}, -1);
    ASSERT_TRUE(files);
    // Folder and name are joined because Shared occurs twice, once as a folder in Other and once
    // as a file in Notes, and a set of bare names would merge the two.
    std::set<std::string> paths;
    for (const FileTO& f : *files) paths.insert(orEmpty(f.abstractFilePath) + "|" + orEmpty(f.fileName));
    EXPECT_EQ(paths, (std::set<std::string>{"Corvana|Projects", "Corvana/Projects|plan.txt", "Corvana|Other",
                                            "Corvana/Other|Shared", "Corvana/Other/Shared|o.txt", "Corvana|Notes",
                                            "Corvana/Notes|Shared"}));
}

// Unlike the sync crawl, this one goes into hidden folders (.thumbs) yet still leaves out hidden
// files (.d.jpg). It returns files only, skips links and unchanged files, and removes a download
// temporary even though its extension is that of a picture.
TEST(FileSystemUtility, MediaCrawlFindsMediaFilesInEveryFolder) {
    SyncTree t;
    const stdfs::path pics = t.tmp / "Pictures";
    writeFile(pics / "a.JPG", "a");
    writeFile(pics / "sub" / "b.png", "b");
    writeFile(pics / "sub" / "old.png", "unchanged");
    writeFile(pics / ".thumbs" / "c.jpg", "c");
    writeFile(pics / ".d.jpg", "hidden");
    writeFile(pics / ".cvsdnx.jpg", "temp");
    writeFile(pics / "notes.txt", "not media");
    writeFile(t.outside / "e.jpg", "outside");
    stdfs::create_symlink(t.outside / "e.jpg", pics / "link.jpg");
    stdfs::create_directory_symlink(t.outside, pics / "outlink");
    setMtime(pics / "sub" / "old.png", 1'500'000'000'000);
    setMtime(pics / "a.JPG", 1'500'000'000'777);
    // Maps a full path to the time seen last. old.png carries exactly that time, so it counts as
    // unchanged and is left out.
    PreviousMediaCrawl previous{{(pics / "sub" / "old.png").string(), 1'500'000'000'000}};

    FileSystemUtility util;
    auto media = util.crawlFolderEfficientStoringFullPathsForMedia(
        pics, previous, GeneralHelperConstant::supportedExtensionsForPictures, Text("Picture"));
    std::set<std::string> paths;
    // clientData holds the full path of the file, which makes it the key to compare by.
    for (const auto& m : media) paths.insert(*m.clientData);
    EXPECT_EQ(paths, (std::set<std::string>{(pics / "a.JPG").string(), (pics / "sub" / "b.png").string(),
                                            (pics / ".thumbs" / "c.jpg").string()}));
    EXPECT_FALSE(stdfs::exists(pics / ".cvsdnx.jpg"));
    const MediaTO& a =
        *std::find_if(media.begin(), media.end(), [](const MediaTO& m) { return m.fileName == "a.JPG"; });
    // Here the folder is the full path on disk, not one relative to a base path as in the sync
    // crawl.
    EXPECT_EQ(a.abstractFilePath, pics.string());
    // The extension is recorded as written, although the choice of files ignores its letter case.
    EXPECT_EQ(a.extension, "JPG");
    EXPECT_EQ(a.mediaType, "Picture");
    EXPECT_EQ(a.md5checksum, MD5Generator::generateMD5OfString("a"));
    EXPECT_EQ(a.lastModifiedTimestamp, 1'500'000'000'777);
    EXPECT_EQ(a.metaData, "null");
    EXPECT_TRUE(a.isExists);
    EXPECT_FALSE(a.isFolder);
    EXPECT_FALSE(a.baseFolder);
}

TEST(ExtIOFilter, AcceptsByLowerCasedExtension) {
    const std::vector<std::string_view> list{"jpg", "png"};
    ExtIOFilter filter(list);
    EXPECT_TRUE(filter.accept("/p/A.JPG"));
    EXPECT_TRUE(filter.accept("b.png"));
    EXPECT_FALSE(filter.accept("c.gif"));
    EXPECT_FALSE(filter.accept("jpg"));
    // The form with folder and name accepts a name without any extension, so it does not apply the
    // list. A filter built without a list refuses a name that the list above would accept.
    EXPECT_TRUE(filter.accept("/any/folder", "name"));
    EXPECT_FALSE(ExtIOFilter().accept("a.jpg"));
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// Every field the crawl fills, as one line.
std::string recordLine(const FileTO& f) {
    // A folder comes out as Corvana|a|null|1600000000000|de|mc-1|null, with d or f for the kind
    // and e or - for existence. One string per record keeps a failed comparison readable.
    return orEmpty(f.abstractFilePath) + "|" + orEmpty(f.fileName) + "|" + orNull(f.md5checksum) + "|" +
           std::to_string(f.lastModifiedTimestamp) + "|" + (f.isFolder ? "d" : "f") + (f.isExists ? "e" : "-") + "|" +
           orNull(f.miniCloudId) + "|" + orNull(f.metaData);
}

TEST(FileSystemUtility, TheSinkFormHandsOverTheSameRecordsInOrderInBatches) {
    SyncTree t;
    // Three levels, times out of name order, a hidden file, an artefact-free
    // tree of 17 entries; half the files unchanged since a previous crawl.
    PreviousCrawl previous;
    std::int64_t stamp = 1'650'000'000'000;
    for (const char* dir : {"b", "a", "a/z", "a/z/deep"}) stdfs::create_directories(t.sync / dir);
    int i = 0;
    for (const char* file : {"top1", "top2", "b/x", "b/y", "a/one", "a/two", "a/z/q", "a/z/deep/w", ".hidden"}) {
        writeFile(t.sync / file, std::string("content ") + file);
        setMtime(t.sync / file, stamp - 1000 * (i % 4));
        // Every second file is entered with the very time it was just given, so top1, b/x, a/one
        // and a/z/q are skipped as unchanged. With the four folders, eight records remain: four
        // folders, top2, b/y, a/two and a/z/deep/w.
        if (i % 2 == 0) {
            FileTO before;
            before.lastModifiedTimestamp = stamp - 1000 * (i % 4);
            before.isExists = true;
            previous.emplace((t.sync / file).string(), before);
        }
        ++i;
    }
    const std::vector<std::string> excludedNames = {"b"};
    // The null pointer asks for the ordinary crawl, a list for the excluding one. The cast is
    // needed because the entries of the braced list must share one type. Excluding b takes away
    // the folder and b/y, which leaves six records.
    for (const std::vector<std::string>* excluded :
         {static_cast<const std::vector<std::string>*>(nullptr), &excludedNames}) {
        FileSystemUtility whole;
        auto expected = excluded ? whole.crawlFolderEfficientExcludingMiniClouds(t.sync, t.base.string(), previous,
                                                                                 Text("mc-1"), *excluded, {}, -1)
                                 : t.crawl(whole, previous);
        ASSERT_TRUE(expected);
        ASSERT_GT(expected->size(), 4u);
        for (std::size_t batchSize : {std::size_t{1}, std::size_t{3}, FileSystemUtility::kSinkBatchSize}) {
            // Offers the map as a function, the form the sink crawl asks for. An unknown path
            // gives nullopt, which means the file was not there before; for a known one, time and
            // existence are enough to decide.
            const PreviousLookup lookup = [&previous](std::string_view path) -> std::optional<PreviousEntry> {
                auto it = previous.find(std::string(path));
                if (it == previous.end()) return std::nullopt;
                return PreviousEntry{it->second.lastModifiedTimestamp, it->second.isExists};
            };
            std::vector<std::string> got;
            std::vector<std::size_t> sizes;
            FileSystemUtility util;
            const bool listed = util.crawlFolderInto(
                t.sync, t.base.string(), lookup, Text("mc-1"), excluded, {}, -1,
                [&](std::vector<FileTO>& batch) {
                    // Whatever is needed is copied out during the call, so the test does not
                    // depend on the batch after the sink returns.
                    sizes.push_back(batch.size());
                    for (const auto& f : batch) got.push_back(recordLine(f));
                },
                batchSize);
            ASSERT_TRUE(listed);
            std::vector<std::string> want;
            for (const auto& f : *expected) want.push_back(recordLine(f));
            EXPECT_EQ(got, want) << batchSize;
            ASSERT_FALSE(sizes.empty());
            // Each batch but the last must be full. Eight records in batches of 3 come as 3, 3, 2,
            // and six as 3, 3 without an empty batch at the end. Writing k + 1 < size() avoids
            // subtracting from an unsigned size.
            for (std::size_t k = 0; k + 1 < sizes.size(); ++k) EXPECT_EQ(sizes[k], batchSize);
            EXPECT_GE(sizes.back(), 1u);
            EXPECT_LE(sizes.back(), batchSize);
        }
    }
    // A folder that cannot be listed: false, nothing handed over.
    bool called = false;
    // The empty lookup stands for no previous crawl. The false result, with the sink left
    // uncalled, matches the missing result of the crawl that returns a vector.
    EXPECT_FALSE(FileSystemUtility().crawlFolderInto(t.sync / "missing", t.base.string(), {}, Text("m"), nullptr, {},
                                                     -1, [&](std::vector<FileTO>&) { called = true; }));
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// Hashing on a pool hands over the same records, in the same order and the
// same batches, as reading file after file: files of many sizes (empty ones
// among them), an unreadable one (recorded without checksum), one that
// vanishes just before it is read and one removed while earlier files are
// read (both left out), in nested folders.
TEST(FileSystemUtility, HashingOnAPoolGivesTheRecordsOfOneThread) {
    SyncTree t;
    std::int64_t stamp = 1'650'000'000'000;
    for (int d = 0; d < 3; ++d) {
        const stdfs::path folder = t.sync / ("d" + std::to_string(d)) / "inner";
        stdfs::create_directories(folder);
        for (int i = 0; i < 60; ++i) {
            // Odd numbers go to inner, even ones to the folder above it, so f1.bin is in d2/inner
            // and f0.bin in d2.
            const stdfs::path file = (i % 2 ? folder : folder.parent_path()) / ("f" + std::to_string(i) + ".bin");
            // Spreads the sizes without randomness: each seventh file is empty, i = 37 gives
            // 293003 bytes, and i = 38 wraps round to 922. Large files next to small ones make
            // threads finish out of order, which the result must not show.
            const std::size_t size = i % 7 == 0 ? 0 : static_cast<std::size_t>((i * 7919) % 300000);
            writeFile(file, std::string(size, static_cast<char>('a' + i % 26)));
            // At most 17 different times for 60 files, so many siblings share one and the name has
            // to decide their order.
            setMtime(file, stamp - 1000 * ((i * 13) % 17));
        }
    }
    writeFile(t.sync / "locked.txt", "secret");
    writeFile(t.sync / "d1" / "vanishing.txt", "gone before it is read");
    writeFile(t.sync / "d2" / "inner" / "removed-early.txt", "gone while others are read");
    // Brings the tree back to the same state, runs one crawl with the given number of threads and
    // returns its records. The batch sizes go to the caller's vector, which must be empty at the
    // start.
    const auto crawlWith = [&](unsigned threads, std::vector<std::size_t>& batches) {
        // The same tree each time: the removed files back, every time fixed.
        for (const char* name : {"d1/vanishing.txt", "d2/inner/removed-early.txt"}) {
            // Putting a file back changes the time of its folder, so the folder times are set
            // again afterwards; otherwise the runs would differ in their folder records.
            if (!stdfs::exists(t.sync / name)) writeFile(t.sync / name, "back again");
            setMtime(t.sync / name, stamp);
        }
        for (const char* folder : {"d0", "d0/inner", "d1", "d1/inner", "d2", "d2/inner"})
            setMtime(t.sync / folder, stamp - 500);
        std::vector<FileTO> records;
        FileSystemUtility util;
        util.hashThreads = threads;
        util.beforeHash = [&](const std::string& path) {
            if (path.ends_with("/vanishing.txt")) stdfs::remove(path);
            // f1.bin is stamped 13 s before removed-early.txt, so with the oldest first its turn
            // comes earlier. By then the later file is already listed, and it has to be noticed as
            // missing when it is its turn.
            if (path.ends_with("/d2/inner/f1.bin")) stdfs::remove(t.sync / "d2" / "inner" / "removed-early.txt");
        };
        bool listed = false;
        asUnprivileged(t.tmp.path(), {t.sync / "locked.txt"}, [&] {
            listed = util.crawlFolderInto(
                t.sync, t.base.string(), {}, Text("mc-1"), nullptr, {}, -1,
                [&](std::vector<FileTO>& batch) {
                    batches.push_back(batch.size());
                    records.insert(records.end(), batch.begin(), batch.end());
                },
                7);
        });
        EXPECT_TRUE(listed);
        return records;
    };
    std::vector<std::size_t> singleBatches;
    const auto single = crawlWith(1, singleBatches);
    const std::set<std::string> names = namesOf(single);
    EXPECT_FALSE(names.contains("vanishing.txt"));
    EXPECT_FALSE(names.contains("removed-early.txt"));
    const FileTO* locked = find(single, "locked.txt");
    ASSERT_NE(locked, nullptr);
    EXPECT_FALSE(locked->md5checksum.has_value());
    // There is an f0.bin in each of d0, d1 and d2. All are empty, so it does not matter which one
    // is found. An empty file has the checksum of no bytes, not a missing one.
    const FileTO* empty = find(single, "f0.bin");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->md5checksum, MD5Generator::generateMD5OfString(""));
    // 180 numbered files, six folders and locked.txt make 187 records; the two removed files are
    // not among them. In batches of 7 that is 26 full ones and a last one of 5.
    EXPECT_EQ(single.size(), 3u * 60 + 3 * 2 + 1);
    for (unsigned threads : {2u, 8u}) {
        std::vector<std::size_t> batches;
        const auto pooled = crawlWith(threads, batches);
        std::vector<std::string> want, got;
        for (const auto& f : single) want.push_back(recordLine(f));
        for (const auto& f : pooled) got.push_back(recordLine(f));
        EXPECT_EQ(got, want) << threads << " threads";
        // The lines above give a readable difference on failure; this compares the records
        // themselves, which also covers fields that recordLine does not print.
        EXPECT_EQ(pooled, single) << threads << " threads";
        EXPECT_EQ(batches, singleBatches) << threads << " threads";
    }
}

// A crawl that stops (its hook throws, as the sync run's stop does) while
// large files are being read on the pool ends promptly: the reads in progress
// are cut short and every thread is joined before the crawl returns.
TEST(FileSystemUtility, AStopDuringPooledHashingEndsPromptly) {
    SyncTree t;
    // 8 << 20 is 8388608 bytes. Files of this size are likely to be still in progress on the pool
    // when the stop comes.
    const std::string big(8 << 20, 'x');
    for (int i = 0; i < 12; ++i) writeFile(t.sync / ("big" + std::to_string(i)), big);
    // Not derived from std::exception, so it also shows that the crawl passes on an exception of a
    // foreign type unchanged.
    struct Stopped {};
    int seen = 0;
    FileSystemUtility util;
    util.hashThreads = 4;
    // The ninth of twelve files triggers the stop, so some are already handed to the four threads
    // and others not yet begun. The counter is a plain int, so the test relies on the hook not
    // being called from several threads at once.
    util.beforeHash = [&](const std::string&) {
        if (++seen == 9) throw Stopped{};
    };
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_THROW(
        util.crawlFolderInto(t.sync, t.base.string(), {}, Text("mc-1"), nullptr, {}, -1, [](std::vector<FileTO>&) {}),
        Stopped);
    // The steady clock is not moved by changes of the system time, and the limit is passed through
    // testing::scaled instead of being fixed here.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, testing::scaled(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace quillon
