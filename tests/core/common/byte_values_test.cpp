/*
 * Checks big-endian packing, hex conversion and the 20-byte hash type against bytes written out by
 * hand, so the results do not depend on the host's byte order. The converters that return a bool
 * get an output preloaded with a marker, 7 or 0x77, since a refused input must leave the caller's
 * value alone. The hash tests take their raw bytes from hex_decode and so depend on it.
 */
#include "core/common/byte_values.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace Core_Common;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(BigEndian, PacksHighByteFirstAndCutsToFortyEightBits) {
    EXPECT_EQ(bytes({0x12, 0x34}), be16_string(4660));
    EXPECT_EQ(bytes({0x01, 0x02, 0x03, 0x04}), be32_string(0x01020304));
    EXPECT_EQ(bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}), be64_string(0x0102030405060708ull));

    std::uint8_t six[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // The top two bytes, AA BB, are dropped, and the 0xEE filler left in bytes 6 and 7 shows that
    // exactly six bytes are written.
    EXPECT_EQ(six, write_be48(six, 0xAABB112233445566ull));
    EXPECT_EQ(bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xEE, 0xEE}),
              std::string(reinterpret_cast<char*>(six), 8));
    EXPECT_EQ(0x112233445566ull, read_be48(six));

    std::uint8_t buf[8];
    write_be32(buf, 0xDEADBEEF);
    EXPECT_EQ(0xDEADBEEFu, read_be32(buf));
    write_be64(buf, 0xFEDCBA9876543210ull);
    EXPECT_EQ(0xFEDCBA9876543210ull, read_be64(buf));
}

TEST(Hex, EncodesInBothCases) {
    std::string out = "old";
    hex_encode(out, bytes({0x00, 0xAB}), false);
    EXPECT_EQ("00ab", out);
    hex_encode(out, bytes({0x00, 0xAB}), true);
    EXPECT_EQ("00AB", out);
    EXPECT_EQ("0A", byte_to_hex(0x0A));
    EXPECT_EQ("FF", byte_to_hex(0xFF));
}

TEST(Hex, DecodeIsLenientAboutLettersButRefusesOtherCharacters) {
    // Digits pair up from the right, so "abc" becomes 0A BC. Refused text and empty text both give
    // an empty string, so the result alone cannot tell them apart.
    const struct { const char* text; std::string expected; } cases[] = {
        {"abc", bytes({0x0A, 0xBC})},
        {"zz", bytes({0x53})},          // (35 * 16 + 35) mod 256
        {"0x12", bytes({0x21, 0x12})},  // 'x' counts 33
        {"12 4", ""},
        {"", ""},
        {"FFff", bytes({0xFF, 0xFF})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, hex_decode(c.text)) << c.text;
}

TEST(Hex, ToUint32ReadsRightToLeft) {
    // Nine digits pass when the extra one is a leading zero and fail when it is not. Letters past
    // F are refused here, unlike in hex_decode.
    const struct { const char* text; bool ok; std::uint32_t value; } cases[] = {
        {"0000000FF", true, 255},
        {"1FFFFFFFF", false, 0},
        {"", false, 0},
        {"ff", true, 255},
        {"DEADBEEF", true, 0xDEADBEEF},
        {"f-", false, 0},
        {"xyz", false, 0},
        {"1g", false, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t out = 7;
        EXPECT_EQ(c.ok, hex_to_uint32(c.text, out)) << c.text;
        EXPECT_EQ(c.ok ? c.value : 7u, out) << c.text;
    }
}

TEST(Hex, ToHash20AcceptsOnlyFortyHexDigits) {
    std::uint8_t out[20];
    std::fill(std::begin(out), std::end(out), 0x77);
    EXPECT_FALSE(hex_to_hash20(std::string(39, 'a'), out));
    EXPECT_FALSE(hex_to_hash20(std::string(41, 'a'), out));
    EXPECT_FALSE(hex_to_hash20(std::string(40, 'g'), out));  // letters hex_decode would take
    // Thirty-nine good digits precede the bad one, so the marker check below would catch a
    // conversion that stores bytes as it goes.
    EXPECT_FALSE(hex_to_hash20(std::string(39, '0') + " ", out));
    for (std::uint8_t b : out) EXPECT_EQ(0x77, b);

    ASSERT_TRUE(hex_to_hash20("000102030405060708090A0b0C0d0E0f10111213", out));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(i, out[i]);
}

// Exactly the 20 raw bytes: hashes are copied into wire records as they are.
static_assert(sizeof(sha1_hash_t) == 20);

TEST(Sha1Hash, DefaultIsZeroAndFormsRoundTrip) {
    sha1_hash_t h;
    EXPECT_TRUE(h.is_zero());
    EXPECT_EQ(std::string(40, '0'), h.to_hex());
    EXPECT_EQ(std::string(20, '\0'), h.to_bytes());

    const std::string raw = hex_decode("a94a8fe5ccb19ba61c4c0873d391e987982fbbd3");
    // No length is passed, so the source must hold 20 bytes; the 40 digits above decode to exactly
    // that.
    h.assign(reinterpret_cast<const std::uint8_t*>(raw.data()));
    EXPECT_FALSE(h.is_zero());
    EXPECT_EQ("a94a8fe5ccb19ba61c4c0873d391e987982fbbd3", h.to_hex());
    EXPECT_EQ("A94A8FE5CCB19BA61C4C0873D391E987982FBBD3", h.to_hex(true));
    EXPECT_EQ(raw, h.to_bytes());
}

TEST(Sha1Hash, OrdersAsUnsignedBytesFirstMostSignificant) {
    sha1_hash_t low, high, last;
    low.bytes[0] = 0x01;
    high.bytes[0] = 0x80;  // would sort first if bytes were signed
    last.bytes[19] = 0xFF;
    EXPECT_LT(low, high);
    // The first differing byte decides: 0xFF in byte 19 weighs less than 0x01 in byte 0.
    EXPECT_LT(last, low);
    EXPECT_EQ(low, low);
    std::set<sha1_hash_t> ordered{high, low, last};
    EXPECT_EQ(last, *ordered.begin());
    EXPECT_EQ(high, *ordered.rbegin());
}

}  // namespace
