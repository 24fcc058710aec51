#include "platform/message_window.h"

#include "platform/clock.h"
#include "platform/thread_id.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

struct thread_timer_t {
    std::uintptr_t id = 0;
    std::uint32_t interval = 0;
    std::uint32_t due = 0;
    bool queued = false;  // its wm_timer waits in the queue
};

// A thread whose sockets are busy looks for readiness a little longer before
// it sleeps. Waking a sleeping thread costs the waker an interrupt to an idle
// CPU, under a hypervisor an exit too, and on loopback the waker is the
// peer's sending thread: looking for 50 us before sleeping cut a local
// seeder's CPU per GiB of our download by about a tenth and raised our speed
// from it by a tenth to a fifth. A look pays only when it finds something,
// so the thread looks only while most of its recent waits ended within a
// look: a quiet thread, one that sees a packet every few hundred
// microseconds (a seeder sending one block at a time), or one on a loaded
// machine, where half-used waits are the rule, sleeps at once. (Looking
// whenever waits averaged under 0.5 ms, a download of a GiB on a loaded
// machine made about 4900 looks that found nothing against some 600 that
// found something after more than one try, and a seeder's one-block start
// made the looks of its first second come back empty.)
constexpr std::chrono::microseconds busy_poll{50};
// The share of recent waits (a running average over about eight, in 1/256)
// that ended within busy_poll, and the share from which the thread looks.
constexpr std::uint32_t share_one = 256;
constexpr std::uint32_t look_from_share = share_one * 5 / 8;

// A thread given a readiness beat (set_readiness_beat) that readiness wakes
// again within a beat of its last wake-up sleeps the rest of the beat out
// before it looks. Every wake-up of a sleeping thread costs an interrupt,
// on this kind of virtual machine an exit, and the system calls around the
// wait; a socket fed at full speed on loopback woke the socket thread for
// every 128 KB or so, some 2,000 times a second, where a beat of a
// millisecond or two takes the same bytes in a few large reads. Readiness
// that comes while the thread sleeps a beat wakes nobody: the sockets stay
// armed, and epoll only notes them.

struct queue_t;
// The calling thread's queue, for a post to tell whether it posts to itself.
thread_local const queue_t* t_queue_raw = nullptr;

struct queue_t {
    std::uint32_t thread_id = 0;
    int epoll_fd = -1;
    int event_fd = -1;

    std::mutex lock;  // guards `messages` and `in_beat`
    std::deque<window_message_t> messages;
    // The owner sleeps out a beat and looks at its queue when it ends: a
    // post meanwhile needs no wake-up.
    bool in_beat = false;
    std::atomic<std::uint64_t> posts_in_beats{0};

    // Touched only by the owner thread.
    std::vector<thread_timer_t> timers;
    std::unique_ptr<detail::readiness_sink> sink;
    // Running share of the owner's waits that ended within busy_poll; starts
    // at none, so a new thread sleeps until traffic shows.
    std::uint32_t short_wait_share = 0;
    readiness_look_stats_t looks;
    // The readiness beat (zero: none), whether the owner keeps it now, and
    // when the owner last woke up with something ready.
    std::chrono::steady_clock::duration beat{0};
    bool beating = false;
    std::chrono::steady_clock::time_point last_wake{};

    ~queue_t() {
        sink.reset();
        if (epoll_fd >= 0) ::close(epoll_fd);
        if (event_fd >= 0) ::close(event_fd);
    }

    // Queues m without waking the owner: for the owner thread itself, which
    // looks at the queue before it waits again.
    void push_quietly(const window_message_t& m) {
        std::lock_guard<std::mutex> guard(lock);
        messages.push_back(m);
    }

