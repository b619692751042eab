/*
 * Runs upload batches on a fixed set of threads and hands each result back through a shared
 * future. A submitted job waits in the queue until a thread moves it to the running set, calls it
 * and fulfils its promise with a value, no value or the exception. Closing lets the threads finish
 * the queue and leave, while a shutdown also empties the queue and cancels what runs. A halt after
 * a failure drops the waiting jobs and turns new ones away, but the threads stay until the pool is
 * closed.
 */
#include "backup/upload/UploadPool.h"

#include <pthread.h>

#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger log{"UploadPool"};

}  // namespace

std::string UploadPool::logName(int index) {
    return "multipartupload-$$" + std::to_string(index) + "$$";
}

std::string UploadPool::systemName(int index) {
    // The prefix takes 9 of the 15 characters, so indexes up to 999999 fit whole. Linux rejects a
    // longer name instead of shortening it.
    return ("mpupload-" + std::to_string(index)).substr(0, 15);
}

UploadPool::UploadPool(int threads, bool haltAfterFailure) : haltAfterFailure_(haltAfterFailure) {
    // Zero or a negative count still gives one thread; without any, a submitted job's future would
    // never become ready.
    const int n = threads > 0 ? threads : 1;
    for (int i = 0; i < n; ++i) threads_.emplace_back([this, i] { run(i); });
}

UploadPool::~UploadPool() {
    shutdownNow();
    join();
}

std::shared_future<std::optional<BackupTO>> UploadPool::submit(std::shared_ptr<MultipartUploadCallable> task) {
    Job job{std::move(task), {}};
    auto future = job.promise.get_future().share();
    std::lock_guard lock(mutex_);
    if (closing_ || halted_) {
        // The future is ready at once with no value, so a caller waiting on it is not left
        // hanging.
        job.promise.set_value(std::nullopt);
        return future;
    }
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return future;
}

void UploadPool::shutdownNow() {
    std::deque<Job> dropped;
    std::set<std::shared_ptr<MultipartUploadCallable>> running;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        dropped.swap(jobs_);
        // The copy shares ownership, so a task that ends meanwhile stays alive until its
        // cancelUpload() below has returned. Promises and cancels are handled after the lock is
        // freed, so upload threads can go on taking it.
        running = running_;
        cv_.notify_all();
    }
    stop_.request_stop();
    for (auto& job : dropped) job.promise.set_value(std::nullopt);
    for (const auto& task : running) task->cancelUpload();
}

void UploadPool::join() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        cv_.notify_all();
    }
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void UploadPool::run(int index) {
    ::pthread_setname_np(::pthread_self(), systemName(index).c_str());
    log()->debug("Upload thread {} started", logName(index));
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
            // Reached with an empty queue only when closing, so jobs queued before a plain join()
            // still run.
            if (jobs_.empty()) break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            if (halted_) {
                job.promise.set_value(std::nullopt);
                continue;
            }
            // Done under the same lock as the removal from the queue, so shutdownNow() finds a job
            // in one place or the other and misses none.
            running_.insert(job.task);
        }
        log()->debug("{} runs a batch of {} files", logName(index), job.task->batch().size());
        bool refused = false;
        bool broken = false;
        try {
            auto value = job.task->call(stop_.get_token());
            refused = !value.has_value();
            job.promise.set_value(std::move(value));
        } catch (...) {
            // Any failure reaches the waiting caller through the future.
            broken = true;
            job.promise.set_exception(std::current_exception());
        }
        std::lock_guard lock(mutex_);
        running_.erase(job.task);
        // A batch that could not be sent ends the run for either owner. The
        // collector stops the engine when it reads the failure, but this
        // thread would take the next batch before that: it halts here.
        if (broken || (refused && haltAfterFailure_)) {
            halted_ = true;
            // Only waiting jobs are dropped: with three threads, the batches on the other two run
            // to their own end.
            for (auto& waiting : jobs_) waiting.promise.set_value(std::nullopt);
            jobs_.clear();
        }
    }
    log()->debug("Upload thread {} ended", logName(index));
}

}  // namespace quillon
