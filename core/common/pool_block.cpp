#include "core/common/pool_block.h"

#include "core/common/fatal_error.h"
#include "platform/virtual_memory.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

namespace Core_Common {
namespace {

constexpr std::size_t pages_per_region = pool_block::required_region_size / pool_block::required_page_size;
constexpr std::uint32_t all_pages_free = (std::uint32_t{1} << pages_per_region) - 1;

// A reserved region; bit i of free_pages is set while page i is not committed.
struct pool_region_t {
    char* base = nullptr;
    std::uint32_t free_pages = 0;
};

struct allocator_state_t {
    std::recursive_mutex pool_lock;
    std::vector<pool_region_t> regions;  // in the order they were reserved
    std::uint64_t small_bytes = 0;
    std::uint64_t large_bytes = 0;
    std::uint64_t large_count = 0;
};

// Built on first use and never destroyed, so that pools and blocks that live
// in other static objects can still give their pages back during exit.
allocator_state_t& state() {
    static allocator_state_t* s = new allocator_state_t;
    return *s;
}

std::uint32_t page_run_mask(std::size_t first, std::size_t count) {
    return static_cast<std::uint32_t>(((std::uint64_t{1} << count) - 1) << first);
}

int free_page_count(const pool_region_t& r) { return __builtin_popcount(r.free_pages); }

// First fit over the regions, then over each region's pages. Returns the
// committed address, or null with the system error in *error.
char* take_pages(allocator_state_t& s, std::size_t size, int* error) {
    const std::size_t page = pool_block::required_page_size;
    const std::size_t n = size / page;
    for (pool_region_t& r : s.regions) {
        if (free_page_count(r) < static_cast<int>(n)) continue;
        for (std::size_t first = 0; first + n <= pages_per_region; ++first) {
            const std::uint32_t run = page_run_mask(first, n);
            if ((r.free_pages & run) != run) continue;
            char* address = r.base + first * page;
            *error = platform::vm_commit(address, size);
            if (*error != 0) return nullptr;
            r.free_pages &= ~run;
            return address;
        }
    }
    void* base = nullptr;
    *error = platform::vm_reserve(pool_block::required_region_size, &base);
    if (*error != 0) return nullptr;
    *error = platform::vm_commit(base, size);
    if (*error != 0) {
        platform::vm_release(base, pool_block::required_region_size);
        return nullptr;
    }
    s.regions.push_back({static_cast<char*>(base), all_pages_free & ~page_run_mask(0, n)});
    return static_cast<char*>(base);
}

void give_back_pages(allocator_state_t& s, std::size_t size, char* address) {
    const std::size_t page = pool_block::required_page_size;
    auto it = std::find_if(s.regions.begin(), s.regions.end(), [&](const pool_region_t& r) {
        return address >= r.base && address < r.base + pool_block::required_region_size;
    });
    // An address of no region is not ours: leave its memory alone.
    if (it == s.regions.end()) return;
    const auto offset = static_cast<std::size_t>(address - it->base);
    const std::size_t first = offset / page;
    const std::size_t n = size / page;
    if (offset % page != 0 || first + n > pages_per_region) crash(3, offset, static_cast<std::int64_t>(size));
    const std::uint32_t run = page_run_mask(first, n);
    // Pages that are already free mean a double release.
    if ((it->free_pages & run) != 0) crash(4, offset, static_cast<std::int64_t>(size));
    platform::vm_decommit(address, size);
    it->free_pages |= run;
    s.small_bytes -= size;
    if (it->free_pages == all_pages_free) {
        platform::vm_release(it->base, pool_block::required_region_size);
        s.regions.erase(it);
    }
}

}  // namespace

std::size_t pool_block::page_size() { return platform::vm_page_size(); }

std::size_t pool_block::region_size() { return platform::vm_region_size; }

std::size_t pool_block::round_to_pages(std::size_t size) {
    return (size + required_page_size - 1) / required_page_size * required_page_size;
}

void* pool_block::allocate(std::size_t size) {
    if (page_size() != required_page_size) crash(0, static_cast<std::int64_t>(page_size()));
    if (region_size() != required_region_size) crash(1, static_cast<std::int64_t>(region_size()));
    if (size == 0) return nullptr;
    if (size > max_request) crash(2, static_cast<std::int64_t>(size));
    size = round_to_pages(size);

    allocator_state_t& s = state();
    if (size < required_region_size) {
        std::lock_guard<std::recursive_mutex> lock(s.pool_lock);
        int error = 0;
        char* address = take_pages(s, size, &error);
        if (address == nullptr) crash(error, 0);
        s.small_bytes += size;
        return address;
    }
    void* address = nullptr;
    const int error = platform::vm_allocate(size, &address);
    if (error != 0) {
        if (error == ENOMEM) set_crash_info(L"The paging file is too small for memory allocation.");
        crash(error, 0);
    }
    std::lock_guard<std::recursive_mutex> lock(s.pool_lock);
    s.large_bytes += size;
    ++s.large_count;
    return address;
}

void pool_block::deallocate(std::size_t size, void* address) {
    if (size == 0 || address == nullptr) return;
    size = round_to_pages(size);
    allocator_state_t& s = state();
    if (size < required_region_size) {
        std::lock_guard<std::recursive_mutex> lock(s.pool_lock);
        give_back_pages(s, size, static_cast<char*>(address));
        return;
    }
    platform::vm_release(address, size);
    std::lock_guard<std::recursive_mutex> lock(s.pool_lock);
    s.large_bytes -= size;
    --s.large_count;
}

pool_block_stats_t pool_block::get_stats() {
    allocator_state_t& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.pool_lock);
    pool_block_stats_t st;
    st.region_count = s.regions.size();
    st.region_bytes = st.region_count * required_region_size;
    for (const pool_region_t& r : s.regions) st.free_page_count += static_cast<std::uint64_t>(free_page_count(r));
    st.free_page_bytes = st.free_page_count * required_page_size;
    st.small_bytes = s.small_bytes;
    st.large_bytes = s.large_bytes;
    st.large_count = s.large_count;
    return st;
}

pool_block::pool_block(const char* tag_text, std::size_t requested) : tag(tag_text) {
    data = static_cast<char*>(allocate(requested));  // refuses oversized requests first
    size = round_to_pages(requested);
}

pool_block::~pool_block() { deallocate(size, data); }

pool_block::pool_block(pool_block&& other) noexcept
    : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)), tag(other.tag) {}

pool_block& pool_block::operator=(pool_block&& other) noexcept {
    if (this != &other) {
        deallocate(size, data);
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
        tag = other.tag;
    }
    return *this;
}

}  // namespace Core_Common
