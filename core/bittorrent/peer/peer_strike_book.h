#pragma once
// The hash-failure strikes of a task's senders, kept by address rather than
// by connection: a sender that closes and dials again, or that left before
// its bad piece was checked, keeps its count, and three strikes keep the
// address out for ten days, across stops, tracker tier switches and program
// restarts (the records travel in the detail file's peer list). On loopback
// every program of the machine shares the address, so there the peer id (or
// the listening port) tells one sender from another. Also remembers the
// senders that left recently, so a late verdict still finds their address.
// Owned by the task's peer pool (PeerPoolBase); GUI thread only.
#include "core/bittorrent/base/peer_addr.h"

#include <cstddef>
#include <cstdint>
#include <deque>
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
    // null); its count now.
    std::uint16_t strike(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id, std::int64_t now);
    // The sender's strikes still in force; peer_id may be null (an address
    // not yet connected), then a loopback address is told by its port.
    std::uint16_t strikes(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id, std::int64_t now) const;
    bool struck_out(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id, std::int64_t now) const {
        return strikes(ip, port, peer_id, now) >= strikes_to_ban;
    }
    // Whether two senders are one for strikes and bans.
    static bool same_sender(std::uint32_t ip_a, std::uint16_t port_a, const std::uint8_t* id_a, std::uint32_t ip_b,
                            std::uint16_t port_b, const std::uint8_t* id_b);

    void note_departed(std::uint32_t serial, const peer_addr_t& addr, const std::uint8_t* peer_id);
    // The sender that left under that serial, or null.
    const departed_sender_t* departed(std::uint32_t serial) const;

    void expire(std::int64_t now);
    const std::vector<struck_sender_t>& records() const { return records_; }

    // "Strikes" children of the detail file's peer list; the expiry is kept
    // as wall-clock seconds. Records already known keep the larger count.
    void load(const Core_Common::xml_node_t& list, std::int64_t now);
    void save(Core_Common::xml_node_t& list, std::int64_t now) const;

private:
    std::vector<struck_sender_t>::iterator find(std::uint32_t ip, std::uint16_t port, const std::uint8_t* peer_id);
    std::vector<struck_sender_t>::const_iterator find(std::uint32_t ip, std::uint16_t port,
                                                      const std::uint8_t* peer_id) const;

    std::vector<struck_sender_t> records_;
    std::deque<departed_sender_t> departed_;
};

}  // namespace Core_BitTorrent
