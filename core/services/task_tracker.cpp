/*
 * Stands between a BitTorrent task and its tracker client and translates in both directions.
 * Requests from the task's side go to tracker_ or its tracker list, with text and figures
 * converted on the way. Questions and orders from the tracker's side are answered from task_: its
 * hash, state, log, peer pool and piece figures. Tasks obtain the object through the factory that
 * install_factory registers.
 */
#include "core/services/task_tracker.h"

#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/pieces/piece_manage_data.h"
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/task/task_peer_pool_handler.h"
#include "core/common/string_utils.h"
#include "core/services/tracker_client.h"
#include "core/services/tracker_client_list.h"

#include <algorithm>

namespace Core_BitTorrent {

using namespace Core_TrackerClient;

// tracker_ receives a pointer to this object while it is still being constructed, so the tracker
// client's constructor should store it and not call back through it.
TaskTracker::TaskTracker(BitTorrentTask& task) : task_(task), tracker_(this) {}

void TaskTracker::install_factory(bool installed) {
    if (installed) {
        // The lambda captures nothing, so it stays valid after this call returns; each use builds
        // a separate tracker for the task passed in.
        TaskTrackerHandler::set_factory(
            [](BitTorrentTask& task) -> std::unique_ptr<TaskTrackerHandler> { return std::make_unique<TaskTracker>(task); });
    } else {
        // An empty factory replaces the old one; trackers already made are not touched.
        TaskTrackerHandler::set_factory({});
    }
}

// --- TaskTrackerHandler --------------------------------------------------------

bool TaskTracker::set_trackers_from_text(const std::string& text, bool dht_enabled, bool is_private) {
    // The list works on wide text, so both the tracker text and the separators are converted from
    // UTF-8; the list's own verdict is returned unchanged.
    return tracker_.tracker_list()->set_trackers_from_text(Core_Common::utf8_to_wide(text), dht_enabled, is_private,
                                           Core_Common::utf8_to_wide(tracker_text_separators));
}

void TaskTracker::import_torrent_trackers(const Core_Common::bencode_tree_t& torrent) {
    tracker_.tracker_list()->import_torrent_trackers(torrent);
}

void TaskTracker::update_pseudo_trackers() { tracker_.tracker_list()->update_pseudo_trackers(); }

// The three calls below all pass through here and differ only in the event they name.
void TaskTracker::announce(int event) { tracker_.tracker_list()->announce_event(event); }
void TaskTracker::announce_started() { announce(tracker_event_started); }
void TaskTracker::announce_stopped() { announce(tracker_event_stopped); }
void TaskTracker::announce_completed() { announce(tracker_event_completed); }

void TaskTracker::get_tracker_tiers(tracker_tiers_t& tiers) const { tracker_.get_tracker_tiers(tiers); }

void TaskTracker::add_tiers(const tracker_tiers_t& tiers) { tracker_.tracker_list()->add_tiers(tiers); }

// Rebuilds the caller's table with tiers outside and trackers inside. A tier without entries still
// gets an empty row, so row numbers match the order of the listing.
void TaskTracker::list_trackers(std::vector<std::vector<tracker_figures_t>>& tiers) const {
    tiers.clear();
    std::vector<tracker_tier_info_t> listed;
    // Needed only as an output argument of the listing; its value is not passed on.
    bool dht_enabled = false;
    tracker_.tracker_list()->list_trackers(listed, dht_enabled);
    for (const tracker_tier_info_t& tier : listed) {
        tiers.emplace_back();
        for (const tracker_entry_t& entry : tier.entries) {
            tracker_figures_t& figures = tiers.back().emplace_back();
            figures.url = entry.url;
            figures.retries = entry.attempts;
            figures.seeders = entry.seeders;
            figures.leechers = entry.leechers;
            figures.downloaded = entry.downloaded;
            // The wait belongs to the tier, as does the active flag, so both repeat for every
            // tracker in it: three trackers in a tier due in 90 seconds each show 90.
            figures.next_announce_seconds = tier.seconds_to_announce;
            figures.status = entry.status_text;
            figures.registered = tier.active_in_tracker;
        }
    }
}

bool TaskTracker::is_active_in_tracker() const { return tracker_.tracker_list()->is_active_in_tracker(); }

// --- TrackerTaskHandler --------------------------------------------------------

void TaskTracker::get_info_hash(std::uint8_t out[20]) const {
    // The array bound in the parameter is not enforced by the language, so the caller must really
    // provide room for 20 bytes.
    std::copy(task_.info_hash().bytes.begin(), task_.info_hash().bytes.end(), out);
}

// Only the run state counts; a task in any other state is reported as not running.
bool TaskTracker::is_running() const { return task_.state() == task_state_run; }

std::int64_t TaskTracker::elapsed_seconds() const { return task_.elapsed_seconds(); }

TaskEventLog& TaskTracker::event_log() { return task_.event_log(); }

// May be null, which is why each user below checks it: the figures then read 0 and the orders do
// nothing.
TaskPeerPoolHandler* TaskTracker::pool() const { return task_.peer_pool(); }

std::size_t TaskTracker::peer_count() const { return pool() ? pool()->peer_count() : 0; }

std::uint64_t TaskTracker::peer_uploaded() const { return pool() ? pool()->run_counters().data_upload : 0; }

std::uint64_t TaskTracker::peer_downloaded() const { return pool() ? pool()->run_counters().data_download : 0; }

// Without a pool the candidate is dropped, not kept for later.
void TaskTracker::peer_put_into_new(const Core_BitTorrent::peer_candidate_t& peer) {
    if (TaskPeerPoolHandler* p = pool()) p->peer_put_into_new(peer);
}

void TaskTracker::close_all_peers() {
    if (TaskPeerPoolHandler* p = pool()) p->close_all_peers();
}

void TaskTracker::redial_known_peers() {
    if (TaskPeerPoolHandler* p = pool()) p->redial_known_peers();
}

// Comes from the task's piece manager and not from the peer pool, so unlike peer_downloaded it
// does not fall to 0 when there is no pool.
std::uint64_t TaskTracker::piece_downloaded() const { return task_.piece_manage().downloaded_bytes(); }

std::uint64_t TaskTracker::bytes_left() const { return task_.piece_manage().bytes_left(); }

}  // namespace Core_BitTorrent
