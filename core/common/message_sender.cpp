#include "core/common/message_sender.h"

#include "core/common/message_queue.h"

namespace Core_Common {

message_sender::~message_sender() { cancel_pending(); }

void message_sender::post(boost::function<void()> fn, const char* name) {
    MessageQueue::post_to_current(this, name, std::move(fn));
}

std::int32_t message_sender::pending_count() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return pending_;
}

void message_sender::cancel_pending() {
    if (pending_count() == 0) return;
    // The removed messages will never be taken by a drain, so they stop
    // counting as waiting; otherwise a caller that posts only while nothing is
    // pending would never post again. The sender's lock is taken only after
    // the queue's locks are released.
    const std::size_t removed = MessageQueue::cancel_in_current(this);
    adjust_pending(-static_cast<std::int32_t>(removed));
}

void message_sender::adjust_pending(std::int32_t delta) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    pending_ += delta;
}

}  // namespace Core_Common
