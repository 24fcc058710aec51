#include "core/common/rc4_cipher.h"

// RC4 lives in the Weak namespace of Crypto++, which must be asked for
// explicitly; OpenSSL 3 keeps it only in its legacy provider.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <crypto++/arc4.h>

#include <array>

namespace Core_Common {

struct RC4Cipher::state_t {
    CryptoPP::Weak::ARC4 rc4;
};

RC4Cipher::RC4Cipher() : cipher_(std::make_unique<state_t>()) {}

RC4Cipher::~RC4Cipher() = default;

void RC4Cipher::set_key(const std::uint8_t* key, std::size_t len) {
    if (keyed_) return;
    keyed_ = true;
    cipher_->rc4.SetKey(key, len);
    std::array<std::uint8_t, dropped_bytes> discard{};
    cipher_->rc4.ProcessString(discard.data(), discard.size());
}

bool RC4Cipher::process(std::uint8_t* buf, std::size_t len) {
    if (!keyed_) return false;
    if (len) cipher_->rc4.ProcessString(buf, len);
    return true;
}

}  // namespace Core_Common
