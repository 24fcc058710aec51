/*
 * Splits the incoming byte stream into peer messages, hands them to the peer object, and writes
 * outgoing ones. On the way in, framing waits for a whole message, the dispatcher checks the
 * payload against its id, and a false from there or from the handler comes back as -1. On the way
 * out, the small writers lay out a body and pass it to one common writer, which adds the header
 * and decides which writes are deferred.
 */
#include "core/bittorrent/peer_wire_messages.h"

#include "core/bittorrent/peer_extension_messages.h"
#include "core/bittorrent/peer_family_messages.h"
#include "core/common/byte_values.h"

namespace Core_BitTorrent {
namespace {

using Core_Common::read_be32;
using Core_Common::write_be32;

}  // namespace

// One call handles one message, so a buffer holding several needs a call for each. A request has a
// length field of 13 and consumes 17 bytes.
std::int32_t frame_peer_message(const char* data, std::uint32_t length, PeerMessageConnection& connection,
                                PeerMessageHandler& peer) {
    if (length < 4) return 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    const std::uint32_t size = read_be32(bytes);
    // Tested before the wait for more data, so an oversized length is refused from its first four
    // bytes.
    if (size > peer_message_max_length) return -1;
    if (length - 4 < size) return 0;
    // No id byte follows here; going on would read past the message and make size - 1 wrap.
    if (size == 0) return 4;  // keep-alive
    if (!dispatch_peer_message(peer, bytes[4], bytes + 5, size - 1, connection)) return -1;
    return static_cast<std::int32_t>(size + 4);
}

bool dispatch_peer_message(PeerMessageHandler& peer, std::uint8_t id, const std::uint8_t* payload,
                           std::uint32_t length, PeerMessageConnection& connection) {
    // The size tests stand before the handler calls, so short-circuiting keeps read_be32 from
    // reading past a short payload.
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
        // Exactly 8 bytes are an index and a begin with no block, which is taken as a refusal; the
        // begin is ignored.
        if (length == 8) return peer.on_piece_refused(read_be32(payload));
        return peer.on_block(read_be32(payload), read_be32(payload + 4), payload + 8, length - 8);
    case msg_port:
        // There is no DHT to tell; only its layout is checked.
        return !connection.get_capabilities().dht || length >= 2;
    case msg_extended:
        // A peer that didn't announce extensions has the message skipped, not the connection
        // closed.
        if (!connection.get_capabilities().extension_protocol) return true;
        return length != 0 && dispatch_extended_message(peer, payload, length);
    default:
        break;
    }
    return is_family_message(id) && dispatch_family_message(peer, id, payload, length, connection);
}

void send_peer_message(std::uint32_t length1, std::uint32_t length2, PeerMessageConnection& connection,
                       std::uint8_t id, const void* part1, bool defer, const void* part2) {
    std::uint8_t header[5];
    // The length field counts the id byte: a piece with 16384 bytes of block gives 8 + 16384 + 1 =
    // 16393.
    write_be32(header, length1 + length2 + 1);
    header[4] = id;
    const bool more1 = length1 != 0, more2 = length2 != 0;
    // A write is deferred as long as another part follows, so that header and body leave together;
    // only the last obeys the caller.
    connection.send(reinterpret_cast<const char*>(header), sizeof header, more1 || more2 ? true : defer);
    if (more1) connection.send(static_cast<const char*>(part1), length1, more2 ? true : defer);
    if (more2) connection.send(static_cast<const char*>(part2), length2, defer);
}

void send_choke(PeerMessageConnection& connection, bool choke) {
    // The choke value also serves as the defer flag, so a choke waits for the next flushed write.
    send_peer_message(0, 0, connection, choke ? msg_choke : msg_unchoke, nullptr, choke, nullptr);
}

void send_interested(PeerMessageConnection& connection, bool interested) {
    send_peer_message(0, 0, connection, interested ? msg_interested : msg_not_interested, nullptr, false, nullptr);
}

void send_have(PeerMessageConnection& connection, std::uint32_t index) {
    std::uint8_t body[4];
    write_be32(body, index);
    send_peer_message(sizeof body, 0, connection, msg_have, body, true, nullptr);
}

void send_bitfield(PeerMessageConnection& connection, const std::uint8_t* bits, std::uint32_t length) {
    send_peer_message(length, 0, connection, msg_bitfield, bits, false, nullptr);
}

namespace {

void send_block_range(PeerMessageConnection& connection, std::uint8_t id, std::uint32_t index, std::uint32_t begin,
                      std::uint32_t length) {
    std::uint8_t body[12];
    write_be32(body, index);
    write_be32(body + 4, begin);
    write_be32(body + 8, length);
    send_peer_message(sizeof body, 0, connection, id, body, false, nullptr);
}

}  // namespace

void send_request(PeerMessageConnection& connection, std::uint32_t index, std::uint32_t begin,
                  std::uint32_t length) {
    send_block_range(connection, msg_request, index, begin, length);
}

void send_cancel(PeerMessageConnection& connection, std::uint32_t index, std::uint32_t begin,
                 std::uint32_t length) {
    send_block_range(connection, msg_cancel, index, begin, length);
}

void send_piece(PeerMessageConnection& connection, std::uint32_t index, std::uint32_t begin,
                const std::uint8_t* block, std::uint32_t length) {
    std::uint8_t head[8];
    write_be32(head, index);
    write_be32(head + 4, begin);
    // With a length of 0 this would be the same 8-byte payload that the dispatcher reads as a
    // refusal.
    send_peer_message(sizeof head, length, connection, msg_piece, head, false, block);
}

void send_piece_refusal(PeerMessageConnection& connection, std::uint32_t index) {
    std::uint8_t head[8];
    write_be32(head, index);
    // Written out because the array starts uninitialised and all 8 bytes are sent.
    write_be32(head + 4, 0);
    send_peer_message(sizeof head, 0, connection, msg_piece, head, false, nullptr);
}

}  // namespace Core_BitTorrent
