// The tracker reply readers: literal HTTP bodies and UDP datagrams in, the
// plain records out.
#include "core/services/tracker_reply.h"

#include "core/common/byte_values.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace Core_TrackerClient;
using Core_Common::be32_string;
using Core_Common::be64_string;

struct peer_t {
    std::uint32_t ip_host_order;
    std::uint16_t port;
};

// Keeps the order of the list, so the vector comparisons below also check the order of the peers.
// The from_group_tracker flag is dropped here and has to be checked on the original records.
std::vector<peer_t> host_order(const std::vector<tracker_peer_t>& peers) {
    std::vector<peer_t> out;
    for (const tracker_peer_t& p : peers) out.push_back({ntohl(p.ip), p.port});
    return out;
}

bool operator==(const peer_t& a, const peer_t& b) { return a.ip_host_order == b.ip_host_order && a.port == b.port; }

void PrintTo(const peer_t& p, std::ostream* os) { *os << std::hex << p.ip_host_order << ":" << std::dec << p.port; }

const std::string compact13("\x7F\x00\x00\x02\x1A\xE1\x0A\x00\x00\x01\x00\x50\xFF", 13);

TEST(TrackerReply, HttpAnnounceRepliesBecomeRecords) {
    struct case_t {
        const char* name;
        std::string body;
        announce_reply_kind_enum kind;
        // Unset means that the reply had no such key, which differs from a zero that was sent: the
        // min interval row expects 0 here, the no interval row expects nothing.
        std::optional<std::int64_t> interval;
        std::optional<std::int64_t> min_interval;
        std::vector<peer_t> peers;
        std::string failure_or_shown;  // the failure reason, or the body shown
        std::string warning;
    };
    // Of the undecodable bodies only the nine-byte printable one is shown; 21 bytes, a control
    // byte or DEL leave shown_body empty. In the listed row the address "bad" still yields a peer,
    // with ip 0 and port 1, while the entry without a port ends the list. Length prefixes must
    // match their strings, as in 12:unregistered, or a row tests a malformed body instead.
    const std::vector<case_t> cases = {
        {"empty", "", announce_reply_empty, {}, {}, {}, "", ""},
        {"short printable junk", "not bence", announce_reply_undecodable, {}, {}, {}, "not bence", ""},
        {"21 bytes of junk", "123456789012345678901", announce_reply_undecodable, {}, {}, {}, "", ""},
        {"a control byte", std::string("bad\x01", 4), announce_reply_undecodable, {}, {}, {}, "", ""},
        {"DEL", "bad\x7F", announce_reply_undecodable, {}, {}, {}, "", ""},
        {"refusal", "d14:failure reason12:unregisterede", announce_reply_refused, {}, {}, {}, "unregistered", ""},
        {"refusal with a warning", "d14:failure reason2:no15:warning message4:slowe", announce_reply_refused, {}, {}, {},
         "no", "slow"},
        {"compact with a trailing byte", "d8:intervali1800e5:peers13:" + compact13 + "e", announce_reply_good, 1800, {},
         {{0x7F000002, 0x1AE1}, {0x0A000001, 80}}, "", ""},
        {"no interval", "d5:peers0:e", announce_reply_good, {}, {}, {}, "", ""},
        {"min interval", "d8:intervali0e12:min intervali300e5:peers0:e", announce_reply_good, 0, 300, {}, "", ""},
        {"negative interval kept as sent", "d8:intervali-5e5:peers0:e", announce_reply_good, -5, {}, {}, "", ""},
        {"listed, ending at the entry without a port",
         "d8:intervali100e5:peersld2:ip9:127.0.0.34:porti6881eed2:ip3:bad4:porti1eed2:ip8:10.0.0.1eee",
         announce_reply_good, 100, {}, {{0x7F000003, 6881}, {0, 1}}, "", ""},
        {"good with a warning", "d8:intervali60e5:peers0:15:warning message3:hume", announce_reply_good, 60, {}, {}, "",
         "hum"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const announce_reply_t r = read_announce_reply(c.body.data(), c.body.size());
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.interval, c.interval);
        EXPECT_EQ(r.min_interval, c.min_interval);
        EXPECT_EQ(host_order(r.peers), c.peers);
        // For a refusal this compares the reason, and for the other kinds shown_body, so the good
        // rows also prove that a decoded reply leaves that field empty.
        EXPECT_EQ(c.kind == announce_reply_refused ? r.failure_reason : r.shown_body, c.failure_or_shown);
        EXPECT_EQ(r.warning, c.warning);
        for (const tracker_peer_t& p : r.peers) EXPECT_FALSE(p.from_group_tracker);
    }
}

