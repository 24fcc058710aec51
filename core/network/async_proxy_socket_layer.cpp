/*
 * Takes an outgoing connection through a SOCKS or HTTP proxy with a small state machine. A connect
 * call records the target and connects to the proxy instead; once that opens, on_connect sends the
 * first request and on_receive passes control to the reader for the proxy's type. stage_ says
 * which reply is awaited, and reply_ and http_reply_ hold partial replies between notifications.
 * While connecting_ is set, the socket's own receive and send are held off. A handshake that has
 * begun ends in succeed or fail, which post the result up, unless the layer is closed or connects
 * anew.
 */
#include "core/network/async_proxy_socket_layer.h"

#include "core/network/base64_coding.h"
#include "platform/host_lookup.h"
#include "platform/socket_notify.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Core_Socket {
namespace {

constexpr std::uint8_t socks4_version = 0x04;
constexpr std::uint8_t socks4_granted = 90;
constexpr std::uint8_t socks5_version = 0x05;
constexpr std::uint8_t socks_connect = 0x01;
constexpr std::uint8_t socks5_method_none = 0x00;
constexpr std::uint8_t socks5_method_password = 0x02;
constexpr std::uint8_t socks5_password_version = 0x01;
constexpr std::uint8_t socks5_address_ipv4 = 0x01;
constexpr std::uint8_t socks5_address_name = 0x03;
constexpr std::uint8_t socks5_address_ipv6 = 0x04;
constexpr std::uint8_t socks5_address_type_unsupported = 8;
constexpr std::size_t socks_field_limit = 255;  // one length byte

// A name that would break the request it is written into (a line end in an
// HTTP request, a NUL in a SOCKS4A one) or that no host carries.
bool is_sendable_name(const std::string& name) {
    // The cast matters where char is signed: the byte 0xC3 of a UTF-8 name would be -61 there and
    // count as a control character. The empty name needs its own test, since none_of is true for
    // it.
    return !name.empty() &&
           std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

// Copies in memory order, so ports and addresses must already be in network order.
void append_bytes(std::string& out, const void* data, std::size_t size) {
    out.append(static_cast<const char*>(data), size);
}

std::string dotted(std::uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace

// A SOCKS4 reply begins with 0, not with the protocol's 4. Another first byte is therefore
// reported as an unknown version, whatever the code says.
std::string socks4_reply_text(std::uint8_t version, std::uint8_t code) {
    if (version != 0) return "Unknown protocol version: " + std::to_string(version);
    switch (code) {
    case 90:
        return {};
    case 91:
        return "Request rejected or failed";
    case 92:
        return "Failed to connect to 'identd'";
    case 93:
        return "'identd' user-id error";
    default:
        return "Unknown command: " + std::to_string(code);
    }
}

// Code 0 gives an empty text, which fail reports as a null pointer instead of an empty reason.
std::string socks5_reply_text(std::uint8_t code) {
    switch (code) {
    case 0:
        return {};
    case 1:
        return "General SOCKS server failure";
    case 2:
        return "Connection not allowed by ruleset";
    case 3:
        return "Network unreachable";
    case 4:
        return "Host unreachable";
    case 5:
        return "Connection refused";
    case 6:
        return "TTL expired";
    case 7:
        return "Command not supported";
    case 8:
        return "Address type not supported";
    default:
        return "Unknown reply: " + std::to_string(code);
    }
}

// Null comes back both for settings that name no proxy and for a type outside the four handled
// here, so the caller has to be ready for it.
std::unique_ptr<CAsyncProxySocketLayer> CAsyncProxySocketLayer::from_settings(const proxy_settings& settings) {
    if (!settings.names_proxy()) return nullptr;
    proxy_type_enum type;
    switch (settings.type) {
    case proxy_settings_socks4:
        type = proxy_type_socks4;
        break;
    case proxy_settings_socks4a:
        type = proxy_type_socks4a;
        break;
    case proxy_settings_socks5:
        type = proxy_type_socks5;
        break;
    case proxy_settings_http:
        type = proxy_type_http11;
        break;
    default:
        return nullptr;
    }
    auto layer = std::make_unique<CAsyncProxySocketLayer>();
    // first_request leaves the user id of a SOCKS4 request empty, so credentials configured for
    // the SOCKS4 types are dropped here and not stored.
    if (settings.use_authentication && (type == proxy_type_socks5 || type == proxy_type_http11)) {
        layer->set_proxy(type, settings.host, settings.port, settings.user_name, settings.password);
    } else {
        layer->set_proxy(type, settings.host, settings.port);
    }
    return layer;
}

void CAsyncProxySocketLayer::set_proxy(proxy_type_enum type, const std::string& host, std::uint16_t port) {
    type_ = type;
    proxy_host_ = host;
    proxy_port_ = port;
    // Without this, credentials set for an earlier proxy would be sent to the new one.
    use_auth_ = false;
    user_.clear();
    password_.clear();
}

void CAsyncProxySocketLayer::set_proxy(proxy_type_enum type, const std::string& host, std::uint16_t port,
                                       const std::string& user_name, const std::string& password) {
    // The short form has to run first: it clears the credentials, and would wipe the new ones if
    // it came last.
    set_proxy(type, host, port);
    use_auth_ = true;
    user_ = user_name;
    password_ = password;
}

// --- connecting -------------------------------------------------------------

bool CAsyncProxySocketLayer::connect_host(const std::string& host, std::uint16_t port) {
    if (type_ == proxy_type_none) return CAsyncSocketExLayer::connect_host(host, port);
    // Checked even for a name that resolves here, because an HTTP request carries the name and not
    // the address.
    if (!is_sendable_name(host)) {
        report(proxy_error_host_unresolved, EINVAL, nullptr);
        errno = EINVAL;
        return false;
    }
    std::uint32_t address = 0;
    if (platform::lookup_host_now(host, address)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = address;
        const bool ok = connect_address(reinterpret_cast<const sockaddr*>(&a), sizeof a);
        const int error = errno;
        // connect_address clears the name, so it is put back afterwards. The request is built
        // later, in on_connect: HTTP then sends the name, SOCKS the address. errno is kept across
        // the assignment, which may allocate, because the caller reads EWOULDBLOCK from it.
        target_host_ = host;
        errno = error;
        return ok;
    }
    if (type_ == proxy_type_socks4) {
        report(proxy_error_host_unresolved, EINVAL, nullptr);
        errno = EINVAL;
        return false;
    }
    // Has to replace the address of an earlier connect, or the request would carry that old target
    // instead of the name.
    target_address_ = 0;
    target_port_ = htons(port);
    target_host_ = host;
    return connect_to_proxy();
}

bool CAsyncProxySocketLayer::connect_address(const sockaddr* address, socklen_t length) {
    if (type_ == proxy_type_none) return CAsyncSocketExLayer::connect_address(address, length);
    // The length is tested before the family is read, so a shorter structure is not taken for a
    // sockaddr_in. Only IPv4 passes.
    if (!address || length < static_cast<socklen_t>(sizeof(sockaddr_in)) || address->sa_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return false;
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(address);
    target_address_ = a->sin_addr.s_addr;
    target_port_ = a->sin_port;
    target_host_.clear();
    return connect_to_proxy();
}

bool CAsyncProxySocketLayer::connect_to_proxy() {
    // Drops the stage and bytes of an earlier attempt. Left in place, old received_ahead_ bytes
    // would be delivered as the first data of the new connection.
    reset();
    connecting_ = true;
    const bool ok = CAsyncSocketExLayer::connect_host(proxy_host_, proxy_port_);
    // False with EWOULDBLOCK means the connection is under way: connecting_ stays set and
    // on_connect brings the outcome. Another error ends the attempt here, and the caller learns it
    // from the return value and errno. errno is kept across report, which can run the socket's
    // code.
    if (!ok && errno != EWOULDBLOCK) {
        const int error = errno;
        connecting_ = false;
        report(proxy_error_connection_failed, error, nullptr);
        errno = error;
    }
    return ok;
}

void CAsyncProxySocketLayer::on_connect(int error) {
    if (type_ == proxy_type_none) {
        post_event_up(platform::fd_connect, error);
        return;
    }
    // Once fail or close has cleared the flag, a late notification must not start a handshake.
    if (!connecting_) return;
    if (error != 0) {
        fail(proxy_error_connection_failed, error);
        return;
    }
    // Past stage 0 the first request is out; a repeated notification would send it twice.
    if (stage_ != 0) return;
    if (!send_request(first_request())) {
        fail(proxy_error_request_failed, errno);
        return;
    }
    // Opens the readers, which return without reading while the stage is 0.
    stage_ = 1;
}

std::string CAsyncProxySocketLayer::first_request() const {
    std::string r;
    switch (type_) {
    case proxy_type_socks4:
    case proxy_type_socks4a: {
        r += static_cast<char>(socks4_version);
        r += static_cast<char>(socks_connect);
        append_bytes(r, &target_port_, 2);
        // A name only: the address 0.0.0.1 tells the proxy that the name
        // follows the (empty) user id.
        const std::uint32_t address = target_address_ != 0 ? target_address_ : htonl(1);
        append_bytes(r, &address, 4);
        r += '\0';
        if (target_address_ == 0) {
            r += target_host_;
            r += '\0';
        }
        break;
    }
    case proxy_type_socks5:
        r += static_cast<char>(socks5_version);
        // The greeting is version, number of methods, methods: 05 02 02 00 with credentials, 05 01
        // 00 without. The count must match the bytes that follow. As no authentication is offered
        // in both cases, a proxy may skip the password step even when credentials are set.
        if (use_auth_) {
            r += '\x02';
            r += static_cast<char>(socks5_method_password);
        } else {
            r += '\x01';
        }
        r += static_cast<char>(socks5_method_none);
        break;
    case proxy_type_http10:
    case proxy_type_http11: {
        // The port is stored in network order for the SOCKS requests and is turned back for
        // printing: the bytes 01 BB become 443, as in "example.org:443".
        const std::string target =
            (target_host_.empty() ? dotted(target_address_) : target_host_) + ":" + std::to_string(ntohs(target_port_));
        r = "CONNECT " + target + (type_ == proxy_type_http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\nHost: " + target + "\r\n");
        if (use_auth_) {
            const std::string credentials = user_ + ":" + password_;
            std::string encoded;
            CBase64Coding().encode(credentials.data(), credentials.size(), encoded);
            r += "Authorization: Basic " + encoded + "\r\nProxy-Authorization: Basic " + encoded + "\r\n";
        }
        // The blank line ends the request head; without it the proxy would go on waiting for more
        // header lines.
        r += "\r\n";
        break;
    }
    case proxy_type_none:
        break;
    }
    return r;
}

bool CAsyncProxySocketLayer::send_request(const std::string& request) {
    const int sent = CAsyncSocketExLayer::send(request.data(), static_cast<int>(request.size()), 0);
    // Nothing stores an unsent rest, so a partly sent request counts as a failure.
    if (sent == static_cast<int>(request.size())) return true;
    // A short send leaves no meaningful errno, and a would-block value would reach the socket as
    // the final result of its connect. Both become ECONNABORTED.
    if (sent >= 0 || errno == EWOULDBLOCK || errno == EAGAIN) errno = ECONNABORTED;
    return false;
}

// --- replies ------------------------------------------------------------------

void CAsyncProxySocketLayer::on_receive(int error) {
    if (type_ == proxy_type_none || !connecting_) {
        post_event_up(platform::fd_read, error);
        return;
    }
    if (error != 0) post_event_up(platform::fd_read, error);
    switch (type_) {
    case proxy_type_socks4:
    case proxy_type_socks4a:
        receive_socks4();
        break;
    case proxy_type_socks5:
        receive_socks5();
        break;
    case proxy_type_http10:
    case proxy_type_http11:
        receive_http();
        break;
    case proxy_type_none:
        break;
    }
}

bool CAsyncProxySocketLayer::read_reply(std::size_t size) {
    // The buffer grows to the wanted size for the call and is cut back to what came. With 2 bytes
    // held and 5 wanted it asks for 3; if 1 arrives, the next round asks for 2. It never asks for
    // more than the reply, so later bytes stay in the connection for the socket.
    while (reply_.size() < size) {
        const std::size_t have = reply_.size();
        reply_.resize(size);
        const int n = CAsyncSocketExLayer::receive(reply_.data() + have, static_cast<int>(size - have), 0);
        // Taken before the resize, which could change errno.
        const int error = errno;
        reply_.resize(have + static_cast<std::size_t>(std::max(n, 0)));
        if (n > 0) continue;
        if (n == 0) {
            fail(proxy_error_request_failed, ECONNABORTED);  // the proxy closed mid-reply
        } else if (error != EWOULDBLOCK && error != EAGAIN) {
            fail(proxy_error_request_failed, error);
        }
        // When the call would only block, the bytes so far stay in reply_ and the next read
        // notification goes on from there.
        return false;
    }
    return true;
}

void CAsyncProxySocketLayer::receive_socks4() {
    // Two bytes decide the outcome, but all eight have to be read, or the rest would reach the
    // socket as data from the target.
    if (stage_ != 1 || !read_reply(8)) return;
    if (reply_[0] != 0 || reply_[1] != socks4_granted) {
        fail(proxy_error_request_failed, ECONNABORTED, socks4_reply_text(reply_[0], reply_[1]));
        return;
    }
    succeed();
}

std::string CAsyncProxySocketLayer::socks5_connect_request() const {
    std::string r;
    r += static_cast<char>(socks5_version);
    r += static_cast<char>(socks_connect);
    r += '\0';
    if (target_address_ != 0) {
        r += static_cast<char>(socks5_address_ipv4);
        append_bytes(r, &target_address_, 4);
    } else {
        r += static_cast<char>(socks5_address_name);
        // One byte holds the length, so receive_socks5 checks the limit of 255 before it calls
        // this. "example.org" gives 05 01 00 03 0B, the 11 bytes of the name, then the port.
        r += static_cast<char>(target_host_.size());
        r += target_host_;
    }
    append_bytes(r, &target_port_, 2);
    return r;
}

void CAsyncProxySocketLayer::receive_socks5() {
    // Both replies have two bytes: version and chosen method in stage 1, version and status in
    // stage 2. Stage 1 leads to 2 when the proxy wants a password and otherwise to 3; stage 2
    // leads to 3.
    if (stage_ == 1 || stage_ == 2) {
        if (!read_reply(2)) return;
        const std::uint8_t first = reply_[0];
        const std::uint8_t second = reply_[1];
        // The next reply has to start in an empty buffer, or these two bytes would count towards
        // its first five.
        reply_.clear();
        std::string request;
        int next_stage = 3;
        if (stage_ == 1 && first != socks5_version) {
            fail(proxy_error_request_failed, ECONNABORTED);
            return;
        }
        // Status 0 accepts the credentials; every other value is a refusal.
        if (stage_ == 2 && second != 0) {
            fail(proxy_error_auth_failed, ECONNABORTED);
            return;
        }
        if (stage_ == 1 && second == socks5_method_password) {
            if (!use_auth_) {
                fail(proxy_error_auth_no_credentials, ECONNABORTED);
                return;
            }
            // A length byte cannot carry more; cutting the field would send
            // other credentials than the configured ones.
            if (user_.size() > socks_field_limit || password_.size() > socks_field_limit) {
                fail(proxy_error_request_failed, ECONNABORTED, "User name or password longer than 255 bytes");
                return;
            }
            request += static_cast<char>(socks5_password_version);
            request += static_cast<char>(user_.size());
            request += user_;
            request += static_cast<char>(password_.size());
            request += password_;
            next_stage = 2;
        } else if (stage_ == 1 && second != socks5_method_none) {
            fail(proxy_error_auth_type_unknown, ECONNABORTED);
            return;
        } else {
            // Matters only when the name itself is sent; an address takes four bytes however long
            // the name is.
            if (target_address_ == 0 && target_host_.size() > socks_field_limit) {
                fail(proxy_error_request_failed, ECONNABORTED, "Host name longer than 255 bytes");
                return;
            }
            request = socks5_connect_request();
        }
        if (!send_request(request)) {
            fail(proxy_error_request_failed, errno);
            return;
        }
        stage_ = next_stage;
        return;
    }
    if (stage_ != 3) return;
    // Version, reply, reserved, address type and the first byte of the
    // address (the length of a name) tell how long the whole reply is.
    if (!read_reply(5)) return;
    if (reply_[0] != socks5_version || reply_[1] != 0) {
        fail(proxy_error_request_failed, ECONNABORTED, socks5_reply_text(reply_[1]));
        return;
    }
    // Four leading bytes, the address and two for the port: 10 for IPv4, 22 for IPv6, and 4 + 1 +
    // 11 + 2 = 18 for a name of 11 bytes.
    std::size_t size = 0;
    switch (reply_[3]) {
    case socks5_address_ipv4:
        size = 4 + 4 + 2;
        break;
    case socks5_address_name:
        size = 4 + 1 + reply_[4] + 2;
        break;
    case socks5_address_ipv6:
        size = 4 + 16 + 2;
        break;
    default:
        fail(proxy_error_request_failed, ECONNABORTED, socks5_reply_text(socks5_address_type_unsupported));
        return;
    }
    // If bytes are still due, the next notification runs stage 3 from its top: the read of five
    // returns at once, as they are already held, and the same size is worked out again.
    if (!read_reply(size)) return;
    succeed();
}

void CAsyncProxySocketLayer::receive_http() {
    if (stage_ != 1) return;
    std::size_t head_end = http_reply_.find("\r\n\r\n");
    char piece[http_reply_limit];
    while (head_end == std::string::npos) {
        // Tested before reading, so a head that ends exactly at byte 4096 still passes. It also
        // keeps the requested size above zero, so that a result of 0 can only mean a closed
        // connection.
        if (http_reply_.size() >= http_reply_limit) {
            fail(proxy_error_request_failed, ECONNABORTED, "Invalid HTTP response - Header size exceeds limit");
            return;
        }
        // Never more than the limit: what stands behind the head is the
        // target's and is kept for the socket.
        const int n = CAsyncSocketExLayer::receive(piece, static_cast<int>(http_reply_limit - http_reply_.size()), 0);
        const int error = errno;
        if (n == 0) {
            fail(proxy_error_request_failed, ECONNABORTED);
            return;
        }
        if (n < 0) {
            if (error != EWOULDBLOCK && error != EAGAIN) fail(proxy_error_request_failed, error);
            return;
        }
        // The blank line may be split between two pieces, so the search steps back three bytes.
        // With 100 bytes held that end in "\r\n\r", it starts at 97 and finds the end once "\n"
        // arrives.
        const std::size_t searched_from = http_reply_.size() < 3 ? 0 : http_reply_.size() - 3;
        http_reply_.append(piece, static_cast<std::size_t>(n));
        head_end = http_reply_.find("\r\n\r\n", searched_from);
    }
    unsigned status = 0;
    // The version numbers are matched but not stored, so a result of 1 means the status was read:
    // "HTTP/1.1 200 OK" gives 200.
    const bool has_status = std::sscanf(http_reply_.c_str(), "HTTP/%*u.%*u %u", &status) == 1;
    if (has_status && status == 200) {
        // Copied before succeed clears http_reply_. If the blank line starts at 35 and 50 bytes
        // are held, the 11 bytes from 39 on belong to the target.
        received_ahead_ = http_reply_.substr(head_end + 4);
        succeed();
        return;
    }
    if (http_reply_.compare(0, 4, "HTTP") != 0) {
        fail(proxy_error_request_failed, ECONNABORTED, "Invalid HTTP response");
    } else if (has_status && status == 407) {
        fail(proxy_error_auth_required, ECONNABORTED);
    } else {
        // Passes on only the status line, for example "HTTP/1.1 502 Bad Gateway".
        fail(proxy_error_request_failed, ECONNABORTED, http_reply_.substr(0, http_reply_.find_first_of("\r\n")));
    }
}

void CAsyncProxySocketLayer::succeed() {
    connecting_ = false;
    stage_ = 0;
    reply_.clear();
    http_reply_.clear();
    // Connect goes first, so the socket hears of the connection before its data. The read covers
    // bytes already waiting in received_ahead_, and the write replaces those that on_send held
    // back.
    post_event_up(platform::fd_connect, 0);
    post_event_up(platform::fd_read, 0);
    post_event_up(platform::fd_write, 0);
}

void CAsyncProxySocketLayer::fail(proxy_error_enum code, int error, const std::string& text) {
    report(code, error, text.empty() ? nullptr : text.c_str());
    post_event_up(platform::fd_connect, error);
    // Clears the stage and the buffers the readers work on, so a caller has to return right after
    // fail.
    reset();
}

// Unlike succeed, this also drops received_ahead_.
void CAsyncProxySocketLayer::reset() {
    connecting_ = false;
    stage_ = 0;
    reply_.clear();
    http_reply_.clear();
    received_ahead_.clear();
}

// --- after the handshake -----------------------------------------------------------

void CAsyncProxySocketLayer::on_accept(int error) { post_event_up(platform::fd_accept, error); }

void CAsyncProxySocketLayer::on_close(int error) {
    // The proxy gave up before its reply was complete: a failed connect,
    // never a connection that closed.
    if (type_ != proxy_type_none && connecting_) {
        fail(proxy_error_request_failed, error != 0 ? error : ECONNABORTED);
        return;
    }
    post_event_up(platform::fd_close, error);
}

void CAsyncProxySocketLayer::on_send(int error) {
    // The connection is not the socket's before the handshake succeeds (which
    // posts its own write notification).
    if (type_ != proxy_type_none && connecting_) return;
    post_event_up(platform::fd_write, error);
}

int CAsyncProxySocketLayer::receive(void* buffer, int size, int flags) {
    if (connecting_) {
        errno = EWOULDBLOCK;
        return -1;
    }
    // Once the kept bytes are used up, reads go straight to the layer below.
    if (received_ahead_.empty() || size <= 0) return CAsyncSocketExLayer::receive(buffer, size, flags);
    // With 10 bytes kept and room for 4, 4 are copied and 6 stay for the next call. With room for
    // 16, all 10 are copied and up to 6 more are read from below.
    const std::size_t n = std::min(received_ahead_.size(), static_cast<std::size_t>(size));
    std::memcpy(buffer, received_ahead_.data(), n);
    received_ahead_.erase(0, n);
    if (!received_ahead_.empty()) {
        post_event_up(platform::fd_read, 0);  // the system will not tell of these
        return static_cast<int>(n);
    }
    const int more = n < static_cast<std::size_t>(size)
                         ? CAsyncSocketExLayer::receive(static_cast<char*>(buffer) + n, size - static_cast<int>(n), flags)
                         : 0;
    // A failure or 0 from below must not hide the bytes already copied, so only their count is
    // returned.
    return static_cast<int>(n) + std::max(more, 0);
}

int CAsyncProxySocketLayer::send(const void* data, int length, int flags) {
    if (connecting_) {
        errno = EWOULDBLOCK;
        return -1;
    }
    return CAsyncSocketExLayer::send(data, length, flags);
}

bool CAsyncProxySocketLayer::get_peer_name(sockaddr* address, socklen_t* length) {
    if (type_ == proxy_type_none) return CAsyncSocketExLayer::get_peer_name(address, length);
    // The handle's own peer is the proxy, so the recorded target is given instead. A target known
    // only by name has no address to give and ends with ENOTCONN.
    if (state() != layer_connected || connecting_ || target_address_ == 0 || target_port_ == 0) {
        errno = ENOTCONN;
        return false;
    }
    if (!address || !length || *length < static_cast<socklen_t>(sizeof(sockaddr_in))) {
        errno = EINVAL;
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = target_port_;
    a.sin_addr.s_addr = target_address_;
    std::memcpy(address, &a, sizeof a);
    *length = sizeof a;
    return true;
}

void CAsyncProxySocketLayer::close() {
    // The type stays but the host is gone, so set_proxy has to be called again before this layer
    // can connect through a proxy once more.
    proxy_host_.clear();
    user_.clear();
    password_.clear();
    target_host_.clear();
    reset();
    CAsyncSocketExLayer::close();
}

}  // namespace Core_Socket
