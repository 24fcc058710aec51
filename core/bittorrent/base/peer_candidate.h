#pragma once
// One address offered to a task's peer pool: an entry of a tracker's reply
// (the record its reader fills), an address another peer listed, or one
// given by hand. The same record travels unchanged from the reply through
// the tracker adapter and the task's pool door (TaskPeerPool) into the pool
// (PeerPoolBase::peer_put_into_new), which files it in its list of new
// addresses (taking a fresh serial number) and only there turns the
// group-tracker flag into how the first connection starts.
#include "core/bittorrent/base/peer_addr.h"

#include <cstdint>
#include <string>

namespace Core_BitTorrent {

// Who handed an address in: one tracker (by its URL) or one peer's
// exchange messages (by the peer's address); 0 for everyone else (by
// hand, an expired ban). The pool bounds each origin's share of its
// candidates, so that one huge answer cannot crowd out the others.
using peer_origin_t = std::uint64_t;
peer_origin_t tracker_origin(const std::string& url);
peer_origin_t peer_exchange_origin(std::uint32_t ip, std::uint16_t port);

struct peer_candidate_t {
    std::uint32_t ip = 0;    // the 4 bytes as the tracker sent them (network order)
    std::uint16_t port = 0;  // host order
    // Announced by the own family's group tracker: the first connection
    // starts encrypted with the family's long padding.
    bool from_group_tracker = false;
    // Set by whoever offers it (a reply's reader does not know it).
    peer_source_enum source = peer_source_unknown;
    peer_origin_t origin = 0;
};

}  // namespace Core_BitTorrent
