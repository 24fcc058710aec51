/*
 * Exercises a fixed-size object pool through small pooled types and through pools built directly:
 * how blocks are sized, in which order objects are handed out and reused, when blocks go back and
 * which misuse throws. A pooled type's pool is shared by the tests that use the type, so exact
 * live and block counts hold only if earlier tests returned their objects. Builds with the address
 * sanitizer add checks on poisoned memory and leak roots. The last test covers vector_data instead
 * of the pool.
 */
#include "core/common/pool_allocate_fast.h"

#include "core/common/vector_data.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#if defined(__SANITIZE_ADDRESS__)
#define QV_TEST_ASAN 1
#include <sanitizer/lsan_interface.h>
#endif

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Core_Common::fast_pool_status_t;
using Core_Common::fast_pool_t;
using Core_Common::pool_allocate_fast;
using Core_Common::pool_block;

struct Pooled64 : pool_allocate_fast<Pooled64> {
    char bytes[64];
};

struct Tiny : pool_allocate_fast<Tiny> {
    std::int32_t value = 0;
};

struct Base : pool_allocate_fast<Base> {
    virtual ~Base() = default;
    std::int64_t a = 0;
};

// Declares no operator new of its own, so new Bigger goes to Base's pool with the larger size: 48
// bytes against 16 where pointers take 8.
struct Bigger : Base {
    std::int64_t more[4] = {};
};

TEST(FastPool, BlockGeometry) {
    struct row {
        std::uint32_t object_size, block_bytes, items;
    };
    // Each row matches the fewest 4096-byte pages that hold 32 objects: 304 * 32 = 9728 rounds up
    // to 12288, which then has room for 40.
    const row table[] = {
        {64, 4096, 64},
        {304, 12288, 40},
        {1064, 36864, 34},
        {4096, 131072, 32},
        // Free objects hold a pointer, so nothing is smaller than 8 bytes.
        {1, 4096, 512},
        {4, 4096, 512},
    };
    for (const row& r : table) {
        fast_pool_t pool(r.object_size);
        EXPECT_EQ(r.block_bytes, pool.block_bytes()) << r.object_size;
        EXPECT_EQ(r.items, pool.items_per_block()) << r.object_size;
        // The size is reported as it was asked for, 1 or 4, even where objects take up 8 bytes
        // each.
        EXPECT_EQ(r.object_size, pool.object_size());
    }
}

TEST(FastPool, SixtyFifthObjectOpensSecondBlockAndLastReturnFreesBoth) {
    // The counter covers other users of pool_block too, so only the difference from this figure
    // counts.
    const std::uint64_t small_before = pool_block::get_stats().small_bytes;
    std::vector<Pooled64*> objects;
    for (int i = 0; i < 64; ++i) objects.push_back(new Pooled64);
    fast_pool_status_t st = Pooled64::pool().get_status();
    EXPECT_EQ(1u, st.block_count);
    EXPECT_EQ(64u, st.live_count);
    EXPECT_EQ(64u, st.items_per_block);
    EXPECT_EQ(sizeof(Pooled64), st.object_size);
    // The first block hands its objects out in address order.
    for (int i = 1; i < 64; ++i) EXPECT_EQ(reinterpret_cast<char*>(objects[0]) + 64 * i, reinterpret_cast<char*>(objects[i]));

    objects.push_back(new Pooled64);
    EXPECT_EQ(2u, Pooled64::pool().get_status().block_count);
    EXPECT_EQ(small_before + 2 * 4096, pool_block::get_stats().small_bytes);

    // A returned object is the next one handed out.
    Pooled64* reused = objects[10];
    delete reused;
    // The new object takes the old one's place in the list, so the loop below deletes each pointer
    // once.
    objects[10] = new Pooled64;
    EXPECT_EQ(reused, objects[10]);

    for (Pooled64* p : objects) delete p;
    st = Pooled64::pool().get_status();
    EXPECT_EQ(0u, st.live_count);
    EXPECT_EQ(0u, st.block_count);
    EXPECT_EQ(small_before, pool_block::get_stats().small_bytes);
}

