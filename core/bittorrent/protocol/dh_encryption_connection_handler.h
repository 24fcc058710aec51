#pragma once
// What the message stream encryption needs of the connection it runs on:
// which side it is, the raw send path for the exchange itself, the task's
// info hash as the key, and the BitTorrent handshake to follow once the
// exchange is established. The handshake layer's per-connection object is
// one and owns the encryption. GUI thread only.
#include <cstddef>
#include <cstdint>

namespace Core_BitTorrent {

class DHEncryptionConnectionHandler {
public:
    virtual ~DHEncryptionConnectionHandler() = default;

    // The connection was accepted: this side answers.
    virtual bool is_incoming() const = 0;
    // Sends bytes as they are, without the connection's encryption.
    virtual void send_raw(const std::uint8_t* data, std::size_t length) = 0;
    // The 20-byte info hash of the connection's task; zeros while none is known.
    virtual const std::uint8_t* task_info_hash() const = 0;
    // The exchange is established: the BitTorrent handshake goes out.
    virtual void handshake_send() = 0;
};

}  // namespace Core_BitTorrent
