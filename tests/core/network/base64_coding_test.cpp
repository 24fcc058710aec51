/*
 * Holds the Base64 encoder to fixed pairs of input and output, then to an input long enough to
 * show line breaks.
 */
#include "core/network/base64_coding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64Coding, PadsOnlyAnIncompleteLastGroupAndNeverBreaksTheLine) {
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    Core_Socket::CBase64Coding coder;
    for (const auto& [input, expected] : rows) {
        // Starts non-empty so that an encoder which appends, or leaves the string alone for empty
        // input, fails.
        std::string out = "old";
        EXPECT_TRUE(coder.encode(input.data(), input.size(), out));
        EXPECT_EQ(out, expected) << input;
    }
    // Credentials far beyond one 72-character line (and beyond 2048 bytes of
    // output) come out as one line.
    const std::string long_input(3000, 'c');
    std::string out;
    ASSERT_TRUE(coder.encode(long_input.data(), long_input.size(), out));
    EXPECT_EQ(out.size(), 4000u);
    // "ccc" encodes to "Y2Nj"; a line break or padding falls outside that character set.
    EXPECT_EQ(out.find_first_not_of("Y2Nj"), std::string::npos);
}

}  // namespace
