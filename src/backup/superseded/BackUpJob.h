#pragma once
// The earlier generation of the backup run, kept beside the live one
// (NewBackUpJob). Nothing in the agent starts it; the end-to-end driver runs
// it with one of the two earlier uploaders.
//
// One run: crawl the configured folders into CRAWLTABLE_, compare the crawl
// with the backup image BKIT, validate the added and deleted entries with the
// server in groups of the crawl limit (the image follows each group's
// answer), register a batch, hand the entries left to the subclass's
// uploader, then record the totals in the activity history, report the
// batch and send the per-file statistics of BKUP_STAT.
//
// Mutual exclusion: the backup slot (BackupSlot), held for the whole run.
//
// The crawl is the shared walk (BackupTreeWalk): links are never followed,
// a folder is never entered twice, the agent's left-overs go by the shared
// artefact rule. Its list reaches CRAWLTABLE_ whenever it holds more than
// CRAWL_LIMIT_FOR_DB_INSERT entries on entering or leaving a folder, and
// after each configured folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/ActivityHistoryDAO.h"
#include "db/BackUpFolderDAO.h"
#include "db/BackUpImageDAO.h"
#include "db/BackupStatisticsDAO.h"
#include "db/DatabaseFiles.h"
#include "model/BaseJob.h"
#include "model/TransferObjects.h"

namespace quillon {

class BackupAdapter;
class FilesBeSkippedAsPerPolicy;
class SupersededUpload;

class BackUpJob : public BaseJob {
  public:
    static constexpr std::size_t CRAWL_LIMIT_FOR_DB_INSERT = 5000;
    static constexpr std::int32_t DEFAULT_CRAWL_LIMIT = 500;

    // `files` and `adapter` default to the settings' databases and an adapter
    // for the settings' cloud and key store.
    explicit BackUpJob(bool manual, std::optional<DatabaseFiles> files = std::nullopt,
                       std::shared_ptr<BackupAdapter> adapter = nullptr);
    ~BackUpJob() override;

    void run() override;

    // The batch report; the batch id the server answers, "-1" on failure.
    Text backupBatchInitiated(const std::string& status, const Text& batchId, std::int32_t totalCount,
                              std::int32_t errorCode, std::int64_t totalUploadSize, const Text& uploadedCountText,
                              std::int32_t crawlCount);

    virtual void pauseBackup(bool userForced) = 0;
    virtual void scanFileSystemByType(const BackupFolderTO& folder) = 0;
    // Uploads the entries (folders included) and returns when the upload
    // has ended, with the status holder's totalBackupCount and
    // totalUploadSize current.
    virtual void startBackUpThread(const std::vector<BackupTO>& list, const std::vector<DedupTO>& dedupSet) = 0;
    virtual void updateSystrayImageAccordingToStage(const std::string& imagePath) = 0;

    // The setting backupCrawlLimit as a positive decimal number; 500 when it
    // is absent, empty or anything else (logged).
    static std::int32_t getCrawlLimit();

    // ---- The steps of a run (tests) -------------------------------------------
    // Empties CRAWLTABLE_ and crawls every configured folder into it.
    void scanFileSystem(const std::vector<BackupFolderTO>& folders);
    // One notification listing the configured folders that do not exist.
    void checkIfPathExists(const std::vector<BackupFolderTO>& folders);
    // The added and deleted entries of the crawl rows against BKIT.
    void getFilesFromCrawlTable(std::vector<BackupTO>& added, std::vector<BackupTO>& deleted,
                                const std::vector<BackUpCrawlFileTO>& rows);
    // Validates with the server; `added` keeps what must be uploaded.
    void chunkBackupFilesAndCallForUpload(std::vector<BackupTO>& added, const std::vector<BackupTO>& deleted);
    // Reports a previous row left STARTED as FAILED; a row left INPROGRESS
    // becomes ABORTED.
    void validatePreviousBackupActivity(BackupActivityHistoryDAOImpl& history);
    // Sends BKUP_STAT under the batch id and empties it.
    void sendBackupStatisticsToServer(const Text& batchId);

    const bool manual;
    bool isFirstTimeCrawl = true;
    std::int32_t crawlFileLimit = DEFAULT_CRAWL_LIMIT;
    std::int32_t noOfDBWritesForCrawlFileLimit = 0;
    std::vector<DedupTO> dedupToSet;
    std::string currentIP;
    std::optional<int> currentPort;

    // What the run reached ("already running", "nothing to back up",
    // "nothing to upload", "no batch", "uploaded", "stopped short",
    // "aborted", "failed") and the failure that ended it.
    std::string outcome;
    std::string failure;
    // Replaces the cloud-address refresh of the validation's retries (tests).
    std::function<void()> refreshAddress;

  protected:
    const DatabaseFiles files;
    std::shared_ptr<BackupAdapter> backUpAdapter;
    BackupCrawlDAOImpl backupCrawlDAOImpl;
    BackupStatisticsDAOImpl backupStatisticsDAOImpl;
    BackUpFolderDAOImpl backUpFolderDAOImpl;
    BackUpImageDAOImpl backUpImageDAOImpl;

  private:
    class CrawlVisitor;
    void cycle(BackupActivityTO& activity);
    void crawlFolder(const std::string& path, const std::map<std::string, std::int64_t>* lastModified,
                     const FilesBeSkippedAsPerPolicy& policy);
    void flushCrawl(const char* text, bool onlyAboveLimit);
    void handleFailure(BackupActivityTO& activity);

    std::vector<std::filesystem::path> crawledFileList_;
};

// The crawl of one folder by the Windows job's scan-by-type: the entries of
// each folder oldest first, written to CRAWLTABLE_ in lists of more than 500.
class BackupCrawlUtility {
  public:
    static constexpr std::size_t LIST_LIMIT = 500;

    explicit BackupCrawlUtility(std::filesystem::path crawlDb);
    virtual ~BackupCrawlUtility();

    // Crawls the folder; a non-folder whose modification time equals the
    // map's value for its path is left out.
    virtual void crawlFolderEfficientStoringFullPaths(const std::string& path,
                                                      const std::map<std::string, std::int64_t>& lastModified);
    virtual std::int32_t getLastSuccessfulCrawledTime() { return lastSuccessfulCrawledTime; }
    virtual std::vector<std::string> showFolderContent() { return {}; }

    std::int32_t lastSuccessfulCrawledTime = 0;
    // Lists written to CRAWLTABLE_ (tests).
    std::int32_t writes = 0;

  private:
    BackupCrawlDAOImpl backupCrawlDAOImpl_;
};

// The agent's forms: the tray calls go to UIHelper; the upload is the
// earlier per-file uploader, or the multipart uploader over NewBkupCrawl.
class WindowsSupersededBackUpJob : public BackUpJob {
  public:
    using BackUpJob::BackUpJob;
    ~WindowsSupersededBackUpJob() override;

    void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override;
    void updateSystrayImageAccordingToStage(const std::string& imagePath) override;
    void pauseBackup(bool userForced) override;
    // Crawls the folder with BackupCrawlUtility.
    void scanFileSystemByType(const BackupFolderTO& folder) override;
    void startBackUpThread(const std::vector<BackupTO>& list, const std::vector<DedupTO>& dedupSet) override;

    // The multipart uploader instead of the per-file one.
    bool multipart = false;
    // The gateway choice of the uploaders (tests, the driver; empty: the
    // policy's choice).
    std::function<Text(const Text& backupType)> chooseGateway;

  private:
    std::mutex uploadMutex_;
    std::shared_ptr<SupersededUpload> upload_;
};

}  // namespace quillon
