/*
 * Checks the Base64 and Base32 functions against the RFC's vectors and some longer or irregular
 * inputs. One table serves both encodings: Base64 is run in both directions, Base32 is only
 * decoded, in upper and lower case. The output string is reused between calls, so each result must
 * replace what was there.
 */
#include "core/common/base_n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

using namespace Core_Common;

struct rfc4648_t {
    const char* plain;
    const char* base64;
    const char* base32;
};

// RFC 4648 section 10.
const rfc4648_t vectors[] = {
    {"", "", ""},
    {"f", "Zg==", "MY======"},
    {"fo", "Zm8=", "MZXQ===="},
    {"foo", "Zm9v", "MZXW6==="},
    {"foob", "Zm9vYg==", "MZXW6YQ="},
    {"fooba", "Zm9vYmE=", "MZXW6YTB"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"},
};

TEST(Base64, Rfc4648VectorsBothWays) {
    for (const auto& v : vectors) {
        // The leftover text would show up in the result if the encoder appended, even for the
        // empty vector.
        std::string out = "junk";
        EXPECT_TRUE(base64_encode(out, v.plain, std::strlen(v.plain)));
        EXPECT_EQ(v.base64, out);
        EXPECT_TRUE(base64_decode(out, v.base64, std::strlen(v.base64)));
        EXPECT_EQ(v.plain, out);
    }
}

TEST(Base64, LongOutputHasNoLineBreaksAndDecodingSkipsNoise) {
    const std::string data(1000, 'x');
    std::string encoded, decoded;
    base64_encode(encoded, data.data(), data.size());
    EXPECT_EQ(std::string::npos, encoded.find('\n'));
    // 1000 bytes are 333 groups of three and one byte over, so 334 groups of four characters.
    EXPECT_EQ(1336u, encoded.size());
    base64_decode(decoded, encoded.data(), encoded.size());
    EXPECT_EQ(data, decoded);

    const std::string noisy = "YW Jj\n";
    base64_decode(decoded, noisy.data(), noisy.size());
    EXPECT_EQ("abc", decoded);
    // The length is given because the first byte is NUL. The bits split into 0, 15, 63 and 62,
    // which reach both "/" and "+".
    const std::string binary("\x00\xff\xfe", 3);
    base64_encode(encoded, binary.data(), binary.size());
    EXPECT_EQ("AP/+", encoded);
}

TEST(Base32, Rfc4648VectorsInEitherCase) {
    for (const auto& v : vectors) {
        std::string upper = v.base32, lower = v.base32, out;
        // The parameter is unsigned char because std::tolower is undefined for negative values.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_TRUE(base32_decode(out, upper.data(), upper.size()));
        EXPECT_EQ(v.plain, out) << upper;
        base32_decode(out, lower.data(), lower.size());
        EXPECT_EQ(v.plain, out) << lower;
    }
}

// 32 characters of 5 bits are 160 bits, exactly 20 bytes, so no padding is needed.
TEST(Base32, ThirtyTwoCharactersGiveAnInfoHash) {
    const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out, lower_out;
    base32_decode(out, text.data(), text.size());
    EXPECT_EQ(std::string("\x00\x44\x32\x14\xc7\x42\x54\xb6\x35\xcf\x84\x65\x3a\x56\xd7\xc6\x75\xbe\x77\xdf", 20),
              out);
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    base32_decode(lower_out, lower.data(), lower.size());
    EXPECT_EQ(out, lower_out);
}

}  // namespace
