#pragma once
// A window-message socket that can connect through a proxy.
#include "core/network/async_socket_ex.h"

#include <cstdint>
#include <string>

namespace Core_Socket {

class SocketAsync;

// The proxy that connections may go through. Without one installed, or while
// it has no proxy configured, every connect is direct.
class InterfaceProxyConnector {
public:
    virtual ~InterfaceProxyConnector() = default;
    // A proxy type, host and port are configured.
    virtual bool is_configured() = 0;
    // Creates the socket's system socket and starts connecting it to
    // host:port through the proxy; the outcome reaches the socket's
    // on_connected as a direct connect's would. False (errno set) when the
    // connect cannot start.
    virtual bool connect(SocketAsync& socket, const std::string& host, std::uint16_t port) = 0;
    // The socket closes: what was attached to it for the proxy goes.
    virtual void detach(SocketAsync& socket) = 0;
};

// The process-wide proxy connector (null: none).
void set_proxy_connector(InterfaceProxyConnector* connector);
InterfaceProxyConnector* proxy_connector();

class SocketAsync : public CAsyncSocketEx {
public:
    SocketAsync() = default;
    ~SocketAsync() override;

    // Has no effect.
    virtual int on_proxy_event(int layer, int kind, int code, const char* text);
    // Closes the socket, then creates it again (stream, any local port, all
    // notifications) and connects it to host; through the configured proxy
    // when both `proxy_allowed` and this socket's own flag allow it. A dotted
    // address connects at once, a name is looked up first. False (errno set)
    // when the connect cannot start; true with EWOULDBLOCK while it goes on.
    virtual bool connect_proxied(const std::string& host, std::uint16_t port, bool proxy_allowed);
    // Also lets the proxy connector drop what it attached.
    void remove_layers() override;

    bool proxy_allowed() const { return proxy_allowed_; }
    void set_proxy_allowed(bool allowed) { proxy_allowed_ = allowed; }
    bool uses_proxy() const { return uses_proxy_; }

private:
    void detach_proxy();

    bool proxy_allowed_ = false;
    bool uses_proxy_ = false;
};

}  // namespace Core_Socket
