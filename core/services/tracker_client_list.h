#pragma once
// The tracker list of one task: an ordered list of tiers, each an ordered
// list of tracker URLs (normalised narrow text). It builds the list from a
// torrent, a text or tiers handed in, keeps the system's pseudo-trackers
// (the "DHT Network" tier, the P2P-cache tracker and the hidden group
// tracker), sends announce events to its tiers (a private torrent uses one
// tier at a time and switches when all of its URLs failed), hands announced
// peers to the task with their source, and lists, copies and exports the
// trackers. Owned by the task's tracker callback; GUI thread only.
#include "core/common/timestamp.h"
#include "core/services/tracker_records.h"
#include "core/services/tracker_tier_owner.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace Core_Common {
class bencode_tree_t;
}

namespace Core_TrackerClient {

class InterfaceTrackerClientCallback;
class TrackerClient;
struct tracker_entry_t;

// One listed tier.
struct tracker_tier_info_t {
    std::vector<tracker_entry_t> entries;
    int seconds_to_announce = -1;  // -1: the tier's timer is not armed
    bool active_in_tracker = false;
};

// Tiers in and out: one inner list per tier, first URL first.
using tracker_tiers_t = std::vector<std::vector<std::string>>;

class TrackerClientList : public TrackerTierOwner {
public:
    // "No tier can be switched to".
    static constexpr std::size_t no_tier = static_cast<std::size_t>(-1);

    explicit TrackerClientList(InterfaceTrackerClientCallback* owner);
    // Deletes the tiers.
    virtual ~TrackerClientList();
    TrackerClientList(const TrackerClientList&) = delete;
    TrackerClientList& operator=(const TrackerClientList&) = delete;

    InterfaceTrackerClientCallback* owner() const override { return owner_; }
    bool is_private() const override { return is_private_; }
    bool dht_enabled() const { return dht_enabled_; }
    int event() const { return event_; }
    std::size_t current_tier() const { return current_tier_; }
    const std::vector<TrackerClient*>& tiers() const { return tiers_; }

    void clear();
    bool contains_url(const std::string& url) const;
    // Adds a URL as a backup of another (opening a tier when backup_of is
    // empty or in no tier); false for an empty URL or the system's own UDP
    // tracker URL.
    bool add_url(const std::string& url, const std::string& backup_of, bool is_system, bool is_hidden);
    bool remove_url(const std::string& url);

    // Adds or removes "DHT Network", the P2P-cache tracker and the group
    // tracker as the flags and the tracker settings allow.
    void update_pseudo_trackers();
    // Stores the event and sends it to every tier, or to the current tier
    // of a private torrent.
    void announce_event(int event);
    // Private torrents: moves to the next tier of the torrent's own
    // trackers; true when it switched.
    bool switch_to_next_tier() override;
    // Hands the peers to the task with the source the URL gives them.
    void deliver_peers(const std::vector<tracker_peer_t>& peers, const std::string& url) override;

    // For display and saving; the "DHT Network" tier comes first.
    void list_trackers(std::vector<tracker_tier_info_t>& tiers, bool& dht_enabled) const;
    // The user's tiers (neither system nor hidden) into another list.
    bool copy_trackers_to(TrackerClientList& other) const;
    bool add_tiers(const tracker_tiers_t& tiers);
    // Makes the user trackers equal to the given tiers.
    bool set_trackers(bool dht_enabled, bool is_private, const tracker_tiers_t& tiers);
    // The text form: pieces split at any of the separator characters and
    // trimmed; a piece beginning with "|" is a backup of the tier before
    // it, every other piece opens a tier. Then the user trackers become
    // these tiers.
    bool set_trackers_from_text(const std::wstring& text, bool dht_enabled, bool is_private,
                                const std::wstring& separators);
    // True when any tier's tracker has accepted an announce since its last
    // stop or reset.
    bool is_active_in_tracker() const;
    // "announce-list", "announce", "nodes" and "info-private" of a decoded
    // torrent.
    bool import_torrent_trackers(const Core_Common::bencode_tree_t& torrent);
    // "announce" and "announce-list" (bencoded values) of a torrent rebuilt
    // from metadata.
    bool export_torrent_trackers(std::map<std::string, std::string>& top) const;
    // Every companion tracker the policy knows for the user's URLs.
    void add_companion_trackers();

    // Restarted whenever a peer list is delivered.
    Core_Common::timestamp_manual last_peers_time;

private:
    TrackerClient* tier_of(const std::string& url) const;
    void new_tier_with(const std::string& url, bool is_system, bool is_hidden);

    InterfaceTrackerClientCallback* owner_;
    std::vector<TrackerClient*> tiers_;  // owned
    std::size_t current_tier_ = 0;
    bool dht_enabled_ = true;
    bool is_private_ = false;
    int event_ = tracker_event_none;
};

}  // namespace Core_TrackerClient
