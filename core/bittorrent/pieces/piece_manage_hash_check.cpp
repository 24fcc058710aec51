// The whole-torrent hash check of a piece manager: every piece is read from
// the files, verified against the torrent's SHA-1 values and given its state
// anew. Boundary pieces (shared by two files) are repaired from the
// piece-part file when the files' bytes are bad, and the piece-part file
// from the files when its copy is bad or missing. Every file's digest is
// computed on the way and kept only when every piece verified.
//
// The check runs on its own thread while the task is hashing (no peers, no
// piece cache, no storage thread touch the table meanwhile); reads and
// writes go straight to the files. Its debug lines and notices reach the
// task on the GUI thread as messages.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/base/task_event_log.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/pieces/piece_manage_callback.h"
#include "core/bittorrent/pieces/piece_part_file.h"
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/bittorrent/storage/storage_callback.h"
#include "core/common/digest.h"
#include "core/common/file_system.h"
#include "core/common/owner_thread_waits.h"
#include "core/common/crash_guard.h"
#include "core/common/parallel_digest.h"
#include "core/common/path.h"
#include "core/common/sampled_file_digest.h"
#include "core/common/thread_helper.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace Core_BitTorrent {

namespace {

using file_digest_t = std::array<std::uint8_t, 20>;

// Bytes of pieces read ahead and hashed together.
constexpr std::uint64_t hash_batch_bytes = 33554432;
constexpr const char* hash_digest_thread_name = "HashCheck_Digest";

// The running digest of the file the check is in, finished into the file's
// slot once the file's last byte went through.
class file_digests_t {
public:
    explicit file_digests_t(std::size_t files) : digests(files) {}

    // The piece's bytes (stream offset `start`), file by file.
    void feed(const Storage& storage, std::uint64_t start, const char* data, std::uint32_t size) {
        std::uint64_t position = 0;
        for (const file_span_t& span : storage.map_range(start, size)) {
            const CFileEntry& entry = storage.file(span.file_index);
            const char* bytes = data + position;
            position += span.length;
            if (span.offset >= entry.size()) continue;  // padding after the file
            const auto n = static_cast<std::size_t>(std::min(span.length, entry.size() - span.offset));
            if (!running_ || running_file_ != span.file_index) {
                running_ = std::make_unique<Core_Common::sampled_file_digest>(entry.size());
                running_file_ = span.file_index;
            }
            running_->update(bytes, n);
            if (span.offset + n != entry.size()) continue;
            // A digest that did not see the whole file stays zero.
            if (running_->position == entry.size()) running_->digest.final(digests[span.file_index].data());
            running_.reset();
        }
    }

    std::vector<file_digest_t> digests;

private:
    std::unique_ptr<Core_Common::sampled_file_digest> running_;
    std::int32_t running_file_ = -1;
};

}  // namespace

bool PieceManage::start_hash_check() {
    PieceManageData& d = *data_;
    if (hash_running_) return false;
    // An ended check's thread may still be on its way out.
    wait_hash_check();
    // The whole check decides every piece: single ones on the worker end.
    d.call_off_worker_checks();
    // The check opens what it reads itself.
    d.storage().cancel_next_batch();
    // Set here rather than on the thread: a cancel right after the start
    // must not be lost, and the task sees the check running at once.
    // A cancel asked while the check's files were opened stands.
    if (!std::exchange(keep_check_cancel_, false)) hash_cancel_ = false;
    hash_completed_ = false;
    hash_running_ = true;
    {
        std::lock_guard<std::mutex> guard(hash_end_lock_);
        hash_body_active_ = true;
        hash_end_handed_over_ = false;
        hash_end_save_.reset();
    }
    const Core_Common::thread_helper::thread_priority_enum priority = global_options().hash_check_below_normal
                                                                          ? Core_Common::thread_helper::below_normal
                                                                          : Core_Common::thread_helper::normal;
    hash_thread_.start([this] { hash_check_body(); }, hash_thread_name, priority);
    return true;
}

