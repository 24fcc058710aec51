#pragma once
// A window-message socket that can connect through the process's proxy.
#include "core/network/async_socket_ex.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Core_Socket {

class CAsyncProxySocketLayer;

class SocketAsync : public CAsyncSocketEx {
public:
    SocketAsync();
    ~SocketAsync() override;

    // Has no effect.
    virtual int on_proxy_event(int layer, int kind, int code, const char* text);
    // Closes the socket, then creates it again (stream, any local port, all
    // notifications) and connects it to host. When both `proxy_allowed` and
    // this socket's own flag allow it and the proxy settings name a proxy, a
    // proxy layer goes in first and the connection runs through the proxy.
    // A dotted address connects at once, a name is looked up first. False
    // (errno set) when the connect cannot start; true, or false with
    // EWOULDBLOCK, while it goes on.
    virtual bool connect_proxied(const std::string& host, std::uint16_t port, bool proxy_allowed);
    // Also deletes the proxy layer.
    void remove_layers() override;

    bool proxy_allowed() const { return proxy_allowed_; }
    void set_proxy_allowed(bool allowed) { proxy_allowed_ = allowed; }
    // The proxy layer of the current connection, if any.
    CAsyncProxySocketLayer* proxy_layer() const { return proxy_layer_.get(); }

private:
    bool proxy_allowed_ = false;
    std::unique_ptr<CAsyncProxySocketLayer> proxy_layer_;
};

}  // namespace Core_Socket
