#include "core/common/pool_block.h"

#include "core/common/fatal_error.h"
#include "core/common/kept_block_list.h"
#include "platform/virtual_memory.h"
#include "tests/support/fake_clock.h"
#include "tests/support/page_residency.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Core_Common::pool_block;
using Core_Common::pool_block_stats_t;

constexpr std::size_t page = 4096;

// Takes single pages until a new region has to be reserved. First fit means
// every older region is then full, so the following small requests come from
// the new region in address order. Returns the pages taken (the last is the
// new region's first page).
std::vector<void*> start_fresh_region() {
    std::vector<void*> taken;
    const std::uint64_t regions = pool_block::get_stats().region_count;
    while (pool_block::get_stats().region_count == regions) taken.push_back(pool_block::allocate(1));
    return taken;
}

void give_back(std::vector<void*>& pages) {
    for (void* p : pages) pool_block::deallocate(page, p);
    pages.clear();
}

TEST(PoolBlock, SmallRequestsTakePagesAndLargeOnesMapDirectly) {
    const pool_block_stats_t before = pool_block::get_stats();
    void* one = pool_block::allocate(1);
    ASSERT_NE(nullptr, one);
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(one) % page);
    static_cast<char*>(one)[page - 1] = 'x';
    EXPECT_EQ(before.small_bytes + page, pool_block::get_stats().small_bytes);

    void* large = pool_block::allocate(65536);
    pool_block_stats_t now = pool_block::get_stats();
    EXPECT_EQ(before.large_count + 1, now.large_count);
    EXPECT_EQ(before.large_bytes + 65536, now.large_bytes);
    EXPECT_EQ(before.small_bytes + page, now.small_bytes);

    // 61441 rounds to 65536: mapped directly; 61440 is 15 pages: from a region.
    void* rounded_large = pool_block::allocate(61441);
    void* rounded_small = pool_block::allocate(61440);
    now = pool_block::get_stats();
    EXPECT_EQ(before.large_count + 2, now.large_count);
    EXPECT_EQ(before.small_bytes + page + 61440, now.small_bytes);

    EXPECT_EQ(nullptr, pool_block::allocate(0));
    pool_block::deallocate(0, nullptr);
    pool_block::deallocate(61441, rounded_large);
    pool_block::deallocate(61440, rounded_small);
    pool_block::deallocate(65536, large);
    pool_block::deallocate(1, one);
    now = pool_block::get_stats();
    EXPECT_EQ(before.small_bytes, now.small_bytes);
    EXPECT_EQ(before.large_bytes, now.large_bytes);
    EXPECT_EQ(before.large_count, now.large_count);
    EXPECT_EQ(before.region_count, now.region_count);
}

TEST(PoolBlock, FirstFitSkipsTooSmallHoleThenFillsIt) {
    std::vector<void*> fillers = start_fresh_region();
    char* base = static_cast<char*>(fillers.back());
    const std::uint64_t regions = pool_block::get_stats().region_count;

    auto* a = static_cast<char*>(pool_block::allocate(page));
    auto* b = static_cast<char*>(pool_block::allocate(page));
    auto* c = static_cast<char*>(pool_block::allocate(page));
    EXPECT_EQ(base + page, a);
    EXPECT_EQ(a + page, b);
    EXPECT_EQ(b + page, c);
    pool_block::deallocate(page, b);

    const pool_block_stats_t mid = pool_block::get_stats();
    EXPECT_EQ(13u, mid.free_page_count);  // only the new region has free pages

    auto* two = static_cast<char*>(pool_block::allocate(2 * page));
    EXPECT_EQ(c + page, two);  // the one-page hole is skipped
    auto* hole = static_cast<char*>(pool_block::allocate(page));
    EXPECT_EQ(b, hole);
    EXPECT_EQ(regions, pool_block::get_stats().region_count);

    // Freeing every page of the region takes it out of use (kept as a spare).
    pool_block::deallocate(page, a);
    pool_block::deallocate(page, hole);
    pool_block::deallocate(page, c);
    pool_block::deallocate(2 * page, two);
    EXPECT_EQ(regions, pool_block::get_stats().region_count);
    give_back(fillers);
    EXPECT_EQ(regions - 1, pool_block::get_stats().region_count);
}

