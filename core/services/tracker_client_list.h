#pragma once
// The tracker list of one task as its tiers see it: the task's callback, the
// private-torrent flag, the tier switch of private torrents and the delivery
// of announced peers with their source.
#include "core/services/tracker_records.h"

#include <string>
#include <vector>

namespace Core_TrackerClient {

class InterfaceTrackerClientCallback;

class TrackerClientList {
public:
    virtual ~TrackerClientList() = default;

    virtual InterfaceTrackerClientCallback* owner() const = 0;
    virtual bool is_private() const = 0;
    // Private torrents: moves to the next usable tier; true when it switched.
    virtual bool switch_to_next_tier() = 0;
    virtual void deliver_peers(const std::vector<tracker_peer_t>& peers, const std::string& url) = 0;
};

}  // namespace Core_TrackerClient
