#include "core/bittorrent/files/file_handle_pool.h"
#include "core/bittorrent/pieces/piece_cache_handler.h"
#include "core/bittorrent/pieces/piece_manage_data.h"
#include "core/bittorrent/pieces/piece_part_file.h"
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/bittorrent/storage/storage.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "core/common/file_t.h"
#include "core/common/path.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <set>

namespace Core_BitTorrent {

namespace {

// The range as the files hold it once the writes queued before are done, a
// skipped file's part read from its file on disk all the same: a file just
// skipped still holds what it was given until then (the copy of a boundary
// piece made at the skip reads it after the skip took effect).
bool read_with_skipped_files(StorageThread& thread, Storage& layout, std::uint64_t offset, std::uint32_t length,
                             char* out) {
    bool all_skipped = false;
    if (!thread.read_through_writes(layout, offset, length, out, false, all_skipped)) return false;
    std::uint64_t position = 0;
    for (const file_span_t& span : layout.map_range(offset, length)) {
        const CFileEntry& entry = layout.file(span.file_index);
        bool skipped = false;
        std::wstring path;
        {
            const auto guard = entry.hold();
            skipped = entry.is_skipped();
            path = entry.disk_path();
        }
        // Padding after the file reads as zeros.
        if (skipped && span.offset < entry.size()) {
            const auto n = static_cast<std::uint32_t>(std::min(span.length, entry.size() - span.offset));
            try {
                Core_Common::file_t file;
                const int error = FileHandlePool::instance().run_with_descriptors(
                    [&] { return file.open_or_error(Core_Common::to_path(path), true, false); });
                if (error != 0) return false;
                file.read_at(span.offset, out + position, n, false);
            } catch (const std::exception&) {
                return false;
            }
        }
        position += span.length;
    }
    return true;
}

}  // namespace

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
    // A read of the piece-part file still out would bring back what is gone.
    ++piece_part_load_round_;
    piece_part_load_out_ = false;
    piece_part_read_by_check_ = false;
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
        // Present: verified, or a detail file's claim still to be checked
        // (its check drops the piece from the list when it fails).
        if (piece_state_is_have(piece_states_[record.piece])) {
            list.add_range(record.piece, start, record.piece_size);
            continue;
        }
        const PieceSliceManage* slices = slice_record(record.piece);
        if (!slices) continue;
        for (std::uint32_t i = 0; i < slices->slice_count(); ++i) {
            if (!PieceSliceManage::has_data(slices->state_of(i))) continue;
            list.add_range(record.piece, start + slices->slice_offset(i), slices->slice_length(i));
        }
    }
}

// --- Moving data between the files and the piece-part file -------------------------

void PieceManageData::set_piece_part_path(const std::wstring& path) {
    ++piece_part_load_round_;
    piece_part_load_out_ = false;
    piece_part_read_by_check_ = false;
    rebuild_piece_part_list();
    PiecePartList& list = *piece_part_list_;
    if (!storage_.single_file() && !list.records().empty()) {
        std::uint32_t length = 0;
        const bool loaded = load_piece_part_file(path, length, list);
        take_piece_part_file(loaded, length);
    }
    piece_part_path_ = path;
}

void PieceManageData::set_piece_part_path_later(const std::wstring& path, std::function<void()> then) {
    const std::uint64_t round = ++piece_part_load_round_;
    piece_part_read_by_check_ = false;
    rebuild_piece_part_list();
    piece_part_path_ = path;
    if (storage_.single_file() || piece_part_list_->records().empty()) {
        if (then) then();
        return;
    }
    // Read into a list of its own there; this list takes its records from
    // the message, as set_piece_part_path takes them from the file.
    Core_Common::message_sender* sender = &piece_part_sender_;
    queue_file_work(
        [this, sender, path, round, then = std::move(then), piece_length = piece_length_, pieces = piece_count()] {
            auto read = std::make_shared<PiecePartList>();
            read->set_layout(piece_length, pieces);
            std::uint32_t length = 0;
            const bool loaded = load_piece_part_file(path, length, *read);
            sender->post(
                [this, read, loaded, length, round, then] {
                    // A later setting of the path, or the table laid out
                    // afresh, makes this read stale.
                    if (round != piece_part_load_round_) return;
                    piece_part_load_out_ = false;
                    rebuild_piece_part_list();
                    if (!storage_.single_file() && !piece_part_list_->records().empty()) {
                        piece_part_list_->load_records(read->records());
                        take_piece_part_file(loaded, length);
                    }
                    if (then) then();
                },
                "PieceManageData::piece_part_file_read");
        },
        nullptr);
    piece_part_load_out_ = true;
}

