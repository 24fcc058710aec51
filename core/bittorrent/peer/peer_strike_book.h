#pragma once
// The hash-failure strikes of a task's senders, kept by address rather than
// by connection: a sender that closes and dials again, or that left before
// its bad piece was checked, keeps its count, and three strikes keep the
// address out for ten days, across stops, tracker tier switches and program
// restarts (the records travel in the detail file's peer list). A sender is
// its address (same_sender: on loopback, where every program of the machine
// shares the address, with its listening port, and only while that is not
// known, its peer id there); a peer id never tells a sender at another
// address or another known port. Looked up through a hash index of the addresses, and
// bounded, so that a detail file of any size loads in time linear in it.
// Also remembers the senders that left recently, so a late verdict still
// finds their address. Owned by the task's peer pool (PeerPoolBase); GUI
// thread only.
#include "core/bittorrent/base/peer_addr.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace Core_Common {
class xml_node_t;
}

namespace Core_BitTorrent {

struct struck_sender_t {
    std::uint32_t ip = 0;    // network byte order
    std::uint16_t port = 0;  // listening port, 0 while unknown
    std::uint8_t peer_id[20] = {};
    std::uint16_t strikes = 0;
    std::int64_t expires_at = 0;  // core clock, ms: ten days after the last strike
};

// A sender whose connection ended while its data could still be judged.
struct departed_sender_t {
    std::uint32_t serial = 0;
    peer_addr_t addr;
    std::uint8_t peer_id[20] = {};
};

class PeerStrikeBook {
public:
    // Strikes that keep an address out, and for how long after the last.
    static constexpr std::uint16_t strikes_to_ban = 3;
    static constexpr std::int64_t keep_ms = 864000LL * 1000;
    // Bounds on what foreign peers can make us keep.
    static constexpr std::size_t max_records = 4096;
    static constexpr std::size_t max_departed = 1024;

    // One more strike against the sender at that address (peer_id may be
    // null); its count now. A loopback sender with neither a listening port
    // nor a peer id has no identity beyond its connection: it is not
    // recorded, and its count is the connection's (`had`) plus one.
    std::uint16_t strike(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id, std::uint16_t had,
                         std::int64_t now);
    // The sender's strikes still in force; peer_id may be null.
    std::uint16_t strikes(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id, std::int64_t now) const;
    bool struck_out(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id, std::int64_t now) const {
        return strikes(ip, port, peer_id, now) >= strikes_to_ban;
    }
    // Whether two senders are one for strikes: the same address, and on
    // loopback the same listening port, or, where neither port is known,
    // the same peer id.
    static bool same_sender(std::uint32_t ip_a, std::uint16_t port_a, const std::uint8_t* id_a, std::uint32_t ip_b,
                            std::uint16_t port_b, const std::uint8_t* id_b);

    void note_departed(std::uint32_t serial, const peer_addr_t& addr, const std::uint8_t* peer_id);
    // The sender that left under that serial, or null.
    const departed_sender_t* departed(std::uint32_t serial) const;

    void expire(std::int64_t now);
    const std::vector<struck_sender_t>& records() const { return records_; }
    // Records examined by searches, loads and evictions so far: the work
    // the book did beyond its hash index.
    std::uint64_t records_visited() const { return records_visited_; }

    // "Strikes" children of the detail file's peer list; the expiry is kept
    // as wall-clock seconds. Records already known keep the larger count;
    // beyond max_records the ones that end last are kept.
    void load(const Core_Common::xml_node_t& list, std::int64_t now);
    void save(Core_Common::xml_node_t& list, std::int64_t now) const;

private:
    // The record of that sender, or null.
    // The index key of a sender (see same_sender); empty when it has no
    // identity beyond its connection.
    static std::string identity(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id);
    struck_sender_t* find(const std::string& key);
    const struck_sender_t* find(const std::string& key) const;
    void reindex();

    std::vector<struck_sender_t> records_;
    std::unordered_map<std::string, std::size_t> index_;  // identity -> record
    std::deque<departed_sender_t> departed_;
    mutable std::uint64_t records_visited_ = 0;
};

}  // namespace Core_BitTorrent
