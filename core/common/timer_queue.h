#pragma once
// Named one-shot and periodic timers of one owner thread. An object that
// wants a timer embeds a timer_handle; the owner thread pumps the queue with
// tick(), and every callback runs there.
#include "core/common/pool_allocate_fast.h"
#include "core/common/slowest_work.h"
#include "core/common/timestamp.h"

#include <boost/function.hpp>
#include <boost/intrusive/set.hpp>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>

namespace Core_Common {

class timer_handle;

class TimerQueue {
public:
    // One armed timer; pooled, since tasks, peers and trackers arm and cancel
    // timers constantly.
    struct timer_t : pool_allocate_fast<timer_t, 32, 4096> {
        timer_handle* handle = nullptr;  // the handle that armed it
        boost::function<void()> callback;
        timestamp_auto due;  // its stamp is the due time on the core clock
        const char* name = nullptr;      // not copied
        std::uint32_t interval = 0;      // period in ms, or one_shot
        boost::intrusive::set_member_hook<> hook;
    };

    // A tick stops after the callback that takes it past this much work.
    static constexpr std::int64_t tick_budget_ms = 1000;
    // The interval of a one-shot timer.
    static constexpr std::uint32_t one_shot = 0xFFFFFFFFu;

    // Empty, both clocks reset; the creator sets the owner thread.
    TimerQueue();
    // Every armed timer is destroyed and its handle reads as not armed.
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // The operating-system id of the owner thread (platform::current_thread_id).
    std::uint32_t owner_thread() const { return owner_thread_.load(std::memory_order_acquire); }
    void set_owner_thread(std::uint32_t id) { owner_thread_.store(id, std::memory_order_release); }
    // Makes the calling thread the owner.
    void adopt_current_thread();
    bool on_owner_thread() const;

    // Runs the due timers; owner thread only (the caller checks). Callbacks
    // may arm, re-arm and cancel timers of this queue, their own included; a
    // timer armed during the tick never runs in the same tick.
    // With `slowest`, each callback's time is noted there.
    void tick(slowest_work_t* slowest = nullptr);

    // Number of armed timers.
    std::size_t size() const;

    // Milliseconds until a tick would run the earliest timer (0 when one is
    // due already), or -1 when none is armed.
    std::int64_t next_due_in_ms() const;
    // Called on the owner thread when a timer armed outside tick() becomes
    // the earliest one, so that a pump that sleeps until the earliest due
    // time can wake sooner. Empty: none.
    void set_earlier_due_hook(boost::function<void()> hook);

    // The status lines of the timer module (" Last timetick: " to the end).
    void write_status(std::ostream& out);

    // The main queue (held by the timer module), or null when none exists.
    static TimerQueue* main();
    // Makes q the main queue (null: none) and destroys the old one.
    static void install_main(std::unique_ptr<TimerQueue> q);

private:
    friend class timer_handle;

    struct by_due {
        bool operator()(const timer_t& a, const timer_t& b) const { return a.due.stamp < b.due.stamp; }
    };
    // Ordered by due time, earliest first; the nodes live in the timers
    // themselves, so arming allocates nothing beyond the pooled timer.
    using timer_set = boost::intrusive::multiset<
        timer_t, boost::intrusive::member_hook<timer_t, boost::intrusive::set_member_hook<>, &timer_t::hook>,
        boost::intrusive::compare<by_due>>;

    void insert(timer_t* t);
    void remove(timer_t* t);
    // After set_timer armed t: the hook when t is now the earliest.
    void armed(const timer_t* t);

    std::atomic<std::uint32_t> owner_thread_{0};
    timer_set timers_;
    mutable std::recursive_mutex lock_;
    timestamp_auto tick_clock_;  // reset at the start of every tick
    timestamp_auto run_clock_;   // reset after every callback returns
    bool ticking_ = false;
    boost::function<void()> earlier_due_hook_;
};

// Embedded in every object that uses a timer. Not copyable: the armed timer
// points back at its handle.
class timer_handle {
public:
    // queue null: the main queue of the timer module.
    explicit timer_handle(TimerQueue* queue = nullptr) : queue_(queue) {}
    // Cancels an armed timer (with the owner check). Destroying an armed handle
    // on another thread ends the program at once: see the definition.
    ~timer_handle();
    timer_handle(const timer_handle&) = delete;
    timer_handle& operator=(const timer_handle&) = delete;

    // Arms the timer, or re-arms it when armed (the first name stays). The
    // name is not copied and must outlive the timer. Owner thread only.
    void set_timer(std::uint32_t milliseconds, bool periodic, const char* name,
                   boost::function<void()> callback);
    // set_timer with seconds * 1000, computed in 32 bits.
    void set_timer_seconds(std::int32_t seconds, bool periodic, const char* name,
                           boost::function<void()> callback);
    // Removes and destroys an armed timer; nothing when not armed.
    void cancel();
    // -1 when not armed; else (due - now) / 1000, truncated toward zero.
    std::int32_t remaining_seconds() const;

    bool is_armed() const { return timer_ != nullptr; }
    TimerQueue* queue() const { return queue_; }
    // Chooses the queue; only while not armed.
    void set_queue(TimerQueue* queue);

private:
    friend class TimerQueue;

    // The queue this handle uses (the main queue for null); crash() when it
    // does not exist or the calling thread is not its owner.
    TimerQueue& checked_queue() const;

    TimerQueue::timer_t* timer_ = nullptr;
    TimerQueue* queue_ = nullptr;
};

}  // namespace Core_Common
