/*
 * Copies the IPv4 entries out of the system's interface list and tests addresses for loopback.
 */
#include "platform/own_host_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace platform {

std::vector<std::uint32_t> own_host_addresses() {
    std::vector<std::uint32_t> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        // ifa_addr may be null for an interface without an address, so this test precedes the
        // family.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        out.push_back(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    }
    ::freeifaddrs(list);
    return out;
}

bool is_loopback_address(std::uint32_t ip) { return (ntohl(ip) >> 24) == 127; }

}  // namespace platform
