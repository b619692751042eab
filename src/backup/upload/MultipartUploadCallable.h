#pragma once
// The upload task: one batch of up to 50 files as one multipart request to
// the privacy gateway. Each file sent whole becomes one section; a split file
// becomes one section per part (in the order of the numbers in the part
// names) and one part-list section naming the parts; its part folder is
// removed once the request is over. The parts and the part list are read and
// written through the part folder the split wrote (BackupTO::partFolder),
// only while its name still names it: a split file whose part folder was
// replaced before its parts went or before the folder was removed is never
// counted sent (reported to the owner as skipped). Files that cannot be sent as they were
// digested get no section and are reported to the owner
// (CleanupInterface::entrySkipped); a whole file that changes while its
// section is written is reported so too, and the batch goes again without
// it in a new request. A whole file whose hashed bytes came with its record
// (BackupTO::digestBody, already encoded) is sent from them, not read again.
//
// call() runs on an upload thread; cancelUpload() may come from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/MultiPartBackupAdapter.h"
#include "backup/upload/CleanupInterface.h"
#include "backup/upload/UploadConfig.h"

namespace quillon {

class MultipartUploadCallable {
  public:
    using Header = std::pair<std::string, std::string>;

    MultipartUploadCallable(std::vector<BackupTO> chunkFileBatch, const UploadOwnerConfig& config, UploadShared& shared,
                            CleanupInterface& cleanupInterface, int priority);
    virtual ~MultipartUploadCallable();
    MultipartUploadCallable(const MultipartUploadCallable&) = delete;
    MultipartUploadCallable& operator=(const MultipartUploadCallable&) = delete;

    // Sends the batch. The last record of the batch on a 200; no value when
    // the gateway refused it or it was stopped (the fail code went to the
    // owner); throws CrawlAdapterException when the request could not be made
    // or finished, or a body could not be read to its end.
    virtual std::optional<BackupTO> call(std::stop_token stop);
    // Abandons the open request (any thread); a call not yet started stops
    // before opening one.
    virtual void cancelUpload();

    const std::vector<BackupTO>& batch() const { return chunkFileBatch_; }

    // The file headers of a record, in the gateway's order (`fileSize` is the
    // "file-size" value, `token` the token read for this entry).
    std::vector<Header> fileHeaders(const BackupTO& record, std::int64_t fileSize, const std::string& token) const;
    // The part headers of a part.
    std::vector<Header> partHeaders(const BackupTO& record, const ChunkFileTO& part) const;

  private:
    enum class Outcome { Sent, Skipped, Stopped };
    // Header values that stay the same for every file of a batch.
    struct BatchValues {
        std::string maxVersions, userName, deviceUUID, cloudName, osType, containerName, containerType, jobId;
    };
    BatchValues readBatchValues() const;
    // fileHeaders into a list whose strings are reused.
    void fileHeadersInto(std::vector<Header>& headers, const BackupTO& record, std::int64_t fileSize,
                         const std::string& token) const;
    // Where a file is read from: its snapshot copy when the batch started with
    // a snapshot view present, else the file itself.
    std::string snapshotPathOf(const std::string& path) const;
    Outcome sendWhole(const BackupTO& record);
    // A whole file whose hashed bytes were kept: sends their body text (after
    // the checks an opened file gets).
    Outcome sendHeld(const BackupTO& record, const std::string& body);
    // The split file at `index` of the batch.
    Outcome sendSplit(const BackupTO& record, std::size_t index);
    void writeSection(const std::vector<Header>& headers, OpenedFile& body);
    void writeEncodedSection(const std::vector<Header>& headers, std::string_view body);
    // A section's first lines, up to its body.
    void writeSectionHead(const std::vector<Header>& headers);
    // Opens the batch's request, at its first section: a batch whose files
    // were all left out sends no request. Throws InterruptedException after
    // a stop or a cancel.
    void openRequest();
    // Ends the open request without its closing delimiter (the gateway
    // keeps none of it) so that the batch can go again in a new one.
    void abandonRequest();
    bool stopped() const;
    std::optional<BackupTO> stoppedResult();
    // Gives up the staged parts of the batch's record (once).
    void release(std::size_t index);
    // The request is over: removes the sent part folders and gives up every
    // record's staged parts. The records whose part folder's name no longer
    // named it (it was replaced): none of them is counted sent.
    std::vector<std::size_t> releaseAll();

    std::vector<BackupTO> chunkFileBatch_;
    const UploadOwnerConfig& config_;
    UploadShared& shared_;
    CleanupInterface& cleanupInterface_;
    int priority_;
    int errorCode_;
    std::stop_token stop_;
    std::string token_;  // the token of this batch's requests

    mutable std::mutex mutex_;  // guards adapter_ and cancelled_
    std::unique_ptr<MultiPartBackupAdapter> multiPartBackupAdapter_;
    std::shared_ptr<HttpTransport> transport_;  // taken from the run's kept ones
    bool cancelled_ = false;
    std::vector<bool> released_;
    bool readFailed_ = false;                   // a body's file could not be read to its end
    std::optional<BatchValues> batchValues_;    // read when the batch starts
    bool snapshotView_ = true;                  // a snapshot view was present when the batch started
    std::vector<Header> wholeHeaders_;          // the headers of the file being sent whole
    std::vector<std::size_t> sentPartFolders_;  // split files in the open request, whose folders go after it
};

}  // namespace quillon
