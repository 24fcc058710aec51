#pragma once
// What the remote panel reads and asks of a BitTorrent engine beyond the
// wrapper's own operations: saving the detail file,
// deleting the task's files, merging trackers into another task, and the
// display lists of its trackers, peers, extra sources and events. An engine
// that offers these implements this interface beside
// BitTorrentTaskWrapper::Engine; the panel finds it through the wrapper's
// engine object, and shows empty lists for an engine without it.
#include "core/bittorrent/task_event_log.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Core_BitTorrent {
class BitTorrentTaskWrapper;
}

namespace Core_RemoteAccess {

struct panel_tracker_row_t {
    std::string url;  // as announced (escaped)
    std::int32_t retries = 0;
    std::int32_t seeders = 0;
    std::int32_t peers = 0;
    std::int32_t downloaded = 0;
    std::string status;
    bool status_set = false;
};

struct panel_tracker_tier_t {
    bool logged_in = false;
    std::int64_t next_announce_seconds = -1;  // -1: not armed
    std::vector<panel_tracker_row_t> trackers;
};

enum panel_peer_group_enum {
    panel_peers_connected = 0,
    panel_peers_connecting = 1,
    panel_peers_known = 2,
};

struct panel_peer_row_t {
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
    std::string client;  // for a known peer: the record's first text
    std::string peer_id;
    std::string status;  // for a known peer: the record's second text
    std::int32_t source = 0;  // peer_source_enum, 0 to 9
    std::string user_name;    // empty: no user account reported
    std::uint32_t user_number = 0;
};

enum panel_source_group_enum {
    panel_sources_vip = 0,
    panel_sources_webseed = 1,
    panel_sources_p2sp_active = 2,
    panel_sources_p2sp_connecting = 3,
    panel_sources_p2sp_idle = 4,
};

struct panel_source_row_t {
    std::string display_url;
    std::uint32_t ip = 0;  // network order
    std::uint16_t port = 0;
    std::int32_t file_progress_permille = 0;  // of the file it serves
    std::uint32_t download_rate = 0;
    std::uint64_t downloaded = 0;
    std::string status;
};

class RemoteAccessTaskEngine {
public:
    virtual ~RemoteAccessTaskEngine() = default;

    virtual void task_detail_file_save() = 0;
    // Of a stopped task, as selected.
    virtual void delete_files(bool zero_sized, bool downloaded, bool detail_and_torrent) = 0;
    // Adds this task's user trackers, keeping their tiers, to the target's
    // tracker list.
    virtual void copy_trackers_to(RemoteAccessTaskEngine& target) = 0;

    virtual void get_tracker_list(std::vector<panel_tracker_tier_t>& tiers) const = 0;
    virtual void get_peers(panel_peer_group_enum group, std::vector<panel_peer_row_t>& rows) const = 0;
    virtual void get_sources(panel_source_group_enum group, std::vector<panel_source_row_t>& rows) const = 0;
    virtual void get_events(std::vector<Core_BitTorrent::task_event_t>& events) const = 0;
    // Seconds the task has run since it was last started.
    virtual std::int64_t elapsed_seconds() const = 0;
};

// The wrapper's engine as the panel sees it; null without an engine or when
// the engine does not offer these operations.
RemoteAccessTaskEngine* remote_access_engine(const Core_BitTorrent::BitTorrentTaskWrapper& task);

}  // namespace Core_RemoteAccess
