#pragma once
// What the peer wire message layer needs of a peer connection: the send path
// (plain or encrypted, deferred or flushed) and what the remote handshake
// told about the peer. The handshake layer's per-connection object is one.
#include <cstdint>

namespace Core_BitTorrent {

struct peer_capabilities_t {
    bool same_family = false;
    bool authenticated = false;
    bool peer_exchange = false;
    bool rate_report = false;
    bool text_message = false;
    bool message_b0 = false;
    bool requests_survive_choke = false;
    bool extension_protocol = false;
    bool dht = false;
};

class PeerMessageConnection {
public:
    virtual ~PeerMessageConnection() = default;
    // A deferred write waits in the send buffer and goes out with the next
    // write without defer. The caller's buffer is never changed.
    virtual void send(const char* data, std::uint32_t length, bool defer) = 0;
    virtual peer_capabilities_t get_capabilities() const = 0;
};

}  // namespace Core_BitTorrent
