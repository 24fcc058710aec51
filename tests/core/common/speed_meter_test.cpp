/*
 * Tests two byte counters on a fake clock, so that elapsed time is exact. SpeedMeter keeps one
 * slot per second, with the running second in slot 0, and averages completed seconds; SpeedLimiter
 * spreads counts over 100 ms buckets and derives the quota left under a limit. Both move their
 * slots when a method is called, not as time passes, so a test has to call one before reading the
 * raw arrays.
 */
#include "core/common/speed_limiter.h"
#include "core/common/speed_meter.h"

#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

namespace {

using Core_Common::SpeedLimiter;
using Core_Common::SpeedMeter;

TEST(SpeedMeter, AverageCoversCompletedSecondsOnly) {
    qv_test::FakeClock clock;
    SpeedMeter<21> meter;
    for (int ms = 0; ms < 1000; ms += 100) {
        meter.add(100);
        EXPECT_EQ(0, meter.average()) << "first second, at " << ms << " ms";
        clock.advance(100);
    }
    // Ten counts of 100 make 1000 for each completed second. Together with the first second, 40
    // seconds add up to 40000.
    for (int second = 1; second < 40; ++second) {
        EXPECT_EQ(1000, meter.average()) << "second " << second;
        for (int i = 0; i < 10; ++i) {
            meter.add(100);
            clock.advance(100);
        }
    }
    EXPECT_EQ(40000, meter.total);

    // 21 idle seconds later every slot is empty.
    clock.advance(21000);
    EXPECT_EQ(0, meter.average());
    for (int k = 0; k < 21; ++k) EXPECT_EQ(0, meter.slots[k]) << k;
    EXPECT_EQ(40000, meter.get_total());
}

TEST(SpeedMeter, AverageGrowsWithRingAndRecentUsesFiveSeconds) {
    qv_test::FakeClock clock;
    SpeedMeter<21> meter;
    // Seconds 0-2: 3000 B/s; seconds 3-12: 600 B/s.
    for (int s = 0; s < 13; ++s) {
        // 9000 + 6000 bytes over 13 completed seconds give 1153 after integer division. The
        // divisor is the seconds seen so far, not the ring size.
        meter.add(s < 3 ? 3000 : 600);
        clock.advance(1000);
    }
    // Completed seconds 0-12, all within the 20-second ring.
    EXPECT_EQ((3 * 3000 + 10 * 600) / 13, meter.average());
    // The last five completed seconds, 8 to 12, all carried 600.
    EXPECT_EQ(600, meter.average_recent());
    meter.add(50000);  // the running second does not count
    EXPECT_EQ(600, meter.average_recent());
}

TEST(SpeedMeter, AddAfterLongSilenceClearsTheRingFirst) {
    qv_test::FakeClock clock;
    SpeedMeter<16> meter;
    for (int s = 0; s < 5; ++s) {
        // A slice is a fixed 16384 bytes, and the call returns that amount.
        EXPECT_EQ(16384, meter.add_slice());
        clock.advance(1000);
    }
    clock.advance(20000);  // more than 16 seconds idle
    meter.add(7);
    EXPECT_EQ(7, meter.slots[0]);
    for (int k = 1; k < 16; ++k) EXPECT_EQ(0, meter.slots[k]) << k;
    // Clearing the ring does not touch the total: 81920 + 7.
    EXPECT_EQ(5 * 16384 + 7, meter.total);
}

TEST(SpeedMeter, ShiftMovesSlotsByElapsedSeconds) {
    qv_test::FakeClock clock;
    SpeedMeter<16> meter;
    meter.add(1);
    clock.advance(1000);
    meter.add(2);
    clock.advance(3000);
    // The first shift moves 1 to slot 1. Three more seconds move it to slot 4 and the 2 from slot
    // 0 to slot 3, leaving zeros between.
    meter.add(3);
    EXPECT_EQ(3, meter.slots[0]);
    EXPECT_EQ(0, meter.slots[1]);
    EXPECT_EQ(0, meter.slots[2]);
    EXPECT_EQ(2, meter.slots[3]);
    EXPECT_EQ(1, meter.slots[4]);
    EXPECT_EQ(4, meter.last_second);
}

TEST(SpeedMeter, OversizedBurstSaturatesInsteadOfWrapping) {
    qv_test::FakeClock clock;
    SpeedMeter<16> meter;
    meter.add(2000000000);
    meter.add(2000000000);
    // The sum of 4000000000 does not fit a 32-bit slot, which stops at its maximum, while the
    // wider total stays exact.
    EXPECT_EQ(2147483647, meter.slots[0]);
    EXPECT_EQ(4000000000LL, meter.total);
}

// A steady transfer of R bytes per second, counted every 100 ms, must read
// back as R once the window is full; a limit is then enforced exactly.
TEST(SpeedLimiter, SteadyRateReadsBackExactly) {
    for (const std::int32_t rate : {1000, 12000, 250000, 5000000}) {
        qv_test::FakeClock clock;
        SpeedLimiter limiter;
        for (int step = 0; step < 60; ++step) {
            clock.advance(100);
            limiter.add(rate / 10);
            // A count fills ten buckets, so a steady stream leaves 6, 7, 8, 9 and then six times
            // 10 counts in buckets 10-19. That is 90, and 90 / 9 gives the ten counts of one
            // second. The pattern is complete after 15 steps; step 20 leaves a margin.
            if (step >= 20) {
                EXPECT_EQ(rate, limiter.current_rate()) << "rate " << rate << " step " << step;
            }
        }
        // A transfer that stops fades out within two seconds.
        clock.advance(2000);
        EXPECT_EQ(0, limiter.current_rate());
    }
}

TEST(SpeedLimiter, QuotaLeft) {
    qv_test::FakeClock clock;
    SpeedLimiter limiter;
    EXPECT_EQ(-1, limiter.quota_left());  // no limit

    limiter.limit = 10000;
    EXPECT_EQ(10000, limiter.quota_left());
    for (int step = 0; step < 30; ++step) {
        clock.advance(100);
        limiter.add(1200);
    }
    EXPECT_EQ(12000, limiter.current_rate());
    // 2000 over the limit still reads 0. A negative difference would be confused with -1, the sign
    // for no limit.
    EXPECT_EQ(0, limiter.quota_left());

    limiter.limit = 12000;
    EXPECT_EQ(0, limiter.quota_left());  // at the limit
    limiter.limit = 15000;
    EXPECT_EQ(3000, limiter.quota_left());
    // A limit of 0 means unlimited, not blocked.
    limiter.limit = 0;
    EXPECT_EQ(-1, limiter.quota_left());
}

TEST(SpeedLimiter, CountsLandInBucketsFiveToFourteen) {
    qv_test::FakeClock clock;
    SpeedLimiter limiter;
    limiter.add(7);
    for (int k = 0; k < 20; ++k) EXPECT_EQ((k >= 5 && k <= 14) ? 7 : 0, limiter.buckets[k]) << k;
    // 35 / 9 is 3 in integer division; after the next 500 ms it is 70 / 9, which is 7.
    EXPECT_EQ(5 * 7 / 9, limiter.current_rate());  // buckets 10-14 overlap the window
    clock.advance(500);
    EXPECT_EQ(10 * 7 / 9, limiter.current_rate());  // now buckets 10-19 hold 7 each
    EXPECT_EQ(7, limiter.buckets[19]);
    EXPECT_EQ(0, limiter.buckets[9]);
    EXPECT_EQ(7, limiter.total);
    clock.advance(5000);
    // No reading method is called after the clock moved, so the buckets have to be shifted
    // explicitly.
    limiter.shift_buckets();
    for (int k = 0; k < 20; ++k) EXPECT_EQ(0, limiter.buckets[k]) << k;
}

}  // namespace
