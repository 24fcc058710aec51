/*
 * Exercises the random helpers on two levels: a generator per thread that can be seeded, and a
 * cryptographic pool per thread kept by a holder. Seeding fixes the sequence, and the byte and
 * 32-bit readers draw from the same sequence as thread_rand, so one test records eight draws,
 * seeds again and predicts both readers from them.
 */
#include "core/common/random_source.h"

#include <cryptopp/osrng.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

using namespace Core_Common;

TEST(RandomSource, BoundsAndRanges) {
    EXPECT_EQ(0u, random_below(0));
    EXPECT_EQ(0u, random_below(1));
    // Nothing is seeded here. 2000 draws over eight values make a missing value practically
    // impossible, so the size check can ask for all eight.
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::uint32_t v = random_below_8();
        EXPECT_LT(v, 8u);
        seen.insert(v);
        EXPECT_LT(random_below(10), 10u);
        const int r = thread_rand();
        EXPECT_GE(r, 0);
        EXPECT_LE(r, 32767);
    }
    EXPECT_EQ(8u, seen.size());
}

TEST(RandomSource, SeedGivesARepeatableSequenceBuiltFromLowBytes) {
    seed_thread_rand(12345);
    std::vector<int> values;
    for (int i = 0; i < 8; ++i) values.push_back(thread_rand());
    seed_thread_rand(12345);
    char bytes[4];
    random_bytes(bytes, 4);
    // One draw per byte, low eight bits kept: draws 0-3 fill the buffer, draws 4-7 make the
    // integer below, lowest byte first.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<char>(values[i] & 0xFF), bytes[i]);
    EXPECT_EQ(std::uint32_t(values[4] & 0xFF) | std::uint32_t(values[5] & 0xFF) << 8 |
                  std::uint32_t(values[6] & 0xFF) << 16 | std::uint32_t(values[7] & 0xFF) << 24,
              random_uint32());
}

TEST(RandomSource, EachThreadHasItsOwnGenerator) {
    seed_thread_rand(7);
    const int first = thread_rand();
    // Outside the 0 to 32767 range of thread_rand, so it cannot equal first by chance.
    int other = -1;
    std::thread([&] {
        seed_thread_rand(7);
        other = thread_rand();
        for (int i = 0; i < 100; ++i) thread_rand();
    }).join();
    EXPECT_EQ(first, other);
    seed_thread_rand(7);
    EXPECT_EQ(first, thread_rand());  // untouched by the other thread's draws
}

TEST(RandomPool, OnePoolPerThreadAndTheHolderIsReplaceable) {
    create_random_pool_holder();
    EXPECT_TRUE(random_pool_holder_exists());
    CryptoPP::AutoSeededRandomPool* mine = &thread_random_pool();
    EXPECT_EQ(mine, &thread_random_pool());
    CryptoPP::AutoSeededRandomPool* theirs = nullptr;
    std::thread([&] {
        theirs = &thread_random_pool();
        CryptoPP::byte b[16];
        theirs->GenerateBlock(b, sizeof b);
    }).join();
    EXPECT_NE(mine, theirs);
    destroy_random_pool_holder();
    EXPECT_FALSE(random_pool_holder_exists());
    thread_random_pool();  // created again on demand
    EXPECT_TRUE(random_pool_holder_exists());
    destroy_random_pool_holder();
}

}  // namespace
