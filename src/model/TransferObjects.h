#pragma once
// Transfer objects: the plain records that the engines, the database layer,
// the server requests and the windows hand to each other (a crawled file, a
// backup folder, a policy, an activity-history row, a gateway, a schedule, a
// registration answer).
//
// The records carry no behaviour beyond their fields. Their fields are public
// and ARE the accessors: read and write them directly (there are no getX/setX
// or isX functions). A record made without arguments has its texts and lists
// absent/empty, its numbers 0 and its flags false, except where a field says
// otherwise below.
//
// Equality and hashing exist only for the records that are kept in sets or
// compared by the engines: FileTO, BackupTO, MediaTO, BackupFolderTO,
// MediaFolderTO, GatewayTO and DunmereTO (std::hash specialisations at the end
// of this file, so they work as std::unordered_set keys).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "model/Text.h"

namespace quillon {

// A point in time that may be absent.
using DateTime = std::optional<std::chrono::system_clock::time_point>;

// The parsed registration answer of the server ("dev-reg-info").
struct DeviceRegistrationElement;

namespace fs {
class PartFolder;
}

// ---------------------------------------------------------------------------
// Files, parts and crawl records

// One part of a file split for upload.
struct ChunkFileTO {
    Text md5Checksum;  // lower-case hex MD5 of the part file
    Text fileId;
    Text fileName;  // name of the part file
    Text filePath;  // folder holding the parts, no trailing separator
    std::int64_t uploadedTimeStamp = 0;
    std::vector<std::string> chunkFileNames;  // names of all parts of the file, in upload order
};

// One file or folder entry (of the sync folder, or of a backup crawl).
struct FileTO {
    Text fileName;          // name without folder
    Text abstractFilePath;  // the entry's folder
    Text md5checksum;
    Text metaData;
    std::int64_t lastModifiedTimestamp = 0;  // milliseconds since 1970
    bool isFolder = false;
    bool isExists = false;
    Text miniCloudId;
    Text bkupStatus;
    Text backupId;
    std::int64_t fileSize = 0;  // bytes
    Text fileRevisionId;
    std::vector<ChunkFileTO> chunkFileList;  // the parts of a split file; empty for a file sent whole
};

// A file or folder to back up, with its gateway and restart number.
struct BackupTO : FileTO {
    bool baseFolder = false;
    Text clientData;  // the entry's full local path
    Text gatewayIP;
    std::int64_t restartId = 0;
    // The size (bytes), modification time (ms since 1970) and change time (ns
    // since 1970) of the content that md5checksum was computed from; the
    // upload sends a file whole only while they still match. Absent: not
    // recorded, not checked.
    std::optional<std::int64_t> digestFileSize;
    std::optional<std::int64_t> digestModifiedTime;
    std::optional<std::int64_t> digestChangeTime;
    // The bytes md5checksum was computed from, when the producer kept them
    // (small files), as the text of their section body (MIME Base64 lines):
    // the upload sends this instead of reading and encoding the file again.
    // Shared, never changed.
    std::shared_ptr<const std::string> digestBody;
    // The part folder of a split file, held open by the transfer that made
    // it: its parts are read, its part list written and it is removed
    // through it (fs::PartFolder). Absent for a file sent whole.
    std::shared_ptr<const fs::PartFolder> partFolder;
};

// A media file.
struct MediaTO : FileTO {
    bool baseFolder = false;
    Text clientData;
    Text mediaType;
    Text extension;
};

// A file or folder renamed in the sync folder.
struct RenamedTO {
    Text abstractFilePath;
    Text md5checksum;
    Text metaData;
    std::int64_t lastModifiedTimestamp = 0;
    bool isFolder = false;
    bool isExists = false;
    Text oldFileName;
    Text newfileName;
};

struct BackUpCrawlFileTO {
    Text fileName;
    Text completePath;
    std::int32_t id = 0;
    std::int64_t fileSize = 0;
    bool isFolder = false;
};

struct BackUpStatFileTO {
    Text filePath;
    Text fileName;
    std::int64_t size = 0;
    Text fileStatus;
    Text failedReason;
};

// What the walk of one backup folder found: every entry seen, and the entries
// changed since the last crawl.
struct BackupResultTO {
    std::unordered_set<std::filesystem::path> crawledFileList;
    std::unordered_set<std::filesystem::path> backupImageList;
};

// A checksum the server already stores, with its stored backup id.
struct DedupTO {
    Text md5Value;
    Text backupId;
};

struct CrawlDbTo {
    std::int64_t activityId = 0;
    Text imageTableName;
};

// ---------------------------------------------------------------------------
// Folders

struct BackupFolderTO {
    std::int32_t id = 0;
    Text folderPath;  // absolute path, drive letter first
    std::int64_t lastSyncTime = 0;
    Text createBy;
    Text policyName = "";
};

struct MediaFolderTO {
    std::int32_t id = 0;
    Text folderPath;
    Text mediaType;
    std::int64_t lastSyncTime = 0;
};

// ---------------------------------------------------------------------------
// Activity history and run status

struct ActivityTO {
    Text activityName;
    Text uploadCount;
    Text downloadCount;
    DateTime activityTimeStamp;
    std::int64_t activityID = 0;
    Text batchId;
};

struct BackupActivityTO {
    Text backupActivityStatus;
    Text backupUploadCount;
    Text backupActivityTimeStamp;
    std::int64_t backupActivityID = 0;
    Text batchId;
    Text batchStatus = "";
    std::int32_t failCode = 909;  // NETWORK_ERROR_WHILE_BKUP_CODE until the run sets it
    std::int64_t totalUploadSize = 0;
    std::int64_t restartID = 1;
    Text fullBackup;  // "true" or "false"
};

struct RestoreActivityTO {
    Text restoreBatchStatus = "";
    Text restoreBatchId;
    Text totalRestoreCount;
};

// The batch report of a backup or restore run. Holds the session token: never
// log it.
struct BackupOrRestoreStatusTo {
    Text status;
    Text ip;
    Text token;
    Text batchId;
    Text jobType;
    Text deviceName;
    Text deviceUUID;
    Text totalUploadedCount;
    Text crawlTimeStamp;
    std::int32_t totalCount = 0;
    std::int32_t errorCode = 0;
    std::int32_t crawlCount = 0;
    std::int64_t totalUploadSize = 0;
    bool isFullBackup = false;
    Text diskSpaceDetails;
    Text policyConfiguredFolders;
};

// One backup container of a policy (table CONTAINERS).
struct ContainerDetailsTo {
    Text policyname;
    Text containerLocation;
    Text containerName;
    Text containerType;
    Text groupName;
    Text containerPassword;  // as stored: sealed by the database layer; never logged
    Text containerPort;
    Text containerUserName;
    Text prevTimesamp;  // time of the container's last full backup, decimal milliseconds
};

struct ContainerBackupStatusTo {
    Text containerName;
    Text containerType;
    Text status;
    Text processId;
    std::int32_t currentStep = 0;
    Text totalSteps;
    Text backupJobType;
    Text backupSizeOnDiskInMB;
    Text startTime;
    Text endTime;
};

struct FullBackupInfoTO {
    Text policyGroupName;
    std::int64_t fullBackupStartDate = 0;
    bool isFullBackup = false;
};

// ---------------------------------------------------------------------------
// Policies and their parts

// The settings common to a backup and a sync policy.
struct PolicyTo {
    Text policyGroupName;
    std::int32_t maxVersions = 0;
    std::int32_t maxFileSize = 0;
    Text lastModifiedTime;
    std::int32_t pftSize = 0;  // split threshold, MiB
    Text pftEnabled;
    std::int32_t cpuUtilization = 0;
    std::int32_t policyRefreshInterval = 0;
    bool compressionEnabled = false;
    std::int32_t memoryUtilization = 0;
    std::int32_t chunkSize = 0;  // part size, MiB
    Text zantrexSelectionAlgorithm;
};

struct BackupPolicyTO : PolicyTo {
    Text osType;
    Text backupFolderpath;
    Text folderPath;
    std::int32_t statisticsRefreshInterval = 0;
    Text isStatisticsCollectorEnabled;
    Text crawlLimit;
    Text legalHoldEnabled;
    Text vssEnabled;
    Text backupSystemFilesEnabled;
    std::int32_t networkThrottleSpeed = 0;
};

struct SyncPolicyTo : PolicyTo {
    Text automaticSync;
    std::int32_t syncInterval = 0;
    std::int32_t networkThrottleSpeed = 0;
};

// An extension filter of a policy.
struct InclusionTO {
    Text filterName;
    Text extensionName;
    Text filterType;
    Text policyName = "";
};

struct ScheduleTO {
    Text scheduleName;
    Text startTime;
    Text dayArray;
    Text backupType;
    Text policyName = "";
    Text containerName = "";
};

// One callout script.
struct ScriptTo {
    Text scriptName;
    Text scriptType;
    std::vector<std::string> scriptArgs;
    Text scriptTimestamp = "";
};

struct ShareDetailsTo {
    Text isComplexPassword;
    Text policyName;
    Text expiryPeriod;
    Text isHighSecure;
    Text shareEnabled;
};

struct NWThrottlingTO {
    Text nwName;
    Text startTime;
    Text endTime;
    Text maxSpeed;
    Text uploadSpeed;
    Text downloadSpeed;
};

// A privacy gateway and its measured response time.
struct GatewayTO {
    Text gatewayName;
    Text type;
    std::int64_t hitTime = 0;
    Text policyName;
};

// A storage-vault server name and its measured response time.
struct DunmereTO {
    Text dunmereName;
    std::int64_t hitTime = 0;
};

struct MiniCloudTO {
    Text miniCloudId;
    Text miniCloudName;
};

struct CloudStorageTO {
    float totalSizeLimit = 0.0F;
    float consumedStorage = 0.0F;
};

// ---------------------------------------------------------------------------
// Server answers

// A compressed server answer with its status and the token header. Holds the
// session token: never log it.
struct GzipTO {
    std::vector<std::uint8_t> response;
    std::int32_t responseCode = 0;
    Text token;
};

// A plain server answer with the account flags of a registration answer.
// Holds the session token: never log it.
struct ResponseTO {
    Text response;
    std::int32_t responseCode = 0;
    Text token;
    Text syncEnabled;
    Text backupEnabled;
    Text serverBackupEnabled;
    Text isLDAPEnabled;
    Text restoreEnabled;
    Text cloudName;
    Text isDecoupled;
    Text isExternalStorageSelected;
    std::int32_t uiVersion = 1;
};

// The answer of a backup check request.
struct BackupCheckTO {
    BackupCheckTO(Text backupElementXml_, bool isConflict_, std::int32_t responseCode_)
        : backupElementXml(std::move(backupElementXml_)), isConflict(isConflict_), responseCode(responseCode_) {}

