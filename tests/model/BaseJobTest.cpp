/*
 * Checks how a job's thread starts, stops, fails and is recognised, using small jobs whose runs
 * block, throw or ask about threads. Each test starts its jobs, joins them, and then reads the
 * flags the run left behind. The join comes before those final checks because the run writes the
 * flags from its own thread.
 */
#include <gtest/gtest.h>

#include <future>

#include "model/BaseJob.h"
#include "model/FileSizeBlockingQueue.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// A run that waits on an empty queue until it is stopped.
class WaitingJob final : public BaseJob {
  public:
    WaitingJob() : BaseJob("WaitingJob") {}
    // The run uses queue and interrupted, which are destroyed right after this body, before the
    // base class. The thread must therefore have ended here, even when a failed ASSERT leaves the
    // test early.
    ~WaitingJob() override { stopAndJoin(); }
    void run() override {
        try {
            queue.take(stopToken());
        } catch (const InterruptedException&) {
            interrupted = true;
            jobSucceded = false;
        }
    }
    void updateSystrayToolTipNotification(const std::string&, const std::string&) override {}
    FileSizeBlockingQueue queue{1, 1};
    std::atomic<bool> interrupted{false};
};

class ThrowingJob final : public BaseJob {
  public:
    void run() override { throw std::runtime_error("disk gone"); }
    void updateSystrayToolTipNotification(const std::string&, const std::string&) override {}
};

TEST(BaseJob, NewJobFlags) {
    ThrowingJob job;
    EXPECT_TRUE(job.jobSucceded);
    EXPECT_EQ(job.jobStatusCode, 0);
    EXPECT_FALSE(job.isTerminated);
    EXPECT_FALSE(job.deviceBlocked);
    EXPECT_FALSE(job.sessionExpired);
    EXPECT_FALSE(job.shouldKillCrawl);
    EXPECT_FALSE(job.isAlive());
}

TEST(BaseJob, RequestStopWakesABlockedWaitAndSetsIsTerminated) {
    WaitingJob job;
    ASSERT_TRUE(job.start());
    EXPECT_FALSE(job.start());  // a job starts once
    // Gives the run time to reach its wait on the queue, so that the stop has a blocked thread to
    // wake.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(job.isAlive());
    auto start = std::chrono::steady_clock::now();
    job.requestStop();
    job.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(job.isTerminated);
    EXPECT_TRUE(job.interrupted);
    EXPECT_FALSE(job.isAlive());
}

TEST(BaseJob, AnEscapingFailureMarksTheJobFailed) {
    ThrowingJob job;
    job.start();
    job.join();
    EXPECT_FALSE(job.jobSucceded);
    EXPECT_FALSE(job.isAlive());
}

// Records, from inside its run, whether it and another job of the same name
// are on their own thread.
class AskingJob final : public BaseJob {
  public:
    explicit AskingJob(const BaseJob* other) : BaseJob("SyncJob"), other_(other) {}
    ~AskingJob() override { stopAndJoin(); }
    void run() override {
        mine = onOwnThread();
        theOthers = other_ && other_->onOwnThread();
    }
    void updateSystrayToolTipNotification(const std::string&, const std::string&) override {}
    // theOthers starts as true so that the later EXPECT_FALSE can pass only if the run has written
    // it.
    std::atomic<bool> mine{false}, theOthers{true};

  private:
    const BaseJob* other_;
};

TEST(BaseJob, OnlyItsOwnRunIsOnItsThreadWhateverTheThreadsAreNamed) {
    AskingJob first(nullptr);
    // second keeps a bare pointer to first, so first must be declared earlier and thus destroyed
    // later.
    AskingJob second(&first);           // the same thread name
    EXPECT_FALSE(first.onOwnThread());  // not started
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    first.join();
    second.join();
    EXPECT_TRUE(first.mine);
    EXPECT_TRUE(second.mine);
    EXPECT_FALSE(second.theOthers);
    EXPECT_FALSE(first.onOwnThread());
    EXPECT_FALSE(second.onOwnThread());
}

}  // namespace
}  // namespace quillon
