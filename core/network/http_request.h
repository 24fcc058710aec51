#pragma once
// One HTTP request as its owner describes it; the client copies it whole
// into the connection when the request starts.
#include "core/network/wire_identifiers.h"

#include <cstdint>
#include <string>

namespace Core_HTTPClient {

// What the client sends as User-Agent unless the owner says otherwise.
inline constexpr const char* default_user_agent =
    "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0; .NET CLR 1.1.4322)";

struct http_request_t {
    std::string url;  // absolute, "http" or "https"
    std::string method = "GET";  // "POST" adds the body headers
    std::string user;            // Basic authorisation, sent only when not empty
    std::string password;
    std::string accept = "*/*";  // empty: no Accept header
    std::string referer;
    std::string accept_encoding;
    std::string user_agent = default_user_agent;
    std::string cookie;  // name=value pairs separated by "; "
    std::uint64_t range_begin = 0;
    std::uint64_t range_end = 0;  // inclusive; 0 = no Range header
    bool keep_alive = false;      // ask to keep the link open (allows reuse)
    bool client_auth = false;     // add the client-authentication token
    std::string extra_headers;    // "Name: value" lines separated by CR LF
    std::string content_type;     // of a POST
    std::string post_body;        // sent after the header
    std::uint32_t group_1 = 0;    // bandwidth groups joined once connected (0 = none)
    std::uint32_t group_2 = 0;
    bool urgent = false;  // connect ahead of every waiting link
    // Set by a redirect to another host than the one first named: the
    // request is sent only over a link to a public address (redirect_rule.h).
    bool public_address_only = false;
    std::uint8_t tcp_caller = Core_Wire::tcp_caller_undfined;
};

}  // namespace Core_HTTPClient
