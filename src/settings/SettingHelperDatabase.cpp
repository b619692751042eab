// The facade's use of the local database: the file set at the paths it
// holds, the start-up creation and migration of the tables, and the lookups
// in the backup policy and the run history.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "db/ActivityHistoryDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/DatabaseBootstrap.h"
#include "model/NotificationHelper.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger settingHelperDatabaseLog{"SettingHelper"};

std::filesystem::path pathOf(const Text& text) {
    return text ? std::filesystem::path(*text) : std::filesystem::path();
}

// The backup policy row that governs the device: the first row while no
// policy has been applied, otherwise the last row of the applied policy's
// group name. Absent when there is none, when the path is not set yet (a
// lookup must not create a file named "null"), or when the read fails.
std::optional<BackupPolicyTO> currentBackupPolicy() {
    Text file = SettingHelper::getBackUpDbUrl();
    if (!file) return std::nullopt;
    std::optional<std::vector<BackupPolicyTO>> rows = BackupPolicyDAOImpl(*file).getBackupPolicyDetails();
    if (!rows || rows->empty()) return std::nullopt;
    const std::string name = NotificationHelper::getCurrentPolicyName();
    if (name.empty()) return rows->front();
    for (auto row = rows->rbegin(); row != rows->rend(); ++row) {
        if (row->policyGroupName == name) return *row;
    }
    return std::nullopt;
}

}  // namespace

DatabaseFiles SettingHelper::databaseFiles() {
    DatabaseFiles files;
    files.baseDb = pathOf(getBaseDBUrl());
    files.activityDb = pathOf(getActivityDBUrl());
    files.folderDb = pathOf(getFolderDBUrl());
    files.syncedFilesDb = pathOf(getSyncedFilesDBUrl());
    files.imageTableHistoryDb = pathOf(getImageTableHistoryDBUrl());
    files.downloadTableDb = pathOf(getDownloadTableDBUrl());
    files.uploadTableDb = pathOf(getUploadTableDBUrl());
    files.dodTableDb = pathOf(getDodTableDBUrl());
    files.backUpDb = pathOf(getBackUpDbUrl());
    files.mediaDb = pathOf(getMediaDbUrl());
    files.backUpCrawlDb = pathOf(getBackUpCrawlDbUrl());
    files.syncDb = pathOf(getSyncdburl());
    return files;
}

void SettingHelper::initiateAndCreateDatabases() {
    if (!getBaseDBUrl()) {
        settingHelperDatabaseLog()->error("The database paths are not set: no database is created");
        return;
    }
    quillon::initiateAndCreateDatabases(databaseFiles());
}

void SettingHelper::alterTables() {
    if (!getBaseDBUrl()) {
        settingHelperDatabaseLog()->error("The database paths are not set: no table is altered");
        return;
    }
    quillon::alterTables(databaseFiles());
}

Text SettingHelper::loadBackupCrawlLimit() {
    auto policy = currentBackupPolicy();
    return policy ? policy->crawlLimit : Text("");
}

Text SettingHelper::loadStatisticsEnabled() {
    auto policy = currentBackupPolicy();
    return policy ? policy->isStatisticsCollectorEnabled : Text(FALSE_STRING);
}

std::string SettingHelper::loadIsVssEnabled() {
    auto policy = currentBackupPolicy();
    return policy && policy->vssEnabled ? *policy->vssEnabled : FALSE_STRING;
}

std::int32_t SettingHelper::loadBackupChunkSize() {
    auto policy = currentBackupPolicy();
    return policy ? policy->chunkSize : 0;
}

std::int64_t SettingHelper::loadLastSuccessfulCrawl() {
    Text file = getActivityDBUrl();
    if (!file) return 0;
    auto last = ActivityHistoryImpl(*file).getlastSuccessfullEntryFromActivityHistoryTable();
    if (!last || !last->activityTimeStamp) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(last->activityTimeStamp->time_since_epoch()).count();
}

std::int64_t SettingHelper::loadLastSuccessfullBackup() {
    Text file = getActivityDBUrl();
    if (!file) return 0;
    auto last = BackupActivityHistoryDAOImpl(*file).getlastSuccessfullEntryFromBackupActivityHistoryTable();
    if (!last) return 0;
    return parseDecimalOrZero(last->backupActivityTimeStamp, settingHelperDatabaseLog(), "timestamp");
}

}  // namespace quillon
