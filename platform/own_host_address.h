#pragma once
// Whether an IPv4 address belongs to this machine: the loopback network or
// an address of one of its network interfaces (read afresh at every call).
// Used to keep a program from connecting to its own listening socket.
#include <cstdint>

namespace platform {

// ip in network byte order.
bool is_own_host_address(std::uint32_t ip);

}  // namespace platform
