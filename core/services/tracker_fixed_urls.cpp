/*
 * Keeps one process-wide set of tracker texts and fills a torrent's group number into the group
 * template. The built-in texts and later replacements both pass through normalise_all before they
 * are stored. That is why expand_tracker_group looks for the placeholder in its encoded form.
 */
#include "core/services/tracker_fixed_urls.h"

#include "core/common/string_utils.h"
#include "core/common/url_value.h"

namespace Core_TrackerClient {

namespace {

tracker_fixed_urls_t normalise_all(tracker_fixed_urls_t urls) {
    urls.dht = Core_Common::url_escaped(urls.dht);
    urls.p2pcache = Core_Common::url_escaped(urls.p2pcache);
    urls.group = Core_Common::url_escaped(urls.group);
    urls.own_udp = Core_Common::url_escaped(urls.own_udp);
    // partner_host goes through unescaped, since it is a bare host name and not a URL.
    return urls;
}

tracker_fixed_urls_t& current() {
    static tracker_fixed_urls_t urls = normalise_all({
        "DHT Network",
        "http://cache.tracker.quillmar.com/announce?",
        "http://g{GROUP}.tracker.quillmar.com:8080/announce",
        "udp://udp.tracker.quillmar.com:8080/announce",
        "tracker.vuru.com",
    });
    return urls;
}

// Built before any module exists, as the start-up constants are.
const bool built_at_start = (current(), true);

}  // namespace

const tracker_fixed_urls_t& tracker_fixed_urls() { return current(); }

void set_tracker_fixed_urls(const tracker_fixed_urls_t& urls) { current() = normalise_all(urls); }

std::string tracker_group_number(const std::uint8_t* info_hash) {
    // The mask leaves 0 to 31, so a first byte of 0x20 gives group "01" and 0xFF gives "32".
    const unsigned group = (info_hash[0] & 0x1Fu) + 1;
    return std::string(1, static_cast<char>('0' + group / 10)) + static_cast<char>('0' + group % 10);
}

std::string expand_tracker_group(const std::string& url, const std::uint8_t* info_hash) {
    return Core_Common::replace_all_copy(url, Core_Common::url_encode("{GROUP}"), tracker_group_number(info_hash));
}

}  // namespace Core_TrackerClient
