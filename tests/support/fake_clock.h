#pragma once
// A fake clock for tests: installed for the life of the object, it answers
// every tick and calendar reading from values the test sets and advances.
//
// The source the readings go to is not the object on the test's stack but
// one that lives as long as the process: a thread of the code under test
// (the socket thread, a timer's) that took the installed source just before
// the test's scope ended still reads valid memory, and only ever a value the
// test set. A new FakeClock starts it afresh.
#include "platform/clock.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qv_test {

class FakeClock {
public:
    explicit FakeClock(std::uint32_t start_tick = 1000) {
        source().reset(start_tick);
        platform::set_clock_source(&source());
    }
    ~FakeClock() { platform::set_clock_source(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void advance(std::uint32_t ms) { source().tick.fetch_add(ms); }
    void set_tick(std::uint32_t tick) { source().tick.store(tick); }
    void set_local(const platform::calendar_t& c) { source().set_calendar(c, true); }
    void set_utc(const platform::calendar_t& c) { source().set_calendar(c, false); }

    std::uint32_t tick_count() { return source().tick_count(); }
    platform::calendar_t local_time() { return source().local_time(); }
    platform::calendar_t utc_time() { return source().utc_time(); }

private:
    class Source : public platform::ClockSource {
    public:
        void reset(std::uint32_t start_tick) {
            tick.store(start_tick);
            std::lock_guard<std::mutex> hold(calendar_lock_);
            local_ = platform::calendar_t{2011, 3, 15, 14, 25, 30, 0};
            utc_ = platform::calendar_t{2011, 3, 15, 6, 25, 30, 0};
        }
        void set_calendar(const platform::calendar_t& c, bool local) {
            std::lock_guard<std::mutex> hold(calendar_lock_);
            (local ? local_ : utc_) = c;
        }
        std::uint32_t tick_count() override { return tick.load(); }
        platform::calendar_t local_time() override {
            std::lock_guard<std::mutex> hold(calendar_lock_);
            return local_;
        }
        platform::calendar_t utc_time() override {
            std::lock_guard<std::mutex> hold(calendar_lock_);
            return utc_;
        }

        std::atomic<std::uint32_t> tick{1000};

    private:
        std::mutex calendar_lock_;
        platform::calendar_t local_;
        platform::calendar_t utc_;
    };
    // Never destroyed (see above).
    static Source& source() {
        static Source* const kept = new Source();
        return *kept;
    }
};

}  // namespace qv_test
