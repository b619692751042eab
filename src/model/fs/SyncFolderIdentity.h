#pragma once
// Which folder a folder is: its inode and (where the file system keeps one)
// birth time on its file system, named by the file system's own identity
// (its UUID where one can be read, and the statfs f_fsid). The sync run keeps
// the identity of the sync folder in a small record beside the sync
// databases and refuses to sync a folder that is not that one (moved away
// and made again, replaced, or the empty mount point of a disk that is not
// mounted): such a folder would read as the deletion of every file the cloud
// holds. The backup run keeps the identities of its folders the same way.
//
// The device number is kept too, but only a record written before the file
// system's identity was kept is compared by it: btrfs subvolumes, NFS,
// device-mapper volumes and removable disks get their device number when
// they are mounted, so it can change with a reboot for the same folder.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quillon {

struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t birthNanos = 0;  // 0: the file system keeps none
    std::string fileSystemUuid;   // "": none could be read
    // The file system's f_fsid; absent in a record of the old form.
    std::optional<std::uint64_t> fileSystemId;

    // Same inode, the same birth time when both have one (an inode number is
    // reused once its folder is gone), on the same file system: the same
    // UUID where both name one, else the same f_fsid, else (an old record)
    // the same device.
    bool sameFolder(const FolderIdentity& other) const;
    bool operator==(const FolderIdentity&) const = default;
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

// Several folders' identities in one record file, by the folder's path.
using FolderIdentities = std::map<std::string, FolderIdentity>;

// The identities kept in such a record; empty when there is none. A folder
// whose entry cannot be read is left out.
FolderIdentities readFolderIdentities(const std::filesystem::path& record);

// Writes such a record (atomically, 0600). Throws std::system_error.
void writeFolderIdentities(const std::filesystem::path& record, const FolderIdentities& identities);

}  // namespace quillon
