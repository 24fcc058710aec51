#pragma once
// The RPC server as the wire layer's protocol table sees it (the server
// adaptor on the RPC server slot): it claims incoming connections that open
// with the RPC preamble and makes one soap_hold_server_t for each.
#include "core/network/soap_hold_server.h"

#include <cstdint>

namespace Core_SOAPServer {

class InterfaceSOAPHold {
public:
    using wire_owner_t = soap_server_t;

    // At least 16 bytes, the first 16 equal to the preamble.
    static bool accept_incoming(const char* data, std::uint32_t length, std::uint32_t peer_ip,
                                std::uint16_t peer_port, std::uint32_t local_ip, std::uint16_t local_port);
    static soap_server_t* create_incoming(Core_Wire::WireLinkLayer* link);
};

}  // namespace Core_SOAPServer
