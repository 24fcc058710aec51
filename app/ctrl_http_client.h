#pragma once
// Fetches the .torrent of a package that names an address instead of
// embedding it, and hands the outcome to the main window as one
// EVT_TORRENT_READY event. Deleting the controller cancels a fetch still
// running: no event follows.
#include "core/network/interface_http_client_simple.h"

#include <string>

class CtrlHttpClient : public Core_HTTPClient::InterfaceHTTPClientSimple {
public:
    CtrlHttpClient() = default;
    // Aborts an outstanding request (its connection is closed).
    ~CtrlHttpClient() override;

    // Starts a GET of the address: one without a scheme gets "http://" in
    // front ("http://", "https://" and "ftp://" addresses go as they are).
    // False for an empty address or one the HTTP client refuses.
    bool navigate_url(const std::wstring& address);
    // The address a navigate_url call asks for (the scheme added).
    static std::wstring request_address(const std::wstring& address);

    // Logs the outcome and posts EVT_TORRENT_READY to the main window, with
    // the response body when there is one, also after an error.
    void httpclient_visit_finished(Core_HTTPClient::http_result_t result) override;
    // Redirects are followed without a word.
    void httpclient_redirect(const Core_HTTPClient::http_request_t&) override {}

    bool busy() const { return busy_; }

private:
    bool busy_ = false;
};
