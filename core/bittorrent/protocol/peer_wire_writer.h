#pragma once
// The writers of the peer wire messages: the framing every outgoing message
// shares and the standard messages built on it. The extension and the own
// family's messages go out through send_peer_message too, so this stands
// below every message layer. GUI thread only.
#include "core/bittorrent/protocol/peer_message_connection.h"

#include <cstdint>

namespace Core_BitTorrent {

enum peer_message_id_enum : std::uint8_t {
    msg_choke = 0,
    msg_unchoke = 1,
    msg_interested = 2,
    msg_not_interested = 3,
    msg_have = 4,
    msg_bitfield = 5,
    msg_request = 6,
    msg_piece = 7,
    msg_cancel = 8,
    msg_port = 9,
    msg_extended = 20,
};

// Every message goes out as a 5-byte header (length, id), then part 1, then
// part 2, each empty part left out; every write but the last is deferred and
// the last carries the caller's defer flag.
void send_peer_message(std::uint32_t length1, std::uint32_t length2, PeerMessageConnection& connection,
                       std::uint8_t id, const void* part1, bool defer, const void* part2);

// A choke is queued without flushing, an unchoke flushed at once.
void send_choke(PeerMessageConnection& connection, bool choke);
void send_interested(PeerMessageConnection& connection, bool interested);
// Queued without flushing.
void send_have(PeerMessageConnection& connection, std::uint32_t index);
void send_bitfield(PeerMessageConnection& connection, const std::uint8_t* bits, std::uint32_t length);
void send_request(PeerMessageConnection& connection, std::uint32_t index, std::uint32_t begin,
                  std::uint32_t length);
void send_cancel(PeerMessageConnection& connection, std::uint32_t index, std::uint32_t begin,
                 std::uint32_t length);
// The block goes out from the caller's buffer.
void send_piece(PeerMessageConnection& connection, std::uint32_t index, std::uint32_t begin,
                const std::uint8_t* block, std::uint32_t length);
// A piece message with the index, a begin of 0 and no block: we do not have
// that piece. Only clients of our own family read it so; the peer object
// sends it to them alone.
void send_piece_refusal(PeerMessageConnection& connection, std::uint32_t index);

}  // namespace Core_BitTorrent
