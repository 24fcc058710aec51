#include "core/common/message_sender.h"

#include "core/common/message_queue.h"

namespace Core_Common {

message_sender::~message_sender() { cancel_pending(); }

void message_sender::post(boost::function<void()> fn, const char* name) {
    if (closed()) return;
    MessageQueue::post_to_current(this, name, std::move(fn));
}

std::int32_t message_sender::pending_count() const { return pending_.load(std::memory_order_acquire); }

void message_sender::cancel_pending() {
    if (pending_count() == 0) return;
    // The removed messages will never be taken by a drain, so they stop
    // counting as waiting; otherwise a caller that posts only while nothing is
    // pending would never post again.
    const std::size_t removed = MessageQueue::cancel_in_current(this);
    adjust_pending(-static_cast<std::int32_t>(removed));
}

void message_sender::close() {
    closed_.store(true, std::memory_order_release);
    cancel_pending();
}

void message_sender::adjust_pending(std::int32_t delta) { pending_.fetch_add(delta, std::memory_order_acq_rel); }

}  // namespace Core_Common
