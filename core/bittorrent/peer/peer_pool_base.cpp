/*
 * Keeps a task's peers and addresses in six lists and moves an address between them as connections
 * start and end. Offered addresses are filtered and queued as new; peer_connect turns a record
 * into a live peer, and peer_release turns it back into a seen, dead or banned record that carries
 * its byte totals or failures on. Bans run out in expire_bans and go back through the same entry
 * tests as an offered address. Strikes are kept beside the lists, by address, so they outlast the
 * records. Releasing comes before disconnecting and deleting, since filing reads the peer's state.
 */
#include "core/bittorrent/peer/peer_pool_base.h"

#include "core/bittorrent/peer/bittorrent_peer.h"
#include "core/bittorrent/peer/kept_address_record.h"
#include "core/common/interface_client_status.h"
#include "core/common/byte_values.h"
#include "core/common/ip_address.h"
#include "core/common/string_utils.h"
#include "core/common/timestamp.h"
#include "core/common/xml_node.h"
#include "core/network/interface_socket.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Core_BitTorrent {
namespace {

std::int64_t now_ms() { return Core_Common::timestamp_auto::now(); }

// Linear search by address. `except` lets a peer look for another live object at its own address
// without finding itself; null excludes none.
auto find_live(const std::vector<BitTorrentPeer*>& peers, std::uint32_t ip, std::uint16_t port,
               const BitTorrentPeer* except) {
    return std::find_if(peers.begin(), peers.end(), [&](const BitTorrentPeer* p) {
        return p != except && p->addr().ip == ip && p->addr().port == port;
    });
}

// Takes only the pointer out, the object lives on. The result tells peer_release which live list
// the peer was in.
bool erase_peer(std::vector<BitTorrentPeer*>& peers, BitTorrentPeer* peer) {
    const auto it = std::find(peers.begin(), peers.end(), peer);
    if (it == peers.end()) return false;
    peers.erase(it);
    return true;
}

// The larger strike count (the records are packed: no references).
std::uint16_t more_strikes(const peer_addr_t& a, const peer_addr_t& b) {
    const std::uint16_t x = a.strikes, y = b.strikes;
    return x > y ? x : y;
}

}  // namespace

bool PeerPoolBase::is_own_address(std::uint32_t ip, std::uint16_t port) {
    const std::uint16_t own_port = Core_Socket::get_listen_port();
    // The port is compared first, so the interface lookup runs only for addresses with our
    // listening port. Port 0 means there is none to compare with, and nothing counts as our own.
    if (own_port == 0 || port != own_port) return false;
    // The interface addresses as the client status last read them: never a
    // system call per listed address.
    return Core_Common::InterfaceClientStatus::is_own_address(ip);
}

void PeerPoolBase::peer_put_into_new(const peer_candidate_t& peer) {
    peer_put_into_new(peer.ip, peer.port, peer.source, -1,
                      peer.from_group_tracker ? peer_reach_long_padding : peer_reach_default, peer.origin);
}

void PeerPoolBase::peer_put_into_new(const std::string& ip, std::uint16_t port, std::uint8_t source,
                                     std::int64_t serial, std::uint8_t flags) {
    peer_put_into_new(Core_Common::ip_from_string(ip), port, source, serial, flags);
}

