#pragma once
// Where the agent's database files live: the "databases" folder and one path
// per file. The settings facade fills this at start-up; inFolder() builds the
// standard set for a folder.

#include <filesystem>

namespace quillon {

struct DatabaseFiles {
    std::filesystem::path baseDb;               // the "databases" folder itself
    std::filesystem::path activityDb;           // "ActivityTable"
    std::filesystem::path folderDb;             // "FolderSync"
    std::filesystem::path syncedFilesDb;        // "SyncedFiles"
    std::filesystem::path imageTableHistoryDb;  // "ImageTableHistory"
    std::filesystem::path downloadTableDb;      // "DownloadTable"
    std::filesystem::path uploadTableDb;        // "UploadTable"
    std::filesystem::path dodTableDb;           // "DodTable"
    std::filesystem::path backUpDb;             // "BackupDB"
    std::filesystem::path mediaDb;              // "MediaDB"
    std::filesystem::path backUpCrawlDb;        // "BackupCrawlDB"
    std::filesystem::path syncDb;               // "SycnDB"

    // The eleven files under their standard names in the folder.
    static DatabaseFiles inFolder(const std::filesystem::path& databasesFolder);
};

// Creates the folder (and its parents) when missing and makes it private to
// the user (0700): its files hold container passwords and the user's file
// names. False when it cannot be created.
bool ensurePrivateFolder(const std::filesystem::path& folder);

// Removes a database file together with its "-journal", "-wal" and "-shm"
// files. True when none of them is left.
bool removeDatabaseFile(const std::filesystem::path& file);

}  // namespace quillon
