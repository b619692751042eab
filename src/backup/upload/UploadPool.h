#pragma once
// The owner's fixed pool of upload threads. Threads are named
// "multipartupload-$$N$$" in the logs and "mpupload-N" for the operating
// system (names there hold at most 15 characters). Batches run in submission
// order, one per thread at a time.

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "backup/upload/MultipartUploadCallable.h"

namespace quillon {

class UploadPool {
  public:
    // Once a batch could not be sent (its task failed with an error), the
    // batches still waiting are dropped instead of sent. `haltAfterFailure`:
    // a refused batch does the same (the backup owner's run ends there).
    UploadPool(int threads, bool haltAfterFailure);
    ~UploadPool();
    UploadPool(const UploadPool&) = delete;
    UploadPool& operator=(const UploadPool&) = delete;

    // Queues the task; its result becomes ready when it has run (or was
    // dropped: no value).
    std::shared_future<std::optional<BackupTO>> submit(std::shared_ptr<MultipartUploadCallable> task);
    // Drops the waiting tasks, abandons the running ones (their threads go on
    // to the end of their task) and refuses new ones.
    void shutdownNow();
    // Lets the threads end once the queue is empty and joins them.
    void join();

    // The thread names for a thread index.
    static std::string logName(int index);
    static std::string systemName(int index);

  private:
    struct Job {
        std::shared_ptr<MultipartUploadCallable> task;
        std::promise<std::optional<BackupTO>> promise;
    };
    void run(int index);

    const bool haltAfterFailure_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    std::set<std::shared_ptr<MultipartUploadCallable>> running_;
    bool closing_ = false;
    bool halted_ = false;
    std::stop_source stop_;
    std::vector<std::thread> threads_;
};

}  // namespace quillon