// Free-list links are pointer-sized: with objects smaller than a pointer the
// links must not overwrite live neighbours.
TEST(FastPool, SmallObjectsKeepTheirValuesAcrossReuse) {
    std::vector<Tiny*> objects;
    // A block holds 512 objects of this size, so 600 spill 88 into a second block.
    for (int i = 0; i < 600; ++i) {
        objects.push_back(new Tiny);
        objects.back()->value = i;
    }
    // Each freed even object had live odd neighbours, whose values a link written past the free
    // slot could change.
    for (int i = 0; i < 600; i += 2) {
        delete objects[i];
        objects[i] = nullptr;
    }
    // Negative values tell refilled objects from kept ones: 2 becomes -2 while 3 stays 3.
    for (int i = 0; i < 600; i += 2) {
        objects[i] = new Tiny;
        objects[i]->value = -i;
    }
    for (int i = 0; i < 600; ++i) EXPECT_EQ(i % 2 ? i : -i, objects[i]->value) << i;
    for (Tiny* p : objects) delete p;
    EXPECT_EQ(0u, Tiny::pool().get_status().block_count);
}

TEST(FastPool, NullDeleteIsNothingAndWrongSizeIsFatal) {
    Pooled64* none = nullptr;
    delete none;
    EXPECT_EQ(0u, Pooled64::pool().get_status().live_count);

    fast_pool_t& pool = Pooled64::pool();
    {
        // Direct calls to allocate and deallocate are made with the pool's lock held.
        std::lock_guard<std::recursive_mutex> guard(pool.lock());
        EXPECT_THROW(pool.allocate(63, "wrong"), std::runtime_error);
        // The size is checked even for a null pointer; 63 and 65 miss the right size by one on
        // either side.
        EXPECT_THROW(pool.deallocate(nullptr, 65), std::runtime_error);
    }
    // A derived class larger than the pooled one does not fit its pool.
    EXPECT_THROW(new Bigger, std::runtime_error);
    std::unique_ptr<Base> fine(new Base);
    // A count of 1 also shows that the refused Bigger was not left counted as live.
    EXPECT_EQ(1u, Base::pool().get_status().live_count);
    fine.reset();
    EXPECT_EQ(0u, Base::pool().get_status().live_count);
}

TEST(FastPool, ReturnWithNothingLiveIsFatal) {
    fast_pool_t pool(32);
    // Declared after the pool, so the lock is released before the pool is destroyed.
    std::lock_guard<std::recursive_mutex> guard(pool.lock());
    void* p = pool.allocate(32, "t");
    pool.deallocate(p, 32);
    EXPECT_THROW(pool.deallocate(p, 32), std::runtime_error);
}

#if defined(QV_TEST_ASAN)
struct HoldsHeap : pool_allocate_fast<HoldsHeap> {
    std::string* text = nullptr;
};

// A freed pooled object reads like freed heap memory; a live one, and the
// live neighbours of a freed one, read freely.
TEST(FastPoolSanitizer, FreeObjectsArePoisonedLiveOnesAreNot) {
    // a and c stay live throughout the checks on b, which keeps the pool from emptying and giving
    // the block back.
    auto* a = new Pooled64;
    auto* b = new Pooled64;
    auto* c = new Pooled64;
    EXPECT_FALSE(__asan_region_is_poisoned(a->bytes, sizeof a->bytes));
    delete b;
    EXPECT_TRUE(__asan_address_is_poisoned(b->bytes));
    EXPECT_TRUE(__asan_address_is_poisoned(b->bytes + 63));
    EXPECT_FALSE(__asan_region_is_poisoned(a->bytes, sizeof a->bytes));
    EXPECT_FALSE(__asan_region_is_poisoned(c->bytes, sizeof c->bytes));
    // Still-unused objects of a fresh block are poisoned too.
    EXPECT_TRUE(__asan_address_is_poisoned(c->bytes + 64));
    auto* again = new Pooled64;
    EXPECT_EQ(static_cast<void*>(b), static_cast<void*>(again));
    EXPECT_FALSE(__asan_region_is_poisoned(again->bytes, sizeof again->bytes));
    // An object smaller than a pointer: only its own bytes are usable.
    auto* tiny = new Tiny;
    EXPECT_FALSE(__asan_region_is_poisoned(&tiny->value, sizeof tiny->value));
    delete tiny;
    delete a;
    delete again;
    delete c;
}

