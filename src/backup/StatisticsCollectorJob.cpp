/*
 * Collects statistics about the files in the backup folders and sends them to the server. The
 * walk's visitor gathers entries in a list that is written in batches to a statistics crawl table;
 * sending then reads that table back page by page and posts the records in groups as gzipped XML.
 * The scan has to finish first, because sending reads only the table, not the list. A run does
 * nothing while a backup is started, and a failure while sending ends the run with a log entry.
 */
#include "backup/StatisticsCollectorJob.h"

#include "api/BackupAdapter.h"
#include "backup/BackupTreeWalk.h"
#include "backup/MultiThreadBackupUpload.h"
#include "backup/RunEnd.h"
#include "model/Ascii.h"
#include "model/BackupFoldersToBeSkipped.h"
#include "model/Exceptions.h"
#include "model/NotificationHelper.h"
#include "model/elements/ObjectUtils.h"
#include "model/fs/CrawlArtefacts.h"
#include "model/xml/CreateXmlObject.h"
#include "platform/Ascii.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger statisticsCollectorJobLog{"StatisticsCollectorJob"};

}  // namespace

// What the collector records: every file and folder except hidden ones, the
// old part-folder name "CHUNK" and, on Windows, the system folders by name.
class StatisticsCollectorJob::Visitor final : public WalkVisitor {
  public:
    explicit Visitor(StatisticsCollectorJob& owner) : owner_(owner), windows_(platform::current().isWindows()) {}

    // Names are compared whole and without regard to case on Windows, except for the prefix test,
    // which refuses "Program Files (x86)" as well as "Program Files". The name must not be empty,
    // since its first character is read.
    bool acceptName(std::string_view name) override {
        if (name == "CHUNK" || name.front() == '.') return false;
        if (windows_) {
            const std::string lower = ascii::lower(name);
            for (const auto& constant : backupFoldersToBeSkippedValues)
                if (lower == ascii::lower(constant.name)) return false;
            if (lower.starts_with("program files")) return false;
        }
        return true;
    }

    // Adds the entry to the owner's shared list, which may write a batch to the database in the
    // middle of the walk. An exception from that write leaves the walk and is caught for the
    // folder in scanFileSystem.
    bool visit(const WalkEntry& e) override {
        owner_.crawledFileList_.push_back(LocalFile{std::string(e.name), e.path, e.isFolder, e.size});
        owner_.flush(false);
        return true;
    }

    void unreadable(const std::string& folderPath, int) override {
        statisticsCollectorJobLog()->warn("exception while crawl {}", fs::printable(folderPath));
    }

  private:
    StatisticsCollectorJob& owner_;
    bool windows_;
};

StatisticsCollectorJob::StatisticsCollectorJob()
    : StatisticsCollectorJob(SettingHelper::databaseFiles(),
                             std::make_unique<BackupAdapter>(orEmpty(SettingHelper::getCloudName()),
                                                             orEmpty(SettingHelper::getKeystorePath()))) {}

StatisticsCollectorJob::StatisticsCollectorJob(const DatabaseFiles& files, std::unique_ptr<BackupAdapter> adapter)
    : BaseJob("StatisticsCollectorJob"),
      backupCrawlDAOImpl(files.backUpCrawlDb),
      backUpFolderDAOImpl(files.backUpDb),
      backUpImageDAOImpl(files.backUpDb),
      backupAdapter(std::move(adapter)) {}

// The join has to happen here: the DAOs and the adapter that run() uses are destroyed before the
// BaseJob part.
StatisticsCollectorJob::~StatisticsCollectorJob() {
    stopAndJoin();
}

void StatisticsCollectorJob::run() {
    if (NotificationHelper::isBackUpStarted()) {
        statisticsCollectorJobLog()->debug("Back Up Started:{}", true);
        return;
    }
    // A throw from sendRecords skips the final clearing of the table, so its rows stay until the
    // next scan empties it. Programming faults and exhausted memory are passed on instead of being
    // logged here.
    const RunEnd end = RunEnd::of(
        [&] {
            std::vector<BackupFolderTO> folders =
                backUpFolderDAOImpl.getAllFolderToBackUpFiles().value_or(std::vector<BackupFolderTO>{});
            backUpFolderDAOImpl.createBackUpTable();
            backUpImageDAOImpl.createTable();
            backupCrawlDAOImpl.createBackUpStatisticsCrawlTable();
            scanFileSystem(folders);
            sendRecords();
            backupCrawlDAOImpl.clearEntireBackupStatCrawlTable();
        },
        RunEnd::Faults::PassOn);
    if (end.kind == RunEnd::Kind::Base) {
        statisticsCollectorJobLog()->error("Base Exception {}", end.what);
    } else if (end) {
        statisticsCollectorJobLog()->error("Unkown Exception :{}", end.what);
    }
    jobSucceded = true;
}

