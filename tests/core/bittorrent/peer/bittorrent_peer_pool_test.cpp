// The pool round of a task: connection limits, which peers are dropped,
// which addresses are tried next and how, whom it takes in, and what peer
// exchange announces.
#include "core/bittorrent/sources/p2sp_client.h"
#include "core/common/bencode.h"
#include "tests/core/bittorrent/peer/peer_pool_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <map>

namespace {

using namespace qv_test;

class PoolRound : public PeerLinks {
protected:
    PeerTestTask& task() {
        if (!task_) task_ = &make_task({{"x.bin", random_content(40000)}}, 16384, false, false);
        return *task_;
    }
    BitTorrentPeerPool& pool() { return *task().pool; }
    // n connected peers without connections, at 10.0.x.y:6881.
    std::vector<BitTorrentPeer*> connect_fake(std::uint32_t n, std::uint32_t first = 0) {
        std::vector<BitTorrentPeer*> out;
        for (std::uint32_t i = first; i < first + n; ++i) {
            BitTorrentPeer* p = pool().peer_connect(Core_Common::ip_from_octets(10, 0, std::uint8_t(i >> 8), std::uint8_t(i)),
                                                    6881, peer_source_manual, -1, 0);
            std::uint8_t id[20];
            std::memcpy(id, p->peer_id(), 20);
            id[0] = static_cast<std::uint8_t>(i);
            id[1] = static_cast<std::uint8_t>(i >> 8);
            p->set_peer_id(id);
            pool().peer_put_into_connected(p);
            out.push_back(p);
        }
        return out;
    }
    static std::string pex_field(const std::string& message, const char* key) {
        Core_Common::bencode_tree_t tree;
        EXPECT_TRUE(tree.parse(message.data(), message.size()));
        std::string out;
        tree.get_string(key, out);
        return out;
    }

