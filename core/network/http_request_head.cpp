/*
 * Builds the text that goes out ahead of a request's body from an http_request_t and its parsed
 * URL. make_request_head settles the method and URI first, because the authentication token is
 * hashed over the finished URI, then appends headers in a fixed order and lets the owner's extra
 * lines override them last. format joins whatever the list holds without checking it;
 * has_line_break is the separate test, to be asked before the text is sent.
 */
#include "core/network/http_request_head.h"

#include "core/network/http_response_head.h"

#include "core/common/base_n.h"
#include "core/common/byte_values.h"
#include "core/common/digest.h"
#include "core/common/download_link.h"
#include "core/common/string_utils.h"

#include <cstdint>
#include <map>

namespace Core_HTTPClient {

namespace {

// The secret halves of the client-authentication token.
constexpr std::uint8_t auth_prefix[6] = {0x5e, 0xa1, 0x07, 0xc3, 0x9b, 0x2d};
constexpr std::uint8_t auth_suffix[6] = {0xd4, 0x6f, 0x18, 0xb0, 0x72, 0xe9};

void add(http_request_head_t& head, const char* name, std::string value) {
    head.headers.emplace_back(name, std::move(value));
}

// Extra lines: "Name: value" pieces between CR and LF; a piece without ':'
// is ignored, Range is never taken from here (the range fields own it), a
// name already in the list gets the new value in its place, any other is
// appended.
void merge_extra_headers(http_request_head_t& head, const std::string& text) {
    std::vector<std::string> lines;
    Core_Common::split(text, "\r\n", lines);
    for (const std::string& line : lines) {
        std::string name, value;
        // The pieces are cut by the same function that reads response lines, so name and value
        // arrive here already trimmed.
        if (!split_header_line(line, name, value)) continue;
        if (Core_Common::to_lower_copy(name) == "range") continue;
        bool replaced = false;
        for (auto& header : head.headers) {
            // The spelling must match exactly here, while the Range test above ignores case.
            // Overwriting in place keeps the header's position in the list.
            if (header.first == name) {
                header.second = value;
                replaced = true;
                break;
            }
        }
        if (!replaced) head.headers.emplace_back(std::move(name), std::move(value));
    }
}

}  // namespace

// The pointer refers into the headers vector, so adding a header afterwards may leave it dangling.
const std::string* http_request_head_t::find(const std::string& name) const {
    for (const auto& header : headers)
        if (header.first == name) return &header.second;
    return nullptr;
}

std::string http_request_head_t::format() const {
    std::string text = method + " " + uri + " HTTP/1.1\r\n";
    for (const auto& header : headers) text += header.first + ": " + header.second + "\r\n";
    text += "\r\n";
    return text;
}

bool http_request_head_t::has_line_break() const {
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the string
    // would end before it and hold only CR and LF.
    static const std::string line_breaks("\r\n\0", 3);
    const auto breaks = [](const std::string& text) { return text.find_first_of(line_breaks) != std::string::npos; };
    if (breaks(method) || breaks(uri)) return true;
    for (const auto& header : headers)
        if (breaks(header.first) || breaks(header.second)) return true;
    return false;
}

// The three updates run as one continuous hash, so their order is part of the result. The 20
// digest bytes become 40 digits, and make_request_head relies on that length when it cuts the
// token in two.
std::string client_auth_token(const std::string& uri) {
    Core_Common::sha1_stream sha1;
    sha1.update(auth_prefix, sizeof auth_prefix);
    sha1.update(uri.data(), uri.size());
    sha1.update(auth_suffix, sizeof auth_suffix);
    std::uint8_t digest[20];
    sha1.final(digest);
    std::string token;
    Core_Common::hex_encode(token, Core_Common::bytes_of(digest, sizeof digest), false);
    return token;
}

http_request_head_t make_request_head(const http_request_t& request, const Core_Common::UrlValue& url) {
    http_request_head_t head;
    head.method = request.method;
    // A request line needs a path even when the URL has none: an empty path with the query "a=1"
    // gives "/?a=1".
    head.uri = url.path.empty() ? "/" : url.path;
    if (!url.query.empty()) head.uri += "?" + url.query;

    add(head, "Host", url.host);
    if (!request.user.empty()) {
        const std::string credentials = request.user + ":" + request.password;
        std::string encoded;
        Core_Common::base64_encode(encoded, credentials.data(), credentials.size());
        add(head, "Authorization", "Basic " + encoded);
    }
    if (request.method == "POST") {
        add(head, "Content-Type", request.content_type);
        add(head, "Content-Length", Core_Common::to_string(static_cast<unsigned long long>(request.post_body.size())));
    }
    if (request.keep_alive) {
        add(head, "Keep-Alive", "300");
        add(head, "Connection", "Keep-alive");
    } else {
        add(head, "Connection", "close");
    }
    if (!request.accept.empty()) add(head, "Accept", request.accept);
    // Both ends are inclusive, so 0 and 499 ask for "bytes=0-499", which is 500 bytes. With
    // range_end 0 the header is left out whatever range_begin holds.
    if (request.range_end != 0) {
        add(head, "Range", "bytes=" + Core_Common::to_string(static_cast<unsigned long long>(request.range_begin)) +
                               "-" + Core_Common::to_string(static_cast<unsigned long long>(request.range_end)));
    }
    if (!request.referer.empty()) add(head, "Referer", request.referer);
    if (!request.accept_encoding.empty()) add(head, "Accept-Encoding", request.accept_encoding);
    if (!request.user_agent.empty()) add(head, "User-Agent", request.user_agent);
    add(head, "Pragma", "no-cache");
    add(head, "Cache-Control", "no-cache");

    std::string cookie = request.cookie;
    if (request.client_auth) {
        // Hashed over head.uri with its query, so the URI must not change after this point or the
        // token would no longer belong to it.
        const std::string token = client_auth_token(head.uri);
        std::map<std::string, std::string> cookies;
        Core_Common::parse_cookie_header(cookies, cookie);
        // The first 4 digits of the token serve as the cookie's name and the other 36 as its
        // value. Going through the map replaces an owner's cookie of that same name instead of
        // sending two.
        cookies[token.substr(0, 4)] = token.substr(4);
        Core_Common::build_cookie_header(cookies, cookie);
        std::map<std::string, std::string> query;
        Core_Common::parse_query(query, url.query);
        const auto sv = query.find("sv");
        // The header repeats the token only for a URL whose query has sv=0.91; the cookie carries
        // it either way.
        if (sv != query.end() && sv->second == "0.91") add(head, "Client-Auth", token);
    }
    // Added only now because the token may have filled a cookie string that the owner left empty.
    if (!cookie.empty()) add(head, "Cookie", cookie);
    // Last, so that an extra line can replace a header built above, Host and Cookie included.
    merge_extra_headers(head, request.extra_headers);
    return head;
}

}  // namespace Core_HTTPClient
