/*
 * Adds up steady-clock nanoseconds per slot: a scope's constructor raises the slot's depth and its
 * destructor lowers it, and the pair that moves the depth from 0 and back to 0 supplies the
 * measured interval.
 */
#include "core/common/profile_scope.h"

#include <chrono>

namespace Core_Common {
namespace {

struct profile_slot_t {
    std::int32_t depth = 0;
    std::uint64_t start = 0;
    std::uint64_t elapsed = 0;
};

profile_slot_t g_slots[profile_slot_count];

bool valid_slot(int slot) { return slot >= 0 && slot < profile_slot_count; }

}  // namespace

std::uint64_t profile_counter() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

profile_scope::profile_scope(int slot) : slot_(slot) {
    const std::uint64_t counter = profile_counter();
    if (!valid_slot(slot)) return;
    profile_slot_t& s = g_slots[slot];
    if (s.depth == 0) s.start = counter;
    ++s.depth;
}

profile_scope::~profile_scope() {
    // Read before the bookkeeping, so the work below is not counted.
    const std::uint64_t counter = profile_counter();
    if (!valid_slot(slot_)) return;
    profile_slot_t& s = g_slots[slot_];
    if (s.depth <= 0) return;
    --s.depth;
    // The total grows only when the outermost scope closes; profile_elapsed called inside an open
    // scope misses the time still running.
    if (s.depth == 0 && counter >= s.start) s.elapsed += counter - s.start;
}

std::uint64_t profile_elapsed(int slot) { return valid_slot(slot) ? g_slots[slot].elapsed : 0; }

std::int32_t profile_depth(int slot) { return valid_slot(slot) ? g_slots[slot].depth : 0; }

}  // namespace Core_Common