// Without `always`, the list is written only once it exceeds CRAWL_LIMIT, so such a batch holds
// CRAWL_LIMIT + 1 rows. The list is cleared after the insert; if the insert throws, the rows stay
// and the next flush tries them again.
void StatisticsCollectorJob::flush(bool always) {
    if (crawledFileList_.empty() || (!always && crawledFileList_.size() <= CRAWL_LIMIT)) return;
    ++noOfDBWritesForCrawlFileLimit;
    statisticsCollectorJobLog()->debug("Files to be inserted {}", crawledFileList_.size());
    backupCrawlDAOImpl.insertBackupStatCrawlRows(crawledFileList_);
    crawledFileList_.clear();
}

void StatisticsCollectorJob::scanFileSystem(const std::vector<BackupFolderTO>& folders) {
    // Emptied even when there are no folders, so that rows left by a run that failed to send are
    // not sent as current ones.
    backupCrawlDAOImpl.clearEntireBackupStatCrawlTable();
    crawledFileList_.clear();
    if (folders.empty()) return;
    platform::Platform& p = platform::current();
    statisticsCollectorJobLog()->info("Sending crawl statistic started {}", p.clock().nowMillis());
    for (const auto& folder : folders) {
        // Caught per folder, so that one that fails does not keep the others from being walked.
        try {
            if (folder.folderPath && !folder.folderPath->empty()) {
                // The stored form ("ROOT/home/alice/Docs") names the local
                // folder as the backup reads it; a folder that is still not
                // absolute would be looked for below the working folder.
                const std::string local =
                    MultiThreadBackupUpload::checkForMacBasePath(*folder.folderPath, p.fileSeparator());
                if (local.empty() || local.front() != '/') {
                    statisticsCollectorJobLog()->warn("Not walking the backup folder {}: not an absolute path",
                                                      fs::printable(*folder.folderPath));
                } else {
                    BackupTreeWalk walk;
                    Visitor visitor(*this);
                    walk.walk(local, visitor);
                }
            }
            // Writes the folder's remainder, which would otherwise never reach the table that
            // sendRecords reads.
            flush(true);
        } catch (const std::exception& e) {
            passFaults(e);
            statisticsCollectorJobLog()->error("exception while crawl {}", e.what());
        }
    }
    statisticsCollectorJobLog()->info("Sending crawl statistic ended {}", p.clock().nowMillis());
    statisticsCollectorJobLog()->info("Number Of DB writes for crawl file limit:## {}", noOfDBWritesForCrawlFileLimit);
}

// Pages through the table by row id and regroups the records, so a group may span pages. The last
// request goes out even when its group is empty: exactly CRAWL_LIMIT rows that give as many
// records make one full request marked first, then an empty one that is not; an empty table makes
// a single empty request marked first.
void StatisticsCollectorJob::sendRecords() {
    filesHashed = 0;
    if (!ascii::isTrueText(SettingHelper::getIsStatisticsEnabled())) {
        // Nothing would be sent: no description, no content read.
        statisticsCollectorJobLog()->info("Statistics are disabled; nothing is sent");
        return;
    }
    bool first = true;
    std::vector<BackupTO> group;
    std::size_t total = 0;
    std::int64_t after = 0;
    for (;;) {
        auto page = backupCrawlDAOImpl.getBackupStatCrawlPage(after, CRAWL_LIMIT);
        if (!page || page->empty()) break;
        // The next page starts after this id, which relies on pages being in ascending id order.
        after = page->back().id;
        // Taken from the rows read, so that the end test below does not depend on how many records
        // they become.
        const std::size_t pageSize = page->size();
        std::vector<BackupTO> records = ObjectUtils::createBackupElementForFileNames(*page);
        for (const auto& r : records)
            if (!r.isFolder) ++filesHashed;
        for (auto& r : records) {
            group.push_back(std::move(r));
            ++total;
            if (group.size() == CRAWL_LIMIT) {
                request(group, first);
                group.clear();
                first = false;
            }
        }
        if (pageSize < CRAWL_LIMIT) break;
    }
    statisticsCollectorJobLog()->info("Final Statistics list size:{}", total);
    request(group, first);
}

// Sends one group. Failed serialization or a refused request throws, which also stops the groups
// after it.
void StatisticsCollectorJob::request(const std::vector<BackupTO>& added, bool firstRequest) {
    BackupValidationElement element;
    element.filesToAddList = FileListElement{};
    element.filesToDeleteList = FileListElement{};
    for (const auto& record : added) {
        auto e = std::make_shared<BackupElement>();
        ObjectUtils::copyBackupTOtoFileElement(record, *e);
        element.filesToAddList->fileElementList.push_back(std::move(e));
    }
    auto bytes = CreateXmlObject::createGzipByteArrayForValidateBackUpRequest(element);
    if (!bytes) throw BaseException("gzip byte array is null,serialization failed");
    currentIP = orEmpty(SettingHelper::getCurrentCloudIpAddress());
    // Only a view into `bytes`, which must outlive the send.
    const std::string_view body(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const bool taken = sendOverride ? sendOverride(body, firstRequest)
                                    : backupAdapter->sendBackupStatistics(body, currentIP, std::nullopt, firstRequest,
                                                                          SettingHelper::readTokenFromFile());
    if (!taken) {
        statisticsCollectorJobLog()->error("send statistics error.{}", "");
        throw CrawlAdapterException(" Server Error: ");
    }
}

}  // namespace quillon
