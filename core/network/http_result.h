#pragma once
// What an HTTP request produced: the body holder the connection fills, and
// the snapshot an owner takes of the whole request.
#include "core/network/http_request.h"
#include "core/network/http_response.h"
#include "core/network/wire_records.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace Core_HTTPClient {

// Shared between the connection and the snapshots taken of it. Owners that
// stream a body may erase what they have taken from `data`; `received`
// keeps counting every body byte.
struct http_body_t {
    // Made empty when the first body byte or the end of the body arrives.
    std::shared_ptr<std::string> data;
    std::uint64_t received = 0;
    // The body ended as the response framed it: its declared length reached,
    // its last chunk read, a response that has no body, or a body without
    // length whose link closed.
    bool complete = false;
};

// Connection states.
enum http_state_enum {
    http_state_idle = 0,
    http_state_connecting = 1,
    http_state_tls_handshake = 2,
    http_state_header = 3,  // waiting for (or between) response heads
    http_state_body = 4,
};

struct http_result_t {
    boost::system::error_code error;
    int state = http_state_idle;
    std::uint32_t remote_ip = 0;  // network order
    std::uint16_t remote_port = 0;
    http_request_t request;
    http_response_t response;
    http_body_t body;
    Core_Wire::wire_stat_t stat;  // all zero without a link
};

}  // namespace Core_HTTPClient
