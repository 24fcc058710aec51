#include "core/common/owner_thread_waits.h"

#include "core/common/timer_queue.h"

#include <atomic>

namespace Core_Common {

namespace {

std::atomic<std::uint64_t> g_calls{0};
std::atomic<const char*> g_last{nullptr};

}  // namespace

void note_blocking_call(const char* what) {
    const TimerQueue* timers = TimerQueue::main();
    if (!timers || !timers->on_owner_thread()) return;
    g_last.store(what, std::memory_order_relaxed);
    g_calls.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t owner_blocking_calls() { return g_calls.load(std::memory_order_relaxed); }

const char* last_owner_blocking_call() { return g_last.load(std::memory_order_relaxed); }

}  // namespace Core_Common
