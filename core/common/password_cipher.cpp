/*
 * Encrypts text in place with a key hashed from the password and an IV derived from a fresh random
 * salt. The result is a random prefix and the text, both encrypted, followed by the 8 salt bytes
 * in the clear. Decryption reads the salt from the end, rebuilds key and IV, and drops the prefix,
 * whose length is in the low four bits of its first byte. The buffer forms run the same functions
 * on a copy.
 */
#include "core/common/password_cipher.h"

#include "core/common/digest.h"
#include "core/common/random_source.h"
#include "core/common/vector_buffer.h"

#include <openssl/evp.h>

#include <memory>

namespace Core_Common {
namespace {

constexpr std::size_t salt_size = 8;
constexpr std::size_t min_cipher_size = 26;  // prefix of at least 18 + salt

// AES-256-CFB128 over `text` in place; false when any EVP step fails.
bool aes_cfb(const std::string& password, const std::uint8_t salt[salt_size], std::string& text,
             bool encrypt) {
    std::uint8_t key[32];
    std::uint8_t iv[16];
    sha256_digest(password.data(), password.size(), key);
    derive_cipher_iv(salt, iv);

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                          &EVP_CIPHER_CTX_free);
    if (!ctx) return false;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, key, iv, encrypt ? 1 : 0) != 1)
        return false;
    auto* p = reinterpret_cast<unsigned char*>(text.data());
    int produced = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), p, &produced, p, static_cast<int>(text.size())) != 1) return false;
    if (EVP_CipherFinal_ex(ctx.get(), p + produced, &tail) != 1) return false;
    // CFB works as a stream without padding, so the output must be exactly as long as the input.
    return static_cast<std::size_t>(produced + tail) == text.size();
}

template <class Transform>
bool on_buffer(const std::string& password, vector_buffer& data, Transform transform) {
    // The transform works on a copy, so a failure leaves the caller's buffer as it was.
    std::string text(vector_data(data), data.size());
    if (!transform(password, text)) return false;
    buffer_assign_string(data, text);
    return true;
}

}  // namespace

void derive_cipher_iv(const std::uint8_t salt[8], std::uint8_t iv[16]) {
    std::uint8_t d[32];
    sha256_digest(salt, salt_size, d);
    // Folds the 32-byte hash of the salt into 16 bytes by XORing its two halves. Both directions
    // must derive the IV alike, or the text cannot be recovered.
    for (int i = 0; i < 16; ++i) iv[i] = d[i] ^ d[i + 16];
}

bool encrypt_with_password(const std::string& password, std::string& text) {
    // n is 1 to 15, so it fits the low four bits. For 20 bytes of text, n is 10 and the prefix 13
    // bytes, 33 together; prefix and text always come to a multiple of 15 plus 3, at least 18.
    const std::size_t n = 15 - text.size() % 15;
    std::string prefix(n + 3, '\0');
    prefix[0] = static_cast<char>((random_byte() & 0xF0) | n);
    random_bytes(prefix.data() + 1, static_cast<unsigned>(n + 2));
    std::uint8_t salt[salt_size];
    random_bytes(reinterpret_cast<char*>(salt), salt_size);

    text.insert(0, prefix);
    if (!aes_cfb(password, salt, text, true)) {
        text.clear();
        return false;
    }
    text.append(reinterpret_cast<const char*>(salt), salt_size);
    return true;
}

bool decrypt_with_password(const std::string& password, std::string& text) {
    if (text.size() < min_cipher_size) return false;
    std::uint8_t salt[salt_size];
    // The salt must be copied out before the resize cuts it off, since it is not part of the
    // encrypted bytes.
    text.copy(reinterpret_cast<char*>(salt), salt_size, text.size() - salt_size);
    text.resize(text.size() - salt_size);
    if (!aes_cfb(password, salt, text, false)) {
        text.clear();
        return false;
    }
    // Undoes the prefix: a low half of 10 gives 13 bytes to drop.
    const std::size_t k = (static_cast<unsigned char>(text[0]) & 0x0F) + 3;
    if (k >= text.size()) return false;
    text.erase(0, k);
    return true;
}

bool encrypt_buffer_with_password(const std::string& password, vector_buffer& data) {
    return on_buffer(password, data, encrypt_with_password);
}

bool decrypt_buffer_with_password(const std::string& password, vector_buffer& data) {
    return on_buffer(password, data, decrypt_with_password);
}

}  // namespace Core_Common
