/*
 * Runs a derived class's run() once on its own thread. Stopping is cooperative: requestStop() only
 * sets a flag and signals the stop source, so run() must watch one of them or join() keeps
 * waiting.
 */
#include "model/BaseJob.h"

#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon {

namespace {
constinit const logging::FileLogger baseJobLog{"BaseJob"};
}  // namespace

BaseJob::BaseJob(std::string threadName) : threadName_(std::move(threadName)) {}

BaseJob::~BaseJob() {
    if (thread_.joinable()) {
        baseJobLog()->error("job {} destroyed while its thread runs; stopping it", threadName_);
        stopAndJoin();
    }
}

bool BaseJob::start() {
    bool expected = false;
    // Of several callers only the first gets through, and nothing here resets started_, so a
    // finished job cannot be started again.
    if (!started_.compare_exchange_strong(expected, true)) return false;
    alive_ = true;
    thread_ = std::thread([this] {
        platform::setThreadName(threadName_);
        runThread_ = std::this_thread::get_id();
        try {
            run();
        } catch (const std::exception& e) {
            jobSucceded = false;
            baseJobLog()->error("Exception in {}: {}", threadName_, e.what());
        } catch (...) {
            jobSucceded = false;
            baseJobLog()->error("Exception in {}", threadName_);
        }
        runThread_ = std::thread::id();
        alive_ = false;
    });
    return true;
}

void BaseJob::join() {
    // A thread cannot join itself, so a call from within run() returns without waiting.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void BaseJob::requestStop() {
    isTerminated = true;
    stop_.request_stop();
}

void BaseJob::stopAndJoin() {
    requestStop();
    join();
}

}  // namespace quillon
