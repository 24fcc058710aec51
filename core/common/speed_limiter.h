#pragma once
// A 21-slot rate meter with a smoothed current rate and a byte quota.
#include "core/common/speed_meter.h"

#include <array>
#include <cstdint>

namespace Core_Common {

// Twenty 100 ms buckets: bucket 0 is the running interval, bucket k the
// interval k steps ago. A count lands in buckets 5-14 and drifts up and out
// of the ring; the rate window is buckets 10-19. Over its passage a count
// overlaps the window for 90 bucket-intervals in all, so the window's sum
// divided by 9 reads a steady R bytes per second back as R.
class SpeedLimiter : public SpeedMeter<21> {
public:
    static constexpr int bucket_count = 20;

    SpeedLimiter() { buckets.fill(0); }

    void shift_buckets();
    // Counts n bytes in the per-second ring and the buckets.
    void add(std::int32_t n);
    // Smoothed bytes per second over the window.
    std::int32_t current_rate();
    // Bytes still allowed this second: -1 without a limit, 0 at or above it.
    std::int32_t quota_left();

    std::array<std::int32_t, bucket_count> buckets;
    std::int32_t last_tick = 0;
    std::int32_t limit = 0;  // bytes per second; 0 = none
};

}  // namespace Core_Common
