#pragma once
// The agent's process-wide status holder: the sync activity's main status
// (idle or active) and minor status code with the text derived from them,
// the names and counters of the transfers in progress, the current backup's
// counters and identity, and the flags through which the scheduler, the tray,
// the command listener and the restore window see what is under way.
//
// Main and minor status are stored together under one lock, so no reader
// sees one without the other. Every other field is read and written whole
// (an atomic or a Guarded value); readers accept a value one update old.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "model/Guarded.h"
#include "model/Text.h"

namespace quillon {

// The two halves of a status are distinct types: (minor, main) and (main,
// minor) calls both exist in the code base, and a plain integer in the wrong
// place must not compile.
struct MainStatus {
    int value;
    explicit constexpr MainStatus(int v) : value(v) {}
};
struct MinorStatus {
    int value;
    explicit constexpr MinorStatus(int v) : value(v) {}
};

class NotificationHelper {
  public:
    NotificationHelper() = delete;

    static constexpr int STATUS_UNKOWN_ERROR = 0;
    static constexpr int STATUS_BACKUP_UNAUTHORIZED_ERROR = 0;
    static constexpr int STATUS_CONNECTION_ERROR = 1;
    static constexpr int STATUS_NETWORK_ERROR = 2;
    static constexpr int STATUS_CLIENT_ERROR = 3;
    static constexpr int STATUS_DATABASE_ERROR = 4;
    static constexpr int STATUS_QUILLON_STARTED = 6;
    static constexpr int STATUS_QUILLON_SCANNING = 7;
    static constexpr int STATUS_QUILLON_UPLOADING = 8;
    static constexpr int STATUS_QUILLON_DISABLED = 9;
    static constexpr int STATUS_SPACELIMIT = 10;
    static constexpr int STATUS_QUILLON_DEVICE_BLOCKED = 11;
    static constexpr int STATUS_QUILLON_SYNCSUCCESSFUL = 12;
    static constexpr int STATUS_QUILLON_SESSIONEXPIRED = 14;
    static constexpr int STATUS_QUILLON_MEDIA_UPLOADING = 15;
    static constexpr int MAIN_STATUS_QUILLON_IDLE = 100;
    static constexpr int MAIN_STATUS_QUILLON_ACTIVE = 101;

    // The status text of the current (main, minor) pair.
    static std::string getCurrentStatus();
    // The text for a pair (the mapping alone).
    static std::string statusText(int mainStatus, int minorStatus);

    static void setCurrentStatus(MinorStatus minor, MainStatus main);
    static void setCurrentStatus(MainStatus main, MinorStatus minor);
    static int getMainStatus();
    static int getCurrentActivityState();
    static void setCurrentActivityState(int minorStatus);
    // Both halves, read together.
    static std::pair<int, int> getStatusPair();  // (main, minor)

    static std::string getUploadCount();
    static void setUploadCount(std::string v);
    static std::string getDowloadCount();
    static void setDowloadCount(std::string v);
    static Text getFileBeingUploaded();
    static void setFileBeingUploaded(Text v);
    static Text getFileBeingDownloaded();
    static void setFileBeingDownloaded(Text v);

    static std::int64_t getLastSyncTime() { return lastSyncTime.load(); }
    static void setLastSyncTime(std::int64_t v) { lastSyncTime = v; }
    static std::int64_t getCurrentActivityId() { return currentActivityId.load(); }
    static void setCurrentActivityId(std::int64_t v) { currentActivityId = v; }
    static Text getCurrentCrawlTimeStamp() { return currentCrawlTimeStamp.get(); }
    static void setCurrentCrawlTimeStamp(Text v) { currentCrawlTimeStamp.set(std::move(v)); }
    static Text getMediaFileBeingUploaded() { return mediaFileBeingUploaded.get(); }
    static void setMediaFileBeingUploaded(Text v) { mediaFileBeingUploaded.set(std::move(v)); }
    static Text getFileBeingBackedup() { return fileBeingBackedup.get(); }
    static void setFileBeingBackedup(Text v) { fileBeingBackedup.set(std::move(v)); }
    static Text getFileBeingRestored() { return fileBeingRestored.get(); }
    static void setFileBeingRestored(Text v) { fileBeingRestored.set(std::move(v)); }
    static int getTotalUploadCount() { return totalUploadCount.load(); }
    static void setTotalUploadCount(int v) { totalUploadCount = v; }
    static int getTotalDownloadCount() { return totalDownloadCount.load(); }
    static void setTotalDownloadCount(int v) { totalDownloadCount = v; }
    static int getTotalBackupCount() { return totalBackupCount.load(); }
    static void setTotalBackupCount(int v) { totalBackupCount = v; }
    static std::int64_t getTotalUploadSize() { return totalUploadSize.load(); }
    static void setTotalUploadSize(std::int64_t v) { totalUploadSize = v; }
    static std::int64_t getTotalSizeToBeUploaded() { return totalSizeToBeUploaded.load(); }
    static void setTotalSizeToBeUploaded(std::int64_t v) { totalSizeToBeUploaded = v; }
    static int getNoOfFilesToBeBackedUp() { return noOfFilesToBeBackedUp.load(); }
    static void setNoOfFilesToBeBackedUp(int v) { noOfFilesToBeBackedUp = v; }
    static std::int64_t getBackupRestartId() { return backupRestartId.load(); }
    static void setBackupRestartId(std::int64_t v) { backupRestartId = v; }
    static int getBackupStatus() { return backupStatus.load(); }
    static void setBackupStatus(int v) { backupStatus = v; }
    // Why the last sync run refused to sync (empty when it did not): shown
    // with "Sync Failed" by the tray and the status page.
    static std::string getSyncFailureReason() { return syncFailureReason.get(); }
    static void setSyncFailureReason(std::string v) { syncFailureReason.set(std::move(v)); }
    static std::string getServerBackupType() { return serverBackupType.get(); }
    static void setServerBackupType(std::string v) { serverBackupType.set(std::move(v)); }
    static std::string getCurrentPolicyName() { return currentPolicyName.get(); }
    static void setCurrentPolicyName(std::string v) { currentPolicyName.set(std::move(v)); }
    static std::string getCurrentContainerName() { return currentContainerName.get(); }
    static void setCurrentContainerName(std::string v) { currentContainerName.set(std::move(v)); }
    static std::string getScheduledContainerNames() { return scheduledContainerNames.get(); }
    static void setScheduledContainerNames(std::string v) { scheduledContainerNames.set(std::move(v)); }
    static std::string getCurrentContainerType() { return currentContainerType.get(); }
    static void setCurrentContainerType(std::string v) { currentContainerType.set(std::move(v)); }
    static std::string getCurrentContainerJobId() { return currentContainerJobId.get(); }
    static void setCurrentContainerJobId(std::string v) { currentContainerJobId.set(std::move(v)); }
    static bool isBackUpStarted() { return backUpStarted.load(); }
    static void setBackUpStarted(bool v) { backUpStarted = v; }
    // Takes the backup run's mutual exclusion: true when backUpStarted was
    // false and is now true (one compare-and-exchange, so of two runs started
    // at once exactly one gets it).
    static bool tryStartBackUp() {
        bool expected = false;
        return backUpStarted.compare_exchange_strong(expected, true);
    }
    static bool isRestoreStarted() { return restoreStarted.load(); }
    static void setRestoreStarted(bool v) { restoreStarted = v; }
    static bool isShowFileBeingRestored() { return showFileBeingRestored.load(); }
    static void setShowFileBeingRestored(bool v) { showFileBeingRestored = v; }
    static bool isChangeNextBackuplabel() { return changeNextBackuplabel.load(); }
    static void setChangeNextBackuplabel(bool v) { changeNextBackuplabel = v; }

