#pragma once
// The upload engine as an owner drives it:
//
//     UploadEngine engine(UploadOwnerConfig::forBackup() /* filled */, cleanup, ownerStop);
//     engine.start();
//     for (...) engine.queueWhole(record);          // a file sent whole
//     budget.waitForRoom(stop); split; register the part folder
//     (InFlightArtefacts) and budget.stage(folder, bytes);
//     engine.queueSplit(record);                    // chunkFileList and partFolder filled
//     engine.finishProduction();                    // after the last record
//     engine.join();                                // the run's uploads are over
//
// queueWhole/queueSplit throw InterruptedException once the engine was
// stopped (by the owner's stop token, or by a backup owner's failed batch):
// the owner then stops producing, calls finishProduction and join. After
// join, interrupted() tells a backup owner that the run ended early or at its
// end marker (the backup pipeline's teardown signal); the fail codes came
// through CleanupInterface::batchFailed.
//
// A stop (the owner's stop token, or stop()) abandons every request in flight
// within about a second; no thread is forced to end, each leaves its wait.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "backup/upload/CleanupInterface.h"
#include "backup/upload/UploadConfig.h"
#include "backup/upload/UploadPool.h"
#include "backup/upload/UploadRunnables.h"

namespace quillon {

class UploadEngine {
  public:
    UploadEngine(UploadOwnerConfig config, CleanupInterface& cleanupInterface, std::stop_token ownerStop = {});
    ~UploadEngine();
    UploadEngine(const UploadEngine&) = delete;
    UploadEngine& operator=(const UploadEngine&) = delete;

    // Starts the delegate, chunk and restart threads, in that order.
    void start();
    // A file sent whole: straight onto the file queue (waits while it is full).
    void queueWhole(BackupTO record);
    // A split file: onto the size-bounded queue, then counted.
    void queueSplit(BackupTO record);
    // The owner has queued its last record.
    void finishProduction();
    // Waits until the workers and the upload threads have ended.
    void join();
    // Stops the run now (idempotent; any thread).
    void stop();

    bool interrupted() const { return shared_.interupted.load(); }
    const UploadShared& shared() const { return shared_; }
    UploadShared& shared() { return shared_; }
    const UploadOwnerConfig& config() const { return config_; }

  private:
    void stopWorkers();

    const UploadOwnerConfig config_;
    CleanupInterface& cleanupInterface_;
    UploadShared shared_;
    UploadPool pool_;
    std::stop_source stop_;
    std::optional<std::stop_callback<std::function<void()>>> ownerStop_;
    ChunkRunnable chunk_;
    DelegateRunnable delegate_;
    RestartRunnable restart_;
    std::thread delegateThread_, chunkDelegateThread_, restartDelegateThread_;
    bool joined_ = false;
};

}  // namespace quillon
