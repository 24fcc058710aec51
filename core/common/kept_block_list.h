#pragma once
// Freed blocks of mapped memory that their owner keeps to hand out again
// instead of mapping fresh pages: the page allocator keeps its freed large
// blocks (the piece buffers) in one and its ready reserve of populated
// blocks in another, the wire run store its spare receive runs in a third.
// A request takes the block of exactly its size kept last (its pages are the
// likeliest still in the processor's caches, and the older ones are left to
// go quiet), or, for a list that is a stock topped up as it is used, the one
// kept first (so none of it idles into the quiet time while it is in
// use); a block that would take the list past
// its byte limit is not kept; a block no request took for the quiet time is
// unmapped. Every list is known process-wide, so that one timer gives back
// the quiet blocks of all of them: the thread that runs it (the socket
// thread) installs the release request and calls release_quiet_everywhere
// from its timer. Each list is owned by its owner's object; any thread.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Core_Common {

// Which of the blocks of the size asked for a request takes.
enum class kept_take_enum {
    last_kept,
    first_kept,
};

class KeptBlockList {
public:
    KeptBlockList(std::uint64_t limit_bytes, std::uint64_t quiet_ms,
                  kept_take_enum take_order = kept_take_enum::last_kept);
    ~KeptBlockList();
    KeptBlockList(const KeptBlockList&) = delete;
    KeptBlockList& operator=(const KeptBlockList&) = delete;

    // Keeps a freed mapped block and makes sure the release timer is asked
    // for; false when the block would take the list past its limit (the
    // caller gives it back itself).
    bool keep(char* address, std::size_t size);
    // The block of `size` kept last (or first, by the list's order), taken out
    // of the list; null when none is (the blocks already quiet are given back
    // then).
    char* take(std::size_t size);
    std::uint64_t bytes() const;
    // Gives back the blocks kept quiet_ms or more; returns how long until the
    // next one will have (0 when none is left).
    std::uint64_t release_quiet();
    // Gives every block back.
    void release_all();

    // The release timer: gives back the quiet blocks of every list; returns
    // how long until it should run again (0 when no list keeps a block; the
    // next block kept asks for it anew).
    static std::uint64_t release_quiet_everywhere();
    // Called when blocks are kept and release_quiet_everywhere should run
    // after `milliseconds`: when no run is asked for, when this one is due
    // sooner than the one asked for, or when the one asked for is long past
    // (its request was dropped). Null: none.
    static void set_release_request(void (*request)(std::uint64_t milliseconds));

private:
    struct kept_block_t {
        char* address;
        std::size_t size;
        std::uint64_t since_ms;  // when it was kept
    };

    // Takes the blocks quiet at `now` out of the list into `out`; under the
    // lock. Returns how long until the next one is quiet (0 when none is left).
    std::uint64_t take_quiet(std::uint64_t now, std::vector<kept_block_t>& out);
    static void unmap(const std::vector<kept_block_t>& blocks);

    const std::uint64_t limit_bytes_;
    const std::uint64_t quiet_ms_;
    const kept_take_enum take_order_;
    mutable std::mutex lock_;
    std::vector<kept_block_t> blocks_;  // in the order they were kept
    std::uint64_t bytes_ = 0;
};

}  // namespace Core_Common
