// Replies of SOCKS4, SOCKS4A, SOCKS5 and HTTP proxies to the proxy layer of
// the program's sockets: a socket connects through a proxy that listens on
// 127.0.0.1 and answers with the input, while the socket's messages are
// pumped until the connect is reported (granted or refused) or a short time
// passed. The first input byte picks the proxy kind, whether credentials are
// configured (SOCKS5 and HTTP ask for them) and whether the target is an
// address or a name; the rest is everything the proxy sends.
#include "core/network/async_proxy_socket_layer.h"
#include "core/network/proxy_settings.h"
#include "core/network/socket_async.h"
#include "platform/message_window.h"
#include "tests/core/network/loopback_sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using namespace Core_Socket;

// The program's side: takes whatever arrives once connected.
class ProxiedSocket : public SocketAsync {
public:
    ProxiedSocket() { set_proxy_allowed(true); }
    ~ProxiedSocket() override { close(); }
    void on_connected(int) override { ended = true; }
    void on_readable(int error) override {
        if (error != 0) return;
        char buffer[4096];
        while (receive(buffer, sizeof buffer, 0) > 0) {
        }
    }
    void on_writable(int) override {}
    void on_closed(int) override { ended = true; }
    int on_layer_event(CAsyncSocketExLayer*, int, int, long, const char*) override { return 1; }
    bool ended = false;
};

struct ProxyHost {
    ProxyHost() {
        platform::attach_message_queue();
        platform::set_thread_timer(5);
    }
    qv_test::TestListener listener;
};

// Pumps the thread's messages for at most `limit`, stopping when done.
template <class Predicate>
void pump(Predicate done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    platform::window_message_t m;
    while (!done() && std::chrono::steady_clock::now() < deadline && platform::get_message(m))
        platform::dispatch_message(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static ProxyHost* host = new ProxyHost;
    static const proxy_settings_type_enum kinds[] = {proxy_settings_socks4, proxy_settings_socks4a,
                                                     proxy_settings_socks5, proxy_settings_http};
    proxy_settings settings;
    settings.type = kinds[data[0] & 3];
    settings.host = "127.0.0.1";
    settings.port = host->listener.port;
    if (data[0] & 4) {
        settings.use_authentication = true;
        settings.user_name = "user";
        settings.password = "secret";
    }
    set_proxy_settings(settings);
    const std::string target = (data[0] & 8) ? std::string(64, 'r') + ".example" : "127.0.0.1";

    ProxiedSocket socket;
    socket.connect_proxied(target, 4242, true);
    // The proxy's side: take the connection, send everything, then close.
    pollfd p{host->listener.fd.fd, POLLIN, 0};
    int accepted = -1;
    pump([&] {
        if (::poll(&p, 1, 0) == 1) accepted = ::accept(host->listener.fd.fd, nullptr, nullptr);
        return accepted >= 0 || socket.ended;
    }, std::chrono::milliseconds(500));
    if (accepted >= 0) {
        ::fcntl(accepted, F_SETFL, ::fcntl(accepted, F_GETFL) | O_NONBLOCK);
        ::send(accepted, data + 1, size - 1, MSG_NOSIGNAL);
        ::shutdown(accepted, SHUT_WR);
        char drain[4096];
        pump([&] {
            while (::recv(accepted, drain, sizeof drain, 0) > 0) {
            }
            return socket.ended;
        }, std::chrono::milliseconds(200));
        ::close(accepted);
    }
    socket.close();
    set_proxy_settings(proxy_settings{});
    return 0;
}
