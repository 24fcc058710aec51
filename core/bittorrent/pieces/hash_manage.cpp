/*
 * Fills the table of piece digests from the torrent's packed bytes and checks computed digests
 * against it.
 */
#include "core/bittorrent/pieces/hash_manage.h"

#include <cstring>

namespace Core_BitTorrent {

HashManage::~HashManage() = default;

void HashManage::resize(std::uint32_t count) { hashes_.resize(count); }

void HashManage::set_piece_hashes(const char* bytes, std::size_t length) {
    // The division drops an incomplete tail: with 20-byte digests, 45 bytes give 2 entries and the
    // last 5 are not read.
    const std::size_t count = length / Core_Common::sha1_hash_t::size();
    hashes_.assign(count, Core_Common::sha1_hash_t());
    for (std::size_t i = 0; i < count; ++i) {
        hashes_[i].assign(reinterpret_cast<const std::uint8_t*>(bytes) + i * Core_Common::sha1_hash_t::size());
    }
}

bool HashManage::is_piece_hash(std::int32_t piece, const std::uint8_t* digest) const {
    if (piece < 0 || static_cast<std::size_t>(piece) >= hashes_.size()) return false;
    return std::memcmp(hashes_[piece].data(), digest, Core_Common::sha1_hash_t::size()) == 0;
}

}  // namespace Core_BitTorrent
