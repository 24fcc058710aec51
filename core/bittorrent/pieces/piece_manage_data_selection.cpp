// The operations of PieceManageData that decide which slice a source
// fetches next (through PiecePicker, which reads this table), and the
// preview and sequential mode that steers them.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/pieces/piece_manage_data.h"
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/common/random_source.h"

#include <algorithm>

namespace Core_BitTorrent {

// True when the requester must leave the piece to another source. That holds only while the piece
// is in lone_pieces_, is in the requested state and has a slice record to which someone other than
// this kind and identity contributed. Without a record nobody has a claim yet, so whichever source
// comes first may begin it.
bool PieceManageData::kept_from(std::int32_t piece, const slice_requester_t& requester) const {
    if (lone_pieces_.count(piece) == 0 || state_of(piece) != piece_requested) return false;
    const PieceSliceManage* record = slice_record(piece);
    return record && !record->only_contributor(requester.kind, requester.identity);
}

// What the picker reads of this table, and its two picking lists.
class PieceManageData::picker_table_t final : public PiecePickerTable {
public:
    // Holds a plain reference and no state of its own, so the pick methods build one on the stack
    // for each call; it must not outlive the PieceManageData.
    explicit picker_table_t(PieceManageData& data) : d_(data) {}

    // The picker's "wanted" is exactly has_piece, the same test evaluate_sequential_mode uses to
    // see whether preview pieces are still outstanding.
    bool wanted(std::int32_t piece) const override { return d_.has_piece(piece); }
    bool requested(std::int32_t piece) const override { return d_.state_of(piece) == piece_requested; }
    int priority(std::int32_t piece) const override { return piece_priority_of(d_.piece_states_[piece]); }
    PieceSliceManage* slice_record(std::int32_t piece) const override { return d_.slice_record(piece); }
    std::uint32_t slice_data_length(std::int32_t piece, std::uint32_t slice) const override {
        return d_.slice_data_length(piece, slice);
    }
    bool kept_from(std::int32_t piece, const slice_requester_t& requester) const override {
        return d_.kept_from(piece, requester);
    }
    bool in_piece_part_list(std::int32_t piece) const override { return d_.piece_part_list_->contains(piece); }
    std::uint32_t selected_present() const override { return d_.selected_count_ - d_.missing_count_; }
    // The sign of sequential_file_ is tested before the cast: -1 means no file was chosen and
    // would turn into a huge index.
    bool sequential_pieces(std::int32_t& first, std::int32_t& end) const override {
        return d_.sequential_enabled_ && d_.sequential_file_ >= 0 &&
               d_.file_pieces(std::size_t(d_.sequential_file_), first, end);
    }
    const PieceBuckets& buckets() const override { return d_.buckets_; }
    // Handed out by mutable reference, as is the resume list, so what the picker changes here
    // stays in the table after the short-lived adapter is gone.
    std::vector<std::int32_t>& first_pieces() override { return d_.first_pieces_; }
    std::vector<std::int32_t>& resume_list() override { return d_.resume_list_; }

private:
    PieceManageData& d_;
};

// Chooses only: the slice is not marked requested until take_slice gets the pick.
bool PieceManageData::pick_slice(const BitField& have, std::int32_t current_piece,
                                 const is_slice_requested_p2sp_conv_func_type& skip,
                                 const slice_requester_t& requester, slice_pick_t& pick) {
    picker_table_t table(*this);
    return PiecePicker(table).pick(have, current_piece, skip, requester, pick);
}

// When nothing can be picked, piece, offset and length are left untouched. A pick without a record
// is the first slice of its piece, and only there is blame_ asked whether one source should fetch
// it alone; a piece already begun keeps its present mode.
bool PieceManageData::pick_block(const BitField& have, std::int32_t current_piece,
                                 const is_slice_requested_p2sp_conv_func_type& skip,
                                 const slice_requester_t& requester, std::int32_t& piece, std::uint32_t& offset,
                                 std::uint32_t& length) {
    slice_pick_t pick;
    if (!pick_slice(have, current_piece, skip, requester, pick)) return false;
    // Mixing senders twice did not tell who spoiled it: one source now
    // fetches it all, so a third failure convicts that source.
    if (!pick.record && blame_.fetch_alone(pick.piece)) lone_pieces_.insert(pick.piece);
    take_slice(pick, piece, offset, length);
    return true;
}

// Turns a pick into a request. A pick without a record starts its piece at slice 0, whatever
// pick.slice says. The offset counts from the start of the piece, not of the torrent: slice 3 lies
// at 3 * slice_size.
void PieceManageData::take_slice(const slice_pick_t& pick, std::int32_t& piece, std::uint32_t& offset,
                                 std::uint32_t& length) {
    const auto slice = static_cast<std::uint32_t>(pick.record ? pick.slice : 0);
    mark_slice_requested(pick.piece, slice);  // makes the slice record when there is none
    piece = pick.piece;
    offset = slice * slice_size;
    length = slice_data_length(piece, slice);
}

// Unlike pick_block, this makes the piece a lone one on every successful pick, with or without a
// record, so kept_from then turns other sources away.
bool PieceManageData::pick_block_alone(const BitField& have, std::int32_t current_piece, std::int32_t kind,
                                       std::uint32_t identity, std::int32_t& piece, std::uint32_t& offset,
                                       std::uint32_t& length) {
    picker_table_t table(*this);
    slice_pick_t pick;
    if (!PiecePicker(table).pick_alone(have, current_piece, kind, identity, pick)) return false;
    lone_pieces_.insert(pick.piece);
    take_slice(pick, piece, offset, length);
    return true;
}

// --- Preview and sequential mode -------------------------------------------------

std::uint32_t PieceManageData::add_preview_pieces(std::size_t file, std::set<std::int32_t>& out) const {
    // An index out of range counts as size 0, so the tail returned is the lower clamp bound.
    const std::uint64_t size = file < storage_.file_count() ? storage_.file(file).size() : 0;
    const std::uint64_t tail = std::clamp<std::uint64_t>(size / preview_tail_divisor, initial_preview_tail_bytes,
                                                         preview_tail_max_bytes);
    std::int32_t first = 0;
    std::int32_t end = 0;
    if (!file_pieces(file, first, end)) return static_cast<std::uint32_t>(tail);
    // At least 1, since the length divides below and may still be zero.
    const std::uint64_t length = std::max<std::uint32_t>(piece_length_, 1);
    // Rounds up to whole pieces: with a length of 1000, 2500 bytes need 3 pieces.
    const auto pieces_for = [&](std::uint64_t bytes) { return static_cast<std::int64_t>((bytes + length - 1) / length); };
    // The tail is placed first and the head gives way to it. With pieces 10 to 29, a tail of 3 and
    // a head of 5, the tail starts at 27 and the head ends before 15. With only pieces 10 and 11,
    // both bounds become 10: the head is empty and the tail takes both. Signed 64-bit values let
    // the subtraction go below zero before it is clamped.
    const std::int64_t tail_start = std::max<std::int64_t>(end - pieces_for(tail), first);
    const std::int64_t head_end = std::min<std::int64_t>(first + pieces_for(preview_head_bytes_), tail_start);
    for (std::int64_t p = first; p < head_end; ++p) out.insert(static_cast<std::int32_t>(p));
    for (std::int64_t p = tail_start; p < end; ++p) out.insert(static_cast<std::int32_t>(p));
    return static_cast<std::uint32_t>(tail);
}

// Rounded down, so 100 means every preview piece is present: 7 of 8 gives 87.
std::uint32_t PieceManageData::preview_percent(std::size_t file) const {
    if (file >= storage_.file_count()) return 0;
    std::set<std::int32_t> pieces;
    add_preview_pieces(file, pieces);
    if (pieces.empty()) return 100;  // an empty file
    const auto present = std::count_if(pieces.begin(), pieces.end(),
                                       [this](std::int32_t p) { return piece_state_is_have(piece_states_[p]); });
    return static_cast<std::uint32_t>(present * 100 / static_cast<std::ptrdiff_t>(pieces.size()));
}

// The index must be valid; it is not checked here. A progress of 1000 permille is a finished file.
bool PieceManageData::sequential_candidate(std::size_t file) const {
    const CFileEntry& entry = storage_.file(file);
    return !entry.is_skipped() && entry.size() != 0 && entry.progress_permille() != 1000;
}

void PieceManageData::evaluate_sequential_mode() {
    if (!global_options().bt.sequential_download) return;
    // Passing either threshold is enough. This comes before preview_checked_ is set, so a call
    // made too early does not use up the evaluation.
    if (selection_permille() < sequential_min_permille && downloaded_bytes() < sequential_min_present_bytes) return;
    if (preview_checked_) return;
    preview_checked_ = true;

    // Only the video files are walked: what finishing a file costs does not
    // grow with the files that are none.
    const std::vector<std::uint32_t>& videos = storage_.video_files();
    // Until the preview is done, each evaluation builds the set anew, so it follows files skipped
    // or selected since the last one.
    if (!preview_done_) {
        preview_pieces_.clear();
        for (const std::uint32_t i : videos) {
            storage_.count_entry_visit();
            const CFileEntry& entry = storage_.file(i);
            if (entry.is_skipped() || entry.size() == 0) continue;
            preview_tail_bytes_ = add_preview_pieces(i, preview_pieces_);
        }
    }
    // The preview is done only when no piece of it is still wanted. An empty set also stops here,
    // so without a selected, non-empty video file no sequential file is chosen.
    if (preview_pieces_.empty() ||
        std::any_of(preview_pieces_.begin(), preview_pieces_.end(), [this](std::int32_t p) { return has_piece(p); })) {
        return;
    }
    preview_done_ = true;
    if (!sequential_enabled_ || sequential_decided_) return;

    // The first unfinished video file of the highest priority.
    std::int32_t choice = -1;
    // Priority outweighs order: with videos of priorities 1, 2 and 2, the second is taken if
    // unfinished. Skipped files, at -1, are below the loop's range.
    for (std::int32_t priority = 2; priority >= 0 && choice == -1; --priority) {
        for (const std::uint32_t i : videos) {
            storage_.count_entry_visit();
            if (storage_.file(i).priority() == priority && sequential_candidate(i)) {
                choice = static_cast<std::int32_t>(i);
                break;
            }
        }
    }
    sequential_file_ = choice;
    // Finding no file settles the matter for good as far as this method goes. A found file leaves
    // sequential_decided_ unset, so a later evaluation can move on to the next video once this one
    // is finished.
    if (choice == -1) {
        log_info(L"task sequential download mode disabled");
        sequential_decided_ = true;
    } else {
        log_info(L"task enter sequential download mode, file_index = " + std::to_wstring(choice));
    }
}

}  // namespace Core_BitTorrent
