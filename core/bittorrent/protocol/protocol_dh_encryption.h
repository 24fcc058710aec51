#pragma once
// What the message stream encryption of one connection needs from the
// connection it wraps, and the key material it keeps: the Diffie-Hellman
// engine while the exchange runs and one RC4-drop1024 cipher per direction.
#include "core/common/dh_key_exchange.h"
#include "core/common/rc4_cipher.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Core_BitTorrent {

class ProtocolDHEncryption {
public:
    ProtocolDHEncryption() = default;
    // Frees the engine and both ciphers.
    virtual ~ProtocolDHEncryption();
    ProtocolDHEncryption(const ProtocolDHEncryption&) = delete;
    ProtocolDHEncryption& operator=(const ProtocolDHEncryption&) = delete;

    // The connection was accepted: this side answers (B).
    virtual bool is_incoming() const = 0;
    // Sends the BitTorrent handshake once the exchange is established.
    virtual void send_protocol_handshake() = 0;
    // Sends bytes as they are, without the connection's encryption.
    virtual void send_raw(const std::uint8_t* data, std::size_t length) = 0;
    // The 20-byte SKEY: the info hash of the connection's task.
    virtual const std::uint8_t* get_skey() const = 0;
    // The info hash behind HASH("req2", SKEY); false when no running task has it.
    virtual bool find_skey(const std::uint8_t* obfuscated, std::uint8_t* info_hash) = 0;
    virtual bool is_long_padding() const = 0;
    virtual void set_long_padding() = 0;

    Core_Common::RC4Cipher& send_cipher() { return send_cipher_; }
    Core_Common::RC4Cipher& receive_cipher() { return receive_cipher_; }

protected:
    std::unique_ptr<Core_Common::DHKeyExchange> engine_;  // created on first use, freed when established
    Core_Common::RC4Cipher send_cipher_;
    Core_Common::RC4Cipher receive_cipher_;
};

}  // namespace Core_BitTorrent
