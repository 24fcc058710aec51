/*
 * Moves a stamp along the core's millisecond clock and reads its distance to a given time. A stamp
 * pushed into the future reads negative, so 1500 ms ahead gives an elapsed time of -1500 ms, or -1
 * s.
 */
#include "core/common/timestamp.h"

#include "core/common/time_helpers.h"

namespace Core_Common {

std::int64_t timestamp_auto::now() { return static_cast<std::int64_t>(tick_count_ms()); }

timestamp_auto::timestamp_auto() : stamp(now()) {}

void timestamp_auto::reset() { stamp = now(); }

void timestamp_auto::add_seconds(std::int64_t seconds) { stamp += seconds * 1000; }

void timestamp_auto::add_milliseconds(std::int64_t milliseconds) { stamp += milliseconds; }

std::int64_t timestamp_auto::seconds_to(const std::int64_t& t) { return milliseconds_to(t) / 1000; }

std::int64_t timestamp_auto::elapsed_seconds() { return elapsed_milliseconds() / 1000; }

std::int64_t timestamp_auto::milliseconds_to(const std::int64_t& t) { return t - stamp; }

std::int64_t timestamp_auto::elapsed_milliseconds() { return milliseconds_to(now()); }

void timestamp_manual::reset() {
    started = true;
    stamp = now();
}

// Until the first reset the stamp from construction is ignored, even if the add calls moved it.
std::int64_t timestamp_manual::milliseconds_to(const std::int64_t& t) {
    return started ? t - stamp : 0;
}

}  // namespace Core_Common
