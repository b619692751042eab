#pragma once
// The multipart uploader of the earlier backup path: walks the rows of
// NewBkupCrawl by id, from the one after the restart id up to the table's
// highest id (gaps in the ids are passed over), on a thread of its own.
//
// With external storage the files go through a privacy gateway as parts of
// one streamed multipart request per run ("/upload/files/all", opened on the
// first file that goes there), paced by a rate limiter: a whole file is one
// part; a large file is cut into parts of the policy's chunk size, each one
// a part, followed by a closing "chunkvalues" part naming them all. A file
// counts as uploaded (BKUP_STAT, totals, the row COMPLETED) only when its
// parts were written without error and the request's finish answered 200;
// after any other answer, or a broken request, every row written into it
// becomes FAILED. Without external storage no request is opened: files go
// straight to the cloud, whole or in parts, one request each.
//
// The activity row's restartID holds the id up to which every row is done:
// it moves after each row sent on its own, and for the rows of the stream
// only once the stream is confirmed, so a run cut off mid-stream is resumed
// before the stream's first row. A broken stream ends the run; later rows
// are left for the next run.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/superseded/SupersededUpload.h"
#include "db/BackupGenerationsDAO.h"

namespace quillon {

class MultiPartBackupAdapter;
class RateLimiter;

class NewBackUpUpload : public SupersededUpload {
  public:
    static constexpr const char* REQUEST_URL = "/upload/files/all";

    NewBackUpUpload(Text cloudAddress, std::optional<int> port, Text cloudName, Text token, DatabaseFiles files,
                    Text keyStorePath, std::vector<DedupTO> dedupSet, bool restart, std::int64_t restartId,
                    Text backupType, SupersededUploadHooks hooks = {});
    ~NewBackUpUpload() override;

    void run() override;
    // Cancels the request in flight, the streamed one included; any thread.
    void abortUploadProcesses() override;
    // The file's copy in the snapshot view when there is one, else the path.
    std::string getFileSnapshotPath(const std::string& path);
    // Cuts the file into "part%06d.<md5>" parts of the policy's chunk size.
    std::vector<std::string> splitAndWrite(const std::filesystem::path& file, const std::filesystem::path& folder);
    // "part%06d.<md5>".
    static std::string chunkName(int number, const std::string& md5);
    // The part size in bytes: the policy's chunkSize MiB (0 read as 4), 4 MiB
    // without a policy.
    static std::int64_t chunkBytes(const std::optional<BackupPolicyTO>& policy);
    // The rate limiter's permits per second for the policy.
    static double permitsPerSecond(const std::optional<BackupPolicyTO>& policy);

    // Rows are added to BKUP_STAT as they are reached (false: the caller
    // recorded them already).
    bool recordStatistics = true;

    // What the run did (tests, the driver).
    std::int64_t restartId = 0;          // the row in hand
    std::int64_t firstRowProcessed = 0;  // the first id looked up
    bool streamOpened = false;
    std::optional<int> finishStatus;  // the stream's answer; absent when none came
    double permits = 0;
    std::vector<BackupTO> failedList;

  protected:
    // NewBkupCrawl: the row's status.
    void storeStatus(const BackupTO& entry) override;

  private:
    enum class RowEnd { Next, Stop };
    RowEnd processRow(std::int64_t id, RateLimiter& limiter);
    bool sendWhole(BackupTO& entry, bool gateway, RateLimiter& limiter);
    bool sendInParts(BackupTO& entry, bool gateway, RateLimiter& limiter);
    // The stream, opened on first use.
    MultiPartBackupAdapter& stream();
    void addHeaderToMultipart(const BackupTO& entry, const Text& gateway, const std::filesystem::path& local);
    void addChunkHeaders(const std::string& md5, const std::string& name, bool isChunk);
    void sendChunkValues(const BackupTO& entry, const std::string& chunkPath, const std::vector<std::string>& names,
                         RateLimiter& limiter);
    void closeStream();
    void updateRestartId(std::int64_t id);
    void updateFailReasonInActivityTable(std::int32_t code);
    void fail(BackupTO& entry);

    NewBackUpCrawlDAOImpl newBackUpCrawlDAOImpl;
    std::optional<BackupActivityTO> backupActivityTO;
    std::optional<BackupPolicyTO> currentPolicy;
    Text batchIdForBackup = "";
    const bool restart_;
    std::int64_t givenRestartId_;

    std::mutex streamMutex_;  // the stream's owner field against a cancel from another thread
    std::unique_ptr<MultiPartBackupAdapter> multiPartBackupAdapter;
    bool streamBroken_ = false;
    std::vector<BackupTO> inStream_;  // written into the stream, waiting for its answer
    std::int64_t confirmedId_ = -1;   // the restart id last stored
};

}  // namespace quillon
