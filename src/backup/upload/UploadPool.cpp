#include "backup/upload/UploadPool.h"

#include <pthread.h>

#include <algorithm>

#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger log{"UploadPool"};

}  // namespace

std::string UploadPool::logName(int index) {
    return "multipartupload-$$" + std::to_string(index) + "$$";
}

std::string UploadPool::systemName(int index) {
    return ("mpupload-" + std::to_string(index)).substr(0, 15);
}

UploadPool::UploadPool(int threads, bool haltAfterFailure) : haltAfterFailure_(haltAfterFailure) {
    const int n = threads > 0 ? threads : 1;
    for (int i = 0; i < n; ++i) threads_.emplace_back([this, i] { run(i); });
    builder_ = std::thread([this] { build(); });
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
    std::deque<std::shared_ptr<MultipartUploadCallable>> looked;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        dropped.swap(jobs_);
        looked.swap(lookAt_);
        running = running_;
        cv_.notify_all();
    }
    buildCv_.notify_all();
    stop_.request_stop();
    for (auto& job : dropped) job.promise.set_value(std::nullopt);
    for (const auto& task : running) task->cancelUpload();
}

void UploadPool::join() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        cv_.notify_all();
        buildCv_.notify_all();
    }
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    if (builder_.joinable()) builder_.join();
    // Every thread has ended: what the builder thread did not get to goes now.
    std::vector<std::shared_ptr<MultipartUploadCallable>> drops;
    std::deque<std::shared_ptr<MultipartUploadCallable>> looked;
    std::lock_guard lock(mutex_);
    drops.swap(drops_);
    looked.swap(lookAt_);
}

void UploadPool::sending(const std::shared_ptr<MultipartUploadCallable>& task) {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    lookAt_.push_back(task);
    buildCv_.notify_one();
}

void UploadPool::awaitingReply() {
    std::lock_guard lock(mutex_);
    buildWanted_ = true;
    buildCv_.notify_one();
}

void UploadPool::build() {
    ::pthread_setname_np(::pthread_self(), "mpbuild");
    std::unique_lock lock(mutex_);
    for (;;) {
        buildCv_.wait(lock, [&] { return closing_ || buildWanted_ || !lookAt_.empty() || !drops_.empty(); });
        if (closing_) break;
        if (!lookAt_.empty()) {
            auto task = std::move(lookAt_.front());
            lookAt_.pop_front();
            lock.unlock();
            task->lookAhead();
            task.reset();
            lock.lock();
            continue;
        }
        if (!buildWanted_) {
            // Sent batches let go of their files and headers here, not on
            // an upload thread.
            auto drops = std::move(drops_);
            drops_.clear();
            lock.unlock();
            drops.clear();
            lock.lock();
            continue;
        }
        buildWanted_ = false;
        // The first batch not yet prepared; an upload thread takes the
        // batches in order.
        auto job = std::find_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return !j.preparing; });
        if (halted_ || job == jobs_.end()) continue;
        job->preparing = true;
        auto task = job->task;
        preparing_ = task;
        lock.unlock();
        try {
            task->prepare();
            log()->debug("A batch of {} files was prepared while a reply is awaited", task->batch().size());
        } catch (const std::exception& e) {
            // The batch's own call reads its values again and fails there.
            log()->warn("Could not prepare the next batch: {}", e.what());
        }
        lock.lock();
        preparing_.reset();
        cv_.notify_all();
        // A batch a stop dropped meanwhile goes here, outside the lock.
        lock.unlock();
        task.reset();
        lock.lock();
    }
}

void UploadPool::run(int index) {
    ::pthread_setname_np(::pthread_self(), systemName(index).c_str());
    log()->debug("Upload thread {} started", logName(index));
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
            if (jobs_.empty()) break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            if (halted_) {
                job.promise.set_value(std::nullopt);
                continue;
            }
            // A batch being prepared is sent once that is over.
            cv_.wait(lock, [&] { return preparing_ != job.task; });
            running_.insert(job.task);
        }
        log()->debug("{} runs a batch of {} files", logName(index), job.task->batch().size());
        bool refused = false;
        bool broken = false;
        try {
            auto value = job.task->call(
                stop_.get_token(), [&] { sending(job.task); }, [this] { awaitingReply(); });
            refused = !value.has_value();
            job.promise.set_value(std::move(value));
        } catch (...) {
            // Any failure reaches the waiting caller through the future.
            broken = true;
            job.promise.set_exception(std::current_exception());
        }
        std::lock_guard lock(mutex_);
        running_.erase(job.task);
        if (!closing_) {
            drops_.push_back(std::move(job.task));
            buildCv_.notify_one();
        }
        // A batch that could not be sent ends the run for either owner. The
        // collector stops the engine when it reads the failure, but this
        // thread would take the next batch before that: it halts here.
        if (broken || (refused && haltAfterFailure_)) {
            halted_ = true;
            for (auto& waiting : jobs_) waiting.promise.set_value(std::nullopt);
            jobs_.clear();
        }
    }
    log()->debug("Upload thread {} ended", logName(index));
}

}  // namespace quillon