void PieceManage::wait_hash_check() {
    if (hash_thread_.is_current_thread()) return;
    if (hash_thread_.is_started()) Core_Common::note_blocking_call("PieceManage::wait_hash_check");
    hash_thread_.join();
}

void PieceManage::hash_check_body() {
    hash_running_ = true;
    hash_completed_ = run_hash_check();
    end_hash_check_body();
}

void PieceManage::end_hash_check_body() {
    PieceManageData& d = *data_;
    std::shared_ptr<PieceManage> keep;
    std::unique_ptr<detail_save_t> save;
    {
        // The task hands the check's end over (or goes) under this lock, so
        // either it is told here or this thread does what it handed over.
        std::lock_guard<std::mutex> guard(hash_end_lock_);
        save = std::move(hash_end_save_);
        if (!save) {
            hash_body_active_ = false;
            keep = std::move(hash_keep_);
            if (!hash_end_handed_over_ && !keep && callback_) callback_->on_hash_check_finished();
            hash_running_ = false;
        }
    }
    std::vector<std::function<void()>> last_work;
    if (save) {
        // As the stop that follows a check would: the files the check opened
        // closed, then the table as the check leaves it saved, the check's
        // prepare over. Still in the check for retire meanwhile, which hands
        // this thread the manager instead of reading the table.
        fill_bitfield_status(*save->status);
        d.end_run();
        last_work.push_back([&storage = d.storage()] { storage.close_files_on_disk(); });
        last_work.push_back(
            detail_file_work(std::move(save->root), save->file_list, std::move(save->path), std::move(save->look_first)));
        std::lock_guard<std::mutex> guard(hash_end_lock_);
        hash_body_active_ = false;
        keep = std::move(hash_keep_);
        hash_running_ = false;
        for (std::function<void()>& then : std::exchange(hash_end_then_, {})) last_work.push_back(std::move(then));
        if (!keep) {
            // Queued under the lock: what queue_after_task_work is asked
            // from here on goes behind it.
            for (std::function<void()>& work : last_work) d.queue_lasting_work(std::move(work));
            return;
        }
    }
    // The task is gone: the storage thread does the work and then lets go
    // of the manager, on the window's thread.
    if (keep) d.retire_after_work(std::move(last_work), std::move(keep));
}

bool PieceManage::end_check_in_background(detail_save_t save) {
    std::lock_guard<std::mutex> guard(hash_end_lock_);
    if (!hash_body_active_) return false;
    hash_end_save_ = std::make_unique<detail_save_t>(std::move(save));
    hash_end_handed_over_ = true;
    hash_cancel_ = true;
    return true;
}

bool PieceManage::queue_after_task_work(std::function<void()> work) {
    PieceManageData& d = *data_;
    if (!d.storage_worker_running()) return false;
    std::lock_guard<std::mutex> guard(hash_end_lock_);
    if (hash_body_active_ && hash_end_handed_over_) {
        hash_end_then_.push_back(std::move(work));
        return true;
    }
    d.queue_lasting_work(std::move(work));
    return true;
}

bool PieceManage::retire_hash_check(const std::shared_ptr<PieceManage>& keep) {
    std::lock_guard<std::mutex> guard(hash_end_lock_);
    if (!hash_body_active_) return false;
    hash_keep_ = keep;
    // The check's thread retires the task when it ends.
    data_->expect_retire_after_work();
    return hash_end_handed_over_;
}

