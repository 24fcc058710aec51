#pragma once
// Calendar time (whole seconds, boost ptime) and the core's 64-bit
// millisecond clock.
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <string>

namespace Core_Common {

using boost::posix_time::ptime;

// Current local / UTC time, whole seconds; the epoch if the reading is unusable.
ptime local_now();
ptime utc_now();

// Milliseconds since an arbitrary start; 64-bit, never wraps.
std::uint64_t tick_count_ms();

}  // namespace Core_Common
