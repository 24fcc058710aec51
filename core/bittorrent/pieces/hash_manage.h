#pragma once
// The torrent's table of piece SHA-1 values, one per piece in piece order,
// and the comparison of a computed digest with it.
#include "core/common/byte_values.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Core_BitTorrent {

class HashManage {
public:
    HashManage() = default;
    virtual ~HashManage();
    HashManage(const HashManage&) = delete;
    HashManage& operator=(const HashManage&) = delete;

    // count entries; new ones are all zero.
    virtual void resize(std::uint32_t count);
    // length / 20 entries (rounded down), filled in order from the bytes
    // (the torrent's "info-pieces" value).
    void set_piece_hashes(const char* bytes, std::size_t length);
    // The entry of the piece equals the 20-byte digest; false for a piece
    // beyond the table.
    bool is_piece_hash(std::int32_t piece, const std::uint8_t* digest) const;

    std::size_t size() const { return hashes_.size(); }
    const Core_Common::sha1_hash_t& hash(std::size_t piece) const { return hashes_[piece]; }

private:
    std::vector<Core_Common::sha1_hash_t> hashes_;
};

}  // namespace Core_BitTorrent
