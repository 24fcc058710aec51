#include "core/common/file_key.h"

#include "core/common/byte_values.h"

namespace Core_Common {
const std::string& file_key() {
    // Built on first use so that static initialisers elsewhere may scramble too.
    static const std::string key = hex_decode(
        "7f13a9c4e2580b6d91f3c7a02e5d8b4419c6f07a3e2d95b81c4a6e03f7d29b5c80e1a4d6237f9c0b5e8d12a6f4c37b9"
        "e05d2a8c61f4b3e7d09a25ce6b1");
    return key;
}

void xor_with_file_key(char* buf, std::size_t len, std::uint32_t offset) {
    const std::string& key = file_key();
    if (key.empty()) return;
    const auto key_len = static_cast<std::uint32_t>(key.size());
    std::uint32_t index = offset % key_len;
    std::uint32_t position = offset;
    for (std::size_t i = 0; i < len; ++i) {
        buf[i] = static_cast<char>(buf[i] ^ key[index]);
        ++position;  // unsigned 32-bit: the index restarts at 0 when the position wraps
        index = position == 0 ? 0 : (index + 1 == key_len ? 0 : index + 1);
    }
}

}  // namespace Core_Common
