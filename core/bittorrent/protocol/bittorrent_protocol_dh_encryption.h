#pragma once
// The BitTorrent message stream encryption of one peer connection, both
// roles: the initiator (A, outgoing connections) and the responder (B,
// incoming ones). The exchange offers and selects RC4 only, never sends
// padding C or D nor an initial payload (the BitTorrent handshake follows
// the exchange), and pads the public key either within the usual 512 bytes
// (short) or with several kilobytes (long). Runs on the GUI thread.
#include "core/bittorrent/protocol/dh_encryption_connection_handler.h"
#include "core/bittorrent/protocol/protocol_dh_encryption.h"
#include "core/common/pool_allocate_fast.h"

#include <cstdint>
#include <string>

namespace Core_BitTorrent {

class BitTorrentProtocolDHEncryption : public ProtocolDHEncryption,
                                       public Core_Common::pool_allocate_fast<BitTorrentProtocolDHEncryption, 32, 4096> {
public:
    // States of the exchange. B runs 0 to 5, A runs 0 and 6 to 8; both end in
    // established or failed.
    enum state_enum : std::uint8_t {
        state_public_key = 0,
        state_find_req1 = 1,
        state_skey = 2,
        state_offer = 3,
        state_padding_c = 4,
        state_initial_payload = 5,
        state_find_vc = 6,
        state_select = 7,
        state_padding_d = 8,
        state_established = 9,
        state_failed = 10,
    };
    // Steps of what this side has sent.
    enum send_step_enum : std::uint8_t { sent_nothing = 0, sent_public_key = 1, sent_request = 2, sent_all = 3 };

    static constexpr std::uint32_t crypto_rc4 = 0x00000002;
    static constexpr std::uint16_t max_padding = 512;

    // long_padding: our public key goes with 3072 to 5119 bytes of padding
    // instead of 400 to 511. A responder always starts short.
    BitTorrentProtocolDHEncryption(DHEncryptionConnectionHandler& owner, bool long_padding);
    ~BitTorrentProtocolDHEncryption() override;

    // Runs the exchange over the unread bytes data[consumed, total) and moves
    // consumed past what it used. Several states may run in one call.
    void process_handshake(const std::uint8_t* data, std::uint32_t& consumed, std::uint32_t total);

    // Our public key and its padding, in one write; only once.
    void send_public_key();
    // A: HASH("req1", S), HASH("req2", SKEY) xor HASH("req3", S), then the
    // encrypted VC, offer and zero lengths; after the public key only.
    void send_initiator_request();
    // B: the encrypted VC, selection and zero padding length; after the
    // public key only.
    void send_responder_reply();

    std::uint8_t state() const { return state_; }
    std::uint8_t send_step() const { return send_step_; }
    bool is_established() const { return state_ == state_established; }
    bool has_failed() const { return state_ == state_failed; }

    bool is_incoming() const override;
    void send_protocol_handshake() override;
    void send_raw(const std::uint8_t* data, std::size_t length) override;
    const std::uint8_t* get_skey() const override;
    bool find_skey(const std::uint8_t* obfuscated, std::uint8_t* info_hash) override;
    bool is_long_padding() const override { return long_padding_; }
    void set_long_padding() override { long_padding_ = true; }

private:
    // The engine with its key pair, made on first use.
    Core_Common::DHKeyExchange& engine();
    // SHA-1(label + S + SKEY) keys one cipher.
    std::string derive_key(const char* label) const;
    // keyA for A's sends and B's receives, keyB the other way round.
    void key_ciphers();
    // The keys are no longer needed once the exchange is established.
    void establish();

    DHEncryptionConnectionHandler& owner_;
    std::uint8_t state_ = state_public_key;
    std::uint8_t send_step_ = sent_nothing;
    std::uint16_t padding_c_length_ = 0;
    std::uint16_t padding_d_length_ = 0;
    std::uint16_t initial_payload_length_ = 0;
    bool long_padding_;
    // B's SKEY, found through the obfuscated hash.
    std::uint8_t found_skey_[20] = {};
    bool skey_found_ = false;
};

}  // namespace Core_BitTorrent
