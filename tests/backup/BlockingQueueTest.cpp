// The upload engine's queue: a batch gathered by drainTo ends when it is
// full, at its deadline with whatever came meanwhile, at a close or at a
// stop, and a taker waiting for one entry still gets each entry.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include "backup/upload/BlockingQueue.h"
#include "model/Exceptions.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BlockingQueue, ABatchEndsFullAtItsDeadlineOrAtACloseWithEveryEntryInOrder) {
    struct Case {
        const char* name;
        int puts;                          // entries put by another thread while the batch waits
        bool close;                        // the queue is closed after them
        std::size_t limit;                 // the batch's size
        std::chrono::milliseconds window;  // from the start of the wait
        bool endsAtDeadline;               // else well before it
    };
    const Case cases[] = {
        {"full batch", 5, false, 5, 30s, false},
        {"more than a batch", 8, false, 5, 30s, false},
        {"a batch larger than the queue", 50, false, 50, 30s, false},
        {"deadline with what came", 3, false, 50, 1s, true},
        {"close with what came", 2, true, 50, 30s, false},
        {"close of an empty queue", 0, true, 50, 30s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockingQueue<int> queue(10);
        const auto window = testing::scaled(c.window);
        const auto start = Clock::now();
        // A producer still waiting for room once the batch ended is stopped
        // (what it could not put stays out of the count below).
        std::jthread producer([&](std::stop_token stop) {
            try {
                for (int i = 1; i <= c.puts; ++i) queue.put(i, stop);
                if (c.close) queue.close();
            } catch (const InterruptedException&) {
            }
        });
        std::vector<int> out;
        queue.drainTo(out, c.limit, start + window);
        const auto took = Clock::now() - start;
        producer.request_stop();
        producer.join();
        std::vector<int> expected;
        for (int i = 1; i <= std::min<int>(c.puts, static_cast<int>(c.limit)); ++i) expected.push_back(i);
        EXPECT_EQ(out, expected);
        if (c.endsAtDeadline)
            EXPECT_GE(took, window);
        else
            EXPECT_LT(took, window / 2);
        EXPECT_EQ(queue.size(), static_cast<std::size_t>(c.puts) - expected.size());
    }
}

TEST(BlockingQueue, ATakerGetsEachEntryAndAStopEndsEveryWait) {
    BlockingQueue<int> queue;
    std::jthread producer([&] {
        for (int i = 1; i <= 100; ++i) queue.put(i);
    });
    for (int i = 1; i <= 100; ++i) EXPECT_EQ(queue.take(), std::optional<int>(i));
    producer.join();

    // A bounded queue says how many producers wait for room.
    BlockingQueue<int> full(1);
    full.put(1);
    EXPECT_EQ(full.waitingForRoom(), 0u);
    std::jthread waiting([&] { full.put(2); });
    EXPECT_TRUE(testing::eventually([&] { return full.waitingForRoom() == 1; }, 5s));
    EXPECT_EQ(full.take(), std::optional<int>(1));
    waiting.join();
    EXPECT_EQ(full.waitingForRoom(), 0u);
    EXPECT_EQ(full.take(), std::optional<int>(2));

    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    std::vector<int> out;
    EXPECT_THROW(queue.drainTo(out, 5, Clock::now() + testing::scaled(30s), stop.get_token()), InterruptedException);
    std::stop_source stop2;
    std::jthread stopper2([&] { stop2.request_stop(); });
    EXPECT_THROW(queue.take(stop2.get_token()), InterruptedException);
}

}  // namespace
}  // namespace quillon
