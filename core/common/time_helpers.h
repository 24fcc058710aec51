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

// 00:00:00 of the same day.
ptime day_start(const ptime& time);

// Seconds since 1970-01-01 00:00:00 of the value's own clock (no zone
// conversion), in 64 bits both ways.
std::int64_t to_unix_seconds(const ptime& time);
ptime from_unix_seconds(std::int64_t seconds);

// Parses with one Boost.Date_Time input format; true for a normal time.
// out is left as it was when nothing could be read.
bool parse_time_format(ptime& out, const std::string& text, const char* format);
// Parses with every known form, then as whole seconds since 1970.
bool parse_time(ptime& out, const std::string& text);

// Writes with a Boost.Date_Time output format; false (and out empty) for a
// special value or a failure.
bool format_time(const ptime& time, std::string& out, const char* format);
std::string time_to_string(const ptime& time, const char* format);
// "%Y-%m-%d %H:%M:%S"
std::string time_to_text(const ptime& time);
std::wstring time_to_text_w(const ptime& time);

}  // namespace Core_Common
