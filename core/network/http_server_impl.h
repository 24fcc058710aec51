#pragma once
// One connection of the HTTP server: reads requests from its wire link,
// offers each to the handlers and writes the response of the first that
// takes it. Created by the wire layer's adaptor when a link is claimed and
// deleted by it when the link closes; everything runs on the core's thread.
#include "core/common/pool_allocate_fast.h"
#include "core/common/timer_queue.h"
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
    // Gives back what the connection held of the request bytes.
    ~HTTPServerImpl();
    HTTPServerImpl(const HTTPServerImpl&) = delete;
    HTTPServerImpl& operator=(const HTTPServerImpl&) = delete;

    // Bytes of unanswered requests that all connections hold now.
    static std::size_t request_bytes_held() { return bytes_held_total_; }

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
    // Whether a handler takes the body of the request read so far.
    bool body_taken() const;
    // Accounts `bytes` as what this connection holds of its request; false
    // when all connections together would hold more than they may.
    bool hold(std::size_t bytes);
    // Arms the deadline of the request about to arrive (when not armed).
    void await_request();
    void on_request_deadline();

    Core_Wire::WireLinkLayer* link_;
    read_state_enum state_ = reading_head;
    http_server_request_t request_;
    std::uint32_t body_length_ = 0;
    bool joined_group_ = false;
    http_server_response_t response_;
    // A response went out on a connection kept open for the next request.
    bool kept_open_ = false;
    // A whole answer was queued on the kept connection and the link has not
    // reported it sent yet: the next request's deadline waits for that.
    bool answer_unsent_ = false;
    // Bytes of the current request this connection holds (see hold()).
    std::size_t bytes_held_ = 0;
    Core_Common::timer_handle deadline_;

    static std::size_t bytes_held_total_;
};

}  // namespace Core_HTTPServer
