// Freed mapped blocks kept for reuse: which block a request gets, the byte
// limit, the quiet release under a replaced clock, and when the release
// timer is asked for.
#include "core/common/kept_block_list.h"

#include "platform/virtual_memory.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

using Core_Common::KeptBlockList;

constexpr std::size_t kib64 = 65536;
constexpr std::uint64_t quiet = 5000;

char* map_block(std::size_t size) {
    void* address = nullptr;
    EXPECT_EQ(platform::vm_allocate(size, &address), 0);
    return static_cast<char*>(address);
}

// True while every page of the block is still mapped.
bool is_mapped(const char* address, std::size_t size) {
    std::vector<unsigned char> pages(size / 4096);
    return mincore(const_cast<char*>(address), size, pages.data()) == 0;
}

// Which kept block a request gets: the last kept of exactly its size (the
// first kept for a list that is a stock), none when only other sizes wait (a
// larger block does not serve).
TEST(KeptBlockList, RequestsTakeTheLastKeptBlockOfTheirSize) {
    struct case_t {
        const char* what;
        std::vector<std::size_t> kept;  // sizes, in the order kept
        std::size_t asked;
        int expected;  // index into kept, -1 for none
        Core_Common::kept_take_enum order = Core_Common::kept_take_enum::last_kept;
    };
    const std::vector<case_t> cases = {
        {"last kept first", {kib64, kib64, kib64}, kib64, 2},
        {"exact size over a later larger one", {kib64, 2 * kib64}, kib64, 0},
        {"exact size over a later smaller one", {2 * kib64, kib64}, 2 * kib64, 0},
        {"last of its size among others", {kib64, 2 * kib64, kib64, 4 * kib64}, kib64, 2},
        {"a larger block does not serve", {2 * kib64}, kib64, -1},
        {"a smaller block does not serve", {kib64}, 2 * kib64, -1},
        {"nothing kept", {}, kib64, -1},
        {"a stock: first kept first", {kib64, kib64, kib64}, kib64, 0, Core_Common::kept_take_enum::first_kept},
        {"a stock: first of its size among others", {2 * kib64, kib64, kib64}, kib64, 1,
         Core_Common::kept_take_enum::first_kept},
        {"a stock: a larger block does not serve", {2 * kib64}, kib64, -1, Core_Common::kept_take_enum::first_kept},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        KeptBlockList list(64 * kib64, quiet, c.order);
        std::vector<char*> blocks;
        std::uint64_t total = 0;
        for (std::size_t size : c.kept) {
            blocks.push_back(map_block(size));
            std::memset(blocks.back(), 'k', size);
            ASSERT_TRUE(list.keep(blocks.back(), size));
            total += size;
        }
        char* taken = list.take(c.asked);
        EXPECT_EQ(taken, c.expected < 0 ? nullptr : blocks[c.expected]);
        EXPECT_EQ(list.bytes(), c.expected < 0 ? total : total - c.asked);
        if (taken) {
            EXPECT_EQ(taken[c.asked - 1], 'k');  // handed out as it was left
            platform::vm_release(taken, c.asked);
        }
    }
}

// A block that would take the list past its limit is refused (the caller
// unmaps it); one taken out makes room again.
TEST(KeptBlockList, BlocksBeyondTheLimitAreRefused) {
    struct case_t {
        std::size_t size;
        bool kept;
        std::uint64_t bytes_after;
    };
    KeptBlockList list(3 * kib64, quiet);
    std::vector<char*> refused;
    for (const case_t& c : {case_t{kib64, true, kib64}, case_t{2 * kib64, true, 3 * kib64},
                            case_t{kib64, false, 3 * kib64}, case_t{4 * kib64, false, 3 * kib64}}) {
        SCOPED_TRACE(c.size);
        char* block = map_block(c.size);
        EXPECT_EQ(list.keep(block, c.size), c.kept);
        EXPECT_EQ(list.bytes(), c.bytes_after);
        if (!c.kept) platform::vm_release(block, c.size);
    }
    char* taken = list.take(kib64);
    ASSERT_NE(taken, nullptr);
    EXPECT_TRUE(list.keep(taken, kib64));
    EXPECT_EQ(list.bytes(), 3 * kib64);
}

