#pragma once
// The tracker texts of the system's own: the DHT pseudo-URL, the P2P-cache
// tracker, the group tracker template (its host holds "{GROUP}"), the
// system's own UDP tracker and the partner tracker's host name. Each URL is
// normalised once, as every URL a tracker list stores. Tests may point them
// elsewhere.
#include <string>

namespace Core_TrackerClient {

struct tracker_fixed_urls_t {
    std::string dht;
    std::string p2pcache;
    std::string group;
    std::string own_udp;
    std::string partner_host;
};

// The texts in force.
const tracker_fixed_urls_t& tracker_fixed_urls();
// Replaces them; every URL given is normalised here.
void set_tracker_fixed_urls(const tracker_fixed_urls_t& urls);

}  // namespace Core_TrackerClient
