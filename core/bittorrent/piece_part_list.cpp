/*
 * Tracks the pieces in which a file starts or ends off a piece boundary, with the byte ranges held
 * for each and its slot. rebuild() derives the records from the file layout and carries over what
 * known pieces already hold; the other methods look a piece up through find() and read or change
 * its record. Held ranges are stream offsets, not offsets inside the piece.
 */
#include "core/bittorrent/piece_part_list.h"

#include "core/bittorrent/piece_manage_data.h"

#include <algorithm>
#include <set>

namespace Core_BitTorrent {

std::uint64_t PiecePartList::piece_start(std::int32_t piece) const { return owner_.piece_offset(piece); }

std::uint32_t PiecePartList::piece_length() const { return owner_.piece_length; }

void PiecePartList::rebuild() {
    const Storage& storage = owner_.storage;
    std::set<std::int32_t> boundary;
    const std::uint32_t length = owner_.piece_length;
    const std::uint64_t total = owner_.total_length;
    // A zero piece length skips the loop, as the remainders below would divide by zero.
    for (std::size_t i = 0; i < storage.file_count() && length != 0; ++i) {
        const CFileEntry& entry = storage.file(i);
        if (entry.m_priority == -1) in_use = true;
        const std::uint64_t start = entry.m_offset;
        // Padding after a file is no neighbour: a piece it shares is the
        // file's alone.
        const std::uint64_t end = entry.m_offset + entry.m_span;
        if (start % length != 0) boundary.insert(owner_.piece_of_offset(start));
        // With pieces of 100 bytes, a file spanning 0 to 250 puts piece 2 in the set, and a next
        // file starting at 250 names it again, which the set absorbs. An end equal to the total
        // length has no file after it and does not count.
        if (end % length != 0 && end != total) boundary.insert(owner_.piece_of_offset(end));
    }
    std::vector<piece_part_record_t> rebuilt;
    for (const std::int32_t piece : boundary) {
        if (!owner_.valid_piece(piece)) continue;
        if (const piece_part_record_t* old = find(piece)) {
            // Keeps the held ranges and the slot. find() still searches the old records here,
            // since they are replaced only after the loop.
            rebuilt.push_back(*old);
        } else {
            rebuilt.push_back({piece, owner_.piece_size(piece), -1, {}});
        }
    }
    // The set iterates in ascending order, so the records end up sorted by piece, as the binary
    // search in find() needs. Pointers from earlier find() calls are invalid from here on.
    records = std::move(rebuilt);
}

void PiecePartList::reset() {
    // Cleared first so that rebuild() finds no old record and each piece starts with nothing held
    // and slot -1.
    records.clear();
    rebuild();
}

const piece_part_record_t* PiecePartList::find(std::int32_t piece) const {
    const auto it = std::lower_bound(records.begin(), records.end(), piece,
                                     [](const piece_part_record_t& r, std::int32_t p) { return r.piece < p; });
    return it != records.end() && it->piece == piece ? &*it : nullptr;
}

piece_part_record_t* PiecePartList::find(std::int32_t piece) {
    return const_cast<piece_part_record_t*>(static_cast<const PiecePartList*>(this)->find(piece));
}

bool PiecePartList::contains(std::int32_t piece) const { return owner_.valid_piece(piece) && find(piece); }

bool PiecePartList::contains_wanted(std::int32_t piece) const { return contains(piece) && owner_.has_piece(piece); }

void PiecePartList::add_range(std::int32_t piece, std::uint64_t offset, std::uint32_t length) {
    piece_part_record_t* record = find(piece);
    if (!record) return;
    const std::uint64_t start = piece_start(piece);
    // The range is a stream range and is cut to the piece: for a piece at 200 with 100 bytes,
    // offset 180 and length 50 add 200 to 230.
    Core_Common::range_add(record->held, std::max(offset, start),
                           std::min(offset + length, start + record->piece_size));
}

bool PiecePartList::holds_range(std::int32_t piece, std::uint32_t offset, std::uint32_t length) const {
    const piece_part_record_t* record = find(piece);
    if (!record) return false;
    // Unlike in add_range(), offset counts from the start of the piece.
    const std::uint64_t begin = piece_start(piece) + offset;
    const std::uint64_t end = begin + length;
    // One held range must cover the whole request; two that cover it only together do not count.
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

void PiecePartList::drop_piece(std::int32_t piece) {
    // Only the held ranges go; the record keeps its slot, so has_slot() answers as before.
    if (piece_part_record_t* record = find(piece)) record->held.clear();
}

bool PiecePartList::is_empty() const {
    return std::all_of(records.begin(), records.end(), [](const piece_part_record_t& r) { return r.held.empty(); });
}

bool PiecePartList::pick_missing_range(std::int32_t piece, std::uint64_t file_offset, std::uint64_t file_length,
                                       std::uint32_t max_length, std::uint64_t& offset, std::uint32_t& length) const {
    const piece_part_record_t* record = find(piece);
    if (!record || max_length == 0) return false;
    const std::uint64_t start = piece_start(piece);
    Core_Common::range_set_t missing;
    // Starts from the part of the file that lies in this piece, then takes away what is held; the
    // first gap left is the one returned.
    Core_Common::range_add(missing, std::max(file_offset, start),
                           std::min(file_offset + file_length, start + record->piece_size));
    for (const Core_Common::range_t& held : record->held) Core_Common::range_remove(missing, held.begin, held.end);
    if (missing.empty()) return false;
    const Core_Common::range_t& first = missing.front();
    std::uint64_t end = std::min(first.end, first.begin + max_length);
    const std::uint64_t in_piece = first.begin - start;
    const std::uint32_t step = PieceSliceManage::default_slice_size;
    // A gap that starts inside a slice ends at that slice's end at the latest, so the next pick
    // can start aligned. With a step of 100, a gap from 130 stops at 200, while one from 100 may
    // run over several slices up to max_length.
    if (in_piece % step != 0) end = std::min(end, start + (in_piece / step + 1) * step);
    offset = first.begin;
    // Fits 32 bits because the range was capped at max_length above. The offset handed back is a
    // stream offset.
    length = static_cast<std::uint32_t>(end - first.begin);
    return true;
}

}  // namespace Core_BitTorrent
