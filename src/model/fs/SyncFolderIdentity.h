#pragma once
// Which folder the sync folder is: its device, inode and (where the file
// system keeps one) birth time. The sync run keeps the identity of the folder
// it synced in a small record beside the sync databases and refuses to sync
// a folder that is not that one (moved away and made again, replaced, or the
// empty mount point of a disk that is not mounted): such a folder would read
// as the deletion of every file the cloud holds.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quillon {

struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t birthNanos = 0;  // 0: the file system keeps none

    // Same device and inode, and the same birth time when both have one (an
    // inode number is reused once its folder is gone).
    bool sameFolder(const FolderIdentity& other) const;
};

// The record's file name in the folder of the sync databases, and the name
// of the file by which the user accepts the present sync folder as the one
// to sync (the cloud's files then come back into it).
inline constexpr const char* SYNC_FOLDER_RECORD = "syncFolder";
inline constexpr const char* SYNC_FOLDER_ACCEPT = "syncFolder.accept";

// The identity of the folder at `path` (a link is not followed); absent when
// there is no folder there.
std::optional<FolderIdentity> folderIdentity(const std::filesystem::path& path);

// The identity kept in a record file; absent when there is none or it cannot
// be read as one.
std::optional<FolderIdentity> readFolderIdentity(const std::filesystem::path& record);

// Writes the record (atomically, 0600). Throws std::system_error.
void writeFolderIdentity(const std::filesystem::path& record, const FolderIdentity& identity);

}  // namespace quillon
