#include "core/bittorrent/peer/peer_strike_book.h"

#include "core/bittorrent/peer/kept_address_record.h"
#include "core/common/byte_values.h"
#include "core/common/ip_address.h"
#include "core/common/xml_node.h"

#include <algorithm>
#include <cstring>

namespace Core_BitTorrent {
namespace {

bool is_loopback(std::uint32_t ip) { return Core_Common::ip_to_bytes(ip)[0] == 127; }

bool known_id(const std::uint8_t* id) { return id != nullptr && !Core_Common::all_zero({id, 20}); }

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
    for (const Core_Common::xml_node_t* child : list.children) {
        if (child->name != L"Strikes") continue;
        kept_address_t kept;
        // A file edited by hand (or a clock set back) never keeps an address
        // out for longer than a strike does.
        if (!read_kept_address(*child, keep_ms, kept) || kept.strikes == 0) continue;
        struck_sender_t r;
        r.ip = kept.ip;
        r.port = kept.port;
        std::memcpy(r.peer_id, kept.peer_id, 20);
        r.strikes = kept.strikes;
        r.expires_at = now + kept.left_ms;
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
    for (const struck_sender_t& r : records_) {
        if (r.expires_at <= now || r.ip == 0) continue;
        write_kept_address(list, L"Strikes", r.ip, r.port, known_id(r.peer_id) ? r.peer_id : nullptr, r.strikes,
                           r.expires_at - now);
    }
}

}  // namespace Core_BitTorrent
