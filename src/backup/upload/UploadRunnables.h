#pragma once
// The engine's three long-running workers. Each runs on a thread of its own
// and ends when its input is exhausted (the owner has set `loopFinished` and
// the queue it drains is empty) or when its stop token is requested.
//
//   ChunkRunnable:    size-bounded queue of split files -> file queue
//   DelegateRunnable: file queue -> batches of at most `batchLimit` files (or
//                     what came within `batchWindow`) -> upload pool; the
//                     pending results go on the result queue in order, then
//                     the end marker
//   RestartRunnable:  takes the results in order and decides when the run
//                     is over

#include <functional>
#include <memory>
#include <stop_token>

#include "backup/upload/CleanupInterface.h"
#include "backup/upload/MultipartUploadCallable.h"
#include "backup/upload/UploadConfig.h"
#include "backup/upload/UploadPool.h"

namespace quillon {

class ChunkRunnable {
  public:
    // `budget`: where the parts of a record given up at a stop are released.
    ChunkRunnable(UploadShared& shared, StagingBudget* budget) : shared_(shared), budget_(budget) {}
    void run(std::stop_token stop);

  private:
    UploadShared& shared_;
    StagingBudget* const budget_;
};

class DelegateRunnable {
  public:
    DelegateRunnable(UploadShared& shared, const UploadOwnerConfig& config, UploadPool& multiPartUploadService,
                     CleanupInterface& cleanupInterface)
        : shared_(shared), config_(config), pool_(multiPartUploadService), cleanupInterface_(cleanupInterface) {}
    void run(std::stop_token stop);

    static constexpr int threadPriority = 5;

  private:
    UploadShared& shared_;
    const UploadOwnerConfig& config_;
    UploadPool& pool_;
    CleanupInterface& cleanupInterface_;
    std::shared_ptr<MultipartUploadCallable> multipartUploadCallable_;  // the task last created
};

class RestartRunnable {
  public:
    // `stopWorkers` stops the delegate and chunk threads (and the owner's
    // puts) and abandons the requests in flight.
    RestartRunnable(UploadShared& shared, const UploadOwnerConfig& config, CleanupInterface& cleanupInterface,
                    std::function<void()> stopWorkers)
        : shared_(shared), config_(config), cleanupInterface_(cleanupInterface), stopWorkers_(std::move(stopWorkers)) {}
    void run(std::stop_token stop);

  private:
    void raiseInterrupted();

    UploadShared& shared_;
    const UploadOwnerConfig& config_;
    CleanupInterface& cleanupInterface_;
    std::function<void()> stopWorkers_;
};

}  // namespace quillon
