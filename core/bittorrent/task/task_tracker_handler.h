#pragma once
// What a BitTorrent task asks of its tracker adapter: the tiers of tracker
// URLs, the three announces of a run (started, stopped, completed) and the
// state the status snapshot shows. Created through its replaceable factory
// below; without one the task has no trackers and announces nothing.

#include "core/bittorrent/task/task_part_factory.h"
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Core_Common {
class bencode_tree_t;
}

namespace Core_BitTorrent {

using tracker_tiers_t = std::vector<std::vector<std::string>>;

// One tracker as its list shows it.
struct tracker_figures_t {
    std::string url;
    std::int32_t retries = 0;
    std::int32_t seeders = 0;   // negative: unknown
    std::int32_t leechers = 0;  // negative: unknown
    std::int32_t downloaded = 0;
    std::int32_t next_announce_seconds = 0;
    std::wstring status;
    bool registered = false;  // its tier is registered at its tracker
};

class TaskTrackerHandler : public task_part_factory<TaskTrackerHandler> {
public:
    // The separators of a tracker text: every URL ends with one of them.
    static constexpr const char* tracker_text_separators = ";\r\n";

    virtual ~TaskTrackerHandler() = default;

    // Replaces the tiers from a text split at ";\r\n": an item that begins
    // with "|" joins the tier of the item before it, any other opens a tier.
    virtual bool set_trackers_from_text(const std::string& text, bool dht_enabled, bool is_private) = 0;
    // Fills the tiers from the torrent's "announce" and "announce-list".
    virtual void import_torrent_trackers(const Core_Common::bencode_tree_t& torrent) = 0;
    // Adds or removes the pseudo-tiers (DHT and the like) for the task's
    // private and DHT settings.
    virtual void update_pseudo_trackers() = 0;
    virtual void announce_started() = 0;
    // Each logs "Connecting Tracker to say Stop/Complete, waiting for
    // response" and tells every tier (or the current tier only while the
    // list works on one tier).
    virtual void announce_stopped() = 0;
    virtual void announce_completed() = 0;
    // The tiers the list shows, as URLs.
    virtual void get_tracker_tiers(tracker_tiers_t& tiers) const = 0;
    // Appends tiers of URLs to the task's tracker list.
    virtual void add_tiers(const tracker_tiers_t& tiers) = 0;
    // The visible tiers with each tracker's figures.
    virtual void list_trackers(std::vector<std::vector<tracker_figures_t>>& tiers) const = 0;
    virtual bool is_active_in_tracker() const = 0;

    // The tracker text of tiers: each URL followed by ";", every URL after
    // the first of its tier preceded by "|".
    static std::string tiers_to_text(const tracker_tiers_t& tiers);

};

}  // namespace Core_BitTorrent
