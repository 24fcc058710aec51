/*
 * Checks raw deflate and gzip wrapping in both directions, including damaged, cut and oversized
 * input. Data goes through the in-memory functions and back, and is also exchanged with the
 * system's gzip tools, so that an error made the same way in both directions would not go
 * unnoticed. Failed calls are checked for what they leave in the output too, since some keep the
 * bytes produced so far and others leave nothing.
 */
#include "core/common/compression.h"

#include <zlib.h>

#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace {

using namespace Core_Common;
namespace fs = std::filesystem;

std::string text_of(const vector_buffer& b) { return std::string(b.begin(), b.end()); }

vector_buffer buffer_of(const std::string& s) {
    vector_buffer b;
    buffer_assign_string(b, s);
    return b;
}

// Blocks of 512 bytes alternate between a repeating "abcdefg" and random bytes, so the compressor
// meets both easy and hard input: bytes 0 to 511 are letters, 512 to 1023 are noise. The fixed
// seed gives the same data on every run.
std::string mixed_data(std::size_t n) {
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = (i / 512) % 2 ? static_cast<char>(gen()) : static_cast<char>('a' + i % 7);
    return s;
}

TEST(RawDeflate, RoundTripsAndFailsOnCutStreams) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{300000}}) {
        const std::string data = mixed_data(size);
        vector_buffer packed, unpacked;
        ASSERT_TRUE(raw_deflate(packed, data.data(), data.size()));
        ASSERT_TRUE(raw_inflate(packed.data(), packed.size(), unpacked)) << size;
        EXPECT_EQ(data, text_of(unpacked));
        // Only the largest input is cut, because a short stream may end before any output appears,
        // and the empty one has none to give.
        if (size == 300000) {
            vector_buffer partial;
            EXPECT_FALSE(raw_inflate(packed.data(), packed.size() / 2, partial));
            EXPECT_GT(partial.size(), 0u);  // what was produced stays
            EXPECT_EQ(data.substr(0, partial.size()), text_of(partial));
        }
    }
    vector_buffer out;
    // The low three bits of 0xff announce a final block of type 3, which deflate reserves, so
    // inflation fails on the first block.
    EXPECT_FALSE(raw_inflate("\xff\xff\xff\xff", 4, out));
}

TEST(RawDeflate, OutputGrowsGeometricallyBothWays) {
    // About 300,000 bytes come out either way: doubling from one page ends at
    // 128 pages, where 4096-byte steps (one copy per page) would end at 74.
    std::mt19937 gen(7);
    std::string noise(300000, '\0');
    for (char& c : noise) c = static_cast<char>(gen());
    vector_buffer packed, unpacked;
    ASSERT_TRUE(raw_deflate(packed, noise.data(), noise.size()));
    // Guards the capacity check: 262144 is 64 pages, and only output beyond that needs the
    // doubling to 128 pages. Random bytes do not shrink, so the packed size stays near 300,000.
    ASSERT_GT(packed.size(), 262144u);
    EXPECT_EQ(524288u, packed.capacity());
    ASSERT_TRUE(raw_inflate(packed.data(), packed.size(), unpacked));
    EXPECT_EQ(524288u, unpacked.capacity());
    EXPECT_EQ(noise, text_of(unpacked));
}

