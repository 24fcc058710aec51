/*
 * Keeps a vector of records sorted by piece, which nearly every operation reaches through the
 * binary search in find. Ranges are stored as absolute stream offsets, so the piece length given
 * to set_layout has to be in place before ranges are added, cut or queried. Records come in
 * through rebuild, reset or load_records, and the other operations change only the slots and held
 * ranges of records already there.
 */
#include "core/bittorrent/pieces/piece_part_list.h"

#include "core/bittorrent/pieces/piece_slice_manage.h"

#include <algorithm>

namespace Core_BitTorrent {

void PiecePartList::set_layout(std::uint32_t piece_length, std::uint32_t piece_count) {
    piece_length_ = piece_length;
    piece_count_ = piece_count;
}

// Widened before multiplying: piece 20000 of 262144 bytes starts at 5242880000, which 32 bits
// cannot hold.
std::uint64_t PiecePartList::piece_start(std::int32_t piece) const { return std::uint64_t(piece) * piece_length_; }

std::uint32_t PiecePartList::piece_length() const { return piece_length_; }

// The new vector takes the order of `boundary` without sorting, so the caller must pass it
// ascending by piece, or find would miss records.
void PiecePartList::rebuild(const std::vector<piece_part_record_t>& boundary, bool file_skipped) {
    if (file_skipped) in_use_ = true;
    std::vector<piece_part_record_t> rebuilt;
    for (const piece_part_record_t& fresh : boundary) {
        if (const piece_part_record_t* old = find(fresh.piece)) {
            // The old record is kept whole, piece size included; only reset makes the size in
            // `fresh` count for a known piece.
            rebuilt.push_back(*old);
        } else {
            rebuilt.push_back(fresh);
        }
    }
    records_ = std::move(rebuilt);
}

void PiecePartList::reset(const std::vector<piece_part_record_t>& boundary, bool file_skipped) {
    records_.clear();
    rebuild(boundary, file_skipped);
}

const piece_part_record_t* PiecePartList::find(std::int32_t piece) const {
    const auto it = std::lower_bound(records_.begin(), records_.end(), piece,
                                     [](const piece_part_record_t& r, std::int32_t p) { return r.piece < p; });
    return it != records_.end() && it->piece == piece ? &*it : nullptr;
}

piece_part_record_t* PiecePartList::find_record(std::int32_t piece) {
    // The const can be dropped because this method is itself non-const. The pointer lasts only
    // until records_ is next rebuilt or inserted into.
    return const_cast<piece_part_record_t*>(find(piece));
}

void PiecePartList::load_records(std::vector<piece_part_record_t> loaded) {
    records_.clear();
    for (piece_part_record_t& record : loaded) {
        const auto it = std::lower_bound(
            records_.begin(), records_.end(), record.piece,
            [](const piece_part_record_t& r, std::int32_t piece) { return r.piece < piece; });
        // A repeated piece keeps the first record's size: slot 2 followed by slot 5 leaves slot 5
        // with both sets of ranges.
        if (it != records_.end() && it->piece == record.piece) {
            it->slot = record.slot;
            for (const Core_Common::range_t& r : record.held) Core_Common::range_add(it->held, r.begin, r.end);
        } else {
            records_.insert(it, std::move(record));
        }
    }
}

void PiecePartList::forget_copies() {
    for (piece_part_record_t& record : records_) {
        record.slot = -1;
        record.held.clear();
    }
}

void PiecePartList::restore_held(std::int32_t piece, Core_Common::range_set_t held) {
    if (piece_part_record_t* record = find_record(piece)) record->held = std::move(held);
}

void PiecePartList::set_slot(std::int32_t piece, std::int32_t slot) {
    if (piece_part_record_t* record = find_record(piece)) record->slot = slot;
}

// The loaded ranges replace the held ones instead of joining them, and the list's own piece size
// stays.
void PiecePartList::restore_record(const piece_part_record_t& loaded) {
    if (piece_part_record_t* record = find_record(loaded.piece)) {
        record->slot = loaded.slot;
        record->held = loaded.held;
    }
}

void PiecePartList::keep_ranges_inside_pieces() {
    for (piece_part_record_t& record : records_) {
        const std::uint64_t start = piece_start(record.piece);
        Core_Common::range_set_t inside;
        // Bounded by the record's own size, not the piece length, since a torrent's last piece may
        // be shorter.
        Core_Common::range_intersect(record.held, start, start + record.piece_size, inside);
        record.held = std::move(inside);
    }
}

bool PiecePartList::contains(std::int32_t piece) const {
    // The sign is tested first, as -1 cast to unsigned would become a huge number.
    return piece >= 0 && std::uint32_t(piece) < piece_count_ && find(piece);
}

void PiecePartList::add_range(std::int32_t piece, std::uint64_t offset, std::uint32_t length) {
    piece_part_record_t* record = find_record(piece);
    if (!record) return;
    const std::uint64_t start = piece_start(piece);
    Core_Common::range_add(record->held, std::max(offset, start),
                           std::min(offset + length, start + record->piece_size));
}

// One held range must cover the whole request, which works only because touching ranges are merged
// when added.
bool PiecePartList::holds_range(std::int32_t piece, std::uint32_t offset, std::uint32_t length) const {
    const piece_part_record_t* record = find(piece);
    if (!record) return false;
    const std::uint64_t begin = piece_start(piece) + offset;
    const std::uint64_t end = begin + length;
    return std::any_of(record->held.begin(), record->held.end(),
                       [&](const Core_Common::range_t& r) { return r.begin <= begin && r.end >= end; });
}

bool PiecePartList::holds_piece(std::int32_t piece) const {
    const piece_part_record_t* record = find(piece);
    return record && holds_range(piece, 0, record->piece_size);
}

bool PiecePartList::has_slot(std::int32_t piece) const {
    const piece_part_record_t* record = find(piece);
    return record && record->slot != -1;
}

// The slot survives, so has_slot still answers true afterwards.
void PiecePartList::drop_piece(std::int32_t piece) {
    if (piece_part_record_t* record = find_record(piece)) record->held.clear();
}

bool PiecePartList::is_empty() const {
    return std::all_of(records_.begin(), records_.end(), [](const piece_part_record_t& r) { return r.held.empty(); });
}

bool PiecePartList::pick_missing_range(std::int32_t piece, std::uint64_t file_offset, std::uint64_t file_length,
                                       std::uint32_t max_length, std::uint64_t& offset, std::uint32_t& length) const {
    const piece_part_record_t* record = find(piece);
    // Without the zero check, a missing byte would yield a successful pick of length 0.
    if (!record || max_length == 0) return false;
    const std::uint64_t start = piece_start(piece);
    Core_Common::range_set_t missing;
    // Starts from the overlap of file and piece, then takes away what is held; the first run left
    // is the one picked.
    Core_Common::range_add(missing, std::max(file_offset, start),
                           std::min(file_offset + file_length, start + record->piece_size));
    for (const Core_Common::range_t& held : record->held) Core_Common::range_remove(missing, held.begin, held.end);
    if (missing.empty()) return false;
    const Core_Common::range_t& first = missing.front();
    std::uint64_t end = std::min(first.end, first.begin + max_length);
    const std::uint64_t in_piece = first.begin - start;
    const std::uint32_t step = PieceSliceManage::default_slice_size;
    // With a piece starting at 131072 and its first 5000 bytes held, the pick begins at 136072 and
    // stops at 147456, giving 11384 bytes even if max_length is 16384. Later picks then start on a
    // slice boundary.
    if (in_piece % step != 0) end = std::min(end, start + (in_piece / step + 1) * step);
    offset = first.begin;
    length = static_cast<std::uint32_t>(end - first.begin);
    return true;
}

}  // namespace Core_BitTorrent
