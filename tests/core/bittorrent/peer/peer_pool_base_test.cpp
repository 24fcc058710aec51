// The peer lists of a task: which list an address lands in when its
// connection ends, which candidates are taken, bans that run out, and the
// history peers of the detail file.
#include "core/bittorrent/peer/task_peer_rows.h"
#include "core/common/interface_client_status.h"
#include "core/common/ip_address.h"
#include "core/common/time_helpers.h"
#include "core/common/xml_node.h"
#include "tests/core/bittorrent/peer/peer_pool_fixture.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace qv_test;

std::uint32_t ip(const char* text) { return Core_Common::ip_from_string(text); }

class PeerLists : public PeerLinks {
protected:
    PeerTestTask& task() {
        if (!task_) task_ = &make_task({{"x.bin", random_content(40000)}}, 16384, false, false);
        return *task_;
    }
    BitTorrentPeerPool& pool() { return *task().pool; }
    // A live peer of that address, as the pool files it before connecting.
    BitTorrentPeer* live(const char* address, std::uint16_t port, bool connected) {
        BitTorrentPeer* p = pool().peer_connect(ip(address), port, peer_source_manual, -1, 0);
        if (connected) pool().peer_put_into_connected(p);
        return p;
    }
    void end(BitTorrentPeer* p) {
        pool().peer_release(p);
        delete p;
    }
    std::string where(std::uint32_t address, std::uint16_t port) {
        for (const auto& a : pool().new_peers())
            if (a.addr.ip == address && a.addr.port == port) return "new";
        for (const auto& s : pool().seen_peers())
            if (s.addr.ip == address && s.addr.port == port) return "seen";
        for (const auto& d : pool().dead_peers())
            if (d.addr.ip == address && d.addr.port == port) return "dead";
        for (const auto& b : pool().banned_peers())
            if (b.addr.ip == address && b.addr.port == port) return "banned";
        return "none";
    }

    PeerTestTask* task_ = nullptr;
};

