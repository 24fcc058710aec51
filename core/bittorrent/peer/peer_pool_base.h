#pragma once
// The six peer lists of one task: live peer objects (connected, connecting)
// and address records (new candidates, seen, dead, banned), the rules by
// which addresses enter them and move between them when connections start
// and end, the senders' strikes (PeerStrikeBook), and the history peers,
// bans and strikes of the task's detail file. GUI thread only.
#include "core/bittorrent/peer/peer_address_list.h"
#include "core/bittorrent/peer/peer_candidate_list.h"
#include "core/bittorrent/peer/peer_strike_book.h"
#include "core/bittorrent/base/peer_addr.h"
#include "core/bittorrent/base/peer_candidate.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Core_Common {
class xml_node_t;
}

namespace Core_BitTorrent {

class BitTorrentPeer;

struct seen_peer_t {
    peer_addr_t addr;
    std::uint16_t filing = 0;  // 0 loaded from history, 1 filed at a disconnect
    std::int64_t filed_at = 0; // core clock, ms
    std::uint64_t downloaded = 0;
    std::uint64_t uploaded = 0;
};

struct dead_peer_t {
    peer_addr_t addr;
    std::uint16_t failures = 0;
    std::int64_t filed_at = 0;
};

struct banned_peer_t {
    peer_addr_t addr;
    std::uint8_t peer_id[20] = {};
    std::int64_t expires_at = 0;  // core clock, ms
};

class PeerPoolBase {
public:
    PeerPoolBase() = default;
    // The live peers must be closed before (close_all_peers).
    virtual ~PeerPoolBase() = default;
    PeerPoolBase(const PeerPoolBase&) = delete;
    PeerPoolBase& operator=(const PeerPoolBase&) = delete;

    // A new peer object for an address record, owned by this pool.
    virtual BitTorrentPeer* create_peer(const peer_addr_t& addr) = 0;
    // Whether an incoming peer is taken.
    virtual bool accept_incoming(const std::uint8_t* peer_id, std::uint32_t ip, std::uint16_t port) = 0;
    virtual void log(const std::string&) {}
    // A candidate address entered the new list.
    virtual void on_new_candidate() {}

    // A task keeps at most this many addresses to dial (new ones and those
    // whose connects failed, together); each origin's share of the new ones
    // is bounded (PeerCandidateList::share_max). A full list makes room for
    // a new address by dropping a failed one, else a new one of the origin
    // that holds most.
    static constexpr std::size_t candidates_max = 3000;
    // At most this many bans are kept (and saved); a full list drops the
    // one nearest its end.
    static constexpr std::size_t bans_max = 4096;
    // At most this many history peers of the detail file are taken.
    static constexpr std::size_t history_peers_max = 3000;

    // An offered address, from a tracker's reply, another peer or by hand:
    // filed with a new serial number, and a group tracker's peer
    // (from_group_tracker) first reached with the own family's long padding.
    void peer_put_into_new(const peer_candidate_t& peer);
    // A candidate address (IPv4 network order, or dotted text); serial -1
    // takes a new serial number. An address already in any list only merges
    // its flags there.
    void peer_put_into_new(std::uint32_t ip, std::uint16_t port, std::uint8_t source, std::int64_t serial,
                           std::uint8_t flags, peer_origin_t origin = 0);
    void peer_put_into_new(const std::string& ip, std::uint16_t port, std::uint8_t source, std::int64_t serial,
                           std::uint8_t flags);
    // Takes the address out of new, seen or dead (in that order), creates its
    // peer object and files it as connecting; without a record the peer is
    // made from the arguments.
    BitTorrentPeer* peer_connect(std::uint32_t ip, std::uint16_t port, std::uint8_t source, std::int64_t serial,
                                 std::uint8_t flags);
    void peer_put_into_connecting(BitTorrentPeer* peer);
    // Moves a connecting peer to connected (appended when in neither).
    void peer_put_into_connected(BitTorrentPeer* peer);
    void peer_remove_from_connecting(BitTorrentPeer* peer);
    // A connection ended: the peer leaves the live lists and its address is
    // filed.
    void peer_release(BitTorrentPeer* peer);
    // An incoming peer told its listening port: that address leaves new, or
    // else seen, or else dead.
    void peer_update_port(std::uint32_t ip, std::uint16_t port);
    // Every live peer is released, disconnected, told and deleted.
    void close_all_peers();
    std::size_t peer_count() const;
    // Empties the lists of live peers and candidates (the live peers must be
    // closed) and allows the history to be loaded again. Bans and strikes
    // belong to addresses and stay for their time.
    void peer_clear_all();
    // Bans whose time has passed return to the new candidates; strikes
    // whose time has passed are forgotten.
    void expire_bans();

