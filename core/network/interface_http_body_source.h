#pragma once
// A long response body produced piece by piece instead of a body buffer. The
// server asks for the next piece whenever the link has sent everything
// before it, until `produced` reaches `total_length`.
#include "core/common/vector_buffer.h"

#include <cstdint>

namespace Core_HTTPServer {

struct http_server_request_t;
struct http_server_response_t;

class InterfaceHTTPBodySource {
public:
    virtual ~InterfaceHTTPBodySource() = default;
    // Fills `out` with the next piece; false (or an empty piece, or more than
    // is left of total_length) ends the connection at once.
    virtual bool read_next(const http_server_request_t& request, const http_server_response_t& response,
                           Core_Common::vector_buffer& out) = 0;

    std::uint64_t total_length = 0;
    // Kept by the server.
    std::uint64_t produced = 0;
};

}  // namespace Core_HTTPServer
