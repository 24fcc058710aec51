#pragma once
// The socket layer's side of InterfaceSocketFunc: the calls the layer above
// makes for its connections, and the adaptor that lets them through only
// while the socket module runs.
#include "core/common/fatal_error.h"
#include "core/common/interface_module.h"
#include "core/network/interface_socket.h"
#include "core/network/interface_socket_callback.h"

#include <cstdint>
#include <iosfwd>
#include <string>

namespace Core_Socket {

// Any thread. A peer is created and registered for the link and its id
// written to `socket`, then the connect is queued for the socket thread.
void tcp_connect(link_handle_t link, socket_id_t& socket, const std::string& host, std::uint16_t port,
                 bool proxy_allowed);
// The others queue their work for the socket thread; a socket that is gone,
// or whose link was cleared, ignores it.
void tcp_start(link_handle_t link, socket_id_t socket);
void tcp_resume_reading(link_handle_t link, socket_id_t socket);
void tcp_close(link_handle_t link, socket_id_t socket, bool graceful);
void tcp_set_timeout(link_handle_t link, socket_id_t socket, std::uint32_t seconds);
void tcp_set_buffers(link_handle_t link, socket_id_t socket, std::uint32_t send_size, std::uint32_t receive_size);

}  // namespace Core_Socket

namespace Core_Wire {

// Connections may be handled only while the module exists and is running or
// stopping; any other connection call is a fatal error (1: no module, 2:
// wrong state).
template <class Module>
class InterfaceSocketFuncTemplate : public InterfaceSocketFunc {
public:
    void tcp_connect(Core_Socket::link_handle_t link, Core_Socket::socket_id_t& socket, const std::string& host,
                     std::uint16_t port, bool proxy_allowed) override {
        check_module();
        Core_Socket::tcp_connect(link, socket, host, port, proxy_allowed);
    }
    void tcp_start(Core_Socket::link_handle_t link, Core_Socket::socket_id_t socket) override {
        check_module();
        Core_Socket::tcp_start(link, socket);
    }
    void tcp_resume_reading(Core_Socket::link_handle_t link, Core_Socket::socket_id_t socket) override {
        check_module();
        Core_Socket::tcp_resume_reading(link, socket);
    }
    void tcp_close(Core_Socket::link_handle_t link, Core_Socket::socket_id_t socket, bool graceful) override {
        check_module();
        Core_Socket::tcp_close(link, socket, graceful);
    }
    void tcp_set_timeout(Core_Socket::link_handle_t link, Core_Socket::socket_id_t socket,
                         std::uint32_t seconds) override {
        check_module();
        Core_Socket::tcp_set_timeout(link, socket, seconds);
    }
    void tcp_set_buffers(Core_Socket::link_handle_t link, Core_Socket::socket_id_t socket, std::uint32_t send_size,
                         std::uint32_t receive_size) override {
        check_module();
        Core_Socket::tcp_set_buffers(link, socket, send_size, receive_size);
    }
    void write_status(Core_Socket::link_handle_t, Core_Socket::socket_id_t, std::ostream&) override {}
    // Not a connection operation: a wake-up before the UDP socket opens is
    // kept for it, and one after the module stopped wakes nothing.
    void wake_udp_send() override { Core_Socket::wake_udp_send(); }

private:
    static void check_module() {
        Module* module = Module::instance();
        if (!module) Core_Common::crash(1);
        const int state = module->state();
        if (state != Core_Common::InterfaceModule::state_running &&
            state != Core_Common::InterfaceModule::state_stopping)
            Core_Common::crash(2, state);
    }
};

}  // namespace Core_Wire
