/*
 * Checks the percentage of memory in use worked out from meminfo-style text, first on fixed texts
 * and then on the report of the running machine. Where no figure can be formed, the result is an
 * empty optional, not a number.
 */
#include <gtest/gtest.h>

#include "platform/SystemInfo.h"

namespace quillon::platform {
namespace {

TEST(SystemInfoTest, UsedMemoryIsTotalLessAvailableOverTotal) {
    struct Case {
        const char* text;
        std::optional<double> percent;
    };
    // The first row gives (16000000 - 4000000) / 16000000 = 75 percent, so MemFree plays no part.
    // The second shows that the order of the keys doesn't matter.
    const Case cases[] = {
        {"MemTotal:       16000000 kB\nMemFree:  1000 kB\nMemAvailable:    4000000 kB\n", 75.0},
        {"MemAvailable: 0 kB\nMemTotal: 8 kB\n", 100.0},
        {"MemTotal: 8 kB\nMemAvailable: 8 kB\n", 0.0},
        {"MemTotal: 8 kB\n", std::nullopt},  // no MemAvailable
        {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt},
        {"MemTotalX: 8 kB\nMemAvailable: 2 kB\n", std::nullopt},  // a longer key is no match
        {"MemTotal: abc\nMemAvailable: 2 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SystemInfo::usedMemoryPercentOf(c.text), c.percent) << c.text;
}

TEST(SystemInfoTest, ReadsThisMachinesReport) {
    const auto percent = SystemInfo::usedMemoryPercent();
    ASSERT_TRUE(percent.has_value());
    EXPECT_GE(*percent, 0.0);
    EXPECT_LE(*percent, 100.0);
    EXPECT_FALSE(SystemInfo::usedMemoryPercent("/nonexistent/meminfo").has_value());
}

}  // namespace
}  // namespace quillon::platform