    PeerTestTask* task_ = nullptr;
};

TEST_F(PoolRound, PeersOverTheLimitAreDroppedLowestScoreFirstAndBannedForFiveMinutes) {
    options().pool_limit = 50;
    std::vector<BitTorrentPeer*> peers = connect_fake(52);
    // Scores: 100 + (downloaded / 1024) / 100; peers 7 and 30 gave least.
    for (std::size_t i = 0; i < peers.size(); ++i) {
        peers[i]->download_meter().total = static_cast<std::int64_t>(i == 7 || i == 30 ? 0 : 1024 * 100 * (i + 1));
        peers[i]->connected_time().reset();
    }
    const std::uint32_t ip7 = peers[7]->addr().ip, ip30 = peers[30]->addr().ip;
    // Connected for more than a minute: none is protected as new.
    clock_.advance(61 * 1000);
    pool().round();
    EXPECT_EQ(pool().connected().size(), 50u);
    std::vector<std::uint32_t> banned;
    for (const banned_peer_t& b : pool().banned_peers()) {
        banned.push_back(b.addr.ip);
        EXPECT_EQ(b.expires_at - Core_Common::timestamp_auto::now(), 300 * 1000);
    }
    EXPECT_EQ(banned, (std::vector<std::uint32_t>{ip7, ip30}));
}

TEST_F(PoolRound, AtMostAThirdOfTheNewPeersAreProtectedAndTheRoundDropsEvenThose) {
    options().pool_limit = 10;
    connect_fake(12);
    pool().round();
    // 12 new peers without data: a third (4) protected, then the limit drops
    // the two lowest, protected or not.
    std::size_t protected_peers = 0;
    for (const BitTorrentPeer* p : pool().connected()) protected_peers += p->pool_score() >= 10000;
    EXPECT_EQ(pool().connected().size(), 10u);
    EXPECT_EQ(protected_peers, 4u);
    options().pool_limit = 3;
    pool().round();
    EXPECT_EQ(pool().connected().size(), 3u);
}

TEST_F(PoolRound, AnIncomingPeerAtTheLimitTakesTheWorstUnprotectedPlaceOrIsRefused) {
    options().pool_limit = 50;
    std::vector<BitTorrentPeer*> peers = connect_fake(50);
    pool().round();
    ASSERT_EQ(pool().connection_limit(), 50);
    std::uint8_t id[20] = {'-', 'X', 'X', '0', '0', '0', '1', '-'};
    for (BitTorrentPeer* p : peers) p->set_pool_score(10000 + p->addr().ip % 7);
    EXPECT_FALSE(pool().accept_incoming(id, Core_Common::ip_from_string("10.9.0.1"), 5000));
    EXPECT_EQ(pool().connected().size(), 50u);
    peers[12]->set_pool_score(5);
    const std::uint32_t worst = peers[12]->addr().ip;
    EXPECT_TRUE(pool().accept_incoming(id, Core_Common::ip_from_string("10.9.0.1"), 5000));
    EXPECT_EQ(pool().connected().size(), 49u);
    ASSERT_EQ(pool().banned_peers().size(), 1u);
    EXPECT_EQ(pool().banned_peers()[0].addr.ip, worst);
}

TEST_F(PoolRound, OnLoopbackABannedPeerIsKnownByItsPeerIdAlone) {
    const std::uint32_t loopback = Core_Common::ip_from_string("127.0.0.1");
    BitTorrentPeer* bad = pool().peer_connect(loopback, 6881, peer_source_manual, -1, 0);
    std::uint8_t bad_peer_id[20];
    std::memcpy(bad_peer_id, bad->peer_id(), 20);
    bad_peer_id[0] = 'B';
    bad->set_peer_id(bad_peer_id);
    pool().peer_put_into_connected(bad);
    bad->forget_for(300);
    std::uint8_t bad_id[20];
    std::memcpy(bad_id, bad->peer_id(), 20);
    pool().drop_peer(bad);
    ASSERT_EQ(pool().banned_peers().size(), 1u);
    // Another program on this machine is welcome; the banned one is not.
    std::uint8_t other[20] = {'-', 'O', 'T', '0', '0', '0', '1', '-'};
    EXPECT_TRUE(pool().accept_incoming(other, loopback, 1));
    EXPECT_FALSE(pool().accept_incoming(bad_id, loopback, 1));
}

TEST_F(PoolRound, TheIncomingFilterRefusesFamiliesOurselvesAndBannedPeersAndReplacesOurOwnAttempt) {
    options().peer_filter = 2;
    const std::uint32_t host = Core_Common::ip_from_string("10.8.0.1");
    std::uint8_t xunlei[20] = {'-', 'X', 'L', '0', '0', '1', '2', '-'};
    EXPECT_FALSE(pool().accept_incoming(xunlei, host, 1));
    ASSERT_FALSE(task().debug_lines.empty());
    EXPECT_EQ(task().debug_lines.back().rfind(L"refuse xl client! -XL0012-", 0), 0u);
    options().peer_filter = 1;
    EXPECT_TRUE(pool().accept_incoming(xunlei, host, 1));

    EXPECT_FALSE(pool().accept_incoming(current_peer_id(), host, 1));
    set_refused_clients(*context_, "xl");
    EXPECT_FALSE(pool().accept_incoming(xunlei, host, 1));
    set_refused_clients(*context_, "");

    // Banned: by address; its peer id, which anyone who talked to it may
    // show, keeps out no one at another address.
    BitTorrentPeer* bad = connect_fake(1, 77).front();
    bad->forget_for(300);
    const std::uint32_t bad_ip = bad->addr().ip;
    std::uint8_t bad_id[20];
    std::memcpy(bad_id, bad->peer_id(), 20);
    pool().drop_peer(bad);
    std::uint8_t other[20] = {'-', 'O', 'T', '0', '0', '0', '1', '-'};
    EXPECT_FALSE(pool().accept_incoming(other, bad_ip, 1));
    EXPECT_TRUE(pool().accept_incoming(bad_id, host, 1));

    // Our own attempt to the same host gives way to the incoming peer.
    BitTorrentPeer* attempt = pool().peer_connect(host, 6881, peer_source_tracker_tcp, -1, 0);
    ASSERT_EQ(pool().connecting().size(), 1u);
    EXPECT_TRUE(pool().accept_incoming(other, host, 40000));
    EXPECT_TRUE(pool().connecting().empty());
    (void)attempt;
    EXPECT_EQ(pool().seen_peers().size(), 1u);
}

TEST_F(PoolRound, TheLimitFollowsRunTimeAndRatesAndIncomingPeers) {
    options().pool_limit = 0;
    pool().start();
    task().elapsed = 100;
    EXPECT_EQ(pool().compute_limit(true), 50);
    EXPECT_EQ(pool().compute_limit(false), 50);
    task().elapsed = 200;
    EXPECT_EQ(pool().compute_limit(true), 30);
    EXPECT_EQ(pool().compute_limit(false), 30);
    // 40000 bytes/s from a UDP source (its bytes pass no link of the
    // pool's group, and the task's rates take them in).
    for (int s = 0; s < 16; ++s) {
        pool().count_p2sp_download(p2sp_source_share_user, 40000, true);
        clock_.advance(1000);
    }
    EXPECT_EQ(pool().compute_limit(true), 50);
    EXPECT_EQ(pool().compute_limit(false), 60);
    options().pool_limit = 20;
    EXPECT_EQ(pool().compute_limit(false), 20);
    pool().stop();
}

TEST_F(PoolRound, ConnectsTakeTheBudgetFromTheCandidatesWithTheEncryptionTheOptionsAsk) {
    struct case_t {
        std::int32_t mode, variant;
        std::uint8_t flags;
        std::uint8_t level;
    };
    const case_t cases[] = {{1, 0, 0, 0}, {1, 0, 1, 2}, {0, 0, 1, 0}, {2, 0, 0, 1}, {3, 2, 0, 2}, {2, 3, 0, 2}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mode << "/" << c.variant << "/" << int(c.flags));
        options().encryption = c.mode;
        options().encryption_out = c.variant;
        pool().close_all_peers();
        pool().peer_clear_all();
        for (std::uint16_t i = 0; i < 100; ++i)
            pool().peer_put_into_new(Core_Common::ip_from_octets(127, 0, 0, 1), static_cast<std::uint16_t>(20000 + i),
                                     peer_source_tracker_tcp, -1, c.flags);
        pool().connect_new_peers(2);
        EXPECT_EQ(pool().new_peers().size(), 98u);
        ASSERT_EQ(pool().connecting().size(), 2u);
        for (const BitTorrentPeer* p : pool().connecting()) {
            EXPECT_EQ(p->encryption_level(), c.level);
            EXPECT_NE(p->get_link(), nullptr);
        }
    }
    pool().close_all_peers();
}