// The tests run in a fixed order: unreachable or own address, already listed, live, struck out,
// origin's share, room in the list. Only an address that passes them all is added and announced
// through on_new_candidate; the others are dropped without a word to the caller.
void PeerPoolBase::peer_put_into_new(std::uint32_t ip, std::uint16_t port, std::uint8_t source, std::int64_t serial,
                                     std::uint8_t flags, peer_origin_t origin) {
    // Addresses come from trackers and other peers: ones nobody can be
    // reached at never enter the lists.
    if (!is_connectable_peer_address(ip, port)) return;
    // Trackers list us among the peers; only an address given by hand may
    // lead back to this process (another of its tasks).
    if (source != peer_source_manual && is_own_address(ip, port)) return;
    // Zero flags carry no news, so they must not wipe what a record already knows about reaching
    // its peer.
    const auto merge = [flags](peer_addr_t& a) {
        if (flags != 0) a.flags = flags;
    };
    // Live peers are not part of this test; an address found in no record list is still looked for
    // among them below.
    const bool recorded =
        new_.contains(ip, port) || seen_.contains(ip, port) || dead_.contains(ip, port) || banned_.contains(ip, port);
    // Without flags to merge a listed address needs no search at all.
    if (recorded && flags == 0) return;
    if (auto it = seen_.find(ip, port); it != seen_.end()) return merge(it->addr);
    if (auto it = dead_.find(ip, port); it != dead_.end()) return merge(it->addr);
    if (auto it = banned_.find(ip, port); it != banned_.end()) return merge(it->addr);
    if (auto it = new_.find(ip, port); it != new_.end()) return merge(it->addr);
    // The live lists are bounded by the connection limits.
    for (const auto* list : {&connecting_, &connected_}) {
        if (auto it = find_live(*list, ip, port, nullptr); it != list->end()) {
            if (flags != 0) (*it)->set_reach(flags);
            return;
        }
    }
    // Struck out by its data: kept out whatever list forgot it.
    if (strikes_.struck_out(ip, port, nullptr, now_ms())) return;
    // One origin's huge answer takes its share, never the whole list.
    if (new_.share_full(origin)) return;
    // The share test above has to come before this one: making room throws a record out, which
    // would be lost for nothing if the new address were then refused. New and dead count together,
    // so 2900 new and 100 dead are already full.
    if (new_.size() + dead_.size() >= candidates_max && !make_candidate_room(origin)) return;
    new_.push_back({make_peer_addr(ip, port, source, serial, flags), origin});
    on_new_candidate();
}

bool PeerPoolBase::make_candidate_room(peer_origin_t origin) {
    // An address whose connect failed (most often: no answer at all) is the
    // least promising; the oldest failure goes first.
    if (!dead_.empty()) {
        // file_dead appends, so the front is the address filed first. A repeated failure raises
        // the count in place and does not move the record back.
        dead_.erase(dead_.begin());
        return true;
    }
    return new_.evict_for(origin);
}

// A record wins over the arguments: source, serial and flags are used only when no list knows the
// address. Bans, strikes and the live lists are not consulted here. The peer is created before its
// record is erased, because the iterator into the list is gone afterwards.
BitTorrentPeer* PeerPoolBase::peer_connect(std::uint32_t ip, std::uint16_t port, std::uint8_t source,
                                           std::int64_t serial, std::uint8_t flags) {
    BitTorrentPeer* peer = nullptr;
    const auto in_new = new_.find(ip, port);
    if (in_new != new_.end()) {
        peer = create_peer(in_new->addr);
        new_.erase(in_new);
    } else if (auto seen = seen_.find(ip, port); seen != seen_.end()) {
        peer = create_peer(seen->addr);
        // The filing mark becomes the starting failure count: 1 after an earlier disconnect, 0
        // from history. It matters in peer_release for a peer that moved no bytes and never
        // connected: with the count still 0 it returns to seen, with 1 it goes to dead.
        peer->set_connect_failures(seen->filing);
        // The totals move into the meters and the record goes away, so the sum that file_seen adds
        // later is counted once.
        peer->download_meter().total = static_cast<std::int64_t>(seen->downloaded);
        peer->upload_meter().total = static_cast<std::int64_t>(seen->uploaded);
        seen_.erase(seen);
    } else if (auto dead = dead_.find(ip, port); dead != dead_.end()) {
        peer = create_peer(dead->addr);
        peer->set_connect_failures(dead->failures);
        dead_.erase(dead);
    } else {
        peer = create_peer(make_peer_addr(ip, port, source, serial, flags));
    }
    peer_put_into_connecting(peer);
    return peer;
}

