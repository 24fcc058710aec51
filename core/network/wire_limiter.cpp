#include "core/network/wire_limiter.h"

#include "core/common/timestamp.h"

#include <algorithm>
#include <limits>

namespace Core_Wire {
namespace {

std::uint32_t to_rate(std::int64_t value) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::int64_t allowance_cap(std::int32_t limit) {
    return std::min<std::int64_t>(limit, std::max<std::int64_t>(limit / 10, 16384));
}

}  // namespace

void wire_limiter_t::refill() {
    const std::int64_t now = Core_Common::timestamp_auto::now();
    if (limiter_.limit > 0 && now > refilled_ms_) {
        allowance_ = std::min(allowance_cap(limiter_.limit),
                              allowance_ + std::int64_t{limiter_.limit} * (now - refilled_ms_) / 1000);
    }
    // Whole bytes only: the remainder of the interval is not lost.
    if (limiter_.limit <= 0 || std::int64_t{limiter_.limit} * (now - refilled_ms_) >= 1000) refilled_ms_ = now;
}

void wire_limiter_t::add(std::uint32_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    refill();
    if (limiter_.limit > 0) allowance_ -= bytes;
    // The meter counts in signed 32 bits; larger charges go in parts.
    while (bytes > 0) {
        const std::uint32_t part = std::min<std::uint32_t>(bytes, std::numeric_limits<std::int32_t>::max());
        limiter_.add(static_cast<std::int32_t>(part));
        bytes -= part;
    }
}

std::uint32_t wire_limiter_t::quota_left() {
    std::lock_guard<std::mutex> guard(lock_);
    if (limiter_.limit <= 0) return unlimited;
    refill();
    return static_cast<std::uint32_t>(std::max<std::int64_t>(allowance_, 0));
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
    if (limit == limiter_.limit) return;
    // A new limit starts with a full allowance.
    limiter_.limit = limit;
    allowance_ = limit > 0 ? allowance_cap(limit) : 0;
    refilled_ms_ = Core_Common::timestamp_auto::now();
}

std::uint32_t wire_limiter_t::limit() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<std::uint32_t>(limiter_.limit);
}

}  // namespace Core_Wire
