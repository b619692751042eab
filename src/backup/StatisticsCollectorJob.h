#pragma once
// Reports to the cloud what the selected backup folders hold, apart from any
// backup: walks every folder into BKUP_STAT_CRAWL (crawl database), reads the
// rows back page by page, describes each entry (with the MD5 of its content)
// and sends the descriptions in compressed backup-request documents of at
// most 5000 entries; the first request carries the first-request flag. With
// statistics disabled nothing is described or sent and no content is read.
// The job does nothing while a backup runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/BackUpFolderDAO.h"
#include "db/BackUpImageDAO.h"
#include "db/DatabaseFiles.h"
#include "model/BaseJob.h"
#include "model/TransferObjects.h"

namespace quillon {

class BackupAdapter;

class StatisticsCollectorJob : public BaseJob {
  public:
    static constexpr std::size_t CRAWL_LIMIT = 5000;

    // Stores on the settings' database files and an adapter for the settings'
    // cloud and key store.
    StatisticsCollectorJob();
    StatisticsCollectorJob(const DatabaseFiles& files, std::unique_ptr<BackupAdapter> adapter);
    ~StatisticsCollectorJob() override;

    void run() override;
    void updateSystrayToolTipNotification(const std::string&, const std::string&) override {}

    // The walk of the folders into BKUP_STAT_CRAWL (the table emptied first).
    void scanFileSystem(const std::vector<BackupFolderTO>& folders);

    std::int32_t noOfDBWritesForCrawlFileLimit = 0;
    std::string currentIP;
    // Content reads of the last run (files described with their MD5).
    std::int64_t filesHashed = 0;
    // Replaces the statistics request when set (benchmarks): the compressed
    // document and the first-request flag; true when it was taken.
    std::function<bool(std::string_view, bool)> sendOverride;

  private:
    class Visitor;
    void flush(bool always);
    void sendRecords();
    void request(const std::vector<BackupTO>& added, bool firstRequest);

    BackupCrawlDAOImpl backupCrawlDAOImpl;
    BackUpFolderDAOImpl backUpFolderDAOImpl;
    BackUpImageDAOImpl backUpImageDAOImpl;
    std::unique_ptr<BackupAdapter> backupAdapter;
    std::vector<LocalFile> crawledFileList_;
};

}  // namespace quillon