TEST_F(PoolRound, PeerExchangeAnnouncesAtMostAHundredNewAddressesAndEveryDrop) {
    options().pool_limit = 200;
    std::vector<BitTorrentPeer*> peers = connect_fake(120);
    for (std::size_t i = 0; i < peers.size(); i += 2) peers[i]->set_encryption_level(1);
    pool().round();
    const std::string first = pool().pex_delta();
    EXPECT_EQ(pex_field(first, "added").size(), 600u);
    const std::string flags = pex_field(first, "added.f");
    ASSERT_EQ(flags.size(), 100u);
    EXPECT_EQ(flags[0], 0x01);
    EXPECT_EQ(flags[1], 0x00);
    EXPECT_TRUE(pex_field(first, "dropped").empty());
    // The full list for a peer's first message: the first 100 connected.
    EXPECT_EQ(pex_field(pool().build_pex_full(), "added"), pex_field(first, "added"));

    for (int i = 0; i < 5; ++i) pool().drop_peer(pool().connected().front());
    clock_.advance(30 * 1000);
    pool().round();
    EXPECT_EQ(pool().pex_delta(), first) << "built once a minute";
    clock_.advance(30 * 1000);
    pool().round();
    const std::string second = pool().pex_delta();
    EXPECT_EQ(pex_field(second, "added").size(), 20u * 6);
    EXPECT_EQ(pex_field(second, "dropped").size(), 5u * 6);
    EXPECT_EQ(pex_field(second, "dropped").substr(0, 4), Core_Common::ip_to_bytes(Core_Common::ip_from_octets(10, 0, 0, 0)));
    // The own family's full list: at most 100 too.
    EXPECT_EQ(pool().build_family_list_full().size(), 100u);
}

}  // namespace

