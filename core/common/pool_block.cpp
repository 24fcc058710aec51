#include "core/common/pool_block.h"

#include "core/common/fatal_error.h"
#include "core/common/kept_block_list.h"
#include "platform/virtual_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Core_Common {
namespace {

constexpr std::size_t page_bytes = pool_block::required_page_size;
constexpr std::size_t region_bytes = pool_block::required_region_size;
constexpr std::size_t pages_per_region = region_bytes / page_bytes;
constexpr std::uint32_t all_pages_free = (std::uint32_t{1} << pages_per_region) - 1;

// A mapped region; bit i of free_pages is set while page i is not handed
// out, bit i of used_pages once page i was ever handed out (so it must be
// zeroed before it is handed out again).
struct pool_region_t {
    char* base = nullptr;
    std::uint32_t free_pages = all_pages_free;
    std::uint32_t used_pages = 0;
};

struct allocator_state_t {
    std::recursive_mutex pool_lock;
    std::vector<pool_region_t> regions;  // in the order they were mapped
    std::vector<pool_region_t> spare_regions;
    // Freed large blocks waiting for the next request of their size. It has
    // a lock of its own: blocks are kept and unmapped without pool_lock.
    KeptBlockList kept_large{pool_block::kept_large_limit, pool_block::kept_quiet_ms};
    // Populated blocks never handed out, of ready_size, taken in the order
    // they were filled; filled by refill_reserve outside pool_lock.
    KeptBlockList ready{pool_block::ready_reserve_limit, pool_block::kept_quiet_ms, kept_take_enum::first_kept};
    std::size_t ready_size = 0;       // the size the reserve is filled with (0: none asked for yet)
    std::size_t filled_size = 0;      // the size refill_reserve filled with last
    std::size_t last_fresh_size = 0;  // the size of the large block mapped on request last
    void (*refill_request)() = nullptr;
    bool refill_asked = false;  // refill_reserve is to run until it returns false
    // Blocks served by the heap, with their sizes.
    std::unordered_map<char*, std::size_t> heap_blocks;
    std::uint64_t heap_bytes = 0;
    std::uint64_t small_bytes = 0;
    std::uint64_t large_bytes = 0;
    std::uint64_t large_count = 0;
    std::uint64_t mappings_made = 0;
    std::uint64_t ready_taken = 0;
    bool refuse_mappings = false;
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

// The mapping a large block of `size` comes from when huge pages hold it: a
// whole number of huge pages, or one huge page that holds a whole number of
// such blocks; 0 for a block mapped on its own. A piece buffer's first
// writes then fault (and, on a virtual machine, have the host back the
// guest's pages) once per huge page instead of once per small page, and a
// direct write pins it a huge page at a time.
std::size_t huge_span(std::size_t size) {
    constexpr std::size_t huge = platform::vm_huge_page_size;
    if (size > pool_block::kept_large_max_size) return 0;
    if (size % huge == 0) return size;
    return size >= pool_block::huge_share_min_size && huge % size == 0 ? huge : 0;
}

// Maps the span for blocks of `size`: the first is the caller's, the others
// are kept as fresh blocks of that size in `into` (zero, pages in place);
// one it has no room for goes back at once. Null when the system refuses.
char* map_span(std::size_t size, std::size_t span, KeptBlockList& into) {
    void* p = nullptr;
    if (platform::vm_allocate_huge(span, &p) != 0) return nullptr;
    platform::vm_populate(p, span);
    auto* first = static_cast<char*>(p);
    for (std::size_t offset = size; offset < span; offset += size) {
        if (!into.keep(first + offset, size)) platform::vm_release(first + offset, size);
    }
    return first;
}

// A block to be written whole gets its pages at once.
int map_pages(allocator_state_t& s, std::size_t size, char** address, bool populate = false) {
    if (s.refuse_mappings) return ENOMEM;
    void* p = nullptr;
    int error = 0;
    // A block to be written whole (a piece buffer) on huge pages, in place
    // at once: the blocks that share them wait in the ready reserve for the
    // next requests of the size. One that may be written in part keeps its
    // pages to fault one by one as they are written.
    if (const std::size_t span = huge_span(size); span != 0 && populate) p = map_span(size, span, s.ready);
    if (!p) error = populate ? platform::vm_allocate_populated(size, &p) : platform::vm_allocate(size, &p);
    if (error == 0) {
        ++s.mappings_made;
        *address = static_cast<char*>(p);
    }
    return error;
}

// Zero-filled pages from the heap; null when it has none either.
char* heap_pages(allocator_state_t& s, std::size_t size) {
    auto* p = static_cast<char*>(std::aligned_alloc(page_bytes, size));
    if (!p) return nullptr;
    std::memset(p, 0, size);
    s.heap_blocks.emplace(p, size);
    s.heap_bytes += size;
    return p;
}

bool give_back_heap(allocator_state_t& s, char* address) {
    if (s.heap_blocks.empty()) return false;
    const auto it = s.heap_blocks.find(address);
    if (it == s.heap_blocks.end()) return false;
    s.heap_bytes -= it->second;
    s.heap_blocks.erase(it);
    std::free(address);
    return true;
}

// Hands out the run, zeroing the pages that were handed out before.
char* take_run(pool_region_t& r, std::size_t first, std::size_t n) {
    char* address = r.base + first * page_bytes;
    for (std::size_t i = first; i < first + n; ++i) {
        if (r.used_pages & (std::uint32_t{1} << i)) std::memset(r.base + i * page_bytes, 0, page_bytes);
    }
    const std::uint32_t run = page_run_mask(first, n);
    r.free_pages &= ~run;
    r.used_pages |= run;
    return address;
}

// First fit over the regions, then over each region's pages; a spare or a
// new region when none has room. Null with the system error in *error.
char* take_pages(allocator_state_t& s, std::size_t size, int* error) {
    const std::size_t n = size / page_bytes;
    for (pool_region_t& r : s.regions) {
        if (free_page_count(r) < static_cast<int>(n)) continue;
        for (std::size_t first = 0; first + n <= pages_per_region; ++first) {
            const std::uint32_t run = page_run_mask(first, n);
            if ((r.free_pages & run) == run) return take_run(r, first, n);
        }
    }
    pool_region_t fresh;
    if (!s.spare_regions.empty()) {
        fresh = s.spare_regions.back();
        s.spare_regions.pop_back();
    } else {
        *error = map_pages(s, region_bytes, &fresh.base);
        if (*error != 0) return nullptr;
    }
    s.regions.push_back(fresh);
    return take_run(s.regions.back(), 0, n);
}

void give_back_pages(allocator_state_t& s, std::size_t size, char* address) {
    auto it = std::find_if(s.regions.begin(), s.regions.end(), [&](const pool_region_t& r) {
        return address >= r.base && address < r.base + region_bytes;
    });
    // An address of no region is not ours: leave its memory alone.
    if (it == s.regions.end()) return;
    const auto offset = static_cast<std::size_t>(address - it->base);
    const std::size_t first = offset / page_bytes;
    const std::size_t n = size / page_bytes;
    if (offset % page_bytes != 0 || first + n > pages_per_region) crash(3, offset, static_cast<std::int64_t>(size));
    const std::uint32_t run = page_run_mask(first, n);
    // Pages that are already free mean a double release.
    if ((it->free_pages & run) != 0) crash(4, offset, static_cast<std::int64_t>(size));
    it->free_pages |= run;
    s.small_bytes -= size;
    if (it->free_pages == all_pages_free) {
        if (s.spare_regions.size() < pool_block::spare_region_limit) {
            s.spare_regions.push_back(*it);
        } else {
            platform::vm_release(it->base, region_bytes);
        }
        s.regions.erase(it);
    }
}

// Under pool_lock: the reserve is to be filled with `size` from now on; true
// when the refill is to be asked for (it is not running yet).
bool wants_refill(allocator_state_t& s, std::size_t size) {
    if (!s.refill_request || size > pool_block::ready_max_size) return false;
    s.ready_size = size;
    if (s.refill_asked) return false;
    s.refill_asked = true;
    return true;
}

// Freed blocks first, then the ready reserve (fresh pages, zero and in
// place), then a fresh mapping. A size mapped fresh twice running is one
// the reserve should hold; *refill tells the caller to ask for the refill.
char* take_large(allocator_state_t& s, std::size_t size, pool_fill_enum fill, bool* zero, int* error, bool* refill) {
    if (char* address = s.kept_large.take(size)) {
        if (fill == pool_fill_enum::zeroed) {
            std::memset(address, 0, size);
        } else {
            *zero = false;
        }
        return address;
    }
    if (char* address = s.ready.take(size)) {
        ++s.ready_taken;
        *refill = wants_refill(s, size);
        return address;
    }
    char* address = nullptr;
    *error = map_pages(s, size, &address, fill == pool_fill_enum::any);
    if (*error != 0) return nullptr;
    *refill = size == s.last_fresh_size && wants_refill(s, size);
    s.last_fresh_size = size;
    return address;
}

}  // namespace

std::size_t pool_block::page_size() { return platform::vm_page_size(); }

std::size_t pool_block::region_size() { return platform::vm_region_size; }

std::size_t pool_block::round_to_pages(std::size_t size) {
    return (size + required_page_size - 1) / required_page_size * required_page_size;
}

void* pool_block::allocate(std::size_t size, pool_fill_enum fill, bool* zero) {
    bool zero_fill = true;
    if (page_size() != required_page_size) crash(0, static_cast<std::int64_t>(page_size()));
    if (region_size() != required_region_size) crash(1, static_cast<std::int64_t>(region_size()));
    if (size == 0) return nullptr;
    if (size > max_request) crash(2, static_cast<std::int64_t>(size));
    size = round_to_pages(size);

    allocator_state_t& s = state();
    std::unique_lock<std::recursive_mutex> lock(s.pool_lock);
    const bool small = size < required_region_size;
    int error = 0;
    bool refill = false;
    char* address = small ? take_pages(s, size, &error) : take_large(s, size, fill, &zero_fill, &error, &refill);
    // The heap serves what the mappings refused, up to the size of blocks
    // that are kept anyway; a larger request that the system refuses would
    // fail there as well.
    if (!address && size <= kept_large_max_size) address = heap_pages(s, size);
    if (!address) {
        if (error == ENOMEM) set_crash_info(L"The paging file is too small for memory allocation.");
        crash(error, 0);
    }
    if (small) {
        s.small_bytes += size;
    } else {
        s.large_bytes += size;
        ++s.large_count;
    }
    if (zero) *zero = zero_fill;
    void (*const request)() = refill ? s.refill_request : nullptr;
    lock.unlock();
    if (request) request();
    return address;
}

void pool_block::deallocate(std::size_t size, void* address) {
    if (size == 0 || address == nullptr) return;
    size = round_to_pages(size);
    allocator_state_t& s = state();
    std::unique_lock<std::recursive_mutex> lock(s.pool_lock);
    auto* p = static_cast<char*>(address);
    const bool small = size < required_region_size;
    if (give_back_heap(s, p)) {
        if (small) {
            s.small_bytes -= size;
        } else {
            s.large_bytes -= size;
            --s.large_count;
        }
        return;
    }
    if (small) {
        give_back_pages(s, size, p);
        return;
    }
    s.large_bytes -= size;
    --s.large_count;
    lock.unlock();
    if (size > kept_large_max_size || !s.kept_large.keep(p, size)) platform::vm_release(p, size);
}

void pool_block::trim() {
    allocator_state_t& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.pool_lock);
    for (const pool_region_t& r : s.spare_regions) platform::vm_release(r.base, region_bytes);
    s.spare_regions.clear();
    s.kept_large.release_all();
    s.ready.release_all();
}

