#pragma once
// Runs the core's posted messages one at a time on the calling (owner)
// thread until a condition holds, looked at after each message, with a
// generous limit: a test goes on right after the message that made it true,
// before the next one, so a step that lasts from one message to the next (a
// check's files being opened, a start's outcome) is seen.
#include "core/common/interface_message.h"
#include "core/common/message_queue.h"

#include <chrono>
#include <functional>
#include <thread>

namespace qv_test {

inline bool step_messages_until(const std::function<bool()>& done,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (Core_Common::InterfaceMessage::queue()->size() > 0) {
            Core_Common::InterfaceMessage::queue()->dispatch(-1);  // the budget spent after one message
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

}  // namespace qv_test
