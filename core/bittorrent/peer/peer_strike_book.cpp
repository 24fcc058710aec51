/*
 * Keeps strike records in a flat vector and finds them through a hash map from an identity key to
 * a position in that vector. Strikes, queries and loads build the key the same way, so they agree
 * on who a sender is. Removing or reordering records shifts positions, so such a change is
 * followed by a rebuild of the map. The caller supplies the current time, and queries and saves
 * treat a record whose end has been reached as absent. Departed senders sit in a separate bounded
 * queue.
 */
#include "core/bittorrent/peer/peer_strike_book.h"

#include "core/bittorrent/peer/kept_address_record.h"
#include "core/common/byte_values.h"
#include "core/common/ip_address.h"
#include "core/common/xml_node.h"

#include <algorithm>
#include <cstring>

namespace Core_BitTorrent {
namespace {

// A null pointer and twenty zero bytes both mean an unknown id; zeros are what a record holds when
// no id was given.
bool known_id(const std::uint8_t* id) { return id != nullptr && !Core_Common::all_zero({id, 20}); }

bool ends_later(const struck_sender_t& a, const struck_sender_t& b) { return a.expires_at > b.expires_at; }

}  // namespace

bool PeerStrikeBook::same_sender(std::uint32_t ip_a, std::uint16_t port_a, const std::uint8_t* id_a,
                                 std::uint32_t ip_b, std::uint16_t port_b, const std::uint8_t* id_b) {
    if (ip_a != ip_b) return false;
    if (!is_loopback_address(ip_a)) return true;
    // One known port against an unknown one is a mismatch: 6881 and 0 are two senders, even with
    // equal ids.
    if (port_a != 0 || port_b != 0) return port_a == port_b;
    return known_id(id_a) && known_id(id_b) && std::memcmp(id_a, id_b, 20) == 0;
}

// Equal non-empty keys mean the same sender under same_sender. A key is 4 bytes long off loopback,
// 7 with a port and 25 with an id, so the three forms can't collide.
std::string PeerStrikeBook::identity(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id) {
    std::string key(reinterpret_cast<const char*>(&ip), 4);
    if (!is_loopback_address(ip)) return key;
    if (port != 0) return key + 'p' + std::string(reinterpret_cast<const char*>(&port), 2);
    if (!known_id(peer_id)) return {};
    return key + 'i' + std::string(reinterpret_cast<const char*>(peer_id), 20);
}

struck_sender_t* PeerStrikeBook::find(const std::string& key) {
    return const_cast<struck_sender_t*>(static_cast<const PeerStrikeBook*>(this)->find(key));
}

const struck_sender_t* PeerStrikeBook::find(const std::string& key) const {
    if (key.empty()) return nullptr;
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    ++records_visited_;
    // Points into the vector, so it is good only until records are added or removed.
    return &records_[it->second];
}

void PeerStrikeBook::reindex() {
    index_.clear();
    for (std::size_t i = 0; i < records_.size(); ++i)
        index_[identity(records_[i].ip, records_[i].port, records_[i].peer_id)] = i;
    records_visited_ += records_.size();
}

std::uint16_t PeerStrikeBook::strike(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id,
                                     std::uint16_t had, std::int64_t now) {
    const std::string key = identity(ip, port, peer_id);
    // Without a key there is nothing to store; the connection's own count goes up instead and
    // stops at 65535 rather than wrapping to 0.
    if (key.empty()) return had < 0xFFFF ? static_cast<std::uint16_t>(had + 1) : had;
    struck_sender_t* record = find(key);
    // An ended record is reused in place: its count restarts, so this strike makes it 1.
    if (record != nullptr && record->expires_at <= now) record->strikes = 0;
    if (record == nullptr) {
        if (records_.size() >= max_records) {
            // The record nearest its end goes first.
            records_visited_ += records_.size();
            records_.erase(std::min_element(records_.begin(), records_.end(),
                                            [](const struck_sender_t& a, const struck_sender_t& b) {
                                                return a.expires_at < b.expires_at;
                                            }));
            // The erase moved later records down, so the map must be right before the new position
            // is entered.
            reindex();
        }
        struck_sender_t fresh;
        fresh.ip = ip;
        fresh.port = port;
        if (known_id(peer_id)) std::memcpy(fresh.peer_id, peer_id, 20);
        index_[key] = records_.size();
        records_.push_back(fresh);
        record = &records_.back();
    }
    if (record->strikes < 0xFFFF) ++record->strikes;
    record->expires_at = now + keep_ms;
    return record->strikes;
}

std::uint16_t PeerStrikeBook::strikes(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id,
                                      std::int64_t now) const {
    const struck_sender_t* record = find(identity(ip, port, peer_id));
    // An ended record reads as 0 but stays stored until it is struck again, evicted or expired.
    return record == nullptr || record->expires_at <= now ? 0 : record->strikes;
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
    // Searched from the newest end, where a recent departure is found soonest. The pointer lasts
    // until that entry is pushed out of the queue.
    const auto it = std::find_if(departed_.rbegin(), departed_.rend(),
                                 [serial](const departed_sender_t& d) { return d.serial == serial; });
    return it == departed_.rend() ? nullptr : &*it;
}

void PeerStrikeBook::expire(std::int64_t now) {
    const std::size_t before = records_.size();
    records_.erase(std::remove_if(records_.begin(), records_.end(),
                                  [now](const struck_sender_t& r) { return r.expires_at <= now; }),
                   records_.end());
    if (records_.size() != before) reindex();
}

void PeerStrikeBook::load(const Core_Common::xml_node_t& list, std::int64_t now) {
    for (const Core_Common::xml_node_t* child : list.children) {
        if (child->name != L"Strikes") continue;
        kept_address_t kept;
        // A file edited by hand (or a clock set back) never keeps an address
        // out for longer than a strike does.
        if (!read_kept_address(*child, keep_ms, kept) || kept.strikes == 0) continue;
        const std::string key = identity(kept.ip, kept.port, kept.peer_id);
        if (key.empty()) continue;
        struck_sender_t r;
        r.ip = kept.ip;
        r.port = kept.port;
        std::memcpy(r.peer_id, kept.peer_id, 20);
        r.strikes = kept.strikes;
        r.expires_at = now + kept.left_ms;
        // A repeated sender merges into one record, with count and end chosen separately: 2
        // strikes ending at 500 and 1 ending at 900 become 2 ending at 900.
        if (struck_sender_t* known = find(key)) {
            known->strikes = std::max(known->strikes, r.strikes);
            known->expires_at = std::max(known->expires_at, r.expires_at);
            continue;
        }
        index_[key] = records_.size();
        records_.push_back(r);
    }
    if (records_.size() <= max_records) return;
    // Linear on average, however long the file.
    records_visited_ += records_.size();
    // Puts the 4096 latest ends in front in no set order; the resize then drops the rest, and the
    // positions must be mapped anew.
    std::nth_element(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(max_records) - 1,
                     records_.end(), ends_later);
    records_.resize(max_records);
    reindex();
}

void PeerStrikeBook::save(Core_Common::xml_node_t& list, std::int64_t now) const {
    for (const struck_sender_t& r : records_) {
        if (r.expires_at <= now || r.ip == 0) continue;
        // The time left is passed on rather than the end itself, and load adds it to its own
        // clock.
        write_kept_address(list, L"Strikes", r.ip, r.port, known_id(r.peer_id) ? r.peer_id : nullptr, r.strikes,
                           r.expires_at - now);
    }
}

}  // namespace Core_BitTorrent