    // One more strike against the sender of bad data (by serial, connected
    // or gone); its count, 0 when the serial is unknown.
    std::uint16_t strike_sender(std::uint32_t serial, peer_addr_t& addr, std::uint8_t peer_id[20]);
    // Whether strikes keep that sender out (by its address: see
    // PeerStrikeBook::same_sender); peer_id may be null.
    bool is_struck_out(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id = nullptr) const;
    std::uint16_t strikes_of(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id = nullptr) const;
    // Whether a ban keeps out an incoming peer of that address and peer id:
    // a ban of its address (on loopback: of its address and port, or of
    // its peer id at that address). An id banned elsewhere is no reason.
    bool is_banned_incoming(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id) const;
    const PeerStrikeBook& strike_book() const { return strikes_; }

    // The peer list of the detail file: "Peer" children (seen addresses),
    // then "Banned" and "Strikes" children, which older files lack and
    // older readers pass over. Loading takes the bans and strikes first, so
    // no history address that is kept out comes back as a candidate.
    void history_peers_load(const Core_Common::xml_node_t& list);
    void history_peers_save(Core_Common::xml_node_t& list) const;

    // Releases, disconnects and deletes one live peer.
    void drop_peer(BitTorrentPeer* peer);

    const std::vector<BitTorrentPeer*>& connected() const { return connected_; }
    const std::vector<BitTorrentPeer*>& connecting() const { return connecting_; }
    const std::vector<new_peer_t>& new_peers() const { return new_.records(); }
    const std::vector<seen_peer_t>& seen_peers() const { return seen_.records(); }
    const std::vector<dead_peer_t>& dead_peers() const { return dead_.records(); }
    const std::vector<banned_peer_t>& banned_peers() const { return banned_.records(); }
    // Records the address lists compared while searching (see
    // PeerAddressList::records_compared).
    std::uint64_t address_records_compared() const {
        return new_.records_compared() + seen_.records_compared() + dead_.records_compared() +
               banned_.records_compared();
    }

protected:
    // Our own address (the one we report, the external one, loopback or any
    // of the machine's interfaces) and listening port: candidates with it
    // are refused.
    static bool is_own_address(std::uint32_t ip, std::uint16_t port);
    void file_seen(const BitTorrentPeer& peer);
    void file_dead(const BitTorrentPeer& peer);
    void file_banned(const BitTorrentPeer& peer);
    // A ban filed for an address without a live peer.
    void file_ban(const peer_addr_t& addr, const std::uint8_t* peer_id, std::uint32_t seconds);
    // Room in the addresses to dial for one from `origin`; false when none
    // could be made.
    bool make_candidate_room(peer_origin_t origin);

    std::vector<BitTorrentPeer*> connected_;
    std::vector<BitTorrentPeer*> connecting_;
    PeerCandidateList new_;
    PeerAddressList<seen_peer_t> seen_;
    PeerAddressList<dead_peer_t> dead_;
    PeerAddressList<banned_peer_t> banned_;
    PeerStrikeBook strikes_;
    bool history_loaded_ = false;
};

}  // namespace Core_BitTorrent
