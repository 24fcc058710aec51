#pragma once
// A tracker's answer to one announce, read from its bytes alone: the HTTP
// announce's bencoded body and the UDP tracker's datagrams each become a
// plain record (interval, peers, refusal, counts, aliases), and one decoder
// reads the compact 6-byte peer records of both. Nothing here knows a tier
// or a task: the HTTP and UDP announces apply the records to their tier.
// Stateless; safe on any thread.
#include "core/services/tracker_records.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Core_TrackerClient {

// Appends the whole 6-byte records (4 address bytes as sent, big-endian
// port) of `data` to `peers` until it holds tracker_reply_peers_max; bytes
// that make no whole record are ignored.
void decode_compact_peers(const std::uint8_t* data, std::size_t size, std::vector<tracker_peer_t>& peers);

enum announce_reply_kind_enum : int {
    announce_reply_empty = 0,   // no body at all
    announce_reply_undecodable,  // not bencode
    announce_reply_refused,      // a "failure reason"
    announce_reply_good,
};

// An HTTP announce reply.
struct announce_reply_t {
    announce_reply_kind_enum kind = announce_reply_empty;
    // undecodable: the body itself when it is short and printable enough to
    // show (at most 20 bytes, each 0x20-0x7E), else empty.
    std::string shown_body;
    std::string failure_reason;  // refused: as sent
    std::string warning;         // "warning message", as sent
    std::optional<std::int64_t> interval;
    std::optional<std::int64_t> min_interval;
    // Compact ("peers" a string) or listed ("peers" a list of dictionaries,
    // up to the first without "ip" text and "port" integer; an address that
    // is no dotted text is 0). from_group_tracker is never set here.
    std::vector<tracker_peer_t> peers;
    // "tracker_alias_url" up to the first missing one, at most
    // tracker_reply_aliases_max, as sent (UTF-8).
    std::vector<std::string> aliases;
    std::optional<std::int64_t> complete;
    std::optional<std::int64_t> incomplete;
    std::optional<std::int64_t> downloaded;
};

announce_reply_t read_announce_reply(const char* body, std::size_t length);

// How much of a UDP tracker reply its action needs arrived.
enum udp_reply_fill_enum : int {
    udp_reply_too_short = 0,  // connect under 16 bytes, announce under 12
    udp_reply_no_counts,      // announce of 12 to 19 bytes
    udp_reply_whole,
};

// A UDP tracker datagram (at least 8 bytes: action and transaction id).
struct udp_tracker_reply_t {
    std::uint32_t action = 0;
    std::uint32_t transaction_id = 0;
    udp_reply_fill_enum fill = udp_reply_whole;
    std::string error_text;                    // error: bytes 8 on, as sent
    std::uint64_t connection_id = 0;           // connect
    std::optional<std::uint32_t> external_ip;  // connect of 22 bytes or more; network order
    std::uint32_t interval = 0;                // announce: seconds
    std::uint32_t leechers = 0;
    std::uint32_t seeders = 0;
    std::vector<tracker_peer_t> peers;
};

// Actions of the published UDP tracker protocol.
constexpr std::uint32_t udp_action_connect = 0;
constexpr std::uint32_t udp_action_announce = 1;
constexpr std::uint32_t udp_action_error = 3;

// Nothing when the datagram is shorter than 8 bytes.
std::optional<udp_tracker_reply_t> read_udp_tracker_reply(const std::uint8_t* data, std::size_t size);

}  // namespace Core_TrackerClient
