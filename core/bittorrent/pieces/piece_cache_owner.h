#pragma once
// What a piece cache needs of the piece manager whose pieces it holds: the
// pieces' sizes and places, the mark that a piece has a cached copy, the
// marks of the slices it stored, the task's files, and the piece-part file's
// copy of a boundary piece. PieceManageData is the one owner; a cache keeps
// its owners' addresses only while their pieces have entries, and owners
// drop their entries before they go. Called on the GUI thread.
#include "core/bittorrent/pieces/piece_slice_manage.h"
#include "core/common/shared_bytes.h"
#include "core/common/vector_buffer.h"

#include <cstdint>
#include <vector>

namespace Core_BitTorrent {

class Storage;

// Where a slice's bytes are kept: in the task's files, or in the piece's
// cached copy (the slice marks of PieceSliceManage).
enum slice_store_enum : std::uint8_t {
    slice_store_files = PieceSliceManage::slice_written,
    slice_store_cache = PieceSliceManage::slice_cached,
};

class PieceCacheOwner {
public:
    // --- The pieces ------------------------------------------------------------

    virtual bool valid_piece(std::int32_t piece) const = 0;
    virtual std::uint32_t piece_size(std::int32_t piece) const = 0;
    // Where the piece starts in the stream.
    virtual std::uint64_t piece_offset(std::int32_t piece) const = 0;
    // The piece is present, held whole on disk: it has no slice record.
    virtual bool present_without_slices(std::int32_t piece) const = 0;
    // The piece is selected but some of its bytes lie in skipped files.
    virtual bool partly_selected(std::int32_t piece) const = 0;
    virtual bool is_piece_hash(std::int32_t piece, const std::uint8_t* digest) const = 0;

    // --- Cached copies ---------------------------------------------------------

    // The piece's mark that it has an entry in the cache.
    virtual bool piece_cached(std::int32_t piece) const = 0;
    virtual void set_piece_cached(std::int32_t piece, bool cached) = 0;
    // The cached copy is gone: the piece's mark and every slice's cached
    // mark are cleared.
    virtual void forget_cached_copy(std::int32_t piece) = 0;

    // --- Stored slices -----------------------------------------------------------

    // A block was copied into the piece's cached copy, or queued for the
    // files (see PieceManageData).
    virtual void mark_slice_stored(std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                                   slice_store_enum store) = 0;
    // The piece's slices that lie in that store alone (the files, or its
    // cached copy), as ranges; false when the piece has no slice record.
    virtual bool stored_ranges(std::int32_t piece, slice_store_enum only_in, std::vector<slice_range_t>& out) const = 0;
    // Every slice with data counts as kept in that store as well: the
    // cached copy went to the files, or was loaded from them. Nothing for a
    // piece without slice record.
    virtual void mark_stored_slices(std::int32_t piece, slice_store_enum store) = 0;

    // --- The files -----------------------------------------------------------------

    // The task's files, which the pieces' bytes go to and come from.
    virtual Storage& storage() = 0;
    // Bytes of the piece from the files, the task's queued writes seen over
    // them.
    virtual bool read_through_writes(std::int32_t piece, std::uint32_t offset, std::uint32_t length, char* out) = 0;
    // A range of the piece goes to the files: a boundary piece's bytes are
    // kept in the piece-part file first while it is in use (the copy queued
    // for the storage thread ahead of the range's write, the bytes shared).
    // False when that copy cannot be made and the piece has bytes of a
    // skipped file.
    virtual bool keep_piece_part_copy(std::int32_t piece, std::uint32_t offset,
                                      const Core_Common::shared_bytes& bytes) = 0;
    // The whole piece from the piece-part file, when it keeps all of it.
    virtual bool read_piece_part(std::int32_t piece, Core_Common::vector_buffer& out) = 0;

protected:
    ~PieceCacheOwner() = default;
};

}  // namespace Core_BitTorrent
