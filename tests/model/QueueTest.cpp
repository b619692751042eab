/*
 * Exercises a blocking queue of backup entries that is bounded both by the number of entries and
 * by the sum of their file sizes. Calls expected to block run in a std::async thread while the
 * test thread makes room, adds an entry or requests a stop, and then waits up to two seconds for
 * the future. The last test runs one producer against eight consumers and compares totals, to show
 * that entries and the size counter stay exact under contention.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "model/FileSizeBlockingQueue.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;
constexpr std::int64_t GiB = 1024 * MiB;

BackupTO entry(std::int64_t size, std::string name = "f") {
    BackupTO t;
    t.fileName = std::move(name);
    t.fileSize = size;
    return t;
}

// True when the future is still waiting after a short while.
template <class F>
bool stillBlocked(F& f) {
    // A timeout means no more than not finished within 150 ms, so the tests follow it with the
    // event that should release the call.
    return f.wait_for(150ms) == std::future_status::timeout;
}

TEST(FileSizeBlockingQueue, HundredAndFirstPutWaitsForATake) {
    FileSizeBlockingQueue q(UPLOAD_QUEUE_CAPACITY, UPLOAD_QUEUE_SIZE_LIMIT);
    for (int i = 0; i < 100; ++i) q.put(entry(KiB));
    auto put = std::async(std::launch::async, [&] { q.put(entry(KiB, "101st")); });
    EXPECT_TRUE(stillBlocked(put));
    // The waiting entry is not counted until it is really in the queue.
    EXPECT_EQ(q.size(), 100);
    q.take();
    ASSERT_EQ(put.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(q.size(), 100);
    EXPECT_EQ(q.getCurrentSize(), 100 * KiB);
}

TEST(FileSizeBlockingQueue, SecondLargeEntryWaitsUntilTheFirstIsTaken) {
    FileSizeBlockingQueue q(100, GiB);
    q.put(entry(600 * MiB, "first"));
    // 600 + 600 = 1200 MiB is over the limit of 1024 MiB, although 98 more entries would fit by
    // count.
    auto put = std::async(std::launch::async, [&] { q.put(entry(600 * MiB, "second")); });
    EXPECT_TRUE(stillBlocked(put));
    EXPECT_EQ(q.take().fileName, "first");
    ASSERT_EQ(put.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(q.getCurrentSize(), 600 * MiB);
}

TEST(FileSizeBlockingQueue, EmptyQueueTakesAnEntryLargerThanTheLimit) {
    FileSizeBlockingQueue q(100, GiB);
    // An entry above the limit could wait forever for room, so an empty queue takes it whatever
    // its size. The sum, 2147483648, is one more than a signed 32-bit integer holds, so the
    // counter has to be wider.
    q.put(entry(2 * GiB));
    EXPECT_EQ(q.getCurrentSize(), 2'147'483'648);
    EXPECT_EQ(q.peek()->fileSize, 2 * GiB);
    EXPECT_EQ(q.size(), 1);
}

TEST(FileSizeBlockingQueue, ReachingTheLimitExactlyWaits) {
    FileSizeBlockingQueue q(100, GiB);
    // Leaves 1023 MiB in the queue. Adding 1 MiB gives 1024, and since a put into a non-empty
    // queue needs a sum below the limit, equality must wait.
    q.put(entry(GiB - MiB));
    auto put = std::async(std::launch::async, [&] { q.put(entry(MiB)); });  // total would be exactly 1 GiB
    EXPECT_TRUE(stillBlocked(put));
    q.take();
    ASSERT_EQ(put.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(q.getCurrentSize(), MiB);
}

TEST(FileSizeBlockingQueue, PollWithTimeoutGivesNothingAfterAboutTheTimeout) {
    FileSizeBlockingQueue q(100, GiB);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.poll(300ms), std::nullopt);
    auto waited = std::chrono::steady_clock::now() - start;
    // Ten milliseconds of slack allow for timer rounding; the wide upper bound allows for a busy
    // machine.
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 2s);
    EXPECT_EQ(q.poll(), std::nullopt);
    EXPECT_EQ(q.peek(), std::nullopt);
}

TEST(FileSizeBlockingQueue, TakeReturnsAsSoonAsAnotherThreadPuts) {
    FileSizeBlockingQueue q(100, GiB);
    auto take = std::async(std::launch::async, [&] { return q.take(); });
    EXPECT_TRUE(stillBlocked(take));
    q.put(entry(5 * KiB, "x"));
    ASSERT_EQ(take.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(take.get().fileName, "x");
    EXPECT_EQ(q.getCurrentSize(), 0);
}

TEST(FileSizeBlockingQueue, StopRequestWakesBlockedPutAndTake) {
    FileSizeBlockingQueue full(1, GiB);
    full.put(entry(1));
    FileSizeBlockingQueue empty(1, GiB);
    std::stop_source stop;
    auto put = std::async(std::launch::async, [&] { full.put(entry(1), stop.get_token()); });
    auto take = std::async(std::launch::async, [&] { return empty.take(stop.get_token()); });
    // The timeout is far longer than the two-second wait below, so a poll that is ready by then
    // was woken by the stop and did not expire.
    auto poll = std::async(std::launch::async, [&] { return empty.poll(30s, stop.get_token()); });
    // Just the put is known to be waiting at this point; take and poll may meet the stop before or
    // during their wait and must throw in both cases.
    EXPECT_TRUE(stillBlocked(put));
    stop.request_stop();
    ASSERT_EQ(put.wait_for(2s), std::future_status::ready);
    ASSERT_EQ(take.wait_for(2s), std::future_status::ready);
    ASSERT_EQ(poll.wait_for(2s), std::future_status::ready);
    EXPECT_THROW(put.get(), InterruptedException);
    EXPECT_THROW(take.get(), InterruptedException);
    EXPECT_THROW(poll.get(), InterruptedException);
    EXPECT_EQ(full.size(), 1);  // the interrupted put added nothing
}

TEST(FileSizeBlockingQueue, OneProducerEightConsumersLoseNothing) {
    constexpr int kEntries = 100'000;
    // Sixteen entries of the largest size, 4096 bytes, already reach 64 KiB, so the producer can
    // be held by size long before it is held by count.
    FileSizeBlockingQueue q(100, 64 * KiB);
    std::atomic<long long> sum{0};
    std::atomic<int> count{0};
    std::stop_source done;
    std::vector<std::thread> consumers;
    for (int c = 0; c < 8; ++c) {
        consumers.emplace_back([&] {
            try {
                for (;;) {
                    BackupTO t = q.take(done.get_token());
                    sum += t.fileSize;
                    // The atomic increment gives each value to one consumer, so a single thread
                    // sees 100000 and requests the stop. That wakes the others from take(), whose
                    // exception ends their loops.
                    if (++count == kEntries) done.request_stop();
                }
            } catch (const InterruptedException&) {
            }
        });
    }
    long long expected = 0;
    for (int i = 0; i < kEntries; ++i) {
        // Sizes run from 1 to 4096 and are never zero, so a lost entry shows in the sum: i = 0
        // gives 1, and i = 1 gives 1 + 7919 % 4096 = 3824. The largest product, 99999 * 7919,
        // still fits in an int.
        std::int64_t size = 1 + (i * 7919) % 4096;
        expected += size;
        q.put(entry(size));
    }
    // The consumers leave once the full count is reached, so the totals below are final when the
    // joins return.
    for (auto& t : consumers) t.join();
    EXPECT_EQ(count.load(), kEntries);
    EXPECT_EQ(sum.load(), expected);
    EXPECT_EQ(q.size(), 0);
    EXPECT_EQ(q.getCurrentSize(), 0);
}

}  // namespace
}  // namespace quillon
