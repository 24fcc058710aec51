#include "core/bittorrent/pieces/piece_cache_handler.h"
#include "core/bittorrent/pieces/piece_manage_data.h"
#include "core/bittorrent/pieces/piece_part_file.h"
#include "core/bittorrent/pieces/piece_part_list.h"

#include <algorithm>
#include <set>

namespace Core_BitTorrent {

// --- The piece-part list's records -----------------------------------------------

std::vector<piece_part_record_t> PieceManageData::boundary_pieces(bool& file_skipped) const {
    std::set<std::int32_t> boundary;
    const std::uint32_t length = piece_length_;
    const std::uint64_t total = total_length_;
    file_skipped = false;
    for (std::size_t i = 0; i < storage_.file_count() && length != 0; ++i) {
        const CFileEntry& entry = storage_.file(i);
        if (entry.priority() == -1) file_skipped = true;
        const std::uint64_t start = entry.offset();
        // Padding after a file is no neighbour: a piece it shares is the
        // file's alone.
        const std::uint64_t end = entry.offset() + entry.span();
        if (start % length != 0) boundary.insert(piece_of_offset(start));
        if (end % length != 0 && end != total) boundary.insert(piece_of_offset(end));
    }
    std::vector<piece_part_record_t> records;
    for (const std::int32_t piece : boundary) {
        if (valid_piece(piece)) records.push_back({piece, piece_size(piece), -1, {}});
    }
    return records;
}

void PieceManageData::rebuild_piece_part_list() {
    bool file_skipped = false;
    const std::vector<piece_part_record_t> boundary = boundary_pieces(file_skipped);
    piece_part_list_->rebuild(boundary, file_skipped);
}

void PieceManageData::reset_piece_part_list() {
    bool file_skipped = false;
    const std::vector<piece_part_record_t> boundary = boundary_pieces(file_skipped);
    piece_part_list_->reset(boundary, file_skipped);
}

bool PieceManageData::piece_part_wanted(std::int32_t piece) const {
    return piece_part_list_->contains(piece) && has_piece(piece);
}

void PieceManageData::fill_piece_part_list() {
    PiecePartList& list = *piece_part_list_;
    for (const piece_part_record_t& record : std::vector<piece_part_record_t>(list.records())) {
        const std::uint64_t start = piece_offset(record.piece);
        if (state_of(record.piece) == piece_verified) {
            list.add_range(record.piece, start, record.piece_size);
            continue;
        }
        const PieceSliceManage* slices = slice_record(record.piece);
        if (!slices) continue;
        for (std::uint32_t i = 0; i < slices->slice_count(); ++i) {
            if (!PieceSliceManage::has_data(slices->slices[i].state)) continue;
            list.add_range(record.piece, start + slices->slice_offset(i), slices->slice_length(i));
        }
    }
}

// --- Moving data between the files and the piece-part file -------------------------

void PieceManageData::set_piece_part_path(const std::wstring& path) {
    rebuild_piece_part_list();
    PiecePartList& list = *piece_part_list_;
    if (!storage_.single_file && !list.records().empty()) {
        std::uint32_t length = 0;
        if (load_piece_part_file(path, length, list) && length == piece_length_) {
            // The file may describe an older layout: keep what still is a
            // boundary piece.
            rebuild_piece_part_list();
        } else {
            reset_piece_part_list();
            fill_piece_part_list();
        }
        list.keep_ranges_inside_pieces();
    }
    piece_part_path_ = path;
}

void PieceManageData::move_into_piece_part_file(std::int32_t new_priority) {
    PiecePartList& list = *piece_part_list_;
    if (prepared_ <= 0 || new_priority != -1 || list.in_use() || list.records().empty()) return;
    set_piece_part_path(piece_part_path_);
    list.put_in_use();
    for (const piece_part_record_t& record : std::vector<piece_part_record_t>(list.records())) {
        if (state_of(record.piece) != piece_verified) continue;
        boost::shared_ptr<Core_Common::vector_buffer> data;
        if (!cache_.read(*this, record.piece, 0, record.piece_size, 0, false, data) || !data) break;
        list.add_range(record.piece, piece_offset(record.piece), record.piece_size);
        if (!save_piece_part_file(piece_part_path_, list, record.piece, data->data(), 0, record.piece_size)) {
            break;
        }
    }
}

void PieceManageData::restore_from_piece_part_file(const std::vector<std::size_t>& reselected_files) {
    if (prepared_ <= 0) return;
    const std::uint32_t length = piece_length_;
    std::set<std::int32_t> pieces;
    for (const std::size_t index : reselected_files) {
        if (index >= storage_.file_count() || length == 0) continue;
        const CFileEntry& entry = storage_.file(index);
        const std::uint64_t end = entry.offset() + entry.size();
        if (entry.offset() % length != 0) pieces.insert(piece_of_offset(entry.offset()));
        if (end % length != 0 && end != total_length_) pieces.insert(piece_of_offset(end));
    }
    std::vector<std::int32_t> restore;
    for (const std::int32_t piece : pieces) {
        if (piece_part_list_->holds_piece(piece) && !has_piece(piece)) restore.push_back(piece);
    }
    if (restore.empty()) return;
    set_piece_part_path(piece_part_path_);
    for (const std::int32_t piece : restore) {
        Core_Common::vector_buffer data;
        if (read_piece_from_piece_part_file(*piece_part_list_, piece_part_path_, piece, data)) {
            save_piece_from_piece_part_file(piece, data);
        }
    }
}

bool PieceManageData::save_piece_from_piece_part_file(std::int32_t piece, const Core_Common::vector_buffer& data) {
    const std::uint32_t size = piece_size(piece);
    if (prepared_ <= 0 || size == 0 || data.size() < size) return false;
    log_info(L"save_piece_from_piece_part_file: " + std::to_wstring(piece) + L"(0k-" + std::to_wstring(size / 1024) +
             L"k)");
    // The piece goes through the download road again and is counted when
    // it is written; a piece that was present would be counted twice.
    if (state_of(piece) == piece_verified) storage_.remove_downloaded(piece_offset(piece), size);
    const std::uint32_t step = PieceSliceManage::default_slice_size;
    bool failed = false;
    std::uint32_t lowest = size;
    std::uint32_t reached = 0;
    for (std::uint32_t offset = 0; offset < size; offset += step) {
        const std::uint32_t n = std::min(step, size - offset);
        if (!mark_range_requested(piece, offset, n, true)) continue;
        bool still_requested = false;
        const int result =
            save_block(static_cast<std::uint32_t>(-1), piece, offset, n, data.data() + offset, 0, still_requested);
        if (result == save_block_stored || result == save_block_verified || result == save_block_verify_later) {
            lowest = std::min(lowest, offset);
            reached = offset + n;
        }
        if (result == save_block_hash_failed) failed = true;
        if (result == save_block_verified || result == save_block_hash_failed) break;
    }
    log_info(L"PiecePartList save piece " + std::to_wstring(piece) + L"(" +
             std::to_wstring(std::min(lowest, reached) / 1024) + L"k-" + std::to_wstring(reached / 1024) + L"k)");
    if (failed) {
        piece_part_list_->drop_piece(piece);
        log_error(L"PiecePartList dropped hash_failed piece: #" + std::to_wstring(piece));
    }
    return !failed;
}

// --- The piece cache's copies -------------------------------------------------------

bool PieceManageData::keep_piece_part_copy(std::int32_t piece, std::uint32_t offset, const char* data,
                                           std::uint32_t length) {
    // Only a list in use keeps copies; until a file is skipped the files
    // hold every byte of a boundary piece.
    PiecePartList& list = *piece_part_list_;
    if (storage_.single_file || piece_part_path_.empty() || !list.in_use() || !list.contains(piece)) return true;
    const bool kept = save_piece_part_file(piece_part_path_, list, piece, data, offset, length);
    // The copy matters only for the bytes of a skipped file.
    return kept || (piece_states_[piece] & piece_fully_selected_bit) != 0;
}

bool PieceManageData::read_piece_part(std::int32_t piece, Core_Common::vector_buffer& out) {
    return piece_part_serves(piece) && read_piece_from_piece_part_file(*piece_part_list_, piece_part_path_, piece, out);
}

}  // namespace Core_BitTorrent
