#pragma once
// One connection of the HTTP server: reads requests from its wire link,
// offers each to the handlers and writes the response of the first that
// takes it. Created by the wire layer's adaptor when a link is claimed and
// deleted by it when the link closes; everything runs on the core's thread.
#include "core/common/pool_allocate_fast.h"
#include "core/network/http_server_request.h"
#include "core/network/http_server_response.h"

#include <cstdint>

namespace Core_Wire {
class WireLinkLayer;
}

namespace Core_HTTPServer {

class HTTPServerImpl : public Core_Common::pool_allocate_fast<HTTPServerImpl> {
public:
    explicit HTTPServerImpl(Core_Wire::WireLinkLayer* link) : link_(link) {}

    // The wire layer's delivery: bytes consumed, or wire_close_now, or
    // wire_close_after_send.
    std::int32_t on_wire_received(Core_Wire::WireLinkLayer* link, const char* data, std::uint32_t length,
                                  std::uint32_t fresh);
    // The link has sent everything: the next piece of a streamed body, or the
    // next request.
    void on_wire_sent(Core_Wire::WireLinkLayer* link);

private:
    enum read_state_enum : std::uint8_t { reading_head = 0, reading_body = 1 };

    bool streaming() const;
    // Hands the request to the handlers and sends the response; the result
    // of on_wire_received after `consumed` bytes.
    std::int32_t answer(std::int32_t consumed);
    // Whether a handler answered a request from its head alone.
    bool answered_from_head();
    // Sends the response filled in; the result for the wire.
    std::int32_t send_answer(std::int32_t consumed);
    // Sends the next piece of the streamed body; false ends the connection.
    bool send_next_piece();
    // The result that ends the connection without an answer.
    std::int32_t refuse() const;
    void reset();

    Core_Wire::WireLinkLayer* link_;
    read_state_enum state_ = reading_head;
    http_server_request_t request_;
    std::uint32_t body_length_ = 0;
    bool joined_group_ = false;
    http_server_response_t response_;
    // A response went out on a connection kept open for the next request.
    bool kept_open_ = false;
};

}  // namespace Core_HTTPServer
