#include "db/DatabaseBootstrap.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <ctime>
#include <optional>

#include "db/ActivityHistoryDAO.h"
#include "db/BackUpFolderDAO.h"
#include "db/BackUpImageDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/BackupStatisticsDAO.h"
#include "db/FolderDAO.h"
#include "db/MediaDAO.h"
#include "db/QueueTableDAO.h"
#include "db/Sqlite.h"
#include "db/SyncPolicyDAO.h"
#include "platform/Faults.h"
#include "platform/Log.h"

namespace quillon {

namespace {

// The eleven files.
std::vector<const std::filesystem::path*> allFiles(const DatabaseFiles& files) {
    return {&files.activityDb,      &files.folderDb,      &files.syncedFilesDb, &files.imageTableHistoryDb,
            &files.downloadTableDb, &files.uploadTableDb, &files.dodTableDb,    &files.backUpDb,
            &files.mediaDb,         &files.backUpCrawlDb, &files.syncDb};
}

// Files made by older versions may be readable by everyone: each database
// file that exists, with its journal, WAL and shared-memory files, becomes
// private to the user (symbolic links are left alone).
void makeExistingFilesPrivate(const DatabaseFiles& files) {
    for (const auto* file : allFiles(files)) {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            std::filesystem::path p = *file;
            p += suffix;
            std::error_code ec;
            if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec))) continue;
            if (::chmod(p.c_str(), 0600) != 0) {
                logging::get("DatabaseBootstrap")->error("cannot make {} private", p.string());
            }
        }
    }
}

// SQLite's primary codes of a damaged file.
bool damaged(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// What is wrong with the file: absent when it passed, or when it could not be
// checked (logged). The connection is read-only: it neither replays nor
// deletes a WAL file, so a damaged set is moved aside as it was found.
std::optional<std::string> checkProblem(const std::filesystem::path& file) {
    sqlite3* handle = nullptr;
    std::string findings;
    int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_stmt* check = nullptr;
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(handle, 1);
        sqlite3_busy_timeout(handle, 5000);
        rc = sqlite3_prepare_v2(handle, "pragma quick_check;", -1, &check, nullptr);
    }
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(check);
        if (rc != SQLITE_ROW) break;
        const auto* line = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        const std::string text = line != nullptr ? line : "";
        if (text == "ok" || findings.size() > 500) continue;
        findings += (findings.empty() ? "" : "; ") + text;
    }
    const std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_finalize(check);
    sqlite3_close_v2(handle);
    if (rc != SQLITE_DONE) {
        if (damaged(rc)) return message;
        logging::get("DatabaseBootstrap")->error("The database {} could not be checked: {}", file.string(), message);
        return std::nullopt;
    }
    if (findings.empty()) return std::nullopt;
    return findings;
}

std::string stampOf(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

}  // namespace

std::vector<SetAsideDatabase> setAsideCorruptDatabases(const DatabaseFiles& files,
                                                       std::chrono::system_clock::time_point now) {
    const auto log = logging::get("DatabaseBootstrap");
    std::vector<SetAsideDatabase> setAside;
    for (const auto* file : allFiles(files)) {
        std::error_code ec;
        if (file->empty() || !std::filesystem::is_regular_file(std::filesystem::symlink_status(*file, ec))) continue;
        auto problem = checkProblem(*file);
        if (!problem) continue;
        std::filesystem::path target = *file;
        target += ".corrupt-" + stampOf(now);
        bool moved = true;
        // The main file last: until it goes, a failed rename leaves the set
        // as it was found.
        for (const char* suffix : {"-journal", "-wal", "-shm", ""}) {
            std::filesystem::path from = *file, to = target;
            from += suffix;
            to += suffix;
            if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec))) continue;
            std::filesystem::rename(from, to, ec);
            if (ec) {
                log->error("The damaged database {} could not be set aside: {}", from.string(), ec.message());
                moved = false;
                break;
            }
        }
        if (!moved) continue;
        log->error("The database {} is damaged ({}); it was set aside as {} and is built anew", file->string(),
                   *problem, target.string());
        setAside.push_back({*file, target, std::move(*problem)});
    }
    return setAside;
}

void initiateAndCreateDatabases(const DatabaseFiles& files) {
    if (!ensurePrivateFolder(files.baseDb)) {
        logging::get("DatabaseBootstrap")->error("cannot create the databases folder {}", files.baseDb.string());
    }
    makeExistingFilesPrivate(files);
    ActivityHistoryImpl activity(files.activityDb);
    DodTableImpl dod(files.dodTableDb);  // opens nothing: no DodTable file appears
    DownloadTableImpl download(files.downloadTableDb);
    UploadTableImpl upload(files.uploadTableDb);
    BackUpFolderDAOImpl backupFolders(files.backUpDb);
    BackUpImageDAOImpl backupImage(files.backUpDb);
    MediaFolderDAOImpl mediaFolders(files.mediaDb);
    MediaImageDAOImpl mediaImage(files.mediaDb);
    BackupActivityHistoryDAOImpl backupActivity(files.activityDb);
    backupActivity.createBackupActivityHistoryDB();
    BackupPolicyDAOImpl policy(files.backUpDb);
    RestoreActivityHistoryDAOImpl restoreActivity(files.activityDb);
    BackupCrawlDAOImpl backupCrawl(files.backUpCrawlDb);
    FolderDaoImpl folders(files.folderDb);
    BackupStatisticsDAOImpl statistics(files.backUpDb);
    SyncPolicyDAOImpl syncPolicy(files.syncDb);

    activity.createActivityHistoryDB();
    download.createDownloadTable();
    upload.createUploadTable();
    backupImage.createTable();
    backupFolders.createBackUpTable();
    mediaImage.createTable();
    mediaFolders.createMediaTable();
    policy.createBackupPolicyTable();
    restoreActivity.createRestoreActivityHistoryDB();
    policy.createInclusionsTable();
    policy.createNetworkThrottlingTable();
    policy.createPrivacyGatewayTable();
    policy.createSchedulesTable();
    backupCrawl.createBackUpCrawlTable();
    policy.createBackupPolicyDefaultFoldersTable();
    statistics.createBackupStatisticsTable();
    policy.createPolicyExcludedFolderTable();
    policy.createKDMXTable();
    backupFolders.createCalloutScriptTable();
    backupFolders.createFullBackupScheduleTable();
    policy.creatContainerTable();
    syncPolicy.createSyncPolicyTable();
    syncPolicy.createInclusionsTable();
    syncPolicy.createShareTable();
    folders.createFolderDB();
}

void alterTables(const DatabaseFiles& files) {
    try {
        BackupPolicyDAOImpl(files.backUpDb).alterTable();
        BackupCrawlDAOImpl(files.backUpCrawlDb).alterTable();
        BackupActivityHistoryDAOImpl(files.activityDb).alterTable();
        BackUpFolderDAOImpl(files.backUpDb).newAlterTable();
        SyncPolicyDAOImpl(files.syncDb).alterTable();
    } catch (const std::exception& e) {
        passFaults(e);
        logging::get("DatabaseBootstrap")->error("error in alter table {}", e.what());
    }
}

}  // namespace quillon
