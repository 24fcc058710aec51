#pragma once
// The IPv4 addresses of this machine's network interfaces, as the system
// lists them now (one netlink round trip: callers keep the answer rather
// than ask per address). Used to keep a program from connecting to its own
// listening socket.
#include <cstdint>
#include <vector>

namespace platform {

// Network byte order; empty when the system does not answer.
std::vector<std::uint32_t> own_host_addresses();

// The loopback network 127.0.0.0/8 (ip in network byte order).
bool is_loopback_address(std::uint32_t ip);

}  // namespace platform
