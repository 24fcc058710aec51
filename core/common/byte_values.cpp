/*
 * Converts between integers, raw bytes and hexadecimal text. The fixed-width big-endian functions
 * only choose a byte count for the templates be_string, write_be and read_be. For hexadecimal
 * text, hex_encode does the writing and hex_decode the general reading, while hex_to_uint32 and
 * hex_to_hash20 check each digit themselves and leave their output untouched on failure.
 */
#include "core/common/byte_values.h"

#include <algorithm>
#include <cstring>

namespace Core_Common {
namespace {

// Value of a digit or ASCII letter ("A"/"a" = 10 .. "Z"/"z" = 35); -1 otherwise.
int alnum_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // "A" is 65 in ASCII and 65 - 55 = 10; below, "a" is 97 and 97 - 87 = 10.
    if (c >= 'A' && c <= 'Z') return c - 55;
    if (c >= 'a' && c <= 'z') return c - 87;
    return -1;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

template <std::size_t N>
std::string be_string(std::uint64_t value) {
    std::string out(N, '\0');
    // The highest byte comes first: for N = 2 and 0x1234 the shifts are 8 and 0, giving 0x12 and
    // 0x34. Bits above the N bytes are dropped.
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<char>(value >> (8 * (N - 1 - i)));
    return out;
}

template <std::size_t N>
std::uint8_t* write_be(std::uint8_t* p, std::uint64_t value) {
    for (std::size_t i = 0; i < N; ++i)
        p[i] = static_cast<std::uint8_t>(value >> (8 * (N - 1 - i)));
    // Returns the start of the field, not the position after it, so a caller writing several
    // fields must advance the pointer itself.
    return p;
}

template <std::size_t N>
std::uint64_t read_be(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < N; ++i) value = (value << 8) | p[i];
    return value;
}

}  // namespace

std::string bytes_of(const void* data, std::size_t size) { return std::string(static_cast<const char*>(data), size); }

// An empty span counts as all zero.
bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string be16_string(std::uint16_t value) { return be_string<2>(value); }
std::string be32_string(std::uint32_t value) { return be_string<4>(value); }
std::string be64_string(std::uint64_t value) { return be_string<8>(value); }
std::uint8_t* write_be32(std::uint8_t* p, std::uint32_t value) { return write_be<4>(p, value); }
std::uint8_t* write_be48(std::uint8_t* p, std::uint64_t value) { return write_be<6>(p, value); }
std::uint8_t* write_be64(std::uint8_t* p, std::uint64_t value) { return write_be<8>(p, value); }
std::uint32_t read_be32(const std::uint8_t* p) { return static_cast<std::uint32_t>(read_be<4>(p)); }
std::uint64_t read_be48(const std::uint8_t* p) { return read_be<6>(p); }
std::uint64_t read_be64(const std::uint8_t* p) { return read_be<8>(p); }

void hex_encode(std::string& out, const std::string& bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out.clear();
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps b >> 4 within 0 to 15; a negative char would index outside the digit
    // table.
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
}

std::string byte_to_hex(std::uint8_t value) {
    std::string out;
    hex_encode(out, std::string(1, static_cast<char>(value)), true);
    return out;
}

std::string hex_decode(const std::string& text) {
    // An odd length gets a leading zero, so "ABC" is read as "0ABC" and gives the bytes 0x0A and
    // 0xBC.
    const std::string padded = text.size() % 2 ? "0" + text : text;
    std::string out;
    out.reserve(padded.size() / 2);
    for (std::size_t i = 0; i < padded.size(); i += 2) {
        const int high = alnum_value(padded[i]);
        const int low = alnum_value(padded[i + 1]);
        // One bad character discards the whole result. Empty text also gives an empty string, so
        // the result alone does not tell the two apart.
        if (high < 0 || low < 0) return std::string();
        out.push_back(static_cast<char>((high * 16 + low) & 0xFF));
    }
    return out;
}

bool hex_to_uint32(const std::string& text, std::uint32_t& out) {
    if (text.empty()) return false;
    std::uint32_t value = 0;
    std::size_t k = 0;
    // Digits are taken from the right, k counting their places: "1F" adds 15 << 0 and then 1 << 4,
    // giving 31.
    for (auto it = text.rbegin(); it != text.rend(); ++it, ++k) {
        // Only hexadecimal digits: "g".."z" would spill into the next digit.
        if (!is_hex_digit(*it)) return false;
        const int digit = alnum_value(*it);
        // Past eight digits only zeros are accepted, as more would not fit and a shift by 32 or
        // more is undefined. "00000000FF" gives 255, while "100000000" fails.
        if (k >= 8) {
            if (*it != '0') return false;
            continue;
        }
        value += static_cast<std::uint32_t>(digit) << (4 * k);
    }
    out = value;
    return true;
}

bool hex_to_hash20(const std::string& text, std::uint8_t out[20]) {
    if (text.size() != 40) return false;
    // hex_decode also takes letters beyond "F", so the digits are checked first. After that, 40
    // characters decode to exactly the 20 bytes that memcpy reads.
    for (char c : text)
        if (!is_hex_digit(c)) return false;
    const std::string bytes = hex_decode(text);
    std::memcpy(out, bytes.data(), 20);
    return true;
}

// The caller must supply at least as many readable bytes as the hash holds, since no length is
// passed.
void sha1_hash_t::assign(const std::uint8_t* p) { std::memcpy(bytes.data(), p, bytes.size()); }

std::string sha1_hash_t::to_hex(bool upper) const {
    std::string out;
    hex_encode(out, to_bytes(), upper);
    return out;
}

std::string sha1_hash_t::to_bytes() const { return bytes_of(bytes.data(), bytes.size()); }

bool sha1_hash_t::is_zero() const { return all_zero(bytes); }

}  // namespace Core_Common