std::uint64_t pool_block::release_quiet() {
    allocator_state_t& s = state();
    const std::uint64_t kept = s.kept_large.release_quiet();
    const std::uint64_t ready = s.ready.release_quiet();
    return kept == 0 || (ready != 0 && ready < kept) ? ready : kept;
}

bool pool_block::refill_reserve() {
    allocator_state_t& s = state();
    std::size_t size = 0;
    bool new_size = false;
    {
        std::lock_guard<std::recursive_mutex> lock(s.pool_lock);
        if (!s.refill_asked) return false;
        size = s.ready_size;
        new_size = size != s.filled_size;
        s.filled_size = size;
    }
    // Blocks of the size asked for before would only wait to go quiet.
    if (new_size) s.ready.release_all();
    {
        std::lock_guard<std::recursive_mutex> lock(s.pool_lock);
        if (!s.refill_asked || !s.refill_request || size == 0 || s.refuse_mappings ||
            s.ready.bytes() + size > ready_reserve_limit) {
            s.refill_asked = false;
            return false;
        }
    }
    // Mapped and faulted in without the lock: this is the slow part.
    void* address = nullptr;
    if (const std::size_t span = huge_span(size); span != 0) {
        // A huge page fills the reserve with every block it holds at once.
        address = s.ready.bytes() + span <= ready_reserve_limit ? map_span(size, span, s.ready) : nullptr;
    } else if (platform::vm_allocate_populated(size, &address) != 0) {
        address = nullptr;
    }
    if (address) {
        {
            std::lock_guard<std::recursive_mutex> lock(s.pool_lock);
            ++s.mappings_made;
        }
        if (s.ready.keep(static_cast<char*>(address), size)) return true;
        platform::vm_release(address, size);
    }
    std::lock_guard<std::recursive_mutex> lock(s.pool_lock);
    s.refill_asked = false;
    return false;
}

