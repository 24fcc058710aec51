#pragma once
// A fetch that reports once: the owner starts a request and later receives
// one httpclient_visit_finished with the whole result, the body already
// decompressed. Up to 10 redirects (301, 302) are followed, and a request
// that a redirect answers with a client-authentication demand is repeated
// with the token. Only 200 and 206 are read; every other status ends the
// request with code 6 ("HTTP unsuitable status code").
#include "core/network/interface_http_client.h"

#include <memory>
#include <string>

namespace Core_HTTPClient {

class InterfaceHTTPClientSimple;

// The streaming client under a simple fetch.
class InterfaceHTTPClientSimpleImpl : public InterfaceHTTPClient {
public:
    static constexpr int default_redirect_limit = 10;

    explicit InterfaceHTTPClientSimpleImpl(InterfaceHTTPClientSimple* owner);

    // Starts a request from the owner: the redirect allowance is renewed.
    bool start(const http_request_t& request);

    void on_request(const http_request_t& request, const http_request_head_t& head, std::string& text) override;
    bool on_response_header(const http_response_t& response, const http_response_head_t& head,
                            const std::string& header_text) override;
    bool on_response_data(http_body_t& body) override;
    void on_disconnected() override;
    void on_finished() override;

    int redirect_limit() const { return redirect_limit_; }
    // The address the owner asked for, before any redirect.
    const std::string& origin_url() const { return origin_url_; }
    int redirects_left() const { return redirects_left_; }

private:
    InterfaceHTTPClientSimple* owner_;
    int redirect_limit_ = default_redirect_limit;
    int redirects_left_ = default_redirect_limit;
    std::string origin_url_;
};

class InterfaceHTTPClientSimple {
public:
    InterfaceHTTPClientSimple();
    // Closes any request silently.
    virtual ~InterfaceHTTPClientSimple();
    InterfaceHTTPClientSimple(const InterfaceHTTPClientSimple&) = delete;
    InterfaceHTTPClientSimple& operator=(const InterfaceHTTPClientSimple&) = delete;

    // Starts a fetch (abandoning one in progress). False: nothing was
    // started and no callback follows.
    bool visit(const http_request_t& request);
    // A GET with the default request settings.
    bool visit_url(const std::string& url);

    // The fetch ended, successfully or not: the error is 0 after a complete
    // 200 or 206; a connect failure keeps the wire layer's error and status 0.
    virtual void httpclient_visit_finished(http_result_t result) = 0;
    // A redirect is being followed with this request.
    virtual void httpclient_redirect(const http_request_t& request);
    // True: the owner decompresses the body itself (off the GUI thread), so
    // the result keeps it as it arrived, with its content encoding.
    virtual bool takes_encoded_body() const { return false; }

    // Cancelling goes through the connection's close: no callback follows.
    InterfaceHTTPClientSimpleImpl& client() { return *impl_; }

private:
    std::unique_ptr<InterfaceHTTPClientSimpleImpl> impl_;
};

}  // namespace Core_HTTPClient
