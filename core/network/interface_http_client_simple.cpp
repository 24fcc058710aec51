#include "core/network/interface_http_client_simple.h"

#include "core/common/compression.h"
#include "core/network/redirect_rule.h"

namespace Core_HTTPClient {

InterfaceHTTPClientSimpleImpl::InterfaceHTTPClientSimpleImpl(InterfaceHTTPClientSimple* owner) : owner_(owner) {}

bool InterfaceHTTPClientSimpleImpl::start(const http_request_t& request) {
    redirects_left_ = redirect_limit_;
    origin_url_ = request.url;
    return visit(request);
}

void InterfaceHTTPClientSimpleImpl::on_request(const http_request_t&, const http_request_head_t&, std::string&) {}

bool InterfaceHTTPClientSimpleImpl::on_response_header(const http_response_t& response, const http_response_head_t&,
                                                       const std::string&) {
    return response.status == 200 || response.status == 206;
}

bool InterfaceHTTPClientSimpleImpl::on_response_data(http_body_t&) { return true; }

void InterfaceHTTPClientSimpleImpl::on_disconnected() { on_finished(); }

void InterfaceHTTPClientSimpleImpl::on_finished() {
    http_result_t result = get_result();
    const int status = result.response.status;
    // Every redirect, a repeat with the token included, spends one of the
    // allowance, so that no server can keep the client going round.
    if ((status == 301 || status == 302) && redirects_left_ > 0) {
        --redirects_left_;
        if (result.response.client_auth_required) {
            result.request.client_auth = true;
            if (visit(result.request)) return;
        } else if (!result.response.location.empty()) {
            // A redirect that leads off the named host to a loopback or
            // private one is not followed: the request ends as one whose
            // redirects ran out.
            const redirect_verdict_enum verdict = judge_redirect(origin_url_, result.response.location);
            if (verdict != redirect_refused) {
                result.request.url = result.response.location;
                result.request.public_address_only = verdict == redirect_public_only;
                if (visit(result.request)) {
                    owner_->httpclient_redirect(result.request);
                    return;
                }
            }
        }
    }
    if (!result.body.data) result.body.data = std::make_shared<std::string>();
    // Success only for a body that arrived whole: a response cut short keeps
    // the error that says so.
    if ((status == 200 || status == 206) && result.body.complete) result.error.clear();
    if (result.response.content_encoding == "gzip" && !owner_->takes_encoded_body()) {
        // What the decoder produced stands, whether or not it finished.
        auto body = std::make_shared<std::string>(*result.body.data);
        Core_Common::gunzip_string(*body);
        result.body.data = body;
        result.response.content_encoding.clear();
        result.response.content_length = body->size();
    }
    owner_->httpclient_visit_finished(std::move(result));
}

InterfaceHTTPClientSimple::InterfaceHTTPClientSimple()
    : impl_(std::make_unique<InterfaceHTTPClientSimpleImpl>(this)) {}

InterfaceHTTPClientSimple::~InterfaceHTTPClientSimple() = default;

bool InterfaceHTTPClientSimple::visit(const http_request_t& request) { return impl_->start(request); }

bool InterfaceHTTPClientSimple::visit_url(const std::string& url) {
    http_request_t request;
    request.url = url;
    return visit(request);
}

void InterfaceHTTPClientSimple::httpclient_redirect(const http_request_t&) {}

}  // namespace Core_HTTPClient
