/*
 * Holds the process-wide state of sync, transfers and backup, and turns the sync status into the
 * text shown for it. The main and minor status, the two count texts and the names of the files in
 * transfer share lock_; the other fields are atomics or Guarded values. Writers store a status
 * pair in one step, and getCurrentStatus copies the pair before statusText maps it. Each field has
 * a start value, so readers need not wait for a first write.
 */
#include "model/NotificationHelper.h"

#include "model/PropertyHelper.h"

namespace quillon {

namespace {

constexpr const char* STATUS_SCANNING = "Scanning Folders";
constexpr const char* STATUS_SYNCING = "Syncing";
constexpr const char* STATUS_UPLOADING_DOWNLOADING = "Uploading/Downloading";
constexpr const char* STATUS_MEDIA_UPLOADING = "Uploading Media";
constexpr const char* STATUS_SESSIONEXPIRED = "Login Credentials Expired";
constexpr const char* STATUS_DEVICE_BLOCKED = "Device Blocked";
constexpr const char* STATUS_FAILED = "Sync Failed";
constexpr const char* STATUS_SPACE_LIMIT_EXCEEDED = "Cloud Space limit reached";

// The two white-label texts, copied once when the holder is first used.
const std::string& cloudUnreachableText() {
    // The copy is made on the first call, so PropertyHelper must have its values by then; resetAll
    // does not renew it.
    static const std::string text = PropertyHelper::values().STATUS_CLOUD_UNREACHABLE;
    return text;
}
const std::string& finishedText() {
    static const std::string text = PropertyHelper::values().STATUS_FINISHED_SYNC;
    return text;
}

}  // namespace

// The main status picks the table, so one minor code can read differently: 10 gives "Cloud Space
// limit reached" when idle but "Syncing" otherwise. Any main value other than 100 is treated as
// active. Uses no lock, only its arguments.
std::string NotificationHelper::statusText(int mainStatus, int minorStatus) {
    if (mainStatus == MAIN_STATUS_QUILLON_IDLE) {
        switch (minorStatus) {
            // Code 0 is also STATUS_BACKUP_UNAUTHORIZED_ERROR, so that reads "Sync Failed" too; a
            // case label of its own would be a duplicate and not compile.
            case STATUS_UNKOWN_ERROR:
            case STATUS_NETWORK_ERROR:
            case STATUS_CLIENT_ERROR:
            case STATUS_DATABASE_ERROR:
                return STATUS_FAILED;
            case STATUS_CONNECTION_ERROR:
                return cloudUnreachableText();
            case STATUS_SPACELIMIT:
                return STATUS_SPACE_LIMIT_EXCEEDED;
            case STATUS_QUILLON_DEVICE_BLOCKED:
                return STATUS_DEVICE_BLOCKED;
            case STATUS_QUILLON_SESSIONEXPIRED:
                return STATUS_SESSIONEXPIRED;
            // Includes the start pair (100, 6): before any sync has run, and after resetAll, the
            // finished text is shown.
            default:
                return finishedText();
        }
    }
    switch (minorStatus) {
        case STATUS_QUILLON_STARTED:
        case STATUS_QUILLON_SCANNING:
            return STATUS_SCANNING;
        case STATUS_QUILLON_UPLOADING:
            return STATUS_UPLOADING_DOWNLOADING;
        case STATUS_QUILLON_MEDIA_UPLOADING:
            return STATUS_MEDIA_UPLOADING;
        // Error codes end here as well: an active run with minor code 2 still reads "Syncing", and
        // the failure text appears only once the main status is idle.
        default:
            return STATUS_SYNCING;
    }
}

std::string NotificationHelper::getCurrentStatus() {
    // Takes both halves under one lock, which is released again before the mapping.
    auto [main, minor] = getStatusPair();
    return statusText(main, minor);
}

std::pair<int, int> NotificationHelper::getStatusPair() {
    std::lock_guard lock(lock_);
    return {mainStatus_, minorStatus_};
}

void NotificationHelper::setCurrentStatus(MinorStatus minor, MainStatus main) {
    std::lock_guard lock(lock_);
    minorStatus_ = minor.value;
    mainStatus_ = main.value;
}

void NotificationHelper::setCurrentStatus(MainStatus main, MinorStatus minor) {
    // Only swaps the arguments. It must not take lock_ itself, because the other overload does and
    // a std::mutex cannot be locked twice by one thread.
    setCurrentStatus(minor, main);
}

// Calling this and then getCurrentActivityState may return halves of two different updates; use
// getStatusPair when both matter.
int NotificationHelper::getMainStatus() {
    std::lock_guard lock(lock_);
    return mainStatus_;
}

int NotificationHelper::getCurrentActivityState() {
    std::lock_guard lock(lock_);
    return minorStatus_;
}

// Leaves the main status alone, so the text may not follow the new code: setting 8 while idle
// still shows the finished text.
void NotificationHelper::setCurrentActivityState(int minorStatus) {
    std::lock_guard lock(lock_);
    minorStatus_ = minorStatus;
}

std::string NotificationHelper::getUploadCount() {
    std::lock_guard lock(lock_);
    return uploadCount_;
}
void NotificationHelper::setUploadCount(std::string v) {
    std::lock_guard lock(lock_);
    // The parameter is already the caller's copy, so the lock covers just a move.
    uploadCount_ = std::move(v);
}
std::string NotificationHelper::getDowloadCount() {
    std::lock_guard lock(lock_);
    return dowloadCount_;
}
void NotificationHelper::setDowloadCount(std::string v) {
    std::lock_guard lock(lock_);
    dowloadCount_ = std::move(v);
}
Text NotificationHelper::getFileBeingUploaded() {
    std::lock_guard lock(lock_);
    return fileBeingUploaded_;
}
// An absent value clears the name when no upload is under way.
void NotificationHelper::setFileBeingUploaded(Text v) {
    std::lock_guard lock(lock_);
    fileBeingUploaded_ = std::move(v);
}
Text NotificationHelper::getFileBeingDownloaded() {
    std::lock_guard lock(lock_);
    return fileBeingDownloaded_;
}
void NotificationHelper::setFileBeingDownloaded(Text v) {
    std::lock_guard lock(lock_);
    fileBeingDownloaded_ = std::move(v);
}

// Not one atomic step: the first six fields change together, the rest one after another, so a
// concurrent reader can see old and new values mixed. Call it while no sync, backup or restore
// runs. A new field must be added here as well as given its initial value in the header.
void NotificationHelper::resetAll() {
    {
        std::lock_guard lock(lock_);
        mainStatus_ = MAIN_STATUS_QUILLON_IDLE;
        minorStatus_ = STATUS_QUILLON_STARTED;
        uploadCount_ = "0";
        dowloadCount_ = "0";
        fileBeingUploaded_.reset();
        fileBeingDownloaded_.reset();
    }
    // From here on each field does its own synchronising, so lock_ is already released.
    mediaFileBeingUploaded.set(std::nullopt);
    fileBeingBackedup.set(std::nullopt);
    fileBeingRestored.set(std::nullopt);
    currentCrawlTimeStamp.set(std::nullopt);
    totalUploadCount = 0;
    totalDownloadCount = 0;
    currentActivityId = 0;
    lastSyncTime = 0;
    noOfFilesToBeBackedUp = 0;
    totalBackupCount = 0;
    totalUploadSize = 0;
    totalSizeToBeUploaded = 0;
    backupRestartId = 0;
    // The start value is 1, not 0 as for the counters, matching the initialiser in the header.
    backupStatus = 1;
    // Pointers make the loop reset the fields themselves; a list of values would hold copies.
    for (Guarded<std::string>* t : {&serverBackupType, &syncFailureReason, &currentPolicyName, &currentContainerName,
                                    &scheduledContainerNames, &currentContainerType, &currentContainerJobId})
        t->set(std::string());
    cloudSpaceExceeded = false;
    // This is the flag BackupSlot takes. Clearing it while a run holds the slot would let a second
    // run start beside it.
    backUpStarted = false;
    showFileBeingRestored = false;
    isUpdateDialogueOpened = false;
    changeNextBackuplabel = false;
    policyRefreshStarted = false;
    syncPolicyRefreshStarted = false;
    successfulRestore = 0;
    restoreFinished = false;
    restoreStarted = false;
}

}  // namespace quillon
