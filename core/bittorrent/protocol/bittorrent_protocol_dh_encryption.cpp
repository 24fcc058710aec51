/*
 * Runs the message stream encryption exchange of one peer connection as a state machine over the
 * received bytes, and leaves two keyed RC4 ciphers for the traffic that follows. process_handshake
 * takes the peer's public key, derives the shared secret and goes on in the order of the initiator
 * or the responder, while send_step_ keeps the three exchange messages from going out twice or too
 * early. The owner supplies the role, the raw send path and the initiator's info hash; the
 * responder recovers its info hash from the exchange. Both ciphers are streams, so encrypted bytes
 * must pass through them once and in wire order.
 */
#include "core/bittorrent/protocol/bittorrent_protocol_dh_encryption.h"

#include "core/bittorrent/protocol/dhe_info_hash_table.h"
#include "core/common/byte_values.h"
#include "core/common/digest.h"
#include "core/common/random_source.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Core_BitTorrent {
namespace {

constexpr std::uint32_t key_bytes = Core_Common::DHKeyExchange::key_bytes;

// Strings serve as byte buffers here: the input may contain zero bytes, and the result is the 20
// raw digest bytes.
std::string sha1_of(const std::string& input) {
    std::uint8_t digest[20];
    Core_Common::sha1_digest(input.data(), input.size(), digest, false);
    return Core_Common::bytes_of(digest, sizeof digest);
}

// Big-endian: the bytes 01 F4 read as 500.
std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before its shift, since a first byte of 0x80 or more moved up 24 bits would
// not fit a signed int.
std::uint32_t read_u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// VC (8 zero bytes), then a 32-bit crypto field and the zero 16-bit lengths
// that follow it; what A and B encrypt after the hashes.
std::vector<std::uint8_t> vc_block(std::uint32_t crypto, std::size_t zero_lengths) {
    // Two lengths make a block of 16 bytes, one makes 14. With crypto_rc4 the only nonzero byte is
    // block[11], which holds 2.
    std::vector<std::uint8_t> block(8 + 4 + 2 * zero_lengths, 0);
    block[8] = static_cast<std::uint8_t>(crypto >> 24);
    block[9] = static_cast<std::uint8_t>(crypto >> 16);
    block[10] = static_cast<std::uint8_t>(crypto >> 8);
    block[11] = static_cast<std::uint8_t>(crypto);
    return block;
}

}  // namespace

BitTorrentProtocolDHEncryption::BitTorrentProtocolDHEncryption(DHEncryptionConnectionHandler& owner,
                                                               bool long_padding)
    : owner_(owner), long_padding_(long_padding) {}

BitTorrentProtocolDHEncryption::~BitTorrentProtocolDHEncryption() = default;

Core_Common::DHKeyExchange& BitTorrentProtocolDHEncryption::engine() {
    if (!engine_) engine_ = std::make_unique<Core_Common::DHKeyExchange>();
    // Sending our key and receiving the peer's both come through here, so this call must leave an
    // existing pair alone: a new one would not match the public key already sent.
    engine_->generate_keys();
    return *engine_;
}

// Needs the shared secret and the final SKEY, so a responder can call this only after find_skey
// has succeeded.
std::string BitTorrentProtocolDHEncryption::derive_key(const char* label) const {
    return sha1_of(label + engine_->secret + Core_Common::bytes_of(get_skey(), 20));
}

void BitTorrentProtocolDHEncryption::key_ciphers() {
    const std::string key_a = derive_key("keyA");
    const std::string key_b = derive_key("keyB");
    const std::string& send_key = is_incoming() ? key_b : key_a;
    const std::string& receive_key = is_incoming() ? key_a : key_b;
    send_cipher_.set_key(reinterpret_cast<const std::uint8_t*>(send_key.data()), send_key.size());
    receive_cipher_.set_key(reinterpret_cast<const std::uint8_t*>(receive_key.data()), receive_key.size());
    // B's encrypted bytes start with the eight zeros of VC under keyB. Their encrypted form is
    // worked out in advance, so that state_find_vc can search for it behind B's padding, whose
    // length A is not told.
    if (!is_incoming()) engine_->compute_encrypted_vc(key_b);
}

// Once the engine is gone no further key can be derived. The ciphers and found_skey_ live outside
// it and stay usable.
void BitTorrentProtocolDHEncryption::establish() {
    engine_.reset();
    state_ = state_established;
}