void pool_block::set_refill_request(void (*request)()) {
    allocator_state_t& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.pool_lock);
    s.refill_request = request;
    s.refill_asked = false;
}

void pool_block::refuse_mappings(bool refuse) {
    allocator_state_t& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.pool_lock);
    s.refuse_mappings = refuse;
}

pool_block_stats_t pool_block::get_stats() {
    allocator_state_t& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.pool_lock);
    pool_block_stats_t st;
    st.region_count = s.regions.size();
    st.region_bytes = st.region_count * required_region_size;
    st.spare_region_count = s.spare_regions.size();
    for (const pool_region_t& r : s.regions) st.free_page_count += static_cast<std::uint64_t>(free_page_count(r));
    st.free_page_bytes = st.free_page_count * required_page_size;
    st.small_bytes = s.small_bytes;
    st.large_bytes = s.large_bytes;
    st.large_count = s.large_count;
    st.kept_large_bytes = s.kept_large.bytes();
    st.ready_bytes = s.ready.bytes();
    st.ready_taken = s.ready_taken;
    st.heap_bytes = s.heap_bytes;
    st.mappings_made = s.mappings_made;
    return st;
}

pool_block::pool_block(const char* tag_text, std::size_t requested, pool_fill_enum fill) : tag(tag_text) {
    data = static_cast<char*>(allocate(requested, fill, &zero));  // refuses oversized requests first
    size = round_to_pages(requested);
}

pool_block::~pool_block() { deallocate(size, data); }

pool_block::pool_block(pool_block&& other) noexcept
    : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)), tag(other.tag), zero(other.zero) {}

pool_block& pool_block::operator=(pool_block&& other) noexcept {
    if (this != &other) {
        deallocate(size, data);
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
        tag = other.tag;
        zero = other.zero;
    }
    return *this;
}

}  // namespace Core_Common
