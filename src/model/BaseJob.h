#pragma once
// The thread base of every backup run, sync run and upload or download
// worker. The flags are read and written from several threads, so they are
// atomics. A supervisor stops a run with requestStop(): it sets isTerminated
// and wakes every wait that honours the job's stop token.

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>

namespace quillon {

class BaseJob {
  public:
    explicit BaseJob(std::string threadName = "BaseJob");
    virtual ~BaseJob();
    BaseJob(const BaseJob&) = delete;
    BaseJob& operator=(const BaseJob&) = delete;

    // The thread's body.
    virtual void run() = 0;
    // Shows a status text in the notification-area icon's tooltip.
    virtual void updateSystrayToolTipNotification(const std::string& title, const std::string& text) = 0;

    // Starts run() on a thread of its own; a job starts at most once (false
    // when it was started before).
    bool start();
    // Waits for run() to end (no-op when not started or already joined).
    void join();
    // True from start() until run() has returned.
    bool isAlive() const { return alive_.load(); }
    // True when called from within run() (a run stopping itself must not
    // wait for its own end).
    bool onOwnThread() const { return runThread_.load() == std::this_thread::get_id(); }

    // Asks the run to stop at its next check and wakes its waits.
    void requestStop();
    std::stop_token stopToken() const { return stop_.get_token(); }
    bool stopRequested() const { return isTerminated.load() || stop_.stop_requested(); }

    const std::string& getName() const { return threadName_; }

    std::atomic<bool> isTerminated{false};
    std::atomic<bool> deviceBlocked{false};
    std::atomic<bool> sessionExpired{false};
    std::atomic<bool> shouldKillCrawl{false};
    std::atomic<bool> jobSucceded{true};
    std::atomic<std::int32_t> jobStatusCode{0};

  protected:
    // A derived job whose run() uses its own members must call this in its
    // destructor, so the thread ends before those members go away.
    void stopAndJoin();

  private:
    std::string threadName_;
    std::stop_source stop_;
    std::thread thread_;
    std::atomic<bool> alive_{false};
    std::atomic<bool> started_{false};
    std::atomic<std::thread::id> runThread_{};
};

}  // namespace quillon
