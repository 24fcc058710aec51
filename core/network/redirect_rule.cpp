#include "core/network/redirect_rule.h"

#include "core/common/ip_address.h"
#include "core/common/string_utils.h"
#include "core/common/url_value.h"

#include <arpa/inet.h>

namespace Core_HTTPClient {

namespace {

std::string host_of(const std::string& url) {
    Core_Common::UrlValue parts;
    Core_Common::parse_url(url, parts);
    std::string host = Core_Common::to_lower_copy(parts.host);
    // "localhost." names the same host as "localhost".
    while (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

// A host text that names this machine or a private network without being
// resolved: an address literal that is not public (any form the system's
// parser takes, such as "127.1" or "0x7f.0.0.1"), an IPv6 literal (this
// client speaks IPv4 only, so none is ever meant), or a "localhost" name.
bool names_non_public_host(const std::string& host) {
    if (host.empty() || host.front() == '[') return true;
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    const std::uint32_t ip = Core_Common::ip_from_string(host);
    if (ip != 0) return !is_public_ip(ip);
    // inet_addr gives 0 for "0.0.0.0" and for 255.255.255.255 as for text it
    // rejects; both are no one's address.
    return host == "0.0.0.0" || host == "255.255.255.255";
}

}  // namespace

bool is_public_ip(std::uint32_t ip) {
    if (Core_Common::is_private_or_special_ip(ip)) return false;
    // Multicast 224/4 and the reserved 240/4 with the broadcast address.
    return (ntohl(ip) >> 28) < 0xE;
}

redirect_verdict_enum judge_redirect(const std::string& origin_url, const std::string& target_url) {
    const std::string target = host_of(target_url);
    if (!target.empty() && target == host_of(origin_url)) return redirect_same_host;
    return names_non_public_host(target) ? redirect_refused : redirect_public_only;
}

}  // namespace Core_HTTPClient
