/*
 * Converts IPv4 addresses between text, raw bytes and the 32-bit network-order value, and tests a
 * value against a table of address blocks. The shifts and masks work in host order, so the
 * functions using them swap with htonl or ntohl.
 */
#include "core/common/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace Core_Common {

std::uint32_t ip_from_string(const std::string& text) {
    const in_addr_t value = inet_addr(text.c_str());
    return value == INADDR_NONE ? 0 : value;
}

std::string ip_to_string(std::uint32_t ip) {
    in_addr address{};
    address.s_addr = ip;
    char buffer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, buffer, sizeof buffer);
    return buffer;
}

std::string ip_to_bytes(std::uint32_t ip) {
    char bytes[4];
    std::memcpy(bytes, &ip, sizeof bytes);
    return std::string(bytes, sizeof bytes);
}

std::uint32_t ip_from_octets(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return htonl((std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d);
}

bool is_private_or_special_ip(std::uint32_t ip) {
    struct block_t {
        std::uint32_t base;  // host order
        int prefix;
    };
    static constexpr block_t blocks[] = {
        {0x00000000u, 8},  {0x0A000000u, 8},  {0x64400000u, 10}, {0x7F000000u, 8},
        {0xA9FE0000u, 16}, {0xAC100000u, 12}, {0xC0A80000u, 16},
    };
    const std::uint32_t host = ntohl(ip);
    for (const block_t& block : blocks) {
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.prefix);
        if ((host & mask) == block.base) return true;
    }
    return false;
}

}  // namespace Core_Common