TEST_F(PeerLists, AnEndedConnectionIsFiledByHowFarItGot) {
    // Each its own host: a record of the same host may take in a peer that
    // never had a TCP connection.
    struct case_t {
        const char* host;
        const char* name;
        bool connected;
        std::uint16_t port;
        bool tcp;
        std::uint16_t failures;
        std::uint64_t downloaded;
        std::uint32_t forget;
        const char* list;
        std::uint16_t failures_after;
    };
    const case_t cases[] = {
        {"10.1.1.1", "connected", true, 6881, true, 0, 0, 0, "seen", 0},
        {"10.1.1.1", "the same host once more, never reaching TCP", false, 6899, false, 0, 0, 0, "none", 0},
        {"10.1.1.2", "never reached TCP", false, 6882, false, 0, 0, 0, "seen", 0},
        {"10.1.1.3", "TCP but no handshake", false, 6883, true, 0, 0, 0, "dead", 1},
        {"10.1.1.4", "failed before", false, 6884, false, 2, 0, 0, "dead", 2},
        {"10.1.1.5", "bytes in an earlier connection", false, 6885, true, 0, 500, 0, "seen", 0},
        {"10.1.1.6", "forget time", true, 6886, true, 0, 0, 300, "banned", 0},
        {"10.1.1.7", "port never told", true, 0, true, 0, 0, 0, "none", 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        BitTorrentPeer* p = live(c.host, c.port, c.connected);
        if (c.tcp) p->on_tcp_connected();
        p->set_connect_failures(c.failures);
        p->download_meter().total = static_cast<std::int64_t>(c.downloaded);
        p->forget_for(c.forget);
        end(p);
        EXPECT_EQ(where(ip(c.host), c.port), c.list);
        for (const auto& d : pool().dead_peers()) {
            if (d.addr.ip == ip(c.host)) {
                EXPECT_EQ(d.failures, c.failures_after);
            }
        }
    }
    const banned_peer_t& ban = pool().banned_peers().at(0);
    EXPECT_EQ(ban.expires_at - Core_Common::timestamp_auto::now(), 300 * 1000);

    // A second ban of one address and port is not listed twice.
    BitTorrentPeer* again = live("10.1.1.6", 6886, true);
    again->forget_for(600);
    end(again);
    EXPECT_EQ(pool().banned_peers().size(), 1u);
    // An address already live elsewhere takes this one's totals and mark.
    BitTorrentPeer* first = live("10.2.2.2", 7000, true);
    BitTorrentPeer* twin = live("10.2.2.2", 7000, false);
    twin->download_meter().total = 1000;
    twin->set_reach(1);
    end(twin);
    EXPECT_EQ(where(ip("10.2.2.2"), 7000), "none");
    EXPECT_EQ(first->download_meter().get_total(), 1000);
    EXPECT_EQ(first->addr().flags, 1);
    EXPECT_EQ(pool().connected().size(), 1u);
}

TEST_F(PeerLists, CandidatesNobodyCanReachOrThatAreUsAreRefusedAndKnownOnesOnlyMerged) {
    Core_Common::InterfaceClientStatus::set_local_ip(ip("10.0.0.5"));
    pool().peer_put_into_new("10.0.0.5", listen_port, peer_source_tracker_tcp, -1, 0);
    pool().peer_put_into_new("0.0.0.0", 6881, peer_source_tracker_tcp, -1, 0);
    pool().peer_put_into_new("10.9.9.9", 0, peer_source_tracker_tcp, -1, 0);
    pool().peer_put_into_new("224.0.0.1", 6881, peer_source_pex, -1, 0);
    pool().peer_put_into_new("255.255.255.254", 6881, peer_source_pex, -1, 0);
    pool().peer_put_into_new("not an address", 6881, peer_source_pex, -1, 0);
    EXPECT_TRUE(pool().new_peers().empty());
    // The same host on another port is someone else.
    pool().peer_put_into_new("10.0.0.5", static_cast<std::uint16_t>(listen_port + 1), peer_source_tracker_tcp, -1, 0);
    EXPECT_EQ(pool().new_peers().size(), 1u);

    // A banned address stays banned; only a non-zero flags byte reaches it.
    BitTorrentPeer* p = live("10.3.3.3", 6881, true);
    p->forget_for(300);
    end(p);
    pool().peer_put_into_new("10.3.3.3", 6881, peer_source_pex, -1, 0);
    EXPECT_EQ(where(ip("10.3.3.3"), 6881), "banned");
    EXPECT_EQ(pool().banned_peers().at(0).addr.flags, 0);
    pool().peer_put_into_new("10.3.3.3", 6881, peer_source_pex, -1, 1);
    EXPECT_EQ(pool().banned_peers().at(0).addr.flags, 1);
    EXPECT_EQ(pool().new_peers().size(), 1u);
    // So does a live one.
    BitTorrentPeer* connected = live("10.4.4.4", 6881, true);
    pool().peer_put_into_new("10.4.4.4", 6881, peer_source_pex, -1, 1);
    EXPECT_EQ(connected->addr().flags, 1);
    EXPECT_EQ(pool().new_peers().size(), 1u);
    EXPECT_EQ(pool().peer_count(), 3u);
}

// Trackers and peers may hand in any number of addresses: the task keeps a
// bounded number of candidates (one origin, here everyone without one, at
// most its share), and telling a new address from a listed one does not
// grow with the lists: 200,000 addresses handed in, half of them listed
// already, compare no record at all (a scan would compare thousands for
// each).
TEST_F(PeerLists, CandidatesStopAtTheirOriginsShareAndListedAddressesAreFoundWithoutScanning) {
    BitTorrentPeer* p = live("10.6.6.6", 6881, true);
    end(p);  // seen
    const std::uint64_t compared_before = pool().address_records_compared();
    for (std::uint32_t round = 0; round < 2; ++round) {
        for (std::uint32_t i = 0; i < 100000; ++i)
            pool().peer_put_into_new(htonl(0x0A000000u | i << 4), 6881, peer_source_pex, -1, 0);
    }
    EXPECT_EQ(pool().address_records_compared(), compared_before);
    ASSERT_EQ(pool().new_peers().size(), PeerCandidateList::share_max);
    // Flags merged into a listed address do search its list, up to it.
    pool().peer_put_into_new(htonl(0x0A000000u | 5u << 4), 6881, peer_source_pex, -1, 1);
    EXPECT_EQ(pool().address_records_compared(), compared_before + 6);
    EXPECT_EQ(pool().new_peers()[5].addr.flags, 1);
    EXPECT_EQ(where(ip("10.6.6.6"), 6881), "seen");
    // The first ones were kept, once each.
    const std::uint32_t first = pool().new_peers().front().addr.ip, last = pool().new_peers().back().addr.ip;
    EXPECT_EQ(first, htonl(0x0A000000u));
    EXPECT_EQ(last, htonl(0x0A000000u | (PeerCandidateList::share_max - 1) << 4));

    // A candidate taken for a connection makes room for one more, and
    // the address taken is not listed as new any longer.
    const std::uint32_t taken = htonl(0x0A000010u);
    BitTorrentPeer* connecting = pool().peer_connect(taken, 6881, peer_source_pex, -1, 0);
    pool().peer_put_into_new(taken, 6881, peer_source_pex, -1, 0);
    pool().peer_put_into_new("10.200.0.1", 6881, peer_source_tracker_tcp, -1, 0);
    EXPECT_EQ(pool().new_peers().size(), PeerCandidateList::share_max);
    EXPECT_EQ(where(ip("10.200.0.1"), 6881), "new");
    end(connecting);  // never connected: seen
    EXPECT_EQ(where(taken, 6881), "seen");
    pool().peer_put_into_new(taken, 6881, peer_source_pex, -1, 0);
    EXPECT_EQ(where(taken, 6881), "seen");
}

TEST_F(PeerLists, ABanThatRunsOutReturnsTheAddressToTheNewCandidates) {
    BitTorrentPeer* p = live("10.5.5.5", 6881, true);
    const std::uint32_t serial = p->addr().serial;
    p->forget_for(300);
    p->set_reach(1);
    end(p);
    clock_.advance(299 * 1000);
    pool().expire_bans();
    EXPECT_EQ(where(ip("10.5.5.5"), 6881), "banned");
    clock_.advance(1000);
    pool().expire_bans();
    EXPECT_EQ(where(ip("10.5.5.5"), 6881), "new");
    ASSERT_EQ(pool().new_peers().size(), 1u);
    const peer_addr_t back = pool().new_peers()[0].addr;
    const std::uint32_t back_serial = back.serial;
    EXPECT_EQ(back_serial, serial);
    EXPECT_EQ(back.flags, 0);
    EXPECT_TRUE(pool().banned_peers().empty());
}

// The known peers' rows mark how the next attempt on an address starts when
// it does not start as the options say: never for an address reached plain.
TEST_F(PeerLists, KnownPeerRowsMarkOnlyAddressesWhoseNextAttemptIsEncrypted) {
    const struct {
        const char* address;
        std::uint8_t flags;
        const char* marker;
    } cases[] = {{"10.8.8.1", peer_reach_default, ""},
                 {"10.8.8.2", peer_reach_long_padding, "[DHEv2]"},
                 {"10.8.8.3", peer_reach_plain, ""},
                 {"10.8.8.4", peer_reach_encrypted, "[DHE]"}};
    for (const auto& c : cases) {
        BitTorrentPeer* p = live(c.address, 6881, true);
        p->set_reach(c.flags);
        end(p);  // seen
    }
    std::vector<peer_info_t> rows;
    known_peer_rows(pool(), rows);
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& c : cases) {
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const peer_info_t& r) { return r.ip == ip(c.address); });
        ASSERT_NE(row, rows.end()) << c.address;
        EXPECT_EQ(row->status, c.marker) << c.address;
    }
}

