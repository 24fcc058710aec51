#pragma once
// The key of a file at the mirror service: its SHA-1 followed by its size as
// a big-endian u64, written in requests and replies as 56 lower-case
// hexadecimal digits.
#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace Core_P2SPClient {

struct p2sp_file_id_t {
    static constexpr std::size_t size = 28;
    std::array<std::uint8_t, size> bytes{};

    p2sp_file_id_t() = default;
    // `sha1` holds 20 bytes.
    p2sp_file_id_t(const std::uint8_t* sha1, std::uint64_t file_size);

    bool is_zero() const;
    std::string to_hex() const;
    // Exactly 56 hexadecimal digits; anything else is refused and the id is
    // left untouched.
    bool from_hex(const std::string& text);

    friend bool operator==(const p2sp_file_id_t&, const p2sp_file_id_t&) = default;
    friend auto operator<=>(const p2sp_file_id_t& a, const p2sp_file_id_t& b) { return a.bytes <=> b.bytes; }
};

// Reads exactly 2 * n hexadecimal digits into n bytes; false (out untouched)
// for any other length or character.
bool hex_to_bytes_exact(const std::string& text, std::uint8_t* out, std::size_t n);

}  // namespace Core_P2SPClient