TEST(PoolBlock, RegionFiguresFollowReservationAndRelease) {
    std::vector<void*> fillers = start_fresh_region();
    const pool_block_stats_t s = pool_block::get_stats();
    EXPECT_EQ(s.region_count * 65536, s.region_bytes);
    EXPECT_EQ(15u, s.free_page_count);  // older regions are full
    EXPECT_EQ(15u * page, s.free_page_bytes);
    // Fifteen more pages fill the new region exactly.
    auto* rest = static_cast<char*>(pool_block::allocate(15 * page));
    EXPECT_EQ(static_cast<char*>(fillers.back()) + page, rest);
    EXPECT_EQ(0u, pool_block::get_stats().free_page_count);
    pool_block::deallocate(15 * page, rest);
    give_back(fillers);
    EXPECT_EQ(s.region_count - 1, pool_block::get_stats().region_count);
}

TEST(PoolBlock, ForeignAddressIsIgnoredAndDoubleReleaseIsFatal) {
    const pool_block_stats_t before = pool_block::get_stats();
    alignas(4096) static char not_ours[4096];
    pool_block::deallocate(page, not_ours);
    EXPECT_EQ(before.small_bytes, pool_block::get_stats().small_bytes);

    std::vector<void*> fillers = start_fresh_region();
    void* p = pool_block::allocate(page);
    pool_block::deallocate(page, p);
    EXPECT_THROW(pool_block::deallocate(page, p), std::runtime_error);
    give_back(fillers);
    EXPECT_EQ(before.small_bytes, pool_block::get_stats().small_bytes);
}

TEST(PoolBlock, OneGibIsTheLargestRequest) {
    EXPECT_THROW(pool_block::allocate(1073741825), std::runtime_error);
    EXPECT_THROW(pool_block::allocate(static_cast<std::size_t>(5) << 30), std::runtime_error);
    EXPECT_THROW(pool_block("too big", 1073741825), std::runtime_error);

    const std::uint64_t before = pool_block::get_stats().large_bytes;
    void* p = pool_block::allocate(1073741824);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(before + 1073741824, pool_block::get_stats().large_bytes);
    pool_block::deallocate(1073741824, p);
    EXPECT_EQ(before, pool_block::get_stats().large_bytes);
}

// The byte counters must not wrap at 4 GiB.
TEST(PoolBlock, CountersHoldMoreThanFourGib) {
    const pool_block_stats_t before = pool_block::get_stats();
    std::vector<void*> blocks;
    for (int i = 0; i < 5; ++i) blocks.push_back(pool_block::allocate(1073741824));
    const pool_block_stats_t during = pool_block::get_stats();
    EXPECT_EQ(before.large_bytes + (std::uint64_t{5} << 30), during.large_bytes);
    EXPECT_EQ(before.large_count + 5, during.large_count);
    for (void* p : blocks) pool_block::deallocate(1073741824, p);
    EXPECT_EQ(before.large_bytes, pool_block::get_stats().large_bytes);
}

TEST(PoolBlock, OwnedBlockRoundsAndGivesBack) {
    const pool_block_stats_t before = pool_block::get_stats();
    {
        pool_block block("file_t::read()", 5000);
        EXPECT_EQ(8192u, block.size);
        EXPECT_STREQ("file_t::read()", block.tag);
        ASSERT_NE(nullptr, block.data);
        EXPECT_EQ(0, block.data[8191]);  // fresh pages are zero
        pool_block moved(std::move(block));
        EXPECT_EQ(nullptr, block.data);
        EXPECT_EQ(8192u, moved.size);
        EXPECT_EQ(before.small_bytes + 8192, pool_block::get_stats().small_bytes);

        pool_block empty("MemVirtual", 0);
        EXPECT_EQ(nullptr, empty.data);
        EXPECT_EQ(0u, empty.size);
    }
    EXPECT_EQ(before.small_bytes, pool_block::get_stats().small_bytes);
}

