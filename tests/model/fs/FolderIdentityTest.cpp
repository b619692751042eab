// A folder's identity as a record keeps it: what survives a remount of the
// same file system (inode, birth time, the file system's own identity) names
// the folder; the device number, given at mount time, names it only in a
// record of the old form.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "model/fs/SyncFolderIdentity.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

namespace fsys = std::filesystem;

std::string recordText(std::uint64_t device, std::uint64_t inode, std::int64_t birth) {
    return "device=" + std::to_string(device) + "\ninode=" + std::to_string(inode) +
           "\nbirth=" + std::to_string(birth) + "\n";
}

// The record text as this version writes it, with the file system's identity.
std::string newRecordText(const FolderIdentity& id) {
    std::string text = recordText(id.device, id.inode, id.birthNanos);
    if (!id.fileSystemUuid.empty()) text += "fsuuid=" + id.fileSystemUuid + "\n";
    if (id.fileSystemId) text += "fsid=" + std::to_string(*id.fileSystemId) + "\n";
    return text;
}

TEST(FolderIdentity, ARecordNamesTheFolderByWhatSurvivesARemount) {
    testing::TempDir tmp;
    const fsys::path folder = tmp.path() / "folder";
    fsys::create_directory(folder);
    const auto now = folderIdentity(folder);
    ASSERT_TRUE(now);
    ASSERT_TRUE(now->fileSystemId) << "statfs names the file system";

    struct Case {
        const char* what;
        std::function<std::string(FolderIdentity)> record;
        bool same;
    };
    const Case cases[] = {
        {"the same folder", [](FolderIdentity id) { return newRecordText(id); }, true},
        {"another device number (mounted again)",
         [](FolderIdentity id) {
             id.device += 7;
             return newRecordText(id);
         },
         true},
        {"another inode",
         [](FolderIdentity id) {
             id.inode += 1;
             return newRecordText(id);
         },
         false},
        {"another birth time",
         [](FolderIdentity id) {
             id.birthNanos += 1;
             return newRecordText(id);
         },
         false},
        {"another file system",
         [](FolderIdentity id) {
             id.fileSystemId = *id.fileSystemId + 1;
             if (!id.fileSystemUuid.empty()) id.fileSystemUuid += "0";
             return newRecordText(id);
         },
         false},
        {"old form, the same device",
         [](const FolderIdentity& id) { return recordText(id.device, id.inode, id.birthNanos); }, true},
        {"old form, another device",
         [](const FolderIdentity& id) { return recordText(id.device + 7, id.inode, id.birthNanos); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A birth time is compared only where the file system keeps one.
        if (now->birthNanos == 0 && std::string_view(c.what) == "another birth time") continue;
        const fsys::path record = testing::writeFile(tmp.path() / "record", c.record(*now));
        const auto kept = readFolderIdentity(record);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->sameFolder(*now), c.same);
    }
}

TEST(FolderIdentity, SeveralFoldersKeptInOneRecordComeBackByTheirPaths) {
    testing::TempDir tmp;
    fsys::create_directory(tmp.path() / "a");
    fsys::create_directory(tmp.path() / "b");
    const FolderIdentities kept = {
        {"/home/u/line\nbreak", *folderIdentity(tmp.path() / "a")},
        {"/home/u/back\\nslash\\", *folderIdentity(tmp.path() / "b")},
        {"/home/u/old",
         FolderIdentity{.device = 3, .inode = 4, .birthNanos = 0, .fileSystemUuid = "", .fileSystemId = {}}},
    };
    const fsys::path record = tmp.path() / "folders";
    writeFolderIdentities(record, kept);
    EXPECT_EQ(readFolderIdentities(record), kept);
    EXPECT_EQ(fsys::status(record).permissions() & fsys::perms::all,
              fsys::perms::owner_read | fsys::perms::owner_write);
    EXPECT_TRUE(readFolderIdentities(tmp.path() / "none").empty());
}

// A record damaged by hand or by a disk: an entry with a bad or missing field
// or an unreadable folder path is left out, the good entries around it still
// count, and a one-folder record with such a field is no record at all.
TEST(FolderIdentity, AnEntryThatCannotBeReadIsLeftOutAndTheOthersStay) {
    testing::TempDir tmp;
    const fsys::path record = tmp.path() / "folders";
    {
        std::ofstream out(record);
        out << "inode=9\n"                                                 // before any folder
            << "folder=/good/one\ndevice=1\ninode=2\nbirth=3\nfsid=4\n"    //
            << "folder=/bad/fsid\ndevice=1\ninode=2\nbirth=3\nfsid=abc\n"  //
            << "folder=/no/inode\ndevice=1\nbirth=3\n"                     //
            << "folder=/negative\ndevice=1\ninode=-2\nbirth=3\n"           //
            << "folder=/bad\\x\ndevice=1\ninode=2\nbirth=3\n"              // unknown escape
            << "folder=/cut\\\ndevice=1\ninode=2\nbirth=3\n"               // escape cut short
            << "folder=/good/two\ndevice=5\ninode=6\nbirth=0\nfsuuid=u-1\n";
    }
    const FolderIdentities expected = {
        {"/good/one",
         FolderIdentity{.device = 1, .inode = 2, .birthNanos = 3, .fileSystemUuid = "", .fileSystemId = 4}},
        {"/good/two",
         FolderIdentity{.device = 5, .inode = 6, .birthNanos = 0, .fileSystemUuid = "u-1", .fileSystemId = {}}},
    };
    EXPECT_EQ(readFolderIdentities(record), expected);

    for (const char* text : {"device=1\ninode=x\nbirth=0\n", "device=1\nbirth=0\n", "", "garbage",
                             "device=1\ninode=2\nbirth=0\nfsid=\n", "device=1\ninode=2\nbirth=0x\n"}) {
        const fsys::path one = tmp.path() / "one";
        std::ofstream(one, std::ios::trunc) << text;
        EXPECT_FALSE(readFolderIdentity(one)) << text;
    }
}

}  // namespace
}  // namespace quillon
