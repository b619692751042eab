#pragma once
// The process-wide settings and path facade of the agent: every folder and
// file path of the local layout, the account and device identity of the user
// settings file, the cloud address of the address settings file, the user's
// preferences with their pending (unsaved) copies, a few values of the server
// policies and run-time flags shared by the backup and sync runs.
//
// Only static members; never instantiated. Each field is read and written
// whole (see SettingField). The class-wide lock is recursive: a commit holds it
// while the reload runs through setters that take it again.
//
// The folder layout on Linux: the maker folder is <application data>/Corvana
// (the platform's application-data folder), the product folder is
// <maker>/Quillon, the database folder <product>/databases; the settings folder
// is spelled "settings".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/DatabaseFiles.h"
#include "model/Guarded.h"
#include "model/Text.h"
#include "settings/CloudAddress.h"

namespace quillon {

using StringList = std::optional<std::vector<std::string>>;

namespace settings {

// The fields with their values at class initialisation.
struct SettingFields {
    // Folder roots and paths (set once at start).
    SettingField<Text> userHome, corvanaBaseAppDataFolderUrl, corvanaQuillonAppDataFolderUrl, baseDBUrl;
    SettingField<Text> corvanaScriptsFolder, corvanaVshadowPath, snapFolderPath, keystorePath, iconPath;
    SettingField<Text> activityDBUrl, folderDBUrl, syncedFilesDBUrl, imageTableHistoryDBUrl, downloadTableDBUrl;
    SettingField<Text> backUpDbUrl, mediaDbUrl, uploadTableDBUrl, dodTableDBUrl, backUpCrawlDbUrl, syncDbUrl;
    SettingField<Text> sharedPreferencesUrl, ipSettingsUrl, tokenFileUrl, updateDownloadURL, uiLockUrl, mainLockUrl;
    SettingField<Text> userAppdataDir, corvanaTempUploadFolder, corvanaTempDownloadFolder, crawlGzipFolder;
    SettingField<Text> baseChunkFolderUrl, osName, productVersion;

    // Account and device.
    SettingField<Text> cloudName, userName, deviceName, deviceUUId, regristrationID, corvanaSyncFolder;
    SettingField<Text> mediaUserName, mediaPassword, webdevDrive;
    SettingField<Text> restoreEnabled{Text("false")};
    SettingField<Text> isExternalStorageSelected{Text("false")};
    SettingField<Text> isEnableBackupPolicy;
    SettingField<std::int32_t> uiVersion{0};

    // Cloud address.
    SettingField<Text> localIpAddress, publicIpAddress, gaeLocalIpAddress, currentCloudIpAddress;
    SettingField<Text> httpPort, httpsPort, currentHttpsPort, syncUploadIpAddress;

    // Preferences and their pending copies.
    SettingField<bool> enableQuillon{false}, tempEnableQuillon{false};
    SettingField<bool> enableAutomaticBackUp{false}, tempEnableAutomaticBackUp{false};
    SettingField<std::int32_t> backUpIntervalInMins{0}, tempBackUpIntervalInMins{0};
    SettingField<std::int32_t> checkOssoryForUpdateTimerInMins{0}, tempCheckOssoryForUpdateTimerInMins{0};
    SettingField<bool> enableMusicMediaSync{false}, tempEnableMusicMediaSync{false};
    SettingField<bool> enablePicturesMediaSync{false}, tempEnablePicturesMediaSync{false};
    SettingField<bool> enableVideosMediaSync{false}, tempEnableVideosMediaSync{false};
    SettingField<bool> mediaHubEnabled{false};

    // Derived from the server policies.
    SettingField<Text> backupCrawlLimit, isStatisticsEnabled;
    SettingField<std::int32_t> statisticsRefreshIntervalInMins{0}, tempPolicyRefreshIntervalInMins{0};
    SettingField<std::int32_t> policySyncInterval{3}, maxVersionsToKeep{0};
    SettingField<Text> isVssEnabled{Text("")};
    SettingField<bool> isDCMEnabled{false};