std::size_t mapping_count() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::size_t n = 0;
    while (std::getline(maps, line)) ++n;
    return n;
}

// Freed pages and blocks are handed out again, zeroed, without a new
// mapping; many live small blocks share a few mappings.
TEST(PoolBlock, FreedPagesAndBlocksAreReusedZeroedWithoutNewMappings) {
    struct case_t {
        std::size_t size;
    };
    for (const case_t c : {case_t{page}, case_t{3 * page}, case_t{65536}, case_t{1048576}}) {
        SCOPED_TRACE(c.size);
        auto* first = static_cast<char*>(pool_block::allocate(c.size));
        std::memset(first, 0x5a, c.size);
        pool_block::deallocate(c.size, first);
        const std::uint64_t mappings = pool_block::get_stats().mappings_made;
        auto* again = static_cast<char*>(pool_block::allocate(c.size));
        EXPECT_EQ(mappings, pool_block::get_stats().mappings_made);
        EXPECT_EQ(c.size, static_cast<std::size_t>(std::count(again, again + c.size, '\0')));
        pool_block::deallocate(c.size, again);
    }

    const std::size_t maps_before = mapping_count();
    std::vector<void*> live;
    for (int i = 0; i < 10000; ++i) live.push_back(pool_block::allocate(16384));
    // 2500 regions, which the system may merge; never one mapping per block.
    EXPECT_LT(mapping_count(), maps_before + 2600);
    for (void* p : live) pool_block::deallocate(16384, p);
    pool_block::trim();
    EXPECT_EQ(0u, pool_block::get_stats().spare_region_count);
    EXPECT_EQ(0u, pool_block::get_stats().kept_large_bytes);
}

// A refused mapping is served by the heap, zeroed and page-aligned, and
// given back there.
TEST(PoolBlock, RefusedMappingsFallBackToTheHeap) {
    pool_block::trim();
    std::vector<void*> fillers = start_fresh_region();
    const pool_block_stats_t before = pool_block::get_stats();
    pool_block::refuse_mappings(true);
    std::vector<std::pair<std::size_t, char*>> blocks;
    for (std::size_t size : {page, 15 * page, std::size_t{65536}, std::size_t{2097152}}) {
        // The new region's 15 free pages serve first; the rest needs memory.
        auto* p = static_cast<char*>(pool_block::allocate(size));
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(p) % page);
        EXPECT_EQ(size, static_cast<std::size_t>(std::count(p, p + size, '\0')));
        blocks.emplace_back(size, p);
    }
    pool_block::refuse_mappings(false);
    const pool_block_stats_t during = pool_block::get_stats();
    EXPECT_EQ(before.mappings_made, during.mappings_made);
    EXPECT_EQ(15 * page + 65536 + 2097152, during.heap_bytes - before.heap_bytes);
    for (const auto& [size, p] : blocks) pool_block::deallocate(size, p);
    EXPECT_EQ(before.heap_bytes, pool_block::get_stats().heap_bytes);
    EXPECT_EQ(before.small_bytes, pool_block::get_stats().small_bytes);
    EXPECT_EQ(before.large_bytes, pool_block::get_stats().large_bytes);
    give_back(fillers);
}

std::uint64_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;  // kB
    }
    return 0;
}

// With the address space capped, a direct request fails with ENOMEM: the
// program ends through crash with the paging-file text recorded first.
TEST(PoolBlockDeathTest, OutOfMemoryEndsThroughCrash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Room for a few small mappings, none for a 1 GiB one.
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = mapped_bytes() + (std::uint64_t{64} << 20);
            setrlimit(RLIMIT_AS, &limit);
            try {
                pool_block::allocate(1073741824);
            } catch (const std::runtime_error& e) {
                const bool text_ok = Core_Common::crash_info_raw() ==
                                     std::wstring(L"The paging file is too small for memory allocation.");
                _exit(text_ok && std::string(e.what()) == "crash" ? 42 : 1);
            }
            _exit(2);
        },
        testing::ExitedWithCode(42), "");
}