// Adding a peer twice would leave a stale pointer behind, since erase_peer removes one entry only.
void PeerPoolBase::peer_put_into_connecting(BitTorrentPeer* peer) {
    if (std::find(connecting_.begin(), connecting_.end(), peer) == connecting_.end()) connecting_.push_back(peer);
}

void PeerPoolBase::peer_put_into_connected(BitTorrentPeer* peer) {
    erase_peer(connecting_, peer);
    if (std::find(connected_.begin(), connected_.end(), peer) == connected_.end()) connected_.push_back(peer);
}

void PeerPoolBase::peer_remove_from_connecting(BitTorrentPeer* peer) { erase_peer(connecting_, peer); }

// Decides where an address goes when its connection ends; the first matching case wins: another
// live peer at the address, a ban, no port, seen, dead. A peer in neither live list returns at
// once, so a second call files nothing.
void PeerPoolBase::peer_release(BitTorrentPeer* peer) {
    const bool was_connected = erase_peer(connected_, peer);
    if (!was_connected && !erase_peer(connecting_, peer)) return;
    // Its data may still fail a check after it has gone.
    if (peer->download_meter().get_total() != 0) strikes_.note_departed(peer->addr().serial, peer->addr(), peer->peer_id());
    const std::uint32_t ip = peer->addr().ip;
    const std::uint16_t port = peer->addr().port;
    // With another live peer at the same address no record is filed, as the address is still in
    // use. The survivor inherits reach flags, the larger strike count and the totals: 300 bytes
    // here and 200 there leave it with 500.
    for (const auto* list : {&connecting_, &connected_}) {
        const auto twin = find_live(*list, ip, port, peer);
        if (twin == list->end()) continue;
        BitTorrentPeer& other = **twin;
        if (peer->addr().flags != peer_reach_default) other.set_reach(peer->addr().flags);
        other.record_strikes(more_strikes(other.addr(), peer->addr()));
        other.download_meter().total += peer->download_meter().get_total();
        other.upload_meter().total += peer->upload_meter().get_total();
        return;
    }
    // Tested before the port, so a ban is filed even for a peer whose listening port is unknown.
    // Other peers without a port are forgotten, as there is nothing to dial.
    if (peer->forget_seconds() != 0) return file_banned(*peer);
    if (port == 0) return;
    if (was_connected) return file_seen(*peer);
    if (peer->download_meter().get_total() != 0 || peer->upload_meter().get_total() != 0) return file_seen(*peer);
    // No failure counted and no TCP connection: the address has not been proven bad and stays in
    // seen. If TCP came up but the peer never reached the connected list, that counts as one
    // failure and it is filed as dead.
    if (peer->connect_failures() == 0) {
        if (!peer->tcp_connected()) return file_seen(*peer);
        peer->set_connect_failures(1);
    }
    file_dead(*peer);
}

// One record can stand for several ports of an IP. Ports must agree only when both are known and
// the peer had a TCP connection; without one, a peer at port 7000 is added to a record of the same
// IP at port 6881. The record keeps its own port and filing time.
void PeerPoolBase::file_seen(const BitTorrentPeer& peer) {
    const peer_addr_t& a = peer.addr();
    const auto it = std::find_if(seen_.begin(), seen_.end(), [&](const seen_peer_t& r) {
        if (r.addr.ip != a.ip) return false;
        return r.addr.port == a.port || r.addr.port == 0 || a.port == 0 || !peer.tcp_connected();
    });
    const auto downloaded = static_cast<std::uint64_t>(peer.download_meter().total);
    const auto uploaded = static_cast<std::uint64_t>(peer.upload_meter().total);
    if (it != seen_.end()) {
        // A history record that has now been used in this run loses its 0 mark, so the next
        // peer_connect starts it with one failure.
        it->filing = 1;
        it->downloaded += downloaded;
        it->uploaded += uploaded;
        it->addr.strikes = more_strikes(it->addr, a);
        return;
    }
    seen_.push_back({a, 1, now_ms(), downloaded, uploaded});
}

