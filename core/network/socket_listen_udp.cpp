/*
 * Owns the UDP descriptor and lends it to the send and receive threads between open and close. A
 * port other than 0 marks the socket as open, so port_ is set only after bind succeeded and is
 * cleared last, once both threads have stopped.
 */
#include "core/network/socket_listen_udp.h"

#include "core/network/udp_recv_thread.h"
#include "core/network/udp_send_thread.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Core_Socket {

SocketListenUDP::SocketListenUDP(UDPRecvThread& receiver, UDPSendThread& sender)
    : receiver_(receiver), sender_(sender) {}

SocketListenUDP::~SocketListenUDP() { close(); }

bool SocketListenUDP::open(std::uint16_t port) {
    close();
    if (port == 0) return true;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    port_ = port;
    sender_.start(fd);
    receiver_.start(fd);
    return true;
}

void SocketListenUDP::close() {
    const int fd = fd_;
    // Cleared first, so handle() gives 0 while the threads are still being stopped.
    fd_ = -1;
    if (port_ == 0) return;
    // Both threads are gone before the descriptor is closed, so neither can
    // touch a number the system hands out again.
    receiver_.stop();
    sender_.stop();
    if (fd >= 0) ::close(fd);
    port_ = 0;
}

}  // namespace Core_Socket
