#pragma once
// The peer wire message layer after the handshake: framing (a 4-byte
// big-endian length, then the message id and its payload) and the dispatch
// of each message to the peer with its layout checked; the standard, the
// extension and the own family's messages all arrive here. Everything the
// remote side sends is hostile input: a length over the limit, a payload of
// the wrong size or an id we do not know closes the connection instead of
// being guessed at. GUI thread only.
#include "core/bittorrent/protocol/peer_message_connection.h"
#include "core/bittorrent/protocol/peer_message_handler.h"
#include "core/bittorrent/protocol/peer_wire_writer.h"

#include <cstdint>

namespace Core_BitTorrent {

// The largest length field taken; one more closes.
constexpr std::uint32_t peer_message_max_length = 0x40000;

// At most one message of data[0, length): the bytes consumed (0 while the
// message is incomplete), or -1 to close the connection.
std::int32_t frame_peer_message(const char* data, std::uint32_t length, PeerMessageConnection& connection,
                                PeerMessageHandler& peer);
// One message whose id and payload were framed; false to close.
bool dispatch_peer_message(PeerMessageHandler& peer, std::uint8_t id, const std::uint8_t* payload,
                           std::uint32_t length, PeerMessageConnection& connection);

}  // namespace Core_BitTorrent
