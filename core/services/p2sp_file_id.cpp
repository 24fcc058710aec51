/*
 * Packs a file's hash and size into one 28-byte key and converts it to and from hexadecimal text.
 */
#include "core/services/p2sp_file_id.h"

#include "core/common/byte_values.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace Core_P2SPClient {

p2sp_file_id_t::p2sp_file_id_t(const std::uint8_t* sha1, std::uint64_t file_size) {
    std::memcpy(bytes.data(), sha1, 20);
    // The size fills bytes 20 to 27, high byte first, so keys with equal hashes sort by numeric
    // size; 1024 ends in 04 00.
    Core_Common::write_be64(bytes.data() + 20, file_size);
}

bool p2sp_file_id_t::is_zero() const {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string p2sp_file_id_t::to_hex() const {
    std::string out;
    Core_Common::hex_encode(out, std::string(bytes.begin(), bytes.end()), false);
    return out;
}

bool p2sp_file_id_t::from_hex(const std::string& text) { return hex_to_bytes_exact(text, bytes.data(), size); }

bool hex_to_bytes_exact(const std::string& text, std::uint8_t* out, std::size_t n) {
    if (text.size() != 2 * n) return false;
    // The unsigned char parameter matters: isxdigit is undefined for negative values other than
    // EOF.
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) return false;
    const std::string decoded = Core_Common::hex_decode(text);
    if (decoded.size() != n) return false;
    // Writes only after every check has passed, which keeps `out` untouched on failure.
    std::memcpy(out, decoded.data(), n);
    return true;
}

}  // namespace Core_P2SPClient
