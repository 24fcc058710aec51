#include "core/network/interface_socket.h"

#include "core/common/crash_reporter.h"
#include "core/network/async_socket_ex.h"
#include "core/network/dns_resolver.h"
#include "core/network/socket_listen_tcp.h"
#include "core/network/socket_listen_udp.h"
#include "core/network/socket_pool.h"
#include "core/network/socket_thread.h"
#include "core/network/udp_recv_thread.h"
#include "core/network/udp_send_thread.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <stdexcept>

namespace Core_Socket {
namespace {

std::atomic<socket_layer_startup_t> g_startup{nullptr};
std::atomic<std::uint16_t> g_listen_port{0};

// Created and deleted by the module; used on the socket thread, except for
// reading their ports.
std::atomic<SocketListenTCP*> g_primary{nullptr};
std::atomic<SocketListenTCP*> g_secondary{nullptr};

// The UDP socket and its threads, created and deleted by the module; opened,
// closed, started and stopped on the socket thread. The send thread is woken
// from any thread under g_udp_wake_lock, which its deletion takes too.
std::atomic<SocketListenUDP*> g_udp{nullptr};
std::atomic<UDPRecvThread*> g_udp_receiver{nullptr};
std::mutex g_udp_wake_lock;
UDPSendThread* g_udp_sender = nullptr;  // under g_udp_wake_lock

// Runs on the socket thread; false when there is none.
bool on_socket_thread_wait(boost::function<bool()> job) {
    return socket_job_wait([job] { return static_cast<std::uint8_t>(job() ? 1 : 0); }) == 1;
}

// The listeners' jobs, on the socket thread; each does nothing once the
// module deleted its sockets.
bool open_tcp_on_socket_thread(const std::vector<std::uint16_t>& ports) {
    SocketListenTCP* primary = g_primary.load();
    SocketListenTCP* secondary = g_secondary.load();
    if (!primary || !secondary) return false;
    bool ok = primary->open(ports[0]);
    if (ports.size() == 2 && ports[1] != ports[0]) ok = secondary->open(ports[1]) && ok;
    return ok;
}

void close_tcp_on_socket_thread() {
    if (SocketListenTCP* primary = g_primary.load()) primary->close();
    if (SocketListenTCP* secondary = g_secondary.load()) secondary->close();
}

bool open_udp_on_socket_thread(std::uint16_t port) {
    SocketListenUDP* udp = g_udp.load();
    return udp && udp->open(port);
}

void close_udp_on_socket_thread() {
    if (SocketListenUDP* udp = g_udp.load()) udp->close();
}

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

bool open_tcp_listener() { return open_tcp_listeners({configured_listen_port()}); }

bool open_tcp_listeners(const std::vector<std::uint16_t>& ports) {
    if (ports.empty() || ports.size() > 2) return false;
    const std::vector<std::uint16_t> wanted = ports;
    return on_socket_thread_wait([wanted] { return open_tcp_on_socket_thread(wanted); });
}

void close_tcp_listeners() {
    on_socket_thread_wait([] {
        close_tcp_on_socket_thread();
        return true;
    });
}

bool open_udp_listener(std::uint16_t port) {
    return on_socket_thread_wait([port] { return open_udp_on_socket_thread(port); });
}

void close_udp_listener() {
    on_socket_thread_wait([] {
        close_udp_on_socket_thread();
        return true;
    });
}

void reopen_listeners(std::uint16_t udp_port, boost::function<void(bool udp_open)> opened) {
    const std::uint16_t tcp_port = configured_listen_port();
    socket_post_job([tcp_port, udp_port, opened = std::move(opened)] {
        // The module deleted its sockets (the program ends): nothing opened,
        // nothing to report.
        if (!g_udp.load() || !g_primary.load()) return;
        close_tcp_on_socket_thread();
        close_udp_on_socket_thread();
        open_tcp_on_socket_thread({tcp_port});
        const bool udp_open = open_udp_on_socket_thread(udp_port);
        if (opened) opened(udp_open);
    });
}

std::uint16_t get_udp_port() {
    const SocketListenUDP* udp = g_udp.load();
    return udp ? udp->port() : 0;
}

void wake_udp_send() {
    std::lock_guard<std::mutex> guard(g_udp_wake_lock);
    if (g_udp_sender) g_udp_sender->wake();
}

std::uint16_t get_listen_port() {
    const SocketListenTCP* primary = g_primary.load();
    if (primary && primary->port() != 0) return primary->port();
    const SocketListenTCP* secondary = g_secondary.load();
    if (secondary && secondary->port() != 0) return secondary->port();
    return 0;
}

InterfaceSocket::~InterfaceSocket() {
    if (socket_thread_running()) delete_objects();
    stop_socket_thread();
}

void InterfaceSocket::initialize() {
    socket_layer_startup_t startup = g_startup.load();
    const socket_layer_version_t version = startup ? startup() : linux_socket_layer_startup();
    socket_startup_text.store(socket_version_text(version));
    // A lifecycle step has no result to return: a layer that did not start,
    // or not in version 2.2, stops the host's start-up on this thread.
    if (!version.started || version.major != 2 || version.minor != 2)
        throw std::runtime_error("socket layer startup failed or gave a version other than 2.2");
    if (socket_thread_running()) delete_objects();
    start_socket_thread();
    delete SocketPool::instance();
    SocketPool::set_instance(new SocketPool);
    g_primary.store(new SocketListenTCP);
    g_secondary.store(new SocketListenTCP);
    auto* receiver = new UDPRecvThread;
    auto* sender = new UDPSendThread;
    g_udp_receiver.store(receiver);
    {
        std::lock_guard<std::mutex> guard(g_udp_wake_lock);
        g_udp_sender = sender;
    }
    g_udp.store(new SocketListenUDP(*receiver, *sender));
    resolver_ = new DnsResolver;
    set_dns_fallback(resolver_);
}

void InterfaceSocket::start() {
    if (resolver_) resolver_->start();
}

void InterfaceSocket::prepare_stop() {
    close_tcp_listeners();
    close_udp_listener();
    on_socket_thread_wait([] {
        if (SocketPool* pool = SocketPool::instance()) pool->close_all();
        return true;
    });
}

void InterfaceSocket::stop() {
    if (resolver_) resolver_->set_stopping();
    // The threads are started and stopped on the socket thread only.
    on_socket_thread_wait([] {
        if (UDPRecvThread* receiver = g_udp_receiver.load()) receiver->stop();
        UDPSendThread* sender;
        {
            std::lock_guard<std::mutex> guard(g_udp_wake_lock);
            sender = g_udp_sender;
        }
        // Only the module deletes it, and not while this job runs.
        if (sender) sender->stop();
        return true;
    });
}

void InterfaceSocket::uninitialize() {
    delete_objects();
    stop_socket_thread();
}

void InterfaceSocket::delete_objects() {
    // Sockets and their timers belong to the socket thread: they are
    // destroyed there, before it ends.
    SocketListenTCP* primary = g_primary.exchange(nullptr);
    SocketListenTCP* secondary = g_secondary.exchange(nullptr);
    SocketPool* pool = SocketPool::instance();
    SocketPool::set_instance(nullptr);
    SocketListenUDP* udp = g_udp.exchange(nullptr);
    UDPRecvThread* receiver = g_udp_receiver.exchange(nullptr);
    UDPSendThread* sender;
    {
        std::lock_guard<std::mutex> guard(g_udp_wake_lock);
        sender = g_udp_sender;
        g_udp_sender = nullptr;
    }
    auto remove = [primary, secondary, pool, udp, receiver, sender] {
        delete secondary;
        delete primary;
        delete pool;
        delete udp;  // stops both threads before it closes the socket
        delete receiver;
        delete sender;
        return true;
    };
    if (socket_thread_running()) {
        on_socket_thread_wait(remove);
    } else {
        remove();
    }
    set_dns_fallback(nullptr);
    delete resolver_;
    resolver_ = nullptr;
}

void InterfaceSocket::dump_status(std::ostream& out) {
    const Core_Common::fast_pool_status_t peers = SocketPeer::pool().get_status();
    const std::uint64_t capacity = static_cast<std::uint64_t>(peers.block_count) * peers.items_per_block;
    out << "=== Socket Layer (MFC TCP) ===\n";
    out << "SocketPeer objects = " << peers.live_count << ", capacity = " << capacity
        << ", mem = " << capacity * peers.object_size / 1024 << "KB\n";
    out << "=== Socket Layer (MFC UDP) ===\n";
    out << "(none)\n";
}

}  // namespace Core_Socket
