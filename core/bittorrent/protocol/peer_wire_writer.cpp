/*
 * Writes the outgoing peer messages, all through send_peer_message, which puts the length and id
 * in front and hands the pieces to the connection in order. The other functions only lay out the
 * big-endian fields of their message and choose whether it is flushed. Nothing is kept between
 * calls, so deferred bytes wait in the connection's send buffer.
 */
#include "core/bittorrent/protocol/peer_wire_writer.h"

#include "core/common/byte_values.h"

namespace Core_BitTorrent {
namespace {

using Core_Common::write_be32;

}  // namespace

void send_peer_message(std::uint32_t length1, std::uint32_t length2, PeerMessageConnection& connection,
                       std::uint8_t id, const void* part1, bool defer, const void* part2) {
    std::uint8_t header[5];
    // The length counts the id byte but not itself: a request with its 12-byte body is written as
    // 13.
    write_be32(header, length1 + length2 + 1);
    header[4] = id;
    const bool more1 = length1 != 0, more2 = length2 != 0;
    // Only the last write may flush, so a message is not sent in fragments. For a piece, the
    // header and the 8-byte head are deferred and the block carries the caller's flag; with both
    // parts empty, the header itself carries it.
    connection.send(reinterpret_cast<const char*>(header), sizeof header, more1 || more2 ? true : defer);
    if (more1) connection.send(static_cast<const char*>(part1), length1, more2 ? true : defer);
    if (more2) connection.send(static_cast<const char*>(part2), length2, defer);
}

void send_choke(PeerMessageConnection& connection, bool choke) {
    send_peer_message(0, 0, connection, choke ? msg_choke : msg_unchoke, nullptr, choke, nullptr);
}

void send_interested(PeerMessageConnection& connection, bool interested) {
    send_peer_message(0, 0, connection, interested ? msg_interested : msg_not_interested, nullptr, false, nullptr);
}

void send_have(PeerMessageConnection& connection, std::uint32_t index) {
    std::uint8_t body[4];
    write_be32(body, index);
    // Deferred, so several of these can gather and leave with the next flushed write.
    send_peer_message(sizeof body, 0, connection, msg_have, body, true, nullptr);
}

void send_bitfield(PeerMessageConnection& connection, const std::uint8_t* bits, std::uint32_t length) {
    // The length should be at least 1: dispatch_peer_message, for one, closes on an empty
    // bitfield.
    send_peer_message(length, 0, connection, msg_bitfield, bits, false, nullptr);
}

namespace {

// Request and cancel share one layout and differ only in the id. A cancel has to repeat the three
// values of the request it withdraws.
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
    // The block is passed as part 2, so it need not be joined with the head in a new buffer. Its
    // length must not be 0: part 2 would be left out and the message would have the layout of a
    // refusal.
    send_peer_message(sizeof head, length, connection, msg_piece, head, false, block);
}

void send_piece_refusal(PeerMessageConnection& connection, std::uint32_t index) {
    std::uint8_t head[8];
    write_be32(head, index);
    write_be32(head + 4, 0);
    // The payload is exactly 8 bytes, the length by which dispatch_peer_message tells a refusal
    // from a block.
    send_peer_message(sizeof head, 0, connection, msg_piece, head, false, nullptr);
}

}  // namespace Core_BitTorrent