void PieceManageData::set_piece_part_path_for_check(const std::wstring& path) {
    ++piece_part_load_round_;
    rebuild_piece_part_list();
    piece_part_path_ = path;
    piece_part_load_out_ = false;
    piece_part_read_by_check_ = !storage_.single_file() && !piece_part_list_->records().empty();
}

void PieceManageData::read_piece_part_file_for_check() {
    if (piece_part_read_by_check_) set_piece_part_path(piece_part_path_);
}

void PieceManageData::settle_piece_part_load() {
    // A save planned against a list whose file is still being read would lay
    // the file out afresh and lose what it holds. Only a block or a skip in
    // the first moments of a start comes here: the file is read now, as a
    // start used to, and the read still out counts for nothing.
    if (piece_part_load_out_ || piece_part_read_by_check_) set_piece_part_path(piece_part_path_);
}

void PieceManageData::take_piece_part_file(bool loaded, std::uint32_t length) {
    PiecePartList& list = *piece_part_list_;
    if (loaded && length == piece_length_) {
        // The file may describe an older layout: keep what still is a
        // boundary piece.
        rebuild_piece_part_list();
    } else {
        reset_piece_part_list();
        fill_piece_part_list();
    }
    list.keep_ranges_inside_pieces();
}

void PieceManageData::refresh_piece_part_list() {
    rebuild_piece_part_list();
    PiecePartList& list = *piece_part_list_;
    if (storage_.single_file() || list.records().empty()) return;
    // A list not in use found no piece-part file when its path was set:
    // it is filled from the pieces' own data, as it was then.
    if (!list.in_use()) {
        reset_piece_part_list();
        fill_piece_part_list();
    }
    list.keep_ranges_inside_pieces();
}

void PieceManageData::move_into_piece_part_file(std::int32_t new_priority) {
    PiecePartList& list = *piece_part_list_;
    if (prepared_ <= 0 || new_priority != -1) return;
    settle_piece_part_load();
    if (list.in_use() || list.records().empty()) return;
    refresh_piece_part_list();
    list.put_in_use();
    for (const piece_part_record_t& record : std::vector<piece_part_record_t>(list.records())) {
        if (state_of(record.piece) != piece_verified) continue;
        // A piece in the cache is copied from there; the others are read
        // from the files on the storage thread.
        Core_Common::shared_bytes bytes;
        if (piece_states_[record.piece] & piece_cached_bit) {
            boost::shared_ptr<Core_Common::vector_buffer> data;
            if (!cache_.read(*this, record.piece, 0, record.piece_size, 0, false, data) || !data) break;
            bytes = Core_Common::shared_bytes::copy_of(data->data(), data->size());
        }
        list.add_range(record.piece, piece_offset(record.piece), record.piece_size);
        piece_part_save_t save;
        if (!plan_piece_part_save(piece_part_path_, list, record.piece, 0, record.piece_size, save)) break;
        queue_piece_part_save(std::move(save), std::move(bytes), false);
    }
}

void PieceManageData::queue_piece_part_save(piece_part_save_t save, Core_Common::shared_bytes bytes,
                                            bool lose_on_failure) {
    const auto shared = std::make_shared<const piece_part_save_t>(std::move(save));
    Core_Common::message_sender* sender = &piece_part_sender_;
    Storage* layout = &storage_;
    StorageThread* thread = &storage_thread_;
    queue_file_work(
        [this, sender, layout, thread, shared, bytes, lose_on_failure, offset = piece_offset(shared->piece)] {
            const piece_part_save_t& save = *shared;
            Core_Common::vector_buffer read;
            const char* data = bytes.data();
            bool written = true;
            if (save.piece != -1 && save.length != 0 && bytes.size() != save.length) {
                read.assign(save.length, '\0');
                written = read_with_skipped_files(*thread, *layout, offset + save.offset, save.length, read.data());
                data = read.data();
            }
            bool matched = true;
            if (written) written = write_piece_part_save(save, data, matched) == piece_part_written;
            if (written && matched) return;
            sender->post([this, shared, written, matched,
                          lose_on_failure] { on_piece_part_saved(*shared, written, matched, lose_on_failure); },
                         "PieceManageData::piece_part_saved");
        },
        nullptr);
}

