#include "db/DatabaseBootstrap.h"

#include "db/ActivityHistoryDAO.h"
#include "db/BackUpFolderDAO.h"
#include "db/BackUpImageDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/BackupStatisticsDAO.h"
#include "db/FolderDAO.h"
#include "db/MediaDAO.h"
#include "db/QueueTableDAO.h"
#include "db/SyncPolicyDAO.h"

namespace quillon {

void initiateAndCreateDatabases(const DatabaseFiles& files) {
    if (!ensurePrivateFolder(files.baseDb)) {
        logging::get("DatabaseBootstrap")->error("cannot create the databases folder {}", files.baseDb.string());
    }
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
        logging::get("DatabaseBootstrap")->error("error in alter table {}", e.what());
    }
}

}  // namespace quillon
