#include "core/bittorrent/pieces/piece_part_list.h"

#include "core/bittorrent/pieces/piece_cache_handler.h"
#include "core/bittorrent/pieces/piece_manage_data.h"
#include "core/bittorrent/pieces/piece_part_file.h"

#include <algorithm>
#include <set>

namespace Core_BitTorrent {

std::uint64_t PiecePartList::piece_start(std::int32_t piece) const { return owner_.piece_offset(piece); }

std::uint32_t PiecePartList::piece_length() const { return owner_.piece_length; }

void PiecePartList::rebuild() {
    const Storage& storage = owner_.storage();
    std::set<std::int32_t> boundary;
    const std::uint32_t length = owner_.piece_length;
    const std::uint64_t total = owner_.total_length;
    for (std::size_t i = 0; i < storage.file_count() && length != 0; ++i) {
        const CFileEntry& entry = storage.file(i);
        if (entry.priority() == -1) in_use = true;
        const std::uint64_t start = entry.offset();
        // Padding after a file is no neighbour: a piece it shares is the
        // file's alone.
        const std::uint64_t end = entry.offset() + entry.span();
        if (start % length != 0) boundary.insert(owner_.piece_of_offset(start));
        if (end % length != 0 && end != total) boundary.insert(owner_.piece_of_offset(end));
    }
    std::vector<piece_part_record_t> rebuilt;
    for (const std::int32_t piece : boundary) {
        if (!owner_.valid_piece(piece)) continue;
        if (const piece_part_record_t* old = find(piece)) {
            rebuilt.push_back(*old);
        } else {
            rebuilt.push_back({piece, owner_.piece_size(piece), -1, {}});
        }
    }
    records = std::move(rebuilt);
}

void PiecePartList::reset() {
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
    Core_Common::range_add(record->held, std::max(offset, start),
                           std::min(offset + length, start + record->piece_size));
}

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

void PiecePartList::drop_piece(std::int32_t piece) {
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
    Core_Common::range_add(missing, std::max(file_offset, start),
                           std::min(file_offset + file_length, start + record->piece_size));
    for (const Core_Common::range_t& held : record->held) Core_Common::range_remove(missing, held.begin, held.end);
    if (missing.empty()) return false;
    const Core_Common::range_t& first = missing.front();
    std::uint64_t end = std::min(first.end, first.begin + max_length);
    const std::uint64_t in_piece = first.begin - start;
    const std::uint32_t step = PieceSliceManage::default_slice_size;
    if (in_piece % step != 0) end = std::min(end, start + (in_piece / step + 1) * step);
    offset = first.begin;
    length = static_cast<std::uint32_t>(end - first.begin);
    return true;
}

void PiecePartList::fill_from_pieces() {
    for (piece_part_record_t& record : records) {
        const std::uint64_t start = piece_start(record.piece);
        if (owner_.state_of(record.piece) == piece_verified) {
            Core_Common::range_add(record.held, start, start + record.piece_size);
            continue;
        }
        const PieceSliceManage* slices = owner_.slice_record(record.piece);
        if (!slices) continue;
        for (std::uint32_t i = 0; i < slices->slice_count(); ++i) {
            if (!PieceSliceManage::has_data(slices->slices[i].state)) continue;
            const std::uint64_t from = start + slices->slice_offset(i);
            Core_Common::range_add(record.held, from, from + slices->slice_length(i));
        }
    }
}

void PiecePartList::set_piece_part_path(const std::wstring& path) {
    rebuild();
    if (!owner_.storage().single_file && !records.empty()) {
        std::uint32_t length = 0;
        if (load_piece_part_file(path, length, *this) && length == owner_.piece_length) {
            // The file may describe an older layout: keep what still is a
            // boundary piece.
            rebuild();
        } else {
            reset();
            fill_from_pieces();
        }
        for (piece_part_record_t& record : records) {
            const std::uint64_t start = piece_start(record.piece);
            Core_Common::range_set_t inside;
            Core_Common::range_intersect(record.held, start, start + record.piece_size, inside);
            record.held = std::move(inside);
        }
    }
    owner_.piece_part_path = path;
}

void PiecePartList::move_into_file(std::int32_t new_priority) {
    if (owner_.prepared <= 0 || new_priority != -1 || in_use || records.empty()) return;
    set_piece_part_path(owner_.piece_part_path);
    in_use = true;
    for (const piece_part_record_t& record : std::vector<piece_part_record_t>(records)) {
        if (owner_.state_of(record.piece) != piece_verified) continue;
        boost::shared_ptr<Core_Common::vector_buffer> data;
        if (!owner_.cache.read(owner_, record.piece, 0, record.piece_size, 0, false, data) || !data) break;
        add_range(record.piece, piece_start(record.piece), record.piece_size);
        if (!save_piece_part_file(owner_.piece_part_path, *this, record.piece, data->data(), 0, record.piece_size)) {
            break;
        }
    }
}

void PiecePartList::restore_from_file(const std::vector<std::size_t>& reselected_files) {
    if (owner_.prepared <= 0) return;
    const std::uint32_t length = owner_.piece_length;
    std::set<std::int32_t> pieces;
    for (const std::size_t index : reselected_files) {
        if (index >= owner_.storage().file_count() || length == 0) continue;
        const CFileEntry& entry = owner_.storage().file(index);
        const std::uint64_t end = entry.offset() + entry.size();
        if (entry.offset() % length != 0) pieces.insert(owner_.piece_of_offset(entry.offset()));
        if (end % length != 0 && end != owner_.total_length) pieces.insert(owner_.piece_of_offset(end));
    }
    std::vector<std::int32_t> restore;
    for (const std::int32_t piece : pieces) {
        if (holds_piece(piece) && !owner_.has_piece(piece)) restore.push_back(piece);
    }
    if (restore.empty()) return;
    set_piece_part_path(owner_.piece_part_path);
    for (const std::int32_t piece : restore) {
        Core_Common::vector_buffer data;
        if (read_piece_from_piece_part_file(*this, owner_.piece_part_path, piece, data)) {
            save_piece_from_piece_part_file(piece, data);
        }
    }
}

bool PiecePartList::save_piece_from_piece_part_file(std::int32_t piece, const Core_Common::vector_buffer& data) {
    const std::uint32_t size = owner_.piece_size(piece);
    if (owner_.prepared <= 0 || size == 0 || data.size() < size) return false;
    owner_.log_info(L"save_piece_from_piece_part_file: " + std::to_wstring(piece) + L"(0k-" +
                    std::to_wstring(size / 1024) + L"k)");
    // The piece goes through the download road again and is counted when
    // it is written; a piece that was present would be counted twice.
    if (owner_.state_of(piece) == piece_verified) owner_.storage().remove_downloaded(piece_start(piece), size);
    const std::uint32_t step = PieceSliceManage::default_slice_size;
    bool failed = false;
    std::uint32_t lowest = size;
    std::uint32_t reached = 0;
    for (std::uint32_t offset = 0; offset < size; offset += step) {
        const std::uint32_t n = std::min(step, size - offset);
        if (!owner_.mark_range_requested(piece, offset, n, true)) continue;
        bool still_requested = false;
        const int result = owner_.save_block(static_cast<std::uint32_t>(-1), piece, offset, n, data.data() + offset, 0,
                                             still_requested);
        if (result == save_block_stored || result == save_block_verified || result == save_block_verify_later) {
            lowest = std::min(lowest, offset);
            reached = offset + n;
        }
        if (result == save_block_hash_failed) failed = true;
        if (result == save_block_verified || result == save_block_hash_failed) break;
    }
    owner_.log_info(L"PiecePartList save piece " + std::to_wstring(piece) + L"(" +
                    std::to_wstring(std::min(lowest, reached) / 1024) + L"k-" + std::to_wstring(reached / 1024) +
                    L"k)");
    if (failed) {
        drop_piece(piece);
        owner_.log_error(L"PiecePartList dropped hash_failed piece: #" + std::to_wstring(piece));
    }
    return !failed;
}

}  // namespace Core_BitTorrent
