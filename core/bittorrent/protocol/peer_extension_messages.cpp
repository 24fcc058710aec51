/*
 * Translates between extension message bodies and plain structures. Incoming payloads enter
 * through dispatch_extended_message, which picks a reader by the leading id and passes the result
 * to the peer; a false from either side travels back as the signal to close. Outgoing messages are
 * built as bencoded dictionaries and leave through send_peer_message, with the remote side's id in
 * front of the body.
 */
#include "core/bittorrent/protocol/peer_extension_messages.h"

#include "core/bittorrent/protocol/peer_wire_writer.h"
#include "core/common/bencode.h"
#include "core/common/byte_values.h"
#include "core/common/ip_address.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

namespace Core_BitTorrent {
namespace {

using Core_Common::bencode_dict;
using Core_Common::bencode_int;
using Core_Common::bencode_string;

// Every body must be one bencoded dictionary.
bool parse_dictionary(const std::uint8_t* body, std::uint32_t length, Core_Common::bencode_tree_t& tree) {
    // The length is tested first so that an empty body is never read; the 'd' turns away bencoded
    // integers, strings and lists.
    if (length == 0 || body[0] != 'd') return false;
    return tree.parse(reinterpret_cast<const char*>(body), length);
}

// An integer within [low, high], else false.
bool get_ranged(const Core_Common::bencode_tree_t& tree, const std::string& key, std::int64_t low,
                std::int64_t high, std::int64_t& out) {
    std::int64_t value = 0;
    // On failure out keeps its old value, so a caller that reuses one variable must go by the
    // result.
    if (!tree.get_int64(key, value) || value < low || value > high) return false;
    out = value;
    return true;
}

std::uint8_t extension_id(const Core_Common::bencode_tree_t& tree, const std::string& key) {
    std::int64_t id = 0;
    // 0 stands for a missing or out-of-range id; MetadataExchange::start refuses to ask a peer
    // whose id is 0.
    return get_ranged(tree, key, 1, 255, id) ? static_cast<std::uint8_t>(id) : 0;
}

std::string compact_addresses(const std::vector<pex_peer_t>& peers) {
    std::string out;
    out.reserve(peers.size() * 6);
    // Each peer takes 6 bytes, the address and then the port with its high byte first: port 6881
    // becomes 1A E1.
    for (const pex_peer_t& p : peers) out += Core_Common::ip_to_bytes(p.ip) + Core_Common::be16_string(p.port);
    return out;
}

std::string metadata_dictionary(metadata_msg_type_enum type, std::uint32_t piece, const std::uint64_t* total_size) {
    std::map<std::string, std::string> dict{{"msg_type", bencode_int(type)}, {"piece", bencode_int(piece)}};
    if (total_size) dict["total_size"] = bencode_int(static_cast<std::int64_t>(*total_size));
    return bencode_dict(dict);
}

}  // namespace

std::uint32_t metadata_piece_count(std::uint64_t total_size) {
    if (total_size == 0) return 0;
    // Rounds up: 16384 bytes give 1 piece, 16385 give 2. Zero is handled above because the
    // unsigned subtraction would wrap.
    return static_cast<std::uint32_t>((total_size - 1) / metadata_piece_size + 1);
}

std::uint32_t metadata_piece_length(std::uint64_t total_size, std::uint32_t piece) {
    if (piece >= metadata_piece_count(total_size)) return 0;
    // The check above ensures the piece starts before the end, so this cannot wrap; widening piece
    // first keeps the product in 64 bits.
    const std::uint64_t rest = total_size - std::uint64_t{piece} * metadata_piece_size;
    return static_cast<std::uint32_t>(rest < metadata_piece_size ? rest : metadata_piece_size);
}

bool dispatch_extended_message(PeerMessageHandler& peer, const std::uint8_t* payload, std::uint32_t length) {
    if (length == 0) return false;
    const std::uint8_t* body = payload + 1;
    const std::uint32_t body_length = length - 1;
    switch (payload[0]) {
    case ext_handshake: {
        extended_handshake_t handshake;
        // The handler runs only when the reader succeeded, so it never sees a half-filled
        // structure.
        return read_extended_handshake(body, body_length, handshake) && peer.on_extended_handshake(handshake);
    }
    case ext_ut_metadata: {
        metadata_message_t message;
        return read_metadata_message(body, body_length, message) && peer.on_metadata_message(message);
    }
    case ext_ut_pex: {
        std::vector<pex_peer_t> added;
        return read_pex_message(body, body_length, added) && peer.on_pex_message(added);
    }
    default:
        // True keeps the connection open for an id we did not offer.
        return true;
    }
}

bool read_extended_handshake(const std::uint8_t* body, std::uint32_t length, extended_handshake_t& out) {
    Core_Common::bencode_tree_t tree;
    if (!parse_dictionary(body, length, tree)) return false;
    // Clears leftovers from an earlier use. From here on a missing or out-of-range value only
    // leaves its field unset; it does not refuse the handshake.
    out = extended_handshake_t{};
    std::int64_t value = 0;
    if (get_ranged(tree, "p", 1, 65535, value)) {
        out.has_listen_port = true;
        out.listen_port = static_cast<std::uint16_t>(value);
    }
    std::string your_ip;
    // Only a 4-byte IPv4 address is taken; the bytes are copied unchanged and so stay in network
    // order.
    if (tree.get_string("yourip", your_ip) && your_ip.size() == 4) {
        out.has_your_ip = true;
        std::memcpy(&out.your_ip, your_ip.data(), 4);
    }
    if (get_ranged(tree, "metadata_size", 1, std::numeric_limits<std::int64_t>::max(), value)) {
        out.has_metadata_size = true;
        out.metadata_size = static_cast<std::uint64_t>(value);
    }
    if (get_ranged(tree, "reqq", 1, std::numeric_limits<std::uint32_t>::max(), value)) {
        out.has_request_queue = true;
        out.request_queue = static_cast<std::uint32_t>(value);
    }
    out.ut_metadata_id = extension_id(tree, "m-ut_metadata");
    out.ut_pex_id = extension_id(tree, "m-ut_pex");
    return true;
}

bool read_metadata_message(const std::uint8_t* body, std::uint32_t length, metadata_message_t& out) {
    // The longest accepted body is 17408 bytes, which leaves 1024 for the dictionary beside a full
    // piece of 16384.
    if (length >= metadata_body_limit) return false;
    Core_Common::bencode_tree_t tree;
    if (!parse_dictionary(body, length, tree)) return false;
    std::int64_t type = 0, piece = 0, total = 0;
    if (!get_ranged(tree, "msg_type", metadata_request, metadata_reject, type)) return false;
    if (!get_ranged(tree, "piece", 0, std::numeric_limits<std::uint32_t>::max(), piece)) return false;
    out = metadata_message_t{};
    out.msg_type = static_cast<metadata_msg_type_enum>(type);
    out.piece = static_cast<std::uint32_t>(piece);
    // Only data messages must state total_size; for requests and rejects the data fields keep
    // their defaults.
    if (out.msg_type == metadata_data) {
        if (!get_ranged(tree, "total_size", 0, std::numeric_limits<std::int64_t>::max(), total)) return false;
        out.total_size = static_cast<std::uint64_t>(total);
        // The raw piece starts where the dictionary ends: a 16430-byte body with a 46-byte
        // dictionary leaves 16384. The minimum keeps the subtraction below from wrapping.
        const std::size_t end = std::min<std::size_t>(tree.end_offset(), length);
        // Points into the caller's body without copying, so the message must be used while that
        // buffer lives.
        out.data = body + end;
        out.data_length = static_cast<std::uint32_t>(length - end);
    }
    return true;
}

bool read_pex_message(const std::uint8_t* body, std::uint32_t length, std::vector<pex_peer_t>& added) {
    if (length > pex_body_max) return false;
    Core_Common::bencode_tree_t tree;
    if (!parse_dictionary(body, length, tree)) return false;
    std::string addresses, flags;
    tree.get_string("added", addresses);
    tree.get_string("added.f", flags);
    // A trailing partial entry is dropped: 20 bytes give 3 addresses.
    const std::size_t count = addresses.size() / 6;
    // Flags are matched to addresses by index, so with any other count they could belong to the
    // wrong peer and all are read as 0.
    const bool use_flags = flags.size() == count;
    added.clear();
    // The cap counts kept peers, so skipped zero entries do not use it up.
    for (std::size_t i = 0; i < count && added.size() < pex_added_max; ++i) {
        const auto* entry = reinterpret_cast<const std::uint8_t*>(addresses.data()) + i * 6;
        pex_peer_t peer;
        std::memcpy(&peer.ip, entry, 4);
        peer.port = static_cast<std::uint16_t>(entry[4] << 8 | entry[5]);
        peer.flags = use_flags ? static_cast<std::uint8_t>(flags[i]) : 0;
        if (peer.ip != 0 && peer.port != 0) added.push_back(peer);
    }
    return true;
}

void send_extended(PeerMessageConnection& connection, std::uint8_t their_id, const std::string& body) {
    // The id is sent as a one-byte head, ahead of the body.
    send_peer_message(1, static_cast<std::uint32_t>(body.size()), connection, msg_extended, &their_id, false,
                      body.data());
}

std::string encode_extended_handshake(std::uint16_t listen_port, const std::string& client_name,
                                      std::uint64_t metadata_size, std::uint32_t peer_ip, bool offer_pex) {
    // These are the ids dispatch_extended_message switches on; the remote side must use them when
    // it sends to us.
    std::map<std::string, std::string> m{{"ut_metadata", bencode_int(ext_ut_metadata)}};
    if (offer_pex) m["ut_pex"] = bencode_int(ext_ut_pex);
    // std::map keeps the keys sorted, as bencoded dictionaries require, even for those added
    // later.
    std::map<std::string, std::string> dict{
        {"e", bencode_int(0)},
        {"m", bencode_dict(m)},
        {"reqq", bencode_int(extended_request_queue)},
        {"v", bencode_string(client_name)},
        {"yourip", bencode_string(Core_Common::ip_to_bytes(peer_ip))},
    };
    if (listen_port != 0) dict["p"] = bencode_int(listen_port);
    if (metadata_size != 0) dict["metadata_size"] = bencode_int(static_cast<std::int64_t>(metadata_size));
    return bencode_dict(dict);
}

void send_extended_handshake(PeerMessageConnection& connection, std::uint16_t listen_port,
                             const std::string& client_name, std::uint64_t metadata_size, std::uint32_t peer_ip,
                             bool offer_pex) {
    // The handshake uses the fixed id 0, since the other ids are only learned from it.
    send_extended(connection, ext_handshake,
                  encode_extended_handshake(listen_port, client_name, metadata_size, peer_ip, offer_pex));
}

void send_metadata_request(PeerMessageConnection& connection, std::uint8_t their_id, std::uint32_t piece) {
    send_extended(connection, their_id, metadata_dictionary(metadata_request, piece, nullptr));
}

void send_metadata_piece(PeerMessageConnection& connection, std::uint8_t their_id, std::uint32_t piece,
                         std::uint64_t total_size, const std::uint8_t* bytes, std::uint32_t length) {
    // The id and dictionary form the head and the piece bytes follow as the body, so the piece is
    // not copied into a string here. The bytes stay outside the dictionary, where
    // read_metadata_message looks for them.
    std::string head(1, static_cast<char>(their_id));
    head += metadata_dictionary(metadata_data, piece, &total_size);
    send_peer_message(static_cast<std::uint32_t>(head.size()), length, connection, msg_extended, head.data(), false,
                      bytes);
}

void send_metadata_reject(PeerMessageConnection& connection, std::uint8_t their_id, std::uint32_t piece) {
    send_extended(connection, their_id, metadata_dictionary(metadata_reject, piece, nullptr));
}

std::string encode_pex_message(const std::vector<pex_peer_t>& added, const std::vector<pex_peer_t>& dropped) {
    std::string flags;
    // One byte per added peer in the same order, so the count matches the addresses, as
    // read_pex_message demands before using flags.
    for (const pex_peer_t& p : added) flags += static_cast<char>(p.flags);
    return bencode_dict({{"added", bencode_string(compact_addresses(added))},
                         {"added.f", bencode_string(flags)},
                         {"dropped", bencode_string(compact_addresses(dropped))}});
}

void send_pex_message(PeerMessageConnection& connection, std::uint8_t their_id, const std::vector<pex_peer_t>& added,
                      const std::vector<pex_peer_t>& dropped) {
    send_extended(connection, their_id, encode_pex_message(added, dropped));
}

}  // namespace Core_BitTorrent
