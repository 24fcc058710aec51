// Quotas, charges, statistics and bandwidth groups of the wire layer, on the
// fake clock, with links that have no socket (the calls the socket thread
// makes are made directly).
#include "core/network/interface_wire.h"
#include "core/network/wire_counters.h"
#include "core/network/wire_group_pool.h"
#include "core/network/wire_link_calls.h"
#include "core/network/wire_limiter.h"
#include "core/network/wire_link_layer.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Core_Wire::WireGroupPool;
using Core_Wire::WireLinkLayer;
using Core_Wire::wire_stat_t;

// The quota a link reports when no limit applies to it.
constexpr std::uint32_t unlimited = 0xFFFFFFFFu;

// Only the wire module is initialized, with neither core host nor socket layer, so each byte
// charged comes from a call the test makes.
class WireRates : public ::testing::Test {
protected:
    void SetUp() override { module_.do_initialize(); }
    void TearDown() override {
        // Links leave their groups before they are deleted, because a group keeps its members.
        // Both steps come before do_uninitialize, since the group pool is still needed for them.
        for (WireLinkLayer* link : links_) {
            WireGroupPool::instance()->leave_all(link);
            delete link;
        }
        module_.do_uninitialize();
    }

    // The fixture owns the link and deletes it in TearDown. A test that deletes one itself must
    // take it out of links_ first. The address of owner_ identifies the owner in later calls.
    WireLinkLayer* make_link() {
        links_.push_back(new WireLinkLayer(&owner_, Core_Wire::wire_protocol_bittorrent_peer,
                                           Core_Wire::tcp_caller_bt_task, "127.0.0.1", 6881));
        return links_.back();
    }
    static Core_Wire::WireCounters& counters() { return *Core_Wire::WireCounters::instance(); }
    // Limits go in as {send, receive}; the same order holds for groups.
    static void set_global(std::uint32_t send, std::uint32_t receive) {
        const std::uint32_t limits[2] = {send, receive};
        Core_Wire::set_global_limits(limits);
    }
    // The group has to exist before its limits are set, because limits for an unknown id are
    // dropped.
    static void add_group(std::uint32_t id, std::uint32_t send, std::uint32_t receive) {
        WireGroupPool::add_group(id);
        const std::uint32_t limits[2] = {send, receive};
        WireGroupPool::set_group_limits(id, limits);
    }
    static void join(WireLinkLayer* link, std::uint32_t id) { WireGroupPool::instance()->join(link, id); }
    // The ids in both slots, with 0 for an empty one, which is why the tests number their groups
    // from 1.
    static std::vector<std::uint32_t> slots(WireLinkLayer* link) {
        std::vector<std::uint32_t> out;
        for (int i = 0; i < 2; ++i) out.push_back(link->group_slot(i) ? link->group_slot(i)->id : 0);
        return out;
    }
    // Takes the place of the socket thread delivering n bytes. Nobody consumes them, so they stay
    // in the link's input buffer.
    static void receive(WireLinkLayer* link, std::uint32_t n) {
        const std::string bytes(n, 'r');
        link->on_socket_recv(0, bytes.data(), n);
    }
    // Follows the order of a real send: queue the bytes, let the socket side pull them, then
    // report them as sent. length goes in as the most wanted and comes back as what was given, and
    // that amount is charged.
    static void send(WireLinkLayer* link, std::uint32_t n) {
        const std::string bytes(n, 's');
        link->send(bytes.data(), n, true);
        const char* data = nullptr;
        std::uint32_t length = n;
        link->get_send_data(0, data, length);
        link->on_socket_sent(0, length);
    }
    static wire_stat_t group_stat(std::uint32_t id) {
        wire_stat_t s;
        WireGroupPool::get_group_stat(id, s);
        return s;
    }

    qv_test::FakeClock clock_;  // first: every meter below reads it
    Core_Wire::InterfaceWire module_;
    int owner_ = 0;
    std::vector<WireLinkLayer*> links_;
};

