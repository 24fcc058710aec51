#pragma once
// One request as the HTTP server hands it to its handlers, and the reading of
// a request head into it.
#include "core/common/url_value.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace Core_HTTPServer {

// Longest request head the server reads (terminator included); a longer one
// closes the connection.
constexpr std::size_t max_request_head = 8192;
// Largest POST body the server takes.
constexpr std::uint32_t max_request_body = 1048576;
// A request, head and body, must arrive whole within this time from its
// first byte (or from the previous answer on a kept connection), however
// slowly it trickles; the connection is closed otherwise.
constexpr std::int32_t request_deadline_seconds = 10;
// What all connections together may hold of requests not yet answered
// (their heads waiting for an end, their bodies); a request that would go
// beyond closes its connection.
constexpr std::size_t max_request_bytes_held = 8 * 1048576;

struct http_server_request_t {
    std::uint32_t peer_ip = 0;  // network order
    std::uint16_t peer_port = 0;
    // The port the connection arrived on.
    std::uint16_t local_port = 0;
    std::string version;  // "1.0" or "1.1"
    std::string method = "GET";
    // "http://", the host, then the request target exactly as received.
    std::string url;
    Core_Common::UrlValue url_value;
    std::map<std::string, std::string> query;
    std::map<std::wstring, std::wstring> query_w;
    // Every header: name lower-cased, value trimmed; a repeated name keeps its
    // last value.
    std::map<std::string, std::string> headers;
    // From Basic authorisation; empty when absent or unreadable.
    std::string user;
    std::string password;
    std::string accept;
    std::string referer;
    std::string accept_encoding;
    std::string user_agent;
    std::string cookie;
    std::map<std::string, std::string> cookies;
    bool has_range = false;
    std::uint64_t range_first = 0;
    std::uint64_t range_last = 0;
    bool keep_alive = false;
    // The request carried the client-authentication token of its target.
    bool client_auth = false;
    std::string content_type;
    std::string body;
    // Url-encoded POST bodies; multipart bodies are left to the handler.
    std::map<std::string, std::string> form;
    std::map<std::wstring, std::wstring> form_w;
};

// Length of the request head at the start of data (terminator included):
// the head ends after CR CR, LF LF, CR LF CR LF or LF CR LF CR, whichever
// comes first (tried in that order at each position). Only the first
// max_request_head bytes are searched; 0 when no head ends there.
std::size_t find_request_head_end(const char* data, std::size_t length);

// Fills the head's part of `request` (everything but addresses, body and
// form). `listen_port` completes a host without a port. False for a head the
// server refuses: a request line that is not "GET|POST target HTTP/1.0|1.1"
// or a host that would move where the URL's path begins.
bool parse_request_head(const std::string& head, std::uint16_t listen_port, http_server_request_t& request);

}  // namespace Core_HTTPServer
