#pragma once
// The socket thread: the one thread on which every TCP socket and listener
// lives. It runs the jobs other threads queue for it in order, ticks its own
// timer queue every 100 ms, and delivers socket readiness to the helper
// windows of its sockets. Its timer gives the kept block lists' quiet
// memory back to the system, and it keeps the page allocator's ready reserve
// of populated blocks filled.
#include "core/common/timer_queue.h"

#include <boost/function.hpp>

#include <cstdint>

namespace Core_Socket {

// The thread message that tells the socket thread to drain its job queue.
constexpr std::uint32_t socket_job_message = 0x600;
// Period of the socket thread's timer tick.
constexpr std::uint32_t socket_timer_period_ms = 100;
// While readiness keeps waking the socket thread, it takes it at most once
// this often (platform::set_readiness_beat), all sockets at once, and jobs
// posted meanwhile wait for the beat's end: a download at full speed woke it
// for every 128 KB or so read, some 2,000 times a second. Far below what a
// peer's requests in flight last at any speed (250 blocks, 4 MiB: 13 ms at
// 300 MB/s). A beat of 1 ms left a fifth more system calls and a quarter
// more context switches per GiB than 2 ms in alternated runs.
constexpr std::uint32_t socket_readiness_beat_us = 2000;

// Creates the job queue and the socket thread's timer queue and starts
// "socket_thread"; returns once the thread takes jobs. An earlier thread is
// ended first.
void start_socket_thread();
// Ends the socket thread and joins it; jobs still queued are dropped (a
// caller waiting for one gets 0). Then deletes the timer queue.
void stop_socket_thread();
bool socket_thread_running();
// True on the socket thread itself.
bool on_socket_thread();

// The socket thread's timer queue (null while there is no socket thread);
// its timers are set, cancelled and run only on the socket thread.
Core_Common::TimerQueue* socket_timer_queue();

// Arms a one-shot timer of the socket thread's queue; nothing off that
// thread or while no socket thread runs. One shorter than the tick period
// runs within about 10 ms of its time: the thread ticks more often while a
// timer is due that soon.
void arm_socket_timer(Core_Common::timer_handle& timer, std::uint32_t milliseconds, const char* name,
                      boost::function<void()> callback);
void cancel_socket_timer(Core_Common::timer_handle& timer);

// Appends a job to the socket thread's queue and wakes the thread; returns
// at once. A job posted while no socket thread runs is dropped.
void socket_post_job(boost::function<void()> job);

// Runs `job` on the socket thread and returns its result byte once it has
// run. Waiting callers are served one at a time. Returns 0 without waiting
// when no socket thread runs, and 0 when the thread ends before the job
// runs. Never call it on the socket thread (it would wait for itself).
std::uint8_t socket_job_wait(boost::function<std::uint8_t()> job);

}  // namespace Core_Socket
