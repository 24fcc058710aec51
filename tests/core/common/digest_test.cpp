/*
 * Compares the digest helpers with known vectors and with each other. The one-shot SHA-1 call has
 * a flag that permits a shortcut for blocks of zeros, so its answers are held against the computed
 * ones and against the stream class. An empty input to the one-shot SHA-1 and MD5 calls gives an
 * all-zero digest, while the stream gives the real digest of the empty message.
 */
#include "core/common/digest.h"

#include "core/common/byte_values.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace Core_Common;

std::string hex(const std::uint8_t* p, std::size_t n) {
    std::string out;
    hex_encode(out, std::string(reinterpret_cast<const char*>(p), n), false);
    return out;
}

TEST(Sha1Digest, EmptyInputGivesZerosNotTheEmptyMessageDigest) {
    std::uint8_t out[20];
    // Filled with a non-zero byte first, so the zeros found below must have been written by the
    // call.
    std::fill(std::begin(out), std::end(out), 0xAA);
    EXPECT_EQ(out, sha1_digest("", 0, out, false));
    EXPECT_EQ(std::string(40, '0'), hex(out, 20));
    sha1_digest("abc", 3, out, true);
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex(out, 20));
}

TEST(Sha1Digest, ZeroTableMatchesComputedDigests) {
    const std::vector<char> zeros(2097152, 0);
    // Powers of two from 64 KiB to 2 MiB; a wrong table entry shows up as a difference from the
    // computed digest.
    for (std::size_t size : {65536, 131072, 262144, 524288, 1048576, 2097152}) {
        std::uint8_t table[20], computed[20];
        sha1_digest(zeros.data(), size, table, true);
        sha1_digest(zeros.data(), size, computed, false);
        EXPECT_EQ(hex(computed, 20), hex(table, 20)) << size;
    }
    // Neither a size off the table nor non-zero data takes the shortcut.
    std::uint8_t a[20], b[20];
    sha1_digest(zeros.data(), 65535, a, true);
    sha1_stream s;
    s.update(zeros.data(), 65535);
    s.final(b);
    EXPECT_EQ(hex(b, 20), hex(a, 20));
    std::vector<char> almost(65536, 0);
    // Only the last byte differs from zero, so a check that looked at just the start of the block
    // would wrongly return the table's digest.
    almost[65535] = 1;
    sha1_digest(almost.data(), almost.size(), a, true);
    sha1_digest(zeros.data(), 65536, b, false);
    EXPECT_NE(hex(b, 20), hex(a, 20));
}

TEST(Sha1Stream, MatchesOneShotAndRestartsAfterFinal) {
    sha1_stream s;
    std::uint8_t out[20];
    s.update("a", 1);
    s.update("bc", 2);
    s.final(out);
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex(out, 20));
    s.final(out);  // nothing fed since: the empty message
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", hex(out, 20));
}

TEST(OtherDigests, Md5AndSha256Vectors) {
    std::uint8_t md5[16];
    EXPECT_EQ(md5, md5_digest(md5, "abc", 3));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", hex(md5, 16));
    // The pointer is valid and only the length is 0, so it is the length that selects the zero
    // digest.
    md5_digest(md5, "x", 0);
    EXPECT_EQ(std::string(32, '0'), hex(md5, 16));
    std::uint8_t sha256[32];
    sha256_digest("abc", 3, sha256);
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex(sha256, 32));
}

TEST(DigestError, IsARealExceptionType) {
    try {
        throw_digest_error("EVP_DigestUpdate");
        FAIL();
    } catch (const std::runtime_error& e) {
        // Caught through the base class, then checked for its own type, so handlers for either one
        // work.
        EXPECT_NE(nullptr, dynamic_cast<const digest_error*>(&e));
        EXPECT_NE(std::string::npos, std::string(e.what()).find("EVP_DigestUpdate"));
    }
}

}  // namespace