    // Run state.
    SettingField<bool> deviceBlocked{false}, errorOccuredDuringSync{false};
    SettingField<std::int64_t> lastSuccessfulBackup{0};
    SettingField<StringList> backedUpFoldersList;
    SettingField<std::set<std::string>> backupFolderTOsExistingFolderPathsHolder;
    SettingField<bool> addPreConfiguredFoldersForBackup{false};
    SettingField<StringList> backupPolicyFoldersList;
    SettingField<std::int64_t> userMaxStorageLimit{0}, nextBackupTimeStamp{0};
    SettingField<Text> isLegalHoldEnabled;
    SettingField<std::optional<std::filesystem::path>> syncedFilesPathHandle;
    SettingField<Text> isNoUi{Text("")};
    // The user settings file when it exists but did not load at start (absent
    // when it loaded or is missing).
    SettingField<Text> unreadableUserSettings;
};

SettingFields& fields();

}  // namespace settings

class SettingHelper {
    using F = settings::SettingFields;
    static F& f() { return settings::fields(); }
    // Reads or writes a field under the class-wide lock.
    template <class T>
    static auto locked(const T& field) {
        std::lock_guard lock(classLock());
        return field.get();
    }
    template <class T, class V>
    static void lockedSet(T& field, V value) {
        std::lock_guard lock(classLock());
        field.set(std::move(value));
    }

  public:
    SettingHelper() = delete;

    static constexpr const char* NULL_STRING = "null";
    static constexpr const char* TRUE_STRING = "true";
    static constexpr const char* FALSE_STRING = "false";

    // The class-wide lock: commits and the locked accessors below.
    static std::recursive_mutex& classLock();

    // Puts every field back to its value at class initialisation. Only while
    // no other thread uses the facade (a test's start).
    static void restoreInitialValues();

