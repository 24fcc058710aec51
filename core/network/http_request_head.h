#pragma once
// The request before it becomes text: method, request URI and the header
// lines in the order they are sent, built from an http_request_t.
#include "core/common/url_value.h"
#include "core/network/http_request.h"

#include <string>
#include <utility>
#include <vector>

namespace Core_HTTPClient {

struct http_request_head_t {
    std::string method;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;
    // Stays empty: the POST body is sent on its own after the head.
    std::string body;

    // Value of the first header of that name (case-sensitive), or null.
    const std::string* find(const std::string& name) const;

    // "METHOD URI HTTP/1.1", the header lines and the blank line, each
    // ended by CR LF.
    std::string format() const;

    // True when the method, the URI or a header holds CR, LF or NUL: sent,
    // such a head would carry lines the caller never meant to send.
    bool has_line_break() const;
};

// The head of `request` whose URL parsed into `url` (the fragment is never
// sent; Host carries the bare host name even for another port).
http_request_head_t make_request_head(const http_request_t& request, const Core_Common::UrlValue& url);

// The client-authentication token of a request URI: SHA-1 over a secret
// prefix, the URI and a secret suffix, as 40 lower-case hexadecimal digits.
std::string client_auth_token(const std::string& uri);

}  // namespace Core_HTTPClient
