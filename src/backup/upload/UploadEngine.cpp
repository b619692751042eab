/*
 * Holds the two owner presets, the release of staged parts and the life of one upload run. Records
 * enter through two queues, one for whole files and one for split files, and three worker threads
 * and the upload pool share one state object. A stop from the owner, the restart worker or the
 * destructor ends in the same routine, which signals the workers and shuts the pool. Joining waits
 * for all of them and then gives up the parts of records left in the queues.
 */
#include "backup/upload/UploadEngine.h"

#include <stdexcept>

#include "model/Ascii.h"
#include "model/InFlightArtefacts.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger uploadEngineLog{"UploadEngine"};

constexpr const char* SYNC_GROUP = "SYNC";

}  // namespace

UploadOwnerConfig UploadOwnerConfig::forBackup() {
    UploadOwnerConfig c;
    c.uploadThreads = 1;
    c.resultCapacity = 2;
    c.requestURL = "/upload/files/all";
    return c;
}

UploadOwnerConfig UploadOwnerConfig::forSync() {
    UploadOwnerConfig c;
    c.uploadThreads = 3;
    // Two waiting batches per upload thread: the threads always find the
    // next batch built, and a first sync of many files keeps only these
    // (not every pending file) in memory.
    c.resultCapacity = 6;
    c.requestURL = "/sync/upload/files/all";
    c.currentPolicy.policyGroupName = SYNC_GROUP;
    return c;
}

bool UploadOwnerConfig::isSyncOwner() const {
    // A missing group name counts as the backup owner. Letter case does not matter, so "sync"
    // selects the sync behaviour too.
    return currentPolicy.policyGroupName && ascii::equalsIgnoreCase(*currentPolicy.policyGroupName, SYNC_GROUP);
}

void releaseStagedParts(const std::string& folder, StagingBudget* budget) {
    if (folder.empty()) return;
    InFlightArtefacts::instance().remove(folder);
    if (budget != nullptr) budget->release(folder);
}

void releaseStagedParts(const BackupTO& record, StagingBudget* budget) {
    if (record.chunkFileList.empty()) return;
    // The first part's filePath serves as the folder key. It must equal the string given to
    // StagingBudget::stage(), since the budget ignores a folder it does not know.
    releaseStagedParts(orEmpty(record.chunkFileList.front().filePath), budget);
}

UploadEngine::UploadEngine(UploadOwnerConfig config, CleanupInterface& cleanupInterface, std::stop_token ownerStop)
    : config_(std::move(config)),
      cleanupInterface_(cleanupInterface),
      shared_(config_),
      pool_(config_.uploadThreads, !config_.isSyncOwner()),
      chunk_(shared_, config_.stagingBudget.get()),
      delegate_(shared_, config_, pool_, cleanupInterface_),
      restart_(shared_, config_, cleanupInterface_, [this] { stopWorkers(); }) {
    if (!config_.rateLimiter) throw std::invalid_argument("the upload engine needs a rate limiter");
    // Registered last because a stop callback runs at once, inside emplace, when the owner's token
    // is already stopped, and stopWorkers() needs the stop source and the pool.
    if (ownerStop.stop_possible()) ownerStop_.emplace(ownerStop, std::function<void()>([this] { stopWorkers(); }));
}

UploadEngine::~UploadEngine() {
    if (joined_) return;
    // An owner that leaves early, for example through an exception, may never have called
    // finishProduction(), so the run is stopped before the wait.
    stop();
    join();
}

void UploadEngine::start() {
    const auto token = stop_.get_token();
    delegateThread_ = std::thread([this, token] { delegate_.run(token); });
    chunkDelegateThread_ = std::thread([this, token] { chunk_.run(token); });
    restartDelegateThread_ = std::thread([this, token] { restart_.run(token); });
}

void UploadEngine::queueWhole(BackupTO record) {
    shared_.chunkFileQueue.put(std::move(record), stop_.get_token());
}

void UploadEngine::queueSplit(BackupTO record) {
    try {
        // The record is copied in, not moved, because the handler still needs its part list when
        // the wait for room is interrupted. The count rises only for a record that was queued.
        shared_.fileSizeBlockingQueue.put(record, stop_.get_token());
    } catch (const InterruptedException&) {
        releaseStagedParts(record, config_.stagingBudget.get());
        throw;
    }
    ++shared_.chunkedFiles;
}

void UploadEngine::finishProduction() {
    shared_.loopFinished = true;
}

void UploadEngine::stop() {
    stopWorkers();
}

void UploadEngine::stopWorkers() {
    if (!stop_.stop_requested()) uploadEngineLog()->info("Stopping the upload engine");
    stop_.request_stop();
    // Nothing is joined here, so the restart thread can call this through its callback without
    // waiting for itself. Repeated calls are harmless.
    pool_.shutdownNow();
}

void UploadEngine::join() {
    if (joined_) return;
    for (auto* t : {&delegateThread_, &chunkDelegateThread_, &restartDelegateThread_})
        if (t->joinable()) t->join();
    // Closes the pool, and a batch submitted after that comes back unsent, so the worker threads
    // have to end first.
    pool_.join();
    // Destroying the callback waits for one still running on another thread; from here on the
    // owner's token no longer reaches this engine.
    ownerStop_.reset();
    // Records the engine never got to: their parts are given up.
    while (auto record = shared_.fileSizeBlockingQueue.poll()) releaseStagedParts(*record, config_.stagingBudget.get());
    for (const auto& record : shared_.chunkFileQueue.clear()) releaseStagedParts(record, config_.stagingBudget.get());
    joined_ = true;
}

}  // namespace quillon
