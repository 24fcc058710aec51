#include "core/network/wire_limiter.h"

#include <algorithm>
#include <limits>

namespace Core_Wire {
namespace {

std::uint32_t to_rate(std::int64_t value) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

void wire_limiter_t::add(std::uint32_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    // The meter counts in signed 32 bits; larger charges go in parts.
    while (bytes > 0) {
        const std::uint32_t part = std::min<std::uint32_t>(bytes, std::numeric_limits<std::int32_t>::max());
        limiter_.add(static_cast<std::int32_t>(part));
        bytes -= part;
    }
}

std::uint32_t wire_limiter_t::quota_left() {
    std::lock_guard<std::mutex> guard(lock_);
    // -1 (no limit) reads as unlimited.
    return static_cast<std::uint32_t>(limiter_.quota_left());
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
    limiter_.limit = static_cast<std::int32_t>(
        std::min<std::uint32_t>(bytes_per_second, std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t wire_limiter_t::limit() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<std::uint32_t>(limiter_.limit);
}

}  // namespace Core_Wire