    // ---- Folder roots and paths --------------------------------------------
    static Text getUserHome() { return f().userHome.get(); }
    static void setUserHome(Text v) { f().userHome.set(std::move(v)); }
    static Text getCorvanaBaseAppDataFolderUrl() { return f().corvanaBaseAppDataFolderUrl.get(); }
    static void setCorvanaBaseAppDataFolderUrl(Text v) { f().corvanaBaseAppDataFolderUrl.set(std::move(v)); }
    static Text getCorvanaQuillonAppDataFolderUrl() { return f().corvanaQuillonAppDataFolderUrl.get(); }
    static void setCorvanaQuillonAppDataFolderUrl(Text v) { f().corvanaQuillonAppDataFolderUrl.set(std::move(v)); }
    static Text getBaseDBUrl() { return f().baseDBUrl.get(); }
    static void setBaseDBUrl(Text v) { f().baseDBUrl.set(std::move(v)); }
    static Text getCorvanaScriptsFolder() { return f().corvanaScriptsFolder.get(); }
    static void setCorvanaScriptsFolder(Text v) { f().corvanaScriptsFolder.set(std::move(v)); }
    static Text getCorvanaVshadowPath() { return f().corvanaVshadowPath.get(); }
    static void setCorvanaVshadowPath(Text v) { f().corvanaVshadowPath.set(std::move(v)); }
    static Text getSnapFolderPath() { return f().snapFolderPath.get(); }
    static void setSnapFolderPath(Text v) { f().snapFolderPath.set(std::move(v)); }
    static Text getKeystorePath() { return f().keystorePath.get(); }
    static void setKeystorePath(Text v) { f().keystorePath.set(std::move(v)); }
    static Text getIconPath() { return f().iconPath.get(); }
    static void setIconPath(Text v) { f().iconPath.set(std::move(v)); }
    static Text getActivityDBUrl() { return f().activityDBUrl.get(); }
    static void setActivityDBUrl(Text v) { f().activityDBUrl.set(std::move(v)); }
    static Text getFolderDBUrl() { return f().folderDBUrl.get(); }
    static void setFolderDBUrl(Text v) { f().folderDBUrl.set(std::move(v)); }
    static Text getSyncedFilesDBUrl() { return f().syncedFilesDBUrl.get(); }
    static void setSyncedFilesDBUrl(Text v) { f().syncedFilesDBUrl.set(std::move(v)); }
    static Text getImageTableHistoryDBUrl() { return f().imageTableHistoryDBUrl.get(); }
    static void setImageTableHistoryDBUrl(Text v) { f().imageTableHistoryDBUrl.set(std::move(v)); }
    static Text getDownloadTableDBUrl() { return f().downloadTableDBUrl.get(); }
    static void setDownloadTableDBUrl(Text v) { f().downloadTableDBUrl.set(std::move(v)); }
    static Text getBackUpDbUrl() { return locked(f().backUpDbUrl); }
    static void setBackUpDbUrl(Text v) { lockedSet(f().backUpDbUrl, std::move(v)); }
    static Text getMediaDbUrl() { return locked(f().mediaDbUrl); }
    static void setMediaDbUrl(Text v) { lockedSet(f().mediaDbUrl, std::move(v)); }
    static Text getUploadTableDBUrl() { return f().uploadTableDBUrl.get(); }
    static void setUploadTableDBUrl(Text v) { f().uploadTableDBUrl.set(std::move(v)); }
    static Text getDodTableDBUrl() { return f().dodTableDBUrl.get(); }
    static void setDodTableDBUrl(Text v) { f().dodTableDBUrl.set(std::move(v)); }
    static Text getBackUpCrawlDbUrl() { return f().backUpCrawlDbUrl.get(); }
    static void setBackUpCrawlDbUrl(Text v) { f().backUpCrawlDbUrl.set(std::move(v)); }
    static Text getSyncdburl() { return f().syncDbUrl.get(); }
    static void setSyncDbUrl(Text v) { f().syncDbUrl.set(std::move(v)); }
    static Text getSharedPreferencesUrl() { return f().sharedPreferencesUrl.get(); }
    static void setSharedPreferencesUrl(Text v) { f().sharedPreferencesUrl.set(std::move(v)); }
    static Text getIpSettingsUrl() { return f().ipSettingsUrl.get(); }
    static void setIpSettingsUrl(Text v) { f().ipSettingsUrl.set(std::move(v)); }
    static Text getTokenFileUrl() { return locked(f().tokenFileUrl); }
    static void setTokenFileUrl(Text v) { lockedSet(f().tokenFileUrl, std::move(v)); }
    static Text getUpdateDownloadURL() { return f().updateDownloadURL.get(); }
    static void setUpdateDownloadURL(Text v) { f().updateDownloadURL.set(std::move(v)); }
    static Text getUiLockUrl() { return f().uiLockUrl.get(); }
    static void setUiLockUrl(Text v) { f().uiLockUrl.set(std::move(v)); }
    static Text getMainLockUrl() { return f().mainLockUrl.get(); }
    static void setMainLockUrl(Text v) { f().mainLockUrl.set(std::move(v)); }
    static Text getUserAppdataDir() { return f().userAppdataDir.get(); }
    static void setUserAppdataDir(Text v) { f().userAppdataDir.set(std::move(v)); }
    static Text getCorvanaTempUploadFolder() { return f().corvanaTempUploadFolder.get(); }
    static void setCorvanaTempUploadFolder(Text v) { f().corvanaTempUploadFolder.set(std::move(v)); }
    static Text getCorvanaTempDownloadFolder() { return f().corvanaTempDownloadFolder.get(); }
    static void setCorvanaTempDownloadFolder(Text v) { f().corvanaTempDownloadFolder.set(std::move(v)); }
    static Text getCrawlGzipFolder() { return f().crawlGzipFolder.get(); }
    static void setCrawlGzipFolder(Text v) { f().crawlGzipFolder.set(std::move(v)); }
    static Text getBaseChunkFolderUrl() { return f().baseChunkFolderUrl.get(); }
    static void setBaseChunkFolderUrl(Text v) { f().baseChunkFolderUrl.set(std::move(v)); }
    // The name sent to the server ("Linux(win)" here); decisions that depend
    // on the platform ask the platform layer, never this text.
    static Text getOsName() { return f().osName.get(); }
    static void setOsName(Text v) { f().osName.set(std::move(v)); }
    static Text getProductVersion() { return f().productVersion.get(); }
    static void setProductVersion(Text v) { f().productVersion.set(std::move(v)); }

