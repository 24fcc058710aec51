#include "core/common/dh_key_exchange.h"

#include "core/common/digest.h"
#include "core/common/random_source.h"
#include "core/common/rc4_cipher.h"

#include <crypto++/dh.h>
#include <crypto++/integer.h>
#include <crypto++/nbtheory.h>
#include <crypto++/osrng.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace Core_Common {
namespace {

// The 768-bit prime of the message stream encryption protocol; generator 2.
constexpr std::array<std::uint8_t, DHKeyExchange::key_bytes> mse_prime = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x3A, 0x36, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x05, 0x63};

std::string encode_fixed(const CryptoPP::Integer& value) {
    std::string out(DHKeyExchange::key_bytes, '\0');
    value.Encode(reinterpret_cast<CryptoPP::byte*>(out.data()), out.size());
    return out;
}

// Both synchronisation scans: the first start position p in [0, count - n]
// where the pattern lies. -1 when there is none.
int find_pattern(const std::uint8_t* data, int count, const std::string& pattern) {
    const int n = static_cast<int>(pattern.size());
    for (int p = 0; p + n <= count; ++p) {
        if (std::memcmp(data + p, pattern.data(), n) == 0) return p;
    }
    return -1;
}

// No hit: everything but the last n - 1 bytes can go, since a pattern that
// arrives split over two reads must still be found.
int consumed_without_hit(int count, int n) { return count >= n ? count - (n - 1) : 0; }

}  // namespace

struct DHKeyExchange::domain_t {
    CryptoPP::DH dh;
    CryptoPP::Integer x;
};

DHKeyExchange::DHKeyExchange() : domain_(std::make_unique<domain_t>()) {}

DHKeyExchange::~DHKeyExchange() = default;

void DHKeyExchange::generate_keys() {
    if (initialized_) return;
    initialized_ = true;
    CryptoPP::AutoSeededRandomPool& pool = thread_random_pool();
    const CryptoPP::Integer p(mse_prime.data(), mse_prime.size());
    domain_->dh.AccessGroupParameters().Initialize(p, CryptoPP::Integer::Two());
    domain_->x = CryptoPP::Integer(pool, CryptoPP::Integer::Power2(160), CryptoPP::Integer::Power2(180));
    private_key = encode_fixed(domain_->x);
    public_key = encode_fixed(CryptoPP::ModularExponentiation(CryptoPP::Integer::Two(), domain_->x, p));
}

void DHKeyExchange::compute_secret(const std::uint8_t* peer_public_key) {
    if (!initialized_) {
        secret.clear();
        return;
    }
    // No validation of the key as such, but the degenerate values 0, 1 and
    // P - 1 and up give a secret anyone could guess: S stays empty then and
    // the handshake cannot go on.
    const CryptoPP::Integer peer(peer_public_key, key_bytes);
    const CryptoPP::Integer& p = domain_->dh.GetGroupParameters().GetModulus();
    if (peer <= CryptoPP::Integer::One() || peer >= p - CryptoPP::Integer::One()) {
        secret.clear();
        return;
    }
    std::string agreed(domain_->dh.AgreedValueLength(), '\0');
    if (!domain_->dh.Agree(reinterpret_cast<CryptoPP::byte*>(agreed.data()),
                           reinterpret_cast<const CryptoPP::byte*>(private_key.data()), peer_public_key,
                           false)) {
        secret.clear();
        return;
    }
    secret = std::move(agreed);
}

void DHKeyExchange::compute_req1_hash() {
    if (!initialized_ || secret.size() != key_bytes) return;
    std::string input = "req1" + secret;
    std::uint8_t digest[20];
    sha1_digest(input.data(), input.size(), digest, false);
    req1_hash.assign(reinterpret_cast<const char*>(digest), sizeof digest);
}

void DHKeyExchange::compute_encrypted_vc(std::string key) {
    RC4Cipher cipher;
    cipher.set_key(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    std::uint8_t vc[8] = {};
    cipher.process(vc, sizeof vc);
    encrypted_vc.assign(reinterpret_cast<const char*>(vc), sizeof vc);
}

int DHKeyExchange::find_req1_hash(const std::uint8_t* data, int count, int& consumed,
                                  bool& large_padding, int& position) {
    consumed = 0;
    if (req1_hash.size() != 20) return 0;
    int result;
    const int p = find_pattern(data, count, req1_hash);
    if (p >= 0) {
        consumed = p + 20;
        position = p;
        req1_skipped += p;
        result = 1;
    } else {
        consumed = consumed_without_hit(count, 20);
        req1_skipped += consumed;
        result = req1_skipped > max_skipped ? 2 : 0;
    }
    large_padding = result == 1 && req1_skipped > large_padding_limit;
    return result;
}

int DHKeyExchange::find_encrypted_vc(const std::uint8_t* data, int count, int& consumed) {
    consumed = 0;
    if (encrypted_vc.size() != 8) return 0;
    const int p = find_pattern(data, count, encrypted_vc);
    if (p >= 0) {
        // The pattern stays: the caller decrypts it next to keep its cipher in step.
        consumed = p;
        vc_skipped += p;
        return 1;
    }
    consumed = consumed_without_hit(count, 8);
    vc_skipped += consumed;
    return vc_skipped > max_skipped ? 2 : 0;
}

void DHKeyExchange::reset() {
    public_key.clear();
    private_key.clear();
    secret.clear();
    req1_hash.clear();
    encrypted_vc.clear();
    initialized_ = false;
}

}  // namespace Core_Common