TEST_F(PeerLists, HistoryPeersLoadOnceAndOnlyUsefulAddressesAreSaved) {
    Core_Common::xml_node_t list;
    ASSERT_TRUE(list.parse_string(
        "<PeerList>"
        "<Peer ip=\"10.6.6.6\" port=\"6881\" downloaded=\"100\" uploaded=\"7\" DHEv2=\"TRUE\"/>"
        "<Peer ip=\"10.6.6.6\" port=\"6881\" downloaded=\"999\"/>"
        "<Peer ip=\"10.6.6.7\" port=\"x\"/>"
        "<Peer ip=\"0.0.0.0\" port=\"6881\"/>"
        "<Peer ip=\"10.6.6.8\" port=\"6882\" DHEv2=\"yes\"/>"
        "<Other ip=\"10.6.6.9\" port=\"6881\"/>"
        "</PeerList>"));
    pool().history_peers_load(list);
    pool().history_peers_load(list);
    ASSERT_EQ(pool().seen_peers().size(), 2u);
    const seen_peer_t first = pool().seen_peers()[0];
    EXPECT_EQ(first.addr.flags, 1);
    EXPECT_EQ(first.addr.source, peer_source_history);
    EXPECT_EQ(first.filing, 0);
    EXPECT_EQ(first.downloaded, 100u);
    EXPECT_EQ(first.uploaded, 7u);
    EXPECT_EQ(pool().seen_peers()[1].addr.flags, 0);

    // Live peers that moved bytes and seen records are saved; new, dead and
    // banned ones are not.
    live("10.7.7.1", 6881, true)->upload_meter().total = 5;
    live("10.7.7.2", 6881, true);
    pool().peer_put_into_new("10.7.7.3", 6881, peer_source_pex, -1, 0);
    BitTorrentPeer* dead = live("10.7.7.4", 6881, false);
    dead->on_tcp_connected();
    end(dead);
    Core_Common::xml_node_t saved;
    saved.name = L"PeerList";
    pool().history_peers_save(saved);
    std::vector<std::string> rows;
    for (const Core_Common::xml_node_t* c : saved.children) {
        std::string ip_text, port, dhe, down, up;
        c->get_attribute_ansi(L"ip", ip_text);
        c->get_attribute_ansi(L"port", port);
        c->get_attribute_ansi(L"DHEv2", dhe);
        c->get_attribute_ansi(L"downloaded", down);
        c->get_attribute_ansi(L"uploaded", up);
        rows.push_back(ip_text + ":" + port + " " + dhe + " " + down + "/" + up);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"10.7.7.1:6881 false 0/5", "10.6.6.6:6881 true 100/7",
                                              "10.6.6.8:6882 false 0/0"}));
    // After a clear the history may be loaded again.
    pool().close_all_peers();
    pool().peer_clear_all();
    pool().history_peers_load(list);
    EXPECT_EQ(pool().seen_peers().size(), 2u);
}

}  // namespace

