#pragma once
// A layer that takes an outgoing connection through a proxy: SOCKS4,
// SOCKS4A, SOCKS5 (optionally with user name and password) or an HTTP proxy's
// CONNECT (optionally with Basic authorisation). The socket connects as
// usual; the layer connects to the proxy instead, runs the proxy's handshake
// and only then reports the connection (connect, read and write
// notifications), so that nothing above sees the proxy. Every handshake
// failure ends in the socket's on_connected with an error: ECONNABORTED for a
// refusal or a reply the layer cannot accept, the system's error for a
// failure of the connection to the proxy. While the handshake runs, the
// socket's receive and send fail with EWOULDBLOCK.
//
// Along the way the layer reports to the socket (on_layer_event, kind
// layer_event_specific) with a proxy_error_enum code, the error the connect
// ends with, and for refusals the proxy's reason as text.
#include "core/network/async_socket_ex_layer.h"
#include "core/network/proxy_settings.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Core_Socket {

enum proxy_type_enum : int {
    proxy_type_none = 0,
    proxy_type_socks4 = 1,
    proxy_type_socks4a = 2,
    proxy_type_socks5 = 3,
    proxy_type_http10 = 4,  // CONNECT in the HTTP/1.0 form
    proxy_type_http11 = 5,  // CONNECT in the HTTP/1.1 form, with a Host line
};

enum proxy_error_enum : int {
    proxy_error_connection_failed = 1,   // the connection to the proxy failed
    proxy_error_request_failed = 2,      // with the system error or the proxy's reason
    proxy_error_auth_required = 3,       // an HTTP proxy answered 407
    proxy_error_auth_type_unknown = 4,   // a SOCKS5 proxy chose no method offered
    proxy_error_auth_failed = 5,         // a SOCKS5 proxy refused the user name and password
    proxy_error_auth_no_credentials = 6, // a SOCKS5 proxy wants them but none are configured
    proxy_error_host_unresolved = 7,     // SOCKS4 cannot carry a name that does not resolve here
};

// The reason texts of refusing replies (empty for a granted request).
std::string socks4_reply_text(std::uint8_t version, std::uint8_t code);
std::string socks5_reply_text(std::uint8_t code);

class CAsyncProxySocketLayer : public CAsyncSocketExLayer {
public:
    // Longest HTTP reply head the layer reads, blank line included.
    static constexpr std::size_t http_reply_limit = 4096;

    CAsyncProxySocketLayer() = default;
    ~CAsyncProxySocketLayer() override = default;

    // The layer for the process's proxy settings, or null when they name no
    // proxy. An HTTP proxy gets the HTTP/1.1 form; credentials go with SOCKS5
    // and HTTP when authentication is on (SOCKS4 and SOCKS4A carry none).
    static std::unique_ptr<CAsyncProxySocketLayer> from_settings(const proxy_settings& settings);

    // Before connecting. Type none makes the layer pass everything through.
    void set_proxy(proxy_type_enum type, const std::string& host, std::uint16_t port);
    void set_proxy(proxy_type_enum type, const std::string& host, std::uint16_t port, const std::string& user_name,
                   const std::string& password);

    proxy_type_enum proxy_type() const { return type_; }
    const std::string& proxy_host() const { return proxy_host_; }
    std::uint16_t proxy_port() const { return proxy_port_; }
    bool uses_authentication() const { return use_auth_; }
    const std::string& user_name() const { return user_; }
    const std::string& password() const { return password_; }
    // The handshake runs (the connection is not yet handed to the socket).
    bool is_connecting() const { return connecting_; }

    void on_accept(int error) override;
    void on_close(int error) override;
    void on_connect(int error) override;
    void on_receive(int error) override;
    void on_send(int error) override;
    void close() override;
    // A dotted address or a name that resolves here connects by address; a
    // name that does not is handed to the proxy to resolve (not SOCKS4:
    // EINVAL with proxy_error_host_unresolved). A name with blanks or control
    // characters is refused the same way: it would break the request.
    bool connect_host(const std::string& host, std::uint16_t port) override;
    bool connect_address(const sockaddr* address, socklen_t length) override;
    // The target's address and port, once connected to a target whose address
    // is known.
    bool get_peer_name(sockaddr* address, socklen_t* length) override;
    // Bytes the proxy sent behind its HTTP reply come first.
    int receive(void* buffer, int size, int flags) override;
    int send(const void* data, int length, int flags) override;

private:
    bool connect_to_proxy();
    // Sends a whole request; false when it failed (errno: the error to end
    // with).
    bool send_request(const std::string& request);
    // Reads into the reply buffer until it holds `size` bytes: true when it
    // does, false while waiting or after ending the handshake with a failure.
    bool read_reply(std::size_t size);
    void receive_socks4();
    void receive_socks5();
    void receive_http();
    std::string first_request() const;
    std::string socks5_connect_request() const;
    // Ends the handshake with an error for the socket's connect.
    void fail(proxy_error_enum code, int error, const std::string& text = std::string());
    void succeed();
    void reset();

    proxy_type_enum type_ = proxy_type_none;
    std::string proxy_host_;
    std::uint16_t proxy_port_ = 0;
    bool use_auth_ = false;
    std::string user_;
    std::string password_;

    bool connecting_ = false;  // mode: connecting through the proxy
    int stage_ = 0;            // 0 before the first request, then 1, 2, 3
    std::uint32_t target_address_ = 0;  // network order; 0 = only a name
    std::uint16_t target_port_ = 0;     // network order
    std::string target_host_;
    std::vector<std::uint8_t> reply_;  // fixed-length reply so far
    std::string http_reply_;           // HTTP reply head so far
    std::string received_ahead_;       // bytes behind the HTTP reply head
};

}  // namespace Core_Socket
