/*
 * Readings go through g_source while one is installed and otherwise to the kernel clocks; the
 * system_ functions and thread_cpu_us bypass it. set_clock_source stores the pointer before
 * raising the generation, so a thread that sees the new generation also sees the new source. The
 * source is not owned here and must outlive its installation and calls still running on it.
 */
#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace platform {
namespace {

std::atomic<ClockSource*> g_source{nullptr};
std::atomic<std::uint64_t> g_generation{0};

calendar_t from_tm(const std::tm& t, long nanoseconds) {
    calendar_t c;
    // std::tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 becomes 2024,
    // month 1.
    c.year = t.tm_year + 1900;
    c.month = t.tm_mon + 1;
    c.day = t.tm_mday;
    c.hour = t.tm_hour;
    c.minute = t.tm_min;
    c.second = t.tm_sec > 59 ? 59 : t.tm_sec;  // a leap second reads as :59
    c.millisecond = static_cast<int>(nanoseconds / 1000000);
    return c;
}

}  // namespace

std::uint32_t system_tick_count() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                             static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    // Keeps the low 32 bits, so the count wraps after 2^32 ms, about 49.7 days.
    return static_cast<std::uint32_t>(ms);
}

std::int64_t thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

calendar_t system_local_time() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm t{};
    localtime_r(&ts.tv_sec, &t);
    return from_tm(t, ts.tv_nsec);
}

calendar_t system_utc_time() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm t{};
    gmtime_r(&ts.tv_sec, &t);
    return from_tm(t, ts.tv_nsec);
}

std::uint32_t tick_count() {
    ClockSource* s = g_source.load(std::memory_order_acquire);
    return s ? s->tick_count() : system_tick_count();
}

calendar_t local_time() {
    ClockSource* s = g_source.load(std::memory_order_acquire);
    return s ? s->local_time() : system_local_time();
}

calendar_t utc_time() {
    ClockSource* s = g_source.load(std::memory_order_acquire);
    return s ? s->utc_time() : system_utc_time();
}

std::int64_t monotonic_us() {
    // The tick is widened before multiplying, since from 4,294,968 ms on the product no longer
    // fits 32 bits.
    if (ClockSource* s = g_source.load(std::memory_order_acquire)) return std::int64_t{s->tick_count()} * 1000;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void set_clock_source(ClockSource* source) {
    g_source.store(source, std::memory_order_release);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

bool clock_source_installed() { return g_source.load() != nullptr; }

std::uint64_t clock_generation() { return g_generation.load(std::memory_order_acquire); }

}  // namespace platform
