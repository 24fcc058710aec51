/*
 * Turns the calls of the layer above into jobs for the socket thread. tcp_connect has the pool
 * create a peer and hands back its id; the later calls look that id up and queue one operation on
 * the peer, or do nothing when the lookup finds none. Each job carries its own SocketPeerPtr, so
 * it needs no second lookup when it runs.
 */
#include "core/network/interface_socket_func_template.h"

#include "core/network/socket_pool.h"
#include "core/network/socket_thread.h"

namespace Core_Socket {
namespace {

// The registered peer of the id, or null when it is gone: an id is never
// turned back into a pointer without the pool vouching for it.
SocketPeerPtr peer_of(socket_id_t socket) {
    SocketPool* pool = SocketPool::instance();
    return pool ? pool->find(socket) : SocketPeerPtr();
}

}  // namespace

void tcp_connect(link_handle_t link, socket_id_t& socket, const std::string& host, std::uint16_t port,
                 bool proxy_allowed) {
    // Without a pool the id stays 0 and nothing is queued.
    socket = 0;
    SocketPool* pool = SocketPool::instance();
    if (!pool) return;
    const SocketPeerPtr peer = pool->create_peer(link);
    // The id is stored before the job is queued, so the caller has it before the socket thread
    // starts on this connection.
    socket = peer->id();
    socket_post_job([peer, host, port, proxy_allowed] { peer->connect(host, port, proxy_allowed); });
}

void tcp_start(link_handle_t, socket_id_t socket) {
    if (SocketPeerPtr peer = peer_of(socket)) socket_post_job([peer] { peer->start_sending(); });
}

void tcp_resume_reading(link_handle_t, socket_id_t socket) {
    if (SocketPeerPtr peer = peer_of(socket)) socket_post_job([peer] { peer->resume_reading(); });
}

void tcp_close(link_handle_t, socket_id_t socket, bool graceful) {
    SocketPeerPtr peer = peer_of(socket);
    if (!peer) return;
    if (graceful) {
        socket_post_job([peer] { peer->half_close(); });
    } else {
        socket_post_job([peer] {
            // Tested when the job runs rather than when it is queued, because a close may clear
            // the link in between.
            if (peer->link() != 0) peer->close_with_error(0);
        });
    }
}

void tcp_set_timeout(link_handle_t, socket_id_t socket, std::uint32_t seconds) {
    if (SocketPeerPtr peer = peer_of(socket)) socket_post_job([peer, seconds] { peer->set_idle_timeout(seconds); });
}

void tcp_set_buffers(link_handle_t, socket_id_t socket, std::uint32_t send_size, std::uint32_t receive_size) {
    if (SocketPeerPtr peer = peer_of(socket))
        socket_post_job([peer, send_size, receive_size] { peer->set_buffers(send_size, receive_size); });
}

}  // namespace Core_Socket
