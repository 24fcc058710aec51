#pragma once
// What an RPC call hands its owner when the reply arrived.
#include "core/common/vector_buffer.h"

#include <cstdint>

namespace Core_Common {

struct soap_client_received_t {
    // The server's IPv4 address, network order.
    std::uint32_t remote_ip = 0;
    // A copy of the reply body.
    vector_buffer body;
};

}  // namespace Core_Common
