#pragma once
// The process-wide queue that carries work to the GUI thread: filled from any
// thread, drained in order by the host's core tick.
#include "core/common/interface_message_callback.h"
#include "core/common/short_hold_mutex.h"
#include "core/common/slowest_work.h"

#include <boost/function.hpp>

#include <atomic>
#include <cstddef>
#include <memory>

namespace Core_Common {

class message_sender;

class MessageQueue {
public:
    struct message_t {
        message_sender* sender = nullptr;  // may be null
        boost::function<void()> fn;
        const char* name = nullptr;  // diagnostic label, never read by the queue
    };

    // A drain stops after the message that takes it past this much work.
    static constexpr std::int64_t drain_budget_ms = 1000;

    MessageQueue() = default;
    // Waiting messages are destroyed without running.
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Appends a message. The first push after a drain began calls the
    // registered wake-up, before the append and outside both locks.
    void push(message_sender* sender, const char* name, boost::function<void()> fn);

    // Erases every waiting message of the sender, keeping the order of the
    // rest; returns how many were erased.
    std::size_t remove_sender(const message_sender* sender);

    // Runs the waiting messages in order on the calling (GUI) thread until
    // the queue is empty or the budget (milliseconds) is spent. An exception
    // from a message leaves the drain; the messages behind it wait for the
    // next one.
    // With `slowest`, each message's time is noted there.
    void dispatch(std::int64_t budget_ms = drain_budget_ms, slowest_work_t* slowest = nullptr);

    std::size_t size() const;

    // The process-wide queue (owned by the message module). current() is for
    // the GUI thread; other threads reach the queue only through a sender.
    static MessageQueue* current();
    // Makes q the process-wide queue (null: none) and destroys the old one
    // after it is no longer reachable.
    static void install(std::unique_ptr<MessageQueue> q);

    // The wake-up registration slot: written by the host, read by push.
    static void set_wake_callback(InterfaceMessageCallback* callback);
    static InterfaceMessageCallback* wake_callback();

private:
    friend class message_sender;

    // Counts and appends a sender's message on the process-wide queue, held
    // alive meanwhile; false (nothing counted) when no queue exists.
    static bool post_to_current(message_sender* sender, const char* name,
                                boost::function<void()>&& fn);
    // Removes a sender's waiting messages from the process-wide queue.
    static std::size_t cancel_in_current(const message_sender* sender);

    // A waiting message, linked to the next.
    struct node_t {
        message_t message;
        node_t* next = nullptr;
    };
    // Moves what the posting threads pushed, oldest first, to the end of
    // the waiting list; under the queue lock.
    void take_pushed();
    static void delete_chain(node_t* first);

    // Set once the wake-up was called since the last drain began. Posting
    // threads and the GUI thread share it without a lock.
    std::atomic<bool> wake_pending_{false};
    // Pushed messages, newest first. Posting threads link theirs in with a
    // compare-and-swap, so that none ever holds a lock the window's thread
    // could find held (a poster preempted while holding one would make the
    // window's thread sleep until the poster ran again).
    std::atomic<node_t*> pushed_{nullptr};
    std::atomic<std::size_t> count_{0};  // pushed and waiting, not yet taken or removed
    ShortHoldMutex run_lock_;  // held by the drain while it runs a message
    // Guards the waiting list: taken by the drain and by removals.
    mutable ShortHoldMutex queue_lock_;
    node_t* head_ = nullptr;  // oldest
    node_t* tail_ = nullptr;
};

}  // namespace Core_Common
