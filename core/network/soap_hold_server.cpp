/*
 * Serves one request per connection: once a whole frame is buffered, its method id, name and body
 * are copied into a request, dispatched, and the result is framed and sent within the same event.
 * Nothing is kept between events; returning 0 consumes no input, so the next event parses from the
 * preamble again.
 */
#include "core/network/soap_hold_server.h"

#include "core/network/interface_soap_server_handler.h"
#include "core/network/soap_frame.h"
#include "core/network/wire_link_calls.h"

namespace Core_SOAPServer {

std::int32_t soap_hold_server_t::on_wire_received(Core_Wire::WireLinkLayer* link, const char* data,
                                                  std::uint32_t length, std::uint32_t) {
    if (length < Core_SOAPClient::soap_preamble_size + 2) return 0;
    // The reader judges only the declared frame size, so buffered input needs its own limit:
    // 2097153 bytes close the link even if the frame declares 100.
    if (length > soap_server_max_frame) return Core_Wire::wire_close_now;
    Core_SOAPClient::soap_request_frame_t frame;
    switch (Core_SOAPClient::read_soap_request(data, length, soap_server_max_frame, frame)) {
        case Core_SOAPClient::soap_frame_status::incomplete:
            return 0;
        case Core_SOAPClient::soap_frame_status::complete:
            break;
        default:
            return Core_Wire::wire_close_now;
    }
    soap_server_request_t request;
    Core_Wire::get_peer_address(link, this, request.remote_ip, request.remote_port);
    request.method_id = frame.method_id;
    request.name = frame.name;
    Core_Common::buffer_append(request.body, data + frame.body_offset, frame.body_size);

    Core_Common::vector_buffer reply_body;
    soap_server_dispatch(request, reply_body);
    Core_Common::vector_buffer reply;
    // The session id is echoed because the client refuses a reply whose id differs from its own.
    Core_SOAPClient::append_soap_reply(reply, frame.session_id, frame.method_id, reply_body.data(),
                                       reply_body.size());
    Core_Wire::wire_send(link, this, reply.data(), static_cast<std::uint32_t>(reply.size()), false);
    // One request per connection: closed once the reply has gone out.
    return Core_Wire::wire_close_after_send;
}

}  // namespace Core_SOAPServer
