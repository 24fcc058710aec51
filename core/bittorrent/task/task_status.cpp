/*
 * Works out the derived figures of a task's status: progress, share ratio and average rates. The
 * functions use only their arguments, and compute in long double so that large byte counts do not
 * overflow before the result is narrowed.
 */
#include "core/bittorrent/task/task_status.h"

#include <algorithm>
#include <limits>

namespace Core_BitTorrent {

namespace {

// The range is checked before the cast, since converting an out-of-range floating value to an
// integer is undefined. Fractions are cut off.
std::int32_t clamp_to_int32(long double value) {
    const long double top = std::numeric_limits<std::int32_t>::max();
    if (value >= top) return std::numeric_limits<std::int32_t>::max();
    if (value <= 0) return 0;
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::int32_t task_status_t::progress_permille(std::int64_t whole, std::int64_t left) {
    if (whole <= 0) return 1000;
    // std::clamp needs whole to be at least 0, which the return above ensures. Rounding is down: 1
    // left of 3000 gives 999.
    left = std::clamp<std::int64_t>(left, 0, whole);
    // long double keeps (whole - left) * 1000 exact for every 64-bit size.
    return static_cast<std::int32_t>(static_cast<long double>(whole - left) * 1000 / whole);
}

std::int32_t task_status_t::share_ratio_percent(std::int64_t uploaded, std::int64_t downloaded,
                                                std::int64_t rubbish, std::int64_t discarded,
                                                std::uint64_t size) {
    const long double useful = static_cast<long double>(downloaded) - rubbish - discarded;
    if (useful > 0) return clamp_to_int32(static_cast<long double>(uploaded) * 100 / useful);
    if (size != 0) return clamp_to_int32(static_cast<long double>(uploaded) * 100 / size);
    return 0;
}

std::int32_t task_status_t::average_rate(std::int64_t bytes, std::int64_t seconds) {
    if (seconds <= 0) return 0;
    return clamp_to_int32(static_cast<long double>(bytes) / seconds);
}

}  // namespace Core_BitTorrent
