#pragma once
// Per-thread message queues with window procedures, thread messages and
// window timers: the event loop of a thread that owns sockets.
//
// A thread attaches a queue, creates windows (an id and a procedure bound to
// that thread) and pumps get_message / dispatch_message. Any thread may post
// to a window or to a thread; a post from another thread wakes the owner
// through an eventfd (the owner looks at its queue before it waits), unless
// the owner sleeps out a readiness beat (set_readiness_beat). The
// same loop waits on an epoll set in which the socket notifier
// (platform/socket_notify.h) watches sockets, so readiness arrives as window
// messages in the one FIFO, in order with everything else.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

using window_id = std::uint32_t;  // 0 = none (a thread message)

constexpr std::uint32_t wm_quit = 0x12;
constexpr std::uint32_t wm_timer = 0x113;
constexpr std::uint32_t wm_user = 0x400;

struct window_message_t {
    window_id window = 0;
    std::uint32_t message = 0;
    std::uintptr_t wparam = 0;
    std::intptr_t lparam = 0;
    std::uint64_t tag = 0;  // who queued it, for purging; 0 = a plain post
};

using window_proc_t = std::function<std::intptr_t(window_id, std::uint32_t, std::uintptr_t, std::intptr_t)>;

// Gives the calling thread its queue (nothing when it has one). Call it before
// the thread's id is handed out, so that no early post is lost.
void attach_message_queue();
// Drops the calling thread's queue, its windows, timers and waiting messages.
void detach_message_queue();
bool has_message_queue();

// Appends a thread message (window 0) to the queue of the thread with that
// id (platform::current_thread_id); false when the thread has no queue.
bool post_thread_message(std::uint32_t thread_id, std::uint32_t message, std::uintptr_t wparam,
                         std::intptr_t lparam);
// Appends a message for the window to its thread's queue; false when the
// window does not exist.
bool post_message(window_id window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);

// Creates a window owned by the calling thread, which must have a queue;
// `name` is only a label. Ids are never reused.
window_id create_window(window_proc_t procedure, std::string name);
// Destroys the window and drops its waiting messages; owner thread only.
void destroy_window(window_id window);
bool window_exists(window_id window);

// Waits for the next message of the calling thread's queue, meanwhile turning
// socket readiness and due timers into messages. False for wm_quit (and when
// the thread has no queue).
bool get_message(window_message_t& out);
// What the calling thread's waits for readiness did since its queue was
// attached: how many waits it made that could sleep, in how many it looked
// for readiness before sleeping, and how many of those looks found some;
// how many beats it slept out (set_readiness_beat), and how many posts of
// other threads wrote no wake-up because they came during one.
struct readiness_look_stats_t {
    std::uint64_t waits = 0;
    std::uint64_t looks = 0;
    std::uint64_t found = 0;
    std::uint64_t beats = 0;
    std::uint64_t posts_in_beats = 0;
};
readiness_look_stats_t readiness_looks();
// Makes the calling thread (which must have a queue) take readiness at most
// once a `beat` while it keeps coming: a thread woken again within a beat of
// its last wake-up sleeps out the rest of the beat before it looks, and
// takes at once all that came meanwhile; posts of other threads write no
// wake-up while it sleeps a beat. Once a beat ends with nothing ready it
// waits as before, woken by the first readiness or post. Zero (the default)
// turns it off.
void set_readiness_beat(std::chrono::microseconds beat);
// Runs the window procedure of a window message; 0 for thread messages and
// messages of windows that no longer exist.
std::intptr_t dispatch_message(const window_message_t& message);

// A thread timer: every `interval_ms` (on platform::tick_count) the calling
// thread receives the thread message wm_timer with the timer id as wparam.
// At most one wm_timer of a timer waits in the queue at a time. Returns the
// id (never 0).
std::uintptr_t set_thread_timer(std::uint32_t interval_ms);
bool kill_thread_timer(std::uintptr_t timer_id);

namespace detail {

// The socket notifier's per-thread state, owned by the thread's queue and
// called from get_message with the epoll data and events of each ready
// descriptor it registered (key != 0).
class readiness_sink {
public:
    virtual ~readiness_sink() = default;
    virtual void on_ready(std::uint64_t key, std::uint32_t events) = 0;
};

// The calling thread's epoll descriptor, -1 without a queue.
int current_epoll();
// The sink of the calling thread's queue (null when none or no queue), and
// installing one (the queue owns it).
readiness_sink* current_sink();
void install_sink(std::unique_ptr<readiness_sink> sink);
// Appends a window message carrying `tag` to the calling thread's queue.
bool post_tagged(window_id window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam,
                 std::uint64_t tag);
// Removes the calling thread's waiting messages that carry `tag`.
std::size_t purge_tagged(std::uint64_t tag);

}  // namespace detail

}  // namespace platform