    Text backupElementXml;
    bool isConflict = false;
    std::int32_t responseCode = 0;
};

// The result of a device registration.
struct DeviceRegTo {
    DeviceRegTo(std::int32_t status_, std::shared_ptr<DeviceRegistrationElement> deviceRegistrationElement_,
                Text syncEnabled_, Text backupEnabled_, Text ldapEnabled_, Text deviceUUId_, Text restoreEnabled_,
                Text isDecoupled_, Text cloudName_, Text isExternalStorageSelected_, std::int32_t uiVersion_,
                Text serverBackupEnabled_)
        : deviceRegistrationElement(std::move(deviceRegistrationElement_)),
          status(status_),
          syncEnabled(std::move(syncEnabled_)),
          backupEnabled(std::move(backupEnabled_)),
          ldapEnabled(std::move(ldapEnabled_)),
          deviceUUId(std::move(deviceUUId_)),
          restoreEnabled(std::move(restoreEnabled_)),
          isDecoupled(std::move(isDecoupled_)),
          cloudName(std::move(cloudName_)),
          isExternalStorageSelected(std::move(isExternalStorageSelected_)),
          uiVersion(uiVersion_),
          serverBackupEnabled(std::move(serverBackupEnabled_)) {}

    std::shared_ptr<DeviceRegistrationElement> deviceRegistrationElement;
    std::int32_t status = 0;
    Text syncEnabled;
    Text backupEnabled;
    Text ldapEnabled;
    Text deviceUUId;
    Text restoreEnabled;
    Text isDecoupled;
    Text cloudName;
    Text isExternalStorageSelected;
    std::int32_t uiVersion = 0;
    Text serverBackupEnabled;
};

// The outcome of mapping or unmapping a network drive.
struct NetworkDriveTo {
    NetworkDriveTo(Text errorMessage_, bool status_) : errorMessage(std::move(errorMessage_)), status(status_) {}