void PeerPoolBase::file_dead(const BitTorrentPeer& peer) {
    if (auto it = dead_.find(peer.addr().ip, peer.addr().port); it != dead_.end()) {
        // Failures add up over attempts: a record with 2 and a peer with 1 give 3. Place and
        // filing time stay those of the first failure.
        it->failures = static_cast<std::uint16_t>(it->failures + peer.connect_failures());
        return;
    }
    // The addresses to dial stay bounded: a failed one replaces the
    // oldest failure, and is forgotten when only new ones are listed.
    if (new_.size() + dead_.size() >= candidates_max) {
        if (dead_.empty()) return;
        dead_.erase(dead_.begin());
    }
    dead_.push_back({peer.addr(), peer.connect_failures(), now_ms()});
}

void PeerPoolBase::file_banned(const BitTorrentPeer& peer) { file_ban(peer.addr(), peer.peer_id(), peer.forget_seconds()); }

void PeerPoolBase::file_ban(const peer_addr_t& addr, const std::uint8_t* peer_id, std::uint32_t seconds) {
    // A second ban of the same address changes nothing; the first one keeps its end time.
    if (banned_.contains(addr.ip, addr.port)) return;
    if (banned_.size() >= bans_max) {
        banned_.erase(std::min_element(banned_.begin(), banned_.end(), [](const banned_peer_t& a, const banned_peer_t& b) {
            return a.expires_at < b.expires_at;
        }));
    }
    banned_peer_t record;
    record.addr = addr;
    // Without an id the record's bytes stay zero, which is_banned_incoming takes as "id unknown".
    if (peer_id != nullptr) std::memcpy(record.peer_id, peer_id, 20);
    // Widened before multiplying: a 32-bit product would wrap from 4294968 seconds on.
    record.expires_at = now_ms() + std::int64_t{seconds} * 1000;
    banned_.push_back(record);
}

// Fills `addr` and `peer_id` only when the serial is found; on 0 they are left as they were.
// Neither a ban nor a disconnect happens here, and a live peer's own strike count is not written:
// the caller has the returned count to act on.
std::uint16_t PeerPoolBase::strike_sender(std::uint32_t serial, peer_addr_t& addr, std::uint8_t peer_id[20]) {
    const BitTorrentPeer* sender = nullptr;
    for (const auto* list : {&connected_, &connecting_}) {
        const auto it = std::find_if(list->begin(), list->end(),
                                     [serial](const BitTorrentPeer* p) { return p->addr().serial == serial; });
        if (it != list->end()) sender = *it;
    }
    if (sender != nullptr) {
        addr = sender->addr();
        std::memcpy(peer_id, sender->peer_id(), 20);
    } else if (const departed_sender_t* gone = strikes_.departed(serial)) {
        addr = gone->addr;
        std::memcpy(peer_id, gone->peer_id, 20);
    } else {
        return 0;
    }
    const std::uint16_t strikes = strikes_.strike(addr.ip, addr.port, peer_id, addr.strikes, now_ms());
    if (strikes >= PeerStrikeBook::strikes_to_ban) {
        // Struck out: none of its addresses is a candidate any more.
        const auto same = [&](const peer_addr_t& a) {
            // The records hold no peer id, hence the null; the address side of the rule decides.
            // Banned records are left alone and run out by themselves.
            return PeerStrikeBook::same_sender(a.ip, a.port, nullptr, addr.ip, addr.port, peer_id);
        };
        new_.erase_if([&](const new_peer_t& r) { return same(r.addr); });
        seen_.erase_if([&](const seen_peer_t& r) { return same(r.addr); });
        dead_.erase_if([&](const dead_peer_t& r) { return same(r.addr); });
    }
    return strikes;
}

bool PeerPoolBase::is_struck_out(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id) const {
    return strikes_.struck_out(ip, port, peer_id, now_ms());
}

std::uint16_t PeerPoolBase::strikes_of(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id) const {
    return strikes_.strikes(ip, port, peer_id, now_ms());
}

