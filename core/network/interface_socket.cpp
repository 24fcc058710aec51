#include "core/network/interface_socket.h"

#include "core/common/crash_reporter.h"
#include "core/network/socket_thread.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace Core_Socket {
namespace {

std::atomic<socket_layer_startup_t> g_startup{nullptr};
std::atomic<std::uint16_t> g_listen_port{0};

}  // namespace

socket_layer_version_t linux_socket_layer_startup() { return {true, 2, 2}; }

void set_socket_layer_startup(socket_layer_startup_t startup) { g_startup.store(startup); }

const wchar_t* socket_version_text(const socket_layer_version_t& version) {
    if (!version.started) return L" WSAStartup failed";
    if (version.major == 2 && version.minor == 2) return L" v2.2";
    if (version.major == 1 && version.minor == 0) return L" v1.0";
    if (version.major == 1 && version.minor == 1) return L" v1.1";
    if (version.major == 2 && version.minor == 0) return L" v2.0";
    if (version.major == 2 && version.minor == 1) return L" v2.1";
    return L" vx.x";
}

std::uint16_t configured_listen_port() { return g_listen_port.load(); }

void set_configured_listen_port(std::uint16_t port) { g_listen_port.store(port); }

bool is_tcp_port_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}

InterfaceSocket::~InterfaceSocket() { stop_socket_thread(); }

void InterfaceSocket::initialize() {
    socket_layer_startup_t startup = g_startup.load();
    const socket_layer_version_t version = startup ? startup() : linux_socket_layer_startup();
    socket_startup_text.store(socket_version_text(version));
    if (!version.started || version.major != 2 || version.minor != 2) throw 0;
    start_socket_thread();
}

void InterfaceSocket::start() {}

void InterfaceSocket::stop() {}

void InterfaceSocket::uninitialize() { stop_socket_thread(); }

}  // namespace Core_Socket
