#pragma once
// One datagram of the process's UDP socket, shared (never copied) between the
// protocol that made or takes it, the UDP pool and the UDP threads.
#include "core/common/vector_buffer.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace Core_Socket {

struct udp_package_t {
    // IPv4 address in network order; 0: the host text names the destination.
    std::uint32_t address = 0;
    // Outgoing only: a dotted address or a host name.
    std::string host;
    std::uint16_t port = 0;
    Core_Common::buffer_t payload;
};

using udp_package_ptr = boost::shared_ptr<udp_package_t>;

}  // namespace Core_Socket
