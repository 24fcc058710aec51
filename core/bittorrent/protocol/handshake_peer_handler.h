#pragma once
// What a peer connection's handshake layer needs of the peer object it
// serves: the peer object owns the peer wire messages, its place in the
// task's peer pool and the connection's bookkeeping.
#include <boost/system/error_code.hpp>

#include <cstdint>

namespace Core_BitTorrent {

class HandshakePeerHandler {
public:
    virtual ~HandshakePeerHandler() = default;

    // The info hash of the peer's task (20 bytes).
    virtual const std::uint8_t* task_info_hash() const = 0;
    // The outgoing TCP connection is up.
    virtual void on_tcp_connected() = 0;
    // The outgoing connection could not be made: counts against the address.
    virtual void on_connect_failed(const boost::system::error_code& error) = 0;
    // Both handshakes are through: the pool files the peer as connected, its
    // connect failures are forgotten, the remote peer id (20 bytes) is kept
    // and the peer starts talking. encryption_level: 0 plain, 1 encrypted
    // with short padding, 2 encrypted with long padding.
    virtual void on_handshake_complete(const std::uint8_t* peer_id, std::uint8_t encryption_level) = 0;
    // The bandwidth group of the peer's task (its peer pool).
    virtual std::uint32_t wire_group_id() const = 0;
    // Framed peer wire messages: bytes consumed (at most one message), or
    // -1 to close the connection.
    virtual std::int32_t on_message_bytes(const char* data, std::uint32_t length) = 0;
    // Everything written has been sent: queued requests may be answered.
    virtual void on_send_drained() = 0;
    // The link closed: the pool releases the peer and the peer is gone.
    virtual void on_link_closed() = 0;
};

}  // namespace Core_BitTorrent