// Blocks no request took for the quiet time are unmapped, the others wait
// their own quiet time; a request that finds nothing of its size also gives
// the quiet ones back.
TEST(KeptBlockList, QuietBlocksGoBackToTheSystem) {
    qv_test::FakeClock clock;
    KeptBlockList list(64 * kib64, quiet);
    char* old_block = map_block(kib64);
    char* new_block = map_block(kib64);
    ASSERT_TRUE(list.keep(old_block, kib64));
    clock.advance(1000);
    ASSERT_TRUE(list.keep(new_block, kib64));

    clock.advance(quiet - 1001);
    EXPECT_EQ(list.release_quiet(), 1u);
    EXPECT_EQ(list.bytes(), 2 * kib64);
    clock.advance(1);
    EXPECT_EQ(list.release_quiet(), 1000u);
    EXPECT_EQ(list.bytes(), kib64);
    EXPECT_FALSE(is_mapped(old_block, kib64));
    EXPECT_TRUE(is_mapped(new_block, kib64));

    clock.advance(1000);
    EXPECT_EQ(list.take(2 * kib64), nullptr);
    EXPECT_EQ(list.bytes(), 0u);
    EXPECT_FALSE(is_mapped(new_block, kib64));
    EXPECT_EQ(list.release_quiet(), 0u);
}

std::vector<std::uint64_t> g_requests;

// The release timer is asked for when a block is kept and no run of it is
// due, or one is due later than this list's quiet time, or the one asked
// for is long past (its request was dropped); a run that finds nothing kept
// anywhere leaves the next block to ask anew.
TEST(KeptBlockList, TheReleaseTimerIsAskedForOncePerQuietTime) {
    qv_test::FakeClock clock;
    // Every block kept before this clock reads as quiet: none is left.
    ASSERT_EQ(KeptBlockList::release_quiet_everywhere(), 0u);
    g_requests.clear();
    KeptBlockList::set_release_request([](std::uint64_t ms) { g_requests.push_back(ms); });
    KeptBlockList slow(64 * kib64, quiet);
    KeptBlockList fast(64 * kib64, 100);
    const auto keep = [](KeptBlockList& list) { ASSERT_TRUE(list.keep(map_block(kib64), kib64)); };

    keep(slow);
    EXPECT_EQ(g_requests, std::vector<std::uint64_t>{quiet});
    clock.advance(10);
    keep(slow);  // the run asked for comes in time
    EXPECT_EQ(g_requests.size(), 1u);
    keep(fast);  // due sooner than the run asked for
    EXPECT_EQ(g_requests, (std::vector<std::uint64_t>{quiet, 100}));

    // The run: the fast block is quiet, the slow ones wait.
    clock.advance(100);
    EXPECT_EQ(KeptBlockList::release_quiet_everywhere(), quiet - 110);
    EXPECT_EQ(fast.bytes(), 0u);
    EXPECT_EQ(slow.bytes(), 2 * kib64);
    keep(slow);  // the next run is asked for already
    EXPECT_EQ(g_requests.size(), 2u);

    // A run that never came (the timer's thread was not running) is asked
    // for again once long past.
    clock.advance(2 * quiet);
    keep(fast);
    EXPECT_EQ(g_requests, (std::vector<std::uint64_t>{quiet, 100, 100}));

    // A run that leaves nothing kept: the next block asks anew.
    clock.advance(quiet);
    EXPECT_EQ(KeptBlockList::release_quiet_everywhere(), 0u);
    EXPECT_EQ(slow.bytes() + fast.bytes(), 0u);
    keep(slow);
    EXPECT_EQ(g_requests, (std::vector<std::uint64_t>{quiet, 100, 100, quiet}));
    KeptBlockList::set_release_request(nullptr);
}

}  // namespace
