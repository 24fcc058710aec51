#pragma once
// Scrambling of file contents with a fixed 61-byte key. Applying it twice
// restores the data.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Core_Common {

// The key; fixed at start-up, no byte of it is zero.
const std::string& file_key();

// buf[i] ^= key[((offset + i) mod 2^32) mod 61], where `offset` is the low
// 32 bits of the file position of buf[0].
void xor_with_file_key(char* buf, std::size_t len, std::uint32_t offset);

}  // namespace Core_Common
