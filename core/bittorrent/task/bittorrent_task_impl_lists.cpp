// The task's peer and extra-source lists and its tracker tiers as the task
// manager, the remote panel and the application read them.
#include "core/bittorrent/task/bittorrent_task_impl.h"

#include "core/bittorrent/files/file_entry.h"
#include "core/bittorrent/sources/p2sp_client.h"
#include "core/bittorrent/storage/storage.h"
#include "core/bittorrent/task/task_peer_pool_handler.h"
#include "core/bittorrent/task/task_tracker_handler.h"
#include "core/common/core_globals.h"

namespace Core_BitTorrent {

namespace {

// Whether a source shows in a list: web seeds and VIP mirrors only in their
// own lists, the others by their state and the task's extra-source switch
// (or the debug mode).
bool source_in_list(const P2spClient& source, int state, bool transferring, p2sp_source_list_enum list,
                    bool http_ftp, bool debug) {
    // The two dedicated lists go by kind alone: a web seed shows in its list whatever its state,
    // even with the extra-source switch off.
    switch (list) {
        case p2sp_sources_vip: return source.kind == p2sp_source_vip_mirror;
        case p2sp_sources_webseed: return source.kind == p2sp_source_web_seed;
        default: break;
    }
    // Past the first switch only the general lists remain; without this line a transferring web
    // seed would show among the active sources as well as in its own list.
    if (source.is_priority_kind()) return false;
    switch (list) {
        // Debug mode opens the connecting and idle lists but not this one: with the switch off,
        // nothing is listed as active.
        case p2sp_sources_active: return http_ftp && transferring;
        case p2sp_sources_connecting: return (http_ftp || debug) && state == p2sp_state_connecting;
        // Idle is what the two cases above leave over, so a source that has failed or not yet
        // begun lands here.
        case p2sp_sources_idle: return (http_ftp || debug) && !transferring && state != p2sp_state_connecting;
        default: return false;
    }
}

// Fills only the fields that come from the client's info; get_p2sp_sources sets the others itself.
void take_info(const p2sp_client_info_t& info, p2sp_client_status_t& row) {
    row.ip = info.ip;
    row.port = info.port;
    row.download_rate = info.download_rate;
    row.downloaded = info.downloaded;
    row.status = info.status;
}

}  // namespace

// Clearing first means a task without a peer pool yields an empty list, not the caller's earlier
// rows.
void BitTorrentTaskImpl::get_connected_peers(std::vector<peer_info_t>& peers) const {
    peers.clear();
    if (TaskPeerPoolHandler* pool = peer_pool()) pool->get_connected_peers(peers);
}

void BitTorrentTaskImpl::get_connecting_peers(std::vector<peer_info_t>& peers) const {
    peers.clear();
    if (TaskPeerPoolHandler* pool = peer_pool()) pool->get_connecting_peers(peers);
}

void BitTorrentTaskImpl::get_known_peers(std::vector<peer_info_t>& peers) const {
    peers.clear();
    if (TaskPeerPoolHandler* pool = peer_pool()) pool->get_known_peers(peers);
}

// Rows come file by file, and within a file the HTTP clients before the UDP ones.
void BitTorrentTaskImpl::get_p2sp_sources(p2sp_source_list_enum list, std::vector<p2sp_client_status_t>& rows) const {
    rows.clear();
    const bool debug = Core_Common::core_debug_enabled;
    const Storage& layout = storage();
    for (std::size_t i = 0; i < layout.file_count(); ++i) {
        const P2spClientList& sources = layout.sources(i);
        // Pointers to both lists let one loop body serve them, and the address tells which is at
        // hand.
        for (const auto* group : {&sources.m_http_clients, &sources.m_udp_clients}) {
            const bool http = group == &sources.m_http_clients;
            for (const auto& source : *group) {
                p2sp_client_status_t row;
                p2sp_client_info_t info;
                source->get_info(info);
                take_info(info, row);
                row.display_url = source->address_text();
                row.state = source->state();
                row.retries = source->retries();
                const bool transferring = source->is_transferring();
                // Tested only now because the filter needs the state read into the row; a rejected
                // row is simply dropped.
                if (!source_in_list(*source, row.state, transferring, list, options().enable_http_ftp, debug)) continue;
                row.file_index = static_cast<std::uint32_t>(i);
                // Progress of the whole file, so sources of one file show the same value.
                row.file_progress_permille = layout.file(i).progress_permille();
                // A copy is read, which leaves the source's own stopwatch alone.
                Core_Common::timestamp_manual watch = source->stopwatch;
                row.timer_seconds = watch.is_started() ? watch.elapsed_seconds() : 0;
                row.kind = http ? 1 : 0;
                rows.push_back(std::move(row));
            }
        }
    }
}

void BitTorrentTaskImpl::get_tracker_tiers(std::vector<std::vector<std::string>>& tiers) const {
    tiers.clear();
    if (const TaskTrackerHandler* list = tracker()) list->get_tracker_tiers(tiers);
}

void BitTorrentTaskImpl::add_tracker_tiers(const std::vector<std::vector<std::string>>& tiers) {
    // Without a tracker handler the tiers are dropped, not kept for later.
    if (TaskTrackerHandler* list = tracker()) list->add_tiers(tiers);
}

}  // namespace Core_BitTorrent