namespace {

// Strikes are the address's: a connection that ends takes none of them
// away, a verdict after it left still counts, and the ban of the third lasts
// through a stop's clear and a restart from the detail file's peer list.
TEST_F(PeerLists, StrikesFollowTheAddressThroughRedialsDeparturesAClearAndARestart) {
    const std::uint32_t sender = ip("10.9.9.9");
    BitTorrentPeer* first = live("10.9.9.9", 6881, true);
    first->download_meter().total = 16384;
    const std::uint32_t first_serial = first->addr().serial;
    pool().blame_sender(0, first_serial);
    EXPECT_EQ(int{first->addr().strikes}, 1);
    end(first);
    EXPECT_EQ(where(sender, 6881), "seen");
    // Its second bad piece is judged after it left.
    pool().blame_sender(1, first_serial);
    EXPECT_EQ(pool().strikes_of(sender, 0), 2);
    // It comes back from another port: the same sender, with its count.
    BitTorrentPeer* again = live("10.9.9.9", 40000, true);
    EXPECT_EQ(int{again->addr().strikes}, 2);
    again->download_meter().total = 16384;
    const std::uint32_t again_serial = again->addr().serial;
    end(again);
    pool().blame_sender(2, again_serial);
    // The third, after it left: banned by address, and none of its
    // addresses is tried again.
    EXPECT_TRUE(pool().is_struck_out(sender, 5555));
    EXPECT_EQ(where(sender, 40000), "banned");
    EXPECT_EQ(where(sender, 6881), "none");
    pool().peer_put_into_new("10.9.9.9", 7000, peer_source_tracker_tcp, -1, 0);
    EXPECT_EQ(where(sender, 7000), "none");
    // Another sender's count is its own.
    BitTorrentPeer* other = live("10.9.9.20", 6881, true);
    other->download_meter().total = 1;
    pool().blame_sender(0, other->addr().serial);
    EXPECT_EQ(int{other->addr().strikes}, 1);
    end(other);
    // An unknown serial strikes nobody.
    pool().blame_sender(0, 0xFFFFFFF0u);
    EXPECT_EQ(pool().strike_book().records().size(), 2u);

    // A stop clears the lists, not the bans.
    pool().close_all_peers();
    pool().peer_clear_all();
    EXPECT_TRUE(pool().is_struck_out(sender, 0));
    EXPECT_EQ(where(sender, 40000), "banned");

    // A restart reads them from the detail file's peer list, even when an
    // earlier save listed the address among the history peers.
    Core_Common::xml_node_t saved;
    saved.name = L"PeerList";
    pool().history_peers_save(saved);
    Core_Common::xml_node_t* stale = saved.add_child(L"Peer");
    stale->set_attribute_ansi(L"ip", "10.9.9.9");
    stale->set_attribute_ansi(L"port", "6881");
    PeerTestTask& restarted = make_task({{"x.bin", random_content(40000)}}, 16384, false, false);
    restarted.pool->history_peers_load(saved);
    EXPECT_TRUE(restarted.pool->is_struck_out(sender, 0));
    EXPECT_EQ(restarted.pool->strikes_of(ip("10.9.9.20"), 0), 1);
    ASSERT_EQ(restarted.pool->banned_peers().size(), 1u);
    const std::int64_t left = restarted.pool->banned_peers()[0].expires_at - Core_Common::timestamp_auto::now();
    EXPECT_GT(left, (BitTorrentPeer::forget_struck_out - 10) * std::int64_t{1000});
    EXPECT_LE(left, BitTorrentPeer::forget_struck_out * std::int64_t{1000});
    for (const seen_peer_t& s : restarted.pool->seen_peers()) EXPECT_NE(s.addr.ip, sender);
    std::uint8_t stranger[20] = {'-', 'O', 'T', '0', '0', '0', '1', '-'};
    EXPECT_FALSE(restarted.pool->accept_incoming(stranger, sender, 1));
    EXPECT_TRUE(restarted.pool->accept_incoming(stranger, ip("10.9.9.21"), 1));
}

// Records of another program's writing, or edited by hand: a ban never
// lasts beyond ten days, even one that names the last second a clock can
// tell, a past one is dropped, and a list without them loads as before.
TEST_F(PeerLists, SavedBansAndStrikesAreBoundedAndOptional) {
    const std::uint64_t now = static_cast<std::uint64_t>(Core_Common::to_unix_seconds(Core_Common::utc_now()));
    const std::string far = std::to_string(now + 400 * 86400), past = std::to_string(now - 5);
    const std::string last = std::to_string(UINT64_MAX);
    Core_Common::xml_node_t list;
    ASSERT_TRUE(list.parse_string(
        "<PeerList>"
        "<Peer ip=\"10.6.6.6\" port=\"6881\"/>"
        "<Banned ip=\"10.6.6.7\" port=\"6881\" until=\"" + far + "\"/>"
        "<Banned ip=\"10.6.6.8\" port=\"6881\" until=\"" + past + "\"/>"
        "<Banned ip=\"10.6.6.9\" port=\"6881\"/>"
        "<Banned ip=\"10.6.6.13\" port=\"6881\" until=\"" + last + "\"/>"
        "<Strikes ip=\"10.6.6.10\" port=\"0\" count=\"3\" until=\"" + far + "\"/>"
        "<Strikes ip=\"10.6.6.11\" port=\"0\" count=\"3\" until=\"" + past + "\"/>"
        "<Strikes ip=\"10.6.6.12\" count=\"x\" until=\"" + far + "\"/>"
        "<Strikes ip=\"10.6.6.14\" port=\"0\" count=\"3\" until=\"" + last + "\"/>"
        "</PeerList>"));
    pool().history_peers_load(list);
    ASSERT_EQ(pool().banned_peers().size(), 2u);
    EXPECT_EQ(pool().banned_peers()[0].addr.ip, ip("10.6.6.7"));
    EXPECT_EQ(pool().banned_peers()[1].addr.ip, ip("10.6.6.13"));
    // Both ends lie beyond the longest ban: each is cut to it exactly (the
    // test's clock stands still).
    for (const banned_peer_t& b : pool().banned_peers()) {
        EXPECT_EQ(b.expires_at - Core_Common::timestamp_auto::now(),
                  BitTorrentPeer::forget_struck_out * std::int64_t{1000});
    }
    ASSERT_EQ(pool().strike_book().records().size(), 2u);
    EXPECT_TRUE(pool().is_struck_out(ip("10.6.6.10"), 0));
    EXPECT_TRUE(pool().is_struck_out(ip("10.6.6.14"), 0));
    for (const struck_sender_t& r : pool().strike_book().records()) {
        EXPECT_EQ(r.expires_at - Core_Common::timestamp_auto::now(), PeerStrikeBook::keep_ms);
    }
    EXPECT_EQ(pool().seen_peers().size(), 1u);
}

}  // namespace

