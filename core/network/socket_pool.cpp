/*
 * Keeps the owning references to the peers in a list under one lock. Peers are closed outside that
 * lock, since close_with_error comes back through remove_peer, which takes it again and would
 * otherwise deadlock.
 */
#include "core/network/socket_pool.h"

#include <algorithm>

namespace Core_Socket {

SocketPool::~SocketPool() { clear(); }

SocketPeerPtr SocketPool::create_peer(link_handle_t link) {
    SocketPeerPtr peer(new SocketPeer(link));
    std::lock_guard<std::mutex> guard(lock_);
    registry_.push_back(peer);
    return peer;
}

void SocketPool::remove_peer(SocketPeer* peer) {
    SocketPeerPtr gone;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = std::find_if(registry_.begin(), registry_.end(),
                               [peer](const SocketPeerPtr& p) { return p.get() == peer; });
        // A peer already taken out, for example by clear, is simply not found, so removing it
        // twice does no harm.
        if (it == registry_.end()) return;
        gone = std::move(*it);
        registry_.erase(it);
    }
}

SocketPeerPtr SocketPool::find(socket_id_t id) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const SocketPeerPtr& p : registry_) {
        if (p->id() == id) return p;
    }
    return {};
}

std::size_t SocketPool::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return registry_.size();
}

void SocketPool::close_all() {
    std::vector<SocketPeerPtr> peers;
    {
        std::lock_guard<std::mutex> guard(lock_);
        peers = registry_;
    }
    // Each close may erase its peer from registry_, so the loop runs over a copy, whose references
    // also keep the peers alive.
    for (const SocketPeerPtr& p : peers) p->close_with_error(0);
}

void SocketPool::clear() {
    std::vector<SocketPeerPtr> peers;
    {
        std::lock_guard<std::mutex> guard(lock_);
        peers.swap(registry_);
    }
}

}  // namespace Core_Socket
