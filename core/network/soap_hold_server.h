#pragma once
// One incoming RPC connection: reads one request frame (preamble first),
// hands it to the server's handlers and sends their reply, then closes. The
// wire layer's server adaptor makes the object when the connection is
// claimed and deletes it when the link closes.
#include "core/network/interface_wire_callback.h"

#include <cstdint>

namespace Core_SOAPServer {

// Buffered input above this, or a frame declaring more, closes the link
// without a reply.
constexpr std::uint32_t soap_server_max_frame = 2097152;

class soap_server_t {
public:
    virtual ~soap_server_t() = default;
    // Bytes consumed, or Core_Wire::wire_close_now / wire_close_after_send.
    virtual std::int32_t on_wire_received(Core_Wire::WireLinkLayer* link, const char* data, std::uint32_t length,
                                          std::uint32_t fresh) = 0;
    virtual void on_wire_sent(Core_Wire::WireLinkLayer*) {}
};

class soap_hold_server_t : public soap_server_t {
public:
    std::int32_t on_wire_received(Core_Wire::WireLinkLayer* link, const char* data, std::uint32_t length,
                                  std::uint32_t fresh) override;
};

}  // namespace Core_SOAPServer
