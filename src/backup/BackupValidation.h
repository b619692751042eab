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
#include <memory>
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

// Where a validation keeps what the server answered. The backup run keeps
// the dedup pairs in Dedup_Table; the earlier backup path keeps its image
// table (BKIT) in step with each group instead.
class ValidationStore {
  public:
    virtual ~ValidationStore() = default;
    // The dedup pairs of one answer.
    virtual void dedupsAnswered(const std::vector<DedupTO>& dedups) = 0;
    // One group's answer: the files the server already stores, and the
    // deleted files the group sent. May raise to end the validation.
    virtual void groupAnswered(const std::vector<BackupTO>& notToAdd, const std::vector<BackupTO>& deletedSent) = 0;
};

class BackupValidation {
  public:
    static constexpr std::int32_t DEFAULT_CRAWL_LIMIT = 500;
    static constexpr std::int32_t STATUS_ROUNDS = 4;
    static constexpr std::int64_t FIRST_STATUS_WAIT_MS = 60000;

    // `job` receives the deviceBlocked and sessionExpired flags and its stop
    // token cuts the waits short. The crawl limit comes from the setting
    // backupCrawlLimit (500 when it is not a number).
    BackupValidation(BaseJob& job, BackupAdapter& adapter, NewBackupImageDAOImpl& imageDao);
    // The same keeping the answers in `store`.
    BackupValidation(BaseJob& job, BackupAdapter& adapter, ValidationStore& store);
    ~BackupValidation();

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
    // The request's "complete-backup" flag (the backup run's groups never
    // are the complete list; the earlier path sends isFirstTimeCrawl).
    bool completeBackup = false;
    std::vector<DedupTO> dedupToSet;

    // The cloud-address refresh of every retry round (the settings' refresh
    // unless a test replaces it).
    std::function<void()> refreshAddress;

  private:
    BackupValidation(BaseJob& job, BackupAdapter& adapter, std::unique_ptr<ValidationStore> store);
    class Groups;
    BackupStatusElement requestStatus();
    std::optional<BackupStatusElement> retryBackupStatusUsingUpdatedIp();
    void sendGroup(const std::vector<BackupTO>& added, const std::vector<BackupTO>& deleted,
                   std::vector<BackupTO>& removeList);

    BaseJob& job_;
    BackupAdapter& adapter_;
    std::unique_ptr<ValidationStore> ownStore_;
    ValidationStore& store_;
};

}  // namespace quillon
