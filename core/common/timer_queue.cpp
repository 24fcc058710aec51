#include "core/common/timer_queue.h"

#include "core/common/crash_guard.h"
#include "core/common/fatal_error.h"
#include "core/common/string_utils.h"
#include "core/common/thread_helper.h"
#include "platform/thread_id.h"

#include <cstdlib>
#include <ostream>
#include <string>

#include <unistd.h>

namespace Core_Common {

namespace {

std::atomic<TimerQueue*> g_main_queue{nullptr};

// Remaining whole seconds until the due time, truncated toward zero.
std::int64_t remaining_seconds_of(TimerQueue::timer_t& t) {
    return -t.due.elapsed_milliseconds() / 1000;
}

// A timer name as the crash texts show it: narrow text of the ANSI code page.
std::wstring widen_name(const char* name) { return multibyte_to_wide(name ? name : ""); }

}  // namespace

// --- TimerQueue --------------------------------------------------------------

TimerQueue::TimerQueue() = default;

TimerQueue::~TimerQueue() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    timers_.clear_and_dispose([](timer_t* t) {
        t->handle->timer_ = nullptr;
        delete t;
    });
}

void TimerQueue::adopt_current_thread() { set_owner_thread(platform::current_thread_id()); }

bool TimerQueue::on_owner_thread() const { return owner_thread() == platform::current_thread_id(); }

std::size_t TimerQueue::size() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return timers_.size();
}

void TimerQueue::insert(timer_t* t) {
    // Lower bound: a timer runs before every timer already waiting with the
    // same due time.
    timers_.insert_before(timers_.lower_bound(*t), *t);
}

void TimerQueue::remove(timer_t* t) {
    if (t->hook.is_linked()) timers_.erase(timers_.iterator_to(*t));
}

std::int64_t TimerQueue::next_due_in_ms() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (timers_.empty()) return -1;
    // A timer runs once the clock has passed its due time by 1 ms.
    const std::int64_t wait = timers_.begin()->due.stamp + 1 - timestamp_auto::now();
    return wait > 0 ? wait : 0;
}

void TimerQueue::set_earlier_due_hook(boost::function<void()> hook) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    earlier_due_hook_ = std::move(hook);
}

void TimerQueue::armed(const timer_t* t) {
    // During a tick the pump looks at the next due time afterwards anyway.
    if (ticking_ || earlier_due_hook_.empty() || &*timers_.begin() != t) return;
    earlier_due_hook_();
}

void TimerQueue::tick(slowest_work_t* slowest) {
    tick_clock_.reset();
    const std::int64_t now = timestamp_auto::now();
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Restored however the tick ends (a callback may throw).
    struct ticking_t {
        bool& flag;
        const bool before;
        explicit ticking_t(bool& f) : flag(f), before(f) { flag = true; }
        ~ticking_t() { flag = before; }
    } ticking{ticking_};
    while (!timers_.empty()) {
        timer_t* t = &*timers_.begin();
        // A timer runs only once the clock has passed its due time by 1 ms.
        if (now - t->due.stamp <= 0) break;
        timers_.erase(timers_.begin());
        boost::function<void()> callback = t->callback;
        const char* name = t->name;
        if (t->interval == one_shot) {
            // The handle reads as not armed while the callback runs, so the
            // callback may arm it again.
            t->handle->timer_ = nullptr;
            delete t;
        } else {
            // The next due time counts from the previous one; a timer that
            // fell behind by more than one period restarts from now instead
            // of catching up.
            t->due.add_milliseconds(t->interval);
            if (now - t->due.stamp > 0) t->due.reset();
            insert(t);
        }
        if (callback.empty()) {
            set_debug_info(L"empty timer func:" + widen_name(name));
            crash();
        }
        const auto started = slowest ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        callback();
        if (slowest) slowest->note(name, started);
        run_clock_.reset();
        if (tick_clock_.elapsed_milliseconds() > tick_budget_ms) break;
    }
}

