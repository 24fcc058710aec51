#pragma once
// The piece-part file: the bytes of boundary pieces (shared by a skipped and
// a wanted file) that no download file can hold, beside the list of boundary
// pieces with their slots and the byte ranges held of each. PiecePartList is
// its in-memory index; the functions here are the only ones that read or
// write the file. A running task plans its saves on the window's thread and
// leaves the reads and writes to the storage thread (plan_piece_part_save,
// write_piece_part_save, reads through a piece_part_view_t); the check of
// the data, on its own thread, uses the whole saves and reads.
//
// Layout, every number unsigned big-endian (N records, S held ranges, P the
// piece length, D = P x records with a slot):
//   0   "QM.PiecePart" (12 bytes, no terminator)
//   12  version 275 (4)
//   16  N (4)     20  D (8)     28  S (4)     32  P (4, never 0)
//   36  N records: piece (4), piece size (4), slot (4, 0xFFFFFFFF for none)
//   then 0x5A5A5A5A (4), D again (8), the data area (D: slot k is the P
//   bytes from 48 + 12N + kP), 0xA5A5A5A5 (4), 16S (8), and S ranges record
//   by record: piece (4), stream offset (8), length (4).
// The file is exactly 60 + 12N + D + 16S bytes long; anything else, or any
// field that disagrees with another, makes the whole file unreadable.
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/common/vector_buffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Core_BitTorrent {

constexpr char piece_part_magic[] = "QM.PiecePart";
constexpr std::uint32_t piece_part_version = 275;
constexpr std::uint32_t piece_part_header_size = 36;
constexpr std::uint32_t piece_part_record_size = 12;
constexpr std::uint32_t piece_part_range_size = 16;
constexpr std::uint32_t piece_part_data_marker = 0x5A5A5A5A;
constexpr std::uint32_t piece_part_ranges_marker = 0xA5A5A5A5;
constexpr std::uint32_t piece_part_no_slot = 0xFFFFFFFF;
// The file's name is the download's save name followed by this.
constexpr const wchar_t* piece_part_file_suffix = L".piece_part.qm!";

// Replaces the list's records by the file's. False for a missing, empty,
// damaged or truncated file (the list is then left empty); piece_length is
// the file's piece length, or 0 when it cannot be read.
bool load_piece_part_file(const std::wstring& path, std::uint32_t& piece_length, PiecePartList& list);

// Writes the list's tables and, for a piece (not -1), `length` bytes of its
// data at `offset` within the piece's slot (a piece without a slot gets the
// next free one). A list without records removes the file (true). False,
// writing nothing, for an empty path, a list not in use, a piece the list
// has no record of, bytes beyond the piece's end or a piece longer than the
// piece length. A file that does not match the list (or is gone while the
// list names slots) starts afresh: every slot and held range is dropped and
// the piece saved gets slot 0 and holds just the bytes written.
bool save_piece_part_file(const std::wstring& path, PiecePartList& list, std::int32_t piece, const char* data,
                          std::uint32_t offset, std::uint32_t length);

// What the owner's list says of the file, copied so that another thread
// reads the file while the list goes on changing on the owner's thread.
struct piece_part_view_t {
    std::wstring path;
    std::uint32_t piece_length = 0;
    std::vector<piece_part_record_t> records;
};
piece_part_view_t piece_part_view(const PiecePartList& list, const std::wstring& path);

// save_piece_part_file in two halves, for a save whose disk work runs on
// another thread than the list's: planned on the list's thread (the list
// takes the piece's slot at once, so saves planned one after the other lay
// the file out as the synchronous saves would), written in planning order on
// the other. Each half sees only its own copy of the list.
struct piece_part_save_t {
    std::wstring path;
    bool remove = false;  // the list has no records: the file goes
    // The records and slots the file must describe for `layout` to be
    // written; otherwise it starts afresh with `fresh`.
    piece_part_view_t before;
    std::int32_t piece = -1;
    std::uint32_t offset = 0;  // within the piece
    std::uint32_t length = 0;
    struct layout_t {
        std::vector<std::uint8_t> head;  // header, records, data marker
        std::vector<std::uint8_t> tail;  // range marker and ranges
        std::uint64_t data_length = 0;   // D
        std::int32_t slot = -1;          // the piece's slot
    };
    layout_t layout;
    layout_t fresh;
};
enum piece_part_write_enum {
    piece_part_written,
    piece_part_write_failed,
};
// False (the list unchanged) where save_piece_part_file refuses.
bool plan_piece_part_save(const std::wstring& path, PiecePartList& list, std::int32_t piece, std::uint32_t offset,
                          std::uint32_t length, piece_part_save_t& out);
// The disk half: `data` holds the save's `length` bytes (none for -1).
// `matched` false: the file did not match and was laid out afresh (or
// would have been, had the write not failed); the list must take that.
piece_part_write_enum write_piece_part_save(const piece_part_save_t& save, const char* data, bool& matched);
// What the list takes of a save that did not match the file.
void take_piece_part_afresh(PiecePartList& list, const piece_part_save_t& save);

// Every record's slot and ranges are cleared, then taken from the file for
// the pieces the file knows. True when the file loaded (a list without
// records: true at once).
bool restore_piece_part_list(const std::wstring& path, PiecePartList& list);

// The piece's bytes from its slot, when the file matches the list record by
// record and the piece has a slot.
bool read_piece_from_piece_part_file(PiecePartList& list, const std::wstring& path, std::int32_t piece,
                                     Core_Common::vector_buffer& out);

// As above, from a copy of the list (which is not put in use).
bool read_piece_from_piece_part_file(const piece_part_view_t& view, std::int32_t piece,
                                     Core_Common::vector_buffer& out);

}  // namespace Core_BitTorrent