bool PieceManage::run_hash_check() {
    PieceManageData& d = *data_;
    Storage& storage = d.storage();
    PiecePartList& list = d.piece_part_list();
    const auto log = [&storage](int code, std::wstring text) {
        storage.report([&storage, code, text = std::move(text)] {
            TaskEventLog& events = storage.task()->event_log();
            if (code == event_debug_warning) {
                events.debug_warning(text);
            } else {
                events.debug_info(text);
            }
        });
    };

    // The piece-part file is read here, not on the window's thread, and
    // before anything of the table changes, as it was read when its path
    // was set.
    d.read_piece_part_file_for_check();
    // Partially received data counts as missing afterwards.
    d.forget_partial_pieces();
    hash_progress_ = 0;
    recovered_bytes_ = 0;
    dropped_bytes_ = 0;

    const std::wstring path = d.piece_part_path();
    const bool copy_usable =
        !storage.single_file() && !path.empty() && Core_Common::is_regular_file(Core_Common::to_path(path));
    const std::uint32_t count = d.piece_count();
    // Pieces are read in order a batch at a time, the batch is hashed on
    // several threads, and then its pieces are taken in order exactly as
    // one by one: states, logs, repairs and file digests keep their order.
    const unsigned threads = Core_Common::digest_thread_count();
    const std::uint32_t batch = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
        hash_batch_bytes / std::max<std::uint32_t>(d.piece_length(), 1), 1, std::uint64_t{threads} * 4));
    struct piece_read_t {
        Core_Common::vector_buffer buffer;
        Core_Common::vector_buffer copy;
        bool copy_read = false;
        bool copy_matches = false;
        bool read = false;
        bool all_skipped = false;
        std::size_t job = 0;  // its digest in the batch's jobs, when read
    };
    // One batch's pieces as read and their digests.
    struct batch_t {
        std::vector<piece_read_t> reads;
        std::vector<Core_Common::sha1_job_t> jobs;
        std::uint32_t first = 0;
        std::uint32_t n = 0;
    };
    file_digests_t files(storage.file_count());
    bool cancelled = false;
    bool files_incomplete = false;

    // Reads the pieces from `first` on into the batch; a cancel stops it
    // before the next piece (the pieces read so far are still taken).
    const auto read_batch = [&](batch_t& b, std::uint32_t first) {
        b.first = first;
        b.n = std::min(batch, count - first);
        b.reads.resize(std::max<std::size_t>(b.reads.size(), b.n));
        b.jobs.clear();
        for (std::uint32_t k = 0; k < b.n; ++k) {
            const auto piece = static_cast<std::int32_t>(first + k);
            hash_progress_ = static_cast<std::uint32_t>((std::uint64_t{first + k} + 1) * 1000 / count);
            if (hash_cancel_) {
                cancelled = true;
                b.n = k;
                break;
            }
            piece_read_t& r = b.reads[k];
            const std::uint32_t size = d.piece_size(piece);
            if (r.buffer.size() < size) r.buffer.resize(size);
            // The piece-part copy first: the files' read leaves the bytes of
            // skipped files as they are, so the copy supplies those.
            r.copy_read = false;
            r.copy_matches = false;
            if (copy_usable && list.holds_piece(piece) && list.has_slot(piece) &&
                read_piece_from_piece_part_file(list, path, piece, r.copy) && r.copy.size() >= size) {
                r.copy_read = true;
                std::uint8_t copy_digest[20];
                Core_Common::sha1_digest(r.copy.data(), size, copy_digest, false);
                r.copy_matches = d.is_piece_hash(piece, copy_digest);
                std::memcpy(r.buffer.data(), r.copy.data(), size);
            }
            r.read = storage.read_range(r.buffer.data(), d.piece_offset(piece), size, false, r.all_skipped);
            if (r.read && !r.all_skipped) {
                r.job = b.jobs.size();
                b.jobs.push_back({r.buffer.data(), size, {}});
            }
        }
    };

    // The next batch is read while this one is hashed, unless repairs from
    // the piece-part file may change what the next batch reads.
    const bool read_ahead = !copy_usable;
    batch_t batches[2];
    read_batch(batches[0], 0);
    for (int current = 0; batches[current].n > 0; current = 1 - current) {
        batch_t& b = batches[current];
        batch_t& next = batches[1 - current];
        next.n = 0;
        const std::uint32_t after = b.first + b.n;
        if (read_ahead) {
            std::thread hasher([&b, threads] {
                Core_Common::thread_helper::set_current_thread_name(hash_digest_thread_name);
                Core_Common::run_guarded(
                    [&b, threads] { Core_Common::sha1_digests_parallel(b.jobs, threads, hash_digest_thread_name); });
            });
            if (!cancelled && after < count) read_batch(next, after);
            hasher.join();
        } else {
            Core_Common::sha1_digests_parallel(b.jobs, threads, hash_digest_thread_name);
        }

        for (std::uint32_t k = 0; k < b.n; ++k) {
            const auto piece = static_cast<std::int32_t>(b.first + k);
            piece_read_t& r = b.reads[k];
            const std::uint32_t size = d.piece_size(piece);
            const std::uint64_t start = d.piece_offset(piece);
            if (r.all_skipped) {
                // Nothing of it is wanted: its state stays, but the files are
                // not all checked.
                files_incomplete = true;
                d.refile(piece);
                continue;
            }

            const bool was_present = d.is_present(piece);
            bool good = r.read && d.is_piece_hash(piece, b.jobs[r.job].digest);
            // Bad or unreadable in the files (a file missing or cut short) but
            // whole in the piece-part file: the files get the good copy back,
            // rather than losing the only good copy with the piece.
            if (!good && r.copy_matches && storage.write_range(r.copy.data(), start, size, false)) {
                std::memcpy(r.buffer.data(), r.copy.data(), size);
                good = true;
                log(event_debug_info, L"recovery data from piece_part ok: piece = " + std::to_wstring(piece));
            }

            if (good) {
                if (!was_present) {
                    recovered_bytes_ += size;
                    log(event_debug_warning,
                        L"recovered piece: #" + std::to_wstring(piece) + L", size = " + std::to_wstring(size));
                }
                d.set_state(piece, piece_verified);
                if (list.contains(piece)) {
                    if (!r.copy_read) {
                        // The piece-part file lacks the piece (or could not
                        // give it back): it gets the verified bytes.
                        list.add_range(piece, start, size);
                        if (save_piece_part_file(path, list, piece, r.buffer.data(), 0, size)) {
                            log(event_debug_info, L"copy data to piece_part ok: piece = " + std::to_wstring(piece));
                        }
                    } else if (!r.copy_matches) {
                        if (save_piece_part_file(path, list, piece, r.buffer.data(), 0, size)) {
                            log(event_debug_info,
                                L"recovery data to piece_part ok: piece = " + std::to_wstring(piece));
                        }
                    }
                }
                if (!files_incomplete) files.feed(storage, start, r.buffer.data(), size);
            } else {
                files_incomplete = true;
                if (was_present) {
                    dropped_bytes_ += size;
                    log(event_debug_warning,
                        L"drop failed piece: #" + std::to_wstring(piece) + L", size = " + std::to_wstring(size));
                }
                d.set_state(piece, piece_missing);
                if (list.holds_piece(piece)) {
                    list.drop_piece(piece);
                    save_piece_part_file(path, list, -1, nullptr, 0, 0);
                }
            }
            d.refile(piece);
        }
        if (!read_ahead && !cancelled && after < count) read_batch(next, after);
    }

    if (!cancelled && !files_incomplete) {
        for (std::size_t f = 0; f < storage.file_count(); ++f) storage.file(f).set_file_hash(files.digests[f]);
        storage.report([&storage] { storage.task()->on_file_info_changed(); });
    }

    d.shuffle_buckets();
    d.recount();
    d.rebuild_piece_part_list();
    d.recompute_present_bytes();
    // What cannot be finished now is reported by the start that follows.
    storage.finish_all_files();
    return !cancelled;
}

bool PieceManage::has_file_digests() const {
    const Storage& storage = data_->storage();
    for (std::size_t i = 0; i < storage.file_count(); ++i) {
        const CFileEntry& entry = storage.file(i);
        if (entry.size() == 0) continue;
        if (std::any_of(entry.file_hash().begin(), entry.file_hash().end(), [](std::uint8_t b) { return b != 0; })) {
            return true;
        }
    }
    return false;
}

}  // namespace Core_BitTorrent
