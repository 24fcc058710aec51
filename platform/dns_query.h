#pragma once
// Asks one name server directly for a host's IPv4 address: neither the hosts
// file nor any cache of the system is consulted, so a name the system
// redirects to a local address is answered as the name server sees it.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct dns_query_options_t {
    int timeout_seconds = 3;  // per try
    int attempts = 2;
};

// Sends an A query for `name` to `server` (IPv4 address and port) and gives
// the address (network order) of the first A record of the answer, skipping
// CNAME and other records. 0 on success; host_not_found_error
// (platform/host_lookup.h) on any failure: no answer, a negative answer, an
// answer without an A record, or a malformed one.
int query_ipv4_address(const std::string& name, const sockaddr_in& server, std::uint32_t& address,
                       const dns_query_options_t& options = {});

// The first IPv4 name server of the system's resolver configuration
// (/etc/resolv.conf); false when it names none.
bool system_name_server(sockaddr_in& server);

// The address (network order) of the first A record of a received answer
// message, as query_ipv4_address reads it: 0, or host_not_found_error.
int read_ipv4_answer(const unsigned char* answer, std::size_t length, std::uint32_t& address);

}  // namespace platform
