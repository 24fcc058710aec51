#pragma once
// Core module that owns the process's sockets: it runs the socket thread
// (core/network/socket_thread.h) from initialisation to uninitialisation,
// with the pool of connection sockets, the two TCP listeners, the UDP socket
// with its two threads and the name-resolution worker.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

#include <boost/function.hpp>

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace Core_Socket {

// The outcome of starting the system's socket layer: the version it offers.
struct socket_layer_version_t {
    bool started = false;
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
};
using socket_layer_startup_t = socket_layer_version_t (*)();

// Linux sockets need no start-up; they stand for version 2.2, the only
// version the socket layer accepts.
socket_layer_version_t linux_socket_layer_startup();
// Replaces the start-up (null: linux_socket_layer_startup), for tests.
void set_socket_layer_startup(socket_layer_startup_t startup);

// The version text for a start-up outcome: " v2.2", " WSAStartup failed",
// " v1.0", " v1.1", " v2.0", " v2.1" or " vx.x".
const wchar_t* socket_version_text(const socket_layer_version_t& version);

// The program's listening port, which the application sets; 0 = none yet.
// Read by any thread.
std::uint16_t configured_listen_port();
void set_configured_listen_port(std::uint16_t port);

// True when a new TCP socket can be bound to `port` on all local addresses
// (a socket is created, bound and closed on the calling thread).
bool is_tcp_port_free(std::uint16_t port);

// The listeners (any thread but the socket thread; each waits for it).
// Opens the primary listener on the configured listening port.
bool open_tcp_listener();
// One port: the primary listener on it. Two: the primary on the first and,
// when the second differs, the secondary on the second. True when every
// listener opened succeeded; any other list length is false and changes
// nothing. Port 0 only closes that listener (true). A listener is closed
// before it opens again, and the call returns once the new port listens.
bool open_tcp_listeners(const std::vector<std::uint16_t>& ports);
// Closes the primary, then the secondary listener.
void close_tcp_listeners();
// The primary listener's port when it listens, else the secondary's, else 0.
// Does not wait.
std::uint16_t get_listen_port();

// The UDP socket (core/network/socket_listen_udp.h; any thread but the socket
// thread; each waits for it). Opening closes an open socket first; port 0
// only closes it (true); false when the port cannot be bound.
bool open_udp_listener(std::uint16_t port);
void close_udp_listener();
// The reopening of both for a thread that must not wait for the socket
// thread (the window's): queued behind the jobs queued there already, so
// reopenings and the calls above run in the order they were made. The
// socket thread closes the TCP listeners and the UDP socket, opens the
// primary listener on the listening port configured now and the UDP socket
// on `udp_port`, then calls `opened` (on the socket thread) with whether the
// UDP socket opened. Returns at once. `opened` is never called when the
// socket thread ends first or the module's sockets are gone.
void reopen_listeners(std::uint16_t udp_port, boost::function<void(bool udp_open)> opened);
// The UDP socket's port, 0 while it is closed. Does not wait.
std::uint16_t get_udp_port();
// Any thread: datagrams wait for the UDP send thread.
void wake_udp_send();

class DnsResolver;

class InterfaceSocket : public Core_Common::InterfaceModule, public Core_Common::Singleton<InterfaceSocket> {
public:
    // A socket thread still running (no uninitialise) is ended.
    ~InterfaceSocket() override;
    // Starts the socket layer (throws int 0 when it offers no version 2.2,
    // after setting the version text), then starts the socket thread.
    void initialize() override;
    // Starts the name-resolution worker.
    void start() override;
    // Closes both listeners, the UDP socket and every connection (each owner
    // learns of its close), waiting for the socket thread at each step.
    void prepare_stop() override;
    // Tells the name-resolution worker to stop, then stops the UDP receive
    // and send threads.
    void stop() override;
    // Deletes the listeners, the UDP socket and its threads and the
    // connection sockets on the socket thread, then the worker, then ends the
    // socket thread.
    void uninitialize() override;
    void dump_status(std::ostream& out) override;

    // The worker (null outside initialise..uninitialise); its server may be
    // set before start.
    DnsResolver* dns_resolver() const { return resolver_; }

private:
    void delete_objects();

    DnsResolver* resolver_ = nullptr;
};

}  // namespace Core_Socket