    // ---- Account and device --------------------------------------------------
    static Text getCloudName() { return f().cloudName.get(); }
    static void setCloudName(Text v) { f().cloudName.set(std::move(v)); }
    static Text getUserName() { return f().userName.get(); }
    static void setUserName(Text v) { f().userName.set(std::move(v)); }
    static Text getDeviceName() { return f().deviceName.get(); }
    static void setDeviceName(Text v) { f().deviceName.set(std::move(v)); }
    static Text getDeviceUUId() { return f().deviceUUId.get(); }
    static void setDeviceUUId(Text v) { f().deviceUUId.set(std::move(v)); }
    static Text getRegristrationID() { return f().regristrationID.get(); }
    static void setRegristrationID(Text v) { f().regristrationID.set(std::move(v)); }
    static Text getCorvanaSyncFolder() { return f().corvanaSyncFolder.get(); }
    static void setCorvanaSyncFolder(Text v) { f().corvanaSyncFolder.set(std::move(v)); }
    static Text getMediaUserName() { return f().mediaUserName.get(); }
    static void setMediaUserName(Text v) { f().mediaUserName.set(std::move(v)); }
    static Text getMediaPassword() { return f().mediaPassword.get(); }
    static void setMediaPassword(Text v);  // also masks the password in the logs
    static Text getWebdevDrive() { return f().webdevDrive.get(); }
    // Logs "Selected webdevDriveLetter: " and the drive, then stores it.
    static void setWebdevDrive(Text drive);
    static Text getRestoreEnabled() { return f().restoreEnabled.get(); }
    static void setRestoreEnabled(Text v) { f().restoreEnabled.set(std::move(v)); }
    static Text getIsExternalStorageSelected() { return f().isExternalStorageSelected.get(); }
    static void setIsExternalStorageSelected(Text v) { f().isExternalStorageSelected.set(std::move(v)); }
    static Text getIsEnableBackupPolicy() { return f().isEnableBackupPolicy.get(); }
    static void setIsEnableBackupPolicy(Text v) { f().isEnableBackupPolicy.set(std::move(v)); }
    static std::int32_t getUiVersion() { return f().uiVersion.get(); }
    static void setUiVersion(std::int32_t v) { f().uiVersion.set(v); }

    // ---- Cloud address -------------------------------------------------------
    static Text getLocalIpAddress() { return f().localIpAddress.get(); }
    static void setLocalIpAddress(Text v) { f().localIpAddress.set(std::move(v)); }
    static Text getPublicIpAddress() { return f().publicIpAddress.get(); }
    static void setPublicIpAddress(Text v) { f().publicIpAddress.set(std::move(v)); }
    static Text getGaeLocalIpAddress() { return f().gaeLocalIpAddress.get(); }
    static void setGaeLocalIpAddress(Text v) { f().gaeLocalIpAddress.set(std::move(v)); }
    static Text getCurrentCloudIpAddress() { return f().currentCloudIpAddress.get(); }
    static void setCurrentCloudIpAddress(Text v) { f().currentCloudIpAddress.set(std::move(v)); }
    static Text getHttpPort() { return f().httpPort.get(); }
    static void setHttpPort(Text v) { f().httpPort.set(std::move(v)); }
    static Text getHttpsPort() { return f().httpsPort.get(); }
    static void setHttpsPort(Text v) { f().httpsPort.set(std::move(v)); }
    static Text getCurrentHttpsPort() { return f().currentHttpsPort.get(); }
    static void setCurrentHttpsPort(Text v) { f().currentHttpsPort.set(std::move(v)); }
    static Text getSyncUploadIpAddress() { return f().syncUploadIpAddress.get(); }
    static void setSyncUploadIpAddress(Text v) { f().syncUploadIpAddress.set(std::move(v)); }

