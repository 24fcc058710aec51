#pragma once
// What a tracker tier needs of the list that holds it: whether the torrent
// is private (one tier at a time), the switch to its next tier, the delivery
// of announced peers and the task's callback. TrackerClientList implements
// it; the tier sees no more of its owner than this.
#include "core/services/tracker_records.h"

#include <string>
#include <vector>

namespace Core_TrackerClient {

class InterfaceTrackerClientCallback;

class TrackerTierOwner {
public:
    virtual bool is_private() const = 0;
    // Private torrents: moves to the next tier; true when it switched.
    virtual bool switch_to_next_tier() = 0;
    // Hands the peers to the task with the source the URL gives them.
    virtual void deliver_peers(const std::vector<tracker_peer_t>& peers, const std::string& url) = 0;
    // The task's side of the tracker client; may be null.
    virtual InterfaceTrackerClientCallback* owner() const = 0;

protected:
    TrackerTierOwner() = default;
    ~TrackerTierOwner() = default;
    TrackerTierOwner(const TrackerTierOwner&) = delete;
    TrackerTierOwner& operator=(const TrackerTierOwner&) = delete;
};

}  // namespace Core_TrackerClient
