#pragma once
// Accumulators of time spent in marked code sections.
#include <cstdint>

namespace Core_Common {

constexpr int profile_slot_count = 10;

// Marks a section for the lifetime of the object. Nested scopes on the same
// slot measure only the outermost one. An index of 10 or more is ignored.
// The slots are process-wide and unsynchronised: use a slot from one thread.
class profile_scope {
public:
    explicit profile_scope(int slot);
    ~profile_scope();
    profile_scope(const profile_scope&) = delete;
    profile_scope& operator=(const profile_scope&) = delete;

private:
    int slot_;
};

// The high-resolution counter the accumulators use (nanoseconds).
std::uint64_t profile_counter();
// Counter ticks accumulated in a slot, and its current nesting depth;
// 0 for an index outside 0-9.
std::uint64_t profile_elapsed(int slot);
std::int32_t profile_depth(int slot);

}  // namespace Core_Common
