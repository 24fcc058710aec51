#pragma once
// The peer wire message layer after the handshake: framing (a 4-byte
// big-endian length, then the message id and its payload), the dispatch of
// each message to the peer with its layout checked, and the writers of the
// standard messages. Everything the remote side sends is hostile input: a
// length over the limit, a payload of the wrong size or an id we do not know
// closes the connection instead of being guessed at. GUI thread only.
#include "core/bittorrent/peer_message_connection.h"
#include "core/bittorrent/peer_message_handler.h"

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

// The largest length field taken; one more closes.
constexpr std::uint32_t peer_message_max_length = 0x40000;

// At most one message of data[0, length): the bytes consumed (0 while the
// message is incomplete), or -1 to close the connection.
std::int32_t frame_peer_message(const char* data, std::uint32_t length, PeerMessageConnection& connection,
                                PeerMessageHandler& peer);
// One message whose id and payload were framed; false to close.
bool dispatch_peer_message(PeerMessageHandler& peer, std::uint8_t id, const std::uint8_t* payload,
                           std::uint32_t length, PeerMessageConnection& connection);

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
