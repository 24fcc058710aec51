#include "core/bittorrent/pieces/piece_picker.h"

#include "core/common/random_source.h"

#include <algorithm>

namespace Core_BitTorrent {

namespace {

void shuffle_candidates(std::vector<std::int32_t>& pieces) {
    std::shuffle(pieces.begin(), pieces.end(), Core_Common::thread_rand_engine_t());
}

bool listed(const std::vector<std::int32_t>& list, std::int32_t piece) {
    return std::find(list.begin(), list.end(), piece) != list.end();
}

}  // namespace

std::int32_t PiecePicker::duplicate_slice(std::int32_t piece, const PieceSliceManage& record,
                                          const is_slice_requested_p2sp_conv_func_type& skip) const {
    if (!skip) return -1;
    const std::int32_t first = record.first_requested_without_data();
    if (first == -1) return -1;
    for (auto i = static_cast<std::uint32_t>(first); i < record.slice_count(); ++i) {
        if (!PieceSliceManage::is_requested_without_data(record.state_of(i))) continue;
        if (!skip(piece, i * PieceSliceManage::default_slice_size, table_.slice_data_length(piece, i))) {
            return static_cast<std::int32_t>(i);
        }
    }
    return -1;
}

bool PiecePicker::pick_started_piece(const BitField& have, std::int32_t current,
                                     const is_slice_requested_p2sp_conv_func_type& skip,
                                     const slice_requester_t& requester, std::vector<std::int32_t>& candidates,
                                     slice_pick_t& pick) {
    const auto has = [&](std::int32_t p) {
        return p >= 0 && have.get(static_cast<std::uint32_t>(p)) && !table_.kept_from(p, requester);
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
    if (current != -1 && has(current) && table_.wanted(current)) {
        if (PieceSliceManage* record = table_.slice_record(current); record && take_free(current, record)) return true;
    }

    // The first pieces of the download, while fewer than three are present.
    std::vector<std::int32_t>& first_pieces = table_.first_pieces();
    if (table_.selected_present() >= first_piece_limit) first_pieces.clear();
    for (auto it = first_pieces.begin(); it != first_pieces.end() && candidates.size() < first_piece_limit;) {
        const std::int32_t p = *it;
        PieceSliceManage* record = table_.wanted(p) ? table_.slice_record(p) : nullptr;
        if (!record) {  // present, deselected, or its data is gone
            it = first_pieces.erase(it);
            continue;
        }
        if (!has(p)) {
            ++it;
            continue;
        }
        if (record->all_slices_have_data()) {
            it = first_pieces.erase(it);
            continue;
        }
        if (take_free(p, record)) return true;
        candidates.push_back(p);
        ++it;
    }
    // All of them fully requested: hurry them with duplicate requests.
    if (candidates.size() == first_piece_limit) {
        shuffle_candidates(candidates);
        for (const std::int32_t p : candidates) {
            if (take_duplicate(p, table_.slice_record(p))) return true;
        }
    }

    // Pieces that lost their requests.
    std::vector<std::int32_t>& resume_list = table_.resume_list();
    for (auto it = resume_list.begin(); it != resume_list.end();) {
        const std::int32_t p = *it;
        if (!table_.wanted(p)) {
            it = resume_list.erase(it);
            continue;
        }
        ++it;
        PieceSliceManage* record = has(p) ? table_.slice_record(p) : nullptr;
        if (!record) continue;
        if (!record->all_slices_have_data() && take_free(p, record)) return true;
        if (table_.in_piece_part_list(p) && take_duplicate(p, record)) return true;
    }
    return false;
}

bool PiecePicker::pick_new_piece(const BitField& have, const is_slice_requested_p2sp_conv_func_type& skip,
                                 const slice_requester_t& requester, std::vector<std::int32_t>& candidates,
                                 slice_pick_t& pick) {
    const auto has = [&](std::int32_t p) {
        return p >= 0 && have.get(static_cast<std::uint32_t>(p)) && !table_.kept_from(p, requester);
    };
    const auto priority = [&](std::int32_t p) { return table_.priority(p); };
    // The requester has it, it is wanted, and some slice of it lacks data.
    const auto eligible = [&](std::int32_t p) {
        if (!has(p) || !table_.wanted(p)) return false;
        const PieceSliceManage* record = table_.slice_record(p);
        return !record || !record->all_slices_have_data();
    };
    const PieceBuckets& buckets = table_.buckets();
    std::int32_t chosen = -1;
    bool found = false;

    // Sequential: the first piece of the sequential file still to fetch.
    std::int32_t first = 0;
    std::int32_t end = 0;
    if (table_.sequential_pieces(first, end)) {
        for (std::int32_t p = first; p < end && !found; ++p) {
            if (!has(p) || !table_.wanted(p)) continue;
            const PieceSliceManage* record = table_.slice_record(p);
            if (!record || (!record->all_slices_have_data() && record->first_free_slice() != -1)) {
                chosen = p;
                found = true;
            }
        }
    }

    // Rarest first among pieces nobody fetches: bucket 1 upwards, each from
    // its end (priority 3 first). A priority-3 piece ends the walk; a lower
    // one is kept while the rarer buckets' priority-3 groups are searched.
    if (!found && buckets.active()) {
        for (std::size_t k = 1; k < buckets.buckets.size() && !found; ++k) {
            const std::vector<std::int32_t>& bucket = buckets.buckets[k].pieces;
            for (std::size_t i = bucket.size(); i-- > 0;) {
                const std::int32_t p = bucket[i];
                if (chosen != -1 && priority(p) != 3) break;
                if (!eligible(p) || table_.requested(p)) continue;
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
    if (!found && buckets.active()) {
        for (std::size_t k = 1; k < buckets.buckets.size(); ++k) {
            const std::vector<std::int32_t>& bucket = buckets.buckets[k].pieces;
            for (std::size_t i = bucket.size(); i-- > 0;) {
                const std::int32_t p = bucket[i];
                if (chosen != -1 && priority(p) != 3) break;
                if (!has(p) || !table_.requested(p)) continue;
                if (priority(p) == 3 && !found) {
                    if (fallback == -1) fallback = chosen;
                    chosen = -1;
                    found = true;
                    candidates.clear();
                }
                if (chosen != -1) continue;
                const PieceSliceManage* record = table_.slice_record(p);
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

    shuffle_candidates(candidates);
    bool picked = false;
    for (const std::int32_t p : candidates) {
        PieceSliceManage* record = table_.slice_record(p);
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
        PieceSliceManage* record = table_.slice_record(fallback);
        const std::int32_t slice = record ? record->first_free_slice() : 0;
        if (slice != -1) {
            pick = {fallback, record, slice};
            picked = true;
        }
    }
    if (!picked) return false;

    std::vector<std::int32_t>& first_pieces = table_.first_pieces();
    if (table_.selected_present() >= first_piece_limit) {
        first_pieces.clear();
    } else if (first_pieces.size() < first_piece_limit && !listed(first_pieces, pick.piece)) {
        first_pieces.push_back(pick.piece);
    }
    std::vector<std::int32_t>& resume_list = table_.resume_list();
    if (table_.in_piece_part_list(pick.piece) && !listed(resume_list, pick.piece)) {
        resume_list.push_back(pick.piece);
    }
    return true;
}

bool PiecePicker::pick(const BitField& have, std::int32_t current_piece,
                       const is_slice_requested_p2sp_conv_func_type& skip, const slice_requester_t& requester,
                       slice_pick_t& pick) {
    std::vector<std::int32_t> candidates;
    return pick_started_piece(have, current_piece, skip, requester, candidates, pick) ||
           pick_new_piece(have, skip, requester, candidates, pick);
}

bool PiecePicker::pick_alone(const BitField& have, std::int32_t current_piece, std::int32_t kind,
                             std::uint32_t identity, slice_pick_t& pick) const {
    const auto has = [&](std::int32_t p) {
        return p >= 0 && have.get(static_cast<std::uint32_t>(p)) && table_.wanted(p);
    };
    const PieceBuckets& buckets = table_.buckets();
    pick = {};
    if (has(current_piece)) {
        PieceSliceManage* record = table_.slice_record(current_piece);
        if (record && record->only_contributor(kind, identity)) {
            const std::int32_t slice = record->first_free_slice();
            if (slice != -1) pick = {current_piece, record, slice};
        }
    }
    // Rarest first, as for a new piece; one with a slice record has (or had)
    // another source in it.
    for (std::size_t k = 1; pick.piece == -1 && k < buckets.buckets.size(); ++k) {
        const std::vector<std::int32_t>& bucket = buckets.buckets[k].pieces;
        for (std::size_t i = bucket.size(); i-- > 0;) {
            const std::int32_t p = bucket[i];
            if (has(p) && !table_.slice_record(p) && !table_.requested(p)) {
                pick = {p, nullptr, 0};
                break;
            }
        }
    }
    // None left: a started piece nobody fetches now (its sources left, or
    // were banned). Its earlier data may make a failure mixed again, but a
    // source held to pieces of its own must not sit idle at the end of the
    // download while such pieces wait for it.
    for (std::size_t k = 1; pick.piece == -1 && k < buckets.buckets.size(); ++k) {
        const std::vector<std::int32_t>& bucket = buckets.buckets[k].pieces;
        for (std::size_t i = bucket.size(); i-- > 0;) {
            const std::int32_t p = bucket[i];
            PieceSliceManage* record = has(p) && !table_.requested(p) ? table_.slice_record(p) : nullptr;
            const std::int32_t slice = record ? record->first_free_slice() : -1;
            if (slice != -1) {
                pick = {p, record, slice};
                break;
            }
        }
    }
    return pick.piece != -1;
}

}  // namespace Core_BitTorrent