TEST(RawInflate, StopsAtTheSizeLimit) {
    // 129 MiB of zeros deflate to about 130 KB.
    const std::size_t size = inflate_limit + 1048576;
    z_stream zs{};
    // Negative window bits select a raw stream without header or trailer, which is the form
    // raw_inflate reads.
    ASSERT_EQ(Z_OK, deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
    std::vector<unsigned char> zeros(1048576, 0), packed(1 << 20);
    zs.next_out = packed.data();
    zs.avail_out = static_cast<uInt>(packed.size());
    for (std::size_t fed = 0; fed < size; fed += zeros.size()) {
        zs.next_in = zeros.data();
        zs.avail_in = static_cast<uInt>(zeros.size());
        // Z_FINISH goes only with the last chunk, when fed is 128 MiB and one more MiB reaches
        // size. Without it the stream would have no end marker, and the failure below could not be
        // put down to the limit.
        ASSERT_NE(Z_STREAM_ERROR, deflate(&zs, fed + zeros.size() >= size ? Z_FINISH : Z_NO_FLUSH));
    }
    const std::size_t packed_size = zs.total_out;
    deflateEnd(&zs);

    vector_buffer out;
    EXPECT_FALSE(raw_inflate(packed.data(), packed_size, out));
    // Output is filled right up to the limit and kept, yet the call reports failure, so a caller
    // must not take a full buffer for a complete result.
    EXPECT_EQ(inflate_limit, out.size());
}

TEST(Gzip, EmptyInputGivesTheTwentyByteMember) {
    vector_buffer b;
    ASSERT_TRUE(gzip_buffer(b));
    ASSERT_EQ(20u, b.size());
    EXPECT_EQ(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x0b", 10), text_of(b).substr(0, 10));
    // Offset 12 skips the ten header bytes and the two bytes of an empty deflate stream. The
    // remaining eight are the CRC and the length, both zero for empty input.
    EXPECT_EQ(std::string(8, '\0'), text_of(b).substr(12));
    ASSERT_TRUE(gunzip_buffer(b));
    EXPECT_TRUE(b.empty());
}

TEST(Gzip, HeaderLengthTable) {
    const std::string fixed("\x1f\x8b\x08", 3);
    // Three fixed bytes, the flags and six zeros make the basic ten, so each expected value is 10
    // plus the optional fields. FEXTRA with XLEN 3 gives 10 + 2 + 3 = 15.
    const auto header = [&](char flags, const std::string& rest) {
        return fixed + flags + std::string(6, '\0') + rest;
    };
    // Strings with embedded zeros carry an explicit length, as a plain literal would be cut at the
    // first zero.
    const struct { std::string data; int expected; } cases[] = {
        {header(0, ""), 10},
        {header(8, std::string("name\0", 5)), 15},                          // FNAME
        {header(8, "name"), -1},                                            // no terminating zero
        {header(16, std::string("c\0", 2)), 12},                            // FCOMMENT
        {header(24, std::string("n\0c\0", 4)), 14},                         // FNAME then FCOMMENT
        {header(4, std::string("\x03\x00xyz", 5)), 15},                     // FEXTRA, XLEN 3
        {header(4, std::string("\x05\x00xy", 4)), -1},                      // XLEN past the end
        {header(2, "cc"), 12},                                              // FHCRC
        {header(2, "c"), -1},
        {header(32, ""), -1},                                               // reserved flag
        {std::string("\x1f\x8b\x07\x00", 4) + std::string(6, '\0'), -1},    // not deflate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, gzip_header_length(c.data.size(), reinterpret_cast<const std::uint8_t*>(c.data.data())))
            << static_cast<int>(c.data[3]);
    }
}

TEST(Gzip, TrailerIsChecked) {
    const std::string data = mixed_data(3000);
    vector_buffer b = buffer_of(data);
    ASSERT_TRUE(gzip_buffer(b));
    const std::string good = text_of(b);

    std::string bad_crc = good;
    // The trailer is the last eight bytes: four of CRC, then four of length, low byte first.
    bad_crc[bad_crc.size() - 8] ^= 1;
    EXPECT_FALSE(gunzip_string(bad_crc));
    EXPECT_EQ(data, bad_crc);  // the output stays in the string
    std::string bad_length = good;
    // This is the length's highest byte, so 3000 turns into 16780216; a comparison of the low
    // bytes alone would miss it.
    bad_length[bad_length.size() - 1] ^= 1;
    EXPECT_FALSE(gunzip_string(bad_length));

    std::string bad_header = "\x1f\x8c" + good.substr(2);
    EXPECT_FALSE(gunzip_string(bad_header));
    // A bad header fails before anything is inflated, so the string ends up empty, unlike after a
    // bad CRC.
    EXPECT_EQ("", bad_header);
    // One byte short of the 18 that a header and trailer need by themselves.
    std::string too_short = good.substr(0, 17);
    EXPECT_FALSE(gunzip_string(too_short));

    // Two members: only the first is inflated, against the last trailer.
    std::string same_twice = good + good;
    EXPECT_TRUE(gunzip_string(same_twice));
    EXPECT_EQ(data, same_twice);
    vector_buffer other = buffer_of("other");
    gzip_buffer(other);
    std::string different = good + text_of(other);
    EXPECT_FALSE(gunzip_string(different));
}

class SystemGzip : public ::testing::Test {
protected:
    static void run(const std::string& command) { EXPECT_EQ(0, qv_test::run_command(command).status) << command; }

    // Must be declared before dir_, which is initialised from it.
    qv_test::TempDir temp_;
    fs::path dir_ = temp_.path();
};

TEST_F(SystemGzip, AcceptsOurOutput) {
    const std::string data = mixed_data(200000);
    vector_buffer b = buffer_of(data);
    ASSERT_TRUE(gzip_buffer(b));
    qv_test::write_bytes(dir_ / "ours.gz", text_of(b));
    run("gzip -t " + qv_test::shell_quote(dir_ / "ours.gz"));
    // gunzip replaces ours.gz with ours, so the -t check has to run first.
    run("gunzip " + qv_test::shell_quote(dir_ / "ours.gz"));
    EXPECT_EQ(data, qv_test::read_bytes(dir_ / "ours"));
}

TEST_F(SystemGzip, OutputIsReadable) {
    const std::string data = mixed_data(150000);
    qv_test::write_bytes(dir_ / "plain.txt", data);
    // gzip stores the file name (FNAME) when it compresses a named file.
    run("gzip -9 " + qv_test::shell_quote(dir_ / "plain.txt"));
    const std::string packed = qv_test::read_bytes(dir_ / "plain.txt.gz");
    // Makes sure the stored name is really there; otherwise the test would pass without skipping
    // an optional field.
    ASSERT_TRUE(static_cast<unsigned char>(packed[3]) & 8);
    vector_buffer b = buffer_of(packed);
    ASSERT_TRUE(gunzip_buffer(b));
    EXPECT_EQ(data, text_of(b));
}

}  // namespace