    // ---- Preferences (committed value and pending copy) ----------------------
    static bool isEnableQuillon() { return f().enableQuillon.get(); }
    static void setEnableQuillon(bool v) { f().enableQuillon.set(v); }
    static bool isTempEnableQuillon() { return f().tempEnableQuillon.get(); }
    static void setTempEnableQuillon(bool v) { f().tempEnableQuillon.set(v); }
    static bool isEnableAutomaticBackUp() { return locked(f().enableAutomaticBackUp); }
    static void setEnableAutomaticBackUp(bool v) { f().enableAutomaticBackUp.set(v); }
    static bool isTempEnableAutomaticBackUp() { return locked(f().tempEnableAutomaticBackUp); }
    static void setTempEnableAutomaticBackUp(bool v) { lockedSet(f().tempEnableAutomaticBackUp, v); }
    static std::int32_t getBackUpIntervalInMins() { return locked(f().backUpIntervalInMins); }
    static void setBackUpIntervalInMins(std::int32_t v) { f().backUpIntervalInMins.set(v); }
    static std::int32_t getTempBackUpIntervalInMins() { return f().tempBackUpIntervalInMins.get(); }
    static void setTempBackUpIntervalInMins(std::int32_t v) { lockedSet(f().tempBackUpIntervalInMins, v); }
    static std::int32_t getCheckOssoryForUpdateTimerInMins() { return f().checkOssoryForUpdateTimerInMins.get(); }
    static void setCheckOssoryForUpdateTimerInMins(std::int32_t v) { f().checkOssoryForUpdateTimerInMins.set(v); }
    static std::int32_t getTempCheckOssoryForUpdateTimerInMins() {
        return f().tempCheckOssoryForUpdateTimerInMins.get();
    }
    static void setTempCheckOssoryForUpdateTimerInMins(std::int32_t v) {
        f().tempCheckOssoryForUpdateTimerInMins.set(v);
    }
    static bool isEnableMusicMediaSync() { return f().enableMusicMediaSync.get(); }
    static void setEnableMusicMediaSync(bool v) { f().enableMusicMediaSync.set(v); }
    static bool isTempEnableMusicMediaSync() { return f().tempEnableMusicMediaSync.get(); }
    static void setTempEnableMusicMediaSync(bool v) { f().tempEnableMusicMediaSync.set(v); }
    static bool isEnablePicturesMediaSync() { return f().enablePicturesMediaSync.get(); }
    static void setEnablePicturesMediaSync(bool v) { f().enablePicturesMediaSync.set(v); }
    static bool isTempEnablePicturesMediaSync() { return f().tempEnablePicturesMediaSync.get(); }
    static void setTempEnablePicturesMediaSync(bool v) { f().tempEnablePicturesMediaSync.set(v); }
    static bool isEnableVideosMediaSync() { return f().enableVideosMediaSync.get(); }
    static void setEnableVideosMediaSync(bool v) { f().enableVideosMediaSync.set(v); }
    static bool isTempEnableVideosMediaSync() { return f().tempEnableVideosMediaSync.get(); }
    static void setTempEnableVideosMediaSync(bool v) { f().tempEnableVideosMediaSync.set(v); }
    static bool isMediaHubEnabled() { return f().mediaHubEnabled.get(); }
    static void setMediaHubEnabled(bool v) { f().mediaHubEnabled.set(v); }

    // ---- Derived from the server policies ------------------------------------
    static Text getBackupCrawlLimit() { return f().backupCrawlLimit.get(); }
    static void setBackupCrawlLimit(Text v) { f().backupCrawlLimit.set(std::move(v)); }
    static Text getIsStatisticsEnabled() { return f().isStatisticsEnabled.get(); }
    static void setIsStatisticsEnabled(Text v) { f().isStatisticsEnabled.set(std::move(v)); }
    static std::int32_t getStatisticsRefreshIntervalInMins() { return f().statisticsRefreshIntervalInMins.get(); }
    static void setStatisticsRefreshIntervalInMins(std::int32_t v) { f().statisticsRefreshIntervalInMins.set(v); }
    static std::int32_t getTempPolicyRefreshIntervalInMins() { return f().tempPolicyRefreshIntervalInMins.get(); }
    static void setTempPolicyRefreshIntervalInMins(std::int32_t v) { f().tempPolicyRefreshIntervalInMins.set(v); }
    static std::int32_t getPolicySyncInterval() { return f().policySyncInterval.get(); }
    static void setPolicySyncInterval(std::int32_t v) { f().policySyncInterval.set(v); }
    static std::int32_t getMaxVersionsToKeep() { return f().maxVersionsToKeep.get(); }
    static void setMaxVersionsToKeep(std::int32_t v) { f().maxVersionsToKeep.set(v); }
    static Text getIsVssEnabled() { return f().isVssEnabled.get(); }
    static void setIsVssEnabled(Text v) { f().isVssEnabled.set(std::move(v)); }
    static bool isDCMEnabled() { return f().isDCMEnabled.get(); }
    static void setDCMEnabled(bool v) { f().isDCMEnabled.set(v); }

