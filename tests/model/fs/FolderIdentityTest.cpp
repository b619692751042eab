// A folder's identity as a record keeps it: what survives a remount of the
// same file system (inode, birth time, the file system's own identity) names
// the folder; the device number, given at mount time, names it only in a
// record of the old form.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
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

}  // namespace
}  // namespace quillon
