/*
 * Recognises an RPC connection by its opening bytes and allocates its server object.
 */
#include "core/network/interface_soap_hold.h"

#include "core/network/soap_frame.h"

#include <cstring>

namespace Core_SOAPServer {

bool InterfaceSOAPHold::accept_incoming(const char* data, std::uint32_t length, std::uint32_t, std::uint16_t,
                                        std::uint32_t, std::uint16_t) {
    // The length is tested first so that memcmp never reads past a short buffer: 15 matching bytes
    // still give false.
    return length >= Core_SOAPClient::soap_preamble_size &&
           std::memcmp(data, Core_SOAPClient::soap_preamble, Core_SOAPClient::soap_preamble_size) == 0;
}

soap_server_t* InterfaceSOAPHold::create_incoming(Core_Wire::WireLinkLayer*) {
    return new soap_hold_server_t;
}

}  // namespace Core_SOAPServer