    // Queues m and wakes the owner. A post of the owner thread to itself
    // needs no wake-up: the owner looks at its queue before it waits again
    // (get_message); a wake-up would cost it a write and a read of the
    // eventfd and one more epoll_wait for every socket notification.
    void push(const window_message_t& m) {
        {
            std::lock_guard<std::mutex> guard(lock);
            messages.push_back(m);
            if (t_queue_raw == this) return;
            // Read under the lock that the owner takes to clear it and then
            // look at its queue: the owner sees this message either way.
            if (in_beat) {
                posts_in_beats.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        const std::uint64_t one = 1;
        // A full counter (never in practice) still leaves the fd readable.
        [[maybe_unused]] ssize_t n = ::write(event_fd, &one, sizeof one);
    }
};

struct window_entry_t {
    std::shared_ptr<queue_t> queue;
    std::shared_ptr<window_proc_t> procedure;
    std::string name;
};

std::mutex g_registry_lock;
std::unordered_map<std::uint32_t, std::shared_ptr<queue_t>> g_queues;  // by thread id
std::unordered_map<window_id, window_entry_t> g_windows;
window_id g_next_window = 1;
std::uintptr_t g_next_timer = 1;

thread_local std::shared_ptr<queue_t> t_queue;

std::shared_ptr<queue_t> queue_of_window(window_id window) {
    std::lock_guard<std::mutex> guard(g_registry_lock);
    auto it = g_windows.find(window);
    return it == g_windows.end() ? nullptr : it->second.queue;
}

// Signed distance from a to b on the wrapping 32-bit tick count.
std::int32_t ticks_until(std::uint32_t now, std::uint32_t due) { return static_cast<std::int32_t>(due - now); }

void queue_due_timers(queue_t& q) {
    const std::uint32_t now = tick_count();
    for (auto& t : q.timers) {
        if (t.queued || ticks_until(now, t.due) > 0) continue;
        t.queued = true;
        t.due = now + t.interval;
        // Queued by the owner inside get_message, which takes it next: a
        // wake-up of its own would only cost the idle thread a second turn
        // for every timer tick.
        q.push_quietly(window_message_t{0, wm_timer, t.id, 0, 0});
    }
}

int wait_timeout_ms(const queue_t& q) {
    int timeout = -1;
    const std::uint32_t now = tick_count();
    for (const auto& t : q.timers) {
        if (t.queued) continue;
        const int left = std::max<std::int32_t>(0, ticks_until(now, t.due));
        if (timeout < 0 || left < timeout) timeout = left;
    }
    // A replaced clock may be moved on while the thread waits.
    if (timeout > clock_wait_slice_ms && clock_source_installed()) timeout = clock_wait_slice_ms;
    return timeout;
}

// Sleeps until a beat after the last wake-up (or the time-out, when that
// comes first), then takes what is ready without waiting. A beat that ends
// with nothing ready ends the beating: the caller then comes back with a
// fresh time-out and waits as usual.
int sleep_a_beat(queue_t& q, epoll_event* events, int capacity, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    clock::time_point until = q.last_wake + q.beat;
    if (timeout_ms > 0) until = std::min(until, clock::now() + std::chrono::milliseconds(timeout_ms));
    {
        std::lock_guard<std::mutex> guard(q.lock);
        if (!q.messages.empty()) return 0;
        q.in_beat = true;
    }
    ++q.looks.beats;
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch());
    timespec wake_at{};
    wake_at.tv_sec = static_cast<time_t>(since_epoch.count() / 1000000000);
    wake_at.tv_nsec = static_cast<long>(since_epoch.count() % 1000000000);
    // steady_clock is CLOCK_MONOTONIC; a beat already over returns at once.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake_at, nullptr) == EINTR) {
    }
    {
        // Posts that came meanwhile are taken by the caller's next look at
        // the queue.
        std::lock_guard<std::mutex> guard(q.lock);
        q.in_beat = false;
    }
    const int n = ::epoll_wait(q.epoll_fd, events, capacity, 0);
    if (n > 0) {
        q.last_wake = clock::now();
    } else {
        q.beating = false;
    }
    return n;
}

