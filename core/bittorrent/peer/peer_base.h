#pragma once
// The operations every kind of peer object offers its pool.
namespace Core_BitTorrent {

class BitTorrentProtocolHandshake;

class PeerBase {
public:
    virtual ~PeerBase() = default;
    // Starts the outgoing connection; false when it could not be started.
    virtual bool connect() = 0;
    // Closes the connection without further events.
    virtual void disconnect() = 0;
    // Both handshakes are through.
    virtual void on_connected() = 0;
    // The connection is gone; runs once, before the object is deleted.
    virtual void on_disconnected() = 0;
    // The connection object, or null.
    virtual BitTorrentProtocolHandshake* get_link() const = 0;
    virtual bool is_incoming() const = 0;
};

}  // namespace Core_BitTorrent
