#pragma once
// Which slice a source fetches next. The picker prefers to finish what is
// started (the requester's own piece, the first pieces of the download,
// pieces that lost their requests), follows the sequential file when
// sequential download is on, and otherwise takes the rarest available piece
// of the highest priority, in random order among equally rare pieces of one
// priority (the buckets keep that order). When nothing new is left it asks
// for slices that are requested but not yet received (duplicates), as far
// as the requester's skip test lets it.
//
// It never walks the whole piece table: it looks at the current piece, the
// first pieces, the resume list and then the buckets, stopping each walk at
// the first suitable piece.
//
// The picker owns no state of its own: it reads one piece table through
// PiecePickerTable (a task's PieceManageData, or a table written out as
// plain bit fields) and keeps that table's two picking lists. It chooses;
// marking the slice requested is the table's business. GUI thread only.
#include "core/bittorrent/base/bit_field.h"
#include "core/bittorrent/pieces/piece_buckets.h"
#include "core/bittorrent/pieces/piece_slice_manage.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace Core_BitTorrent {

// Asked before a slice that is already requested is asked for once more
// (a duplicate request): true when that slice (piece, offset inside the
// piece, length) is already being fetched elsewhere and must NOT be
// requested again; false lets the duplicate go out. A requester without a
// test never gets a duplicate request.
using is_slice_requested_p2sp_conv_func_type =
    std::function<bool(std::int32_t piece, std::uint32_t offset, std::uint32_t length)>;

// Who asks for a slice: a source kind of PieceSliceManage and its identity
// (a peer's serial).
struct slice_requester_t {
    std::int32_t kind = 0;
    std::uint32_t identity = 0;
};

// The slice a pick chose.
struct slice_pick_t {
    std::int32_t piece = -1;
    PieceSliceManage* record = nullptr;  // null: the piece has no slice record yet (slice 0 is meant)
    std::int32_t slice = -1;
};

// What the picker reads of one piece table, and the picking lists it keeps
// there. Pieces asked about are valid indices, except for `wanted`, which
// answers false for any other.
class PiecePickerTable {
public:
    // Selected and not present.
    virtual bool wanted(std::int32_t piece) const = 0;
    // Slices of it are being fetched (state bits "requested").
    virtual bool requested(std::int32_t piece) const = 0;
    // Its priority bits: 1..3 for a selected piece.
    virtual int priority(std::int32_t piece) const = 0;
    // The slice record of a partial piece; null when it has none.
    virtual PieceSliceManage* slice_record(std::int32_t piece) const = 0;
    // The bytes a request for the slice asks for (its padding left out).
    virtual std::uint32_t slice_data_length(std::int32_t piece, std::uint32_t slice) const = 0;
    // The piece is fetched by one other source alone: the requester may not
    // have a slice of it.
    virtual bool kept_from(std::int32_t piece, const slice_requester_t& requester) const = 0;
    // A boundary piece kept in the piece-part file.
    virtual bool in_piece_part_list(std::int32_t piece) const = 0;
    // Selected pieces present (the selection's count less its missing).
    virtual std::uint32_t selected_present() const = 0;
    // The pieces [first, end) of the sequential file while sequential
    // download is on; false otherwise.
    virtual bool sequential_pieces(std::int32_t& first, std::int32_t& end) const = 0;
    // The availability buckets (not active outside a run of the task).
    virtual const PieceBuckets& buckets() const = 0;
    // Up to three pieces picked first, and the pieces to continue before
    // anything new.
    virtual std::vector<std::int32_t>& first_pieces() = 0;
    virtual std::vector<std::int32_t>& resume_list() = 0;

protected:
    ~PiecePickerTable() = default;
};

class PiecePicker {
public:
    static constexpr std::size_t first_piece_limit = 3;

    // The table outlives the picker.
    explicit PiecePicker(PiecePickerTable& table) : table_(table) {}

    // The next slice for a requester that has the pieces of `have`;
    // current_piece is the piece it fetched last (-1 for none). False when
    // nothing can be asked of it.
    bool pick(const BitField& have, std::int32_t current_piece, const is_slice_requested_p2sp_conv_func_type& skip,
              const slice_requester_t& requester, slice_pick_t& pick);
    // For a source whose data must stay apart (kind, identity): its current
    // piece while it is the only source in it, else the rarest piece nobody
    // has touched, else a started piece nobody fetches now; never a
    // duplicate.
    bool pick_alone(const BitField& have, std::int32_t current_piece, std::int32_t kind, std::uint32_t identity,
                    slice_pick_t& pick) const;

private:
    // A slice of the piece that is requested without data and that the
    // skip test lets go out again; -1 for none (and always without a test).
    std::int32_t duplicate_slice(std::int32_t piece, const PieceSliceManage& record,
                                 const is_slice_requested_p2sp_conv_func_type& skip) const;
    // The two halves of pick: pieces already started (steps that leave the
    // picking lists alone), then a piece chosen afresh.
    bool pick_started_piece(const BitField& have, std::int32_t current_piece,
                            const is_slice_requested_p2sp_conv_func_type& skip, const slice_requester_t& requester,
                            std::vector<std::int32_t>& candidates, slice_pick_t& pick);
    bool pick_new_piece(const BitField& have, const is_slice_requested_p2sp_conv_func_type& skip,
                        const slice_requester_t& requester, std::vector<std::int32_t>& candidates,
                        slice_pick_t& pick);

    PiecePickerTable& table_;
};

}  // namespace Core_BitTorrent
