#include "app/listener_opening.h"

#include "core/network/interface_socket.h"

ListenerOpening::ListenerOpening() : mailbox_(events_) {}

void ListenerOpening::reopen(std::uint16_t udp_port, opened_handler opened) {
    ++pending_;
    // The answer's call runs only while the mailbox, and so this object,
    // lives.
    Core_Socket::reopen_listeners(udp_port, [post = mailbox_.poster(), opened = std::move(opened), this](bool udp_open) {
        post([opened, udp_open, this] {
            --pending_;
            if (opened) opened(udp_open);
        });
    });
}