int g_release_requests = 0;

// Freed large blocks wait for the next request of their size, the last one
// freed first: zeroed for a caller that asks for zeros, as they were left
// for one that writes them whole first (told they are not zero), while a
// fresh mapping is zero either way. A block no one asked for during the
// quiet time goes back to the system; the first block kept asks for the
// release timer, so someone looks again later.
TEST(PoolBlock, FreedLargeBlocksAreReusedAsLeftOnRequestAndGivenBackWhenQuiet) {
    qv_test::FakeClock clock;
    pool_block::trim();
    ASSERT_EQ(Core_Common::KeptBlockList::release_quiet_everywhere(), 0u);  // no release asked for
    g_release_requests = 0;
    Core_Common::KeptBlockList::set_release_request([](std::uint64_t) { ++g_release_requests; });
    constexpr std::size_t size = 1048576;
    bool zero = false;
    auto* a = static_cast<char*>(pool_block::allocate(size, Core_Common::pool_fill_enum::any, &zero));
    EXPECT_TRUE(zero);  // fresh
    auto* b = static_cast<char*>(pool_block::allocate(size));
    std::memset(a, 'a', size);
    std::memset(b, 'b', size);
    pool_block::deallocate(size, a);
    EXPECT_EQ(1, g_release_requests);
    clock.advance(1000);
    pool_block::deallocate(size, b);
    EXPECT_EQ(1, g_release_requests);  // the release asked for comes in time
    EXPECT_EQ(2 * size, pool_block::get_stats().kept_large_bytes);

    const std::uint64_t mappings = pool_block::get_stats().mappings_made;
    auto* again = static_cast<char*>(pool_block::allocate(size, Core_Common::pool_fill_enum::any, &zero));
    EXPECT_EQ(b, again);
    EXPECT_FALSE(zero);
    EXPECT_EQ('b', again[size - 1]);
    auto* zeroed = static_cast<char*>(pool_block::allocate(size, Core_Common::pool_fill_enum::zeroed, &zero));
    EXPECT_EQ(a, zeroed);
    EXPECT_TRUE(zero);
    EXPECT_EQ(size, static_cast<std::size_t>(std::count(zeroed, zeroed + size, '\0')));
    EXPECT_EQ(mappings, pool_block::get_stats().mappings_made);

    // Kept again a second apart: the older goes quiet first.
    pool_block::deallocate(size, again);
    clock.advance(1000);
    pool_block::deallocate(size, zeroed);
    EXPECT_EQ(1, g_release_requests);
    clock.advance(pool_block::kept_quiet_ms - 1000);
    EXPECT_EQ(1000u, pool_block::release_quiet());
    EXPECT_EQ(size, pool_block::get_stats().kept_large_bytes);
    clock.advance(1000);
    EXPECT_EQ(0u, pool_block::release_quiet());
    EXPECT_EQ(0u, pool_block::get_stats().kept_large_bytes);
    Core_Common::KeptBlockList::set_release_request(nullptr);
}

