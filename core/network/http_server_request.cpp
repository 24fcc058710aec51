/*
 * Finds where a request head ends and turns the text of a head into the fields of
 * http_server_request_t. parse_request_head checks the request line first, then fills the header
 * map, and derives the host, login, cookies, range and client token from that map, so the map has
 * to be complete before any of them is read. A refused head can leave the request partly filled.
 */
#include "core/network/http_server_request.h"

#include "core/common/base_n.h"
#include "core/common/download_link.h"
#include "core/common/string_utils.h"
#include "core/network/http_request_head.h"
#include "core/network/http_response_head.h"

#include <charconv>
#include <cstring>
#include <vector>

namespace Core_HTTPServer {

namespace {

bool starts_with(const char* data, std::size_t length, std::size_t at, const char* pattern) {
    const std::size_t n = std::strlen(pattern);
    // The length test comes first, so memcmp never reads past the data when a pattern would run
    // over its end.
    return at + n <= length && std::memcmp(data + at, pattern, n) == 0;
}

// "bytes=FIRST-LAST" with both numbers; text after LAST is ignored. Signs,
// blanks and numbers beyond 64 bits are refused.
bool parse_range(const std::string& value, std::uint64_t& first, std::uint64_t& last) {
    const std::string prefix = "bytes=";
    if (value.compare(0, prefix.size(), prefix) != 0) return false;
    const char* p = value.data() + prefix.size();
    const char* end = value.data() + value.size();
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // from_chars takes no sign or blank for an unsigned number, so "bytes=-500" stops here and
    // "bytes=500-" at the second number, while "bytes=0-499" gives 0 and 499.
    auto r = std::from_chars(p, end, a);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != '-') return false;
    r = std::from_chars(r.ptr + 1, end, b);
    if (r.ec != std::errc()) return false;
    // Written only after both numbers were read, so a refused range leaves the caller's values as
    // they were.
    first = a;
    last = b;
    return true;
}

void read_basic_login(const std::string& value, http_server_request_t& request) {
    // Six characters of scheme and blank, then at least one of encoded text.
    if (value.size() < 7 || Core_Common::to_lower_copy(value.substr(0, 6)) != "basic ") return;
    std::string decoded;
    Core_Common::base64_decode(decoded, value.data() + 6, value.size() - 6);
    std::vector<std::string> pieces;
    Core_Common::split(decoded, ":", pieces);
    if (pieces.size() != 2) return;
    request.user = pieces[0];
    request.password = pieces[1];
}

// The host becomes the authority of the URL handlers read their path from:
// one that holds a path, query, fragment or login delimiter (or a blank or
// control byte) would give them another path than the one requested.
bool host_is_plain(const std::string& host) {
    for (unsigned char c : host)
        if (c <= ' ' || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@') return false;
    return true;
}

}  // namespace

std::size_t find_request_head_end(const char* data, std::size_t length) {
    // A terminator must lie wholly inside the window; one that straddles the limit is not found.
    const std::size_t window = std::min(length, max_request_head);
    for (std::size_t at = 0; at < window; ++at) {
        if (starts_with(data, window, at, "\r\r") || starts_with(data, window, at, "\n\n")) return at + 2;
        // For "X", CR LF CR LF the match is at 1 and the result is 5, the terminator included.
        if (starts_with(data, window, at, "\r\n\r\n") || starts_with(data, window, at, "\n\r\n\r")) return at + 4;
    }
    return 0;
}

bool parse_request_head(const std::string& head, std::uint16_t listen_port, http_server_request_t& request) {
    std::vector<std::string> lines;
    Core_Common::split(head, "\r\n", lines);
    if (lines.empty()) return false;
    std::vector<std::string> parts;
    Core_Common::split(lines[0], " ", parts);
    // The minimum of 8 is the length of "HTTP/1.1" and keeps the substr below within the text.
    if (parts.size() != 3 || parts[2].size() < 8 || parts[2].compare(0, 5, "HTTP/") != 0) return false;
    const std::string version = parts[2].substr(5, 3);
    if ((parts[0] != "GET" && parts[0] != "POST") || (version != "1.0" && version != "1.1")) return false;
    request.method = parts[0];
    request.version = version;
    const std::string& target = parts[1];

    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string name;
        std::string value;
        // A line that does not split into name and value is skipped; it does not refuse the
        // request.
        if (!Core_HTTPClient::split_header_line(lines[i], name, value)) continue;
        Core_Common::to_lower(name);
        request.headers[name] = value;
    }
    // An absent header reads as an empty string, the same as one sent without a value.
    const auto header = [&](const char* name) -> std::string {
        const auto it = request.headers.find(name);
        return it == request.headers.end() ? std::string() : it->second;
    };

    std::string host = header("host");
    if (host.empty()) host = "127.0.0.1";
    if (!host_is_plain(host)) return false;
    // With listen port 8080, "example.org" becomes "example.org:8080"; a host that already has a
    // colon stays as it is.
    if (host.find(':') == std::string::npos) host += ":" + Core_Common::to_string(listen_port);
    request.url = "http://" + host + target;
    // Has to precede the two query maps, which are both read from url_value.query.
    Core_Common::parse_url(request.url, request.url_value);
    Core_Common::parse_query(request.query, request.url_value.query);
    Core_Common::parse_query_w(request.query_w, request.url_value.query);

    read_basic_login(header("authorization"), request);
    request.accept = header("accept");
    request.referer = header("referer");
    request.accept_encoding = header("accept-encoding");
    request.user_agent = header("user-agent");
    request.cookie = header("cookie");
    Core_Common::parse_cookie_header(request.cookies, request.cookie);
    request.has_range = parse_range(header("range"), request.range_first, request.range_last);
    // The whole value must match, in any case; without the header the connection is not kept, for
    // HTTP/1.1 too.
    request.keep_alive = Core_Common::to_lower_copy(header("connection")) == "keep-alive";

    const std::string token = Core_HTTPClient::client_auth_token(target);
    // The token's first four characters name the cookie and the rest is its value: "abcd1234" is
    // met by the cookie abcd=1234, or by a client-auth header holding the whole token.
    const auto cookie = request.cookies.find(token.substr(0, 4));
    request.client_auth =
        (cookie != request.cookies.end() && cookie->second == token.substr(4)) || header("client-auth") == token;
    request.content_type = header("content-type");
    return true;
}

}  // namespace Core_HTTPServer
