#pragma once
// A byte-rate limiter shared between the socket thread (which charges bytes
// and asks for quotas) and the core's thread (which sets limits and reads
// statistics). Under a limit the quota is an allowance that refills
// continuously at the limit's rate and holds at most a tenth of a second of
// it (16 KiB at least, never more than the limit), so a limited flow runs
// smoothly at the limit instead of in bursts and pauses; the meter gives the
// rates shown.
#include "core/common/speed_limiter.h"

#include <cstdint>
#include <mutex>

namespace Core_Wire {

class wire_limiter_t {
public:
    // The quota when there is no limit.
    static constexpr std::uint32_t unlimited = 0xFFFFFFFFu;

    void add(std::uint32_t bytes);
    // The allowance left (0 once it is used up until it refills);
    // unlimited without a limit.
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
    // Adds what the time since the last refill brought; under lock_.
    void refill();

    std::mutex lock_;
    Core_Common::SpeedLimiter limiter_;
    std::int64_t allowance_ = 0;  // bytes; below 0 after a charge beyond it
    std::int64_t refilled_ms_ = 0;
};

}  // namespace Core_Wire
