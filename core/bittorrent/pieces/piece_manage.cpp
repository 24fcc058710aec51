#include "core/bittorrent/pieces/piece_manage.h"

#include "core/bittorrent/base/task_event_log.h"
#include "core/bittorrent/pieces/piece_cache_handler.h"
#include "core/bittorrent/pieces/piece_manage_callback.h"
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/bittorrent/storage/storage_callback.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "core/common/bencode.h"
#include "core/common/core_globals.h"
#include "core/common/disk_busy_detector.h"
#include "core/common/fatal_error.h"
#include "core/common/owner_thread_waits.h"
#include "core/common/string_utils.h"

#include <boost/bind/bind.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

namespace Core_BitTorrent {

PieceManage::PieceManage(StorageCallback* task, PieceManageCallback* callback, StorageThread& storage_thread,
                         PieceCacheHandler& cache)
    : callback_(callback), data_(std::make_unique<PieceManageData>(task, callback, storage_thread, cache)) {}

PieceManage::~PieceManage() {
    // A stop under way ends first, without telling anybody.
    stop_then_.clear();
    stop_last_work_ = nullptr;
    finish_stop_now();
    // Work queued by a run that never stopped (a start turned into a check)
    // would post through this object's senders.
    data_->end_queued_work();
    if (data_->prepare_count() > 0) Core_Common::crash(data_->prepare_count());
    data_->cancel_worker_checks();
    // The check works on the body, which goes with this object.
    hash_cancel_ = true;
    wait_hash_check();
}

void PieceManage::retire(PieceManage* manage) {
    PieceManageData& d = *manage->data_;
    if (!d.storage_worker_running()) {
        delete manage;
        return;
    }
    // A stop under way ends without telling anybody; its work goes on on
    // the storage thread.
    manage->stop_then_.clear();
    manage->stop_last_work_ = nullptr;
    manage->hand_over_stop();
    // Cached pieces go before the work is handed over: nothing of the task
    // may follow its last request on the storage thread.
    d.drop_cached_pieces();
    // From here the manager is the storage thread's (and a running check's
    // thread's) to let go, the last of them on this thread by a message: it
    // stays usable to the end here.
    const std::shared_ptr<PieceManage> keep(manage);
    const bool check_handed_over = manage->retire_hash_check(keep);
    d.retire_queued_work(keep);
    // The check the task went away in prepared the files; its thread ends
    // that prepare (end_check_in_background).
    if (!check_handed_over && d.prepare_count() > 0) Core_Common::crash(d.prepare_count());
    // The worker's checks count for nothing; the storage thread waits for
    // the one it is in (retire_queued_work).
    d.call_off_worker_checks();
    manage->hash_cancel_ = true;
    manage->hash_thread_.detach();
    manage->timer_.cancel();
    for (Core_Common::message_sender* sender :
         {&manage->finish_sender_, &manage->stop_sender_, &manage->write_out_sender_, &manage->look_sender_}) {
        sender->close();
    }
}

void piece_manage_retire_t::operator()(PieceManage* manage) const {
    if (manage) PieceManage::retire(manage);
}

bool PieceManage::has_piece_parts() const { return !data_->piece_part_list().is_empty(); }

bool PieceManage::only_source_of(std::int32_t piece, std::int32_t kind, std::uint32_t identity) const {
    const PieceSliceManage* record = data_->slice_record(piece);
    return record != nullptr && record->only_contributor(kind, identity);
}

CFileEntry* PieceManage::get_file(std::size_t index) const {
    return index < data_->storage().file_count() ? &data_->storage().file(index) : nullptr;
}

std::uint16_t PieceManage::get_availability(std::int32_t piece) const {
    return data_->availability_of(piece);
}

bool PieceManage::pick_block_for_peer(const BitField& have, std::int32_t current_piece,
                                      const is_slice_requested_p2sp_conv_func_type& skip, std::uint32_t source,
                                      std::int32_t& piece, std::uint32_t& offset, std::uint32_t& length) {
    PieceManageData& d = *data_;
    if (!d.pick_block(have, current_piece, skip, {source_kind_bt, source}, piece, offset, length)) return false;
    d.count_source_request(piece, source, source_kind_bt);
    return true;
}

bool PieceManage::pick_block_alone_for_peer(const BitField& have, std::int32_t current_piece, std::uint32_t source,
                                            std::int32_t& piece, std::uint32_t& offset, std::uint32_t& length) {
    PieceManageData& d = *data_;
    if (!d.pick_block_alone(have, current_piece, source_kind_bt, source, piece, offset, length)) return false;
    d.count_source_request(piece, source, source_kind_bt);
    return true;
}

bool PieceManage::save_block(std::uint32_t source, std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                             const char* data, std::int32_t rank, bool& still_requested) {
    PieceManageData& d = *data_;
    PiecePartList& list = d.piece_part_list();
    // The boundary copy must cover the block before it is stored (storing
    // marks the slice by it); when the block is not stored after all, the
    // list must not claim bytes that were never kept.
    const piece_part_record_t* record = d.piece_part_wanted(piece) ? list.find(piece) : nullptr;
    Core_Common::range_set_t held_before;
    if (record) {
        held_before = record->held;
        list.add_range(piece, d.piece_offset(piece) + offset, length);
    }
    const int result = d.save_block(source, piece, offset, length, data, rank, still_requested, true);
    if (result == save_block_unknown) d.discard_block(source, piece, offset, length);
    if (record && (result == save_block_unknown || result == save_block_not_requested ||
                   result == save_block_storage_failed)) {
        list.restore_held(piece, std::move(held_before));
    }
    if (result == save_block_hash_failed) {
        list.drop_piece(piece);
        return false;
    }
    return true;
}

bool PieceManage::load_torrent_pieces(const Core_Common::bencode_tree_t& torrent, bool rebuild,
                                      unsigned code_page, Storage* built) {
    PieceManageData& d = *data_;
    const auto fail = [&](int code) {
        if (callback_) callback_->on_task_event(code);
        return false;
    };
    if (rebuild && built) {
        d.storage().take_entries_of(*built);
    } else if (rebuild && !d.storage().load_from_torrent(torrent, code_page)) {
        return fail(0);
    }

    std::uint32_t piece_length = d.piece_length();
    std::uint64_t count = d.piece_count();
    const std::uint64_t total = d.storage().total_length();
    if (!status_loaded_) {
        std::int64_t length = 0;
        if (!torrent.get_int64("info-piece length", length)) return fail(2);
        if (length < 0 || !PieceManageData::usable_piece_length(total, static_cast<std::uint64_t>(length))) {
            return fail(2);
        }
        piece_length = static_cast<std::uint32_t>(length);
        count = total == 0 ? 1 : (total + piece_length - 1) / piece_length;
    }
    std::string hashes;
    if (!torrent.get_string("info-pieces", hashes)) return fail(1);
    // Checked before the table is sized: a hostile piece length must not
    // make a huge table for a torrent that is refused anyway.
    if (hashes.size() != count * 20) return fail(2);
    if (!status_loaded_) d.size_table(total, piece_length);

    d.set_piece_hashes(hashes.data(), hashes.size());
    if (rebuild) d.forget_presence();
    d.recount();
    d.rebuild_piece_part_list();
    d.apply_priorities();
    status_loaded_ = true;
    return true;
}

bool PieceManage::set_save_path(const std::wstring& path, const files_survey_t* survey) {
    Storage& storage = data_->storage();
    storage.set_save_path(path);
    if (survey && storage.survey_fits(*survey)) {
        storage.apply_survey(*survey);
        return true;
    }
    storage.decide_unfinished_suffixes();
    return false;
}

void PieceManage::set_file_priorities(std::uint32_t first, std::uint32_t last, std::int32_t priority) {
    PieceManageData& d = *data_;
    Storage& storage = d.storage();
    std::vector<std::int32_t> before(storage.file_count());
    for (std::size_t i = 0; i < storage.file_count(); ++i) before[i] = storage.file(i).priority();
    d.move_into_piece_part_file(priority);
    std::vector<std::size_t> reselected;
    for (std::uint32_t i = first; i <= last && i < storage.file_count(); ++i) {
        storage.set_file_priority(i, priority);
        if (before[i] == -1 && priority != -1) reselected.push_back(i);
    }
    d.restore_from_piece_part_file(reselected);
    d.rebuild_piece_part_list();
    d.apply_priorities();
}

void PieceManage::apply_file_changes(const files_survey_t* survey) {
    PieceManageData& d = *data_;
    std::vector<std::int32_t> changed;
    std::vector<std::int32_t> missing;
    d.storage().collect_changed_files(changed, missing, survey);
    const auto mark = [&d](const std::vector<std::int32_t>& files, std::uint8_t state) {
        for (std::int32_t file : files) {
            std::int32_t first = 0;
            std::int32_t end = 0;
            if (!d.file_pieces(std::size_t(file), first, end)) continue;
            for (std::int32_t piece = first; piece < end; ++piece) d.set_state(piece, state);
        }
    };
    mark(changed, piece_unchecked);
    mark(missing, piece_missing);
    d.recompute_present_bytes();
}

void PieceManage::mark_all_present() { data_->mark_all_present(); }

void PieceManage::reset_all_missing() {
    PieceManageData& d = *data_;
    d.forget_all_data();
    d.recount();
    d.apply_priorities();
}

void PieceManage::set_sequential_enabled(bool enabled) {
    PieceManageData& d = *data_;
    d.set_sequential_enabled(enabled);
    // Applying the priorities evaluates sequential mode again and
    // reshuffles the buckets.
    if (d.prepare_count() > 0) d.apply_priorities();
}

void PieceManage::set_piece_part_path(const std::wstring& path) { data_->set_piece_part_path(path); }

void PieceManage::set_piece_part_path_later(const std::wstring& path, std::function<void()> then) {
    data_->set_piece_part_path_later(path, std::move(then));
}

void PieceManage::set_piece_part_path_for_check(const std::wstring& path) {
    data_->set_piece_part_path_for_check(path);
}

void PieceManage::begin_prepare() {
    Storage& storage = data_->storage();
    storage.decide_unfinished_suffixes();
    storage.clear_file_errors();
    finish_cancel_ = false;
    files_finished_ = false;
}

void PieceManage::look_for_reference_copies() {
    PieceManageData& d = *data_;
    d.set_reference_copies_found(false);
    // Prepared, the piece manager is stopped before it goes, and the stop's
    // work follows this on the storage thread.
    if (!Core_Common::core_debug_enabled || d.prepare_count() <= 0) return;
    d.storage().run_file_work([this, paths = d.reference_copy_paths(), round = look_round_] {
        const bool found = PieceManageData::any_reference_copy(paths);
        look_sender_.post(
            [this, found, round] {
                if (round == look_round_) data_->set_reference_copies_found(found);
            },
            "PieceManage::reference_copies");
    });
}

bool PieceManage::prepare(bool tolerate_open_failures, const files_survey_t* survey) {
    PieceManageData& d = *data_;
    Storage& storage = d.storage();
    begin_prepare();
    // Complete files take their final names first; one that cannot (gone,
    // short, a link, its name taken by another file) is a fault like a file
    // that cannot be opened.
    disk_fault_t fault;
    const bool finished = storage.finish_all_files(&fault, survey);
    const bool opened = finished && storage.open_all_files(false, &fault);
    if (!opened && !tolerate_open_failures) {
        storage.close_all_files();
        report_files_start_fault(finished, fault);
        return false;
    }
    note_files_started(finished);
    start_timer();
    const bool run = d.begin_run();
    if (run) look_for_reference_copies();
    return run;
}

void PieceManage::prepare_in_background(std::shared_ptr<const files_survey_t> survey,
                                        std::function<void(bool prepared)> then, bool tolerate_open_failures) {
    begin_prepare();
    // The run begins, as after prepare, only once the files are started:
    // a start that fails leaves the piece manager as a failed prepare does.
    data_->storage().start_files_in_background(
        std::move(survey), &finish_cancel_, tolerate_open_failures,
        [this, then = std::move(then), tolerate_open_failures](bool finished, bool opened, const disk_fault_t& fault) {
            if (!opened && !tolerate_open_failures) {
                report_files_start_fault(finished, fault);
                then(false);
                return;
            }
            note_files_started(finished);
            start_timer();
            const bool run = data_->begin_run();
            if (run) look_for_reference_copies();
            then(run);
        });
}

void PieceManage::prepare_check_in_background(std::shared_ptr<const files_survey_t> survey,
                                              std::function<void(bool prepared)> then) {
    // The check counts as asked for from here: a cancel before its thread
    // starts ends it at its first piece.
    hash_cancel_ = false;
    keep_check_cancel_ = true;
    preparing_check_ = true;
    prepare_in_background(
        std::move(survey),
        [this, then = std::move(then)](bool prepared) {
            preparing_check_ = false;
            then(prepared);
        },
        true);
}

void PieceManage::start_timer() {
    timer_.set_timer(timer_interval_ms, true, timer_name, boost::bind(&PieceManage::on_timer, this));
}

void PieceManage::note_files_started(bool finished) {
    files_finished_ = finished && is_complete();
    if (files_finished_) finish_failed_ = false;
}

void PieceManage::report_files_start_fault(bool finished, const disk_fault_t& fault) {
    if (!finished) finish_failed_ = true;
    data_->report_disk_fault(fault);
}

struct PieceManage::stop_work_t {
    std::mutex lock;
    std::vector<PieceManageData::check_verdict_t> verdicts;
    std::atomic<bool> done{false};
};

void PieceManage::stop() {
    Core_Common::disk_busy_begin();
    begin_stop(nullptr, nullptr);
    finish_stop_now();
    Core_Common::disk_busy_end();
}

void PieceManage::begin_stop(std::function<void()> then, std::function<void()> last_work) {
    PieceManageData& d = *data_;
    if (then) stop_then_.push_back(std::move(then));
    if (last_work && !stop_last_work_) stop_last_work_ = std::move(last_work);
    if (stop_work_) return;
    // The outcome of a check's opens still out is dropped with them
    // (stop_opening_files): no check follows.
    preparing_check_ = false;
    keep_check_cancel_ = false;
    // A look at the files' lengths still out is answered for a run that
    // is over.
    ++look_round_;
    timer_look_out_ = false;
    // Finishing thousands of files is not waited for: what is left is
    // finished at the next start.
    finish_cancel_ = true;
    // The cached pieces go to the files, where the checks of the pieces
    // still waiting for a verdict read them after their writes.
    d.flush_cached_copies();
    d.drop_cached_pieces();
    post_stop_work();
}

void PieceManage::post_stop_work() {
    PieceManageData& d = *data_;
    auto work = std::make_shared<stop_work_t>();
    stop_work_ = work;
    std::function<void()> checks = d.checks_for_stop([work](PieceManageData::check_verdict_t verdict) {
        std::lock_guard<std::mutex> guard(work->lock);
        work->verdicts.push_back(std::move(verdict));
    });
    d.drop_queued_reads();
    d.storage().stop_opening_files();
    // After the task's writes, as work on its files; the message follows
    // once the work counts as performed, so the stop takes it with the rest.
    Core_Common::message_sender* sender = &stop_sender_;
    d.queue_file_work(
        [&storage = d.storage(), checks = std::move(checks)] {
            checks();
            storage.close_files_on_disk();
        },
        [this, sender, work] {
            sender->post([this, work] { on_stop_work_done(work); }, "PieceManage::stop_work_done");
            // Nothing of this object is touched afterwards.
            work->done = true;
            work->done.notify_all();
        });
}

void PieceManage::on_stop_work_done(const std::shared_ptr<stop_work_t>& work) {
    if (work == stop_work_) complete_stop();
}

void PieceManage::finish_stop_now() {
    while (stop_work_) {
        // The work is a queued write of the task until it is done; its
        // message is posted right after. Without a worker (the program's
        // end) it is done here.
        data_->finish_queued_work();
        if (!stop_work_->done) Core_Common::note_blocking_call("PieceManage::finish_stop_now");
        stop_work_->done.wait(false);
        stop_sender_.cancel_pending();
        complete_stop();
    }
}

void PieceManage::hand_over_stop() {
    if (!stop_work_) return;
    PieceManageData& d = *data_;
    // The writes of the cached pieces, the checks and the closing of the
    // files are done whether the task stays or not.
    d.keep_queued_work();
    // The storage thread's message finds no stop to complete.
    handed_stop_ = std::move(stop_work_);
    d.drain_completed_writes();
    // Queued behind the stop's work: the detail file is written once the
    // files are done, with the pieces its checks found good.
    if (stop_last_work_) std::exchange(stop_last_work_, nullptr)();
    handed_stop_.reset();
    d.drop_queued_reads();
    d.storage().forget_open_files();
    d.end_run();
    timer_.cancel();
    for (const std::function<void()>& then : std::exchange(stop_then_, {})) then();
}

void PieceManage::add_stop_verdicts(const PieceManageData& d, stop_work_t& work, Core_Common::xml_node_t& root) {
    std::vector<std::int32_t> good;
    {
        std::lock_guard<std::mutex> guard(work.lock);
        for (const PieceManageData::check_verdict_t& verdict : work.verdicts) {
            if (verdict.result.read && d.is_piece_hash(verdict.piece, verdict.result.digest.data())) {
                good.push_back(verdict.piece);
            }
        }
    }
    mark_verified_in_status(root, good);
}

void PieceManage::complete_stop() {
    PieceManageData& d = *data_;
    std::vector<PieceManageData::check_verdict_t> verdicts;
    {
        std::lock_guard<std::mutex> guard(stop_work_->lock);
        verdicts.swap(stop_work_->verdicts);
    }
    for (const PieceManageData::check_verdict_t& verdict : verdicts) d.take_check_verdict(verdict);
    // The checks were made on the storage thread, those of pieces the
    // piece-part file holds among them; a piece whose data came meanwhile
    // (its copy in the cache too) waits for the next round's, so none is
    // read or hashed here.
    d.begin_stop_checks();
    const std::size_t held = d.verify_pending_pieces();
    d.end_stop_checks();
    d.drain_completed_writes();
    // Work of the task that came up meanwhile (a file the counted pieces
    // completed, a save of the detail file, a piece to check) is followed by
    // another round.
    if (held != 0 || d.has_queued_writes() || d.worker_checks() != 0) {
        post_stop_work();
        return;
    }
    // The files are done: the owner's last work on them (the save of the
    // detail file) is queued now, while the run goes on, and done with
    // another round.
    if (stop_last_work_) {
        std::exchange(stop_last_work_, nullptr)();
        if (d.has_queued_writes()) {
            post_stop_work();
            return;
        }
    }
    d.cancel_queued_reads();
    d.storage().close_all_files();
    d.end_run();
    timer_.cancel();
    stop_work_.reset();
    for (const std::function<void()>& then : std::exchange(stop_then_, {})) then();
}

void PieceManage::write_out_cached_pieces(std::function<void()> then) {
    if (then) write_out_then_.push_back(std::move(then));
    if (write_out_under_way_) return;
    // A stop under way has written the cache out and takes no more blocks.
    if (data_->prepare_count() <= 0 || stopping()) {
        for (const std::function<void()>& next : std::exchange(write_out_then_, {})) next();
        return;
    }
    write_out_under_way_ = true;
    data_->flush_cached_copies();
    post_write_out_round();
}

void PieceManage::post_write_out_round() {
    PieceManageData& d = *data_;
    // After the writes just queued, as work on the files; the message
    // follows once the work counts as performed, so the round takes it with
    // the writes before it.
    Core_Common::message_sender* sender = &write_out_sender_;
    d.queue_file_work([] {},
                      [this, sender] {
                          sender->post([this] { on_write_out_round_done(); }, "PieceManage::write_out_round");
                      });
}

void PieceManage::on_write_out_round_done() {
    PieceManageData& d = *data_;
    // A stop begun meanwhile writes out the rest itself (its own rounds
    // would otherwise meet this one's).
    if (d.prepare_count() > 0 && !stopping()) {
        d.verify_pending_pieces();
        d.drain_completed_writes();
        // Blocks that came to the cache meanwhile (a copy already written
        // queues nothing) and writes queued since: another round waits
        // for them.
        d.flush_cached_copies();
        if (d.has_queued_writes()) {
            post_write_out_round();
            return;
        }
    }
    write_out_under_way_ = false;
    for (const std::function<void()>& then : std::exchange(write_out_then_, {})) then();
}

bool PieceManage::finish_files_on_disk(Storage& storage, disk_fault_t& fault, const std::atomic<bool>& cancel) {
    // Data that never reached the disk is no finished file.
    if (!storage.flush_all_files(&fault)) return false;
    if (!storage.finish_all_files(&fault, nullptr, &cancel)) return false;
    for (std::size_t i = 0; i < storage.file_count(); ++i) storage.file(i).make_read_only();
    return true;
}

bool PieceManage::apply_finish_result(bool finished, const disk_fault_t& fault) {
    PieceManageData& d = *data_;
    if (finished) {
        files_finished_ = is_complete();
        if (files_finished_) finish_failed_ = false;
        return files_finished_;
    }
    files_finished_ = false;
    // Called off by a stop: the next start finishes the rest.
    if (!fault.error) return false;
    finish_failed_ = true;
    finish_error_ = fault.error;
    if (StorageCallback* task = d.storage().task()) {
        task->event_log().add_event_param(event_finish_files_failed, L"ERROR_MSG",
                                          Core_Common::utf8_to_wide(fault.error.message()));
    }
    d.log_error(L"finishing the files failed (" + std::wstring(disk_fault_reason_text(fault.reason)) +
                L"): " + fault.path);
    d.report_disk_fault(fault);
    return false;
}

bool PieceManage::finish_files() {
    PieceManageData& d = *data_;
    d.wait_for_writes();
    d.drain_completed_writes();
    disk_fault_t fault;
    const bool finished = finish_files_on_disk(d.storage(), fault, finish_cancel_);
    return apply_finish_result(finished, fault);
}

void PieceManage::finish_files_in_background(std::function<void()> then) {
    Storage& storage = data_->storage();
    // Posted from the storage thread once the work is done; the sender
    // drops it when the piece manager goes first.
    storage.run_file_work([this, &storage, then = std::move(then)] {
        disk_fault_t fault;
        const bool finished = finish_files_on_disk(storage, fault, finish_cancel_);
        finish_sender_.post(
            [this, finished, fault, then] {
                if (apply_finish_result(finished, fault) && then) then();
            },
            "PieceManage::files_finished");
    });
}

bool PieceManage::files_in_place() const {
    if (!is_complete()) return false;
    // A stopped task that no fault stopped, and that never failed to
    // finish, shows what its pieces say once its files carry their final
    // names: a finish that failed in an earlier run of the program left
    // its file under the unfinished name (the detail file keeps that), and
    // the next start finishes it or tells why it cannot.
    if (data_->prepare_count() == 0 && !finish_failed_ && !data_->file_error()) return data_->storage().complete_files_final();
    return files_finished_;
}

void PieceManage::take_performed_writes() {
    PieceManageData& d = *data_;
    if (d.prepare_count() <= 0) {
        // A stopped task's work on its files (a survey before a start) is
        // taken as it is performed: nothing of it stays behind.
        d.drain_completed_writes();
        return;
    }
    // A stop checks its pending pieces on the storage thread.
    if (!stopping()) d.verify_pending_pieces();
    d.drain_completed_writes();
}

bool PieceManage::writes_settled() const {
    return data_->writes_settled();
}

void PieceManage::on_timer() {
    // Writes (or file work) the timer takes before the storage thread's own
    // notice runs leave that notice nothing to tell: the task hears of them
    // here instead, or a download whose last work the timer took would
    // never be declared complete.
    const bool performed = data_->prepare_count() > 0 && data_->has_completed_writes();
    take_performed_writes();
    if (performed) {
        if (StorageCallback* task = data_->storage().task()) task->on_writes_done();
    }
    if (watch_files_ && !timer_look_out_) {
        timer_look_out_ = true;
        look_at_files_on_disk(files_checked_per_round, [this](bool) { timer_look_out_ = false; });
    }
}

PieceManageData::files_look_t PieceManage::ask_files_look(std::size_t budget) {
    PieceManageData& d = *data_;
    PieceManageData::files_look_t look;
    const std::size_t count = d.storage().file_count();
    if (count == 0) return look;
    budget = std::min(budget, count);
    sweep_left_ -= std::min(sweep_left_, budget);
    for (std::size_t left = budget; left > 0;) {
        if (check_cursor_ >= count) check_cursor_ = 0;
        const std::size_t end = std::min(count, check_cursor_ + left);
        d.ask_lengths(check_cursor_, end, look);
        left -= end - check_cursor_;
        check_cursor_ = end;
    }
    return look;
}

bool PieceManage::check_files_on_disk(std::size_t budget) {
    PieceManageData::files_look_t look = ask_files_look(budget);
    data_->measure_lengths(look);
    return take_files_look(look);
}

void PieceManage::look_at_files_on_disk(std::size_t budget, std::function<void(bool damaged)> then) {
    auto look = std::make_shared<PieceManageData::files_look_t>(ask_files_look(budget));
    if (look->files.empty()) {
        then(false);
        return;
    }
    // Posted from the storage thread; the sender drops it when the piece
    // manager goes first.
    data_->storage().run_file_work(
        [this, look, round = look_round_, then = std::move(then)] {
            data_->measure_lengths(*look);
            look_sender_.post(
                [this, look, round, then] {
                    if (round != look_round_) return;
                    then(take_files_look(*look));
                },
                "PieceManage::files_looked_at");
        });
}

bool PieceManage::take_files_look(const PieceManageData::files_look_t& look) {
    PieceManageData& d = *data_;
    // Every damaged file among those looked at loses what is gone, not only
    // the one reported.
    disk_fault_t first_fault;
    if (!d.apply_lengths(look, first_fault)) return false;
    d.log_error(L"data file damaged (" + std::wstring(disk_fault_reason_text(first_fault.reason)) +
                L"): " + first_fault.path);
    d.report_disk_fault(first_fault);
    return true;
}

}  // namespace Core_BitTorrent
