/*
 * Answers from the policy's tables how long to wait after a failure, which companion trackers join
 * a URL and whether it takes the alternate peer id. Prefix tests lower both sides first, so case
 * does not matter. The tables are public and read afresh on each call.
 */
#include "core/services/tracker_policy.h"

#include "core/common/string_utils.h"

namespace Core_TrackerClient {

namespace {

bool begins_with_lower(const std::string& url, const std::string& prefix) {
    return Core_Common::to_lower_copy(url).rfind(Core_Common::to_lower_copy(prefix), 0) == 0;
}

}  // namespace

TrackerPolicy::TrackerPolicy() {
    if (retry_delays.empty()) {
        retry_delays = {10,  20,  20,  30,  40,  50,  60,  70,  80,   90,   100,  120,
                        180, 240, 300, 360, 420, 480, 540, 600, 900, 1200, 1500, 1800};
    }
}

int TrackerPolicy::retry_delay(int fail_count) const {
    if (retry_delays.empty()) return 0;
    if (fail_count < 0) fail_count = 0;
    const std::size_t index = static_cast<std::size_t>(fail_count);
    // With the default table of 24 entries, count 0 gives 10 and counts from 23 on give 1800.
    return index < retry_delays.size() ? retry_delays[index] : retry_delays.back();
}

void TrackerPolicy::add_companion_trackers(const add_backup_t& add_url, const std::string& url) const {
    for (const companion_t& entry : companions) {
        if (!begins_with_lower(url, entry.prefix)) continue;
        for (const std::string& companion : entry.urls) add_url(companion, url);
        // The first match ends the search, so a longer prefix must stand before a shorter one that
        // covers it.
        return;
    }
}

bool uses_alternate_peer_id(const std::string& url) {
    const TrackerPolicy* policy = TrackerPolicy::instance();
    if (policy == nullptr) return false;
    for (const std::string& prefix : policy->alternate_prefixes) {
        if (begins_with_lower(url, prefix)) return true;
    }
    return false;
}

}  // namespace Core_TrackerClient
