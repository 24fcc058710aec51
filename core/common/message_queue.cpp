#include "core/common/message_queue.h"

#include "core/common/message_sender.h"
#include "core/common/timestamp.h"

#include <shared_mutex>
#include <utility>

namespace Core_Common {
namespace {

// The process-wide queue. Posting threads hold the pointer lock shared while
// they use the queue, so the GUI thread cannot destroy it under them.
std::shared_mutex g_queue_pointer_lock;
MessageQueue* g_queue = nullptr;

std::atomic<InterfaceMessageCallback*> g_wake_callback{nullptr};

}  // namespace

MessageQueue::~MessageQueue() {
    delete_chain(head_);
    delete_chain(pushed_.load(std::memory_order_acquire));
}

void MessageQueue::delete_chain(node_t* first) {
    while (first) {
        node_t* next = first->next;
        delete first;
        first = next;
    }
}

void MessageQueue::push(message_sender* sender, const char* name, boost::function<void()> fn) {
    if (!wake_pending_.exchange(true, std::memory_order_acq_rel)) {
        if (InterfaceMessageCallback* callback = wake_callback()) callback->on_message_posted();
    }
    node_t* node = new node_t{message_t{sender, std::move(fn), name}, nullptr};
    count_.fetch_add(1, std::memory_order_acq_rel);
    node_t* newest = pushed_.load(std::memory_order_relaxed);
    do {
        node->next = newest;
    } while (!pushed_.compare_exchange_weak(newest, node, std::memory_order_release, std::memory_order_relaxed));
}

void MessageQueue::take_pushed() {
    node_t* newest = pushed_.exchange(nullptr, std::memory_order_acquire);
    if (!newest) return;
    node_t* oldest_first = nullptr;
    for (node_t* n = newest; n;) {
        node_t* next = n->next;
        n->next = oldest_first;
        oldest_first = n;
        n = next;
    }
    if (tail_) {
        tail_->next = oldest_first;
    } else {
        head_ = oldest_first;
    }
    tail_ = newest;
}

std::size_t MessageQueue::remove_sender(const message_sender* sender) {
    node_t* removed = nullptr;
    std::size_t count = 0;
    {
        std::lock_guard<ShortHoldMutex> guard(queue_lock_);
        take_pushed();
        node_t* kept = nullptr;
        for (node_t** link = &head_; *link;) {
            node_t* n = *link;
            if (n->message.sender == sender) {
                *link = n->next;
                n->next = removed;
                removed = n;
                ++count;
            } else {
                kept = n;
                link = &n->next;
            }
        }
        tail_ = kept;
        count_.fetch_sub(count, std::memory_order_acq_rel);
    }
    // Destroyed outside the lock: a message may own objects that post.
    delete_chain(removed);
    return count;
}

std::size_t MessageQueue::size() const { return count_.load(std::memory_order_acquire); }

void MessageQueue::dispatch(std::int64_t budget_ms, slowest_work_t* slowest) {
    wake_pending_.store(false, std::memory_order_release);
    timestamp_auto watch;
    for (;;) {
        // Declared before the run lock, so that the function is destroyed
        // after the lock is released: a cancel waiting on another thread can
        // get in while it is destroyed.
        std::unique_ptr<node_t> taken;
        std::unique_lock<ShortHoldMutex> run(run_lock_);
        {
            std::lock_guard<ShortHoldMutex> guard(queue_lock_);
            take_pushed();
            if (!head_) return;
            taken.reset(head_);
            head_ = head_->next;
            if (!head_) tail_ = nullptr;
            count_.fetch_sub(1, std::memory_order_acq_rel);
        }
        message_t& message = taken->message;
        // The count drops before the message runs: a message that posts
        // again through its own sender is not counted as still waiting.
        if (message.sender) message.sender->adjust_pending(-1);
        // A closed sender's message was posted as it closed: dropped.
        if (message.sender && message.sender->closed()) continue;
        const auto started = slowest ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        message.fn();
        if (slowest) slowest->note(message.name, started);
        if (watch.elapsed_milliseconds() > budget_ms) return;
    }
}

bool MessageQueue::post_to_current(message_sender* sender, const char* name,
                                   boost::function<void()>&& fn) {
    std::shared_lock<std::shared_mutex> guard(g_queue_pointer_lock);
    if (!g_queue) return false;
    sender->adjust_pending(+1);
    g_queue->push(sender, name, std::move(fn));
    return true;
}

std::size_t MessageQueue::cancel_in_current(const message_sender* sender) {
    std::shared_lock<std::shared_mutex> guard(g_queue_pointer_lock);
    if (!g_queue) return 0;
    // The run lock makes a cancel wait while the drain runs a message on
    // another thread.
    std::lock_guard<ShortHoldMutex> run(g_queue->run_lock_);
    return g_queue->remove_sender(sender);
}

MessageQueue* MessageQueue::current() {
    std::shared_lock<std::shared_mutex> guard(g_queue_pointer_lock);
    return g_queue;
}

void MessageQueue::install(std::unique_ptr<MessageQueue> q) {
    std::unique_ptr<MessageQueue> old;
    {
        std::unique_lock<std::shared_mutex> guard(g_queue_pointer_lock);
        old.reset(g_queue);
        g_queue = q.release();
    }
    // Destroyed outside the pointer lock: a dropped message may own objects
    // whose senders look for the queue while they are destroyed.
    old.reset();
}

void MessageQueue::set_wake_callback(InterfaceMessageCallback* callback) {
    g_wake_callback.store(callback, std::memory_order_release);
}

InterfaceMessageCallback* MessageQueue::wake_callback() {
    return g_wake_callback.load(std::memory_order_acquire);
}

}  // namespace Core_Common
