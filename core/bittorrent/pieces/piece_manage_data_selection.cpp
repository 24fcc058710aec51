// The operations of PieceManageData that decide which slice a source
// fetches next, and the preview and sequential mode that steers them.
//
// The picker prefers to finish what is started (the requester's own piece,
// the first pieces of the download, pieces that lost their requests),
// follows the sequential file when sequential download is on, and otherwise
// takes the rarest available piece of the highest priority, in random order
// among equally rare pieces of one priority (the buckets keep that order).
// It never walks the whole piece table: it looks at the current piece, the
// first pieces, the resume list and then the buckets, stopping each walk at
// the first suitable piece.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/pieces/piece_manage_data.h"
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/common/random_source.h"

#include <algorithm>

namespace Core_BitTorrent {

namespace {

void shuffle(std::vector<std::int32_t>& pieces) {
    std::shuffle(pieces.begin(), pieces.end(), Core_Common::thread_rand_engine_t());
}

bool contains(const std::vector<std::int32_t>& list, std::int32_t piece) {
    return std::find(list.begin(), list.end(), piece) != list.end();
}

}  // namespace

std::int32_t PieceManageData::duplicate_slice(std::int32_t piece, const PieceSliceManage& record,
                                              const is_slice_requested_p2sp_conv_func_type& skip) const {
    if (!skip) return -1;
    const std::int32_t first = record.first_requested_without_data();
    if (first == -1) return -1;
    for (auto i = static_cast<std::uint32_t>(first); i < record.slice_count(); ++i) {
        if (!PieceSliceManage::is_requested_without_data(record.state_of(i))) continue;
        if (!skip(piece, i * slice_size, slice_data_length(piece, i))) return static_cast<std::int32_t>(i);
    }
    return -1;
}

bool PieceManageData::kept_from(std::int32_t piece, const slice_requester_t& requester) const {
    if (lone_pieces_.count(piece) == 0 || state_of(piece) != piece_requested) return false;
    const PieceSliceManage* record = slice_record(piece);
    return record && !record->only_contributor(requester.kind, requester.identity);
}

bool PieceManageData::pick_started_piece(const BitField& have, std::int32_t current,
                                         const is_slice_requested_p2sp_conv_func_type& skip,
                                         const slice_requester_t& requester, std::vector<std::int32_t>& candidates,
                                         slice_pick_t& pick) {
    const auto has = [&](std::int32_t p) {
        return p >= 0 && have.get(static_cast<std::uint32_t>(p)) && !kept_from(p, requester);
    };
    const auto take_free = [&](std::int32_t p, PieceSliceManage* record) {
        const std::int32_t slice = record->first_free_slice();
        if (slice == -1) return false;
        pick = {p, record, slice};
        return true;
    };
    const auto take_duplicate = [&](std::int32_t p, PieceSliceManage* record) {
        const std::int32_t slice = duplicate_slice(p, *record, skip);
        if (slice == -1) return false;
        pick = {p, record, slice};
        return true;
    };

    // The requester's own piece.
    if (current != -1 && has(current) && has_piece(current)) {
        if (PieceSliceManage* record = slice_record(current); record && take_free(current, record)) return true;
    }

    // The first pieces of the download, while fewer than three are present.
    if (selected_count_ - missing_count_ >= first_piece_limit) first_pieces_.clear();
    for (auto it = first_pieces_.begin(); it != first_pieces_.end() && candidates.size() < first_piece_limit;) {
        const std::int32_t p = *it;
        PieceSliceManage* record = has_piece(p) ? slice_record(p) : nullptr;
        if (!record) {  // present, deselected, or its data is gone
            it = first_pieces_.erase(it);
            continue;
        }
        if (!has(p)) {
            ++it;
            continue;
        }
        if (record->all_slices_have_data()) {
            it = first_pieces_.erase(it);
            continue;
        }
        if (take_free(p, record)) return true;
        candidates.push_back(p);
        ++it;
    }
    // All of them fully requested: hurry them with duplicate requests.
    if (candidates.size() == first_piece_limit) {
        shuffle(candidates);
        for (const std::int32_t p : candidates) {
            if (take_duplicate(p, slice_record(p))) return true;
        }
    }

    // Pieces that lost their requests.
    for (auto it = resume_list_.begin(); it != resume_list_.end();) {
        const std::int32_t p = *it;
        if (!has_piece(p)) {
            it = resume_list_.erase(it);
            continue;
        }
        ++it;
        PieceSliceManage* record = has(p) ? slice_record(p) : nullptr;
        if (!record) continue;
        if (!record->all_slices_have_data() && take_free(p, record)) return true;
        if (piece_part_list_->contains(p) && take_duplicate(p, record)) return true;
    }
    return false;
}

bool PieceManageData::pick_new_piece(const BitField& have, const is_slice_requested_p2sp_conv_func_type& skip,
                                     const slice_requester_t& requester, std::vector<std::int32_t>& candidates,
                                     slice_pick_t& pick) {
    const auto has = [&](std::int32_t p) {
        return p >= 0 && have.get(static_cast<std::uint32_t>(p)) && !kept_from(p, requester);
    };
    const auto priority = [&](std::int32_t p) { return piece_priority_of(piece_states_[p]); };
    // The requester has it, it is wanted, and some slice of it lacks data.
    const auto eligible = [&](std::int32_t p) {
        if (!has(p) || !has_piece(p)) return false;
        const PieceSliceManage* record = slice_record(p);
        return !record || !record->all_slices_have_data();
    };
    std::int32_t chosen = -1;
    bool found = false;

    // Sequential: the first piece of the sequential file still to fetch.
    std::int32_t first = 0;
    std::int32_t end = 0;
    if (sequential_enabled_ && sequential_file_ >= 0 && file_pieces(std::size_t(sequential_file_), first, end)) {
        for (std::int32_t p = first; p < end && !found; ++p) {
            if (!has(p) || !has_piece(p)) continue;
            const PieceSliceManage* record = slice_record(p);
            if (!record || (!record->all_slices_have_data() && record->first_free_slice() != -1)) {
                chosen = p;
                found = true;
            }
        }
    }

    // Rarest first among pieces nobody fetches: bucket 1 upwards, each from
    // its end (priority 3 first). A priority-3 piece ends the walk; a lower
    // one is kept while the rarer buckets' priority-3 groups are searched.
    if (!found && buckets_.active()) {
        for (std::size_t k = 1; k < buckets_.buckets.size() && !found; ++k) {
            const std::vector<std::int32_t>& bucket = buckets_.buckets[k].pieces;
            for (std::size_t i = bucket.size(); i-- > 0;) {
                const std::int32_t p = bucket[i];
                if (chosen != -1 && priority(p) != 3) break;
                if (!eligible(p) || state_of(p) == piece_requested) continue;
                if (priority(p) == 3) {
                    chosen = p;
                    found = true;
                    break;
                }
                if (chosen == -1) chosen = p;
            }
        }
    }

    // Pieces already being fetched: a free slice of one, else the pieces
    // with slices still missing become candidates for duplicate requests. A
    // priority-3 piece being fetched outranks every lower piece; the first
    // lower piece that had a slice to give is kept in case no duplicate may
    // be asked for, so the requester is never left idle while a wanted piece
    // it has still has a free slice.
    std::int32_t fallback = -1;
    if (!found && buckets_.active()) {
        for (std::size_t k = 1; k < buckets_.buckets.size(); ++k) {
            const std::vector<std::int32_t>& bucket = buckets_.buckets[k].pieces;
            for (std::size_t i = bucket.size(); i-- > 0;) {
                const std::int32_t p = bucket[i];
                if (chosen != -1 && priority(p) != 3) break;
                if (!has(p) || state_of(p) != piece_requested) continue;
                if (priority(p) == 3 && !found) {
                    if (fallback == -1) fallback = chosen;
                    chosen = -1;
                    found = true;
                    candidates.clear();
                }
                if (chosen != -1) continue;
                const PieceSliceManage* record = slice_record(p);
                if (!record) continue;
                const bool free_slice = record->first_free_slice() != -1;
                if (found && priority(p) != 3) {
                    if (fallback == -1 && free_slice) fallback = p;
                } else if (free_slice) {
                    chosen = p;
                } else if (!record->all_slices_have_data()) {
                    candidates.push_back(p);
                }
            }
            if (found && chosen != -1) break;
        }
    }

    if (chosen != -1) {
        candidates.assign(1, chosen);
    } else if (candidates.empty() && fallback == -1) {
        return false;
    }

    shuffle(candidates);
    bool picked = false;
    for (const std::int32_t p : candidates) {
        PieceSliceManage* record = slice_record(p);
        std::int32_t slice = 0;
        if (record) {
            slice = record->first_free_slice();
            if (slice == -1) slice = duplicate_slice(p, *record, skip);
            if (slice == -1) continue;
        }
        pick = {p, record, slice};
        picked = true;
        break;
    }
    if (!picked && fallback != -1) {
        PieceSliceManage* record = slice_record(fallback);
        const std::int32_t slice = record ? record->first_free_slice() : 0;
        if (slice != -1) {
            pick = {fallback, record, slice};
            picked = true;
        }
    }
    if (!picked) return false;

    if (selected_count_ - missing_count_ >= first_piece_limit) {
        first_pieces_.clear();
    } else if (first_pieces_.size() < first_piece_limit && !contains(first_pieces_, pick.piece)) {
        first_pieces_.push_back(pick.piece);
    }
    if (piece_part_list_->contains(pick.piece) && !contains(resume_list_, pick.piece)) {
        resume_list_.push_back(pick.piece);
    }
    return true;
}

bool PieceManageData::pick_slice(const BitField& have, std::int32_t current_piece,
                                 const is_slice_requested_p2sp_conv_func_type& skip,
                                 const slice_requester_t& requester, slice_pick_t& pick) {
    std::vector<std::int32_t> candidates;
    return pick_started_piece(have, current_piece, skip, requester, candidates, pick) ||
           pick_new_piece(have, skip, requester, candidates, pick);
}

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

void PieceManageData::take_slice(const slice_pick_t& pick, std::int32_t& piece, std::uint32_t& offset,
                                 std::uint32_t& length) {
    const auto slice = static_cast<std::uint32_t>(pick.record ? pick.slice : 0);
    mark_slice_requested(pick.piece, slice);  // makes the slice record when there is none
    piece = pick.piece;
    offset = slice * slice_size;
    length = slice_data_length(piece, slice);
}

bool PieceManageData::pick_block_alone(const BitField& have, std::int32_t current_piece, std::int32_t kind,
                                       std::uint32_t identity, std::int32_t& piece, std::uint32_t& offset,
                                       std::uint32_t& length) {
    const auto has = [&](std::int32_t p) { return p >= 0 && have.get(static_cast<std::uint32_t>(p)) && has_piece(p); };
    slice_pick_t pick;
    if (has(current_piece)) {
        PieceSliceManage* record = slice_record(current_piece);
        if (record && record->only_contributor(kind, identity)) {
            const std::int32_t slice = record->first_free_slice();
            if (slice != -1) pick = {current_piece, record, slice};
        }
    }
    // Rarest first, as for a new piece; one with a slice record has (or had)
    // another source in it.
    for (std::size_t k = 1; pick.piece == -1 && k < buckets_.buckets.size(); ++k) {
        const std::vector<std::int32_t>& bucket = buckets_.buckets[k].pieces;
        for (std::size_t i = bucket.size(); i-- > 0;) {
            const std::int32_t p = bucket[i];
            if (has(p) && !slice_record(p) && state_of(p) != piece_requested) {
                pick = {p, nullptr, 0};
                break;
            }
        }
    }
    // None left: a started piece nobody fetches now (its sources left, or
    // were banned). Its earlier data may make a failure mixed again, but a
    // source held to pieces of its own must not sit idle at the end of the
    // download while such pieces wait for it.
    for (std::size_t k = 1; pick.piece == -1 && k < buckets_.buckets.size(); ++k) {
        const std::vector<std::int32_t>& bucket = buckets_.buckets[k].pieces;
        for (std::size_t i = bucket.size(); i-- > 0;) {
            const std::int32_t p = bucket[i];
            PieceSliceManage* record = has(p) && state_of(p) != piece_requested ? slice_record(p) : nullptr;
            const std::int32_t slice = record ? record->first_free_slice() : -1;
            if (slice != -1) {
                pick = {p, record, slice};
                break;
            }
        }
    }
    if (pick.piece == -1) return false;
    lone_pieces_.insert(pick.piece);
    take_slice(pick, piece, offset, length);
    return true;
}

// --- Preview and sequential mode -------------------------------------------------

std::uint32_t PieceManageData::add_preview_pieces(std::size_t file, std::set<std::int32_t>& out) const {
    const std::uint64_t size = file < storage_.file_count() ? storage_.file(file).size() : 0;
    const std::uint64_t tail = std::clamp<std::uint64_t>(size / preview_tail_divisor, initial_preview_tail_bytes,
                                                         preview_tail_max_bytes);
    std::int32_t first = 0;
    std::int32_t end = 0;
    if (!file_pieces(file, first, end)) return static_cast<std::uint32_t>(tail);
    const std::uint64_t length = std::max<std::uint32_t>(piece_length_, 1);
    const auto pieces_for = [&](std::uint64_t bytes) { return static_cast<std::int64_t>((bytes + length - 1) / length); };
    const std::int64_t tail_start = std::max<std::int64_t>(end - pieces_for(tail), first);
    const std::int64_t head_end = std::min<std::int64_t>(first + pieces_for(preview_head_bytes_), tail_start);
    for (std::int64_t p = first; p < head_end; ++p) out.insert(static_cast<std::int32_t>(p));
    for (std::int64_t p = tail_start; p < end; ++p) out.insert(static_cast<std::int32_t>(p));
    return static_cast<std::uint32_t>(tail);
}

std::uint32_t PieceManageData::preview_percent(std::size_t file) const {
    if (file >= storage_.file_count()) return 0;
    std::set<std::int32_t> pieces;
    add_preview_pieces(file, pieces);
    if (pieces.empty()) return 100;  // an empty file
    const auto present = std::count_if(pieces.begin(), pieces.end(),
                                       [this](std::int32_t p) { return piece_state_is_have(piece_states_[p]); });
    return static_cast<std::uint32_t>(present * 100 / static_cast<std::ptrdiff_t>(pieces.size()));
}

bool PieceManageData::sequential_candidate(std::size_t file) const {
    const CFileEntry& entry = storage_.file(file);
    return !entry.is_skipped() && entry.size() != 0 && entry.progress_permille() != 1000;
}

void PieceManageData::evaluate_sequential_mode() {
    if (!global_options().bt.sequential_download) return;
    if (selection_permille() < sequential_min_permille && downloaded_bytes() < sequential_min_present_bytes) return;
    if (preview_checked_) return;
    preview_checked_ = true;

    // Only the video files are walked: what finishing a file costs does not
    // grow with the files that are none.
    const std::vector<std::uint32_t>& videos = storage_.video_files();
    if (!preview_done_) {
        preview_pieces_.clear();
        for (const std::uint32_t i : videos) {
            storage_.count_entry_visit();
            const CFileEntry& entry = storage_.file(i);
            if (entry.is_skipped() || entry.size() == 0) continue;
            preview_tail_bytes_ = add_preview_pieces(i, preview_pieces_);
        }
    }
    if (preview_pieces_.empty() ||
        std::any_of(preview_pieces_.begin(), preview_pieces_.end(), [this](std::int32_t p) { return has_piece(p); })) {
        return;
    }
    preview_done_ = true;
    if (!sequential_enabled_ || sequential_decided_) return;

    // The first unfinished video file of the highest priority.
    std::int32_t choice = -1;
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
    if (choice == -1) {
        log_info(L"task sequential download mode disabled");
        sequential_decided_ = true;
    } else {
        log_info(L"task enter sequential download mode, file_index = " + std::to_wstring(choice));
    }
}

}  // namespace Core_BitTorrent
