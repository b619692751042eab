#pragma once
// The upload engine's owner configuration and the state its threads share.
//
// An owner (the backup pipeline or the sync upload worker) fills an
// UploadOwnerConfig, usually from forBackup() or forSync(), and runs an
// UploadEngine with it (UploadEngine.h). The two configurations differ in:
//
//   | setting         | backup owner          | sync owner            |
//   |-----------------|-----------------------|-----------------------|
//   | uploadThreads   | 1                     | 3                     |
//   | resultCapacity  | 2                     | 6                     |
//   | policy group    | the backup policy's   | "SYNC"                |
//   | a failed batch  | ends the run: no later batch is sent, the
//   |                 | `interupted` flag rises | later batches still go |
//   | the end marker  | raises `interupted`   | just ends the engine  |
//
// Both use a file queue of 10000 records, batches of at most 50 files or
// what came within 5 seconds, and a size-bounded queue of 100 split files /
// 1 GiB of queued records.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "api/RateLimiter.h"
#include "backup/upload/BlockingQueue.h"
#include "backup/upload/KeptTransports.h"
#include "backup/upload/StagingBudget.h"
#include "model/FileSizeBlockingQueue.h"
#include "model/TransferObjects.h"

namespace quillon {

struct UploadOwnerConfig {
    // Threads of the upload pool (they run one batch each at a time).
    int uploadThreads = 1;
    // Results waiting to be consumed before the batching thread waits for
    // room (a stop ends the wait); nullopt: unbounded. At most this many
    // batches plus two (the one the collector waits on, the one being
    // handed over) are built and not yet collected.
    std::optional<std::size_t> resultCapacity = 2;
    // Path of the upload request below the gateway's builder path.
    std::string requestURL = "/upload/files/all";
    // Address of the privacy gateway ("host" or "host:port").
    std::string uploadIPForGateway;
    // Batch id of the run, sent with every file.
    std::string batchIdForBackup;
    // Read: policyGroupName ("SYNC" marks the sync owner) and compressionEnabled.
    BackupPolicyTO currentPolicy;
    bool isFullBackup = false;
    // The container every part is sent under (the ordering run's); absent:
    // the status holder's current container.
    std::optional<std::string> containerName;
    // Paces every body byte of every batch; required.
    std::shared_ptr<RateLimiter> rateLimiter;
    // Part bytes on disk; may be null (nothing counted).
    std::shared_ptr<StagingBudget> stagingBudget;

    std::size_t fileQueueCapacity = 10000;
    std::int32_t sizeQueueCapacity = UPLOAD_QUEUE_CAPACITY;
    std::int64_t sizeQueueLimit = UPLOAD_QUEUE_SIZE_LIMIT;
    std::size_t batchLimit = 50;
    std::chrono::milliseconds batchWindow{5000};

    // Test hook: when set and it answers true for a read of `path` at
    // `offset`, that read fails (EIO), as a failing disk would.
    std::function<bool(const std::string& path, std::int64_t offset)> readFault;

    // The backup pipeline: one upload thread, two waiting results.
    static UploadOwnerConfig forBackup();
    // The sync upload worker: three upload threads, six waiting results, the
    // policy group "SYNC".
    static UploadOwnerConfig forSync();

    bool isSyncOwner() const;
};

// One submitted batch's result, or the end marker after the last batch. A
// batch yields the last record of the batch (success), no value (a refused
// or stopped batch), or an error (the request could not be made or
// finished).
struct BatchResult {
    bool endMarker = false;
    std::shared_future<std::optional<BackupTO>> value;
};

// The state that the owner and the engine's threads share for one run.
struct UploadShared {
    explicit UploadShared(const UploadOwnerConfig& config)
        : fileSizeBlockingQueue(config.sizeQueueCapacity, config.sizeQueueLimit),
          chunkFileQueue(config.fileQueueCapacity),
          finishedBatchesQueue(config.resultCapacity) {}

    FileSizeBlockingQueue fileSizeBlockingQueue;  // split files waiting to be moved
    BlockingQueue<BackupTO> chunkFileQueue;       // files waiting to be batched
    BlockingQueue<BatchResult> finishedBatchesQueue;
    std::atomic<std::int32_t> chunkedFiles{0};
    std::atomic<std::int32_t> noOfBatches{0};
    std::atomic<bool> loopFinished{false};
    std::atomic<bool> interupted{false};
    std::atomic<std::int32_t> uploadCount{0};
    std::atomic<std::int64_t> totalUploadSize{0};
    KeptTransports transports;  // connections kept between batches
};

// Gives up the on-disk parts of a record the engine will not send any more
// (or has removed): its part folder leaves the in-flight registry and the
// staging budget. Records sent whole are ignored.
void releaseStagedParts(const BackupTO& record, StagingBudget* budget);
// The same for a part folder by its path (empty: nothing).
void releaseStagedParts(const std::string& folder, StagingBudget* budget);

}  // namespace quillon
