#pragma once
// The page allocator: whole pages straight from virtual memory. Requests
// below 64 KiB are carved page by page out of 64 KiB regions; larger ones
// are mapped directly. Pages given back are kept and handed out again
// (zeroed then): freeing a small block touches no mapping, a region whose
// pages are all free waits as a spare for the next region needed, and
// freed large blocks of the sizes that repeat (piece buffers) wait for the
// next request of that size, within a bound (one that waited a quiet time
// unasked goes back to the system). A caller that writes a block whole
// before reading it may take a reused one as it was left
// (pool_fill_enum::any) and skip the zeroing. A large size asked for again
// and again while nothing freed serves it (a piece cache that is still
// growing) is served from a ready reserve of blocks whose pages are already
// in place, which another thread (the socket thread) keeps topped up: the
// first write to fresh pages is what costs, and it is paid there instead of
// on the requesting thread. Piece-sized blocks to be written whole that huge
// pages hold whole (1 MiB, 2 MiB, ...) are mapped on them where the system
// lends them: the
// first write to fresh memory faults once per huge page, not once per small
// one, and the other blocks a huge page holds wait in the ready reserve.
// When the system refuses a
// mapping (address space or the mapping count used up) a block of up to
// 16 MiB comes from the heap instead; only when that fails too, or for a
// larger block, does the program end through Core_Common::crash, never
// returning a null block to a caller.
#include <cstddef>
#include <cstdint>

namespace Core_Common {

// What a block handed out reads as.
enum class pool_fill_enum {
    zeroed,  // every byte zero
    any,     // a reused block as its last user left it (a fresh one is zero, its
             // pages mapped at once: the caller writes it whole)
};

// The allocator's figures, for the crash report and diagnostics.
struct pool_block_stats_t {
    std::uint64_t region_count = 0;     // regions with pages handed out
    std::uint64_t region_bytes = 0;     // region_count x 65536
    std::uint64_t spare_region_count = 0;  // regions kept with every page free
    std::uint64_t free_page_count = 0;  // pages of the regions in use not handed out
    std::uint64_t free_page_bytes = 0;  // free_page_count x 4096
    std::uint64_t small_bytes = 0;      // handed out from regions
    std::uint64_t large_bytes = 0;      // mapped directly (64 KiB and more)
    std::uint64_t large_count = 0;
    std::uint64_t kept_large_bytes = 0;  // freed large blocks kept for reuse
    std::uint64_t ready_bytes = 0;       // populated blocks in the ready reserve
    std::uint64_t ready_taken = 0;       // blocks handed out from the ready reserve since start
    std::uint64_t heap_bytes = 0;        // blocks taken from the heap (part of small or large bytes)
    std::uint64_t mappings_made = 0;     // map calls since start (regions and large blocks)
};

// One page-rounded block owned by its user, tagged for diagnostics.
class pool_block {
public:
    static constexpr std::size_t required_page_size = 4096;
    static constexpr std::size_t required_region_size = 65536;
    static constexpr std::size_t max_request = 1073741824;  // 1 GiB
    // Freed large blocks up to this size are kept, up to kept_large_limit
    // bytes in all (a piece cache's worth: its blocks cycle through the
    // storage thread's writes), until none of them was asked for during
    // kept_quiet_ms; spare regions up to spare_region_limit.
    static constexpr std::size_t kept_large_max_size = 16777216;
    static constexpr std::size_t kept_large_limit = 67108864;
    static constexpr std::uint64_t kept_quiet_ms = 5000;
    static constexpr std::size_t spare_region_limit = 256;
    // The ready reserve holds blocks of the large size requested last, up to
    // ready_max_size each and ready_reserve_limit bytes in all; a block no
    // request took during kept_quiet_ms goes back to the system.
    static constexpr std::size_t ready_max_size = 2097152;
    static constexpr std::size_t ready_reserve_limit = 8388608;
    // Large blocks up to kept_large_max_size that are whole huge pages, or
    // of at least this size and a huge page holds a whole number of them,
    // are mapped on huge pages where the system lends them when they are to
    // be written whole (pool_fill_enum::any) or fill the ready reserve; the
    // other blocks a fresh huge page holds go to the ready reserve at once.
    static constexpr std::size_t huge_share_min_size = 262144;

    pool_block(const char* tag, std::size_t size, pool_fill_enum fill = pool_fill_enum::zeroed);
    ~pool_block();
    pool_block(const pool_block&) = delete;
    pool_block& operator=(const pool_block&) = delete;
    pool_block(pool_block&& other) noexcept;
    pool_block& operator=(pool_block&& other) noexcept;

    // Null for 0; otherwise page-aligned pages, never null, zero-filled
    // unless `fill` is any (then *zero, when given, tells whether they read
    // as zero all the same).
    // Failure codes passed to crash: (0, page size) and (1, region size)
    // for an unusable system, (2, size) above 1 GiB, (system error, 0) when
    // neither a mapping nor the heap gives the memory.
    static void* allocate(std::size_t size, pool_fill_enum fill = pool_fill_enum::zeroed, bool* zero = nullptr);
    // Gives back what allocate returned for the same size; size 0 or a null
    // address does nothing.
    static void deallocate(std::size_t size, void* address);
    static pool_block_stats_t get_stats();
    // Gives every kept large block, ready block and spare region back to the
    // system.
    static void trim();
    // Gives back the kept large and ready blocks that waited kept_quiet_ms or
    // more;
    // returns how long until the next one will have (0 when none is kept).
    // The kept block lists' release timer does the same.
    static std::uint64_t release_quiet();
    // Puts one populated block into the ready reserve, on the thread that
    // calls it; true while the reserve wants more (call again, letting other
    // work run in between), false once it is full or nothing asks for it.
    static bool refill_reserve();
    // Called on a requesting thread, outside the allocator's locks, when the
    // ready reserve wants filling (at most once until refill_reserve returns
    // false): the callee has refill_reserve run on its own thread. The socket
    // thread installs it while it runs; null (the default) leaves the reserve
    // empty, every request mapping fresh pages as before.
    static void set_refill_request(void (*request)());
    // Makes the mappings fail from now on as if the system refused them
    // (the heap then serves); false restores them. For tests.
    static void refuse_mappings(bool refuse);

    static std::size_t page_size();
    static std::size_t region_size();
    static std::size_t round_to_pages(std::size_t size);

    char* data = nullptr;
    std::size_t size = 0;  // the requested size rounded up to whole pages
    const char* tag = nullptr;
    bool zero = true;  // every byte read as zero when it was handed out
};

}  // namespace Core_Common
