/*
 * Pins how ObjectUtils turns records of one shape into another: which fields are carried over,
 * exchanged or left unset, and whether bad input ends in an exception or a shortened list. The
 * plain converters are fed hand-filled records. Tests whose result depends on the operating system
 * or home folder first install a FakePlatform through ScopedPlatform. The backup-record tests also
 * work on a real temporary folder, because the size and digest of an existing file must match its
 * content.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "model/MD5Generator.h"
#include "model/elements/ObjectUtils.h"
#include "platform/FakePlatform.h"
#include "platform/Log.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

using platform::FakePlatform;
using platform::ScopedPlatform;

// Builds a complete stored entry in which only size and exists vary, so a failed conversion can be
// put down to one of those two. Both are Text, where std::nullopt means an absent value and is
// distinct from an empty string.
FolderDeviceElement storedEntry(const Text& size, const Text& exists) {
    FolderDeviceElement e;
    e.fileName = "a.txt";
    e.filePath = "C:\\d";
    e.isBaseFolder = "false";
    e.folder = "false";
    e.backupId = "b1";
    e.fileUserOwner = "alice";
    e.storagePlace = "vault";
    e.exists = exists;
    e.size = size;
    e.clientModifiedTime = "1700000000000";
    return e;
}

TEST(ObjectUtilsTest, StoredEntryExchangesNameAndPathAndParsesItsNumbers) {
    // 3000000000 is above 2147483647, the largest signed 32-bit value, so the size has to be
    // parsed and kept in 64 bits.
    const DisplayTo d = ObjectUtils::convertToFolderDevice(storedEntry("3000000000", "TRUE"));
    EXPECT_EQ(d.fileName, "C:\\d");
    EXPECT_EQ(d.filePath, "a.txt");
    EXPECT_TRUE(d.exists);
    EXPECT_EQ(d.size, 3000000000LL);
    EXPECT_EQ(d.modifiedTime, 1700000000000);
    EXPECT_EQ(d.backupId, "b1");
    EXPECT_EQ(d.storagePlace, "vault");

    struct Case {
        Text exists;
        bool expected;
    };
    // The word true counts in any of the tried letter cases, while another word or an absent value
    // quietly gives false. The size below has no such fallback.
    for (const auto& c : std::vector<Case>{{"true", true}, {"True", true}, {"yes", false}, {std::nullopt, false}}) {
        EXPECT_EQ(ObjectUtils::convertToFolderDevice(storedEntry("1", c.exists)).exists, c.expected)
            << orNull(c.exists);
    }
    for (const Text& bad : {Text(), Text("1.5"), Text("lots"), Text("")}) {
        SCOPED_TRACE(orNull(bad));
        EXPECT_THROW(ObjectUtils::convertToFolderDevice(storedEntry(bad, "true")), NumberFormatException);
    }
    FolderDeviceListElement list;
    // The first entry is good and the second lacks a size, yet the whole call throws: one bad
    // entry fails the list and no partial result comes back.
    list.deviceFolderElementList = {storedEntry("1", "true"), storedEntry(std::nullopt, "true")};
    EXPECT_THROW(ObjectUtils::convertToFolderDeviceList(list), NumberFormatException);
}

TEST(ObjectUtilsTest, StoredEntryBecomesAFileEntryWithFolderThenName) {
    // The display record of a stored entry holds the folder in fileName and
    // the name in filePath; the file entry made from it must name folder/name.
    const FileElement f =
        ObjectUtils::convertToFileElement(ObjectUtils::convertToFolderDevice(storedEntry("1", "true")));
    EXPECT_EQ(f.fileCompletePath, "C:\\d/a.txt");
    EXPECT_EQ(f.fileName, "C:\\d/a.txt");
    DisplayTo noName;
    noName.filePath = "C:\\d";
    // With fileName left at its default, the other field is used alone and no slash is added.
    const FileElement g = ObjectUtils::convertToFileElement(noName);
    EXPECT_EQ(g.fileCompletePath, "C:\\d");
    EXPECT_EQ(g.fileName, "C:\\d");
}

TEST(ObjectUtilsTest, DevicesConvertBothWays) {
    DeviceListElement devices;
    devices.deviceElementList.resize(2);
    devices.deviceElementList[0].deviceName = "laptop";
    devices.deviceElementList[0].deviceUUID = "u1";
    devices.deviceElementList[0].osType = "Linux";
    devices.deviceElementList[0].blocked = true;
    devices.deviceElementList[0].deviceMake = "not copied";
    const auto shown = ObjectUtils::convertToDeviceList(devices);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].deviceUid, "u1");
    EXPECT_EQ(shown[0].deviceOsType, "Linux");
    EXPECT_TRUE(shown[0].blocked);
    const DeviceElement back = ObjectUtils::convertToDeviceElement(shown[0]);
    EXPECT_EQ(back.deviceName, "laptop");
    EXPECT_EQ(back.deviceUUID, "u1");
    // The way back is not a full inverse: the source device had osType Linux, but it is unset
    // after the round trip.
    EXPECT_EQ(back.osType, std::nullopt);
    EXPECT_EQ(ObjectUtils::convertToFolderDeviceElement(shown[0]).fileName, std::nullopt);
}

TEST(ObjectUtilsTest, CloudStorageIsTheSumOfTheFolderSizes) {
    CloudInfoElement cloud;
    // The folder list is optional, and both an absent list and a present but empty one must sum to
    // 0.
    EXPECT_EQ(ObjectUtils::converToCloudStorage(cloud).consumedStorage, 0.0F);
    cloud.listFolders.emplace();
    EXPECT_EQ(ObjectUtils::converToCloudStorage(cloud).consumedStorage, 0.0F);
    cloud.listFolders->folderListElements.resize(2);
    // 1.5, 2.25 and their sum 3.75 are exact in binary floating point, so the result can be
    // compared without a tolerance.
    cloud.listFolders->folderListElements[0].size = 1.5F;
    cloud.listFolders->folderListElements[1].size = 2.25F;
    EXPECT_EQ(ObjectUtils::converToCloudStorage(cloud).consumedStorage, 3.75F);
}

TEST(ObjectUtilsTest, LoggedListConvertersReturnThePrefixBeforeAFailure) {
    auto entry = [](const char* name) {
        auto f = std::make_shared<BackupElement>();
        f->fileName = name;
        f->clientData = std::string("/x/") + name;
        return f;
    };
    // A good entry, one that cannot be converted, and another good one. The expected size of 1
    // shows that conversion stops at the failure: skipping the bad entry would give 2, and letting
    // the exception out would give no list at all.
    const FileEntries withGap = {entry("a"), nullptr, entry("c")};
    // The middle pointer is not null here, but it points to a plain FileElement, so
    // convertToBackupTO fails on the type of the entry rather than on its absence.
    const FileEntries withPlainEntry = {entry("a"), std::make_shared<FileElement>(), entry("c")};
    struct Case {
        const char* what;
        std::function<std::size_t()> convert;
        std::size_t expected;
    };
    // The lambdas hold the two lists by reference and run later in the loop, so the lists must be
    // declared before this table and outlive it.
    const std::vector<Case> cases = {
        {"convertToFileTO", [&] { return ObjectUtils::convertToFileTO(withGap, "mc").size(); }, 1},
        {"convertFileElementToBackupTO",
         [&] { return ObjectUtils::convertFileElementToBackupTO(withGap, "mc").size(); }, 1},
        {"convertToBackupTO, absent entry", [&] { return ObjectUtils::convertToBackupTO(withGap, "mc").size(); }, 1},
        {"convertToBackupTO, not a backup entry",
         [&] { return ObjectUtils::convertToBackupTO(withPlainEntry, "mc").size(); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so that every converter has to log its own failure.
        logging::Capture capture;
        EXPECT_EQ(c.convert(), c.expected);
        EXPECT_TRUE(capture.containsFragment("Exception :"));
    }
    const auto backups = ObjectUtils::convertToBackupTO({entry("a"), entry("b")}, "mc");
    ASSERT_EQ(backups.size(), 2u);
    EXPECT_EQ(backups[1].clientData, "/x/b");
    EXPECT_EQ(backups[1].miniCloudId, "mc");
}

TEST(ObjectUtilsTest, CopiersCopyExactlyTheirValues) {
    FileTO to;
    to.fileName = "n";
    to.abstractFilePath = "/p";
    to.md5checksum = "m";
    to.metaData = "meta";
    to.lastModifiedTimestamp = 7;
    to.isFolder = true;
    to.isExists = true;
    to.backupId = "b";
    to.fileRevisionId = "r";
    to.fileSize = 99;
    FileElement e;
    ObjectUtils::copyFileTOtoFileElement(to, e);
    EXPECT_EQ(e.fileCompletePath, "/p");
    EXPECT_EQ(e.fileRevisionId, "r");
    EXPECT_EQ(e.size, std::nullopt);  // size is not copied
    FileTO back;
    ObjectUtils::copyFileElementToFileTO(e, back);
    EXPECT_EQ(back.abstractFilePath, "/p");
    EXPECT_EQ(back.fileRevisionId, "r");
    // The source held 99, but the element in between carries no size, so the number is lost and
    // the new record stays at 0.
    EXPECT_EQ(back.fileSize, 0);

    BackupTO b;
    // Assigning through the FileTO base copies the inherited fields in one step and leaves
    // whatever BackupTO itself adds to be set separately.
    static_cast<FileTO&>(b) = to;
    b.baseFolder = true;
    b.clientData = "/p/n";
    FileElement withSize;
    ObjectUtils::copyBackupTOtoFileElement(b, withSize);
    // On this route the size does travel, as decimal text: the number 99 becomes the string "99",
    // whereas copyFileTOtoFileElement left it unset.
    EXPECT_EQ(withSize.size, "99");
    EXPECT_EQ(withSize.fileRevisionId, std::nullopt);  // deliberately not copied
    BackupElement be;
    ObjectUtils::copyBackupTOtoBackupElement(b, be);
    EXPECT_EQ(be.fileRevisionId, "r");
    BackupTO fromElement;
    ObjectUtils::copyBackupElementToBackupTO(be, fromElement);
    EXPECT_TRUE(fromElement.baseFolder);
    EXPECT_EQ(fromElement.fileRevisionId, std::nullopt);  // deliberately not copied

    RenamedElement renamed;
    renamed.oldFileName = "old";
    renamed.newfileName = "new";
    renamed.fileCompletePath = "/p";
    const auto renamedTos = ObjectUtils::convertToRenamedTO({renamed});
    ASSERT_EQ(renamedTos.size(), 1u);
    EXPECT_EQ(renamedTos[0].oldFileName, "old");
    EXPECT_EQ(renamedTos[0].abstractFilePath, "/p");
    KeyValueElement kv;
    kv.key = "md5";
    kv.value = "id";
    const auto dedup = ObjectUtils::convertKeyValueElementToDedupTO({kv});
    // at(0) throws on an empty result, so a converter that returns nothing fails the test instead
    // of causing a read past the end.
    EXPECT_EQ(dedup.at(0).md5Value, "md5");
    EXPECT_EQ(dedup.at(0).backupId, "id");
    MediaElement media;
    media.mediaType = "image";
    media.extension = "jpg";
    media.backupId = "not copied";
    const auto mediaTos = ObjectUtils::convertMediaElementToMediaTO({media}, "mc");
    EXPECT_EQ(mediaTos.at(0).mediaType, "image");
    EXPECT_EQ(mediaTos.at(0).backupId, std::nullopt);
    EXPECT_EQ(mediaTos.at(0).miniCloudId, "mc");
}

TEST(ObjectUtilsTest, ParentPathFollowsTheOperatingSystem) {
    struct Case {
        const char* os;
        const char* expected;
    };
    // The Mac and Linux names put a root name in front of the path. Windows, and a system with no
    // rule of its own such as SunOS, give the path back unchanged.
    const std::vector<Case> cases = {
        {"Mac OS X", "Macintosh/Users/a"},
        {"Linux", "ROOT/Users/a"},
        {"Windows 10", "/Users/a"},
        {"SunOS", "/Users/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.os);
        FakePlatform fake;
        fake.os = c.os;
        ScopedPlatform scoped(fake);
        EXPECT_EQ(ObjectUtils::createParentPathForMacOrWin("/Users/a"), c.expected);
    }
}

TEST(ObjectUtilsTest, SnapshotPathIsUsedOnlyOnWindowsAndOnlyWhenTheCopyExists) {
    testing::TempDir dir;
    FakePlatform windows = FakePlatform::forWindows();
    windows.home = dir.path().string();
    windows.separator = "/";  // the snapshot tree below is a real folder of this machine
    // The drive letter and colon turn into a folder name: C:/Users/a/x.txt is looked for as
    // C_drive/Users/a/x.txt under the snapshot folder in the home directory.
    const std::string copy = dir.path().string() + "/AppData/Roaming/Corvana/Snapshots/C_drive/Users/a/x.txt";
    {
        ScopedPlatform scoped(windows);
        // The copy does not exist yet, so the original path comes back. The same call after
        // writeFile gives the copy, which shows that existence is looked up at the time of the
        // call.
        EXPECT_EQ(ObjectUtils::getFileSnapshotPath("C:/Users/a/x.txt"), "C:/Users/a/x.txt");
        testing::writeFile(copy, "shadow");
        EXPECT_EQ(ObjectUtils::getFileSnapshotPath("C:/Users/a/x.txt"), copy);
        // Paths too short to hold a drive letter and a colon come back as they are.
        EXPECT_EQ(ObjectUtils::getFileSnapshotPath("C"), "C");
        EXPECT_EQ(ObjectUtils::getFileSnapshotPath(""), "");
    }
    // The home folder is the same and the snapshot copy still exists, so it is the change to Linux
    // that brings the original path back.
    FakePlatform linux = FakePlatform::forLinux();
    linux.home = dir.path().string();
    ScopedPlatform scoped(linux);
    EXPECT_EQ(ObjectUtils::getFileSnapshotPath("C:/Users/a/x.txt"), "C:/Users/a/x.txt");
}

// Gives each test a new folder with a five-byte docs/a.txt and an empty docs/sub. Members are
// built in declaration order, so linux exists before scoped takes it, and they are destroyed in
// reverse, so scoped is gone before linux. Keep that order when adding members.
class BackupBuildersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::writeFile(dir / "docs" / "a.txt", "hello");
        std::filesystem::create_directories(dir / "docs" / "sub");
    }
    // The size defaults to 0, so a record that shows another size cannot have taken it from the
    // crawl entry.
    BackUpCrawlFileTO crawlEntry(const std::string& relative, bool folder = false, std::int64_t size = 0) {
        BackUpCrawlFileTO c;
        c.completePath = (dir / relative).string();
        c.fileName = std::filesystem::path(relative).filename().string();
        c.isFolder = folder;
        c.fileSize = size;
        return c;
    }
    FakePlatform linux = FakePlatform::forLinux();
    ScopedPlatform scoped{linux};
    testing::TempDir dir;
};

TEST_F(BackupBuildersTest, AddedFilesCarryTheirDigestAndLocation) {
    const auto records =
        ObjectUtils::createBackupElementForFileNames({crawlEntry("docs/a.txt"), crawlEntry("docs/sub")});
    ASSERT_EQ(records.size(), 2u);
    const BackupTO& file = records[0];
    EXPECT_EQ(file.md5checksum, MD5Generator::generateMD5OfString("hello"));
    // This is the four-letter string null, not an absent value; the folder's digest below uses the
    // same marker.
    EXPECT_EQ(file.metaData, "null");
    EXPECT_EQ(file.clientData, (dir / "docs" / "a.txt").string());
    // The location is the parent folder behind the Linux root name, while clientData keeps the
    // full path with no prefix.
    EXPECT_EQ(file.abstractFilePath, "ROOT" + (dir / "docs").string());
    EXPECT_EQ(file.fileName, "a.txt");
    // The crawl entry said 0, so 5 has to be the length of "hello" measured on disk.
    EXPECT_EQ(file.fileSize, 5);
    EXPECT_TRUE(file.isExists);
    EXPECT_FALSE(file.baseFolder);
    // Reads the timestamp as milliseconds since the epoch. Five minutes leaves room for a slow
    // run, yet a value given in seconds would land in 1970 and fail.
    const auto age =
        std::chrono::system_clock::now().time_since_epoch() - std::chrono::milliseconds(file.lastModifiedTimestamp);
    EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));
    const BackupTO& folder = records[1];
    EXPECT_TRUE(folder.isFolder);
    EXPECT_EQ(folder.md5checksum, "null");
}

TEST_F(BackupBuildersTest, DeletedFilesTakeTheirShapeFromTheCrawlEntry) {
    // Neither path was created on disk, so size and kind have to come from the crawl entry. The
    // file keeps its 1234, while the folder's 4096 is dropped in favour of 0.
    const auto records = ObjectUtils::createBackupElementForDeletedFiles(
        {crawlEntry("docs/gone.txt", false, 1234), crawlEntry("docs/gone-folder", true, 4096)});
    ASSERT_EQ(records.size(), 2u);
    for (const BackupTO& r : records) {
        EXPECT_EQ(r.md5checksum, "null");
        EXPECT_EQ(r.metaData, "null");
        EXPECT_TRUE(r.isExists);
        EXPECT_EQ(r.lastModifiedTimestamp, 0);
    }
    EXPECT_EQ(records[0].fileSize, 1234);
    EXPECT_FALSE(records[0].isFolder);
    EXPECT_EQ(records[1].fileSize, 0);
    EXPECT_TRUE(records[1].isFolder);
}

TEST_F(BackupBuildersTest, ScannedFilesHaveNoDigest) {
    // Takes bare paths instead of crawl entries. The file is there and its size is filled in, but
    // the digest stays at the null marker, unlike in the records for added files.
    const auto records = ObjectUtils::createBackupElementForFiles({dir / "docs" / "a.txt"});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].md5checksum, "null");
    EXPECT_EQ(records[0].fileSize, 5);
    EXPECT_EQ(records[0].abstractFilePath, "ROOT" + (dir / "docs").string());
}

}  // namespace
}  // namespace quillon
