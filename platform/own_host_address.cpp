#include "platform/own_host_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace platform {

bool is_own_host_address(std::uint32_t ip) {
    if ((ntohl(ip) >> 24) == 127) return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        found = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == ip;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace platform