    // ---- Run state -----------------------------------------------------------
    static bool isDeviceBlocked() { return locked(f().deviceBlocked); }
    static void setDeviceBlocked(bool v) { lockedSet(f().deviceBlocked, v); }
    static bool isErrorOccuredDuringSync() { return f().errorOccuredDuringSync.get(); }
    static void setErrorOccuredDuringSync(bool v) { f().errorOccuredDuringSync.set(v); }
    static std::int64_t getLastSuccessfulBackup() { return f().lastSuccessfulBackup.get(); }
    static void setLastSuccessfulBackup(std::int64_t v) { f().lastSuccessfulBackup.set(v); }
    // Lists and sets are handed out as copies; a caller that changes one
    // stores it back with the setter.
    static StringList getBackedUpFoldersList() { return f().backedUpFoldersList.get(); }
    static void saveBackedUpFodlersList(StringList v) { f().backedUpFoldersList.set(std::move(v)); }
    static std::set<std::string> getBackupFolderTOsExistingFolderPaths() {
        return f().backupFolderTOsExistingFolderPathsHolder.get();
    }
    static void setBackupFolderTOsExistingFolderPaths(std::set<std::string> v) {
        f().backupFolderTOsExistingFolderPathsHolder.set(std::move(v));
    }
    static bool isAddPreConfiguredFoldersForBackup() { return f().addPreConfiguredFoldersForBackup.get(); }
    static void setAddPreConfiguredFoldersForBackup() { f().addPreConfiguredFoldersForBackup.set(true); }
    static StringList getBackupPolicyFoldersList() { return f().backupPolicyFoldersList.get(); }
    static void setBackupPolicyFoldersList(StringList v) { f().backupPolicyFoldersList.set(std::move(v)); }
    static std::int64_t getUserMaxStorageLimit() { return f().userMaxStorageLimit.get(); }
    static void setUserMaxStorageLimit(std::int64_t v) { f().userMaxStorageLimit.set(v); }
    static std::int64_t getNextBackupTimeStamp() { return f().nextBackupTimeStamp.get(); }
    static void setNextBackupTimeStamp(std::int64_t v) { f().nextBackupTimeStamp.set(v); }
    static Text getIsLegalHoldEnabled() { return f().isLegalHoldEnabled.get(); }
    static void setIsLegalHoldEnabled(Text v) { f().isLegalHoldEnabled.set(std::move(v)); }
    static std::optional<std::filesystem::path> getSyncedFilesPathHandle() { return f().syncedFilesPathHandle.get(); }
    static void setSyncedFilesPathHandle(std::optional<std::filesystem::path> v) {
        f().syncedFilesPathHandle.set(std::move(v));
    }
    static Text getIsNoUi() { return f().isNoUi.get(); }
    static void setIsNoUi(Text v) { f().isNoUi.set(std::move(v)); }
    // Set by the settings start when the user settings file exists but does
    // not load: the device is not registered, yet its local state is not a
    // fresh profile's and stays until a new registration replaces it.
    static Text getUnreadableUserSettings() { return locked(f().unreadableUserSettings); }
    static void setUnreadableUserSettings(Text v) { lockedSet(f().unreadableUserSettings, std::move(v)); }

    // ---- Folders ---------------------------------------------------------------
    // Creates the agent's own start-up folders in order: the database folder,
    // product/settings and the updates folder. An existing entry counts as
    // present (a file too, and a folder whose name differs only in letter
    // case). True when all are present afterwards; a failure does not stop
    // the others.
    static bool createFolders();
    // Creates the user's folders the agent works with, once the device is
    // registered: the sync folder, then home/Music, home/Pictures and
    // home/videos. A sync folder that is missing although it was synced
    // before (its record is in the database folder) is not made again empty:
    // the sync run tells the user. Present entries count as for
    // createFolders; true when all are present afterwards.
    static bool createUserFolders();
    // True when an entry of that path exists (in any letter case) or the
    // folder was created together with its missing parents.
    static bool createFolder(const std::string& path);
    // The first IPv4 address of a network interface that is up and not the
    // loopback; "localhost" when there is none.
    static std::string getSystemIP();

