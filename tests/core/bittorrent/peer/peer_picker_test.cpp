// The upload-slot round over all started pools: who is unchoked by rank, by
// credit and at random, how upload-only peers share the spare slots, and
// which peers are dropped or banned.
#include "core/bittorrent/interface_bittorrent.h"
#include "core/bittorrent/peer/peer_picker.h"
#include "tests/core/bittorrent/peer/peer_pool_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace qv_test;

class ChokeRound : public PeerLinks {
protected:
    // The leech test is off unless a test is about it.
    ChokeRound() { options().peer_filter = 0; }
    ~ChokeRound() override { InterfaceBitTorrent::set_choke_round(boost::function<void()>()); }

    // A task of three 16 KiB pieces, downloading or complete, in the round.
    PeerTestTask& task(bool seed) {
        PeerTestTask& t = make_task({{"x.bin", random_content(40000)}}, 16384, seed, false);
        PeerPicker::register_pool(t.pool.get());
        return t;
    }
    // A connected peer without a link, `age` seconds old, holding the pieces
    // of `bits` (high bit first) and interested in us or not.
    BitTorrentPeer* peer(PeerTestTask& t, std::int64_t age, std::uint8_t bits, bool interested,
                         const char* id = "-UT3300-") {
        const std::uint32_t n = next_++;
        BitTorrentPeer* p = t.pool->peer_connect(Core_Common::ip_from_octets(10, 1, std::uint8_t(n >> 8), std::uint8_t(n)),
                                                 6881, peer_source_manual, -1, 0);
        std::uint8_t peer_id[20];
        std::memset(peer_id, 'a', 20);
        std::memcpy(peer_id, id, std::strlen(id));
        peer_id[19] = static_cast<std::uint8_t>(n);
        p->set_peer_id(peer_id);
        t.pool->peer_put_into_connected(p);
        EXPECT_TRUE(p->on_bitfield(&bits, 1));
        p->update_interest();
        if (interested) p->on_interested();
        p->connected_time().reset();
        p->connected_time().stamp -= age * 1000;
        return p;
    }
    // The pool's upload meter reads `rate` bytes per second.
    void upload_rate(PeerTestTask& t, std::int32_t rate) {
        for (int i = 0; i < 16; ++i) {
            t.pool->upload_meter().add(rate);
            clock_.advance(1000);
        }
    }
    static bool present(const PeerTestTask& t, const BitTorrentPeer* p) {
        const auto& c = t.pool->connected();
        return std::find(c.begin(), c.end(), p) != c.end();
    }
    static std::int64_t ban_seconds(const PeerTestTask& t, std::uint32_t ip) {
        for (const banned_peer_t& b : t.pool->banned_peers()) {
            if (b.addr.ip == ip) return (b.expires_at - Core_Common::timestamp_auto::now()) / 1000;
        }
        return -1;
    }
    std::uint32_t next_ = 1;
};

TEST_F(ChokeRound, TheLeechTestAndStrikesBanForTenDaysButSpareYoungOwnFamilyAndSeedingPeers) {
    struct row_t {
        int policy;
        std::int64_t age;
        const char* id;
        bool seed;
        std::uint16_t strikes;
        bool banned;
    } rows[] = {
        {1, 61, "-UT3300-", false, 0, true},  {1, 59, "-UT3300-", false, 0, false},
        {1, 61, "-QM1000-", false, 0, false}, {1, 61, "ex------", false, 0, false},
        // Only both letters mark the own family's older clients.
        {1, 61, "x-------", false, 0, true},  {1, 61, "e-------", false, 0, true},
        {1, 61, "-UT3300-", true, 0, false},  {0, 61, "-UT3300-", false, 0, false},
        {2, 5, "-XL0012-", false, 0, true},   {0, 5, "-UT3300-", false, 3, true},
    };
    for (const row_t& r : rows) {
        options().peer_filter = r.policy;
        PeerTestTask& t = task(r.seed);
        BitTorrentPeer* p = peer(t, r.age, 0x80, true, r.id);
        p->download_meter().total = 1000;
        p->record_strikes(r.strikes);
        const std::uint32_t ip = p->addr().ip;
        PeerPicker::choke_round();
        EXPECT_EQ(!present(t, p), r.banned) << r.policy << " " << r.age << " " << r.id;
        EXPECT_EQ(ban_seconds(t, ip), r.banned ? 864000 : -1) << r.id;
        t.pool->close_all_peers();
        PeerPicker::unregister_pool(t.pool.get());
    }
}