TEST(WireCharges, EveryStartedPacketAddsItsOverhead) {
    // The charge is 112 bytes for each started packet, counted as bytes / 1500 + 1. 1499 gives one
    // packet, 1499 + 112 = 1611; a full 1500 already opens a second, 1500 + 224 = 1724; 0 bytes
    // still cost 112.
    const std::pair<std::uint32_t, std::uint32_t> rows[] = {
        {1500, 1724}, {1499, 1611}, {1, 113}, {3000, 3336}, {0, 112},
    };
    for (const auto& [bytes, charge] : rows) EXPECT_EQ(Core_Wire::charged_bytes(bytes), charge) << bytes;
}

TEST_F(WireRates, QuotasAreTheSmallestOfGlobalGroupAndLinkLimits) {
    struct limits_t {
        std::uint32_t send, receive;
    };
    struct row {
        const char* name;
        limits_t global;
        std::optional<limits_t> group1, group2;
        std::uint32_t link_send;
        std::uint32_t receive_quota, send_quota;
    };
    // A limit of 0 means none. In the second row the receive quota is the smallest of 8000, 5000
    // and 3000, while sending is unlimited. The limits are small enough for a full bucket to hold
    // a whole second, so an untouched quota equals its limit.
    const row rows[] = {
        {"no limits anywhere", {0, 0}, {}, {}, 0, unlimited, unlimited},
        {"two groups and the global limit", {0, 8000}, limits_t{0, 5000}, limits_t{0, 3000}, 0, 3000, unlimited},
        {"one group", {0, 0}, limits_t{7000, 5000}, {}, 0, 5000, 7000},
        {"the link's own send limit", {4000, 0}, limits_t{9000, 0}, {}, 2000, unlimited, 2000},
        {"the global send limit", {4000, 0}, limits_t{9000, 0}, {}, 6000, unlimited, 4000},
        {"below 1024 counts as 0", {1023, 1000}, {}, {}, 0, 0, 0},
        {"exactly 1024 is kept", {1024, 1024}, {}, {}, 0, 1024, 1024},
    };
    // Ids go on counting from row to row, so no row picks up the groups of an earlier one, which
    // stay in the pool until the end.
    std::uint32_t id = 100;
    for (const row& r : rows) {
        WireLinkLayer* link = make_link();
        // Set for every row, even to 0, because the global limits outlive the row that set them.
        set_global(r.global.send, r.global.receive);
        if (r.group1) {
            add_group(++id, r.group1->send, r.group1->receive);
            join(link, id);
        }
        if (r.group2) {
            add_group(++id, r.group2->send, r.group2->receive);
            join(link, id);
        }
        link->send_limiter().set_limit(r.link_send);
        EXPECT_EQ(link->get_recv_quota(0), r.receive_quota) << r.name;
        EXPECT_EQ(link->get_send_quota(0), r.send_quota) << r.name;
    }
}

TEST(WireLimiter, TheBucketHoldsATenthOfASecondAndAWholeOneForSmallLimits) {
    // The size is a tenth of the limit but at least 65536, and never more than the limit itself.
    // 100000 / 10 is below 65536, so 65536 holds; 1000000 gives 100000; 3000 stays 3000. A new
    // limit starts full, so quota_left shows the size.
    const std::pair<std::uint32_t, std::uint32_t> rows[] = {
        {3000, 3000}, {65536, 65536}, {100000, 65536}, {1000000, 100000}, {5 << 20, 524288},
    };
    for (const auto& [limit, size] : rows) {
        Core_Wire::wire_limiter_t limiter;
        limiter.set_limit(limit);
        EXPECT_EQ(limiter.quota_left(), size) << limit;
    }
}

