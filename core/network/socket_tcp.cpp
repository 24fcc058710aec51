/*
 * Carries a TCP connection through its states for the classes built on it: connect_job starts it,
 * on_connected marks it established, on_readable passes one quota-bound read to on_data, and
 * on_closed drains the socket before closing it. Failures meet in the virtual close_with_error,
 * where a derived class can report them. The other hooks default to an unbounded quota and dropped
 * data.
 */
#include "core/network/socket_tcp.h"

#include "platform/socket_notify.h"

#include <algorithm>
#include <cerrno>
#include <memory>

namespace Core_Socket {

SocketTCP::SocketTCP() { set_proxy_allowed(true); }

char* SocketTCP::read_buffer() {
    // Allocated at the first call and reused by later reads, so on_data must use or copy the bytes
    // before it returns.
    static const std::unique_ptr<char[]> buffer(new char[socket_read_size]);
    return buffer.get();
}

void SocketTCP::connect_job(const std::string& host, std::uint16_t port, bool proxy_allowed) {
    const bool started = connect_proxied(host, port, proxy_allowed);
    // Taken before async_select, which may change errno.
    const int error = errno;
    if (handle() >= 0) {
        async_select(platform::fd_read | platform::fd_write | platform::fd_connect | platform::fd_close);
        accepted_ = false;
        connecting_ = true;
    }
    // Nothing would ever report a connect that did not start: no notification
    // follows and a connecting socket has no idle time-out.
    if (!started && !platform::is_would_block(error)) close_with_error(error != 0 ? error : ECONNABORTED);
}

void SocketTCP::on_connected(int error) {
    connecting_ = false;
    if (established_) return;
    if (error != 0) {
        close_with_error(error);
        return;
    }
    established_ = true;
    on_established();
}

void SocketTCP::on_readable(int error) {
    if (error != 0) {
        // During the final read on_closed does the closing, with its own error.
        if (!closing_read_) close_with_error(error);
        return;
    }
    if (!established_) return;
    std::uint32_t quota = 0;
    get_recv_quota(quota);
    if (quota == 0) return;
    // A quota of 3000000 is cut to 1048576, while one of 4096 stays as it is.
    std::size_t size = std::min<std::size_t>(quota, socket_read_size);
    char* buffer = receive_space(size);
    const int n = receive(buffer, static_cast<int>(size), 0);
    const int read_error = errno;
    if (n > 0) {
        on_data(buffer, static_cast<std::uint32_t>(n));
        return;
    }
    receive_space_unused(buffer);
    // An n of 0, the end of the stream, closes nothing here; that is left to on_closed.
    if (n < 0 && !platform::is_would_block(read_error) && !closing_read_) close_with_error(read_error);
}

void SocketTCP::on_closed(int error) {
    closing_read_ = true;
    if (established_) {
        // Everything the other side sent before it closed is read, however
        // much the socket still holds: one read may take only part of it.
        char* buffer = read_buffer();
        int n = 0;
        // No quota is asked for, since the socket is closed right after and the rest would be
        // lost. 2500000 waiting bytes take at least three reads.
        while ((n = receive(buffer, static_cast<int>(socket_read_size), 0)) > 0)
            on_data(buffer, static_cast<std::uint32_t>(n));
    }
    closing_read_ = false;
    close_with_error(error);
}

void SocketTCP::on_established() {}

void SocketTCP::get_recv_quota(std::uint32_t& bytes) { bytes = 0xFFFFFFFFu; }

void SocketTCP::on_data(const char*, std::uint32_t) {}

char* SocketTCP::receive_space(std::size_t&) { return read_buffer(); }

void SocketTCP::receive_space_unused(char*) {}

void SocketTCP::close_with_error(int) {
    if (established_) {
        close();
        established_ = false;
    }
    connecting_ = false;
    // Reached with an open socket when the connect never completed.
    if (handle() >= 0) close();
}

}  // namespace Core_Socket
