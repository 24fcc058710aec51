#include "core/network/socket_thread.h"

#include "core/common/kept_block_list.h"
#include "core/common/owner_thread_waits.h"
#include "core/common/pool_block.h"
#include "core/common/thread_basic.h"
#include "platform/message_window.h"
#include "platform/thread_id.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>

namespace Core_Socket {
namespace {

Core_Common::thread_basic g_thread;
std::atomic<std::uint32_t> g_thread_id{0};
std::atomic<Core_Common::TimerQueue*> g_timers{nullptr};
std::unique_ptr<Core_Common::TimerQueue> g_timers_owner;  // touched by start/stop only

std::mutex g_jobs_lock;  // held only to append or take a job, never while one runs
std::deque<boost::function<void()>> g_jobs;
bool g_accepting_jobs = false;

// Waiting callers are served one at a time.
std::mutex g_wait_serial;

// Extra ticks while a timer shorter than the tick period waits (a link
// retrying a quota of 0 after a few milliseconds), so it runs close to its
// time instead of at the next 100 ms tick; they stop once no timer is due
// within a period. Socket thread only.
constexpr std::uint32_t fine_tick_ms = 10;
std::uintptr_t g_fine_timer = 0;

void start_fine_ticks() {
    if (g_fine_timer == 0) g_fine_timer = platform::set_thread_timer(fine_tick_ms);
}

void stop_fine_ticks_unless_due_soon(std::int64_t due) {
    if (g_fine_timer == 0) return;
    if (due >= 0 && due < socket_timer_period_ms) return;
    platform::kill_thread_timer(g_fine_timer);
    g_fine_timer = 0;
}

// The tick timer runs only while a socket timer waits, and through a wait
// for a timer due far ahead it skips the ticks that would find nothing due:
// its interval is the number of whole tick periods up to the earliest due
// time, from the moment it was planned, so every timer still runs at the
// first tick on a 100 ms grid at or after its due time, and an idle program
// does not wake ten times a second. Socket thread only.
std::uintptr_t g_tick_timer = 0;
std::uint32_t g_tick_interval_ms = 0;

void set_tick_interval(std::uint32_t interval_ms) {
    if (g_tick_timer != 0 && g_tick_interval_ms == interval_ms) return;
    if (g_tick_timer != 0) platform::kill_thread_timer(g_tick_timer);
    g_tick_timer = interval_ms != 0 ? platform::set_thread_timer(interval_ms) : 0;
    g_tick_interval_ms = interval_ms;
}

// After each tick and whenever a timer is armed as the earliest one: sleep
// until the earliest timer's tick, or for good when none is armed; the fine
// ticks stop once no timer is due within a tick period.
void plan_ticks() {
    const std::int64_t due = g_timers.load()->next_due_in_ms();
    stop_fine_ticks_unless_due_soon(due);
    if (due < 0) {
        set_tick_interval(0);
        return;
    }
    const std::int64_t periods = std::max<std::int64_t>(1, (due + socket_timer_period_ms - 1) / socket_timer_period_ms);
    set_tick_interval(static_cast<std::uint32_t>(
        std::min<std::int64_t>(periods * socket_timer_period_ms, std::numeric_limits<std::int32_t>::max())));
}

// The release timer of the kept block lists: the quiet memory of the
// page allocator and of the links' run store goes back to the system from
// here. Asked for from any thread (a job arms it); socket thread only.
Core_Common::timer_handle& release_timer() {
    // Never destroyed: a list may ask for it while the statics go away.
    static Core_Common::timer_handle* const timer = new Core_Common::timer_handle;
    return *timer;
}

void arm_release_timer(std::uint64_t milliseconds) {
    arm_socket_timer(release_timer(), static_cast<std::uint32_t>(milliseconds), "kept block release", [] {
        if (const std::uint64_t next = Core_Common::KeptBlockList::release_quiet_everywhere(); next != 0) {
            arm_release_timer(next);
        }
    });
}

void request_release(std::uint64_t milliseconds) {
    socket_post_job([milliseconds] { arm_release_timer(milliseconds); });
}

// The page allocator's ready reserve is filled here, a block a job: each job
// posts the next with its own wake-up, so the socket notifications and ticks
// waiting meanwhile run in between. Asked for from any thread.
void refill_reserve_job() {
    if (Core_Common::pool_block::refill_reserve()) socket_post_job(refill_reserve_job);
}

void request_refill() { socket_post_job(refill_reserve_job); }

// The per-call completion of a waiting job. The job carries a token; when
// the last copy of the job is destroyed (after it ran, or dropped unrun at the
// end of the thread), the token marks the call done, so the waiter can never
// be left waiting nor wake before the job ran.
struct wait_state_t {
    std::mutex lock;
    std::condition_variable done_signal;
    bool done = false;
    std::uint8_t result = 0;
};

class completion_token {
public:
    explicit completion_token(std::shared_ptr<wait_state_t> state) : state_(std::move(state)) {}
    ~completion_token() {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->done = true;
        state_->done_signal.notify_all();
    }
    completion_token(const completion_token&) = delete;
    completion_token& operator=(const completion_token&) = delete;

