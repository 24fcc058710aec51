#pragma once
// A byte-rate limiter shared between the socket thread (which charges bytes
// and asks for quotas) and the core's thread (which sets limits and reads
// statistics). The quota comes from a bucket refilled continuously at the
// limit and holding at most a tenth of a second's worth (a whole second's
// for limits up to 64 KiB/s), so a limited transfer flows in small steps at
// the limit instead of bursts and pauses. The rates read back come from the
// meter.
#include "core/common/speed_limiter.h"

#include <cstdint>
#include <mutex>

namespace Core_Wire {

class wire_limiter_t {
public:
    // The quota when there is no limit.
    static constexpr std::uint32_t unlimited = 0xFFFFFFFFu;

    void add(std::uint32_t bytes);
    // Bytes the bucket holds now; 0 when charges ran ahead of it;
    // unlimited without a limit.
    std::uint32_t quota_left();
    // Bytes per second over up to the last 20 completed seconds.
    std::uint32_t average();
    // Bytes per second over up to the last 5 completed seconds.
    std::uint32_t average_recent();
    std::uint64_t total();
    // Bytes per second; 0 = none. A new limit starts with a full bucket.
    void set_limit(std::uint32_t bytes_per_second);
    std::uint32_t limit();

    // The most the bucket holds under a limit.
    static std::uint32_t bucket_size(std::uint32_t bytes_per_second);

private:
    // Adds what the time since the last refill earned.
    void refill();

    std::mutex lock_;
    Core_Common::SpeedLimiter limiter_;
    // In thousandths of a byte, so that every millisecond adds exactly the
    // limit; negative while charges ran ahead of the quota given.
    std::int64_t bucket_milli_ = 0;
    std::uint64_t refilled_at_ = 0;  // tick_count_ms
};

}  // namespace Core_Wire
