/*
 * Spreads each byte count over a ring of 100 ms buckets, from which it reads a smoothed rate and
 * the quota left under the limit; each count and each rate reading first moves the ring to the
 * present.
 */
#include "core/common/speed_limiter.h"

#include <algorithm>
#include <limits>

namespace Core_Common {

void SpeedLimiter::shift_buckets() {
    const auto t = static_cast<std::int32_t>(elapsed_milliseconds() / 100);
    const std::int64_t d = std::int64_t{t} - last_tick;
    if (d < 1) return;
    speed_detail::shift_ring(buckets, d);
    last_tick = t;
}

void SpeedLimiter::add(std::int32_t n) {
    SpeedMeter<21>::add(n);
    shift_buckets();
    // Five of these ten buckets already lie in the rate window, so 900 bytes on an idle limiter
    // read as 5 * 900 / 9 = 500 at once.
    for (int k = 5; k <= 14; ++k) buckets[k] = speed_detail::saturating_add(buckets[k], n);
}

std::int32_t SpeedLimiter::current_rate() {
    shift_buckets();
    std::int64_t sum = 0;
    for (int k = 10; k <= 19; ++k) sum += buckets[k];
    const std::int64_t rate = sum / 9;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        rate, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int32_t SpeedLimiter::quota_left() {
    if (limit == 0) return -1;
    const std::int32_t rate = current_rate();
    if (rate >= limit) return 0;
    return static_cast<std::int32_t>(std::min<std::int64_t>(
        std::int64_t{limit} - rate, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace Core_Common
