#pragma once
// How an incoming connection finds its task by the info hash of the remote
// handshake, and how the task's peer pool takes the new peer.
#include "core/bittorrent/protocol/handshake_peer_handler.h"

#include <cstdint>

namespace Core_BitTorrent {

class BitTorrentProtocolHandshake;

class HandshakeTaskHandler {
public:
    virtual ~HandshakeTaskHandler() = default;

    // Only a running task takes peers.
    virtual bool is_running() const = 0;
    // The peer pool decides on a new incoming peer (peer id of 20 bytes,
    // network-order IPv4, port). When it accepts, the peer is recorded with
    // the long-padding mark of the connection, filed as connecting and
    // attached to the connection; null when refused.
    virtual HandshakePeerHandler* accept_incoming_peer(BitTorrentProtocolHandshake& connection,
                                                       const std::uint8_t* peer_id, std::uint32_t ip,
                                                       std::uint16_t port, bool long_padding) = 0;
};

class HandshakeTaskLookup {
public:
    virtual ~HandshakeTaskLookup() = default;
    // The task of a 20-byte info hash; null when there is none.
    virtual HandshakeTaskHandler* find_task(const std::uint8_t* info_hash) = 0;
};

// The lookup incoming handshakes use (the BitTorrent module's task map); not
// owned. Null: no task is found.
void set_handshake_task_lookup(HandshakeTaskLookup* lookup);
HandshakeTaskLookup* handshake_task_lookup();

}  // namespace Core_BitTorrent
