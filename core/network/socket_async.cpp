#include "core/network/socket_async.h"

#include "core/network/async_proxy_socket_layer.h"
#include "core/network/proxy_settings.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace Core_Socket {
namespace {

// Tries of an unanswered connect: about 15 s in all, where the system's
// default would wait about two minutes (an outgoing connect has no idle
// time-out to end it sooner).
constexpr int connect_syn_tries = 3;

}  // namespace

SocketAsync::SocketAsync() = default;

SocketAsync::~SocketAsync() {
    // The base destructor closes too, but no longer reaches this class.
    close();
}

int SocketAsync::on_proxy_event(int, int, int, const char*) { return 0; }

bool SocketAsync::connect_proxied(const std::string& host, std::uint16_t port, bool proxy_allowed) {
    close();
    if (proxy_allowed && proxy_allowed_) {
        proxy_layer_ = CAsyncProxySocketLayer::from_settings(get_proxy_settings());
        if (proxy_layer_) add_layer(proxy_layer_.get());
    }
    if (!create(0, SOCK_STREAM, platform::fd_all_events)) return false;
    async_select(platform::fd_all_events);
    const int tries = connect_syn_tries;
    ::setsockopt(handle(), IPPROTO_TCP, TCP_SYNCNT, &tries, sizeof tries);
    return connect_host(host, port);
}

void SocketAsync::remove_layers() {
    CAsyncSocketEx::remove_layers();
    proxy_layer_.reset();
}

}  // namespace Core_Socket
