#pragma once
// The backup run's two exchanges with the cloud before an upload: the status
// of the previous backup (with its back-off over four rounds) and the
// validation of an incremental crawl's added and deleted files in groups,
// which learns the checksums the server already stores (the dedup list) and
// the files it does not want.
//
// Every attempt of a validation request says "complete-backup: false": a
// group is never the complete list.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/TransferObjects.h"
#include "model/elements/DeviceElements.h"
#include "model/elements/FileElements.h"
#include "model/xml/Gzip.h"

namespace quillon {

class BaseJob;
class BackupAdapter;
class NewBackupImageDAOImpl;
class NewBackUpCrawlDAOImpl;

class BackupValidation {
  public:
    static constexpr std::int32_t DEFAULT_CRAWL_LIMIT = 500;
    static constexpr std::int32_t STATUS_ROUNDS = 4;
    static constexpr std::int64_t FIRST_STATUS_WAIT_MS = 60000;

    // `job` receives the deviceBlocked and sessionExpired flags and its stop
    // token cuts the waits short. The crawl limit comes from the setting
    // backupCrawlLimit (500 when it is not a number).
    BackupValidation(BaseJob& job, BackupAdapter& adapter, NewBackupImageDAOImpl& imageDao);

    // The status of the previous backup; absent when no usable answer came
    // within the four rounds (or a stop ended the waits). Raises
    // CrawlAdapterException "Session Expired" (421) or " User Device Blocked"
    // (420) on the first answer.
    std::optional<BackupStatusElement> getStatusOfBackup();

    // Sends the added, then the deleted files in groups of crawlFileLimit and
    // a last request with what is left; stores the dedup pairs. The files the
    // server does not want leave `addedSet`; they are returned too. Raises
    // BaseException or CrawlAdapterException (the texts of the reply table).
    std::vector<BackupTO> chunkBackupFilesAndCallForUpload(std::vector<BackupTO>& addedSet,
                                                           const std::vector<BackupTO>& deletedSet);
    // The same with the crawl rows still to upload as the added files, read
    // from the crawl table page by page. Returns the remove list.
    std::vector<BackupTO> chunkCrawlRowsAndCallForUpload(NewBackUpCrawlDAOImpl& crawlDao,
                                                         const std::vector<BackupTO>& deletedSet);

    // One validation request and its reply: the files not to add.
    std::vector<BackupTO> sendWebRequest(const xml::Bytes& gzipBytes);
    // The retry on the other addresses of the cloud (local, public, public
    // with the HTTPS port); a 503 is handed back as it is. Saves the address
    // that answered.
    std::optional<GzipTO> retryUsingUpdatedIp(const xml::Bytes& gzipBytes, const std::optional<GzipTO>& previous);
    // One BackupElement per record.
    static void convertBackupTOListToBackupElementList(const std::vector<BackupTO>& records, FileEntries& elements);

    std::int32_t crawlFileLimit = DEFAULT_CRAWL_LIMIT;
    std::string currentIP;
    std::optional<int> currentPort;
    bool isFirstTimeCrawl = true;
    std::vector<DedupTO> dedupToSet;

    // The cloud-address refresh of every retry round (the settings' refresh
    // unless a test replaces it).
    std::function<void()> refreshAddress;

  private:
    class Groups;
    BackupStatusElement requestStatus();
    std::optional<BackupStatusElement> retryBackupStatusUsingUpdatedIp();
    void sendGroup(const std::vector<BackupTO>& added, const std::vector<BackupTO>& deleted,
                   std::vector<BackupTO>& removeList);

    BaseJob& job_;
    BackupAdapter& adapter_;
    NewBackupImageDAOImpl& imageDao_;
};

}  // namespace quillon
