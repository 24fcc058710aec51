#pragma once
// Raw bytes meeting text and wire formats: big-endian packing, hexadecimal
// forms and the 20-byte hash value. Stateless; safe on any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace Core_Common {

// Network byte order packing.
std::string be16_string(std::uint16_t value);
std::string be32_string(std::uint32_t value);
std::string be64_string(std::uint64_t value);
std::uint8_t* write_be32(std::uint8_t* p, std::uint32_t value);
std::uint8_t* write_be48(std::uint8_t* p, std::uint64_t value);  // low 48 bits
std::uint8_t* write_be64(std::uint8_t* p, std::uint64_t value);
std::uint32_t read_be32(const std::uint8_t* p);
std::uint64_t read_be48(const std::uint8_t* p);
std::uint64_t read_be64(const std::uint8_t* p);

// The bytes as a string of the same length (wire bodies, hash inputs).
std::string bytes_of(const void* data, std::size_t size);
// True when every byte is zero, and for no bytes at all: the "none" of
// hashes, peer ids and bit fields.
bool all_zero(std::span<const std::uint8_t> bytes);

// Two digits per byte, high nibble first; `out` is replaced.
void hex_encode(std::string& out, const std::string& bytes, bool upper);
// Exactly two upper-case digits.
std::string byte_to_hex(std::uint8_t value);
// Lenient: an odd length gets a leading "0", letters up to "z" count 10..35
// (so "g".."z" are accepted), and any other character empties the result.
std::string hex_decode(const std::string& text);
// Read right to left; digits beyond the eighth must be "0". `out` is written
// only on success.
bool hex_to_uint32(const std::string& text, std::uint32_t& out);
// Exactly 40 hexadecimal digits ([0-9A-Fa-f]); anything else is refused and
// `out` is left untouched.
bool hex_to_hash20(const std::string& text, std::uint8_t out[20]);

// 20 raw bytes: SHA-1 digests, info hashes, peer ids. All zero means "none".
struct sha1_hash_t {
    std::array<std::uint8_t, 20> bytes{};

    sha1_hash_t() = default;

    void assign(const std::uint8_t* p);
    std::string to_hex(bool upper = false) const;
    std::string to_bytes() const;
    bool is_zero() const;

    std::uint8_t* data() { return bytes.data(); }
    const std::uint8_t* data() const { return bytes.data(); }
    static constexpr std::size_t size() { return 20; }

    // Byte by byte as unsigned bytes, first byte most significant.
    friend bool operator==(const sha1_hash_t&, const sha1_hash_t&) = default;
    friend auto operator<=>(const sha1_hash_t& a, const sha1_hash_t& b) { return a.bytes <=> b.bytes; }
};

}  // namespace Core_Common
