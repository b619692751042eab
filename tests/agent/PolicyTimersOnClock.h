#pragma once
// The two policy timer helpers on a test's manual clock, with no other
// neighbours, and their shutdown checked at the end of the test.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "agent/TimerClock.h"
#include "agent/WindowsPolicyRefreshHelper.h"
#include "support/TimeScale.h"

namespace quillon::testing {

inline void putPolicyTimersOn(const std::shared_ptr<ManualTimerClock>& clock) {
    WindowsPolicyRefreshHelper::Neighbours n;
    n.timerClock = clock;
    WindowsPolicyRefreshHelper::setNeighbours(n);
    StatisticsCollectorHelper::Neighbours s;
    s.timerClock = clock;
    StatisticsCollectorHelper::setNeighbours(s);
}

// Both helpers end their timers (and the statistics run) in time.
inline void expectPolicyTimersShutDown() {
    EXPECT_TRUE(WindowsPolicyRefreshHelper::shutdown(scaled(std::chrono::milliseconds(10000))));
    EXPECT_TRUE(StatisticsCollectorHelper::shutdown(scaled(std::chrono::milliseconds(10000))));
}

}  // namespace quillon::testing