    void set_result(std::uint8_t result) {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->result = result;
    }

private:
    std::shared_ptr<wait_state_t> state_;
};

// Runs the jobs that were queued when the drain began, one at a time. A job
// queued meanwhile posted its own wake-up, so it runs at that message, after
// the socket notifications and the timer tick already waiting: a steady
// stream of jobs cannot hold them back.
void drain_jobs() {
    std::size_t count;
    {
        std::lock_guard<std::mutex> guard(g_jobs_lock);
        count = g_jobs.size();
    }
    for (; count > 0; --count) {
        boost::function<void()> job;
        {
            std::lock_guard<std::mutex> guard(g_jobs_lock);
            if (g_jobs.empty()) return;
            job = std::move(g_jobs.front());
            g_jobs.pop_front();
        }
        if (job) job();
    }
}

void socket_thread_body(std::promise<void>& ready) {
    // The queue exists before anyone learns the thread id, so no wake-up is lost.
    platform::attach_message_queue();
    platform::set_readiness_beat(std::chrono::microseconds(socket_readiness_beat_us));
    g_thread_id.store(platform::current_thread_id());
    g_timers.load()->adopt_current_thread();
    // A timer armed as the earliest one plans the ticks anew.
    g_timers.load()->set_earlier_due_hook([] { plan_ticks(); });
    plan_ticks();
    // Jobs queued before the id was known were posted without a wake-up.
    platform::post_thread_message(g_thread_id.load(), socket_job_message, 0, 0);
    ready.set_value();

    platform::window_message_t m;
    while (platform::get_message(m)) {
        if (m.window == 0 && m.message == socket_job_message) {
            drain_jobs();
        } else if (m.window == 0 && m.message == platform::wm_timer) {
            if ((g_tick_timer != 0 && m.wparam == g_tick_timer) || (g_fine_timer != 0 && m.wparam == g_fine_timer)) {
                g_timers.load()->tick();
                plan_ticks();
            }
        } else {
            platform::dispatch_message(m);
        }
    }

    std::deque<boost::function<void()>> unrun;
    {
        std::lock_guard<std::mutex> guard(g_jobs_lock);
        g_accepting_jobs = false;
        unrun.swap(g_jobs);
    }
    unrun.clear();  // waiting callers of these jobs get 0
    set_tick_interval(0);
    g_timers.load()->set_earlier_due_hook({});
    if (g_fine_timer != 0) platform::kill_thread_timer(g_fine_timer);
    g_fine_timer = 0;
    platform::detach_message_queue();
    g_thread_id.store(0);
}

}  // namespace

void arm_socket_timer(Core_Common::timer_handle& timer, std::uint32_t milliseconds, const char* name,
                      boost::function<void()> callback) {
    Core_Common::TimerQueue* queue = socket_timer_queue();
    if (!queue || !queue->on_owner_thread()) return;
    if (!timer.is_armed() && timer.queue() != queue) timer.set_queue(queue);
    timer.set_timer(milliseconds, false, name, std::move(callback));
    if (milliseconds < socket_timer_period_ms) start_fine_ticks();
}

void cancel_socket_timer(Core_Common::timer_handle& timer) {
    if (timer.is_armed()) timer.cancel();
}

void start_socket_thread() {
    stop_socket_thread();
    g_timers_owner = std::make_unique<Core_Common::TimerQueue>();
    g_timers.store(g_timers_owner.get());
    Core_Common::KeptBlockList::set_release_request(request_release);
    Core_Common::pool_block::set_refill_request(request_refill);
    {
        std::lock_guard<std::mutex> guard(g_jobs_lock);
        g_jobs.clear();
        g_accepting_jobs = true;
    }
    std::promise<void> ready;
    auto started = ready.get_future();
    g_thread.start([&ready] { socket_thread_body(ready); }, "socket_thread",
                   Core_Common::thread_helper::normal);
    started.wait();
}

void stop_socket_thread() {
    Core_Common::pool_block::set_refill_request(nullptr);
    if (g_thread.has_thread()) {
        const std::uint32_t id = g_thread_id.load();
        if (id != 0) platform::post_thread_message(id, platform::wm_quit, 0, 0);
        g_thread.join();
    }
    {
        std::lock_guard<std::mutex> guard(g_jobs_lock);
        g_accepting_jobs = false;
        g_jobs.clear();
    }
    g_timers.store(nullptr);
    g_timers_owner.reset();
}

bool socket_thread_running() { return g_thread_id.load() != 0; }

bool on_socket_thread() {
    const std::uint32_t id = g_thread_id.load();
    return id != 0 && id == platform::current_thread_id();
}

Core_Common::TimerQueue* socket_timer_queue() { return g_timers.load(); }

void socket_post_job(boost::function<void()> job) {
    std::uint32_t id;
    {
        std::lock_guard<std::mutex> guard(g_jobs_lock);
        if (!g_accepting_jobs) return;  // dropped (and destroyed) here
        g_jobs.push_back(std::move(job));
        id = g_thread_id.load();
    }
    if (id != 0) platform::post_thread_message(id, socket_job_message, 0, 0);
}

std::uint8_t socket_job_wait(boost::function<std::uint8_t()> job) {
    // On the socket thread itself a posted job could never run while this
    // waits: run it in place.
    if (on_socket_thread()) return job ? job() : 0;
    Core_Common::note_blocking_call("socket_job_wait");
    std::lock_guard<std::mutex> serial(g_wait_serial);
    auto state = std::make_shared<wait_state_t>();
    {
        auto token = std::make_shared<completion_token>(state);
        socket_post_job([job = std::move(job), token] {
            if (job) token->set_result(job());
        });
    }
    std::unique_lock<std::mutex> lock(state->lock);
    state->done_signal.wait(lock, [&] { return state->done; });
    return state->result;
}

}  // namespace Core_Socket
