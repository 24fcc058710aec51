#pragma once
// A fake clock for tests: installed for the life of the object, it answers
// every tick and calendar reading from values the test sets and advances.
#include "platform/clock.h"

#include <atomic>
#include <cstdint>

namespace qv_test {

class FakeClock : public platform::ClockSource {
public:
    explicit FakeClock(std::uint32_t start_tick = 1000) : tick_(start_tick) {
        platform::set_clock_source(this);
    }
    ~FakeClock() override { platform::set_clock_source(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void advance(std::uint32_t ms) { tick_.fetch_add(ms); }
    void set_tick(std::uint32_t tick) { tick_.store(tick); }
    void set_local(const platform::calendar_t& c) { local_ = c; }
    void set_utc(const platform::calendar_t& c) { utc_ = c; }

    std::uint32_t tick_count() override { return tick_.load(); }
    platform::calendar_t local_time() override { return local_; }
    platform::calendar_t utc_time() override { return utc_; }

private:
    std::atomic<std::uint32_t> tick_;
    platform::calendar_t local_{2011, 3, 15, 14, 25, 30, 0};
    platform::calendar_t utc_{2011, 3, 15, 6, 25, 30, 0};
};

}  // namespace qv_test
