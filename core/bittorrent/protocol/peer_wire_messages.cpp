/*
 * Cuts one message at a time out of the received bytes and routes it by id. frame_peer_message
 * checks the length field and passes id and payload to dispatch_peer_message, which checks the
 * payload size before it reads any field or calls the handler. Extension and family messages are
 * passed on to their own layers. A false from any of these comes back as -1, which closes the
 * connection.
 */
#include "core/bittorrent/protocol/peer_wire_messages.h"

#include "core/bittorrent/protocol/peer_extension_messages.h"
#include "core/bittorrent/protocol/peer_family_messages.h"
#include "core/common/byte_values.h"

namespace Core_BitTorrent {
namespace {

using Core_Common::read_be32;

}  // namespace

std::int32_t frame_peer_message(const char* data, std::uint32_t length, PeerMessageConnection& connection,
                                PeerMessageHandler& peer) {
    if (length < 4) return 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    const std::uint32_t size = read_be32(bytes);
    // Tested before completeness, so an oversized message is turned down from its first four bytes
    // instead of being waited for.
    if (size > peer_message_max_length) return -1;
    // Subtracting is fine because length is at least 4 here. A result of 0 consumes nothing: the
    // caller has to offer the same bytes again with more behind them.
    if (length - 4 < size) return 0;
    if (size == 0) return 4;  // keep-alive
    if (!dispatch_peer_message(peer, bytes[4], bytes + 5, size - 1, connection)) return -1;
    // The length field does not count its own four bytes. A request has size 13, so its payload is
    // 12 bytes and 17 are consumed.
    return static_cast<std::int32_t>(size + 4);
}

bool dispatch_peer_message(PeerMessageHandler& peer, std::uint8_t id, const std::uint8_t* payload,
                           std::uint32_t length, PeerMessageConnection& connection) {
    switch (id) {
    case msg_choke:
        return length == 0 && peer.on_choke();
    case msg_unchoke:
        return length == 0 && peer.on_unchoke();
    case msg_interested:
        return length == 0 && peer.on_interested();
    case msg_not_interested:
        return length == 0 && peer.on_not_interested();
    case msg_have:
        return length == 4 && peer.on_have(read_be32(payload));
    case msg_bitfield:
        return length >= 1 && peer.on_bitfield(payload, length);
    case msg_request:
        return length == 12 && peer.on_request(read_be32(payload), read_be32(payload + 4), read_be32(payload + 8));
    case msg_cancel:
        return length == 12 && peer.on_cancel(read_be32(payload), read_be32(payload + 4), read_be32(payload + 8));
    case msg_piece:
        if (length < 8) return false;
        // Index and begin with no block mean a refusal, and begin is not looked at. A block of
        // 16384 bytes arrives with length 16392.
        if (length == 8) return peer.on_piece_refused(read_be32(payload));
        return peer.on_block(read_be32(payload), read_be32(payload + 4), payload + 8, length - 8);
    case msg_port:
        // There is no DHT to tell; only its layout is checked.
        return !connection.get_capabilities().dht || length >= 2;
    case msg_extended:
        // A peer that did not announce the extension protocol has such messages ignored, not its
        // connection closed.
        if (!connection.get_capabilities().extension_protocol) return true;
        return length != 0 && dispatch_extended_message(peer, payload, length);
    default:
        break;
    }
    // An id outside the family ranges, such as 0xA5, closes the connection. A family id from
    // another client passes the first test and is then ignored with true.
    return is_family_message(id) && dispatch_family_message(peer, id, payload, length, connection);
}

}  // namespace Core_BitTorrent