void BitTorrentProtocolDHEncryption::process_handshake(const std::uint8_t* data, std::uint32_t& consumed,
                                                       std::uint32_t total) {
    // A state that lacks bytes returns with state_ unchanged and is entered again on the next
    // call; a finished one loops, so that the next state sees the remaining bytes through a fresh
    // p.
    for (;;) {
        const std::uint32_t available = total - consumed;
        const std::uint8_t* p = data + consumed;
        switch (state_) {
        case state_public_key: {
            if (available < key_bytes) return;
            Core_Common::DHKeyExchange& dh = engine();
            dh.compute_secret(p);
            consumed += key_bytes;
            // A degenerate peer key leaves no secret: nothing can follow.
            if (dh.secret.size() != key_bytes) {
                state_ = state_failed;
                return;
            }
            // The responder's own key goes out only here, once the peer's whole key has arrived;
            // the initiator's must be out already, or send_initiator_request does nothing.
            if (is_incoming()) {
                send_public_key();
                dh.compute_req1_hash();
                state_ = state_find_req1;
            } else {
                // The ciphers must be keyed first: the request encrypts its tail with
                // send_cipher_, and state_find_vc needs the precomputed VC.
                key_ciphers();
                send_initiator_request();
                state_ = state_find_vc;
            }
            break;
        }
        case state_find_req1: {
            if (available < 20) return;
            int used = 0, position = 0;
            bool large_padding = false;
            const int found = engine_->find_req1_hash(p, static_cast<int>(available), used, large_padding, position);
            // What the search reports as used is dropped even without a match. On a match it has
            // to reach past the hash, because state_skey reads the next field from there.
            consumed += static_cast<std::uint32_t>(used);
            if (found == 2) {
                state_ = state_failed;
                return;
            }
            if (found == 0) return;
            if (large_padding) set_long_padding();
            state_ = state_skey;
            break;
        }
        case state_skey: {
            if (available < 20) return;
            const std::string req3 = sha1_of("req3" + engine_->secret);
            std::uint8_t obfuscated[20];
            // The peer sent the req2 hash xored with the req3 hash. The second xor cancels the
            // req3 part and leaves the req2 hash, the value find_skey looks up.
            for (int i = 0; i < 20; ++i) obfuscated[i] = p[i] ^ static_cast<std::uint8_t>(req3[i]);
            consumed += 20;
            if (!find_skey(obfuscated, found_skey_)) {
                state_ = state_failed;
                return;
            }
            // Set before key_ciphers, because derive_key asks get_skey, which would otherwise
            // return the owner's task hash instead of the one just found.
            skey_found_ = true;
            key_ciphers();
            state_ = state_offer;
            break;
        }
        case state_offer: {
            if (available < 14) return;
            // Eight bytes of VC, four of crypto_provide and two for the length of padding C. They
            // are decrypted in a copy, as the received buffer is const here.
            std::uint8_t block[14];
            std::memcpy(block, p, sizeof block);
            receive_cipher_.process(block, sizeof block);
            consumed += sizeof block;
            padding_c_length_ = read_u16(block + 12);
            const bool vc_zero = std::all_of(block, block + 8, [](std::uint8_t b) { return b == 0; });
            // Different keys on the two sides show up as a VC that is not zero. The crypto field
            // is a bit set: 3 includes the RC4 bit and passes, 1 does not. A padding length of 512
            // is still accepted, 513 is not.
            if (!vc_zero || !(read_u32(block + 8) & crypto_rc4) || padding_c_length_ > max_padding) {
                state_ = state_failed;
                return;
            }
            state_ = state_padding_c;
            break;
        }
        case state_padding_c: {
            // The two extra bytes are the length of the initial payload, which follows padding C.
            // With no padding, just those two are read.
            const std::uint32_t need = padding_c_length_ + 2u;
            if (available < need) return;
            std::vector<std::uint8_t> block(p, p + need);
            receive_cipher_.process(block.data(), block.size());
            consumed += need;
            initial_payload_length_ = read_u16(block.data() + padding_c_length_);
            state_ = state_initial_payload;
            break;
        }
        case state_initial_payload:
            // The payload stays in the buffer: the handshake layer decrypts
            // it with everything after it.
            if (available < initial_payload_length_) return;
            establish();
            send_responder_reply();
            return;
        case state_find_vc: {
            if (available < 8) return;
            int used = 0;
            const int found = engine_->find_encrypted_vc(p, static_cast<int>(available), used);
            consumed += static_cast<std::uint32_t>(used);
            if (found == 2) {
                state_ = state_failed;
                return;
            }
            if (found == 0) return;
            // Decrypted only to keep the receive key stream in step.
            std::uint8_t vc[8];
            // Read from data + consumed, not p, because the search has just moved consumed to the
            // start of the VC.
            std::memcpy(vc, data + consumed, sizeof vc);
            receive_cipher_.process(vc, sizeof vc);
            consumed += sizeof vc;
            state_ = state_select;
            break;
        }
        case state_select: {
            if (available < 6) return;
            std::uint8_t block[6];
            std::memcpy(block, p, sizeof block);
            receive_cipher_.process(block, sizeof block);
            consumed += sizeof block;
            padding_d_length_ = read_u16(block + 4);
            if (!(read_u32(block) & crypto_rc4) || padding_d_length_ > max_padding) {
                state_ = state_failed;
                return;
            }
            state_ = state_padding_d;
            break;
        }
        case state_padding_d: {
            // A length of 0 passes at once, so the exchange can end in the same call that read the
            // selection.
            if (available < padding_d_length_) return;
            std::vector<std::uint8_t> block(p, p + padding_d_length_);
            receive_cipher_.process(block.data(), block.size());
            consumed += padding_d_length_;
            establish();
            // Must follow establish(): until then the owner's handshake_send would turn to
            // send_public_key instead of sending the BitTorrent handshake.
            send_protocol_handshake();
            send_step_ = sent_all;
            return;
        }
        default:
            return;
        }
    }
}

