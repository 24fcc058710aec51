#pragma once
// The tests' own ends of loopback connections: plain blocking sockets on
// 127.0.0.1 with a receive time-out, so that a failing test ends instead of
// hanging.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

namespace qv_test {

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline std::uint16_t port_of(int fd, bool peer = false) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (peer) {
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    } else {
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    }
    return ntohs(a.sin_port);
}

// A port on which nothing listens right now. Chosen for all local
// addresses, as the program's listeners bind: a port free on 127.0.0.1 may
// still be held on another loopback address.
inline std::uint16_t unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const std::uint16_t port = port_of(fd);
    ::close(fd);
    return port;
}

// The test's own end of a connection: plain blocking sockets with a receive
// time-out, so that a failing test ends instead of hanging.
struct fd_guard {
    int fd = -1;
    explicit fd_guard(int f = -1) : fd(f) {}
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    void reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
};

// True when something accepts TCP connections at the address and port (a
// program the test started is ready).
inline bool accepts_connections(const std::string& address, std::uint16_t port) {
    fd_guard fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return ::connect(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

inline void set_receive_timeout(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct TestListener {
    fd_guard fd{::socket(AF_INET, SOCK_STREAM, 0)};
    std::uint16_t port = 0;
    TestListener() {
        sockaddr_in a = loopback(0);
        ::bind(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd.fd, 16);
        port = port_of(fd.fd);
    }
    int accept_one() {
        pollfd p{fd.fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return -1;
        const int s = ::accept(fd.fd, nullptr, nullptr);
        set_receive_timeout(s);
        return s;
    }
};

inline int connect_to(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int error = errno;
        ::close(s);
        errno = error;
        return -1;
    }
    set_receive_timeout(s);
    return s;
}

inline bool send_all(int fd, const std::string& data) {
    std::size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until end of stream (or `limit` bytes, or the time-out).
inline std::string read_all(int fd, std::size_t limit = SIZE_MAX) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

inline std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace qv_test