int wait_for_events(queue_t& q, epoll_event* events, int capacity, int timeout_ms) {
    if (timeout_ms == 0 || !q.sink) return ::epoll_wait(q.epoll_fd, events, capacity, timeout_ms);
    using clock = std::chrono::steady_clock;
    if (q.beating) return sleep_a_beat(q, events, capacity, timeout_ms);
    const clock::time_point start = clock::now();
    int n = 0;
    ++q.looks.waits;
    if (q.short_wait_share >= look_from_share) {
        ++q.looks.looks;
        do {
            n = ::epoll_wait(q.epoll_fd, events, capacity, 0);
        } while (n == 0 && clock::now() - start < busy_poll);
        if (n != 0) ++q.looks.found;
    }
    if (n == 0) n = ::epoll_wait(q.epoll_fd, events, capacity, timeout_ms);
    // A sleep that ended within a look counts as short whether or not the
    // thread looked, so a thread that sleeps learns when looking would pay.
    const clock::time_point woke = clock::now();
    const bool short_wait = woke - start < busy_poll;
    q.short_wait_share = q.short_wait_share - q.short_wait_share / 8 + (short_wait ? share_one / 8 : 0);
    if (n > 0 && q.beat.count() > 0) {
        // Woken again within a beat of the last wake-up: readiness keeps
        // coming, so the next ones are taken a beat apart.
        q.beating = woke - q.last_wake < q.beat;
        q.last_wake = woke;
    }
    return n;
}

void poll_once(queue_t& q, int timeout_ms) {
    epoll_event events[64];
    const int n = wait_for_events(q, events, 64, timeout_ms);
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t r = ::read(q.event_fd, &count, sizeof count);
        } else if (q.sink) {
            q.sink->on_ready(events[i].data.u64, events[i].events);
        }
    }
}

}  // namespace

void attach_message_queue() {
    if (t_queue) return;
    auto q = std::make_shared<queue_t>();
    q->thread_id = current_thread_id();
    q->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    q->event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (q->epoll_fd < 0 || q->event_fd < 0) throw std::system_error(errno, std::system_category(), "message queue");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(q->epoll_fd, EPOLL_CTL_ADD, q->event_fd, &ev) != 0)
        throw std::system_error(errno, std::system_category(), "message queue");
    {
        std::lock_guard<std::mutex> guard(g_registry_lock);
        g_queues[q->thread_id] = q;
    }
    t_queue = std::move(q);
    t_queue_raw = t_queue.get();
}

void detach_message_queue() {
    if (!t_queue) return;
    {
        std::lock_guard<std::mutex> guard(g_registry_lock);
        g_queues.erase(t_queue->thread_id);
        for (auto it = g_windows.begin(); it != g_windows.end();) {
            it = it->second.queue == t_queue ? g_windows.erase(it) : std::next(it);
        }
    }
    t_queue_raw = nullptr;
    t_queue.reset();
}

bool has_message_queue() { return static_cast<bool>(t_queue); }

readiness_look_stats_t readiness_looks() {
    if (!t_queue) return readiness_look_stats_t{};
    readiness_look_stats_t stats = t_queue->looks;
    stats.posts_in_beats = t_queue->posts_in_beats.load(std::memory_order_relaxed);
    return stats;
}

void set_readiness_beat(std::chrono::microseconds beat) {
    if (!t_queue) return;
    t_queue->beat = std::max(std::chrono::microseconds(0), beat);
    t_queue->beating = false;
}

bool post_thread_message(std::uint32_t thread_id, std::uint32_t message, std::uintptr_t wparam,
                         std::intptr_t lparam) {
    std::shared_ptr<queue_t> q;
    {
        std::lock_guard<std::mutex> guard(g_registry_lock);
        auto it = g_queues.find(thread_id);
        if (it == g_queues.end()) return false;
        q = it->second;
    }
    q->push(window_message_t{0, message, wparam, lparam, 0});
    return true;
}

bool post_message(window_id window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    auto q = queue_of_window(window);
    if (!q) return false;
    q->push(window_message_t{window, message, wparam, lparam, 0});
    return true;
}

