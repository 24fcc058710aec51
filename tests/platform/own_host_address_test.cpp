/*
 * Compares the program's own list of IPv4 addresses with what getifaddrs reports, and checks which
 * addresses count as loopback. Addresses are compared as 32-bit values in network byte order, the
 * form inet_addr and sin_addr both use.
 */
#include "platform/own_host_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(OwnHostAddress, EveryInterfaceAddressIsListedAndLoopbackIsKnown) {
    EXPECT_TRUE(platform::is_loopback_address(inet_addr("127.0.0.1")));
    EXPECT_TRUE(platform::is_loopback_address(inet_addr("127.1.2.3")));
    EXPECT_FALSE(platform::is_loopback_address(inet_addr("128.0.0.1")));
    const std::vector<std::uint32_t> listed = platform::own_host_addresses();
    // Every IPv4 address of an interface, as the system lists them.
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        // ifa_addr may be null for an interface without an address, so it is tested before the
        // family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        const std::uint32_t ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        EXPECT_NE(std::find(listed.begin(), listed.end(), ip), listed.end()) << inet_ntoa(in_addr{ip});
    }
    ::freeifaddrs(list);
    // A documentation address no machine carries.
    EXPECT_EQ(std::find(listed.begin(), listed.end(), inet_addr("192.0.2.77")), listed.end());
}

}  // namespace
