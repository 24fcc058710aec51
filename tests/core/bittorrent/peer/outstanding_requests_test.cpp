#include "core/bittorrent/peer/outstanding_requests.h"

#include <gtest/gtest.h>

#include <vector>

namespace Core_BitTorrent {
namespace {

std::vector<std::uint32_t> begins_of(const OutstandingRequests& requests) {
    std::vector<std::uint32_t> out;
    for (const outstanding_request_t& r : requests) out.push_back(r.block.begin);
    return out;
}

// The index answers as the list does after every way a record leaves it:
// answered from the middle, asked again from the front, all dropped.
TEST(OutstandingRequestsTest, TheIndexFollowsTheListThroughEveryRemoval) {
    OutstandingRequests requests;
    for (std::uint32_t i = 0; i < 6; ++i) ASSERT_TRUE(requests.push_back({{7, i * 16384, 16384}, i, i + 1}));
    EXPECT_FALSE(requests.push_back({{7, 0, 16384}, 9, 9})) << "a block asked already is not listed twice";
    EXPECT_FALSE(requests.contains({7, 0, 8192})) << "another length is another block";

    outstanding_request_t removed;
    ASSERT_TRUE(requests.erase({7, 3 * 16384, 16384}, removed));
    EXPECT_EQ(4u, removed.serial);
    EXPECT_FALSE(requests.erase({7, 3 * 16384, 16384}, removed));
    EXPECT_FALSE(requests.contains({7, 3 * 16384, 16384}));

    const std::vector<outstanding_request_t> front = requests.take_front(2);
    ASSERT_EQ(2u, front.size());
    EXPECT_EQ(1u, front[1].block.begin / 16384);
    EXPECT_FALSE(requests.contains(front[0].block));
    EXPECT_EQ((std::vector<std::uint32_t>{2 * 16384, 4 * 16384, 5 * 16384}), begins_of(requests));
    // Asked again: back at the end, in the order asked.
    ASSERT_TRUE(requests.push_back(front[0]));
    EXPECT_TRUE(requests.contains(front[0].block));
    EXPECT_EQ(0u, requests[3].block.begin);

    EXPECT_EQ(4u, requests.take_all().size());
    EXPECT_TRUE(requests.empty());
    EXPECT_FALSE(requests.contains({7, 2 * 16384, 16384}));
    EXPECT_TRUE(requests.push_back({{7, 2 * 16384, 16384}, 0, 10}));
}

}  // namespace
}  // namespace Core_BitTorrent
