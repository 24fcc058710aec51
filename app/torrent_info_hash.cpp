/*
 * Takes the hash the decoded tree holds under "__InfoHash__" and spells it in hexadecimal; a
 * failed step gives empty text.
 */
#include "app/torrent_info_hash.h"

#include "core/common/bencode.h"
#include "core/common/byte_values.h"

std::wstring torrent_info_hash_text(const std::string& torrent_bytes) {
    Core_Common::bencode_tree_t tree;
    if (!tree.parse(torrent_bytes.data(), torrent_bytes.size())) return {};
    return torrent_info_hash_text(tree);
}

std::wstring torrent_info_hash_text(const Core_Common::bencode_tree_t& torrent) {
    std::string hash;
    if (!torrent.get_string("__InfoHash__", hash) || hash.size() != 20) return {};
    std::string hex;
    Core_Common::hex_encode(hex, hash, true);
    // Hexadecimal digits are ASCII, so widening them one by one is exact.
    return std::wstring(hex.begin(), hex.end());
}
