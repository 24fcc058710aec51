#pragma once
// Plays the remote side of one TCP connection for a fuzz target whose
// server runs in the network core on this thread: connects from a chosen
// loopback address, sends the bytes, and runs the core until the server
// closed the connection or a short time passed (what it answers is read and
// dropped).
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/wire_stack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace qv_fuzz {

// 127.1.0.1 onwards for serial 0, 1, ...: never 127.0.0.1, so that a server
// that bans an address after one input still hears the next.
inline std::uint32_t loopback_source(std::uint32_t serial) { return 0x7F010001u + (serial % 0x00FEFFFFu); }

// `then`, when given, sees everything received so far after each turn of
// the core and may give bytes that go out after `bytes` (once); the write
// side is shut only after that.
inline void loopback_exchange(qv_test::WireStack& stack, std::uint16_t port, std::uint32_t source,
                              const std::string& first,
                              const std::function<std::string(const std::string&)>& then = {}) {
    std::string bytes = first;
    bool answered = !then;
    std::string received;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from = qv_test::loopback(0);
    from.sin_addr.s_addr = htonl(source);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to = qv_test::loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t sent = 0;
    bool closed = false;
    if (bytes.empty() && answered) ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        if (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (sent == bytes.size() && answered) ::shutdown(fd, SHUT_WR);
        }
        stack.tick();
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                if (!answered) received.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
            break;
        }
        if (!answered && sent == bytes.size()) {
            const std::string more = then(received);
            if (!more.empty()) {
                answered = true;
                bytes += more;
            }
        }
    }
    ::close(fd);
    // The server hears of the close.
    for (int i = 0; i < 5; ++i) stack.tick();
}

}  // namespace qv_fuzz
