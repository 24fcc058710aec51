#pragma once
// Embedded in every object that posts to the message queue: counts the
// object's messages that have not run yet and removes them when the object
// goes away.
#include <boost/function.hpp>

#include <atomic>
#include <cstdint>

namespace Core_Common {

class message_sender {
public:
    message_sender() = default;
    // Removes the messages still waiting, so they never run. Senders live on
    // the GUI thread and are destroyed there.
    ~message_sender();
    message_sender(const message_sender&) = delete;
    message_sender& operator=(const message_sender&) = delete;

    // Queues fn to run later on the GUI thread; any thread. Without a queue
    // (before the message module's initialise or after its uninitialise) the
    // work is dropped and nothing is counted.
    void post(boost::function<void()> fn, const char* name = nullptr);

    // Messages posted through this sender that the drain has not taken yet.
    std::int32_t pending_count() const;

    // Removes this sender's waiting messages; waits while the drain runs a
    // message on another thread.
    void cancel_pending();
    // Removes the waiting messages, and no message posted afterwards runs
    // (GUI thread): an object kept alive past its owner while another
    // thread finishes work of it, whose answers have nobody to go to.
    void close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

private:
    friend class MessageQueue;
    void adjust_pending(std::int32_t delta);

    // Counted up by the posting threads and down by the window's thread's
    // drain, without a lock the window's thread could wait for.
    std::atomic<std::int32_t> pending_{0};
    // Set on the GUI thread, where the drain looks at it before it runs a
    // message; a post that raced the close is dropped there.
    std::atomic<bool> closed_{false};
};

}  // namespace Core_Common
