#pragma once
// The address record of one BitTorrent peer as the peer lists keep it, and
// where the address came from.
#include <cstdint>

namespace Core_BitTorrent {

enum peer_source_enum : std::uint8_t {
    peer_source_tracker_tcp = 0,   // "tkr_tcp"
    peer_source_tracker_udp = 1,   // "tkr_udp"
    peer_source_tracker_qm = 2,    // "tkr_qm"
    peer_source_tracker_qm_udp = 3,  // "tkr_qm_udp"
    peer_source_dht = 4,           // "dht"
    peer_source_pex = 5,           // "peer_exchg": ut_pex or own-family lists
    peer_source_passive = 6,       // "passive": an incoming connection
    peer_source_manual = 7,        // "manual"
    peer_source_history = 8,       // "history": the task's detail file
    peer_source_unknown = 9,       // "unkown"
};

// The display name of a source; any value beyond the list is "unkown".
const char* peer_source_name(std::uint8_t source);

// How the next outgoing connection to an address starts. The own family's
// trackers and the history mark addresses for long padding; an attempt
// closed before the remote handshake arrived marks its address for the
// other way. Encryption that is off is never started, nor is a required one
// left out.
enum peer_reach_enum : std::uint8_t {
    peer_reach_default = 0,       // as the options say
    peer_reach_long_padding = 1,  // encrypted with the own family's long padding
    peer_reach_plain = 2,         // plain
    peer_reach_encrypted = 3,     // encrypted with the standard padding every client reads
};

#pragma pack(push, 1)
struct peer_addr_t {
    std::uint32_t ip = 0;      // network byte order
    std::uint16_t port = 0;    // the peer's listening port; 0 while unknown
    std::uint8_t flags = 0;    // peer_reach_enum: how the next outgoing attempt starts
    std::uint32_t serial = 0;  // peer serial number
    std::uint16_t strikes = 0; // failed pieces made only of this peer's data
    std::uint8_t source = peer_source_unknown;
};

// The variant of the own family's peer lists: the record, then the peer id.
struct peer_addr_id_t {
    peer_addr_t addr;
    std::uint8_t peer_id[20] = {};
};
#pragma pack(pop)

static_assert(sizeof(peer_addr_t) == 14, "the address record is 14 bytes");
static_assert(sizeof(peer_addr_id_t) == 34, "the record with its peer id is 34 bytes");

// The next value of the process-wide serial counter.
std::uint32_t next_peer_serial();

// A record; serial -1 takes the next serial number.
peer_addr_t make_peer_addr(std::uint32_t ip, std::uint16_t port, std::uint8_t source, std::int64_t serial,
                           std::uint8_t flags);

// An address one can connect to: not 0.0.0.0 (nor anything in 0/8), not
// multicast, reserved or broadcast (224.0.0.0 and above), and a port that is
// not 0. Trackers, peer exchange and history files are all foreign input.
bool is_connectable_peer_address(std::uint32_t ip, std::uint16_t port);

// Whether the address is on 127.0.0.0/8, which every program of the
// machine shares.
bool is_loopback_address(std::uint32_t ip);
// A peer's address as one number: the address, and on loopback its port
// too (elsewhere the address alone tells a host).
std::uint64_t peer_identity_key(std::uint32_t ip, std::uint16_t port);

}  // namespace Core_BitTorrent
