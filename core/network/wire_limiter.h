#pragma once
// A byte-rate limiter shared between the socket thread (which charges bytes
// and asks for quotas) and the core's thread (which sets limits and reads
// statistics).
#include "core/common/speed_limiter.h"

#include <cstdint>
#include <mutex>

namespace Core_Wire {

class wire_limiter_t {
public:
    // The quota when there is no limit.
    static constexpr std::uint32_t unlimited = 0xFFFFFFFFu;

    void add(std::uint32_t bytes);
    // Limit minus the current rate; 0 at or above the limit; unlimited
    // without a limit.
    std::uint32_t quota_left();
    // Bytes per second over up to the last 20 completed seconds.
    std::uint32_t average();
    // Bytes per second over up to the last 5 completed seconds.
    std::uint32_t average_recent();
    std::uint64_t total();
    // Bytes per second; 0 = none.
    void set_limit(std::uint32_t bytes_per_second);
    std::uint32_t limit();

private:
    std::mutex lock_;
    Core_Common::SpeedLimiter limiter_;
};

}  // namespace Core_Wire
