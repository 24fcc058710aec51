#pragma once
// The password cipher of service bodies and same-family peer challenges:
// AES-256-CFB128 keyed by SHA-256(password), a random length-marking prefix
// in front of the text and an 8-byte clear salt behind it.
//   | AES( byte0 | n + 2 random bytes | text ) | salt |,  n = 15 - L mod 15
// There is no authentication: a wrong password gives garbage, not an error.
#include <cstdint>
#include <string>

#include "core/common/vector_buffer.h"

namespace Core_Common {

// iv[i] = d[i] ^ d[i + 16] with d = SHA-256(salt).
void derive_cipher_iv(const std::uint8_t salt[8], std::uint8_t iv[16]);

// In place. On a cipher failure the text is cleared and the result is false.
bool encrypt_with_password(const std::string& password, std::string& text);
// In place. Below 26 bytes: false, text unchanged. False too when the prefix
// would leave nothing; the text then holds the deciphered bytes.
bool decrypt_with_password(const std::string& password, std::string& text);

// The same on a buffer; the buffer is replaced only on success.
bool encrypt_buffer_with_password(const std::string& password, vector_buffer& data);
bool decrypt_buffer_with_password(const std::string& password, vector_buffer& data);

}  // namespace Core_Common