void TimerQueue::write_status(std::ostream& out) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    out << " Last timetick: " << tick_clock_.elapsed_milliseconds()
        << "ms ago, last successful timetick: " << run_clock_.elapsed_milliseconds() << "ms ago\n";
    const fast_pool_status_t pool = timer_t::pool().get_status();
    const std::uint64_t capacity = std::uint64_t{pool.block_count} * pool.items_per_block;
    out << " TimerQueue::timer_t objects = " << pool.live_count << ", capacity = " << capacity
        << ", mem = " << capacity * pool.object_size / 1024 << "KB\n";
    out << " Timer: waiting timer number = " << static_cast<std::uint64_t>(timers_.size()) << "\n";
    if (!timers_.empty()) {
        timer_t* first = &*timers_.begin();
        timer_t* last = &*timers_.rbegin();
        out << " Timer: waiting time (first timer)= " << remaining_seconds_of(*first)
            << "s, name=" << (first->name ? first->name : "") << "\n";
        out << " Timer: waiting time (last timer )= " << remaining_seconds_of(*last)
            << "s, name=" << (last->name ? last->name : "") << "\n";
    }
    out << " current time: " << timestamp_auto::now() << "\n";
    std::uint64_t i = 0;
    for (timer_t& timer : timers_) {
        timer_t* t = &timer;
        out << " Timer[" << i++ << "]: " << t->due.stamp
            << ", waiting time = " << remaining_seconds_of(*t) << "s, interval=" << t->interval
            << "ms, name=" << (t->name ? t->name : "") << "\n";
    }
}

TimerQueue* TimerQueue::main() { return g_main_queue.load(std::memory_order_acquire); }

void TimerQueue::install_main(std::unique_ptr<TimerQueue> q) {
    std::unique_ptr<TimerQueue> old(g_main_queue.exchange(q.release(), std::memory_order_acq_rel));
}

// --- timer_handle ------------------------------------------------------------

TimerQueue& timer_handle::checked_queue() const {
    TimerQueue* q = queue_ ? queue_ : TimerQueue::main();
    if (!q) crash(3);
    if (!q->on_owner_thread()) crash(4, q->owner_thread(), platform::current_thread_id());
    return *q;
}

timer_handle::~timer_handle() {
    if (!timer_) return;
    // An exception cannot leave a destructor (it would only reach
    // std::terminate, without a report), so a destruction on the wrong thread
    // takes the fatal path here: the crash is recorded, handed to the crash
    // hook as the thread guard would hand it, and the process ends with the
    // crash exit code; a hook that declines the crash gets an abort.
    try {
        cancel();
    } catch (const std::exception& e) {
        set_debug_info(L"timer handle destroyed on a thread other than its queue's owner: " +
                       widen_name(timer_->name));
        crash_event_t event;
        event.exception = std::current_exception();
        event.description = e.what();
        event.caller = "timer_handle::~timer_handle";
        event.thread_name = thread_helper::current_thread_name();
        crash_filter_answer answer = crash_filter_answer::execute_handler;
        try {
            answer = current_crash_hook()(event);
        } catch (...) {
        }
        if (answer == crash_filter_answer::execute_handler) _exit(crash_exit_code);
        std::abort();
    }
}

void timer_handle::set_timer(std::uint32_t milliseconds, bool periodic, const char* name,
                             boost::function<void()> callback) {
    TimerQueue& q = checked_queue();
    std::lock_guard<std::recursive_mutex> guard(q.lock_);
    TimerQueue::timer_t* t = timer_;
    if (t) {
        t->due.reset();
        q.remove(t);
    } else {
        t = new TimerQueue::timer_t;
        t->handle = this;
        t->name = name;
    }
    t->callback = std::move(callback);
    t->due.add_milliseconds(milliseconds);
    t->interval = periodic ? milliseconds : TimerQueue::one_shot;
    q.insert(t);
    timer_ = t;
    q.armed(t);
}

void timer_handle::set_timer_seconds(std::int32_t seconds, bool periodic, const char* name,
                                     boost::function<void()> callback) {
    const std::uint32_t ms = static_cast<std::uint32_t>(seconds) * 1000u;
    set_timer(ms, periodic, name, std::move(callback));
}

void timer_handle::cancel() {
    // An unarmed handle touches no queue (its queue may be gone).
    if (!timer_) return;
    TimerQueue& q = checked_queue();
    std::lock_guard<std::recursive_mutex> guard(q.lock_);
    q.remove(timer_);
    delete timer_;
    timer_ = nullptr;
}

std::int32_t timer_handle::remaining_seconds() const {
    if (!timer_) return -1;
    checked_queue();
    return static_cast<std::int32_t>(remaining_seconds_of(*timer_));
}

void timer_handle::set_queue(TimerQueue* queue) {
    if (timer_) crash(5);
    queue_ = queue;
}

}  // namespace Core_Common
