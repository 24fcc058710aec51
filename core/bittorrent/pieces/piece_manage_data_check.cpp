// The checks of complete pieces that the piece manager hands to the
// PieceCheckWorker: pieces larger than one check chunk whose bytes lie in
// the files rather than in a cache entry. Read back whole on the window's
// thread, a piece of 1 GiB held the window for seconds and the process
// grew by the piece; on the worker it costs one chunk and no wait.
#include "core/bittorrent/pieces/piece_check_worker.h"
#include "core/bittorrent/pieces/piece_manage_callback.h"
#include "core/bittorrent/pieces/piece_manage_data.h"
#include "core/bittorrent/pieces/piece_part_list.h"

#include <algorithm>

namespace Core_BitTorrent {

bool PieceManageData::check_on_worker(std::int32_t piece) {
    if (checks_here || prepared <= 0 || !valid_piece(piece)) return false;
    const std::uint32_t size = piece_size(piece);
    if (size <= PieceCheckWorker::chunk_bytes) return false;
    // A cached copy is hashed where it lies (mostly hashed ahead already);
    // a piece the piece-part file keeps is read from there.
    if (piece_states[piece] & piece_cached_bit) return false;
    if (!storage.single_file && piece_part_list && piece_part_list->holds_piece(piece)) return false;
    if (checking_.count(piece) != 0) return true;
    const std::uint64_t serial = ++check_serial_;
    checking_[piece] = serial;
    PieceCheckWorker::job_t job;
    job.thread = &storage_thread;
    job.storage = &storage;
    job.offset = piece_offset(piece);
    job.size = size;
    job.slice_size = slice_size;
    job.checksums = blame.watching(piece);
    Core_Common::message_sender* sender = &check_sender_;
    job.done = [this, sender, piece, serial](piece_check_result_t result) {
        sender->post([this, piece, serial, result = std::move(result)] { on_worker_check(piece, serial, result); },
                     "PieceManageData::on_worker_check");
    };
    log_info(L"piece check on the worker: piece = " + std::to_wstring(piece) + L", size = " + std::to_wstring(size));
    PieceCheckWorker::instance().post(std::move(job));
    return true;
}

void PieceManageData::cancel_worker_checks() {
    if (checking_.empty()) return;
    PieceCheckWorker::instance().cancel(&storage);
    check_sender_.cancel_pending();
    checking_.clear();
}

void PieceManageData::on_worker_check(std::int32_t piece, std::uint64_t serial, const piece_check_result_t& result) {
    const auto it = checking_.find(piece);
    if (it == checking_.end() || it->second != serial) return;
    checking_.erase(it);
    const auto pending = std::find(verify_pending.begin(), verify_pending.end(), piece);
    if (pending == verify_pending.end()) return;  // the table was reset meanwhile
    verify_pending.erase(pending);
    piece_states[piece] &= static_cast<std::uint8_t>(~piece_verify_pending_bit);
    // Data lost meanwhile (a failed write, a reset) leaves nothing to finish.
    const PieceSliceManage* record = slice_record(piece);
    if (!record || !record->all_slices_have_data()) return;
    finish_piece(piece, apply_verdict(piece, result.read, result.digest.data(), result.checksums));
}

}  // namespace Core_BitTorrent
