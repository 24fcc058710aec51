#pragma once
// The process-wide tracker policy: the retry delays indexed by a URL's
// failure count, the companion trackers added beside known trackers, and
// the URL prefixes that are announced with the alternate peer id.
#include "core/common/singleton.h"

#include <boost/function.hpp>

#include <string>
#include <vector>

namespace Core_TrackerClient {

class TrackerPolicy : public Core_Common::Singleton<TrackerPolicy> {
public:
    struct companion_t {
        std::string prefix;
        std::vector<std::string> urls;
    };
    // Adds a URL to a tracker list as a backup of another (url, backup_of).
    using add_backup_t = boost::function<bool(const std::string& url, const std::string& backup_of)>;

    // Fills the retry delays when they are empty.
    TrackerPolicy();

    // The delay after a failure; an index past the table takes its last value.
    int retry_delay(int fail_count) const;
    // Every companion URL of the first entry whose prefix (any case) begins
    // the URL is added as a backup of it.
    void add_companion_trackers(const add_backup_t& add_url, const std::string& url) const;

    std::vector<int> retry_delays;
    std::vector<companion_t> companions;
    std::vector<std::string> alternate_prefixes;
};

// True when the URL, in any case, begins with one of the policy's
// alternate-peer-id prefixes (false while no policy exists).
bool uses_alternate_peer_id(const std::string& url);

}  // namespace Core_TrackerClient
