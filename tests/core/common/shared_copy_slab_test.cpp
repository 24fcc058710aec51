#include "core/common/shared_copy_slab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Core_Common::shared_bytes;
using Core_Common::SharedCopySlab;

constexpr std::size_t block = 16384;
constexpr std::size_t blocks_per_slab = SharedCopySlab::slab_bytes / block;

// A block whose every byte tells which block it is and where in it.
std::string block_bytes(std::size_t n) {
    std::string bytes(block, '\0');
    for (std::size_t i = 0; i < block; ++i) bytes[i] = static_cast<char>((n * 131 + i * 7) & 0xff);
    return bytes;
}

std::string text_of(const shared_bytes& bytes) { return std::string(bytes.data(), bytes.size()); }

// Copies held keep their bytes while the source is reused and while later
// copies fill the slab and the next one; a slab full of held copies is left
// to them.
TEST(SharedCopySlabTest, HeldCopiesKeepTheirBytesWhileLaterCopiesFillNewSlabs) {
    SharedCopySlab slab("test");
    std::string source;
    std::vector<shared_bytes> held;
    for (std::size_t n = 0; n < 2 * blocks_per_slab + 3; ++n) {
        source = block_bytes(n);  // the caller's buffer, overwritten for each block
        held.push_back(slab.copy(source.data(), source.size()));
    }
    EXPECT_EQ(3u, slab.slabs_taken());
    for (std::size_t n = 0; n < held.size(); ++n) {
        ASSERT_EQ(block_bytes(n), text_of(held[n])) << "block " << n;
    }
    // Packed one after the other, not one allocation each.
    EXPECT_EQ(held[0].data() + block, held[1].data());
}

// A slab is filled from its start again only once every copy made in it is
// gone: while one is held (here one in the middle), copies go on behind the
// last one; once none is, the next lands at the slab's start.
TEST(SharedCopySlabTest, ASlabIsFilledFromItsStartAgainOnlyOnceEveryCopyInItIsGone) {
    SharedCopySlab slab("test");
    std::vector<shared_bytes> held;
    for (std::size_t n = 0; n < 4; ++n) {
        const std::string bytes = block_bytes(n);
        held.push_back(slab.copy(bytes.data(), bytes.size()));
    }
    const char* first = held[0].data();
    shared_bytes kept = held[2];
    held.clear();
    const std::string next = block_bytes(10);
    shared_bytes behind = slab.copy(next.data(), next.size());
    EXPECT_EQ(first + 4 * block, behind.data());
    EXPECT_EQ(block_bytes(2), text_of(kept));

    kept.release();
    behind.release();
    const std::string again = block_bytes(11);
    const shared_bytes restarted = slab.copy(again.data(), again.size());
    EXPECT_EQ(first, restarted.data());
    EXPECT_EQ(block_bytes(11), text_of(restarted));
    EXPECT_EQ(1u, slab.slabs_taken());
}

TEST(SharedCopySlabTest, EveryCopyGoneTheNextStartsTheSameSlabAgain) {
    SharedCopySlab slab("test");
    const char* first = nullptr;
    for (int round = 0; round < 3; ++round) {
        std::vector<shared_bytes> held;
        for (std::size_t n = 0; n < blocks_per_slab; ++n) {
            const std::string bytes = block_bytes(n + round);
            held.push_back(slab.copy(bytes.data(), bytes.size()));
        }
        if (!first) first = held[0].data();
        EXPECT_EQ(first, held[0].data()) << "round " << round;
        for (std::size_t n = 0; n < blocks_per_slab; ++n) ASSERT_EQ(block_bytes(n + round), text_of(held[n]));
    }
    EXPECT_EQ(1u, slab.slabs_taken());
}

// Sizes that do not pack: nothing, and a copy larger than a slab packs.
TEST(SharedCopySlabTest, EmptyAndLargeCopiesTakeNoSlab) {
    SharedCopySlab slab("test");
    EXPECT_TRUE(slab.copy("x", 0).empty());
    const std::string large(SharedCopySlab::max_packed + 1, 'L');
    const shared_bytes copy = slab.copy(large.data(), large.size());
    EXPECT_EQ(large, text_of(copy));
    EXPECT_EQ(0u, slab.slabs_taken());
    // Odd sizes keep the next copy aligned.
    const shared_bytes odd = slab.copy("abc", 3);
    const shared_bytes next = slab.copy("defg", 4);
    EXPECT_EQ("abc", text_of(odd));
    EXPECT_EQ("defg", text_of(next));
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(next.data()) % SharedCopySlab::copy_alignment);
}

}  // namespace
