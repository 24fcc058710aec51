#pragma once
// The response a handler fills in, and how the server writes its head.
#include "core/common/vector_buffer.h"
#include "core/network/interface_http_body_source.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Core_HTTPServer {

struct http_server_response_t {
    std::string version = "1.0";
    int status = 200;
    std::string content_type = "text/html";
    // Cleared by the server for clients that do not accept gzip and for
    // streamed bodies.
    bool gzip = true;
    bool content_range = false;
    std::uint64_t range_first = 0;
    std::uint64_t range_last = 0;
    std::uint64_t range_total = 0;
    bool accept_ranges = false;
    // A handler may clear it; the server keeps the connection only for an
    // HTTP/1.1 GET that asked for keep-alive.
    bool close = true;
    std::string cache_control = "no-cache";
    std::string location;
    std::string set_cookie;
    std::wstring attachment_name;
    std::string realm;  // of a 401
    bool client_auth_required = false;
    // Replace headers of the same name the server would write.
    std::map<std::string, std::string> extra_headers;
    Core_Common::vector_buffer body;
    std::unique_ptr<InterfaceHTTPBodySource> body_source;
    // Bandwidth group the connection joins (0 = none).
    std::uint32_t wire_group = 0;
};

// "Unknown" for a code without a phrase.
const char* reason_phrase(int status);

// The header lines of a response, ordered by name.
std::map<std::string, std::string> response_headers(const http_server_response_t& response);

// Status line, header lines and the empty line. CR and LF inside a name or a
// value are dropped, so no text a handler puts there can end the head early.
std::string format_response_head(const http_server_response_t& response);

}  // namespace Core_HTTPServer
