#include "core/network/socket_async.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>

namespace Core_Socket {
namespace {

// Tries of an unanswered connect: about 15 s in all, where the system's
// default would wait about two minutes (an outgoing connect has no idle
// time-out to end it sooner).
constexpr int connect_syn_tries = 3;

std::atomic<InterfaceProxyConnector*> g_proxy{nullptr};

}  // namespace

void set_proxy_connector(InterfaceProxyConnector* connector) { g_proxy.store(connector); }
InterfaceProxyConnector* proxy_connector() { return g_proxy.load(); }

SocketAsync::~SocketAsync() {
    // The base destructor closes too, but no longer reaches this class.
    close();
    detach_proxy();
}

int SocketAsync::on_proxy_event(int, int, int, const char*) { return 0; }

bool SocketAsync::connect_proxied(const std::string& host, std::uint16_t port, bool proxy_allowed) {
    close();
    InterfaceProxyConnector* proxy = proxy_connector();
    if (proxy_allowed && proxy_allowed_ && proxy && proxy->is_configured()) {
        uses_proxy_ = true;
        return proxy->connect(*this, host, port);
    }
    if (!create(0, SOCK_STREAM, platform::fd_all_events)) return false;
    const int tries = connect_syn_tries;
    ::setsockopt(handle(), IPPROTO_TCP, TCP_SYNCNT, &tries, sizeof tries);
    return connect_host(host, port);
}

void SocketAsync::remove_layers() {
    detach_proxy();
    CAsyncSocketEx::remove_layers();
}

void SocketAsync::detach_proxy() {
    if (!uses_proxy_) return;
    uses_proxy_ = false;
    if (InterfaceProxyConnector* proxy = proxy_connector()) proxy->detach(*this);
}

}  // namespace Core_Socket
