#pragma once
// The memory of the links' byte queues. A queue's run of a megabyte or more
// is a power-of-two block mapped from the system (on huge pages where it
// is made of whole ones); once emptied it goes back here, and the next run
// any link needs reuses it, the one given back last first. So the memory a
// burst took is held once for all links, not once per link for as long as
// each link lives, and a link at full speed writes into memory it already
// touched instead of fresh pages. A spare block that no link took again for
// a quiet time goes back to the system (the socket thread's release timer
// of the kept block lists): the store keeps what the links really use at
// full speed, and an idle program gives it all back. Smaller runs come from
// the heap and stay with their queue. Process-wide; any thread.
#include "core/common/kept_block_list.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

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
    // Spare bytes kept at most: an emptied block beyond them is unmapped at
    // once. Above what a few links at full speed hold queued while the core
    // lags (each stops reading at max_buffered_input).
    static constexpr std::size_t spare_limit = 67108864;
    // A spare block not taken again for this long goes back to the system.
    static constexpr std::uint64_t spare_quiet_ms = 5000;

    static WireRunStore& instance();

    // A block of at least `least` bytes (none for 0): a heap block of
    // `least` bytes below large_run_size, else a block of the power of two
    // at or above `least`, the spare one of that size given back last or a
    // fresh one (from the heap when the system refuses the mapping). Its
    // bytes are unspecified.
    wire_run_t take(std::size_t least);
    // Gives a block from take back (an empty one does nothing).
    void give(wire_run_t run);

    std::uint64_t spare_bytes() const;
    // Blocks mapped fresh since the start (not served by a spare one).
    std::uint64_t mapped_count() const;
    // Gives back the spare blocks that waited spare_quiet_ms or more;
    // returns how long until the next one will have (0 when none is left).
    std::uint64_t release_quiet();
    // Gives every spare block back to the system.
    void trim();

private:
    WireRunStore() = default;
    static void release(wire_run_t run);

    Core_Common::KeptBlockList spare_{spare_limit, spare_quiet_ms};  // mapped blocks only
    std::atomic<std::uint64_t> mapped_count_{0};
};

}  // namespace Core_Wire
