#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// The tick count is the monotonic clock in milliseconds: across a sleep it
// moves on by at least the sleep and by no more than the steady clock read
// around it.
TEST(SystemClock, TickCountMovesForwardAndCalendarIsPlausible) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto outer_start = std::chrono::steady_clock::now();
    const std::uint32_t a = platform::system_tick_count();
    std::this_thread::sleep_for(milliseconds(20));
    const std::uint32_t b = platform::system_tick_count();
    const auto outer = duration_cast<milliseconds>(std::chrono::steady_clock::now() - outer_start).count();
    EXPECT_GE(static_cast<std::uint32_t>(b - a), 19u);
    EXPECT_LE(static_cast<std::uint32_t>(b - a), static_cast<std::uint32_t>(outer + 1));
    const platform::calendar_t now = platform::system_utc_time();
    EXPECT_GE(now.year, 2024);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
}

}  // namespace
