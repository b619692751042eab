/*
 * Builds the database paths under one folder and does the two disk operations they need. inFolder
 * only joins names and creates nothing, so the folder has to exist before SQLite can create a file
 * there. The two disk functions report failure as false.
 */
#include "db/DatabaseFiles.h"

#include <sys/stat.h>

#include <system_error>

#include "model/StringLiterals.h"

namespace quillon {

DatabaseFiles DatabaseFiles::inFolder(const std::filesystem::path& databasesFolder) {
    using S = StringLiterals;
    DatabaseFiles f;
    f.baseDb = databasesFolder;
    f.activityDb = databasesFolder / S::CONSTANTS_DATABASE_ACTIVITYTABLE;
    f.folderDb = databasesFolder / S::CONSTANTS_DATABASE_FOLDERSYNC;
    f.syncedFilesDb = databasesFolder / S::CONSTANTS_DATABASE_SYNCEDFILES;
    f.imageTableHistoryDb = databasesFolder / S::CONSTANTS_DATABASE_IMAGETABLEHISTORY;
    f.downloadTableDb = databasesFolder / S::CONSTANTS_DATABASE_DOWNLOADTABLE;
    f.uploadTableDb = databasesFolder / S::CONSTANTS_DATABASE_UPLOADTABLE;
    f.dodTableDb = databasesFolder / S::CONSTANTS_DATABASE_DODTABLE;
    f.backUpDb = databasesFolder / S::CONSTANTS_DATABASE_CONSOLIDATED_BACKUPDB;
    f.mediaDb = databasesFolder / S::CONSTANTS_DATABASE_CONSOLIDATED_MEDIADB;
    f.backUpCrawlDb = databasesFolder / S::CONSTANTS_DATABASE_CONSOLIDATED_CRAWL_BACKUPDB;
    f.syncDb = databasesFolder / S::CONSTANTS_DATABASE_CONSOLIDATED_SYNCDB;
    return f;
}

bool ensurePrivateFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The folder itself is tested, not the result of create_directories, which is also false for a
    // folder that already exists.
    if (!std::filesystem::is_directory(folder, ec)) return false;
    return ::chmod(folder.c_str(), 0700) == 0;
}

bool removeDatabaseFile(const std::filesystem::path& file) {
    bool allGone = true;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        std::filesystem::path p = file;
        p += suffix;
        std::error_code ec;
        std::filesystem::remove(p, ec);
        // A missing file is no error for remove, so absent side files count as gone. A failure
        // does not end the loop.
        if (ec || std::filesystem::exists(p, ec)) allGone = false;
    }
    return allGone;
}

}  // namespace quillon