namespace {

// A peer id travels in every handshake, so anyone who once talked to a peer
// can show its id: a ban and strikes keep out an address (on loopback, an
// address and port), and the id of a banned peer keeps out no one elsewhere.
TEST_F(PeerLists, BansAndStrikesGoByAddressNeverByAPeerIdSeenElsewhere) {
    const std::uint8_t shown[20] = {'-', 'L', 'T', '2', '0', '8', '0', '-', 's', 'h', 'a', 'r', 'e', 'd', 'i', 'd', '0', '0', '0', '1'};
    const std::uint8_t other[20] = {'-', 'L', 'T', '2', '0', '8', '0', '-', 'o', 't', 'h', 'e', 'r', 'i', 'd', '0', '0', '0', '0', '2'};
    BitTorrentPeer* impostor = live("10.9.9.9", 6881, true);
    impostor->set_peer_id(shown);
    impostor->forget_for(600);
    end(impostor);
    const struct {
        const char* name;
        const char* address;
        const std::uint8_t* id;
        bool accepted;
    } cases[] = {
        {"the banned address with its id", "10.9.9.9", shown, false},
        {"the banned address with another id", "10.9.9.9", other, false},
        {"the banned id from another address", "10.9.9.10", shown, true},
        {"the banned id from loopback", "127.0.0.1", shown, true},
    };
    for (const auto& c : cases) EXPECT_EQ(pool().accept_incoming(c.id, ip(c.address), 40000), c.accepted) << c.name;

    // On loopback every program of the machine shares the address: a ban of
    // one keeps out the id it showed there, not the others.
    BitTorrentPeer* local = live("127.0.0.1", 7001, true);
    local->set_peer_id(other);
    local->forget_for(600);
    end(local);
    EXPECT_FALSE(pool().accept_incoming(other, ip("127.0.0.1"), 40001));
    EXPECT_TRUE(pool().accept_incoming(shown, ip("127.0.0.1"), 40002));
    EXPECT_TRUE(pool().accept_incoming(other, ip("127.0.0.2"), 40003));

    // Strikes: a junk sender on loopback showing the id of an honest one
    // beside it is struck out alone.
    BitTorrentPeer* junk = live("127.0.0.1", 7003, true);
    BitTorrentPeer* honest = live("127.0.0.1", 7004, true);
    for (BitTorrentPeer* p : {junk, honest}) p->set_peer_id(shown);
    junk->download_meter().total = 16384;
    for (std::uint32_t piece = 0; piece < 3; ++piece) pool().blame_sender(piece, junk->addr().serial);
    EXPECT_TRUE(pool().is_struck_out(ip("127.0.0.1"), 7003));
    EXPECT_FALSE(pool().is_struck_out(ip("127.0.0.1"), 7004));
    EXPECT_EQ(int{honest->addr().strikes}, 0);
}

// A detail file may list any number of kept-out peers (edited by hand, or
// written by a program that kept them all): 100,000 bans and strikes load
// bounded, the ones that end last kept, in work linear in the file (records
// examined by searches and choices counted, no search per record), and the
// next save writes no more than the bound.
TEST_F(PeerLists, AHundredThousandStoredBansAndStrikesLoadBoundedInLinearWork) {
    constexpr std::uint32_t each = 50000;
    const std::uint64_t now = static_cast<std::uint64_t>(Core_Common::to_unix_seconds(Core_Common::utc_now()));
    std::string text = "<PeerList>";
    for (std::uint32_t i = 0; i < each; ++i) {
        const std::string until = std::to_string(now + 1000 + i);
        text += "<Banned ip=\"" + Core_Common::ip_to_string(htonl(0x0A000000u | i)) + "\" port=\"6881\" until=\"" +
                until + "\"/>";
        text += "<Strikes ip=\"" + Core_Common::ip_to_string(htonl(0x0B000000u | i)) +
                "\" port=\"6881\" count=\"3\" until=\"" + until + "\"/>";
    }
    text += "</PeerList>";
    Core_Common::xml_node_t list;
    ASSERT_TRUE(list.parse_string(text));

    const auto work = [&] { return pool().address_records_compared() + pool().strike_book().records_visited(); };
    const std::uint64_t before = work();
    pool().history_peers_load(list);
    EXPECT_LE(work() - before, 3u * 2 * each);
    ASSERT_EQ(pool().banned_peers().size(), PeerPoolBase::bans_max);
    ASSERT_EQ(pool().strike_book().records().size(), PeerStrikeBook::max_records);
    // The ones that end last: the file's last records.
    const std::int64_t clock_now = Core_Common::timestamp_auto::now();
    for (const banned_peer_t& b : pool().banned_peers())
        EXPECT_GE(b.expires_at - clock_now, std::int64_t{1000 + each - PeerPoolBase::bans_max} * 1000 - 2000);
    for (const struck_sender_t& r : pool().strike_book().records())
        EXPECT_GE(r.expires_at - clock_now, std::int64_t{1000 + each - PeerStrikeBook::max_records} * 1000 - 2000);
    // Each kept one is found by its address without a scan.
    const std::uint64_t asked_before = work();
    EXPECT_TRUE(pool().is_struck_out(htonl(0x0B000000u | (each - 1)), 6881));
    EXPECT_FALSE(pool().is_struck_out(htonl(0x0B000000u), 6881));
    EXPECT_LE(work() - asked_before, 1u);

    Core_Common::xml_node_t saved;
    saved.name = L"PeerList";
    pool().history_peers_save(saved);
    std::size_t bans = 0, strikes = 0;
    for (const Core_Common::xml_node_t* c : saved.children) {
        bans += c->name == L"Banned";
        strikes += c->name == L"Strikes";
    }
    EXPECT_EQ(bans, PeerPoolBase::bans_max);
    EXPECT_EQ(strikes, PeerStrikeBook::max_records);
}

}  // namespace
