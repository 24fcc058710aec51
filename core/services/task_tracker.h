#pragma once
// A BitTorrent task's tracker part: the task asks it for its tiers and its
// announces, and it answers by owning the task's tracker adapter, to which it
// in turn gives the task's identity, run state and logs, its peer pool's
// counts and candidates, and its piece manager's byte counts. The tracker
// client module installs the factory that gives every task one. GUI thread
// only.
#include "core/bittorrent/task/task_tracker_handler.h"
#include "core/services/tracker.h"
#include "core/services/tracker_task_handler.h"

namespace Core_BitTorrent {

class BitTorrentTask;
class TaskPeerPoolHandler;

class TaskTracker : public TaskTrackerHandler, public TrackerTaskHandler {
public:
    // The task must outlive this object (it owns it).
    explicit TaskTracker(BitTorrentTask& task);

    // Installs the factory that gives every new task one (true), or removes
    // it (false).
    static void install_factory(bool installed);

    // --- TaskTrackerHandler -------------------------------------------------
    bool set_trackers_from_text(const std::string& text, bool dht_enabled, bool is_private) override;
    void import_torrent_trackers(const Core_Common::bencode_tree_t& torrent) override;
    void update_pseudo_trackers() override;
    void announce_started() override;
    void announce_stopped() override;
    void announce_completed() override;
    void get_tracker_tiers(tracker_tiers_t& tiers) const override;
    void add_tiers(const tracker_tiers_t& tiers) override;
    void list_trackers(std::vector<std::vector<tracker_figures_t>>& tiers) const override;
    bool is_active_in_tracker() const override;

    // --- TrackerTaskHandler -------------------------------------------------
    void get_info_hash(std::uint8_t out[20]) const override;
    bool is_running() const override;
    std::int64_t elapsed_seconds() const override;
    TaskEventLog& event_log() override;
    std::size_t peer_count() const override;
    std::uint64_t peer_uploaded() const override;
    std::uint64_t peer_downloaded() const override;
    void peer_put_into_new(const Core_BitTorrent::peer_candidate_t& peer) override;
    void close_all_peers() override;
    void redial_known_peers() override;
    std::uint64_t piece_downloaded() const override;
    std::uint64_t bytes_left() const override;

    Tracker& tracker() { return tracker_; }

private:
    // The task's pool, or null when the task has none.
    TaskPeerPoolHandler* pool() const;
    void announce(int event);

    BitTorrentTask& task_;
    Tracker tracker_;
};

}  // namespace Core_BitTorrent
