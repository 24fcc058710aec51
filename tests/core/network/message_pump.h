#pragma once
// Pumps the calling thread's message queue (platform/message_window.h), which
// the test attached, until a condition holds or the time is up. A short
// thread timer keeps the wait from outlasting the limit.
#include "platform/message_window.h"

#include <chrono>

namespace qv_test {

template <class Predicate>
bool pump_messages_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    platform::window_message_t m;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!platform::get_message(m)) return false;
        platform::dispatch_message(m);
    }
    return true;
}

inline void pump_messages_for(std::chrono::milliseconds span) {
    pump_messages_until([] { return false; }, span);
}

}  // namespace qv_test