void PieceManageData::on_piece_part_saved(const piece_part_save_t& save, bool written, bool matched,
                                          bool lose_on_failure) {
    PiecePartList& list = *piece_part_list_;
    if (!matched) take_piece_part_afresh(list, save);
    if (written || !valid_piece(save.piece)) return;
    log_error(L"PiecePartList could not keep piece #" + std::to_wstring(save.piece));
    // The file may lack the bytes: the list no longer says it holds them.
    list.drop_piece(save.piece);
    if (lose_on_failure && prepared_ > 0 && !(piece_states_[save.piece] & piece_fully_selected_bit) &&
        state_of(save.piece) != piece_missing) {
        lose_piece(save.piece);
    }
}

void PieceManageData::restore_from_piece_part_file(const std::vector<std::size_t>& reselected_files) {
    if (prepared_ <= 0) return;
    if (!reselected_files.empty()) settle_piece_part_load();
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
    refresh_piece_part_list();
    if (piece_part_path_.empty() || piece_part_list_->records().empty()) return;
    piece_part_list_->put_in_use();
    // Read on the storage thread, after the copies queued before; stored
    // here, as received blocks, once the bytes are back.
    const auto view = std::make_shared<const piece_part_view_t>(piece_part_view(*piece_part_list_, piece_part_path_));
    Core_Common::message_sender* sender = &piece_part_sender_;
    for (const std::int32_t piece : restore) {
        queue_file_work(
            [this, sender, view, piece] {
                auto data = std::make_shared<Core_Common::vector_buffer>();
                if (!read_piece_from_piece_part_file(*view, piece, *data)) return;
                sender->post([this, piece, data] { save_piece_from_piece_part_file(piece, *data); },
                             "PieceManageData::piece_part_restored");
            },
            nullptr);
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
    // The piece is checked on the worker; a verdict that comes later drops
    // a bad piece from the list as one found here.
    const piece_verdict_callback_t later = [this, piece](int result) {
        if (result == save_block_hash_failed) drop_bad_piece_part(piece);
    };
    bool failed = false;
    std::uint32_t lowest = size;
    std::uint32_t reached = 0;
    for (std::uint32_t offset = 0; offset < size; offset += step) {
        const std::uint32_t n = std::min(step, size - offset);
        if (!mark_range_requested(piece, offset, n, true)) continue;
        bool still_requested = false;
        const int result = save_block(static_cast<std::uint32_t>(-1), piece, offset, n, data.data() + offset, 0,
                                      still_requested, false, later);
        if (result == save_block_stored || result == save_block_verified || result == save_block_verify_later) {
            lowest = std::min(lowest, offset);
            reached = offset + n;
        }
        if (result == save_block_hash_failed) failed = true;
        if (result == save_block_verified || result == save_block_hash_failed) break;
    }
    log_info(L"PiecePartList save piece " + std::to_wstring(piece) + L"(" +
             std::to_wstring(std::min(lowest, reached) / 1024) + L"k-" + std::to_wstring(reached / 1024) + L"k)");
    if (failed) drop_bad_piece_part(piece);
    return !failed;
}

void PieceManageData::drop_bad_piece_part(std::int32_t piece) {
    piece_part_list_->drop_piece(piece);
    log_error(L"PiecePartList dropped hash_failed piece: #" + std::to_wstring(piece));
}

// --- The piece cache's copies -------------------------------------------------------

bool PieceManageData::keep_piece_part_copy(std::int32_t piece, std::uint32_t offset,
                                           const Core_Common::shared_bytes& bytes) {
    // Only a list in use keeps copies; until a file is skipped the files
    // hold every byte of a boundary piece.
    PiecePartList& list = *piece_part_list_;
    if (storage_.single_file() || piece_part_path_.empty()) return true;
    settle_piece_part_load();
    if (!list.in_use() || !list.contains(piece)) return true;
    piece_part_save_t save;
    if (!plan_piece_part_save(piece_part_path_, list, piece, offset, static_cast<std::uint32_t>(bytes.size()),
                              save)) {
        // The copy matters only for the bytes of a skipped file.
        return (piece_states_[piece] & piece_fully_selected_bit) != 0;
    }
    queue_piece_part_save(std::move(save), bytes, true);
    return true;
}

bool PieceManageData::read_piece_part(std::int32_t piece, Core_Common::vector_buffer& out) {
    return piece_part_serves(piece) && read_piece_from_piece_part_file(*piece_part_list_, piece_part_path_, piece, out);
}

}  // namespace Core_BitTorrent