// Charges draw on a bucket that refills at the limit every millisecond: a
// quota too small to read is 0 until the next millisecond adds to it, and
// charges beyond the quota (two links that read on the same quota) are owed
// before anything more is given.
TEST_F(WireRates, ChargesDrawOnABucketRefilledAtTheLimit) {
    WireLinkLayer* link = make_link();
    counters().receive_limiter().add(90000);  // no limit yet: nothing owed
    set_global(0, 1000000);
    EXPECT_EQ(link->get_recv_quota(0), 100000u);
    // Leaves 100000 - 99500 = 500, and quotas below 1024 are given as 0. The 500 are not lost: the
    // next millisecond adds 1000 to them, which makes 1500.
    counters().receive_limiter().add(99500);
    EXPECT_EQ(link->get_recv_quota(0), 0u);  // 500 left: too little to read
    clock_.advance(1);
    EXPECT_EQ(link->get_recv_quota(0), 1500u);
    clock_.advance(1000);
    EXPECT_EQ(link->get_recv_quota(0), 100000u);  // full, not more
    // Takes the bucket to 100000 - 300000 = -200000. After 199 ms it stands at -1000, so there is
    // no quota yet; 3 ms more bring it to 2000.
    counters().receive_limiter().add(300000);
    clock_.advance(199);
    EXPECT_EQ(link->get_recv_quota(0), 0u);
    clock_.advance(3);
    EXPECT_EQ(link->get_recv_quota(0), 2000u);
    clock_.advance(100);
    EXPECT_EQ(link->get_recv_quota(0), 100000u);
    // The same limit set again keeps what the bucket holds; a new one
    // starts full.
    counters().receive_limiter().add(100000);
    set_global(0, 1000000);
    EXPECT_EQ(link->get_recv_quota(0), 0u);
    // Twice the limit gives a bucket of 200000, full at once, although the old one was empty.
    set_global(0, 2000000);
    EXPECT_EQ(link->get_recv_quota(0), 200000u);
}

TEST_F(WireRates, ReadingStopsWhileMoreThanTenMebibytesWaitUnconsumed) {
    WireLinkLayer* link = make_link();
    // Exactly the bound may wait and reading still goes on; the one byte more below stops it.
    receive(link, Core_Wire::max_buffered_input);
    EXPECT_EQ(link->get_recv_quota(0), unlimited);
    receive(link, 1);
    EXPECT_EQ(link->get_recv_quota(0), 0u);
}

TEST_F(WireRates, BytesAreChargedToTheLinkTheGlobalLimitersAndBothGroups) {
    WireLinkLayer* link = make_link();
    // Groups without limits, since statistics are kept for a group whether or not it limits
    // anything.
    add_group(1, 0, 0);
    add_group(2, 0, 0);
    join(link, 1);
    join(link, 2);
    receive(link, 1500);
    send(link, 3000);

    wire_stat_t s;
    // A call made for a link names its owner as well, here the address that make_link passed in.
    Core_Wire::get_link_stat(link, s, &owner_);
    EXPECT_EQ(s.bytes_received, 1724u);
    EXPECT_EQ(s.bytes_sent, 3336u);
    Core_Wire::get_global_stat(s);
    EXPECT_EQ(s.bytes_received, 1724u);
    EXPECT_EQ(s.bytes_sent, 3336u);
    for (std::uint32_t id : {1u, 2u}) {
        EXPECT_EQ(group_stat(id).bytes_received, 1724u) << id;
        EXPECT_EQ(group_stat(id).bytes_sent, 3336u) << id;
    }
    // A pull that found nothing to send charges nothing.
    const char* data = nullptr;
    std::uint32_t length = 1000;
    link->get_send_data(0, data, length);
    EXPECT_EQ(length, 0u);
    // charged_bytes(0) is 112, so an empty send must be left out before the charge is worked out;
    // otherwise the total would rise to 3448.
    link->on_socket_sent(0, 0);
    Core_Wire::get_global_stat(s);
    EXPECT_EQ(s.bytes_sent, 3336u);
}

TEST_F(WireRates, ReceiveRatesTakeTheLargerOfBothAveragesAndSendRatesTheLongOne) {
    WireLinkLayer* link = make_link();
    add_group(1, 0, 0);
    join(link, 1);
    // Ten quiet seconds first, so that the long average and the five-second one differ clearly.
    clock_.advance(10000);
    receive(link, 5000);  // charged 5448
    send(link, 5000);
    // Completes the second in which the bytes were moved; the averages are taken over completed
    // seconds.
    clock_.advance(1000);
    // Over 11 completed seconds 5448 / 11 = 495; over the last 5, 1089.
    wire_stat_t s;
    Core_Wire::get_global_stat(s);
    EXPECT_EQ(s.receive_rate, 1089u);
    EXPECT_EQ(s.send_rate, 495u);
    const wire_stat_t g = group_stat(1);
    EXPECT_EQ(g.receive_rate, 1089u);
    EXPECT_EQ(g.send_rate, 495u);
    // The link's own receive rate is the long average of 495, not the larger of the two as in the
    // global and group figures.
    Core_Wire::get_link_stat(link, s, &owner_);
    EXPECT_EQ(s.receive_rate, 495u);
    EXPECT_EQ(s.send_rate, 495u);
}