// A piece-sized block to be written whole that huge pages hold whole is
// mapped on a huge page (aligned to one) with its pages in place, and the
// other blocks that huge page holds wait in the ready reserve: the next
// requests of the size take them, zero and in place, with no mapping of
// their own. Other sizes, and a block that may be written in part, are
// mapped alone, as before.
TEST(PoolBlock, BlocksThatHugePagesHoldWholeShareThemAndWaitInTheReadyReserve) {
    constexpr std::size_t huge = platform::vm_huge_page_size;
    struct case_t {
        std::size_t size;
        std::size_t blocks_per_mapping;  // 0: mapped alone, not on huge pages
    };
    const std::vector<case_t> cases = {
        {1048576, 2},
        {pool_block::huge_share_min_size, huge / pool_block::huge_share_min_size},
        {huge, 1},
        {2 * huge, 1},
        {pool_block::huge_share_min_size / 2, 0},  // below the smallest shared size
        {3 * 262144, 0},                           // a huge page holds no whole number of them
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.size);
        pool_block::trim();
        const std::uint64_t mappings = pool_block::get_stats().mappings_made;
        bool zero = false;
        auto* first = static_cast<char*>(pool_block::allocate(c.size, Core_Common::pool_fill_enum::any, &zero));
        EXPECT_TRUE(zero);
        EXPECT_EQ(mappings + 1, pool_block::get_stats().mappings_made);
        std::vector<char*> taken{first};
        if (c.blocks_per_mapping == 0) {
            EXPECT_EQ(0u, pool_block::get_stats().ready_bytes);
        } else {
            EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(first) % huge);
            EXPECT_TRUE(qv_test::pages_resident(first, c.size));
            EXPECT_EQ((c.blocks_per_mapping - 1) * c.size, pool_block::get_stats().ready_bytes);
            for (std::size_t i = 1; i < c.blocks_per_mapping; ++i) {
                auto* next = static_cast<char*>(pool_block::allocate(c.size, Core_Common::pool_fill_enum::zeroed, &zero));
                EXPECT_EQ(first + i * c.size, next);
                EXPECT_TRUE(zero);
                EXPECT_TRUE(qv_test::pages_resident(next, c.size));
                EXPECT_EQ(c.size, static_cast<std::size_t>(std::count(next, next + c.size, '\0')));
                taken.push_back(next);
            }
            EXPECT_EQ(mappings + 1, pool_block::get_stats().mappings_made);
            EXPECT_EQ(0u, pool_block::get_stats().ready_bytes);
        }
        // Each block goes back on its own, whichever blocks of its huge page
        // are still in use.
        for (char* p : taken) std::memset(p, 'x', c.size);
        pool_block::deallocate(c.size, taken.front());
        pool_block::trim();
        for (std::size_t i = 1; i < taken.size(); ++i) EXPECT_EQ('x', taken[i][c.size - 1]);
        for (std::size_t i = 1; i < taken.size(); ++i) pool_block::deallocate(c.size, taken[i]);
        pool_block::trim();
    }

    pool_block::trim();
    void* zeroed = pool_block::allocate(1048576, Core_Common::pool_fill_enum::zeroed);
    EXPECT_EQ(0u, pool_block::get_stats().ready_bytes);
    pool_block::deallocate(1048576, zeroed);
    pool_block::trim();
}

int g_refill_requests = 0;

// Fills the ready reserve on a thread of its own, as the socket thread does.
void fill_reserve_elsewhere() {
    std::thread refiller([] {
        while (pool_block::refill_reserve()) {
        }
    });
    refiller.join();
}

