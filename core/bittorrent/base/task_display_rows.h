#pragma once
// The rows a BitTorrent task's peer and extra-source lists are shown with,
// and the peer counts of its status snapshot: filled by the engine from its
// peer objects and sources, read by the task manager's views, the remote
// panel and the application. Plain records.
#include "core/bittorrent/base/bit_field.h"

#include <cstdint>
#include <string>

namespace Core_BitTorrent {

// One peer of the task: connected, connecting or only known.
struct peer_info_t {
    std::uint32_t ip = 0;  // network order
    std::uint16_t port = 0;
    bool remote_initiated = false;
    std::int32_t progress_permille = 0;
    std::uint32_t download_rate = 0;
    std::uint32_t upload_rate = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t uploaded = 0;
    std::uint32_t peer_download_rate = 0;  // what the peer itself receives
    std::int64_t connected_seconds = 0;
    std::string client;   // for a known peer: its list state ("seen[2]:30")
    std::string peer_id;  // hexadecimal
    std::string status;   // for a known peer: "[DHEv2]" and the like
    std::int32_t source = 0;  // peer_source_enum, 0 to 9
    std::string user_name;    // empty: no user account reported
    std::uint32_t user_number = 0;
    // Connected peers only.
    bool interested = false;     // we want something of it
    std::uint32_t upload_limit = 0;
    std::int64_t serial = 0;
    std::uint16_t strikes = 0;
    BitField bitfield;
    bool choked_by_peer = true;
    bool peer_interested = false;
    bool choke_sent = true;
    bool family_authenticated = false;
};

// Which of a task's extra sources a list shows.
enum p2sp_source_list_enum {
    p2sp_sources_active = 0,      // transferring (only with EnableHttpFtp)
    p2sp_sources_connecting = 1,  // state connecting
    p2sp_sources_idle = 2,        // neither
    p2sp_sources_vip = 3,         // VIP mirrors, whatever their state
    p2sp_sources_webseed = 4,     // web seeds, whatever their state
};

// One extra source of one file of the task.
struct p2sp_client_status_t {
    std::string display_url;  // URL, or the address of a UDP source
    std::uint32_t ip = 0;     // network order
    std::uint16_t port = 0;
    std::int32_t file_progress_permille = 0;  // of the file it serves
    std::uint32_t download_rate = 0;
    std::uint64_t downloaded = 0;
    std::string status;
    std::uint32_t file_index = 0;
    std::int64_t timer_seconds = 0;  // since its timer started, 0 when not started
    std::int32_t retries = 0;
    std::int32_t state = 0;  // p2sp_client_state_enum
    std::int32_t kind = 1;   // 1 HTTP, 0 UDP
};

// The peer counts of a task's status snapshot.
struct peer_pool_figures_t {
    std::uint16_t connected = 0;
    std::uint16_t connected_seeds = 0;
    std::uint16_t connecting = 0;
    std::uint16_t known = 0;  // peers in all of the pool's lists
    std::uint16_t download_slots = 0;  // peers that unchoke us
    std::uint16_t upload_slots = 0;    // peers we unchoke
    // Average of the rates the unfinished peers announce (0 when none does).
    std::uint32_t peer_rate = 0;
};

}  // namespace Core_BitTorrent
