#include "core/network/udp_recv_thread.h"

#include "core/network/interface_socket_callback.h"
#include "core/network/udp_package.h"

#include <boost/make_shared.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace Core_Socket {

void UDPRecvThread::start(int fd) {
    runner_.start(fd, "UDPRecv", [this](int socket) { run(socket); });
}

void UDPRecvThread::run(int fd) {
    const auto buffer = std::make_unique<char[]>(udp_receive_buffer_size);
    for (;;) {
        // The stop event comes first, so a stop is seen even while data waits.
        const int ready = platform::wait_for_readable({runner_.stop_fd(), fd}, -1);
        if (ready != 1 || runner_.stopping()) return;
        read_datagrams(fd, buffer.get());
    }
}

void UDPRecvThread::read_datagrams(int fd, char* buffer) {
    while (!runner_.stopping()) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        // MSG_TRUNC gives a datagram's whole length even when it did not fit.
        const ssize_t n = ::recvfrom(fd, buffer, udp_receive_buffer_size, MSG_TRUNC | MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        // Nothing left, an error or an empty datagram: wait for the socket
        // again (it signals at once while datagrams remain).
        if (n <= 0) return;
        if (static_cast<std::size_t>(n) > udp_receive_buffer_size) continue;
        auto package = boost::make_shared<udp_package_t>();
        package->address = from.sin_addr.s_addr;
        package->port = ntohs(from.sin_port);
        package->payload.assign(buffer, buffer + n);
        if (InterfaceSocketCallback* callback = socket_callback()) callback->on_udp_recv(std::move(package));
    }
}

}  // namespace Core_Socket