TEST_F(ChokeRound, TradingPeersAreUnchokedByRankInSlotsThatGrowWithTheTotalUploadRate) {
    for (const auto& [rate, slots] : {std::pair{30000, 5u}, std::pair{10000, 4u}}) {
        PeerTestTask& t = task(false);
        upload_rate(t, rate);
        std::vector<BitTorrentPeer*> peers;
        for (int i = 0; i < 8; ++i) {
            peers.push_back(peer(t, 100, 0x80, true));
            peers.back()->download_meter().total = (i + 1) * 10000;  // score 1 + total / 100
        }
        options().no_choke_round = true;
        PeerPicker::choke_round();
        EXPECT_EQ(t.pool->unchoked_count(), 0u);
        options().no_choke_round = false;
        PeerPicker::choke_round();
        EXPECT_EQ(t.pool->unchoked_count(), slots);
        for (std::size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(peers[i]->choke_wanted(), i < 8 - slots) << i;
        EXPECT_EQ(context_->choke_counters[choke_unchoked_by_rank], slots);
        EXPECT_EQ(context_->choke_counters[choke_trading_choked], 8 - slots);
        t.pool->close_all_peers();
        PeerPicker::unregister_pool(t.pool.get());
    }
}

TEST_F(ChokeRound, BeyondTheSlotsATradingPeerKeepsItsSlotOnlyWithMoreThanAMebibyteOfCredit) {
    PeerTestTask& t = task(false);
    for (int i = 0; i < 4; ++i) peer(t, 100, 0x80, true)->download_meter().total = 10 << 20;
    BitTorrentPeer* credit = peer(t, 100000, 0x80, true);
    credit->download_meter().total = 2 << 20;
    credit->upload_meter().total = 512 << 10;
    BitTorrentPeer* even = peer(t, 100000, 0x80, true);
    even->download_meter().total = 1 << 20;
    even->upload_meter().total = 512 << 10;
    even->set_choke(false);
    PeerPicker::choke_round();
    EXPECT_FALSE(credit->choke_wanted());
    EXPECT_TRUE(even->choke_wanted());
    EXPECT_EQ(t.pool->unchoked_count(), 5u);
    EXPECT_EQ(context_->choke_counters[choke_unchoked_by_credit], 1u);
}

TEST_F(ChokeRound, NewPeersGetThreeRandomSlotsAndThePeersThatGaveMoreThanTheyGot) {
    PeerTestTask& t = task(false);
    std::vector<BitTorrentPeer*> plain;
    for (int i = 0; i < 6; ++i) plain.push_back(peer(t, 10, 0x80, true));
    BitTorrentPeer* giver = peer(t, 10, 0x80, true);
    giver->download_meter().total = 5000;
    for (int round = 0; round < 5; ++round) {
        for (BitTorrentPeer* p : t.pool->connected()) p->set_choke(true);
        PeerPicker::choke_round();
        std::size_t open = 0;
        for (BitTorrentPeer* p : plain) open += !p->choke_wanted();
        EXPECT_FALSE(giver->choke_wanted());
        // The giver either holds one of the three slots or is let in by credit.
        EXPECT_EQ(open + 1, t.pool->unchoked_count());
        EXPECT_TRUE(open == 2 || open == 3) << open;
    }
}

TEST_F(ChokeRound, PeersWeNeedNothingFromOrThatWantNothingAreChokedAndUnauthenticatedUploadOnlyPeersDroppedWhenAsked) {
    PeerTestTask& t = task(false);
    BitTorrentPeer* complete = peer(t, 100, 0xE0, true);
    BitTorrentPeer* uninterested = peer(t, 100, 0x80, false);
    complete->set_choke(false);
    uninterested->set_choke(false);
    PeerPicker::choke_round();
    EXPECT_TRUE(complete->choke_wanted());
    EXPECT_TRUE(uninterested->choke_wanted());
    EXPECT_EQ(context_->choke_counters[choke_not_wanted_choked], 2u);

    // Among peers that only download from us, unauthenticated ones are
    // dropped for ten minutes once a minute old when the switch asks for it.
    options().choke_switch_c = true;
    PeerTestTask& seed = task(true);
    BitTorrentPeer* old_peer = peer(seed, 61, 0x80, true);
    BitTorrentPeer* young = peer(seed, 30, 0x80, true);
    BitTorrentPeer* idle = peer(seed, 61, 0x80, false);
    const std::uint32_t old_ip = old_peer->addr().ip;
    PeerPicker::choke_round();
    EXPECT_FALSE(present(seed, old_peer));
    EXPECT_EQ(ban_seconds(seed, old_ip), 600);
    EXPECT_TRUE(present(seed, young));
    EXPECT_TRUE(young->choke_wanted());
    EXPECT_TRUE(present(seed, idle));
}

TEST_F(ChokeRound, WithNothingToDownloadUploadOnlyPeersFillHalfTheConnectionLimit) {
    PeerTestTask& t = task(true);
    ASSERT_EQ(t.pool->connection_limit(), 50);
    std::vector<BitTorrentPeer*> peers;
    for (int i = 0; i < 30; ++i) peers.push_back(peer(t, 100, 0x80, true));
    PeerPicker::choke_round();
    EXPECT_EQ(t.pool->unchoked_count(), 26u);
    EXPECT_EQ(context_->choke_counters[choke_upload_only_choked], 4u);
    PeerPicker::choke_round();
    EXPECT_LE(t.pool->unchoked_count(), 26u);
}

TEST_F(ChokeRound, WhileDownloadingUploadOnlyPeersTakeTheSpareTradingSlotsAndTheMinimumUploadRate) {
    PeerTestTask& t = task(false);
    peer(t, 100, 0xE0, true);  // not wanted: we are downloading
    std::vector<BitTorrentPeer*> best;
    for (int i = 0; i < 4; ++i) {
        best.push_back(peer(t, 100, 0x00, true));
        best.back()->download_meter().total = 200 << 10;  // outranks any random share
    }
    BitTorrentPeer* gave = peer(t, 100, 0x00, true);
    gave->download_meter().total = 1000;
    BitTorrentPeer* a = peer(t, 100, 0x00, true);
    BitTorrentPeer* b = peer(t, 100, 0x00, true);
    a->set_choke(false);
    b->set_choke(false);
    PeerPicker::choke_round();
    for (BitTorrentPeer* p : best) EXPECT_FALSE(p->choke_wanted());
    EXPECT_FALSE(gave->choke_wanted());
    EXPECT_EQ(context_->choke_counters[choke_upload_only_unchoked_limited], 1u);
    // No minimum upload rate: the rest are choked.
    EXPECT_TRUE(a->choke_wanted());
    EXPECT_TRUE(b->choke_wanted());

    // With one, a peer stays as it is once the pool unchokes more than two
    // peers beyond its count at the round's start.
    t.pool->set_upload_rate_min(2048);
    a->set_choke(false);
    b->set_choke(true);
    for (BitTorrentPeer* p : best) p->set_choke(true);
    gave->set_choke(true);
    PeerPicker::choke_round();  // starts at 1; 4 + 1 + a make 6 > 3
    EXPECT_FALSE(a->choke_wanted());
    EXPECT_TRUE(b->choke_wanted());
}

TEST_F(ChokeRound, ACompleteTaskServesNewUploadOnlyPeersHarderWhileItsShareRatioIsBelowOne) {
    // Another task still downloads, so the complete one only serves the
    // spare slots and what its minimum rate (at least 6144 bytes/s below a
    // ratio of 1, else 3072) needs. Its pool uploads 5000 bytes/s.
    for (const bool ratio_reached : {false, true}) {
        PeerTestTask& downloading = task(false);
        peer(downloading, 30, 0xE0, true);
        PeerTestTask& seed = task(true);
        upload_rate(seed, 5000);
        seed.pool->set_earlier_transfers(100, ratio_reached ? 100 : 99);
        for (int i = 0; i < 4; ++i) {
            BitTorrentPeer* p = peer(seed, 100, 0x80, true);
            p->download_meter().total = 200 << 10;
            p->set_choke(false);
        }
        BitTorrentPeer* fresh = peer(seed, 100, 0x80, true);
        PeerPicker::choke_round();
        // Below the ratio the pool may unchoke up to two more than at the
        // round's start; above its minimum rate, two fewer.
        EXPECT_EQ(fresh->choke_wanted(), ratio_reached);
        EXPECT_EQ(seed.pool->unchoked_count(), ratio_reached ? 4u : 5u);
        for (PeerTestTask* t : {&downloading, &seed}) {
            t->pool->close_all_peers();
            PeerPicker::unregister_pool(t->pool.get());
        }
    }
}

TEST_F(ChokeRound, AStartedPoolJoinsTheModulesRoundAndLeavesItWhenItStops) {
    PeerTestTask& t = make_task({{"x.bin", random_content(40000)}}, 16384, true, false);
    InterfaceBitTorrent::set_choke_round(boost::function<void()>());
    t.pool->start();
    EXPECT_EQ(PeerPicker::pool_count(), 1u);
    BitTorrentPeer* p = peer(t, 100, 0x80, true);
    InterfaceBitTorrent::run_choke_round();
    EXPECT_FALSE(p->choke_wanted());
    t.pool->stop();
    EXPECT_EQ(PeerPicker::pool_count(), 0u);
    p->set_choke(true);
    InterfaceBitTorrent::run_choke_round();
    EXPECT_TRUE(p->choke_wanted());
}

}  // namespace
