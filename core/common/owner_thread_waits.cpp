/*
 * Counts calls made on the main timer queue's owner thread, in total and by label. The total and
 * the last label are atomics read without a lock, while the map has its own mutex, so a reader may
 * briefly see the total ahead of the map.
 */
#include "core/common/owner_thread_waits.h"

#include "core/common/timer_queue.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace Core_Common {

namespace {

std::atomic<std::uint64_t> g_calls{0};
std::atomic<const char*> g_last{nullptr};
std::mutex g_by_label_lock;
std::map<std::string, std::uint64_t>& by_label() {
    static std::map<std::string, std::uint64_t> counts;
    return counts;
}

}  // namespace

void note_blocking_call(const char* what) {
    const TimerQueue* timers = TimerQueue::main();
    if (!timers || !timers->on_owner_thread()) return;
    // Only the pointer is stored, so the label must outlive later reads, as a string literal does.
    // It must not be null, because the map builds a string from it.
    g_last.store(what, std::memory_order_relaxed);
    g_calls.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(g_by_label_lock);
    ++by_label()[what];
}

std::uint64_t owner_blocking_calls() { return g_calls.load(std::memory_order_relaxed); }

std::uint64_t owner_blocking_calls(const char* what) {
    std::lock_guard<std::mutex> guard(g_by_label_lock);
    const auto it = by_label().find(what);
    return it == by_label().end() ? 0 : it->second;
}

const char* last_owner_blocking_call() { return g_last.load(std::memory_order_relaxed); }

std::vector<std::pair<std::string, std::uint64_t>> owner_blocking_calls_by_label() {
    std::lock_guard<std::mutex> guard(g_by_label_lock);
    return {by_label().begin(), by_label().end()};
}

}  // namespace Core_Common
