#pragma once
// The HTTP and HTTPS side of a tracker tier: the announce URL, the fetch,
// and the bencoded reply.
#include "core/common/pool_allocate_fast.h"
#include "core/network/interface_http_client_simple.h"
#include "core/services/tracker_records.h"

#include <cstddef>
#include <string>

namespace Core_TrackerClient {

class TrackerClient;

class TrackerClientHTTP : public Core_HTTPClient::InterfaceHTTPClientSimple,
                          public Core_Common::pool_allocate_fast<TrackerClientHTTP, 32, 4096> {
public:
    explicit TrackerClientHTTP(TrackerClient* owner) : owner_(owner) {}

    void httpclient_visit_finished(Core_HTTPClient::http_result_t result) override;
    void httpclient_redirect(const Core_HTTPClient::http_request_t& request) override;

    bool busy = false;

private:
    TrackerClient* owner_;
};

// Carries the group tracker's second announce; its reply is ignored.
class TrackerClientHTTPDummy : public Core_HTTPClient::InterfaceHTTPClientSimple,
                               public Core_Common::pool_allocate_fast<TrackerClientHTTPDummy, 32, 4096> {
public:
    void httpclient_visit_finished(Core_HTTPClient::http_result_t result) override;

    bool busy = false;
};

// The announce URL for the tier's front entry, in the normal form or the
// group tracker's "UDP port" form.
void build_announce_url(const TrackerClient& tier, const announce_params_t& params, std::string& url,
                        bool udp_port_form);
// The user agent of the normal announce for the tier's front entry.
std::string announce_user_agent(const TrackerClient& tier);
void parse_announce_reply(TrackerClient& tier, const char* body, std::size_t length);

}  // namespace Core_TrackerClient
