#pragma once
// The tracker texts of the system's own: the DHT pseudo-URL, the P2P-cache
// tracker, the group tracker template (its host holds "{GROUP}"), the
// system's own UDP tracker and the partner tracker's host name. Each URL is
// normalised once, as every URL a tracker list stores. Tests may point them
// elsewhere.
#include <cstdint>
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

// The group a torrent belongs to, "01" to "32": (first byte of its info
// hash AND 0x1F) + 1, in two digits.
std::string tracker_group_number(const std::uint8_t* info_hash);
// A stored URL with the group placeholder (in the percent-encoded form a
// stored URL holds it) replaced by the torrent's group.
std::string expand_tracker_group(const std::string& url, const std::uint8_t* info_hash);

}  // namespace Core_TrackerClient
