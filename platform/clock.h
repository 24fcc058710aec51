#pragma once
// The system clocks the core reads, behind one replaceable source so that
// timers, meters and time stamps can be tested on a fake clock.
#include <cstdint>

namespace platform {

// A calendar reading, broken down; month 1-12, day 1-31.
struct calendar_t {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

class ClockSource {
public:
    virtual ~ClockSource() = default;
    // Milliseconds since an arbitrary start, as a 32-bit count that wraps.
    virtual std::uint32_t tick_count() = 0;
    virtual calendar_t local_time() = 0;
    virtual calendar_t utc_time() = 0;
};

// The system's own readings (CLOCK_MONOTONIC, localtime_r, gmtime_r).
std::uint32_t system_tick_count();
calendar_t system_local_time();
calendar_t system_utc_time();
// The processor time the calling thread has used (CLOCK_THREAD_CPUTIME_ID),
// in microseconds: what a piece of work cost, whatever else ran meanwhile.
std::int64_t thread_cpu_us();

// The readings through the installed source, or the system when none is.
std::uint32_t tick_count();
calendar_t local_time();
calendar_t utc_time();
// Microseconds since an arbitrary start, for timing work: the monotonic
// clock, or the installed source's tick count (whole milliseconds, wrapping
// as it does), so that a test decides how long a piece of work took.
std::int64_t monotonic_us();

// Installs a source (nullptr restores the system clock). Each change bumps the
// clock generation, which tells users with state derived from earlier
// readings (the 64-bit millisecond clock) to start over.
void set_clock_source(ClockSource* source);
std::uint64_t clock_generation();
// A source other than the system's is installed. Such a clock may jump at
// any moment, and nothing wakes a thread waiting for it: waits for its
// time are taken in short slices (see clock_wait_slice_ms).
bool clock_source_installed();
constexpr int clock_wait_slice_ms = 10;

}  // namespace platform