    // Public flags that callers read and write directly.
    static inline std::atomic<bool> cloudSpaceExceeded{false};
    static inline std::atomic<bool> backUpStarted{false};
    static inline std::atomic<bool> showFileBeingRestored{false};
    static inline std::atomic<bool> isUpdateDialogueOpened{false};
    static inline std::atomic<bool> changeNextBackuplabel{false};
    static inline std::atomic<bool> policyRefreshStarted{false};
    static inline std::atomic<bool> syncPolicyRefreshStarted{false};
    static inline std::atomic<int> successfulRestore{0};
    static inline std::atomic<bool> restoreFinished{false};
    static inline std::atomic<bool> restoreStarted{false};

    // Puts every field back to its value at start (tests, device reset).
    static void resetAll();

  private:
    static inline std::mutex lock_;
    static inline int mainStatus_ = MAIN_STATUS_QUILLON_IDLE;
    static inline int minorStatus_ = STATUS_QUILLON_STARTED;
    static inline std::string uploadCount_ = "0";
    static inline std::string dowloadCount_ = "0";
    static inline Text fileBeingUploaded_;
    static inline Text fileBeingDownloaded_;

    static inline Guarded<Text> mediaFileBeingUploaded;
    static inline Guarded<Text> fileBeingBackedup;
    static inline Guarded<Text> fileBeingRestored;
    static inline Guarded<Text> currentCrawlTimeStamp;
    static inline std::atomic<int> totalUploadCount{0};
    static inline std::atomic<int> totalDownloadCount{0};
    static inline std::atomic<std::int64_t> currentActivityId{0};
    static inline std::atomic<std::int64_t> lastSyncTime{0};
    static inline std::atomic<int> noOfFilesToBeBackedUp{0};
    static inline std::atomic<int> totalBackupCount{0};
    static inline std::atomic<std::int64_t> totalUploadSize{0};
    static inline std::atomic<std::int64_t> totalSizeToBeUploaded{0};
    static inline std::atomic<std::int64_t> backupRestartId{0};
    static inline std::atomic<int> backupStatus{1};
    static inline Guarded<std::string> serverBackupType{std::string()};
    static inline Guarded<std::string> syncFailureReason{std::string()};
    static inline Guarded<std::string> currentPolicyName{std::string()};
    static inline Guarded<std::string> currentContainerName{std::string()};
    static inline Guarded<std::string> scheduledContainerNames{std::string()};
    static inline Guarded<std::string> currentContainerType{std::string()};
    static inline Guarded<std::string> currentContainerJobId{std::string()};
};

// The backup run's slot (backUpStarted) held for one scope: taken by one
// compare-and-exchange on construction, given back on every way out of the
// scope when it was taken. Of two runs started at once exactly one holds it.
class BackupSlot {
  public:
    BackupSlot() : held_(NotificationHelper::tryStartBackUp()) {}
    ~BackupSlot() {
        if (held_) NotificationHelper::setBackUpStarted(false);
    }
    BackupSlot(const BackupSlot&) = delete;
    BackupSlot& operator=(const BackupSlot&) = delete;

    // True when this scope holds the slot; false when another run had it.
    explicit operator bool() const { return held_; }

  private:
    const bool held_;
};

}  // namespace quillon
