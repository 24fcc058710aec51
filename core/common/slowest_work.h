#pragma once
// The slowest single piece of work (a timer callback or a queued message) of
// one core tick, noted only while ticks are timed (debug mode): a tick that
// sets a new record says what held it.
#include <chrono>
#include <cstdint>

namespace Core_Common {

struct slowest_work_t {
    const char* name = nullptr;  // the work's diagnostic label; null when none was noted
    std::int64_t us = 0;

    // Notes work named `label` that started at `started` and has just ended.
    void note(const char* label, std::chrono::steady_clock::time_point started) {
        const auto took =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
        if (took < us) return;
        us = took;
        name = label;
    }
};

}  // namespace Core_Common
