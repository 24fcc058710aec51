/*
 * Checks a stream cipher that throws away its first 1024 keystream bytes, against published
 * vectors and by a round trip. A cipher object has to be keyed before process works, takes only
 * its first key, and keeps its keystream position between calls. Since process combines the
 * keystream with the buffer in place, a buffer of zeros comes back as the bare keystream.
 */
#include "core/common/rc4_cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads two digits per byte; a single digit left over at the end is dropped.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// RFC 6229 keystream at offsets 1024 and 1536, i.e. the first and the 513th
// byte a drop-1024 cipher hands out.
struct rfc6229_case {
    const char* key;
    const char* at1024;
    const char* at1536;
};

// Key lengths of 5, 7, 8, 16 and 32 bytes.
const rfc6229_case rfc6229_cases[] = {
    {"0102030405", "30abbcc7c20b01609f23ee2d5f6bb7df", "d8729db41882259bee4f825325f5a130"},
    {"01020304050607", "8ecb67a9ba1f55a5a067e2b026a3676f", "78b272c96e42eab4c60bd914e39d06e3"},
    {"0102030405060708", "c6d0e7b226259fa9023490b26167ad1d", "8369e1a965610be887fbd0c79162aafb"},
    {"0102030405060708090a0b0c0d0e0f10", "bdf0324e6083dcc6d3cedd3ca8c53c16",
     "ffa0b514647ec04f6306b892ae661181"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
     "7fec5bfd9f9b89ce6548309092d7e958", "3e34135c79db010200767651cf263073"},
};

TEST(RC4Cipher, MatchesRfc6229KeystreamAfterDropping1024Bytes) {
    for (const auto& c : rfc6229_cases) {
        SCOPED_TRACE(c.key);
        const auto key = from_hex(c.key);
        Core_Common::RC4Cipher cipher;
        cipher.set_key(key.data(), key.size());
        // 528 is 512 + 16, just enough for both samples: index 0 is keystream offset 1024, and
        // index 512 is offset 1536.
        std::vector<std::uint8_t> stream(528, 0);
        // Two calls: the keystream continues across them.
        ASSERT_TRUE(cipher.process(stream.data(), 100));
        // If this call started the keystream afresh, the sample at index 512 would not match.
        ASSERT_TRUE(cipher.process(stream.data() + 100, stream.size() - 100));
        EXPECT_EQ(from_hex(c.at1024), std::vector<std::uint8_t>(stream.begin(), stream.begin() + 16));
        EXPECT_EQ(from_hex(c.at1536), std::vector<std::uint8_t>(stream.begin() + 512, stream.end()));
    }
}

TEST(RC4Cipher, UnkeyedRefusesAndSecondKeyIsIgnored) {
    Core_Common::RC4Cipher cipher;
    std::uint8_t buf[4] = {1, 2, 3, 4};
    EXPECT_FALSE(cipher.process(buf, sizeof buf));
    // A refused call leaves the buffer as it was.
    EXPECT_EQ(1, buf[0]);
    EXPECT_EQ(4, buf[3]);

    const auto first = from_hex("0102030405");
    const auto second = from_hex("ffffffffff");
    cipher.set_key(first.data(), first.size());
    cipher.set_key(second.data(), second.size());
    std::uint8_t stream[16] = {};
    ASSERT_TRUE(cipher.process(stream, sizeof stream));
    // Still the stream of the first key, starting at its first byte after the drop.
    EXPECT_EQ(from_hex(rfc6229_cases[0].at1024), std::vector<std::uint8_t>(stream, stream + 16));
}

TEST(RC4Cipher, SameKeyTwiceRestoresTheText) {
    const std::string text = "the quick brown fox jumps over the lazy dog";
    std::vector<std::uint8_t> buf(text.begin(), text.end());
    // The remaining 17 bytes are zero and belong to the key, as sizeof key is passed.
    const std::uint8_t key[20] = {9, 8, 7};
    // Two objects, because enc has moved on in its keystream once it has processed the text;
    // decoding needs one that starts at the same position.
    Core_Common::RC4Cipher enc, dec;
    enc.set_key(key, sizeof key);
    dec.set_key(key, sizeof key);
    ASSERT_TRUE(enc.process(buf.data(), buf.size()));
    EXPECT_NE(text, std::string(buf.begin(), buf.end()));
    ASSERT_TRUE(dec.process(buf.data(), buf.size()));
    EXPECT_EQ(text, std::string(buf.begin(), buf.end()));
}

}  // namespace