window_id create_window(window_proc_t procedure, std::string name) {
    if (!t_queue) return 0;
    std::lock_guard<std::mutex> guard(g_registry_lock);
    const window_id id = g_next_window++;
    g_windows[id] = window_entry_t{t_queue, std::make_shared<window_proc_t>(std::move(procedure)), std::move(name)};
    return id;
}

void destroy_window(window_id window) {
    std::shared_ptr<queue_t> q;
    {
        std::lock_guard<std::mutex> guard(g_registry_lock);
        auto it = g_windows.find(window);
        if (it == g_windows.end()) return;
        q = it->second.queue;
        g_windows.erase(it);
    }
    std::lock_guard<std::mutex> guard(q->lock);
    std::erase_if(q->messages, [window](const window_message_t& m) { return m.window == window; });
}

bool window_exists(window_id window) { return queue_of_window(window) != nullptr; }

bool get_message(window_message_t& out) {
    queue_t* q = t_queue.get();
    if (!q) return false;
    for (;;) {
        bool waiting;
        {
            std::lock_guard<std::mutex> guard(q->lock);
            waiting = !q->messages.empty();
        }
        // Readiness is collected on every call, so sockets are not starved by
        // a steady stream of posts.
        poll_once(*q, waiting ? 0 : wait_timeout_ms(*q));
        queue_due_timers(*q);
        {
            std::lock_guard<std::mutex> guard(q->lock);
            if (q->messages.empty()) continue;
            out = q->messages.front();
            q->messages.pop_front();
        }
        if (out.window == 0 && out.message == wm_timer) {
            auto it = std::find_if(q->timers.begin(), q->timers.end(),
                                   [&](const thread_timer_t& t) { return t.id == out.wparam; });
            if (it == q->timers.end()) continue;  // killed while it waited
            it->queued = false;
        }
        return out.message != wm_quit;
    }
}

std::intptr_t dispatch_message(const window_message_t& message) {
    if (message.window == 0) return 0;
    std::shared_ptr<window_proc_t> procedure;
    {
        std::lock_guard<std::mutex> guard(g_registry_lock);
        auto it = g_windows.find(message.window);
        if (it == g_windows.end()) return 0;
        procedure = it->second.procedure;
    }
    return (*procedure)(message.window, message.message, message.wparam, message.lparam);
}

std::uintptr_t set_thread_timer(std::uint32_t interval_ms) {
    if (!t_queue) return 0;
    std::uintptr_t id;
    {
        std::lock_guard<std::mutex> guard(g_registry_lock);
        id = g_next_timer++;
    }
    t_queue->timers.push_back(thread_timer_t{id, interval_ms, tick_count() + interval_ms, false});
    return id;
}

bool kill_thread_timer(std::uintptr_t timer_id) {
    if (!t_queue) return false;
    auto& timers = t_queue->timers;
    auto it = std::find_if(timers.begin(), timers.end(), [&](const thread_timer_t& t) { return t.id == timer_id; });
    if (it == timers.end()) return false;
    timers.erase(it);
    return true;
}

namespace detail {

int current_epoll() { return t_queue ? t_queue->epoll_fd : -1; }

readiness_sink* current_sink() { return t_queue ? t_queue->sink.get() : nullptr; }

void install_sink(std::unique_ptr<readiness_sink> sink) {
    if (t_queue) t_queue->sink = std::move(sink);
}

bool post_tagged(window_id window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam,
                 std::uint64_t tag) {
    auto q = queue_of_window(window);
    if (!q) return false;
    q->push(window_message_t{window, message, wparam, lparam, tag});
    return true;
}

std::size_t purge_tagged(std::uint64_t tag) {
    if (!t_queue || tag == 0) return 0;
    std::lock_guard<std::mutex> guard(t_queue->lock);
    return std::erase_if(t_queue->messages, [tag](const window_message_t& m) { return m.tag == tag; });
}

}  // namespace detail

}  // namespace platform
