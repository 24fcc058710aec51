#pragma once
// The memory of the links' byte queues. A queue's run of a megabyte or more
// is a power-of-two block mapped from the system (on huge pages where it
// is made of whole ones); once emptied it goes back here, and the next run
// any link needs reuses it, the one given back last first. So the memory a
// burst took is held once for all links, not once per link for as long as
// each link lives, and a link at full speed writes into memory it already
// touched instead of fresh pages. A spare block that no link took again for
// a quiet time goes back to the system: the store keeps what the links
// really use at full speed, and an idle program gives it all back (a timer
// of the socket thread checks while blocks are spare; it gives back the
// page allocator's quiet kept blocks, the piece buffers, the same way).
// Smaller runs come from the heap and stay with their queue. Process-wide;
// any thread.
#include "core/common/timer_queue.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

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
    // Makes sure the quiet blocks, the store's and the page allocator's, are
    // given back in time.
    void schedule_quiet_release();

private:
    struct spare_t {
        char* bytes;
        std::size_t capacity;
        std::uint64_t since_ms;  // when it was given back
    };

    WireRunStore();
    static void release(wire_run_t run);
    // Takes the quiet spare blocks out of spare_ into `out`; under the lock.
    std::uint64_t take_quiet(std::uint64_t now, std::vector<spare_t>& out);
    // Makes sure the socket thread's timer will give quiet blocks back;
    // under the lock.
    void schedule_release(std::uint64_t now);
    // The timer, on the socket thread.
    void on_release_timer();

    mutable std::mutex lock_;
    std::vector<spare_t> spare_;  // in the order given back
    std::uint64_t spare_bytes_ = 0;
    std::uint64_t mapped_count_ = 0;
    // When the release timer, if one was asked for, runs at the latest (0:
    // none asked for). A request the socket thread dropped (it was not
    // running) is asked again once this is long past.
    std::uint64_t release_due_ms_ = 0;
    Core_Common::timer_handle release_timer_;  // socket thread only
};

}  // namespace Core_Wire
