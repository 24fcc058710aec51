#pragma once
// The page allocator: whole pages straight from virtual memory. Requests
// below 64 KiB are carved page by page out of reserved 64 KiB regions;
// larger ones are mapped directly. Running out of memory is never returned
// to a caller: it ends the program through Core_Common::crash.
#include <cstddef>
#include <cstdint>

namespace Core_Common {

// The allocator's figures, for the crash report and diagnostics.
struct pool_block_stats_t {
    std::uint64_t region_count = 0;
    std::uint64_t region_bytes = 0;     // region_count x 65536
    std::uint64_t free_page_count = 0;  // reserved but not committed pages of the regions
    std::uint64_t free_page_bytes = 0;  // free_page_count x 4096
    std::uint64_t small_bytes = 0;      // handed out from regions
    std::uint64_t large_bytes = 0;      // mapped directly (64 KiB and more)
    std::uint64_t large_count = 0;
};

// One page-rounded block owned by its user, tagged for diagnostics.
class pool_block {
public:
    static constexpr std::size_t required_page_size = 4096;
    static constexpr std::size_t required_region_size = 65536;
    static constexpr std::size_t max_request = 1073741824;  // 1 GiB

    pool_block(const char* tag, std::size_t size);
    ~pool_block();
    pool_block(const pool_block&) = delete;
    pool_block& operator=(const pool_block&) = delete;
    pool_block(pool_block&& other) noexcept;
    pool_block& operator=(pool_block&& other) noexcept;

    // Null for 0; otherwise committed, page-aligned and zero-filled pages,
    // never null. Failure codes passed to crash: (0, page size) and
    // (1, region size) for an unusable system, (2, size) above 1 GiB,
    // (system error, 0) when memory cannot be had.
    static void* allocate(std::size_t size);
    // Gives back what allocate returned for the same size; size 0 or a null
    // address does nothing.
    static void deallocate(std::size_t size, void* address);
    static pool_block_stats_t get_stats();

    static std::size_t page_size();
    static std::size_t region_size();
    static std::size_t round_to_pages(std::size_t size);

    char* data = nullptr;
    std::size_t size = 0;  // the requested size rounded up to whole pages
    const char* tag = nullptr;
};

}  // namespace Core_Common
