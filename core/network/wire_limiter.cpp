/*
 * Keeps a byte budget that time fills and charges drain, beside a meter that counts the same bytes
 * for averages and totals. A charge is never refused: it may push the budget below zero, and the
 * quota then stays 0 until time has paid the debt. The methods that touch this state take lock_,
 * except refill, which relies on its caller holding it.
 */
#include "core/network/wire_limiter.h"

#include "core/common/time_helpers.h"

#include <algorithm>
#include <limits>

namespace Core_Wire {
namespace {

// A plain cast would wrap a negative average into a huge rate.
std::uint32_t to_rate(std::int64_t value) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Between the two rules the size stays flat: 10000 gives 10000, 200000 gives 65536 and 1000000
// gives 100000.
std::uint32_t wire_limiter_t::bucket_size(std::uint32_t bytes_per_second) {
    constexpr std::uint32_t small_limit = 65536;
    return std::max(bytes_per_second / 10, std::min(bytes_per_second, small_limit));
}

void wire_limiter_t::refill() {
    const std::uint64_t now = Core_Common::tick_count_ms();
    // A minute earns more than any bucket holds or any debt owes; the cap
    // keeps the product in range.
    const std::uint64_t elapsed = std::min<std::uint64_t>(now > refilled_at_ ? now - refilled_at_ : 0, 60000);
    // Moves even when nothing was earned, so a clock that stepped back starts counting again from
    // its new value.
    refilled_at_ = now;
    const auto limit = static_cast<std::int64_t>(limiter_.limit);
    const std::int64_t full = std::int64_t{bucket_size(static_cast<std::uint32_t>(limit))} * 1000;
    // At a limit of 100000, 50 ms add 5000000 thousandths, which is 5000 bytes.
    bucket_milli_ = std::min(full, bucket_milli_ + static_cast<std::int64_t>(elapsed) * limit);
}

void wire_limiter_t::add(std::uint32_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    if (limiter_.limit != 0) {
        // Refilling comes first so that idle time meets the cap before the charge; afterwards, it
        // would pay for the charge as well.
        refill();
        bucket_milli_ -= std::int64_t{bytes} * 1000;
    }
    // The meter counts in signed 32 bits; larger charges go in parts.
    while (bytes > 0) {
        // 4294967295 bytes go in as 2147483647 twice and then 1.
        const std::uint32_t part = std::min<std::uint32_t>(bytes, std::numeric_limits<std::int32_t>::max());
        limiter_.add(static_cast<std::int32_t>(part));
        bytes -= part;
    }
}

std::uint32_t wire_limiter_t::quota_left() {
    std::lock_guard<std::mutex> guard(lock_);
    if (limiter_.limit == 0) return unlimited;
    refill();
    // Rounds down to whole bytes; the fraction stays in the bucket.
    return static_cast<std::uint32_t>(std::max<std::int64_t>(bucket_milli_, 0) / 1000);
}

std::uint32_t wire_limiter_t::average() {
    std::lock_guard<std::mutex> guard(lock_);
    return to_rate(limiter_.average());
}

std::uint32_t wire_limiter_t::average_recent() {
    std::lock_guard<std::mutex> guard(lock_);
    return to_rate(limiter_.average_recent());
}

std::uint64_t wire_limiter_t::total() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<std::uint64_t>(std::max<std::int64_t>(limiter_.get_total(), 0));
}

void wire_limiter_t::set_limit(std::uint32_t bytes_per_second) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto limit = static_cast<std::int32_t>(
        std::min<std::uint32_t>(bytes_per_second, std::numeric_limits<std::int32_t>::max()));
    // Setting the same limit again neither refills the bucket nor forgives a debt.
    if (limit == limiter_.limit) return;
    limiter_.limit = limit;
    bucket_milli_ = std::int64_t{bucket_size(static_cast<std::uint32_t>(limit))} * 1000;
    refilled_at_ = Core_Common::tick_count_ms();
}

std::uint32_t wire_limiter_t::limit() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<std::uint32_t>(limiter_.limit);
}

}  // namespace Core_Wire
