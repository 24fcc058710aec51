#pragma once
// Base64 (standard alphabet, "=" padding) and Base32 decoding (RFC 4648).
#include <cstddef>
#include <string>

namespace Core_Common {

// No line breaks in the result; empty input gives an empty result.
bool base64_encode(std::string& out, const void* data, std::size_t len);
// Characters outside the alphabet ("=", blanks, line ends) are skipped and
// leftover bits that do not fill a byte are dropped; never fails.
bool base64_decode(std::string& out, const void* text, std::size_t len);
// RFC 4648 alphabet, case-insensitive, same skipping rules; 32 characters
// give 20 bytes.
bool base32_decode(std::string& out, const void* text, std::size_t len);

}  // namespace Core_Common
