#pragma once
// One encrypted connection attempt's Diffie-Hellman key pair, the shared
// secret S, HASH('req1', S), the encrypted verification constant, and the two
// scans that find those patterns behind the peer's random padding.
#include <cstdint>
#include <memory>
#include <string>

namespace Core_Common {

class DHKeyExchange {
public:
    // Size in bytes of every key and of the secret, leading zeros included.
    static constexpr std::size_t key_bytes = 96;
    // More skipped padding than this ends the search.
    static constexpr int max_skipped = 5120;
    // A hit after more skipped padding than this is reported as large padding.
    static constexpr int large_padding_limit = 512;

    DHKeyExchange();
    ~DHKeyExchange();
    DHKeyExchange(const DHKeyExchange&) = delete;
    DHKeyExchange& operator=(const DHKeyExchange&) = delete;

    // Draws the key pair once; later calls keep the first pair.
    void generate_keys();
    // S = peer_public_key ^ x mod P; reads 96 bytes. Clears S before
    // generate_keys. The peer key is not validated beyond refusing the
    // degenerate values 0, 1 and P - 1 or more, which also clear S.
    void compute_secret(const std::uint8_t* peer_public_key);
    // SHA-1("req1" + S), only when S is complete.
    void compute_req1_hash();
    // 8 zero bytes through a fresh RC4-drop1024 keyed with key.
    void compute_encrypted_vc(std::string key);

    // Scans: 0 = not found yet (call again with more bytes), 1 = found,
    // 2 = give up. consumed is how far the caller moves its position.
    int find_req1_hash(const std::uint8_t* data, int count, int& consumed, bool& large_padding,
                       int& position);
    int find_encrypted_vc(const std::uint8_t* data, int count, int& consumed);

    // Forgets keys and patterns; the skipped counters are kept.
    void reset();

    bool is_initialized() const { return initialized_; }

    // Read directly by the peer connection.
    std::string public_key;
    std::string private_key;
    std::string secret;
    std::string req1_hash;
    std::string encrypted_vc;
    std::int32_t req1_skipped = 0;
    std::int32_t vc_skipped = 0;

private:
    struct domain_t;
    std::unique_ptr<domain_t> domain_;
    bool initialized_ = false;
};

}  // namespace Core_Common
