/*
 * Resolves a name through libresolv against one chosen server and picks the IPv4 address out of
 * the raw reply. Each call works on a resolver state of its own, which is closed again once
 * res_ninit has succeeded. The query passes its reply to the same parser that callers can use on a
 * message they already hold, and failures leave the caller's output as it was.
 */
#include "platform/dns_query.h"

#include "platform/host_lookup.h"

#include <arpa/nameser.h>
#include <resolv.h>

#include <cstring>

namespace platform {

bool system_name_server(sockaddr_in& server) {
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) return false;
    // Only the first entry counts: if it is not IPv4 the result is false, even when a later one
    // is.
    const bool found = state.nscount > 0 && state.nsaddr_list[0].sin_family == AF_INET;
    if (found) server = state.nsaddr_list[0];
    res_nclose(&state);
    return found;
}

int query_ipv4_address(const std::string& name, const sockaddr_in& server, std::uint32_t& address,
                       const dns_query_options_t& options) {
    if (name.empty()) return host_not_found_error;
    // A private resolver state: the process-wide one and its configuration
    // stay untouched, and only the given server is asked.
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) return host_not_found_error;
    // res_ninit has filled in the configured servers, so the list is overwritten after it, not
    // before.
    state.nscount = 1;
    state.nsaddr_list[0] = server;
    state.retrans = options.timeout_seconds > 0 ? options.timeout_seconds : 1;
    state.retry = options.attempts > 0 ? options.attempts : 1;
    // The name is asked as given: no search domains appended.
    state.options &= ~static_cast<unsigned long>(RES_DNSRCH | RES_DEFNAMES);
    state.ndots = 0;

    unsigned char answer[NS_MAXMSG > 65536 ? 65536 : NS_MAXMSG];
    const int length = res_nquery(&state, name.c_str(), ns_c_in, ns_t_a, answer, sizeof answer);
    res_nclose(&state);
    // res_nquery gives -1 for a negative reply as well as for a time-out, so both end here.
    if (length <= 0) return host_not_found_error;
    return read_ipv4_answer(answer, static_cast<std::size_t>(length), address);
}

int read_ipv4_answer(const unsigned char* answer, std::size_t length, std::uint32_t& address) {
    if (length == 0 || length > 65535) return host_not_found_error;
    ns_msg message;
    if (ns_initparse(answer, static_cast<int>(length), &message) != 0) return host_not_found_error;
    const int records = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < records; ++i) {
        ns_rr record;
        if (ns_parserr(&message, ns_s_an, i, &record) != 0) return host_not_found_error;
        // For a reply of a CNAME followed by an A record, the first is passed over and the second
        // gives the address.
        if (ns_rr_type(record) != ns_t_a || ns_rr_class(record) != ns_c_in || ns_rr_rdlen(record) != 4) continue;
        std::memcpy(&address, ns_rr_rdata(record), 4);
        return 0;
    }
    return host_not_found_error;
}

}  // namespace platform
