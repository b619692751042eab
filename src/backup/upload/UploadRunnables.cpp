#include "backup/upload/UploadRunnables.h"

#include <chrono>

#include "model/BackupLiterals.h"
#include "model/Exceptions.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon {

namespace {

using namespace std::chrono_literals;

constinit const logging::FileLogger chunkLog{"ChunkRunnable"};
constinit const logging::FileLogger delegateLog{"DelegateRunnable"};
constinit const logging::FileLogger restartLog{"RestartRunnable"};

// How often a worker waiting on the size-bounded queue looks at `loopFinished`.
constexpr auto FINISH_CHECK = 20ms;

}  // namespace

// ---------------------------------------------------------------------------

void ChunkRunnable::run(std::stop_token stop) {
    std::int32_t moved = 0;
    try {
        for (;;) {
            if (shared_.chunkedFiles.load() < moved) {
                // The owner has put a record but not counted it yet.
                platform::current().sleeper().sleepFor(1000ms, stop);
                if (stop.stop_requested()) throw InterruptedException();
                continue;
            }
            // Read before polling: a record put before the flag was set is
            // then seen by this poll or an earlier one.
            const bool finished = shared_.loopFinished.load();
            auto record = shared_.fileSizeBlockingQueue.poll(FINISH_CHECK, stop);
            if (record) {
                // A stop while the file queue is full ends the put with the
                // record gone: its parts are given up here.
                const std::string parts =
                    record->chunkFileList.empty() ? std::string() : orEmpty(record->chunkFileList.front().filePath);
                try {
                    shared_.chunkFileQueue.put(std::move(*record), stop);
                } catch (const InterruptedException&) {
                    releaseStagedParts(parts, budget_);
                    throw;
                }
                ++moved;
                continue;
            }
            if (finished && shared_.fileSizeBlockingQueue.size() == 0 && moved >= shared_.chunkedFiles.load()) break;
        }
        chunkLog()->debug("WAITING FOR BACKUP TO FINISH !loopFinished {}", !shared_.loopFinished.load());
    } catch (const InterruptedException& e) {
        chunkLog()->info("Interrupted Exception {}", e.what());
    } catch (const std::exception& e) {
        // The thread's outermost guard: whatever failed, the file queue below is closed so its consumer ends.
        chunkLog()->error("Exception occured: {}", e.what());
    }
    // Nothing more reaches the file queue: its consumer finishes once it is empty.
    shared_.chunkFileQueue.close();
}

// ---------------------------------------------------------------------------

void DelegateRunnable::run(std::stop_token stop) {
    // The batch being gathered: a stop while it waits for more files leaves
    // its files here, and their parts are given up below.
    std::vector<BackupTO> batch;
    try {
        for (;;) {
            batch.clear();
            batch.reserve(config_.batchLimit);
            shared_.chunkFileQueue.drainTo(batch, config_.batchLimit,
                                           std::chrono::steady_clock::now() + config_.batchWindow, stop);
            delegateLog()->debug("BACKUPTO  BATCH START SIZE > :{}", batch.size());
            delegateLog()->debug("$$$$$$$finishedBatchesQueue.size()>>>>$$$$$${}", shared_.finishedBatchesQueue.size());
            if (!batch.empty()) {
                multipartUploadCallable_ = std::make_shared<MultipartUploadCallable>(std::move(batch), config_, shared_,
                                                                                     cleanupInterface_, threadPriority);
                batch.clear();  // the task holds the files (and releases their parts) now
                BatchResult result{false, pool_.submit(multipartUploadCallable_)};
                shared_.finishedBatchesQueue.put(std::move(result), stop);
                ++shared_.noOfBatches;
            }
            if (shared_.chunkFileQueue.closedAndEmpty()) break;
        }
    } catch (const InterruptedException& e) {
        delegateLog()->info("Interrupted Exception: {}", e.what());
        if (multipartUploadCallable_) {
            delegateLog()->info("THREAD BEEN NUDGED CANCELLING THE PROCESS");
            shared_.finishedBatchesQueue.clear();
            multipartUploadCallable_->cancelUpload();
        }
        shared_.interupted = true;
        for (const auto& record : batch) releaseStagedParts(record, config_.stagingBudget.get());
        batch.clear();
        for (const auto& record : shared_.chunkFileQueue.clear())
            releaseStagedParts(record, config_.stagingBudget.get());
        shared_.loopFinished = true;
    }
    multipartUploadCallable_.reset();
    try {
        // After a stop nobody takes results any more (the collector ends on
        // the stop), so the queue is emptied first and this put never waits;
        // a stop that comes later makes the waiting put give up.
        const bool stopped = stop.stop_requested();
        if (stopped) shared_.finishedBatchesQueue.clear();
        shared_.finishedBatchesQueue.put(BatchResult{true, {}}, stopped ? std::stop_token{} : stop);
    } catch (const InterruptedException& e) {
        delegateLog()->info("Interrupted Exception {}", e.what());
    }
}

// ---------------------------------------------------------------------------

void RestartRunnable::raiseInterrupted() {
    shared_.interupted = true;
    stopWorkers_();
}

void RestartRunnable::run(std::stop_token stop) {
    const bool syncOwner = config_.isSyncOwner();
    int index = 0;
    for (;;) {
        restartLog()->debug("No of batches > i value > : {} batch size>{}", index, shared_.noOfBatches.load());
        try {
            std::optional<BatchResult> result = shared_.finishedBatchesQueue.take(stop);
            if (!result || result->endMarker) {
                restartLog()->info("Last backup batch file is null so breaking the loop>>>>>>>");
                if (!syncOwner) {
                    restartLog()->info("Last backup batch file is null finished que size is:{}",
                                       shared_.finishedBatchesQueue.size());
                    raiseInterrupted();
                }
                break;
            }
            while (result->value.wait_for(50ms) != std::future_status::ready)
                if (stop.stop_requested()) throw InterruptedException();
            std::optional<BackupTO> last = result->value.get();
            if (last) {
                restartLog()->debug("After taking BackupTo from finishedBatchesQueue>>>{}>>no of batches:{}",
                                    orNull(last->clientData), shared_.noOfBatches.load());
                ++index;
                continue;
            }
            restartLog()->info("Last backup batch file is null so breaking the loop>>>>>>>");
            if (syncOwner) continue;  // a refused batch ends nothing for the sync owner: later batches still go
            restartLog()->info("Last backup batch file is null finished que size is:{}",
                               shared_.finishedBatchesQueue.size());
            raiseInterrupted();
            break;
        } catch (const InterruptedException& e) {
            // The owner stopped the run: the tasks record the stop themselves.
            restartLog()->info("interrupted or execution exception {}", e.what());
            raiseInterrupted();
            break;
        } catch (const std::exception& e) {
            // Any failure a batch's task carried here ends the run: the workers are told to stop.
            restartLog()->error("interrupted or execution exception {}", e.what());
            cleanupInterface_.batchFailed(0, BackupLiterals::NETWORK_ERROR_WHILE_BKUP_CODE);
            restartLog()->error("Exception :{}", e.what());
            raiseInterrupted();
        }
    }
    restartLog()->info("Thread is been nudged inside Restart Runnable&&&&&&");
}

}  // namespace quillon
