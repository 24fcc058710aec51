#pragma once
// The registry of live TCP connection sockets. It holds the owning reference
// of every peer; jobs queued for a peer hold further references, so a peer
// closed while such a job waits lives until the job has run.
#include "core/common/singleton.h"
#include "core/network/socket_peer.h"

#include <boost/noncopyable.hpp>

#include <cstddef>
#include <mutex>
#include <vector>

namespace Core_Socket {

class SocketPool : public Core_Common::Singleton<SocketPool>, private boost::noncopyable {
public:
    SocketPool() = default;
    ~SocketPool();

    // Any thread: a new peer for the link, registered.
    SocketPeerPtr create_peer(link_handle_t link);
    // Takes the peer out of the registry (its reference is dropped outside the
    // lock, so the peer may be destroyed here).
    void remove_peer(SocketPeer* peer);
    // Any thread: the registered peer with this id, or null when it is gone.
    SocketPeerPtr find(socket_id_t id) const;
    std::size_t size() const;

    // Socket thread: closes every registered peer with error 0, so that each
    // connection's owner learns of the close.
    void close_all();
    // Socket thread: drops every registered peer without reporting anything.
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<SocketPeerPtr> registry_;
};

}  // namespace Core_Socket