// Outside loopback the IP alone decides, so a ban filed for one port keeps out incoming peers from
// any port of that IP.
bool PeerPoolBase::is_banned_incoming(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id) const {
    const bool loopback = is_loopback_address(ip);
    return std::any_of(banned_.begin(), banned_.end(), [&](const banned_peer_t& b) {
        if (b.addr.ip != ip) return false;
        if (!loopback) return true;
        // Every program of the machine shares a loopback address: only the
        // listening port, or the id the banned peer showed at it, tells.
        return (port != 0 && b.addr.port == port) ||
               (!Core_Common::all_zero({b.peer_id, 20}) && std::memcmp(b.peer_id, peer_id, 20) == 0);
    });
}

// Removes at most one record, looking in the same order as peer_connect. A ban of the address is
// not touched.
void PeerPoolBase::peer_update_port(std::uint32_t ip, std::uint16_t port) {
    const auto in_new = new_.find(ip, port);
    if (in_new != new_.end()) {
        new_.erase(in_new);
    } else if (auto seen = seen_.find(ip, port); seen != seen_.end()) {
        seen_.erase(seen);
    } else if (auto dead = dead_.find(ip, port); dead != dead_.end()) {
        dead_.erase(dead);
    }
}

void PeerPoolBase::drop_peer(BitTorrentPeer* peer) {
    // Filed first, because peer_release reads the TCP state, meters and address as the connection
    // left them, and the peer is out of the live lists before it hears of its end. The pointer is
    // invalid once this method returns.
    peer_release(peer);
    peer->disconnect();
    peer->on_disconnected();
    delete peer;
}

void PeerPoolBase::close_all_peers() {
    // Works on a copy, since drop_peer erases from both live lists while the loop runs.
    std::vector<BitTorrentPeer*> peers = connected_;
    peers.insert(peers.end(), connecting_.begin(), connecting_.end());
    for (BitTorrentPeer* peer : peers) drop_peer(peer);
}

std::size_t PeerPoolBase::peer_count() const {
    return connected_.size() + connecting_.size() + new_.size() + seen_.size() + dead_.size() + banned_.size();
}

void PeerPoolBase::peer_clear_all() {
    connected_.clear();
    connecting_.clear();
    new_.clear();
    seen_.clear();
    dead_.clear();
    history_loaded_ = false;
}

void PeerPoolBase::expire_bans() {
    const std::int64_t now = now_ms();
    // Strikes expire before the bans are handed back, because peer_put_into_new refuses an address
    // that is still struck out.
    strikes_.expire(now);
    std::vector<peer_addr_t> expired;
    // Taken out of the banned list first: re-adding an address that is still
    // listed there would only merge it into its own ban and lose it.
    banned_.erase_if([&](const banned_peer_t& b) {
        if (b.expires_at > now) return false;
        expired.push_back(b.addr);
        return true;
    });
    // Source and serial are kept, while flags and origin start from zero. The address may still be
    // refused, for example when no room can be made.
    for (const peer_addr_t& a : expired) peer_put_into_new(a.ip, a.port, a.source, a.serial, 0);
}

