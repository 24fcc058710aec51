#pragma once
// A UDP port held by a socket of the test, whose TCP twin was free when it
// was taken: the program's TCP listener gets the port, its UDP socket cannot.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace qv_test {

class BusyUdpPort {
public:
    // port() is 0 when no such port was found.
    BusyUdpPort() {
        // The system picks the UDP port; parallel tests hold TCP ports of
        // their own, so a few may be tried.
        for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
            fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd_);
                fd_ = -1;
                continue;
            }
            socklen_t size = sizeof address;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
            const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                port_ = ntohs(address.sin_port);
            } else {
                ::close(fd_);
                fd_ = -1;
            }
            ::close(probe);
        }
    }
    ~BusyUdpPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    BusyUdpPort(const BusyUdpPort&) = delete;
    BusyUdpPort& operator=(const BusyUdpPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace qv_test
