#include "db/DatabaseBootstrap.h"

#include <sys/stat.h>

#include "db/ActivityHistoryDAO.h"
#include "db/BackUpFolderDAO.h"
#include "db/BackUpImageDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/BackupStatisticsDAO.h"
#include "db/FolderDAO.h"
#include "db/MediaDAO.h"
#include "db/QueueTableDAO.h"
#include "db/SyncPolicyDAO.h"
#include "platform/Faults.h"

namespace quillon {

namespace {

// Files made by older versions may be readable by everyone: each database
// file that exists, with its journal, WAL and shared-memory files, becomes
// private to the user (symbolic links are left alone).
void makeExistingFilesPrivate(const DatabaseFiles& files) {
    for (const auto* file : {&files.activityDb, &files.folderDb, &files.syncedFilesDb, &files.imageTableHistoryDb,
                             &files.downloadTableDb, &files.uploadTableDb, &files.dodTableDb, &files.backUpDb,
                             &files.mediaDb, &files.backUpCrawlDb, &files.syncDb}) {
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

}  // namespace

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