void PeerPoolBase::history_peers_load(const Core_Common::xml_node_t& list) {
    // Loads once; a further call does nothing until peer_clear_all resets the mark, so seen
    // records are not filled from the file repeatedly.
    if (history_loaded_) return;
    history_loaded_ = true;
    const std::int64_t now = now_ms();
    strikes_.load(list, now);
    // Bans first, the ones that end last kept when there are more than
    // the bound (linear on average, however long the file).
    std::vector<std::pair<kept_address_t, std::int64_t>> bans;
    for (const Core_Common::xml_node_t* child : list.children) {
        if (child->name != L"Banned") continue;
        kept_address_t kept;
        // Never longer than the longest ban we give, whatever the file says.
        if (!read_kept_address(*child, std::int64_t{BitTorrentPeer::forget_struck_out} * 1000, kept)) continue;
        bans.emplace_back(kept, kept.left_ms);
    }
    if (bans.size() > bans_max) {
        // Sorted by time left, longest first, only as far as the cut needs: of 5000 bans the 904
        // with the least time left fall behind the cut, in no particular order.
        std::nth_element(bans.begin(), bans.begin() + static_cast<std::ptrdiff_t>(bans_max) - 1, bans.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        bans.resize(bans_max);
    }
    for (const auto& [kept, left_ms] : bans) {
        // Rounded down to whole seconds: 1500 ms left become 1 second, and less than 1000 ms
        // become 0, a ban that the next expire_bans ends.
        file_ban(make_peer_addr(kept.ip, kept.port, peer_source_history, -1, 0), kept.peer_id,
                 static_cast<std::uint32_t>(left_ms / 1000));
    }
    std::size_t taken = 0;
    for (const Core_Common::xml_node_t* child : list.children) {
        // Counts records taken, not children read: refused or repeated addresses do not use up the
        // limit.
        if (taken >= history_peers_max) break;
        if (child->name != L"Peer") continue;
        std::uint32_t ip = 0;
        child->get_attribute_ip(L"ip", ip);
        std::uint16_t port = 0;
        if (!Core_Common::xml_get_attribute_u16(*child, L"port", port)) port = 0;
        std::uint64_t downloaded = 0, uploaded = 0;
        if (!Core_Common::xml_get_uint64(*child, L"downloaded", downloaded)) downloaded = 0;
        if (!Core_Common::xml_get_uint64(*child, L"uploaded", uploaded)) uploaded = 0;
        bool long_padding = false;
        if (!child->get_attribute_bool(L"DHEv2", long_padding)) long_padding = false;
        // A history file is edited by hand as easily as by us.
        if (!is_connectable_peer_address(ip, port)) continue;
        if (seen_.contains(ip, port) || banned_.contains(ip, port) || strikes_.struck_out(ip, port, nullptr, now)) continue;
        // Filing mark 0 gives the peer no starting failure in peer_connect, and the stored totals
        // continue in its meters from there.
        seen_.push_back({make_peer_addr(ip, port, peer_source_history, -1, long_padding ? 1 : 0), 0, now_ms(),
                         downloaded, uploaded});
        ++taken;
    }
}

// New and dead addresses are not saved. Seen records are written whether or not bytes moved, live
// peers only when some did.
void PeerPoolBase::history_peers_save(Core_Common::xml_node_t& list) const {
    const auto add = [&list](const peer_addr_t& a, std::uint64_t downloaded, std::uint64_t uploaded) {
        if (a.ip == 0 || a.port == 0) return;
        Core_Common::xml_node_t* node = list.add_child(L"Peer");
        node->set_attribute_ansi(L"ip", Core_Common::ip_to_string(a.ip));
        Core_Common::xml_set_attribute_u16(*node, L"port", a.port);
        node->set_attribute_ansi(L"DHEv2", a.flags == peer_reach_long_padding ? "true" : "false");
        Core_Common::xml_set_attribute_u64(*node, L"downloaded", downloaded);
        Core_Common::xml_set_attribute_u64(*node, L"uploaded", uploaded);
    };
    for (const auto* peers : {&connected_, &connecting_}) {
        for (const BitTorrentPeer* p : *peers) {
            const auto down = static_cast<std::uint64_t>(p->download_meter().total);
            const auto up = static_cast<std::uint64_t>(p->upload_meter().total);
            if (down != 0 || up != 0) add(p->addr(), down, up);
        }
    }
    for (const seen_peer_t& s : seen_) add(s.addr, s.downloaded, s.uploaded);
    const std::int64_t now = now_ms();
    for (const banned_peer_t& b : banned_) {
        if (b.addr.ip == 0 || b.expires_at <= now) continue;
        // Hands over the time left, not the end on the core clock; loading adds it to the clock of
        // that moment. With 90000 ms left, the ban ends 90 seconds after it is loaded.
        write_kept_address(list, L"Banned", b.addr.ip, b.addr.port, b.peer_id, 0, b.expires_at - now);
    }
    strikes_.save(list, now);
}

}  // namespace Core_BitTorrent
