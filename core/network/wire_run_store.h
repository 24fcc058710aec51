#pragma once
// The memory of the links' byte queues. A queue's run of a megabyte or more
// is a power-of-two block mapped from the system; once emptied it goes back
// here, and the next run any link needs reuses it. Spare blocks beyond a
// bound go back to the system. So the memory a burst took is held once for
// all links, not once per link for as long as each link lives: a link's
// run keeps only what it holds now. Smaller runs come from the heap and
// stay with their queue. Process-wide; any thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace Core_Wire {

// A block of bytes for one run, owned by whoever holds it.
struct wire_run_t {
    char* bytes = nullptr;
    std::size_t capacity = 0;
    bool mapped = false;  // else from the heap (small, or the system refused a mapping)
};

class WireRunStore {
public:
    // Runs of this capacity and more come from the store.
    static constexpr std::size_t large_run_size = 1048576;
    // Spare bytes kept for reuse; an emptied block beyond them is unmapped.
    static constexpr std::size_t spare_limit = 8388608;

    static WireRunStore& instance();

    // A block of at least `least` bytes (none for 0): a heap block of
    // `least` bytes below large_run_size, else a block of the power of two
    // at or above `least`, a spare one of that size or a fresh one (from
    // the heap when the system refuses the mapping). Its bytes are
    // unspecified.
    wire_run_t take(std::size_t least);
    // Gives a block from take back (an empty one does nothing).
    void give(wire_run_t run);

    std::uint64_t spare_bytes() const;
    // Gives every spare block back to the system.
    void trim();

private:
    WireRunStore() = default;
    static void release(wire_run_t run);

    mutable std::mutex lock_;
    std::multimap<std::size_t, char*> spare_;  // by capacity
    std::uint64_t spare_bytes_ = 0;
};

}  // namespace Core_Wire