    // ---- Token file ------------------------------------------------------------
    // Replaces the token file with the encrypted token (UTF-8). Failures are
    // logged, not raised; a failed write leaves the previous file as it was.
    static void createTokenFile(const std::string& token);
    // The stored token; absent (and nothing logged) when there is no file,
    // absent with a log line when it cannot be read or decrypted.
    static Text readTokenFromFile();
    static void deleteTokenFile();

    // ---- User and address settings ---------------------------------------------
    static bool readCommonDetails();
    // Applies a map read from the user settings file to the fields (the
    // loading rules); false when it has no "cloud_name" entry or a value
    // breaks a rule (fields set before that keep their new values).
    static bool loadCommonDetails(const std::map<std::string, Text>& map);
    static bool readIpSettings();
    static bool readFromSharedPreferences();
    static bool applychangesForCommonDetails();
    static bool applyChangesForIpSettings();
    static bool applyChangesToSharedPreferences(bool alsoCommonDetails);
    static bool resetCommonSettings();
    // Loads the values a reset writes into the fields without writing the
    // file (an unreadable file is kept as it is).
    static bool loadCommonResetValues();
    static bool resetIpSettings();
    static bool resetSharedPreferences();
    static void refresh();

    // ---- Marker files for the file-manager extension ----------------------------
    // Writes "CorvanaFolderPath.txt", no line end: the folder that holds the
    // sync folder "<folder>/Corvana" (the field names the sync folder itself;
    // one trailing separator is removed from it), or nothing when the sync
    // folder has another name. Throws std::system_error.
    static void createCorvanaPathFile();
    // Also deletes the menu's click markers ("fileClickedIn.txt",
    // "backGrndClickedIn.txt").
    static void deleteCorvanaFolderPathTempFile();
    static std::string createUserValidityFilePath();
    static std::string createUserNotValidFilePath();
    static std::string getSyncedFilesPath();
    static void deleteUserValidityFilePath();
    static void deleteNotSyncedFile();

    // ---- Local database ----------------------------------------------------------
    // The database folder and the eleven database files at the paths held here
    // (an absent path gives an empty one).
    static DatabaseFiles databaseFiles();
    // Creates the tables of every database file, and runs the column
    // migrations, on the files at the paths held here. Without a database
    // folder (the start has not run) they log and do nothing.
    static void initiateAndCreateDatabases();
    static void alterTables();

    // ---- Lookups in the backup policy and the run history ------------------------
    // The policy row that applies is that of the policy the agent applies now
    // (the last row of that group name), or the first row while no policy has
    // been applied. Failures are logged by the database layer and give the
    // default; nothing is raised.
    //
    // The crawl limit of that row as stored, absent when it holds none; ""
    // when no row applies.
    static Text loadBackupCrawlLimit();
    // The statistics-collector flag of that row as stored (may be absent);
    // "false" when no row applies.
    static Text loadStatisticsEnabled();
    // The shadow-copy flag of that row; "false" when no row applies or the row
    // holds none.
    static std::string loadIsVssEnabled();
    // The part size of that row (`chunkSize`, MiB); 0 when no row applies.
    static std::int32_t loadBackupChunkSize();
    // The time (ms since 1970) of the newest finished sync run; 0 when none.
    static std::int64_t loadLastSuccessfulCrawl();
    // The time stamp of the newest finished backup run; 0 when none or when
    // it is not a decimal number.
    static std::int64_t loadLastSuccessfullBackup();

    // ---- Cloud-address refresh ----------------------------------------------------
    // Asks the cloud-address lookup for the current addresses and commits them;
    // falls back to the nearest storage vault. Throws CrawlAdapterException
    // "Http Exception occurred,probrably no internet connection" when neither
    // is possible; the lookup's own failures pass through.
    static void checkAndUpdateIpAddress();
    // The lookup and the vault choice used by checkAndUpdateIpAddress (the
    // agent's start-up sets them; tests set fakes).
    static void setCloudAddressServices(CloudAddressLookupFactory lookup, std::shared_ptr<VaultChooser> vaults);

    // The settings folder: product folder + "settings".
    static std::string settingsFolder();
};

}  // namespace quillon
