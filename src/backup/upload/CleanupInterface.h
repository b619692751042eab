#pragma once
// What an upload owner (the backup pipeline, the sync upload worker) learns
// from the upload engine, file by file and batch by batch.
//
// Threads: the per-file callbacks and batchFailed run on the upload thread
// that ran the batch, so with the sync owner's three upload threads they run
// on up to three threads at once; batchFailed may also run on the engine's
// result thread (a batch that ended with an error). An implementation may
// touch only state that is safe from several threads at once: atomics,
// Guarded fields, the status holder, its own mutex-protected members, or a
// database connection opened for the call. It must not block for long (the
// batch's request is finished by then, but the next batch waits) and must not
// call back into the engine.

#include <cstdint>
#include <string_view>

#include "model/TransferObjects.h"
#include "model/fs/FileDigest.h"

namespace quillon {

// Why a file of a batch was left out of the request (it got no section).
enum class SkipReason {
    Gone,        // "gone": the file (or a part) no longer exists
    Unreadable,  // "unreadable": it exists but cannot be opened for reading
    Changed,     // "changed": its size or times differ from those of its digest
    BadName,     // "bad name": a header value would hold CR, LF or NUL
};

std::string_view skipReasonText(SkipReason reason);
// Why a file that could not be opened for its backup is not sent: gone, no
// longer a regular file (a link, folder or special file stands in its place:
// changed since the crawl), or unreadable.
SkipReason skipReasonOf(fs::FileDigest::Outcome outcome);

class CleanupInterface {
  public:
    virtual ~CleanupInterface() = default;

    // A file of a batch is about to go: its first section (a split file's
    // first part) is the next one its request carries. Called on the upload
    // thread, after the file's checks and before its first byte is read; the
    // file still counts as sent only when its batch answered 200. It may come
    // again for the same file when its batch goes again in a new request.
    // Nothing by default.
    virtual void fileSending(const BackupTO& /*record*/) {}
    // After a batch answered 200, once per file actually sent (batch order),
    // after updateUIWrapper; `status` is 200.
    virtual void runCleanup(const FileTO& file, int status) = 0;
    // A tray tool-tip code for the owner to show; the engine itself never
    // calls it (owners use it from their own callbacks).
    virtual void updateTooltipNotification(int code) = 0;
    // After a batch answered 200, once per file actually sent: the run's
    // count of uploaded files and byte total including this file.
    virtual void updateUIWrapper(const FileTO& file, int uploadCount, std::int64_t totalUploadSize) = 0;

    // A file of a batch got no section (see SkipReason); it is neither counted
    // nor called back later. Called when the file comes up in its batch.
    virtual void entrySkipped(const BackupTO& record, SkipReason reason) = 0;
    // A batch failed: the fail code to record for the run (1981 storage limit,
    // 1996 server overload, 2304 any other status, 1992 stopped, 909 the batch
    // ended with an error) and the gateway's HTTP status (0 when there was
    // none). The backup owner stores the code in its activity row (only while
    // the row's batch status is "STARTED"); an owner records a blocked device
    // (420) as its other requests do.
    virtual void batchFailed(int status, int failCode) = 0;
    // A batch answered 200, before its files are counted: the backup owner
    // stores the run's progress totals in its activity row here.
    virtual void updateActivityTotals() = 0;
    // After a batch answered 200 and every file it sent was called back
    // (updateUIWrapper, runCleanup), on the same thread: the owner may commit
    // what is now confirmed (the sync owner deletes the batch's rows in one
    // transaction, the backup pipeline stores its restart watermark). Nothing
    // by default.
    virtual void batchConfirmed() {}
};

}  // namespace quillon