TEST_F(WireRates, JoiningFillsTwoSlotsAndAThirdGroupReplacesTheSecond) {
    for (std::uint32_t id : {1u, 2u, 3u}) add_group(id, 0, 0);
    WireLinkLayer* link = make_link();
    Core_Wire::join_group(link, &owner_, 1);
    Core_Wire::join_group(link, &owner_, 1);  // already in it: counted once
    EXPECT_EQ(slots(link), (std::vector<std::uint32_t>{1, 0}));
    Core_Wire::join_group(link, &owner_, 99);  // unknown: nothing stored
    EXPECT_EQ(slots(link), (std::vector<std::uint32_t>{1, 0}));
    Core_Wire::join_group(link, &owner_, 2);
    EXPECT_EQ(slots(link), (std::vector<std::uint32_t>{1, 2}));
    // Both slots are taken, so the second one changes hands and the first stays. The receive below
    // shows that group 2 is no longer charged.
    Core_Wire::join_group(link, &owner_, 3);
    EXPECT_EQ(slots(link), (std::vector<std::uint32_t>{1, 3}));
    receive(link, 1500);
    EXPECT_EQ(group_stat(1).bytes_received, 1724u);
    EXPECT_EQ(group_stat(2).bytes_received, 0u);
    EXPECT_EQ(group_stat(3).bytes_received, 1724u);
    Core_Wire::join_group(link, &owner_, 99);  // unknown with both taken: the second is emptied
    EXPECT_EQ(slots(link), (std::vector<std::uint32_t>{1, 0}));
}

TEST_F(WireRates, ARemovedGroupLeavesItsMembersAndUnknownIdsDoNothing) {
    add_group(1, 0, 0);
    add_group(1, 0, 0);  // duplicates are not refused
    WireLinkLayer* link = make_link();
    join(link, 1);
    EXPECT_EQ(WireGroupPool::instance()->size(), 2u);
    // One of the two equal groups goes, and it is the one the link had joined, as its emptied slot
    // shows.
    WireGroupPool::remove_group(1);
    EXPECT_EQ(WireGroupPool::instance()->size(), 1u);
    EXPECT_EQ(slots(link), (std::vector<std::uint32_t>{0, 0}));
    receive(link, 100);  // no group is charged, none is reached

    const std::uint32_t limits[2] = {10, 10};
    // These calls have to pass over an id that no group has, and its statistics read as zeros.
    WireGroupPool::set_group_limits(99, limits);
    WireGroupPool::remove_group(99);
    const wire_stat_t s = group_stat(99);
    EXPECT_EQ(s.bytes_received + s.bytes_sent + s.receive_rate + s.send_rate, 0u);
}

// A group a link was moved out of must not keep it as a member: once the link
// and every other link are gone (the pool gives their memory back), removing
// that group would reach into freed memory.
TEST_F(WireRates, AReplacedGroupForgetsTheLink) {
    for (std::uint32_t id : {1u, 2u, 3u}) add_group(id, 0, 0);
    WireLinkLayer* link = make_link();
    join(link, 1);
    join(link, 2);
    // Pushes group 2 out of the second slot. From here on the link no longer refers to group 2, so
    // leave_all cannot find that group through the slots.
    join(link, 3);
    WireGroupPool::instance()->leave_all(link);
    // Emptied so that TearDown does not delete the link a second time.
    links_.clear();
    delete link;
    // The case under test needs the pool to hold no live link at all, so this is asserted before
    // the groups are removed.
    ASSERT_EQ(WireLinkLayer::pool().get_status().live_count, 0u);
    // The replaced group goes first: if it still listed the link, this call would touch the
    // deleted object.
    WireGroupPool::remove_group(2);
    WireGroupPool::remove_group(1);
    WireGroupPool::remove_group(3);
    EXPECT_EQ(WireGroupPool::instance()->size(), 0u);
}

}  // namespace