// A large size asked for twice (not a one-off) asks for the ready reserve to
// be filled; filled on another thread, it serves the next requests with zero
// pages already in place and no mapping on the requesting thread, within its
// bound; the first block taken from a full reserve asks for a top-up.
TEST(PoolBlock, ALargeSizeAskedForAgainIsServedFromTheReadyReserveFilledElsewhere) {
    constexpr std::size_t odd = 3 * 65536 + 100;
    const std::size_t odd_pages = pool_block::round_to_pages(odd);
    struct case_t {
        const char* what;
        std::size_t size;
        int refill_asked;  // after two requests
        std::size_t reserve_blocks;
    };
    const std::vector<case_t> cases = {
        {"a 64 KiB piece", 65536, 1, pool_block::ready_reserve_limit / 65536},
        {"a 1 MiB piece", 1048576, 1, 8},
        {"the largest block the reserve holds", pool_block::ready_max_size, 1, 4},
        {"a size rounded up to pages", odd, 1, pool_block::ready_reserve_limit / odd_pages},
        {"larger than the reserve holds", 2 * pool_block::ready_max_size, 0, 0},
        {"small blocks come from regions", 16384, 0, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t rounded = pool_block::round_to_pages(c.size);
        pool_block::trim();
        g_refill_requests = 0;
        pool_block::set_refill_request([] { ++g_refill_requests; });
        void* first = pool_block::allocate(c.size, Core_Common::pool_fill_enum::any);
        EXPECT_EQ(0, g_refill_requests);  // once is no pattern
        void* second = pool_block::allocate(c.size, Core_Common::pool_fill_enum::any);
        EXPECT_EQ(c.refill_asked, g_refill_requests);
        if (c.refill_asked != 0) fill_reserve_elsewhere();
        EXPECT_EQ(c.reserve_blocks * rounded, pool_block::get_stats().ready_bytes);
        EXPECT_FALSE(pool_block::refill_reserve());  // full, or not asked for

        const std::uint64_t mappings = pool_block::get_stats().mappings_made;
        std::vector<char*> taken;
        for (std::size_t i = 0; i < c.reserve_blocks; ++i) {
            bool zero = false;
            taken.push_back(static_cast<char*>(pool_block::allocate(c.size, Core_Common::pool_fill_enum::zeroed, &zero)));
            EXPECT_TRUE(zero);
            EXPECT_TRUE(qv_test::pages_resident(taken.back(), rounded));
        }
        EXPECT_EQ(mappings, pool_block::get_stats().mappings_made);
        EXPECT_EQ(0u, pool_block::get_stats().ready_bytes);
        if (!taken.empty()) {
            EXPECT_EQ(rounded, static_cast<std::size_t>(std::count(taken[0], taken[0] + rounded, '\0')));
            EXPECT_EQ(2, g_refill_requests);
        }
        for (char* p : taken) pool_block::deallocate(c.size, p);
        pool_block::deallocate(c.size, first);
        pool_block::deallocate(c.size, second);
        pool_block::set_refill_request(nullptr);
        pool_block::trim();
    }
}

// The reserve follows the size asked for last, dropping the blocks of the
// one before, and what no request took during the quiet time goes back to
// the system; with no refill installed it stays empty.
TEST(PoolBlock, TheReadyReserveFollowsTheLatestSizeAndGoesBackWhenQuiet) {
    constexpr std::size_t piece = 65536;
    constexpr std::size_t larger = 1048576;
    qv_test::FakeClock clock;
    pool_block::trim();
    pool_block::set_refill_request([] { ++g_refill_requests; });
    std::vector<void*> pieces;
    std::vector<void*> large;
    for (int i = 0; i < 2; ++i) pieces.push_back(pool_block::allocate(piece));
    fill_reserve_elsewhere();
    EXPECT_EQ(pool_block::ready_reserve_limit, pool_block::get_stats().ready_bytes);

    for (int i = 0; i < 2; ++i) large.push_back(pool_block::allocate(larger));
    clock.advance(1000);
    fill_reserve_elsewhere();
    EXPECT_EQ(pool_block::ready_reserve_limit, pool_block::get_stats().ready_bytes);
    const std::uint64_t mappings = pool_block::get_stats().mappings_made;
    pieces.push_back(pool_block::allocate(piece));
    EXPECT_EQ(mappings + 1, pool_block::get_stats().mappings_made);  // the pieces' reserve was dropped

    clock.advance(pool_block::kept_quiet_ms - 1);
    pool_block::release_quiet();
    EXPECT_EQ(pool_block::ready_reserve_limit, pool_block::get_stats().ready_bytes);
    clock.advance(1);
    pool_block::release_quiet();
    EXPECT_EQ(0u, pool_block::get_stats().ready_bytes);

    pool_block::set_refill_request(nullptr);
    for (int i = 0; i < 2; ++i) large.push_back(pool_block::allocate(larger));
    EXPECT_FALSE(pool_block::refill_reserve());
    EXPECT_EQ(0u, pool_block::get_stats().ready_bytes);
    for (void* p : pieces) pool_block::deallocate(piece, p);
    for (void* p : large) pool_block::deallocate(larger, p);
    pool_block::trim();
}

}  // namespace
