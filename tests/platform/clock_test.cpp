#include "platform/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(SystemClock, TickCountMovesForwardAndCalendarIsPlausible) {
    const std::uint32_t a = platform::system_tick_count();
    const std::uint32_t b = platform::system_tick_count();
    EXPECT_LE(static_cast<std::uint32_t>(b - a), 1000u);
    const platform::calendar_t now = platform::system_utc_time();
    EXPECT_GE(now.year, 2024);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
}

}  // namespace
