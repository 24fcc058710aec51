#pragma once
// The process-wide tracker settings: the announce key drawn once per run,
// the options the application sets, and whether the P2P-cache tracker was
// found to be supported.
#include "core/common/singleton.h"
#include "core/network/interface_http_client_simple.h"
#include "core/services/tracker_records.h"

#include <cstdint>
#include <string>

namespace Core_TrackerClient {

struct tracker_options_t {
    bool p2pcache_enabled = false;
    bool group_tracker_enabled = true;
    bool always_alternate_peer_id = false;
    std::string user_agent;  // empty: the announce chooses its own
};

class TrackerSettings : public Core_HTTPClient::InterfaceHTTPClientSimple,
                        public Core_Common::Singleton<TrackerSettings> {
public:
    // Draws the announce key (0 to 65535).
    TrackerSettings();

    // The reply of the P2P-cache probe.
    void httpclient_visit_finished(Core_HTTPClient::http_result_t result) override;

    std::uint32_t announce_key = 0;
    tracker_options_t options;
    bool p2pcache_supported = false;
};

// The peer id announced to a tracker URL: the alternate one when the policy
// lists the URL or the settings always want it, else the primary one.
const std::uint8_t* choose_peer_id(const announce_params_t& params, const std::string& url);

}  // namespace Core_TrackerClient
