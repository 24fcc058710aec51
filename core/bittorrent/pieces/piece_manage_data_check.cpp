// The checks of complete pieces that the piece manager hands to the
// PieceCheckWorker: every piece whose bytes lie in the files rather than
// whole in a cache entry, whatever its size, whether it was just downloaded
// or is about to be uploaded unchecked. Read back on the window's thread, a
// piece held the window for as long as the disk took (seconds for a piece of
// 1 GiB, which also grew the process by the piece; with the cache off, every
// piece); on the worker it costs one chunk and no wait. A downloaded piece
// held whole in a cache entry is hashed on the worker too, where its block
// lies: hashed on the window's thread, its SHA-1 was a third of that
// thread's time at full speed (the worker hashing ahead rarely got to a
// piece before its last block came).
#include "core/bittorrent/pieces/piece_cache_handler.h"
#include "core/bittorrent/pieces/piece_check_worker.h"
#include "core/bittorrent/pieces/piece_manage_callback.h"
#include "core/bittorrent/pieces/piece_manage_data.h"
#include "core/bittorrent/pieces/piece_part_file.h"
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/bittorrent/storage/storage_callback.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "core/common/core_globals.h"

#include <algorithm>
#include <memory>

namespace Core_BitTorrent {

namespace {

// While debugging: the piece's comparison with its reference copies, made
// chunk by chunk on the worker.
struct reference_check_t {
    std::vector<PieceManageData::reference_span_t> spans;
    bool usable = true;
    std::vector<std::uint32_t> differing;
};

}  // namespace

bool PieceManageData::check_on_worker(std::int32_t piece, bool held_whole_too) {
    if (checks_here_ || prepared_ <= 0 || !valid_piece(piece)) return false;
    if (checking_.count(piece) != 0) return true;
    if (piece_states_[piece] & piece_cached_bit) {
        // A copy held whole is hashed where it lies, on the worker; one that
        // cannot hand its block on whole (slices of trailing padding count
        // as in the files) has the rest read on the storage thread.
        if (!part_only_in_files(piece)) {
            return held_whole_too && (post_cached_check(piece) || post_parts_check(piece));
        }
        // Part of it went to the files before (an earlier entry evicted):
        // the rest follows it there rather than the window's thread reading
        // that part back into the entry, and the piece is checked from the
        // files once its writes are done, counted at once when it passes. A
        // copy that could not all be written out is checked from the entry
        // and the files together.
        bool final_write_queued = false;
        if (!cache_.flush_piece(*this, piece, false, final_write_queued)) return post_parts_check(piece);
        cache_.drop_piece(*this, piece);
        if (storage_thread_.has_queued_write(&storage_, piece)) return true;
    }
    post_worker_check(piece);
    return true;
}

bool PieceManageData::piece_part_serves(std::int32_t piece) const {
    // As the cache reads a piece: from the piece-part file when that keeps
    // all of it (in a slot of its own), the bytes of a skipped file being
    // nowhere else.
    return !storage_.single_file() && !piece_part_path_.empty() && piece_part_list_ &&
           piece_part_list_->holds_piece(piece) && piece_part_list_->has_slot(piece);
}

bool PieceManageData::part_only_in_files(std::int32_t piece) const {
    const PieceSliceManage* record = slice_record(piece);
    if (!record) return false;
    std::vector<slice_range_t> written;
    record->written_ranges(written);
    // Slices of trailing padding are marked written without being fetched;
    // they hold no bytes of the files.
    const std::uint64_t start = piece_offset(piece);
    return std::any_of(written.begin(), written.end(), [&](const slice_range_t& r) {
        std::uint64_t padding_offset = 0;
        std::uint32_t padding_length = 0;
        return !(storage_.find_padding_in_range(start + r.offset, r.length, padding_offset, padding_length) &&
                 padding_offset == start + r.offset && padding_length == r.length);
    });
}

bool PieceManageData::check_upload_on_worker(std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                                             std::int32_t rank) {
    if (checks_here_ || prepared_ <= 0 || !valid_piece(piece)) return false;
    if (checking_.count(piece) == 0) {
        if (piece_states_[piece] & piece_cached_bit) {
            // A present piece's entry holds all of it: the copy is hashed
            // first, on the worker; when a complete download's copy fails,
            // the files alone are checked then (on_upload_check).
            if (!post_parts_check(piece)) return false;
            copy_checks_.insert(piece);
        } else {
            post_worker_check(piece);
        }
    }
    reads_after_check_[piece].push_back({offset, length, rank});
    return true;
}

PieceCheckWorker::job_t PieceManageData::check_job(std::int32_t piece, const verdict_sink_t& sink) {
    const std::uint32_t size = piece_size(piece);
    const std::uint64_t serial = ++check_serial_;
    checking_[piece] = serial;
    PieceCheckWorker::job_t job;
    job.thread = &storage_thread_;
    job.storage = &storage_;
    job.offset = piece_offset(piece);
    job.size = size;
    job.slice_size = slice_size;
    job.checksums = blame_.watching(piece);
    if (piece_part_serves(piece)) {
        job.piece_part =
            std::make_shared<const piece_part_view_t>(piece_part_view(*piece_part_list_, piece_part_path_));
        job.piece = piece;
    }
    std::shared_ptr<reference_check_t> reference;
    if (Core_Common::core_debug_enabled) {
        reference = std::make_shared<reference_check_t>();
        reference->spans = reference_spans(piece);
        job.inspect = [reference](std::uint32_t at, const char* data, std::uint32_t n) {
            if (reference->usable) reference->usable = differing_steps(reference->spans, at, data, n, reference->differing);
        };
    }
    job.done = [sink, piece, serial, reference](piece_check_result_t result) {
        check_verdict_t verdict{piece, serial, std::move(result), {}};
        if (reference && reference->usable) {
            verdict.differing = std::make_shared<const std::vector<std::uint32_t>>(std::move(reference->differing));
        }
        sink(std::move(verdict));
    };
    return job;
}

void PieceManageData::log_check_from_files(std::int32_t piece) const {
    log_info(L"piece check on the worker: piece = " + std::to_wstring(piece) +
             L", size = " + std::to_wstring(piece_size(piece)));
}

PieceManageData::verdict_sink_t PieceManageData::verdict_message() {
    Core_Common::message_sender* sender = &check_sender_;
    return [this, sender](check_verdict_t verdict) {
        sender->post([this, verdict = std::move(verdict)] { take_check_verdict(verdict); },
                     "PieceManageData::on_worker_check");
    };
}

void PieceManageData::post_worker_check(std::int32_t piece) {
    log_check_from_files(piece);
    PieceCheckWorker::job_t job = check_job(piece, verdict_message());
    if (job.piece_part) {
        // The piece-part file is written on the storage thread: the check
        // reads it there, after the copies queued before it. A verdict that
        // no longer counts (its check forgotten) is ignored by its serial.
        queue_file_work([job = std::move(job)] { PieceCheckWorker::run_here(job); }, nullptr);
        return;
    }
    PieceCheckWorker::instance().post(std::move(job));
}

bool PieceManageData::post_cached_check(std::int32_t piece) {
    Core_Common::shared_bytes bytes;
    std::shared_ptr<piece_hash_progress_t> ahead;
    if (!cache_.share_piece(*this, piece, bytes, ahead)) return false;
    PieceCheckWorker::job_t job = check_job(piece, verdict_message());
    // Its bytes are in memory: nothing of the piece-part file is read.
    job.piece_part.reset();
    job.bytes = std::move(bytes);
    job.ahead = std::move(ahead);
    if (static_cast<std::size_t>(piece) < hash_manage_.size()) job.expected = hash_manage_.hash(piece).bytes;
    PieceCheckWorker::instance().post(std::move(job));
    return true;
}

bool PieceManageData::copy_check(std::int32_t piece, const verdict_sink_t& sink, copy_check_t& check) {
    Core_Common::shared_bytes bytes;
    if (!cache_.share_piece_parts(*this, piece, bytes, check.in_files)) return false;
    check.job = check_job(piece, sink);
    // The bytes the copy lacks come from where the cache would have read
    // them: the piece-part file when it keeps the piece, else the files
    // with the task's queued writes laid over them.
    check.kept = std::move(check.job.piece_part);
    check.job.piece_part.reset();
    check.job.bytes = std::move(bytes);
    return true;
}

void PieceManageData::run_copy_check(copy_check_t& check) {
    PieceCheckWorker::job_t& job = check.job;
    auto whole = std::make_shared<std::vector<char>>(job.bytes.data(), job.bytes.data() + job.bytes.size());
    job.bytes.release();
    Core_Common::vector_buffer piece_part;
    bool read = !check.kept || (read_piece_from_piece_part_file(*check.kept, job.piece, piece_part) &&
                                piece_part.size() >= whole->size());
    for (const slice_range_t& r : check.in_files) {
        if (!read || std::uint64_t{r.offset} + r.length > whole->size()) {
            read = false;
            break;
        }
        char* out = whole->data() + r.offset;
        bool all_skipped = false;
        if (check.kept) {
            std::copy_n(piece_part.data() + r.offset, r.length, out);
        } else {
            read = job.thread->read_through_writes(*job.storage, job.offset + r.offset, r.length, out, false,
                                                   all_skipped);
        }
    }
    if (!read) {
        job.done(piece_check_result_t{});
        return;
    }
    job.bytes = Core_Common::shared_bytes(whole, whole->data(), whole->size());
    PieceCheckWorker::run_here(job);
}

bool PieceManageData::post_parts_check(std::int32_t piece) {
    copy_check_t check;
    if (!copy_check(piece, verdict_message(), check)) return false;
    if (check.in_files.empty()) {
        // All of it is in the copy (a present piece's entry): nothing to read.
        PieceCheckWorker::instance().post(std::move(check.job));
        return true;
    }
    queue_file_work([check = std::move(check)]() mutable { run_copy_check(check); }, nullptr);
    return true;
}

void PieceManageData::cancel_worker_checks() {
    if (checking_.empty()) return;
    PieceCheckWorker::instance().cancel(&storage_);
    forget_worker_checks();
}

void PieceManageData::call_off_worker_checks() {
    if (checking_.empty()) return;
    PieceCheckWorker::instance().call_off(&storage_);
    forget_worker_checks();
}

void PieceManageData::forget_worker_checks() {
    check_sender_.cancel_pending();
    checking_.clear();
    copy_checks_.clear();
    // Reads waiting for a verdict that will not come are refused, after
    // whatever called this is done with the table.
    for (auto& [piece, reads] : reads_after_check_) {
        check_sender_.post(
            [this, piece = piece, reads = std::move(reads)] {
                for (const waiting_read_t& r : reads) answer_read(piece, r, false);
            },
            "PieceManageData::refuse_reads");
    }
    reads_after_check_.clear();
}

std::function<void()> PieceManageData::checks_for_stop(const verdict_sink_t& sink) {
    forget_worker_checks();
    std::vector<PieceCheckWorker::job_t> jobs;
    std::vector<copy_check_t> copies;
    for (const std::int32_t piece : verify_pending_) {
        const PieceSliceManage* record = slice_record(piece);
        if (!record || !record->all_slices_have_data()) continue;
        if (piece_states_[piece] & piece_cached_bit) {
            // A copy that came while the task stops is hashed there too, the
            // bytes it lacks read there; it goes to the files only once it
            // passed.
            copy_check_t check;
            if (copy_check(piece, sink, check)) {
                copies.push_back(std::move(check));
                continue;
            }
            // A copy the cache cannot share follows its bytes to the files,
            // where its check reads it after its writes.
            bool final_write_queued = false;
            cache_.flush_piece(*this, piece, false, final_write_queued);
            cache_.drop_piece(*this, piece);
        }
        log_check_from_files(piece);
        jobs.push_back(check_job(piece, sink));
    }
    Storage* layout = &storage_;
    return [layout, jobs = std::move(jobs), copies = std::move(copies)]() mutable {
        // The worker lets go of the layout first; what it was checking is
        // checked here again.
        PieceCheckWorker::instance().cancel(layout);
        for (copy_check_t& check : copies) run_copy_check(check);
        for (const PieceCheckWorker::job_t& job : jobs) PieceCheckWorker::run_here(job);
    };
}

void PieceManageData::take_check_verdict(const check_verdict_t& verdict) {
    on_worker_check(verdict.piece, verdict.serial, verdict.result, verdict.differing.get());
}

void PieceManageData::on_worker_check(std::int32_t piece, std::uint64_t serial, const piece_check_result_t& result,
                                      const std::vector<std::uint32_t>* differing) {
    const auto it = checking_.find(piece);
    if (it == checking_.end() || it->second != serial) return;
    checking_.erase(it);
    const bool claim = piece == claim_checking_;
    if (claim) claim_checking_ = -1;
    const bool of_copy = copy_checks_.erase(piece) != 0;
    // Told before the verdict, as a check here tells it.
    if (differing) log_reference_comparison(piece, *differing);
    const auto waiting = reads_after_check_.find(piece);
    if (waiting != reads_after_check_.end()) {
        std::vector<waiting_read_t> reads = std::move(waiting->second);
        reads_after_check_.erase(waiting);
        on_upload_check(piece, result, std::move(reads), of_copy);
        // The pass over the detail file's claims may have waited for it.
        pace_claim_checks();
        return;
    }
    if (claim) {
        on_claim_check(piece, result);
        return;
    }
    const auto pending = std::find(verify_pending_.begin(), verify_pending_.end(), piece);
    if (pending == verify_pending_.end()) return;  // the table was reset meanwhile
    // A piece checked in its cache entry that went to the files meanwhile
    // (evicted, or written out) is counted once its writes are done, never
    // before: it waits for them and is checked again then.
    if (storage_thread_.has_queued_write(&storage_, piece)) return;
    verify_pending_.erase(pending);
    piece_states_[piece] &= static_cast<std::uint8_t>(~piece_verify_pending_bit);
    // Data lost meanwhile (a failed write, a reset) leaves nothing to finish.
    const PieceSliceManage* record = slice_record(piece);
    if (!record || !record->all_slices_have_data()) return;
    finish_piece(piece, apply_verdict(piece, result.read, result.digest.data(), result.checksums));
}

void PieceManageData::on_upload_check(std::int32_t piece, const piece_check_result_t& result,
                                      std::vector<waiting_read_t> reads, bool of_copy) {
    // Still unchecked: nothing decided the piece meanwhile.
    if (state_of(piece) == piece_unchecked) {
        const bool was_complete = selection_permille() == 1000;
        apply_verdict(piece, result.read, result.digest.data(), result.checksums);
        if (state_of(piece) != piece_verified && of_copy && was_complete) {
            // The cached copy may be what is bad: the files alone are
            // checked, the reads waiting for that verdict.
            bool final_write_queued = false;
            cache_.flush_piece(*this, piece, false, final_write_queued);
            cache_.drop_piece(*this, piece);
            set_state(piece, piece_unchecked);
            post_worker_check(piece);
            reads_after_check_[piece] = std::move(reads);
            return;
        }
        if (state_of(piece) != piece_verified) drop_bad_present_piece(piece);
    }
    for (const waiting_read_t& r : reads) answer_read(piece, r, true);
}

void PieceManageData::answer_read(std::int32_t piece, const waiting_read_t& read, bool may_serve) {
    boost::shared_ptr<Core_Common::vector_buffer> data;
    const std::uint8_t s = piece_states_[piece];
    if (may_serve && piece_state_of(s) == piece_verified && (s & piece_fully_selected_bit)) {
        if (!cache_.read(*this, piece, read.offset, read.length, read.rank, true, data)) {
            report_file_error();
        } else if (!data) {
            return;  // queued: the storage thread hands it to the peers
        }
    }
    if (StorageCallback* task = storage_.task()) task->on_block_read(piece, read.offset, read.length, data);
}

}  // namespace Core_BitTorrent
