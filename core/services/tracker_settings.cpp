/*
 * Draws the announce key, takes in the answer of the P2P-cache probe and picks the peer id for a
 * tracker URL. The probe's answer ends in p2pcache_supported and a debug log line. The peer id
 * choice joins the settings' own option with the prefix list of the tracker policy.
 */
#include "core/services/tracker_settings.h"

#include "core/common/bencode.h"
#include "core/common/interface_log.h"
#include "core/common/random_source.h"
#include "core/services/tracker_policy.h"

namespace Core_TrackerClient {

namespace {

void p2pcache_log(const std::string& line) {
    Core_Common::InterfaceLog::write(line, Core_Common::log_bt_task, Core_Common::log_level_debug);
}

}  // namespace

TrackerSettings::TrackerSettings() : announce_key(Core_Common::random_below(0x10000)) {}

void TrackerSettings::httpclient_visit_finished(Core_HTTPClient::http_result_t result) {
    if (!options.p2pcache_enabled) return;
    if (result.error) {
        p2pcache_log("[p2pcache]error: " + std::to_string(result.error.value()));
        return;
    }
    const std::string body = result.body.data ? *result.body.data : std::string();
    Core_Common::bencode_tree_t tree;
    if (!tree.parse(body.data(), body.size())) {
        p2pcache_log("[p2pcache]decode error: ");
        return;
    }
    std::string value;
    if (!tree.get_string("p2pcache", value)) {
        p2pcache_log("[p2pcache] no p2pcache record.");
        return;
    }
    // Any other value clears the flag, while the early returns above leave it as it was.
    p2pcache_supported = value == "supported";
    p2pcache_log(p2pcache_supported ? "[p2pcache] supported!" : "[p2pcache] not supported!");
}

const std::uint8_t* choose_peer_id(const announce_params_t& params, const std::string& url) {
    const TrackerSettings* settings = TrackerSettings::instance();
    const bool always = settings != nullptr && settings->options.always_alternate_peer_id;
    // The result points into params, so it is good only as long as params lives.
    return (always || uses_alternate_peer_id(url)) ? params.alternate_peer_id : params.peer_id;
}

}  // namespace Core_TrackerClient
