#pragma once
// The wire layer as the socket layer's callback: every TCP slot of
// Core_Socket::InterfaceSocketCallback forwarded to the link it names (on the
// socket thread), the two UDP slots to the UDP pool (on the UDP threads).
// Incoming connections are taken only while the wire module runs or is
// stopping; the other slots serve the links that exist, and cope without the
// module's working objects (without a UDP pool no datagram is taken or given).
#include "core/common/interface_module.h"
#include "core/network/interface_socket_callback.h"
#include "core/network/udp_pool.h"
#include "core/network/wire_link_layer.h"

namespace Core_Wire {

template <class Module>
class InterfaceSocketTCPCallbackTemplate : public Core_Socket::InterfaceSocketCallback {
public:
    void on_accept(Core_Socket::socket_id_t socket, Core_Socket::link_handle_t& link,
                   const std::string& peer_address, std::uint16_t peer_port, std::uint16_t local_port) override {
        link = 0;
        Module* module = Module::instance();
        if (!module) return;
        const int state = module->state();
        if (state != Core_Common::InterfaceModule::state_running &&
            state != Core_Common::InterfaceModule::state_stopping)
            return;
        if (WireLinkLayer* taken = WireLinkLayer::accept(socket, peer_address, peer_port, local_port))
            link = taken->handle();
    }
    void on_close(Core_Socket::socket_id_t socket, Core_Socket::link_handle_t& link,
                  const boost::system::error_code& error) override {
        if (link) WireLinkLayer::from_handle(link)->on_socket_close(socket, link, error);
    }
    void on_connect(Core_Socket::socket_id_t socket, Core_Socket::link_handle_t link, std::uint32_t local_ip,
                    std::uint16_t local_port, std::uint32_t peer_ip, std::uint16_t peer_port) override {
        if (link)
            WireLinkLayer::from_handle(link)->on_socket_connect(socket, local_ip, local_port, peer_ip, peer_port);
    }
    void get_recv_quota(Core_Socket::socket_id_t socket, Core_Socket::link_handle_t link,
                        std::uint32_t& bytes) override {
        bytes = link ? WireLinkLayer::from_handle(link)->get_recv_quota(socket) : 0;
    }
    void on_recv(Core_Socket::socket_id_t socket, Core_Socket::link_handle_t link, const char* data,
                 std::uint32_t length) override {
        if (link) WireLinkLayer::from_handle(link)->on_socket_recv(socket, data, length);
    }
    char* get_recv_space(Core_Socket::socket_id_t socket, Core_Socket::link_handle_t link,
                         std::size_t& size) override {
        return link ? WireLinkLayer::from_handle(link)->get_recv_space(socket, size) : nullptr;
    }
    void release_recv_space(Core_Socket::socket_id_t socket, Core_Socket::link_handle_t link) override {
        if (link) WireLinkLayer::from_handle(link)->release_recv_space(socket);
    }
    void get_send_quota(Core_Socket::socket_id_t socket, Core_Socket::link_handle_t link,
                        std::uint32_t& bytes) override {
        bytes = link ? WireLinkLayer::from_handle(link)->get_send_quota(socket) : 0;
    }
    void get_send_data(Core_Socket::socket_id_t socket, Core_Socket::link_handle_t link, const char*& data,
                       std::uint32_t& length) override {
        if (link) {
            WireLinkLayer::from_handle(link)->get_send_data(socket, data, length);
        } else {
            data = nullptr;
            length = 0;
        }
    }
    void on_sent(Core_Socket::socket_id_t socket, Core_Socket::link_handle_t link, std::uint32_t length) override {
        if (link) WireLinkLayer::from_handle(link)->on_socket_sent(socket, length);
    }
    void on_udp_recv(Core_Socket::udp_package_ptr package) override {
        if (UDPPool* pool = UDPPool::instance()) pool->on_received(std::move(package));
    }
    void get_udp_send(Core_Socket::udp_package_ptr& package) override {
        UDPPool* pool = UDPPool::instance();
        package = pool ? pool->take_send() : Core_Socket::udp_package_ptr();
    }
};

}  // namespace Core_Wire