TEST(FastPoolSanitizerDeathTest, UseAfterDeleteIsReported) {
    // keep holds the block in the pool after p is deleted; without it the page would go back and
    // lose its poison. The volatile pointer stops the compiler from dropping the write.
    EXPECT_DEATH(
        {
            auto* keep = new Pooled64;
            auto* p = new Pooled64;
            delete p;
            volatile char* bytes = p->bytes;
            bytes[3] = 1;
            delete keep;
        },
        "use-after-poison");
}

// Pages given back to the system leave no poisoned shadow behind.
TEST(FastPoolSanitizer, GivenBackPagesAreUnpoisoned) {
    auto* p = new Pooled64;
    // The first object starts the block, so 64 bytes further on lies a slot that was never handed
    // out and was poisoned while the block was in use.
    char* block_start = p->bytes;
    delete p;
    EXPECT_EQ(0u, Pooled64::pool().get_status().block_count);
    EXPECT_FALSE(__asan_address_is_poisoned(block_start + 64));
}

// Heap memory reachable only through a live pooled object is not a leak.
TEST(FastPoolSanitizer, PoolPagesAreLeakRoots) {
    auto* holder = new HoldsHeap;
    // 200 characters do not fit inside the string object, so both it and its text are heap memory
    // that hangs on this one pointer.
    holder->text = new std::string(200, 'x');
    EXPECT_EQ(0, __lsan_do_recoverable_leak_check());
    delete holder->text;
    delete holder;
}
#endif

TEST(FastPool, TagIsTheReadableClassName) {
    EXPECT_EQ("Core_Common::pool_block", Core_Common::readable_type_name(typeid(pool_block)));
    EXPECT_EQ(std::string("(anonymous namespace)::Pooled64"), Pooled64::type_tag());
}

TEST(FastPool, ConcurrentUseFromSeveralThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            std::vector<Pooled64*> mine;
            for (int round = 0; round < 2000; ++round) {
                mine.push_back(new Pooled64);
                // Each thread fills its objects with its own number, so an object handed to two
                // threads at once would show the wrong bytes in the check below.
                std::memset(mine.back()->bytes, t, sizeof mine.back()->bytes);
                if (round % 3 == 2) {
                    delete mine.front();
                    mine.erase(mine.begin());
                }
            }
            for (Pooled64* p : mine) {
                for (char c : p->bytes) ASSERT_EQ(t, c);
                delete p;
            }
        });
    }
    // The counts are final only once every thread has returned its objects.
    for (std::thread& th : threads) th.join();
    const fast_pool_status_t st = Pooled64::pool().get_status();
    EXPECT_EQ(0u, st.live_count);
    EXPECT_EQ(0u, st.block_count);
}

TEST(VectorData, EmptyVectorGivesSharedEmptyText) {
    std::vector<char> empty;
    const std::vector<unsigned char> also_empty;
    // data() of an empty vector may be null; vector_data gives a readable zero byte instead, at
    // the same address for both element types.
    EXPECT_NE(nullptr, Core_Common::vector_data(empty));
    EXPECT_EQ('\0', *Core_Common::vector_data(empty));
    EXPECT_EQ(static_cast<const void*>(Core_Common::vector_data(empty)),
              static_cast<const void*>(Core_Common::vector_data(also_empty)));
    std::vector<char> bytes{'a', 'b'};
    EXPECT_EQ(bytes.data(), Core_Common::vector_data(bytes));
}

}  // namespace
