#pragma once
// Which pieces of a task are boundary pieces (shared by two files) and
// which of their bytes the piece-part file holds. A boundary piece cannot be
// verified from the files alone while one of its files is skipped, so the
// task keeps a copy of its data beside the files; this list is the
// in-memory index of that copy. Held ranges are absolute stream offsets,
// kept inside their piece, sorted, disjoint and merged when touching.
#include "core/common/range_set.h"

#include <cstdint>
#include <vector>

namespace Core_BitTorrent {

class PieceManageData;

struct piece_part_record_t {
    std::int32_t piece = 0;
    std::uint32_t piece_size = 0;
    std::int32_t slot = -1;  // the record's slot in the piece-part file, -1 for none
    Core_Common::range_set_t held;
};

class PiecePartList {
public:
    explicit PiecePartList(PieceManageData& owner) : owner_(owner) {}
    PiecePartList(const PiecePartList&) = delete;
    PiecePartList& operator=(const PiecePartList&) = delete;

    // Records exactly the current boundary pieces (new ones empty, others
    // kept, pieces no longer shared dropped); a skipped file puts the list
    // in use.
    void rebuild();
    // Every record removed, then rebuilt.
    void reset();

    bool contains(std::int32_t piece) const;
    // Contains it and the piece is wanted.
    bool contains_wanted(std::int32_t piece) const;
    // Holds the part of the range that lies inside the piece; nothing for a
    // piece without a record.
    void add_range(std::int32_t piece, std::uint64_t offset, std::uint32_t length);
    bool holds_piece(std::int32_t piece) const;
    // offset is within the piece.
    bool holds_range(std::int32_t piece, std::uint32_t offset, std::uint32_t length) const;
    bool has_slot(std::int32_t piece) const;
    // Forgets the piece's held ranges (the record stays).
    void drop_piece(std::int32_t piece);
    // No record holds any range.
    bool is_empty() const;
    // The first range of [file_offset, file_offset + file_length) inside the
    // piece that is not held, at most max_length long and ending at the next
    // 16384-byte boundary when it starts off one.
    bool pick_missing_range(std::int32_t piece, std::uint64_t file_offset, std::uint64_t file_length,
                            std::uint32_t max_length, std::uint64_t& offset, std::uint32_t& length) const;

    // Null for a piece without a record.
    const piece_part_record_t* find(std::int32_t piece) const;
    piece_part_record_t* find(std::int32_t piece);

    // The torrent's piece length and where a piece starts in the stream.
    std::uint32_t piece_length() const;
    std::uint64_t piece_start(std::int32_t piece) const;

    std::vector<piece_part_record_t> records;  // sorted by piece
    bool in_use = false;                       // set once a file was skipped; never cleared

private:
    PieceManageData& owner_;
};

}  // namespace Core_BitTorrent