    Text errorMessage;
    bool status = false;
};

// ---------------------------------------------------------------------------
// Restore listing

// A backed-up device, or a file or folder on it, as the restore window lists
// them. Made through DisplayTo.
struct DeviceTo {
    Text deviceId;
    Text deviceUid;
    Text deviceName;
    Text deviceOsType;
    Text fileName;
    Text filePath;
    Text isBaseFolder;
    Text folder;
    Text backupId;
    Text fileUserOwner;
    Text storagePlace;
    bool exists = false;
    Text userName;
    bool blocked = false;
    std::int64_t size = 0;  // 64-bit: a stored file over 2 GiB must not break the listing
    std::int64_t modifiedTime = 0;
};

struct DisplayTo : DeviceTo {
    Text displayName;
};

// ---------------------------------------------------------------------------
// Equality. Files are the same entry when folder, name, digest and folder flag
// agree; the other records by their one naming field.

bool operator==(const FileTO& a, const FileTO& b);
// A backup or media entry compares like a FileTO, folder included: two files
// of the same name and digest in different folders are different entries, and
// both must be backed up.
bool operator==(const BackupTO& a, const BackupTO& b);
bool operator==(const MediaTO& a, const MediaTO& b);
bool operator==(const BackupFolderTO& a, const BackupFolderTO& b);
bool operator==(const MediaFolderTO& a, const MediaFolderTO& b);
bool operator==(const GatewayTO& a, const GatewayTO& b);
bool operator==(const DunmereTO& a, const DunmereTO& b);

// Hash codes over the same fields as the equality above.
std::size_t hashValue(const FileTO& r);
std::size_t hashValue(const BackupTO& r);
std::size_t hashValue(const MediaTO& r);
std::size_t hashValue(const BackupFolderTO& r);
std::size_t hashValue(const MediaFolderTO& r);
std::size_t hashValue(const GatewayTO& r);
std::size_t hashValue(const DunmereTO& r);

// ---------------------------------------------------------------------------
// Text forms, for logs.

// "\n\t fileName\t\t<name>\n\t fileCompletePath\t\t<folder>\n\t isExists \t..."
// with "null" for absent texts.
std::string toString(const FileTO& f);
// "FileName: <name>, md5: <md5>" with "null" for absent values.
std::string toString(const ChunkFileTO& c);

}  // namespace quillon

template <>
struct std::hash<quillon::FileTO> {
    std::size_t operator()(const quillon::FileTO& r) const { return quillon::hashValue(r); }
};
template <>
struct std::hash<quillon::BackupTO> {
    std::size_t operator()(const quillon::BackupTO& r) const { return quillon::hashValue(r); }
};
template <>
struct std::hash<quillon::MediaTO> {
    std::size_t operator()(const quillon::MediaTO& r) const { return quillon::hashValue(r); }
};
template <>
struct std::hash<quillon::BackupFolderTO> {
    std::size_t operator()(const quillon::BackupFolderTO& r) const { return quillon::hashValue(r); }
};
template <>
struct std::hash<quillon::MediaFolderTO> {
    std::size_t operator()(const quillon::MediaFolderTO& r) const { return quillon::hashValue(r); }
};
template <>
struct std::hash<quillon::GatewayTO> {
    std::size_t operator()(const quillon::GatewayTO& r) const { return quillon::hashValue(r); }
};
template <>
struct std::hash<quillon::DunmereTO> {
    std::size_t operator()(const quillon::DunmereTO& r) const { return quillon::hashValue(r); }
};
