#pragma once
// A BitTorrent task's side of the tracker client: it owns the task's tracker
// list, supplies the figures of every announce, bounds the wait between
// announces by the task's running time, takes announced peers into the
// task's peer pool and writes the tracker client's messages into the task's
// logs. Without a task (the temporary use that builds a tracker list for a
// new torrent) it only holds the list. GUI thread only.
#include "core/services/interface_tracker_client_callback.h"

#include <memory>
#include <string>
#include <vector>

namespace Core_BitTorrent {

class TrackerTaskHandler;

class Tracker : public Core_TrackerClient::InterfaceTrackerClientCallback {
public:
    // Task events of the adapter.
    static constexpr int event_peers_from_tracker = 31;
    static constexpr int event_peers_from_other = 32;
    static constexpr int event_tier_switched = 40;
    // Levels of the per-tracker log.
    static constexpr int level_normal = 0;
    static constexpr int level_debug = 1;
    static constexpr int level_warning = 2;
    static constexpr int level_error = 3;
    // The pool's source number for an announced list of an unknown kind.
    static constexpr int peer_source_unknown = 9;

    // task may be null.
    explicit Tracker(TrackerTaskHandler* task);
    // Deletes the list and its tiers.
    ~Tracker() override;

    // One URL list per tier, as the tracker list shows them.
    void get_tracker_tiers(std::vector<std::vector<std::string>>& tiers) const;

    void get_announce_params(Core_TrackerClient::announce_params_t& params) override;
    void on_peers_received(const std::vector<Core_TrackerClient::tracker_peer_t>& peers,
                           Core_TrackerClient::tracker_source_enum source) override;
    void adjust_announce_interval(unsigned& seconds) override;
    void on_announce_done() override;
    void debug_log(const std::wstring& text) override;
    void log_normal(int entry_id, const std::wstring& text) override;
    void log_error(int entry_id, const std::wstring& text) override;
    void log_warning(int entry_id, const std::wstring& text) override;
    void log_debug(int entry_id, const std::wstring& text) override;

    TrackerTaskHandler* task() const { return task_; }

private:
    void tracker_log(int entry_id, int level, const std::wstring& text);

    TrackerTaskHandler* task_;
    std::unique_ptr<Core_TrackerClient::TrackerClientList> owned_list_;
};

}  // namespace Core_BitTorrent