void BitTorrentProtocolDHEncryption::send_public_key() {
    if (send_step_ != sent_nothing) return;
    const Core_Common::DHKeyExchange& dh = engine();
    // A responder cannot know yet whether its peer takes long padding.
    const bool long_variant = long_padding_ && !is_incoming();
    const std::uint32_t padding =
        long_variant ? 3072 + Core_Common::random_below(2048) : 400 + Core_Common::random_below(112);
    std::vector<std::uint8_t> message(key_bytes + padding);
    std::memcpy(message.data(), dh.public_key.data(), key_bytes);
    // The length of this padding is not transmitted. The peer finds its end by searching for what
    // comes next, the req1 hash from A or the encrypted VC from B.
    Core_Common::random_bytes(reinterpret_cast<char*>(message.data() + key_bytes), padding);
    send_step_ = sent_public_key;
    send_raw(message.data(), message.size());
}

void BitTorrentProtocolDHEncryption::send_initiator_request() {
    if (send_step_ != sent_public_key || !engine_) return;
    engine_->compute_req1_hash();
    const info_hash_t req2 = dhe_req2_key(get_skey());
    const std::string req3 = sha1_of("req3" + engine_->secret);
    std::vector<std::uint8_t> message(40);
    std::memcpy(message.data(), engine_->req1_hash.data(), 20);
    // The finished message has 56 bytes: the req1 hash at 0, the xored hashes at 20, and the 16
    // encrypted bytes from 40 on.
    for (int i = 0; i < 20; ++i) message[20 + i] = req2[i] ^ static_cast<std::uint8_t>(req3[i]);
    // VC, crypto_provide, length of padding C, length of the initial payload.
    std::vector<std::uint8_t> tail = vc_block(crypto_rc4, 2);
    send_cipher_.process(tail.data(), tail.size());
    message.insert(message.end(), tail.begin(), tail.end());
    send_step_ = sent_request;
    send_raw(message.data(), message.size());
}

void BitTorrentProtocolDHEncryption::send_responder_reply() {
    if (send_step_ != sent_public_key) return;
    // VC, crypto_select, length of padding D.
    std::vector<std::uint8_t> message = vc_block(crypto_rc4, 1);
    // These are the first bytes through send_cipher_; the BitTorrent handshake continues the same
    // key stream, so this reply has to go out before it.
    send_cipher_.process(message.data(), message.size());
    send_step_ = sent_all;
    send_raw(message.data(), message.size());
}

bool BitTorrentProtocolDHEncryption::is_incoming() const { return owner_.is_incoming(); }

void BitTorrentProtocolDHEncryption::send_protocol_handshake() { owner_.handshake_send(); }

void BitTorrentProtocolDHEncryption::send_raw(const std::uint8_t* data, std::size_t length) {
    owner_.send_raw(data, length);
}

// The initiator knows its task from the start. The responder's owner has no task yet, so its hash
// comes from the exchange.
const std::uint8_t* BitTorrentProtocolDHEncryption::get_skey() const {
    return skey_found_ ? found_skey_ : owner_.task_info_hash();
}

bool BitTorrentProtocolDHEncryption::find_skey(const std::uint8_t* obfuscated, std::uint8_t* info_hash) {
    return dhe_lookup_info_hash(obfuscated, info_hash);
}

}  // namespace Core_BitTorrent
