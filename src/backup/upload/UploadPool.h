#pragma once
// The owner's fixed pool of upload threads. Threads are named
// "multipartupload-$$N$$" in the logs and "mpupload-N" for the operating
// system (names there hold at most 15 characters). Batches run in submission
// order, one per thread at a time.
//
// While an upload thread waits for its batch's reply, the pool's builder
// thread ("mpbuild") prepares the next waiting batch (its token, settings and
// headers: MultipartUploadCallable::prepare), so that the upload thread
// starts writing it as soon as it is free; while a batch is sent, the builder
// looks at its held files ahead of the upload thread
// (MultipartUploadCallable::lookAhead). A batch taken while it is being
// prepared waits for that to end; a batch dropped at a stop lets go of what
// was prepared with it.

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
        bool preparing = false;  // handed to the builder thread
    };
    void run(int index);
    // An upload thread has written its batch and waits for the reply.
    void awaitingReply();
    // An upload thread begins sending its prepared batch.
    void sending(const std::shared_ptr<MultipartUploadCallable>& task);
    void build();

    const bool haltAfterFailure_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    std::set<std::shared_ptr<MultipartUploadCallable>> running_;
    bool closing_ = false;
    bool halted_ = false;
    bool buildWanted_ = false;                                     // for the builder thread
    std::deque<std::shared_ptr<MultipartUploadCallable>> lookAt_;  // batches being sent, for the builder thread
    std::vector<std::shared_ptr<MultipartUploadCallable>> drops_;  // batches sent, for the builder thread to let go
    std::condition_variable buildCv_;                              // wakes the builder thread
    std::shared_ptr<MultipartUploadCallable> preparing_;           // the batch the builder thread is preparing
    std::stop_source stop_;
    std::vector<std::thread> threads_;
    std::thread builder_;
};

}  // namespace quillon