namespace {

// Loopback addresses (127.0.x.y) on a port nobody listens at: the pool's
// dials fail at once and never leave the machine.
std::uint32_t loopback_address(std::uint32_t i) { return htonl(0x7F000002u + i); }

// How many of the new candidates each origin holds.
std::map<peer_origin_t, std::size_t> shares(const BitTorrentPeerPool& pool) {
    std::map<peer_origin_t, std::size_t> out;
    for (const new_peer_t& r : pool.new_peers()) ++out[r.origin];
    return out;
}

// A tracker that names tens of thousands of addresses, none of which
// answers, fills the list of addresses to dial: its share of the new ones,
// and its failed ones beside them. Another tracker's one address still
// gets in, and the next dials take it, whatever arrived first.
TEST_F(PoolRound, AListFullOfOneTrackersAddressesTakesAnothersAndDialsIt) {
    const peer_origin_t flood = tracker_origin("http://127.0.0.1:1/flood");
    const peer_origin_t other = tracker_origin("http://127.0.0.1:2/announce");
    const std::uint16_t closed = unused_port();
    std::uint32_t next = 0;
    const auto offer_flood = [&] {
        for (std::uint32_t k = 0; k < 50000; ++k)
            pool().peer_put_into_new(
                {.ip = loopback_address(next++), .port = closed, .source = peer_source_tracker_tcp, .origin = flood});
    };
    // Each new address tried and failed, as one that never answers does.
    const auto fail_all_new = [&] {
        std::vector<peer_addr_t> tried;
        for (const new_peer_t& r : pool().new_peers()) tried.push_back(r.addr);
        for (const peer_addr_t& a : tried) {
            BitTorrentPeer* p = pool().peer_connect(a.ip, a.port, a.source, a.serial, a.flags);
            p->set_connect_failures(1);
            pool().peer_release(p);
            delete p;
        }
    };
    offer_flood();
    EXPECT_EQ(pool().new_peers().size(), PeerCandidateList::share_max);
    fail_all_new();
    offer_flood();
    fail_all_new();
    offer_flood();
    ASSERT_EQ(pool().new_peers().size() + pool().dead_peers().size(), PeerPoolBase::candidates_max);
    EXPECT_EQ(shares(pool()).size(), 1u);

    const std::uint32_t seeder = Core_Common::ip_from_octets(127, 0, 0, 1);
    pool().peer_put_into_new({.ip = seeder, .port = closed, .source = peer_source_tracker_tcp, .origin = other});
    EXPECT_EQ(shares(pool())[other], 1u);
    EXPECT_EQ(pool().new_peers().size() + pool().dead_peers().size(), PeerPoolBase::candidates_max);
    // Two dials: one for each origin (the failed ones rest first).
    pool().connect_new_peers(2);
    ASSERT_EQ(pool().connecting().size(), 2u);
    EXPECT_TRUE(std::any_of(pool().connecting().begin(), pool().connecting().end(),
                            [&](const BitTorrentPeer* p) { return p->addr().ip == seeder; }));
    pool().close_all_peers();

    // New addresses alone: three huge answers fill the list, a fourth
    // origin makes room by taking from the largest until the four hold a
    // quarter each.
    pool().peer_clear_all();
    const peer_origin_t origins[] = {tracker_origin("a"), tracker_origin("b"), tracker_origin("c"),
                                     peer_exchange_origin(Core_Common::ip_from_octets(10, 1, 1, 1), 6881)};
    for (const peer_origin_t origin : origins) {
        for (std::uint32_t k = 0; k < PeerCandidateList::share_max; ++k)
            pool().peer_put_into_new(
                {.ip = loopback_address(next++), .port = closed, .source = peer_source_pex, .origin = origin});
    }
    EXPECT_EQ(pool().new_peers().size(), PeerPoolBase::candidates_max);
    for (const peer_origin_t origin : origins) {
        EXPECT_GE(shares(pool())[origin], PeerPoolBase::candidates_max / 4 - 1);
        EXPECT_LE(shares(pool())[origin], PeerPoolBase::candidates_max / 4 + 1);
    }
}

}  // namespace
