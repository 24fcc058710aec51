// The UDP source's request arithmetic: a range becomes file-relative
// sub-requests of 1407 bytes, and busy answers make it wait longer each
// time.
#include "core/bittorrent/sources/p2sp_udp_client.h"

#include <gtest/gtest.h>

namespace {

using Core_BitTorrent::p2sp_udp_client_t;

TEST(P2spUdpClientTest, ARangeBecomesFileRelativeSubRequestsOf1407Bytes) {
    struct case_t {
        std::uint64_t offset, length, file_offset;
        std::size_t count;
        std::uint16_t last;
    };
    // Subtracting file_offset makes an offset relative: 1000000 in a file at 999000 starts at
    // 1000. A length of 1408 is one byte more than a full sub-request, so a second one of 1 byte
    // follows, and length 0 gives none.
    const case_t cases[] = {
        {65536, 65536, 0, 47, 814},     // 46 of 1407 bytes and one of 814
        {1000000, 1407, 999000, 1, 1407},
        {5000, 1408, 4000, 2, 1},
        {0, 0, 0, 0, 0},
    };
    for (const case_t& c : cases) {
        const auto ranges = p2sp_udp_client_t::sub_requests(c.offset, c.length, c.file_offset);
        ASSERT_EQ(ranges.size(), c.count) << c.length;
        if (ranges.empty()) continue;
        EXPECT_EQ(ranges.front().offset, c.offset - c.file_offset);
        EXPECT_EQ(ranges.back().length, c.last);
        // Each range has to start where the one before ended, and the last has to end with the
        // input range, so gaps, overlaps and lost bytes all fail.
        std::uint64_t next = c.offset - c.file_offset;
        for (const auto& r : ranges) {
            EXPECT_EQ(r.offset, next);
            next += r.length;
        }
        EXPECT_EQ(next, c.offset - c.file_offset + c.length);
    }
}

TEST(P2spUdpClientTest, BusyAnswersWait60Then120Then300Seconds) {
    // A count of 0 waits as long as 1, and from 3 on the wait stays at its longest.
    EXPECT_EQ(p2sp_udp_client_t::busy_wait_ms(0), 60000);
    EXPECT_EQ(p2sp_udp_client_t::busy_wait_ms(1), 60000);
    EXPECT_EQ(p2sp_udp_client_t::busy_wait_ms(2), 120000);
    EXPECT_EQ(p2sp_udp_client_t::busy_wait_ms(3), 300000);
    EXPECT_EQ(p2sp_udp_client_t::busy_wait_ms(9), 300000);
}

}  // namespace
