#pragma once
// Receivers of the requests that reach the RPC server: a process-wide list in
// registration order, offered each request in turn until one handles it.
// Core's thread only; the list has no lock.
#include "core/common/vector_buffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Core_SOAPServer {

struct soap_server_request_t {
    std::uint32_t remote_ip = 0;  // network order
    std::uint16_t remote_port = 0;
    std::uint32_t method_id = 0;
    std::string name;  // the servlet name, empty when the frame carries none
    Core_Common::vector_buffer body;
};

class InterfaceSOAPServerHandler {
public:
    virtual ~InterfaceSOAPServerHandler() = default;
    // True when this handler took the request (no later handler sees it);
    // `reply` is the body sent back, empty unless the handler fills it.
    virtual bool on_request(const soap_server_request_t& request, Core_Common::vector_buffer& reply) = 0;
};

// Appends the handler unless it is in the list already.
void soap_server_add_handler(InterfaceSOAPServerHandler* handler);
// Removes it when present; the others keep their order.
void soap_server_remove_handler(InterfaceSOAPServerHandler* handler);
const std::vector<InterfaceSOAPServerHandler*>& soap_server_handlers();

// Offers the request to each handler in list order until one takes it; false
// when none did. A handler may remove itself or others meanwhile.
bool soap_server_dispatch(const soap_server_request_t& request, Core_Common::vector_buffer& reply);

}  // namespace Core_SOAPServer
