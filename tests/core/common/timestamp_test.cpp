/*
 * Readings of a stamp are the current time minus the stamp, so they are negative while the stamp
 * lies ahead, and seconds are the milliseconds divided by 1000 toward zero. A FakeClock is created
 * before each stamp, so advance() decides how much time passes and readings can be compared
 * exactly.
 */
#include "core/common/timestamp.h"

#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

namespace {

using Core_Common::timestamp_auto;
using Core_Common::timestamp_manual;

TEST(Timestamp, ElapsedAndSecondsToTruncateTowardZero) {
    qv_test::FakeClock clock;
    timestamp_auto t;
    clock.advance(1999);
    EXPECT_EQ(1999, t.elapsed_milliseconds());
    EXPECT_EQ(1, t.elapsed_seconds());

    const std::int64_t past = t.stamp - 1500;
    EXPECT_EQ(-1, t.seconds_to(past));
    EXPECT_EQ(-1500, t.milliseconds_to(past));

    t.reset();
    EXPECT_EQ(0, t.elapsed_milliseconds());
    // An expiry stamp: negative until the time has passed.
    t.add_seconds(30);
    // The stamp now lies 30500 ms ahead; after 10000 ms it reads -20500, which truncates to -20
    // seconds, where rounding down would give -21.
    t.add_milliseconds(500);
    clock.advance(10000);
    EXPECT_EQ(-20, t.elapsed_seconds());
    EXPECT_EQ(-20500, t.elapsed_milliseconds());
}

TEST(Timestamp, ManualStopwatchReadsZeroUntilFirstReset) {
    qv_test::FakeClock clock;
    timestamp_manual m;
    clock.advance(5000);
    EXPECT_FALSE(m.is_started());
    EXPECT_EQ(0, m.elapsed_milliseconds());
    EXPECT_EQ(0, m.elapsed_seconds());
    EXPECT_EQ(0, m.seconds_to(timestamp_auto::now() + 99000));

    m.reset();
    EXPECT_TRUE(m.is_started());
    clock.advance(2500);
    EXPECT_EQ(2500, m.elapsed_milliseconds());
    EXPECT_EQ(2, m.elapsed_seconds());
}

// The derived readings reach milliseconds_to through the virtual table.
TEST(Timestamp, OverrideOfMillisecondsToChangesEveryReading) {
    struct doubled : timestamp_auto {
        std::int64_t milliseconds_to(const std::int64_t& t) override {
            return 2 * timestamp_auto::milliseconds_to(t);
        }
    };
    qv_test::FakeClock clock;
    doubled d;
    timestamp_auto& base = d;
    clock.advance(1500);
    EXPECT_EQ(3000, base.elapsed_milliseconds());
    EXPECT_EQ(3, base.elapsed_seconds());
    // 3000 ms ahead is doubled to 6000 before the division, hence 6.
    EXPECT_EQ(6, base.seconds_to(d.stamp + 3000));
}

}  // namespace
