// The memory of the links' byte queues: large runs are power-of-two blocks
// reused across links within a bound, small ones plain heap blocks.
#include "core/network/wire_run_store.h"

#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Core_Wire::wire_run_t;
using Core_Wire::WireRunStore;

TEST(WireRunStore, LargeRunsArePowersOfTwoReusedUpToTheSpareBound) {
    WireRunStore& store = WireRunStore::instance();
    store.trim();
    const std::size_t mib = WireRunStore::large_run_size;
    struct case_t {
        std::size_t least;
        std::size_t capacity;
        bool mapped;
    };
    for (const case_t& c : {case_t{0, 0, false}, case_t{100, 100, false}, case_t{mib - 1, mib - 1, false},
                            case_t{mib, mib, true}, case_t{mib + 65536, 2 * mib, true}, case_t{3 * mib, 4 * mib, true}}) {
        wire_run_t run = store.take(c.least);
        EXPECT_EQ(run.capacity, c.capacity) << c.least;
        EXPECT_EQ(run.mapped, c.mapped) << c.least;
        EXPECT_EQ(run.bytes == nullptr, c.least == 0) << c.least;
        if (run.bytes) std::memset(run.bytes, 'x', run.capacity);  // all of it is usable
        store.give(run);
        // A heap run is not kept; a mapped one waits for the next of its size.
        EXPECT_EQ(store.spare_bytes(), c.mapped ? c.capacity : 0u) << c.least;
        if (c.mapped) {
            const wire_run_t again = store.take(c.capacity);
            EXPECT_EQ(again.bytes, run.bytes);
            EXPECT_EQ(store.spare_bytes(), 0u);
            store.give(again);
        }
        store.trim();
    }

    // A spare run of another size does not serve: a 1 MiB request gets a
    // fresh 1 MiB run, not the spare 2 MiB one.
    store.give(store.take(2 * mib));
    const wire_run_t small = store.take(mib);
    EXPECT_EQ(small.capacity, mib);
    EXPECT_EQ(store.spare_bytes(), 2 * mib);
    store.give(small);
    store.trim();

    // Beyond the bound, emptied runs go back to the system.
    std::vector<wire_run_t> runs;
    for (std::size_t held = 0; held <= WireRunStore::spare_limit; held += 2 * mib) runs.push_back(store.take(2 * mib));
    for (const wire_run_t& run : runs) store.give(run);
    EXPECT_EQ(store.spare_bytes(), WireRunStore::spare_limit);
    store.trim();
    EXPECT_EQ(store.spare_bytes(), 0u);
}

// Runs given back are taken again, the last given first, without mapping
// anything new; spare ones that no one took for the quiet time go back to
// the system, the others stay until their own quiet time has passed.
TEST(WireRunStore, SpareRunsAreReusedThenGivenBackAfterTheQuietTime) {
    qv_test::FakeClock clock;
    WireRunStore& store = WireRunStore::instance();
    store.trim();
    const std::size_t run = 2 * WireRunStore::large_run_size;
    std::vector<wire_run_t> runs;
    for (int i = 0; i < 4; ++i) runs.push_back(store.take(run));
    for (const wire_run_t& r : runs) std::memset(r.bytes, 'r', r.capacity);
    for (const wire_run_t& r : runs) store.give(r);
    EXPECT_EQ(store.spare_bytes(), 4 * run);

    // A link at full speed cycles through the spare runs: nothing is mapped.
    const std::uint64_t mapped = store.mapped_count();
    for (int round = 0; round < 50; ++round) {
        const wire_run_t a = store.take(run);
        const wire_run_t b = store.take(run);
        EXPECT_EQ(a.bytes, runs[3].bytes);  // the last given back comes first
        EXPECT_EQ(b.bytes, runs[2].bytes);
        store.give(b);
        store.give(a);
        clock.advance(100);
    }
    EXPECT_EQ(store.mapped_count(), mapped);
    // The two runs the cycle never needed went quiet long ago; the two it
    // used were given back a moment ago.
    EXPECT_EQ(store.release_quiet(), WireRunStore::spare_quiet_ms - 100);
    EXPECT_EQ(store.spare_bytes(), 2 * run);
    clock.advance(WireRunStore::spare_quiet_ms - 101);
    EXPECT_EQ(store.release_quiet(), 1u);
    EXPECT_EQ(store.spare_bytes(), 2 * run);
    clock.advance(1);
    EXPECT_EQ(store.release_quiet(), 0u);
    EXPECT_EQ(store.spare_bytes(), 0u);

    // The next burst maps fresh memory again.
    const wire_run_t fresh = store.take(run);
    EXPECT_EQ(store.mapped_count(), mapped + 1);
    store.give(fresh);
    store.trim();
}

}  // namespace
