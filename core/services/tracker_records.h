#pragma once
// Records that the tracker tiers, the announces and the task's adapter
// exchange.
#include "core/bittorrent/base/peer_candidate.h"

#include <cstddef>
#include <cstdint>

namespace Core_TrackerClient {

// The event an announce carries; the UDP announce sends these numbers as
// they are.
enum tracker_event_enum : int {
    tracker_event_none = 0,  // regular re-announce
    tracker_event_completed = 1,
    tracker_event_started = 2,
    tracker_event_stopped = 3,
};

// Where a delivered peer list came from.
enum tracker_source_enum : int {
    tracker_source_http = 0,  // HTTP or HTTPS tracker
    tracker_source_udp = 1,
    tracker_source_group = 2,
    tracker_source_own_udp = 3,
    tracker_source_other = 5,
};

// Filled by the task before every announce.
struct announce_params_t {
    std::uint8_t info_hash[20] = {};
    std::uint8_t peer_id[20] = {};
    std::uint8_t alternate_peer_id[20] = {};
    std::uint32_t local_ip = 0;  // network byte order; 0 = none
    std::uint16_t tcp_port = 0;
    bool is_wan = false;
    std::uint16_t udp_port = 0;  // 0 = none
    bool want_udp = false;
    std::uint16_t numwant = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t left = 0;
};

// Peers read from one tracker reply (HTTP or UDP); the rest are ignored.
constexpr std::size_t tracker_reply_peers_max = 1000;
// Alias URLs read from one reply, and the entries a tier may reach through
// them: a tracker cannot grow a tier without end.
constexpr int tracker_reply_aliases_max = 8;
constexpr std::size_t tracker_tier_alias_limit = 64;

// One announced peer: the record that goes on unchanged to the peer pool.
using tracker_peer_t = Core_BitTorrent::peer_candidate_t;

}  // namespace Core_TrackerClient
