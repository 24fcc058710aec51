#include "core/common/time_helpers.h"

#include "platform/clock.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <mutex>

namespace Core_Common {
namespace {

ptime epoch() { return ptime(boost::gregorian::date(1970, 1, 1)); }

ptime from_calendar(const platform::calendar_t& c) {
    try {
        return ptime(boost::gregorian::date(static_cast<unsigned short>(c.year),
                                            static_cast<unsigned short>(c.month),
                                            static_cast<unsigned short>(c.day)),
                     boost::posix_time::time_duration(c.hour, c.minute, c.second));
    } catch (const std::exception&) {
        return epoch();
    }
}

}  // namespace

ptime local_now() { return from_calendar(platform::local_time()); }
ptime utc_now() { return from_calendar(platform::utc_time()); }

std::uint64_t tick_count_ms() {
    static std::recursive_mutex mutex;
    static bool started = false;
    static std::uint32_t last_tick = 0;
    static std::uint64_t offset = 0;
    static std::uint64_t generation = 0;

    std::lock_guard<std::recursive_mutex> lock(mutex);
    const std::uint64_t current_generation = platform::clock_generation();
    if (!started || generation != current_generation) {
        // A new clock source starts its own count.
        started = true;
        generation = current_generation;
        offset = 0;
        last_tick = platform::tick_count();
    }
    const std::uint32_t now = platform::tick_count();
    if (now < last_tick) offset += std::uint64_t{1} << 32;  // the 32-bit count wrapped
    last_tick = now;
    return offset + now;
}

}  // namespace Core_Common
