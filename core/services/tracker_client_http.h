#pragma once
// The HTTP and HTTPS side of a tracker tier: the announce URL, the fetch,
// and the bencoded reply, read off the GUI thread and handed to the tier.
#include "core/common/pool_allocate_fast.h"
#include "core/network/interface_http_client_simple.h"
#include "core/services/tracker_records.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Core_TrackerClient {

class TrackerAnnounceOwner;

class TrackerClientHTTP : public Core_HTTPClient::InterfaceHTTPClientSimple,
                          public Core_Common::pool_allocate_fast<TrackerClientHTTP, 32, 4096> {
public:
    explicit TrackerClientHTTP(TrackerAnnounceOwner* owner) : owner_(owner) {}

    // A reply body goes to the reply reader's thread; its record is applied
    // to the tier when it comes back, unless the request was abandoned
    // meanwhile. busy stays set until then, so that no second announce
    // starts while a reply is still being read.
    void httpclient_visit_finished(Core_HTTPClient::http_result_t result) override;
    void httpclient_redirect(const Core_HTTPClient::http_request_t& request) override;
    bool takes_encoded_body() const override { return true; }

    // Drops the request in flight, or the reply being read, without a call
    // to the tier.
    void abandon();

    bool busy = false;

private:
    TrackerAnnounceOwner* owner_;
    // Changes at every abandon: a record read for an older request is
    // dropped.
    std::uint64_t generation_ = 0;
    // Expires with this object, for the records still being read.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

// Carries the group tracker's second announce; its reply is ignored.
class TrackerClientHTTPDummy : public Core_HTTPClient::InterfaceHTTPClientSimple,
                               public Core_Common::pool_allocate_fast<TrackerClientHTTPDummy, 32, 4096> {
public:
    void httpclient_visit_finished(Core_HTTPClient::http_result_t result) override;

    bool busy = false;
};

// The announce URL for the tier's front URL and event, in the normal form
// or the group tracker's "UDP port" form. For the group tracker,
// `group_url` (when given) receives the URL as built up to its token.
void build_announce_url(const std::string& front_url, int event, const announce_params_t& params, std::string& url,
                        bool udp_port_form, std::string* group_url = nullptr);
// The user agent of the normal announce, by the front entry's failures.
std::string announce_user_agent(int front_fail_count);

}  // namespace Core_TrackerClient
