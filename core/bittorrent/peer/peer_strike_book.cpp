#include "core/bittorrent/peer/peer_strike_book.h"

#include "core/common/byte_values.h"
#include "core/common/ip_address.h"
#include "core/common/time_helpers.h"
#include "core/common/xml_node.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace Core_BitTorrent {
namespace {

bool is_loopback(std::uint32_t ip) { return Core_Common::ip_to_bytes(ip)[0] == 127; }

bool known_id(const std::uint8_t* id) {
    return id != nullptr && std::any_of(id, id + 20, [](std::uint8_t b) { return b != 0; });
}

std::int64_t wall_seconds() { return Core_Common::to_unix_seconds(Core_Common::utc_now()); }

}  // namespace

bool PeerStrikeBook::same_sender(std::uint32_t ip_a, std::uint16_t port_a, const std::uint8_t* id_a,
                                 std::uint32_t ip_b, std::uint16_t port_b, const std::uint8_t* id_b) {
    if (ip_a != ip_b) return false;
    if (!is_loopback(ip_a)) return true;
    if (known_id(id_a) && known_id(id_b)) return std::memcmp(id_a, id_b, 20) == 0;
    return port_a != 0 && port_a == port_b;
}

std::vector<struck_sender_t>::iterator PeerStrikeBook::find(std::uint32_t ip, std::uint16_t port,
                                                            const std::uint8_t* peer_id) {
    return std::find_if(records_.begin(), records_.end(), [&](const struck_sender_t& r) {
        return same_sender(r.ip, r.port, r.peer_id, ip, port, peer_id);
    });
}

std::vector<struck_sender_t>::const_iterator PeerStrikeBook::find(std::uint32_t ip, std::uint16_t port,
                                                                  const std::uint8_t* peer_id) const {
    return std::find_if(records_.begin(), records_.end(), [&](const struck_sender_t& r) {
        return same_sender(r.ip, r.port, r.peer_id, ip, port, peer_id);
    });
}

std::uint16_t PeerStrikeBook::strike(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id,
                                     std::int64_t now) {
    auto it = find(ip, port, peer_id);
    if (it != records_.end() && it->expires_at <= now) it->strikes = 0;
    if (it == records_.end()) {
        if (records_.size() >= max_records) {
            // The record nearest its end goes first.
            records_.erase(std::min_element(records_.begin(), records_.end(),
                                            [](const struck_sender_t& a, const struck_sender_t& b) {
                                                return a.expires_at < b.expires_at;
                                            }));
        }
        struck_sender_t record;
        record.ip = ip;
        record.port = port;
        if (peer_id != nullptr) std::memcpy(record.peer_id, peer_id, 20);
        records_.push_back(record);
        it = records_.end() - 1;
    }
    if (it->port == 0) it->port = port;
    if (!known_id(it->peer_id) && peer_id != nullptr) std::memcpy(it->peer_id, peer_id, 20);
    if (it->strikes < 0xFFFF) ++it->strikes;
    it->expires_at = now + keep_ms;
    return it->strikes;
}

std::uint16_t PeerStrikeBook::strikes(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id,
                                      std::int64_t now) const {
    const auto it = find(ip, port, peer_id);
    return it == records_.end() || it->expires_at <= now ? 0 : it->strikes;
}

void PeerStrikeBook::note_departed(std::uint32_t serial, const peer_addr_t& addr, const std::uint8_t* peer_id) {
    if (departed(serial) != nullptr) return;
    if (departed_.size() >= max_departed) departed_.pop_front();
    departed_sender_t d;
    d.serial = serial;
    d.addr = addr;
    if (peer_id != nullptr) std::memcpy(d.peer_id, peer_id, 20);
    departed_.push_back(d);
}

const departed_sender_t* PeerStrikeBook::departed(std::uint32_t serial) const {
    const auto it = std::find_if(departed_.rbegin(), departed_.rend(),
                                 [serial](const departed_sender_t& d) { return d.serial == serial; });
    return it == departed_.rend() ? nullptr : &*it;
}

void PeerStrikeBook::expire(std::int64_t now) {
    records_.erase(std::remove_if(records_.begin(), records_.end(),
                                  [now](const struck_sender_t& r) { return r.expires_at <= now; }),
                   records_.end());
}

void PeerStrikeBook::load(const Core_Common::xml_node_t& list, std::int64_t now) {
    const std::int64_t wall = wall_seconds();
    for (const Core_Common::xml_node_t* child : list.children) {
        if (child->name != L"Strikes") continue;
        struck_sender_t r;
        child->get_attribute_ip(L"ip", r.ip);
        if (!Core_Common::xml_get_attribute_u16(*child, L"port", r.port)) r.port = 0;
        if (!Core_Common::xml_get_attribute_u16(*child, L"count", r.strikes) || r.strikes == 0) continue;
        std::uint64_t until = 0;
        if (!Core_Common::xml_get_uint64(*child, L"until", until)) continue;
        std::string id;
        if (child->get_attribute_ansi(L"peerid", id) && !Core_Common::hex_to_hash20(id, r.peer_id))
            std::memset(r.peer_id, 0, 20);
        // A file edited by hand (or a clock set back) never keeps an address
        // out for longer than a strike does.
        const std::int64_t left_s = static_cast<std::int64_t>(std::min<std::uint64_t>(until, INT64_MAX / 2)) - wall;
        if (r.ip == 0 || left_s <= 0) continue;
        // Bounded in seconds first: a far end times 1000 would overflow.
        r.expires_at = now + std::min(left_s, keep_ms / 1000) * 1000;
        auto it = find(r.ip, r.port, r.peer_id);
        if (it != records_.end()) {
            it->strikes = std::max(it->strikes, r.strikes);
            it->expires_at = std::max(it->expires_at, r.expires_at);
            continue;
        }
        if (records_.size() < max_records) records_.push_back(r);
    }
}

void PeerStrikeBook::save(Core_Common::xml_node_t& list, std::int64_t now) const {
    const std::int64_t wall = wall_seconds();
    for (const struck_sender_t& r : records_) {
        if (r.expires_at <= now || r.ip == 0) continue;
        Core_Common::xml_node_t* node = list.add_child(L"Strikes");
        node->set_attribute_ansi(L"ip", Core_Common::ip_to_string(r.ip));
        Core_Common::xml_set_attribute_u16(*node, L"port", r.port);
        if (known_id(r.peer_id)) {
            std::string id;
            Core_Common::hex_encode(id, std::string(reinterpret_cast<const char*>(r.peer_id), 20), false);
            node->set_attribute_ansi(L"peerid", id);
        }
        Core_Common::xml_set_attribute_u16(*node, L"count", r.strikes);
        Core_Common::xml_set_attribute_u64(*node, L"until",
                                           static_cast<std::uint64_t>(wall + (r.expires_at - now + 999) / 1000));
    }
}

}  // namespace Core_BitTorrent
