#pragma once
// The info hash of a .torrent as the program names its files after it.
#include <string>

namespace Core_Common {
class bencode_tree_t;
}

// The SHA-1 of the torrent's "info" value as 40 upper-case hexadecimal
// digits; empty when the bytes are not bencode or hold no "info" value.
std::wstring torrent_info_hash_text(const std::string& torrent_bytes);
// The same of a torrent already decoded.
std::wstring torrent_info_hash_text(const Core_Common::bencode_tree_t& torrent);
