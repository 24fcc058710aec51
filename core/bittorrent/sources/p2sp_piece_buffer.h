#pragma once
// What a UDP extra source has received of the piece it is fetching. Replies
// arrive in parts of any size that may repeat or overlap earlier ones; the
// buffer keeps each piece's bytes as ordered, non-overlapping runs until the
// asked-for range is whole and can be handed on. Offsets count in the byte
// stream of the whole torrent (piece i starts at i * piece length), always in
// 64 bits. No locking: the source holds its own lock around every call.
#include "core/common/vector_buffer.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace Core_BitTorrent {

// One run of contiguous received bytes: [offset, offset + data.size()).
struct p2sp_chunk_t {
    std::uint64_t offset = 0;
    Core_Common::vector_buffer data;

    std::uint64_t end() const { return offset + data.size(); }
};

// What is held of one piece: runs in ascending order of offset, never
// overlapping.
struct p2sp_piece_entry_t {
    std::uint32_t piece = 0;
    std::uint32_t piece_size = 0;  // the torrent's piece length, shorter for the last piece
    std::vector<p2sp_chunk_t> chunks;

    p2sp_piece_entry_t(std::uint32_t piece, std::uint32_t piece_size);

    // Stores bytes received for [offset, offset + length). The range must hold
    // at least one byte and overlap no run: the buffer's write guarantees it.
    void insert_bytes(const std::uint8_t* bytes, std::uint64_t offset, std::uint32_t length);
    // Joins every run with the next where it ends exactly where the next
    // starts; a grown run is compared again, so no two touching runs remain.
    void merge_adjacent();
};

// A byte range [first, second) of the torrent.
using p2sp_byte_range_t = std::pair<std::uint64_t, std::uint64_t>;

class p2sp_piece_buffer_t {
public:
    p2sp_piece_buffer_t(std::uint32_t piece_count, std::uint32_t piece_length);

    // False for an index at or above the piece count; adds an empty entry
    // unless the piece has one.
    bool add_piece(std::uint32_t piece, std::uint32_t piece_size);
    bool has_entry(std::uint32_t piece) const;
    // Copies in the parts of [offset, offset + length) that lie inside the
    // piece and are not held yet, then joins touching runs. Unknown pieces are
    // ignored.
    void write(std::uint32_t piece, const std::uint8_t* bytes, std::uint64_t offset, std::uint32_t length);
    // The runs cover the range without a gap (an empty range is held).
    bool is_range_held(std::uint32_t piece, std::uint64_t offset, std::uint32_t length) const;
    // The parts of the range not held, in ascending order (all of it for an
    // unknown piece).
    void missing_ranges(std::uint32_t piece, std::uint64_t offset, std::uint32_t length,
                        std::vector<p2sp_byte_range_t>& out) const;
    // True only when the piece is one run that covers the range; then the
    // range's bytes are copied to out.
    bool read(std::uint32_t piece, std::uint64_t offset, std::uint32_t length, Core_Common::vector_buffer& out) const;
    void clear();

    // Entries in the order they were added.
    std::vector<p2sp_piece_entry_t> entries;
    const std::uint32_t piece_count;
    const std::uint32_t piece_length;

private:
    const p2sp_piece_entry_t* find(std::uint32_t piece) const;
    p2sp_piece_entry_t* find(std::uint32_t piece);
};

}  // namespace Core_BitTorrent
