/*
 * Listens on a TCP port and turns each accepted connection into a pool peer that starts with link
 * 0. take_accepted then lets the layer above give it a link, and only a peer that got one is told
 * of reads, writes and closes.
 */
#include "core/network/socket_listen_tcp.h"

#include "core/network/socket_pool.h"
#include "core/network/socket_thread.h"

#include <cerrno>

namespace Core_Socket {

namespace {

constexpr const char* accept_retry_timer_name = "SocketListenTCP::accept";

}  // namespace

SocketListenTCP::~SocketListenTCP() { close(); }

bool SocketListenTCP::open(std::uint16_t port) {
    if (handle() >= 0 || port_.load() != 0) close();
    if (port == 0) return true;
    set_reuse_address(true);
    bool ok = create(port, SOCK_STREAM, platform::fd_accept);
    ok = ok && listen(backlog);
    ok = ok && async_select(platform::fd_accept);
    if (!ok) {
        // Closing may change errno, so the cause is kept for the caller.
        const int error = errno;
        close();
        errno = error;
        return false;
    }
    port_.store(port);
    return true;
}

void SocketListenTCP::close() {
    // The retry callback holds a bare this, so it must be gone before the listener is; the
    // destructor comes through here too.
    cancel_socket_timer(accept_retry_);
    SocketTCP::close();
    port_.store(0);
}

void SocketListenTCP::on_accepted(int error) {
    if (error != 0 || handle() < 0) return;
    SocketPool* pool = SocketPool::instance();
    if (!pool) return;
    const SocketPeerPtr peer = pool->create_peer(0);
    if (!accept(*peer, nullptr, nullptr)) {
        // Read before remove_peer, which may destroy the peer and overwrite errno.
        const int failure = errno;
        pool->remove_peer(peer.get());
        if (platform::is_out_of_resources(failure)) {
            // Not told again until selected again: the listener stays open
            // and tries once more when the wait is over.
            arm_socket_timer(accept_retry_, accept_retry_ms, accept_retry_timer_name, [this] {
                if (handle() >= 0) async_select(platform::fd_accept);
            });
        }
        return;
    }
    if (peer->take_accepted())
        peer->async_select(platform::fd_read | platform::fd_write | platform::fd_close);
}

}  // namespace Core_Socket
