/*
 * Pins the ends of the 61-byte XOR key and checks which key byte a position selects. The index is
 * the low 32 bits of the position modulo 61, so data can be processed in pieces if each call
 * passes its own offset.
 */
#include "core/common/file_key.h"

#include "core/common/byte_values.h"

#include <gtest/gtest.h>

namespace {

using namespace Core_Common;

std::string sample(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 37 + 11);
    return s;
}

TEST(FileKey, IsTheFixedSixtyOneNonZeroBytes) {
    const std::string& key = file_key();
    ASSERT_EQ(61u, key.size());
    EXPECT_EQ(std::string::npos, key.find('\0'));
    std::string hex;
    hex_encode(hex, key.substr(0, 4), false);
    EXPECT_EQ("7f13a9c4", hex);
    hex_encode(hex, key.substr(57), false);
    EXPECT_EQ("25ce6b1", hex.substr(1));
}

TEST(FileKey, ChunkEqualsByteByByteAndTwiceRestores) {
    const std::string original = sample(300);
    // Offset 60 starts on the last key byte; 0xFFFFFF00 reaches 2^32 after 256 of the 300 bytes.
    for (std::uint32_t offset : {0u, 100u, 60u, 0xFFFFFF00u}) {
        std::string whole = original;
        xor_with_file_key(whole.data(), whole.size(), offset);
        std::string single = original;
        for (std::size_t i = 0; i < single.size(); ++i)
            xor_with_file_key(&single[i], 1, static_cast<std::uint32_t>(offset + i));
        EXPECT_EQ(single, whole) << offset;
        EXPECT_NE(original, whole);
        xor_with_file_key(whole.data(), whole.size(), offset);
        EXPECT_EQ(original, whole) << offset;
    }
}

TEST(FileKey, IndexFollowsTheLowThirtyTwoBitsAcrossTheWrap) {
    const std::string& key = file_key();
    // XOR over zeros leaves the bare key bytes. 2^32 is no multiple of 61, so the index goes 55,
    // 56, then 0 instead of 57.
    std::string data(4, '\0');
    xor_with_file_key(data.data(), data.size(), 0xFFFFFFFEu);
    EXPECT_EQ(key[0xFFFFFFFEu % 61], data[0]);
    EXPECT_EQ(key[0xFFFFFFFFu % 61], data[1]);
    EXPECT_EQ(key[0], data[2]);  // position 2^32 counts as 0
    EXPECT_EQ(key[1], data[3]);
}

}  // namespace
