/*
 * Turns the bytes of a tracker's answer into plain records without touching a tier or a task. An
 * HTTP body is parsed as bencode and sorted into empty, undecodable, refused or good. A UDP
 * datagram is read by its action, with a fill mark telling how far it reached. Both paths hand
 * compact peer bytes to decode_compact_peers, which together with the list reader keeps to one
 * peer limit.
 */
#include "core/services/tracker_reply.h"

#include "core/common/bencode.h"
#include "core/common/byte_values.h"
#include "core/common/ip_address.h"

#include <algorithm>
#include <cstring>

namespace Core_TrackerClient {

namespace {

std::optional<std::int64_t> integer_at(const Core_Common::bencode_tree_t& tree, const std::string& key) {
    std::int64_t value = 0;
    if (!tree.get_int64(key, value)) return std::nullopt;
    return value;
}

void read_listed_peers(const Core_Common::bencode_tree_t& tree, std::vector<tracker_peer_t>& peers) {
    for (int i = 0; peers.size() < tracker_reply_peers_max; ++i) {
        const std::string base = "peers-" + std::to_string(i);
        std::string ip;
        std::int64_t port = 0;
        // The tree is addressed by index, so the first entry lacking either value ends the list
        // and later entries are not looked at.
        if (!tree.get_string(base + "-ip", ip) || !tree.get_int64(base + "-port", port)) break;
        tracker_peer_t peer;
        peer.ip = Core_Common::ip_from_string(ip);
        peer.port = static_cast<std::uint16_t>(port);
        peers.push_back(peer);
    }
}

}  // namespace

void decode_compact_peers(const std::uint8_t* data, std::size_t size, std::vector<tracker_peer_t>& peers) {
    // Testing at + 6 against the size keeps the read inside the data: 20 bytes give three peers
    // and the last two bytes are left.
    for (std::size_t at = 0; at + 6 <= size && peers.size() < tracker_reply_peers_max; at += 6) {
        tracker_peer_t peer;
        std::memcpy(&peer.ip, data + at, 4);
        // The high byte comes first: 0x1A 0xE1 becomes 0x1AE1, port 6881. The address above is
        // copied as it stands and so stays in network order.
        peer.port = static_cast<std::uint16_t>((data[at + 4] << 8) | data[at + 5]);
        peers.push_back(peer);
    }
}

announce_reply_t read_announce_reply(const char* body, std::size_t length) {
    announce_reply_t reply;
    if (length == 0) return reply;
    Core_Common::bencode_tree_t tree;
    if (!tree.parse(body, length)) {
        reply.kind = announce_reply_undecodable;
        const bool printable = length <= 20 && std::all_of(body, body + length, [](char c) {
                                   const unsigned char u = static_cast<unsigned char>(c);
                                   return u >= 0x20 && u <= 0x7E;
                               });
        if (printable) reply.shown_body.assign(body, length);
        return reply;
    }
    // Read before the refusal test, so that a refused reply carries its warning too.
    tree.get_string("warning message", reply.warning);
    if (tree.get_string("failure reason", reply.failure_reason)) {
        reply.kind = announce_reply_refused;
        return reply;
    }
    reply.kind = announce_reply_good;
    reply.interval = integer_at(tree, "interval");
    reply.min_interval = integer_at(tree, "min interval");
    std::string compact;
    // get_string fails when "peers" is a list, which sends that form to read_listed_peers.
    if (tree.get_string("peers", compact)) {
        decode_compact_peers(reinterpret_cast<const std::uint8_t*>(compact.data()), compact.size(), reply.peers);
    } else {
        read_listed_peers(tree, reply.peers);
    }
    for (int i = 0; i < tracker_reply_aliases_max; ++i) {
        std::string alias;
        if (!tree.get_string("tracker_alias_url-" + std::to_string(i), alias)) break;
        reply.aliases.push_back(std::move(alias));
    }
    reply.complete = integer_at(tree, "complete");
    reply.incomplete = integer_at(tree, "incomplete");
    reply.downloaded = integer_at(tree, "downloaded");
    return reply;
}

std::optional<udp_tracker_reply_t> read_udp_tracker_reply(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return std::nullopt;
    udp_tracker_reply_t reply;
    reply.action = Core_Common::read_be32(data);
    reply.transaction_id = Core_Common::read_be32(data + 4);
    switch (reply.action) {
        case udp_action_error:
            // A datagram of exactly 8 bytes gives an empty text.
            reply.error_text.assign(reinterpret_cast<const char*>(data) + 8, size - 8);
            break;
        case udp_action_connect:
            if (size < 16) {
                // The action and transaction id are already set, so the caller can still match a
                // short reply to its request.
                reply.fill = udp_reply_too_short;
                break;
            }
            reply.connection_id = Core_Common::read_be64(data + 8);
            if (size >= 22) {
                std::uint32_t external = 0;
                std::memcpy(&external, data + 16, 4);
                reply.external_ip = external;
            }
            break;
        case udp_action_announce:
            if (size < 12) {
                reply.fill = udp_reply_too_short;
                break;
            }
            reply.interval = Core_Common::read_be32(data + 8);
            if (size < 20) {
                // The interval read above stays valid here; the counts stay 0 and the peer list
                // empty.
                reply.fill = udp_reply_no_counts;
                break;
            }
            reply.leechers = Core_Common::read_be32(data + 12);
            reply.seeders = Core_Common::read_be32(data + 16);
            decode_compact_peers(data + 20, size - 20, reply.peers);
            break;
        default:
            // An unknown action is still returned, with just its two header fields filled and the
            // fill mark at whole.
            break;
    }
    return reply;
}

}  // namespace Core_TrackerClient
