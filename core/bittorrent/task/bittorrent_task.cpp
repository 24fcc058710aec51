#include "core/bittorrent/task/bittorrent_task.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/storage/finished_file_mover.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "core/bittorrent/task/task_p2sp_client_handler.h"
#include "core/bittorrent/task/task_peer_pool_handler.h"
#include "core/bittorrent/task/task_torrent_fetch_handler.h"
#include "core/bittorrent/task/task_tracker_handler.h"
#include "core/bittorrent/task/task_web_seed_handler.h"
#include "core/common/core_globals.h"
#include "core/common/fatal_error.h"
#include "core/common/path.h"
#include "core/common/xml_node.h"
#include "core/common/file_system.h"
#include "core/common/string_utils.h"
#include "core/common/system_errors.h"
#include "core/common/time_helpers.h"

#include <boost/bind/bind.hpp>

namespace Core_BitTorrent {

BitTorrentTask::BitTorrentTask(StorageThread& storage_thread, PieceCacheHandler& cache) {
    peer_pool_ = TaskPeerPoolHandler::create(*this);
    piece_manage_.reset(new PieceManage(this, this, storage_thread, cache));
    tracker_ = TaskTrackerHandler::create(*this);
    web_seeds_ = TaskWebSeedHandler::create(*this);
    p2sp_client_ = TaskP2SPClientHandler::create(*this);
    mover_ = std::make_unique<FinishedFileMover>(this);
}

BitTorrentTask::~BitTorrentTask() {
    if (own_state() != task_state_stop) Core_Common::crash(own_state());
    // Nothing posted may run against the parts while they go.
    sender_.cancel_pending();
    cancel_files_survey();
    // Work of its files still queued on the storage thread (a survey, a
    // start's opens, the opens for a change of its file priorities) goes
    // with the piece manager (piece_manage_retire_t); the work under way
    // touches nothing of the task but the layout, which it keeps.
}

const Storage& BitTorrentTask::storage() const { return piece_manage_->storage(); }

// --- PieceManageCallback -------------------------------------------------------

void BitTorrentTask::on_me_have_piece(std::int32_t piece, bool fully_selected) {
    if (peer_pool_) peer_pool_->announce_have(piece, fully_selected);
    playable_dirty_ = true;
    post_completion_when_done();
}

void BitTorrentTask::post_completion_when_done() {
    // Pieces verified while writes of others were still on their way are
    // counted (with their files' completion) once those writes are taken:
    // the download finishes after the last of them.
    if (own_state() == task_state_run && !completion_posted_ && piece_manage_->is_complete() && !metadata_.empty() &&
        piece_manage_->writes_settled()) {
        // Complete only with every file on disk at its full size: the
        // message looks at every file first (on_internal_event).
        piece_manage_->restart_files_sweep();
        completion_posted_ = true;
        sender_.post(boost::bind(&BitTorrentTask::on_internal_event, this, internal_event_download_finished),
                     "on_me_have_piece");
    }
}

void BitTorrentTask::on_piece_failed(std::int32_t piece) {
    if (peer_pool_) {
        peer_pool_->run_counters().error_bytes += piece_manage_->piece_size(piece);
        peer_pool_->request_piece_from_idle_peers(piece);
    }
    playable_dirty_ = true;
}

void BitTorrentTask::on_claim_failed(std::int32_t piece) {
    if (peer_pool_) peer_pool_->request_piece_from_idle_peers(static_cast<std::uint32_t>(piece));
    playable_dirty_ = true;
}

void BitTorrentTask::on_sender_blamed(std::int32_t piece, std::uint32_t serial) {
    if (peer_pool_) peer_pool_->blame_sender(piece, serial);
}

void BitTorrentTask::on_piece_verdict(std::int32_t piece, const piece_verdict_t& verdict) {
    if (peer_pool_) peer_pool_->on_piece_verdict(piece, verdict);
}

void BitTorrentTask::on_data_discarded(std::int32_t piece, std::int32_t slice, std::uint32_t length,
                                       std::uint32_t source) {
    if (peer_pool_) peer_pool_->run_counters().discard_bytes += length;
    debug_warning(L"downloaded data discard: " + std::to_wstring(length / 1024) + L" KB, slice: " +
                  std::to_wstring(piece) + L"-" + std::to_wstring(slice) + L", peer_log_id: " +
                  std::to_wstring(source));
}

void BitTorrentTask::on_task_event(int code) {
    add_event(event_torrent_load_failed);
    switch (code) {
        case 0: error_code_ = task_error_layout; break;
        case 1: error_code_ = task_error_no_pieces; break;
        default: error_code_ = task_error_piece_length; break;
    }
}

void BitTorrentTask::on_progress_changed() {
    notify_owner(task_notify_piece_manager);
    // The last claim of the detail file checked may be what completes it.
    post_completion_when_done();
}

void BitTorrentTask::on_file_error(const disk_fault_t& fault) {
    if (!fault.error) return;
    PieceManage& pieces = *piece_manage_;
    // A start cleared the current fault: what comes now opens a new batch.
    if (!last_disk_fault_.error) fault_batch_.clear();
    const std::wstring message = Core_Common::utf8_to_wide(fault.error.message());
    // The save of the task's state failing while a fault stops it (on the
    // same full disk) is part of that fault, no file of the download: only
    // logged. The save at a stop of the user's own is told like any fault.
    const bool detail_save_after_fault = last_disk_fault_.error && fault.path == detail_file_path_;
    switch (detail_save_after_fault ? DiskFaultBatch::fault_after_report : fault_batch_.add(fault)) {
        case DiskFaultBatch::fault_opens_batch: break;
        // Another file of the work under way when the first failed (the
        // same disk refusing the rest of thousands of renames): counted
        // into the one report the user gets.
        case DiskFaultBatch::fault_counted:
        case DiskFaultBatch::fault_repeated: return;
        // The user was told: work queued after the report is part of that
        // fault and only logged.
        case DiskFaultBatch::fault_after_report:
            debug_error(L"disk fault after the stop: " + std::wstring(disk_fault_reason_text(fault.reason)) + L", " +
                        fault.path + L", msg = " + message);
            return;
    }
    last_disk_fault_ = fault;
    pieces.set_file_error(fault.error);
    // The event names the file below the save folder when it is one of
    // the task's files, else the folder itself.
    std::wstring file_name = fault.path;
    Storage& files = pieces.storage();
    for (std::size_t i = 0; i < files.file_count(); ++i) {
        const CFileEntry& entry = files.file(i);
        if (Core_Common::path_native_string(Core_Common::to_path(entry.disk_path())) == fault.path ||
            Core_Common::path_native_string(Core_Common::to_path(entry.full_path())) == fault.path)
            file_name = entry.relative_path();
    }
    debug_error(L"disk fault, the task stops: " + std::wstring(disk_fault_reason_text(fault.reason)) + L", " +
                fault.path + L", msg = " + message);
    events_.add_event_param2(event_file_error_stop, L"FILE_NAME", file_name, L"ERROR_MSG", message);
    // What is on disk is not what the task last saw: the next start checks
    // it before it downloads.
    check_after_fault_ = true;
    // A running task hears of the batch once its disk work is done (see
    // tell_fault_batch): the files that work fails on meanwhile (blocks
    // still arriving, files they complete) count into the report. Arranged
    // before the stop is asked for, so that with no work queued the owner
    // hears of the fault before the stop's end. A start, a check or a save
    // reports its work's faults at once, gathered (more_files).
    const bool running = own_state() == task_state_run;
    if (running) pieces.after_queued_work([this, round = fault_batch_.round()] { tell_fault_batch(round, 0); });
    // Whatever the task was doing (starting, running, finishing), it stops.
    clear_request_queue();
    queue_state(task_state_stop);
    post_task_state_change_request();
    if (!running) tell_fault_batch(fault_batch_.round(), fault_report_waits);
}

void BitTorrentTask::tell_fault_batch(std::uint64_t round, int waits) {
    if (round != fault_batch_.round()) return;
    // Work queued since (blocks that arrived before the stop, files they
    // completed) meets the same disk: the report waits for it, a bounded
    // number of times should the work never end.
    PieceManage& pieces = *piece_manage_;
    if (waits < fault_report_waits && pieces.has_queued_writes()) {
        pieces.after_queued_work([this, round, waits] { tell_fault_batch(round, waits + 1); });
        return;
    }
    disk_fault_t report;
    if (!fault_batch_.take_report(report)) return;
    if (report.more_files != 0) {
        debug_error(L"disk fault told once for " + std::to_wstring(report.more_files + 1) + L" files: " +
                    std::wstring(disk_fault_reason_text(report.reason)) + L", first " + report.path);
    }
    if (Core_Common::is_disk_full_error(report.error)) notify_owner(task_notify_disk_full);
    notify_owner_fault(report);
}

void BitTorrentTask::on_file_event(const std::vector<std::int32_t>& files) {
    if (p2sp_client_) {
        const std::vector<std::int32_t> copy = files;
        sender_.post(
            [this, copy] {
                if (p2sp_client_) p2sp_client_->stop_file_sources(copy);
            },
            "stop_file_sources");
        p2sp_client_->schedule_reconnect();
    }
    const Storage& layout = storage();
    for (std::int32_t index : files) {
        if (index >= 0 && std::size_t(index) < layout.file_count()) {
            add_event_param(event_file_completed, L"FILE_NAME", layout.file(index).relative_path());
        }
    }
    notify_owner(task_notify_file);
}

void BitTorrentTask::on_hash_check_finished() {
    sender_.post(boost::bind(&BitTorrentTask::on_internal_event, this, internal_event_hash_finished),
                 "on_hash_check_finished");
}

// --- StorageCallback -------------------------------------------------------------

void BitTorrentTask::on_file_info_changed() { file_info_changed_ = true; }

void BitTorrentTask::on_block_read(std::int32_t piece, std::uint32_t begin, std::uint32_t length,
                                   const boost::shared_ptr<Core_Common::vector_buffer>& data) {
    if (peer_pool_) peer_pool_->on_block_read(piece, begin, length, data);
}

void BitTorrentTask::on_writes_done() {
    piece_manage_->take_performed_writes();
    post_completion_when_done();
}

void BitTorrentTask::set_finish_error(const boost::system::error_code& error) {
    piece_manage_->set_finish_error(error);
}

void BitTorrentTask::create_torrent_fetch() {
    if (!torrent_fetch_) torrent_fetch_ = TaskTorrentFetchHandler::create(*this);
}

void BitTorrentTask::remove_torrent_fetch() { torrent_fetch_.reset(); }

// --- Queries ----------------------------------------------------------------------

std::uint32_t BitTorrentTask::elapsed_seconds() const {
    if (own_state() == task_state_stop) return totals_.run_seconds;
    if (!run_watch_.is_started()) return 0;
    return static_cast<std::uint32_t>(run_watch_.elapsed_seconds());
}

std::uint32_t BitTorrentTask::elapsed_download_seconds() const {
    if (own_state() == task_state_stop || piece_manage_->is_complete()) return totals_.run_download_seconds;
    return elapsed_seconds();
}

bool BitTorrentTask::is_super_seeding() const {
    return options_.enable_super_seeding && piece_manage_->torrent_permille() == 1000;
}

bool BitTorrentTask::is_restricted() const {
    return Core_Common::core_globals.language == L"zh_CN" && (service_restricted_ || owner_restricted_);
}

bool BitTorrentTask::has_playable_file() const {
    if (!playable_dirty_) return playable_;
    playable_dirty_ = false;
    playable_ = false;
    const Storage& layout = storage();
    for (std::size_t i = 0; i < layout.file_count(); ++i) {
        const CFileEntry& entry = layout.file(i);
        if (entry.priority() == -1) continue;
        const std::wstring ext = Core_Common::to_lower_copy(Core_Common::path_extension(entry.relative_path()));
        if (ext.size() < 2 || ext[0] != L'.') continue;
        const bool complete = entry.progress_percent() == 100;
        if (ext == L".swf") {
            if (complete) playable_ = true;
            break;
        }
        if (Core_Common::file_type_from_extension(ext) == Core_Common::file_type_video &&
            (complete || piece_manage_->preview_percent(i) == 100)) {
            playable_ = true;
        }
    }
    return playable_;
}

bool BitTorrentTask::check_running() const { return piece_manage_->hash_running() || life_.check_look_out(); }

std::int32_t BitTorrentTask::availability_percent() const {
    if (availability_known_ && availability_watch_.elapsed_milliseconds() < availability_cache_ms) {
        return availability_;
    }
    availability_ = check_running() ? 0 : piece_manage_->availability_percent();
    availability_watch_.reset();
    availability_known_ = true;
    return availability_;
}

std::uint64_t BitTorrentTask::pending_write_mib() const {
    return piece_manage_->queued_write_bytes() / 1048576;
}

bool BitTorrentTask::cache_over_limit() {
    const std::int32_t stop_mib = global_options().disk.write_stop_mib;
    if (stop_mib == 0) return false;
    if (pending_write_mib() < std::uint64_t(std::max(stop_mib, 0))) return false;
    if (!throttled_) debug_info(L"cache size in flushing > 50MB, stop requsting slices.");
    throttled_ = true;
    return true;
}

bool BitTorrentTask::cache_below_resume() {
    const std::int32_t resume_mib = global_options().disk.write_resume_mib;
    if (resume_mib == 0) return true;
    if (pending_write_mib() >= std::uint64_t(std::max(resume_mib, 0))) return false;
    if (throttled_) debug_info(L"cache size in flushing < 10MB, resume requsting slices.");
    throttled_ = false;
    return true;
}

void BitTorrentTask::apply_rate_limits() {
    if (!peer_pool_) return;
    if (options_.task_spec_config) {
        peer_pool_->set_wire_group_limits(options_.upload_rate_max, options_.download_rate_max);
    } else {
        peer_pool_->set_wire_group_limits(static_cast<std::uint32_t>(std::max(global_options().bt.upload_rate_max, 0)),
                                          0);
    }
}

void BitTorrentTask::switch_off_private_options() {
    options_.peer_info_exchange_enabled = false;
    options_.enable_dht_always = false;
    options_.enable_http_ftp = false;
    options_.enable_emule = false;
    options_.enable_anonymous = false;
}

void BitTorrentTask::clear_all_files() {
    Storage& layout = piece_manage_->storage();
    // Replacing the files is disk work under each file's lock, which a
    // transfer may hold: it follows the task's queued writes on the storage
    // thread rather than hold the window's thread.
    layout.run_file_work([&layout] {
        for (std::size_t i = 0; i < layout.file_count(); ++i) layout.file(i).clear_data();
    });
    // The table goes with the data: no piece is claimed over zeroed files,
    // here or in the detail file (a whole check running owns the table
    // until its end, and reads the zeroed files).
    if (piece_manage_->hash_running()) return;
    piece_manage_->reset_all_missing();
    task_detail_file_save();
}

void BitTorrentTask::mark_data_complete() {
    skip_existing_file_check_ = true;
    piece_manage_->mark_all_present();
    piece_manage_->recompute_present_bytes();
    if (piece_manage_->is_complete() && !metadata_.empty()) finish_date_ = Core_Common::local_now();
}

void BitTorrentTask::check_files_when_stopped(const files_survey_t* survey) {
    if (own_state() != task_state_stop) return;
    Storage& layout = piece_manage_->storage();
    if (layout.downloaded_file_missing(survey)) {
        debug_info(L"Some file are lost.");
    } else if (layout.files_changed_on_disk(survey)) {
        hash_pending_ = true;
        debug_info(L"Some file are changed, hash check is scheduled after download finished.");
        add_event(event_files_changed);
    }
    piece_manage_->apply_file_changes(survey);
}

std::wstring BitTorrentTask::piece_part_path() const {
    Core_Common::path_t path = Core_Common::path_join(Core_Common::path_join(save_folder_, save_name_), save_name_);
    return Core_Common::path_native_string(path) + piece_part_suffix;
}

}  // namespace Core_BitTorrent
