#pragma once
// How the socket layer reports its TCP connections and the datagrams of its
// UDP socket to the layer above it (the wire layer), and how that layer
// drives them. Both sides identify a connection by two opaque values: the
// socket id (chosen by the socket layer) and the link handle (chosen by the
// layer above; 0 = no link).
#include "core/network/udp_package.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace Core_Socket {

using socket_id_t = std::uintptr_t;
using link_handle_t = std::uintptr_t;

// Socket layer to the layer above. Every TCP call is made on the socket
// thread, the UDP calls on the UDP threads; implementations only buffer,
// count and post.
class InterfaceSocketCallback {
public:
    virtual ~InterfaceSocketCallback() = default;
    // An incoming connection: set `link` to take it; left 0 it is refused.
    virtual void on_accept(socket_id_t socket, link_handle_t& link, const std::string& peer_address,
                           std::uint16_t peer_port, std::uint16_t local_port) = 0;
    // The connection is closed (or could not be opened); the callee clears
    // `link`, after which the socket reports nothing more.
    virtual void on_close(socket_id_t socket, link_handle_t& link, const boost::system::error_code& error) = 0;
    // An outgoing connection is established; addresses in network order.
    virtual void on_connect(socket_id_t socket, link_handle_t link, std::uint32_t local_ip, std::uint16_t local_port,
                            std::uint32_t peer_ip, std::uint16_t peer_port) = 0;
    // How many bytes may be read now (0xFFFFFFFF: no bound).
    virtual void get_recv_quota(socket_id_t socket, link_handle_t link, std::uint32_t& bytes) = 0;
    virtual void on_recv(socket_id_t socket, link_handle_t link, const char* data, std::uint32_t length) = 0;
    // Room for up to `size` bytes in the link's own receive buffer, so that
    // the socket reads straight into it (no copy); `size` may come back
    // smaller, the room's size then. Null: the socket reads into its own
    // buffer. What was read there comes to on_recv with that very pointer;
    // when nothing was, release_recv_space follows instead.
    virtual char* get_recv_space(socket_id_t, link_handle_t, std::size_t&) { return nullptr; }
    virtual void release_recv_space(socket_id_t, link_handle_t) {}
    // How many bytes may be sent now (0xFFFFFFFF: no bound).
    virtual void get_send_quota(socket_id_t socket, link_handle_t link, std::uint32_t& bytes) = 0;
    // The next bytes to send: `length` comes in as the most wanted and goes
    // out as how many bytes `data` holds (0: nothing queued).
    virtual void get_send_data(socket_id_t socket, link_handle_t link, const char*& data, std::uint32_t& length) = 0;
    // `length` of the bytes given by get_send_data were sent (0 included).
    virtual void on_sent(socket_id_t socket, link_handle_t link, std::uint32_t length) = 0;
    // The UDP receive thread: a datagram arrived (sender's address and port,
    // payload).
    virtual void on_udp_recv(udp_package_ptr package) = 0;
    // The UDP send thread: the next datagram to send, left empty when none
    // waits.
    virtual void get_udp_send(udp_package_ptr& package) = 0;
};

// The process-wide callback (null: none; incoming connections are refused).
void set_socket_callback(InterfaceSocketCallback* callback);
InterfaceSocketCallback* socket_callback();

}  // namespace Core_Socket

namespace Core_Wire {

// The layer above to the socket layer; callable from the thread that pumps
// the core. Every call returns at once; the work runs on the socket thread.
class InterfaceSocketFunc {
public:
    virtual ~InterfaceSocketFunc() = default;
    // Creates the socket of `link` (its id is written before the call
    // returns) and starts connecting it to host (a name or a dotted address).
    virtual void tcp_connect(Core_Socket::link_handle_t link, Core_Socket::socket_id_t& socket, const std::string& host,
                             std::uint16_t port, bool proxy_allowed) = 0;
    // Data is waiting: run the send pump.
    virtual void tcp_start(Core_Socket::link_handle_t link, Core_Socket::socket_id_t socket) = 0;
    // The layer above took data it held back: read the socket again now
    // rather than at the next quota retry.
    virtual void tcp_resume_reading(Core_Socket::link_handle_t link, Core_Socket::socket_id_t socket) = 0;
    // Graceful: end the send direction and wait for the other side to close;
    // otherwise close at once.
    virtual void tcp_close(Core_Socket::link_handle_t link, Core_Socket::socket_id_t socket, bool graceful) = 0;
    // The idle time-out in seconds (0: none); restarts the idle timer.
    virtual void tcp_set_timeout(Core_Socket::link_handle_t link, Core_Socket::socket_id_t socket,
                                 std::uint32_t seconds) = 0;
    // The system's buffer sizes; 0 leaves that one alone.
    virtual void tcp_set_buffers(Core_Socket::link_handle_t link, Core_Socket::socket_id_t socket,
                                 std::uint32_t send_size, std::uint32_t receive_size) = 0;
    virtual void write_status(Core_Socket::link_handle_t link, Core_Socket::socket_id_t socket,
                              std::ostream& out) = 0;
    // Datagrams are waiting for the UDP send thread; any thread.
    virtual void wake_udp_send() = 0;
};

}  // namespace Core_Wire
