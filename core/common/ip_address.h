#pragma once
// IPv4 addresses as the core keeps them: unsigned 32-bit values in network
// byte order (the first octet of the dotted form is the lowest-addressed
// byte); 0 means "unknown".
#include <cstdint>
#include <string>

namespace Core_Common {

// The system's dotted-address parser (inet_addr: also "127.1", "0x7f.0.0.1");
// a text it rejects gives 0, and so does 255.255.255.255, which it cannot tell
// from an error.
std::uint32_t ip_from_string(const std::string& text);

// Dotted decimal form.
std::string ip_to_string(std::uint32_t ip);

// Exactly 4 bytes in network order (the form of compact peer lists).
std::string ip_to_bytes(std::uint32_t ip);

// The address from its four octets, first octet first.
std::uint32_t ip_from_octets(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

// True for an address that cannot be someone's public address: "this network"
// 0/8, private 10/8, 172.16/12 and 192.168/16, shared 100.64/10, loopback
// 127/8 and link-local 169.254/16.
bool is_private_or_special_ip(std::uint32_t ip);

}  // namespace Core_Common