TEST(TrackerReply, CountsAliasesAndBounds) {
    const std::string body =
        "d8:completei7e10:incompletei3e8:intervali60e5:peers0:17:tracker_alias_urll20:udp://:6969/announce"
        "30:http://h.example:8000/announceee";
    const announce_reply_t r = read_announce_reply(body.data(), body.size());
    EXPECT_EQ(r.complete, 7);
    EXPECT_EQ(r.incomplete, 3);
    EXPECT_EQ(r.downloaded, std::nullopt);
    EXPECT_EQ(r.aliases, (std::vector<std::string>{"udp://:6969/announce", "http://h.example:8000/announce"}));

    // However much a tracker sends, the record holds the bounded part.
    std::string compact;
    std::string aliases;
    for (std::uint32_t i = 0; i < 3000; ++i) compact += be32_string(0x0A000000u + i) + std::string("\x1A\xE1", 2);
    // Starting at 100 keeps each alias at four characters, u100 to u199, so the length prefix 4 is
    // right for all of them.
    for (int i = 0; i < 100; ++i) aliases += "4:u" + std::to_string(100 + i);
    const std::string huge =
        "d5:peers" + std::to_string(compact.size()) + ":" + compact + "17:tracker_alias_urll" + aliases + "ee";
    const announce_reply_t big = read_announce_reply(huge.data(), huge.size());
    ASSERT_EQ(big.peers.size(), tracker_reply_peers_max);
    // Addresses rise by one per record, so this value in the last place shows that the first
    // records are kept and the surplus at the end is dropped.
    EXPECT_EQ(ntohl(big.peers.back().ip), 0x0A000000u + tracker_reply_peers_max - 1);
    EXPECT_EQ(big.aliases.size(), static_cast<std::size_t>(tracker_reply_aliases_max));
}

TEST(TrackerReply, CompactPeersAreOneDecoder) {
    std::vector<tracker_peer_t> peers;
    decode_compact_peers(reinterpret_cast<const std::uint8_t*>(compact13.data()), compact13.size(), peers);
    EXPECT_EQ(host_order(peers), (std::vector<peer_t>{{0x7F000002, 0x1AE1}, {0x0A000001, 80}}));
    // Appends, and stops at the bound however many arrive.
    std::string many;
    // One peer is repeated and the vector already holds two, so appending all would give the bound
    // plus two. Reaching the bound also shows that repeated peers are not merged.
    for (std::size_t i = 0; i < tracker_reply_peers_max; ++i) many += compact13.substr(0, 6);
    decode_compact_peers(reinterpret_cast<const std::uint8_t*>(many.data()), many.size(), peers);
    EXPECT_EQ(peers.size(), tracker_reply_peers_max);
}

TEST(TrackerReply, UdpDatagramsBecomeRecords) {
    const auto read = [](const std::string& bytes) {
        return read_udp_tracker_reply(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    };
    const std::string tid = be32_string(0x5EED1234);
    EXPECT_FALSE(read("1234567").has_value());

    struct case_t {
        const char* name;
        std::string datagram;
        std::uint32_t action;
        udp_reply_fill_enum fill;
        std::size_t peers;
    };
    const std::string head20 = be32_string(1) + tid + be32_string(1800) + be32_string(4) + be32_string(9);
    // An announce of 10 bytes ends inside the interval, one of 15 has the interval but not both
    // counts, and 20 bytes are whole. Appending compact13 makes 33 bytes and two peers, the stray
    // byte being ignored. A connect needs 16 bytes to hold its 64-bit connection id, so 12 are too
    // few.
    const std::vector<case_t> cases = {
        {"connect of 12 bytes", be32_string(0) + tid + "1234", udp_action_connect, udp_reply_too_short, 0},
        {"announce of 10 bytes", be32_string(1) + tid + "12", udp_action_announce, udp_reply_too_short, 0},
        {"announce of 15 bytes", be32_string(1) + tid + be32_string(60) + "abc", udp_action_announce,
         udp_reply_no_counts, 0},
        {"announce of 20 bytes", head20, udp_action_announce, udp_reply_whole, 0},
        {"announce with trailing bytes", head20 + compact13, udp_action_announce, udp_reply_whole, 2},
        {"unknown action", be32_string(7) + tid + be64_string(1), 7, udp_reply_whole, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<udp_tracker_reply_t> r = read(c.datagram);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->action, c.action);
        EXPECT_EQ(r->transaction_id, 0x5EED1234u);
        EXPECT_EQ(r->fill, c.fill);
        EXPECT_EQ(r->peers.size(), c.peers);
    }

    const std::optional<udp_tracker_reply_t> announce = read(head20 + compact13);
    EXPECT_EQ(announce->interval, 1800u);
    EXPECT_EQ(announce->leechers, 4u);
    EXPECT_EQ(announce->seeders, 9u);
    EXPECT_EQ(host_order(announce->peers), (std::vector<peer_t>{{0x7F000002, 0x1AE1}, {0x0A000001, 80}}));

    const std::optional<udp_tracker_reply_t> connect16 = read(be32_string(0) + tid + be64_string(0x0102030405060708ull));
    EXPECT_EQ(connect16->connection_id, 0x0102030405060708ull);
    EXPECT_FALSE(connect16->external_ip.has_value());
    // The external address comes from the four bytes after the connection id and stays in network
    // order; the 16-byte reply above leaves it unset.
    const std::optional<udp_tracker_reply_t> connect22 =
        read(be32_string(0) + tid + be64_string(77) + std::string("\x5D\xB8\xD8\x22\x1A\xE1", 6));
    ASSERT_TRUE(connect22->external_ip.has_value());
    EXPECT_EQ(ntohl(*connect22->external_ip), 0x5DB8D822u);

    // The text is whatever follows the eight bytes of action and transaction id, carried
    // unchanged.
    const std::optional<udp_tracker_reply_t> error = read(be32_string(3) + tid + "Connection ID missmatch.");
    EXPECT_EQ(error->error_text, "Connection ID missmatch.");
}

}  // namespace
