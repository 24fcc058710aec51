#pragma once
// Which pieces of a task are boundary pieces (shared by two files) and
// which of their bytes the piece-part file holds. A boundary piece cannot be
// verified from the files alone while one of its files is skipped, so the
// task keeps a copy of its data beside the files; this list is the
// in-memory index of that copy. Held ranges are absolute stream offsets,
// kept inside their piece, sorted, disjoint and merged when touching.
#include "core/common/range_set.h"
#include "core/common/vector_buffer.h"

#include <cstdint>
#include <string>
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

    // --- Moving data between the files and the piece-part file ----------------

    // Rebuilds the list and fills it from the piece-part file at path (from
    // the pieces' own data when the file cannot be read), keeps every range
    // inside its piece and remembers the path. A single-file torrent has no
    // boundary pieces and reads nothing.
    void set_piece_part_path(const std::wstring& path);
    // The first file is being skipped (new priority -1): every verified
    // boundary piece is copied into the piece-part file, since the skipped
    // file will not keep its bytes. Only while the task is prepared and once
    // (in_use is set by it).
    void move_into_file(std::int32_t new_priority);
    // Files skipped before are selected again: their boundary pieces that
    // the piece-part file holds whole and that are not wanted are stored
    // back through the piece manager, which writes them to the files.
    void restore_from_file(const std::vector<std::size_t>& reselected_files);
    // Stores a piece read from the piece-part file slice by slice as blocks
    // of the piece manager; a piece that fails its hash check is dropped
    // from the list. False then, and while the task is not prepared.
    bool save_piece_from_piece_part_file(std::int32_t piece, const Core_Common::vector_buffer& data);

    // Null for a piece without a record.
    const piece_part_record_t* find(std::int32_t piece) const;
    piece_part_record_t* find(std::int32_t piece);

    // The torrent's piece length and where a piece starts in the stream.
    std::uint32_t piece_length() const;
    std::uint64_t piece_start(std::int32_t piece) const;

    std::vector<piece_part_record_t> records;  // sorted by piece
    bool in_use = false;                       // set once a file was skipped; never cleared

private:
    // Every verified piece held whole, every slice with data of a partial
    // piece held.
    void fill_from_pieces();

    PieceManageData& owner_;
};

}  // namespace Core_BitTorrent
