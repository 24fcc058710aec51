#pragma once
// The extension protocol on peer wire message 20: the extended handshake (a
// bencoded dictionary), metadata exchange (ut_metadata: a dictionary, for
// data followed by the raw bytes) and peer exchange (ut_pex). Readers check
// the layout and hand the values to the peer; writers compose the messages.
// GUI thread only.
#include "core/bittorrent/protocol/peer_message_connection.h"
#include "core/bittorrent/protocol/peer_message_handler.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Core_BitTorrent {

// Our local extended ids: what the remote side sends to.
enum extended_id_enum : std::uint8_t { ext_handshake = 0, ext_ut_metadata = 1, ext_ut_pex = 2 };

constexpr std::uint32_t metadata_piece_size = 16384;
// A ut_metadata body this long or longer closes (a piece and its dictionary).
constexpr std::uint32_t metadata_body_limit = 17409;
// A ut_pex body longer than this closes.
constexpr std::uint32_t pex_body_max = 512000;
// Peers read from one peer-exchange message (ut_pex "added" or an own-family
// list); the rest of the message is ignored. A body may list over 80,000;
// the peer-exchange convention lists at most 50 added peers in a message,
// and well-behaved clients keep to it (our own messages list up to 100: a
// peer of ours gets its first 50 read).
constexpr std::size_t pex_added_max = 50;
// The extended handshake's "reqq": the requests a peer may have queued here.
// A fast downloader keeps as many outstanding as it is told (Transmission
// tops them up about once a second), so 50 held it to under 1 MB/s and 500
// to about 8 MB/s; 2000 is what libtorrent announces. A queued request is a
// record of 12 bytes (the reads follow the upload rate), so a full queue
// costs a peer 24 KB. Peers that queue 50 or fewer see no difference.
constexpr std::int64_t extended_request_queue = 2000;

// Pieces of metadata of total_size bytes, and the length of piece n (0 when
// there is no such piece).
std::uint32_t metadata_piece_count(std::uint64_t total_size);
std::uint32_t metadata_piece_length(std::uint64_t total_size, std::uint32_t piece);

// The payload of message 20 (the extended id, then the body); false to close.
// Extended ids we do not know are ignored.
bool dispatch_extended_message(PeerMessageHandler& peer, const std::uint8_t* payload, std::uint32_t length);

// Readers of the three bodies; false when the layout is refused.
bool read_extended_handshake(const std::uint8_t* body, std::uint32_t length, extended_handshake_t& out);
bool read_metadata_message(const std::uint8_t* body, std::uint32_t length, metadata_message_t& out);
// Absent "added" or "added.f" mean empty (peers that only drop leave both
// out); flags that do not match the addresses are ignored. Addresses with an
// IPv4 or a port of 0 are left out.
bool read_pex_message(const std::uint8_t* body, std::uint32_t length, std::vector<pex_peer_t>& added);

// Message 20 with the remote side's extended id and a body.
void send_extended(PeerMessageConnection& connection, std::uint8_t their_id, const std::string& body);

// Our extended handshake, keys in ascending order. metadata_size 0 leaves
// "metadata_size" out (not known); "ut_pex" is offered only when the task
// may exchange peers (not private, exchange enabled). peer_ip: the remote
// IPv4 in network order ("yourip").
std::string encode_extended_handshake(std::uint16_t listen_port, const std::string& client_name,
                                      std::uint64_t metadata_size, std::uint32_t peer_ip, bool offer_pex);
void send_extended_handshake(PeerMessageConnection& connection, std::uint16_t listen_port,
                             const std::string& client_name, std::uint64_t metadata_size, std::uint32_t peer_ip,
                             bool offer_pex);

void send_metadata_request(PeerMessageConnection& connection, std::uint8_t their_id, std::uint32_t piece);
void send_metadata_piece(PeerMessageConnection& connection, std::uint8_t their_id, std::uint32_t piece,
                         std::uint64_t total_size, const std::uint8_t* bytes, std::uint32_t length);
void send_metadata_reject(PeerMessageConnection& connection, std::uint8_t their_id, std::uint32_t piece);

// {"added": 6 bytes per address, "added.f": a flags byte per address,
// "dropped": 6 bytes per address}. Flags: 0x01 encrypted, 0x02 seed.
std::string encode_pex_message(const std::vector<pex_peer_t>& added, const std::vector<pex_peer_t>& dropped);
void send_pex_message(PeerMessageConnection& connection, std::uint8_t their_id, const std::vector<pex_peer_t>& added,
                      const std::vector<pex_peer_t>& dropped);

}  // namespace Core_BitTorrent
