#pragma once
// RC4 with the first 1024 keystream bytes thrown away, as the BitTorrent
// message stream encryption requires. Each direction of a connection uses its
// own cipher; encrypting and decrypting are the same operation.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Core_Common {

class RC4Cipher {
public:
    RC4Cipher();
    ~RC4Cipher();
    RC4Cipher(const RC4Cipher&) = delete;
    RC4Cipher& operator=(const RC4Cipher&) = delete;

    // Keys the cipher once; later calls are ignored, so a cipher keeps the
    // keystream of its first key.
    void set_key(const std::uint8_t* key, std::size_t len);

    // XORs buf with the next len keystream bytes. False, and buf untouched,
    // when the cipher has no key yet.
    bool process(std::uint8_t* buf, std::size_t len);

    bool is_keyed() const { return keyed_; }

    static constexpr std::size_t dropped_bytes = 1024;

private:
    struct state_t;
    std::unique_ptr<state_t> cipher_;
    bool keyed_ = false;
};

}  // namespace Core_Common
