#pragma once
// Which pieces of a task are boundary pieces (shared by two files) and
// which of their bytes the piece-part file holds. A boundary piece cannot be
// verified from the files alone while one of its files is skipped, so the
// task keeps a copy of its data beside the files; this list is the
// in-memory index of that copy. Held ranges are absolute stream offsets,
// kept inside their piece, sorted, disjoint and merged when touching.
// Owned by the task's PieceManageData, which tells it the pieces' length and
// count and which pieces are boundary pieces, and moves the data; the
// piece-part file's functions (piece_part_file.h) load its records and set
// their slots. Its records and state change only through its operations.
#include "core/common/range_set.h"
#include "core/common/vector_buffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Core_BitTorrent {

struct piece_part_record_t {
    std::int32_t piece = 0;
    std::uint32_t piece_size = 0;
    std::int32_t slot = -1;  // the record's slot in the piece-part file, -1 for none
    Core_Common::range_set_t held;
};

class PiecePartList {
public:
    PiecePartList() = default;
    PiecePartList(const PiecePartList&) = delete;
    PiecePartList& operator=(const PiecePartList&) = delete;

    // The torrent's piece length and piece count, as the owner's table has
    // them.
    void set_layout(std::uint32_t piece_length, std::uint32_t piece_count);

    // Records exactly the `boundary` pieces (records of them kept, the
    // others taken as given, pieces no longer shared dropped); a skipped
    // file puts the list in use.
    void rebuild(const std::vector<piece_part_record_t>& boundary, bool file_skipped);
    // Every record removed, then rebuilt.
    void reset(const std::vector<piece_part_record_t>& boundary, bool file_skipped);

    bool contains(std::int32_t piece) const;
    // A file was skipped: copies are kept from now on.
    void put_in_use() { in_use_ = true; }
    // Every record's held ranges cut to its piece.
    void keep_ranges_inside_pieces();
    // Holds the part of the range that lies inside the piece; nothing for a
    // piece without a record.
    void add_range(std::int32_t piece, std::uint64_t offset, std::uint32_t length);
    bool holds_piece(std::int32_t piece) const;
    // offset is within the piece.
    bool holds_range(std::int32_t piece, std::uint32_t offset, std::uint32_t length) const;
    bool has_slot(std::int32_t piece) const;
    // Forgets the piece's held ranges (the record stays).
    void drop_piece(std::int32_t piece);
    // Puts back the piece's held ranges as they were before a block that
    // was not stored after all; nothing for a piece without a record.
    void restore_held(std::int32_t piece, Core_Common::range_set_t held);
    // No record holds any range.
    bool is_empty() const;
    // The first range of [file_offset, file_offset + file_length) inside the
    // piece that is not held, at most max_length long and ending at the next
    // 16384-byte boundary when it starts off one.
    bool pick_missing_range(std::int32_t piece, std::uint64_t file_offset, std::uint64_t file_length,
                            std::uint32_t max_length, std::uint64_t& offset, std::uint32_t& length) const;

    // Null for a piece without a record.
    const piece_part_record_t* find(std::int32_t piece) const;
    // The records, sorted by piece.
    const std::vector<piece_part_record_t>& records() const { return records_; }
    // Copies are kept: set once a file was skipped (or the piece-part file
    // was found), never cleared.
    bool in_use() const { return in_use_; }

    // --- What the piece-part file sets ------------------------------------------
    // The records a file holds replace the list's, sorted by piece; records
    // of one piece are merged (the last slot, every held range).
    void load_records(std::vector<piece_part_record_t> loaded);
    // The file no longer holds anything: every record loses its slot and
    // its held ranges.
    void forget_copies();
    // The piece's slot in the file; nothing for a piece without a record.
    void set_slot(std::int32_t piece, std::int32_t slot);
    // A record the file holds gives its slot and held ranges to the list's
    // record of that piece; nothing for a piece the list has no record of.
    void restore_record(const piece_part_record_t& loaded);

    // The torrent's piece length and where a piece starts in the stream.
    std::uint32_t piece_length() const;
    std::uint64_t piece_start(std::int32_t piece) const;

private:
    piece_part_record_t* find_record(std::int32_t piece);

    std::vector<piece_part_record_t> records_;  // sorted by piece
    bool in_use_ = false;
    std::uint32_t piece_length_ = 0;
    std::uint32_t piece_count_ = 1;
};

}  // namespace Core_BitTorrent
