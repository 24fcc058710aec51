// The task's state machine: the request queue, the handshake with the owner
// and the six actions between STOP and RUN, HASH and MOVE, and the handling
// of the task's internal events.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/protocol/dhe_info_hash_table.h"
#include "core/bittorrent/storage/finished_file_mover.h"
#include "core/bittorrent/storage/storage.h"
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/task/bittorrent_task_map.h"
#include "core/bittorrent/task/task_load_ahead.h"
#include "core/bittorrent/task/task_p2sp_client_handler.h"
#include "core/bittorrent/task/task_peer_pool_handler.h"
#include "core/bittorrent/task/task_torrent_fetch_handler.h"
#include "core/bittorrent/task/task_tracker_handler.h"
#include "core/bittorrent/task/task_web_seed_handler.h"
#include "core/common/core_globals.h"
#include "core/common/display_format.h"
#include "core/common/string_utils.h"
#include "core/common/system_errors.h"
#include "core/common/system_info.h"
#include "core/common/time_helpers.h"

#include <boost/bind/bind.hpp>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace Core_BitTorrent {

std::wstring BitTorrentTask::state_name(int state) {
    switch (state) {
        case task_state_stop: return L"[STOP]";
        case task_state_run: return L"[RUN]";
        case task_state_hash: return L"[HASH]";
        case task_state_move: return L"[MOVE]";
        default: return L"";
    }
}

std::wstring BitTorrentTask::queue_text() const {
    std::wstring text;
    for (int target : request_queue_) text += state_name(target);
    return text;
}

void BitTorrentTask::clear_request_queue() {
    // A RUN waiting for its survey goes with the queue.
    if (request_waits_for_survey_) cancel_files_survey();
    // No request runs before a stop or a start under way is complete.
    change_requested_ = stopping() || starting_files();
    request_queue_.clear();
    on_state_action_done();
}

void BitTorrentTask::task_state_change_request() {
    if (request_queue_.empty()) return;
    if (change_requested_) {
        debug_info(L"BitTorrent Task task_state_change_request but already requested: " + state_name(own_state()) +
                   L" -> " + queue_text());
        return;
    }
    change_requested_ = true;
    // A RUN queued without a start's survey in hand (after a check or a
    // move, say) has its files looked at on the storage thread before it is
    // asked for: the start then opens them there too. So has a check of the
    // data (HASH), which opens them there as well. Nothing else runs
    // meanwhile; a stop calls the request off (cancel_files_survey).
    const int target = request_queue_.front();
    if (own_state() == task_state_stop && (target == task_state_run || target == task_state_hash) && !torrent_fetch_ &&
        !start_survey_ && !survey_out_ &&
        hand_over_start_look(
            [this, target] {
                request_waits_for_survey_ = false;
                if (own_state() == task_state_stop && !request_queue_.empty() && request_queue_.front() == target)
                    run_next_state_action();
            },
            target == task_state_run)) {
        request_waits_for_survey_ = true;
        return;
    }
    run_next_state_action();
}

void BitTorrentTask::post_task_state_change_request() {
    sender_.post(boost::bind(&BitTorrentTask::task_state_change_request, this));
}

void BitTorrentTask::task_state_move_on() {
    // Nothing is admitted before a stop or a start under way is complete:
    // its end asks for the step then.
    if (!TaskLifeMachine::transition(life_.state(), task_life_event_enum::move_on).accepted) return;
    // Nor while the files of a stopped task are prepared for a change of
    // its file priorities: the step is taken once the change is applied.
    if (change_files_out_) {
        move_on_after_change_ = true;
        return;
    }
    // Nor before the files of a stopped task that were opened for a change
    // of its file priorities are closed again: the step is taken then.
    if (piece_manage_->stopping()) {
        life_event(task_life_event_enum::files_still_closing);
        return;
    }
    change_requested_ = false;
    // Moved on without waiting for the request's survey: the survey is of
    // no use any more.
    if (request_waits_for_survey_) cancel_files_survey();
    debug_info(L"BitTorrent Task State Move On. Action: " + state_name(own_state()) + L" -> " + queue_text());
    if (request_queue_.empty()) return;
    const int target = request_queue_.front();
    request_queue_.erase(request_queue_.begin());
    switch (target) {
        case task_state_stop: life_event(task_life_event_enum::target_stop); return;
        case task_state_run: life_event(task_life_event_enum::target_run); return;
        case task_state_hash: life_event(task_life_event_enum::target_hash); return;
        case task_state_move: life_event(task_life_event_enum::target_move); return;
        default:
            // Not a state: dropped, and the step is over.
            carry_out(task_life_action_enum::finish_step);
            return;
    }
}

task_run_state_enum BitTorrentTask::own_state() const {
    switch (life_.state()) {
        case task_life_enum::running:
        case task_life_enum::stopping: return task_state_run;
        case task_life_enum::check_looking:
        case task_life_enum::checking:
        case task_life_enum::check_stop_waits_look:
        case task_life_enum::check_stop_waits:
        case task_life_enum::check_stopping: return task_state_hash;
        case task_life_enum::moving: return task_state_move;
        case task_life_enum::stopped:
        case task_life_enum::step_waits_for_files:
        case task_life_enum::starting:
        case task_life_enum::stop_recorded:
        case task_life_enum::check_stop_recorded: break;
    }
    return task_state_stop;
}

task_run_state_enum BitTorrentTask::state() const {
    // A stop under way is not complete before its detail file is written:
    // the task reads as running until then, whatever its own steps say. A
    // check's stop shows the check until it records its end.
    const task_life_enum life = life_.state();
    if (life == task_life_enum::stopping || life == task_life_enum::stop_recorded) return task_state_run;
    return own_state();
}

void BitTorrentTask::life_event(task_life_event_enum event) {
    const task_life_enum before = life_.state();
    const task_life_step_t step = life_.on(event);
    if (!step.accepted) {
        debug_warning(L"BitTorrent Task life: " + TaskLifeMachine::event_name(event) + L" refused in " +
                      TaskLifeMachine::name(before));
        return;
    }
    for (const task_life_action_enum action : step.actions) carry_out(action);
}

void BitTorrentTask::carry_out(task_life_action_enum action) {
    switch (action) {
        case task_life_action_enum::start: task_action_start(); return;
        case task_life_action_enum::stop: task_action_stop(); return;
        case task_life_action_enum::check: task_action_hash(); return;
        case task_life_action_enum::check_stop: task_action_hash_stop(); return;
        case task_life_action_enum::move: task_action_move(); return;
        case task_life_action_enum::move_stop: task_action_move_stop(); return;
        case task_life_action_enum::finish_step: finish_state_move(); return;
        case task_life_action_enum::settle: life_event(task_life_event_enum::action_returned); return;
        case task_life_action_enum::wait_for_files:
            piece_manage_->begin_stop([this] { life_event(task_life_event_enum::files_closed); });
            return;
        case task_life_action_enum::move_on: task_state_move_on(); return;
    }
}

void BitTorrentTask::finish_state_move() {
    if (error_code_ != task_error_none || piece_manage_->file_error()) {
        clear_request_queue();
        queue_state(task_state_stop);
        post_task_state_change_request();
    }
    debug_info(L"BitTorrent Task State Action Finished. Current State: " + state_name(own_state()) + L" QUEUED: " +
               queue_text());
    notify_owner(task_notify_state_action_finished);
}

BitTorrentTask::hash_need_enum BitTorrentTask::hash_check_need(bool record_failure, const files_survey_t* survey) {
    Storage& layout = piece_manage_->storage();
    look_at_locations_left_here();
    if (hash_reason_ == hash_reason_location_changed) return hash_need_check;
    if (skip_existing_file_check_) return hash_need_none;
    if (!has_run_) {
        if (!layout.any_file_on_disk(survey)) {
            debug_info(L"Did not find any existing file, begin a new download");
            return hash_need_none;
        }
        hash_reason_ = hash_reason_data_found;
        return hash_need_check;
    }
    // Resume data that claims pieces its files cannot hold loses those
    // claims, and the check finds what the files do hold.
    const bool claims_dropped = piece_manage_->drop_unfitting_claims(survey);
    if (claims_dropped) debug_warning(L"The resume data claims pieces the files do not hold; they are checked.");
    if (!check_after_fault_ && !claims_dropped && !layout.files_changed_on_disk(survey)) return hash_need_none;
    folder_look_t folder;
    if (start_folder_ && start_folder_->folder == save_folder_) {
        folder = *start_folder_;
    } else {
        folder = look_at_folder(save_folder_);
    }
    if (!folder.usable) {
        if (!record_failure) return hash_need_folder_unusable;
        const boost::system::error_code error = folder.error;
        events_.add_event_param2(event_save_folder_unusable, L"FOLDER_NAME", save_folder_, L"ERROR_MSG",
                                 Core_Common::utf8_to_wide(error.message()));
        skip_existing_file_check_ = false;
        // A fault like any other: the user is told and gets the controls
        // back.
        on_file_error(make_disk_fault(Core_Common::path_native_string(Core_Common::to_path(save_folder_)), error));
        return hash_need_folder_unusable;
    }
    hash_reason_ = hash_reason_files_changed;
    return hash_need_check;
}

void BitTorrentTask::add_hash_check_event() {
    add_event(hash_reason_ == hash_reason_location_changed ? event_hash_check_location_changed
              : hash_reason_ == hash_reason_data_found     ? event_hash_check_data_found
                                                          : event_hash_check_files_changed);
}

bool BitTorrentTask::decide_hash_check(const files_survey_t* survey) {
    const bt_global_context_t& options = global_options();
    const hash_need_enum need = hash_check_need(true, survey);
    if (need != hash_need_check) return need == hash_need_none;
    if (!options.hash_check_existing) {
        add_event(event_hash_check_skipped);
        return true;
    }
    if (options.ask_before_hash) {
        if (owner_hash_answer_ == 0) {
            notify_owner(task_notify_start);
            queue_state(task_state_stop);
            post_task_state_change_request();
            return false;
        }
        if (owner_hash_answer_ == 2) {
            hash_reason_ = hash_reason_none;
            owner_hash_answer_ = 0;
            add_event(event_hash_check_skipped);
            return true;
        }
    }
    owner_hash_answer_ = 0;
    add_hash_check_event();
    queue_state(task_state_hash);
    queue_state(task_state_stop);
    queue_state(task_state_run);
    post_task_state_change_request();
    return false;
}

bool BitTorrentTask::check_existing_data() {
    if (own_state() != task_state_stop || !request_queue_.empty() || change_requested_ || torrent_fetch_) return false;
    const bt_global_context_t& options = global_options();
    // Without checks of existing data, or with the owner to be asked
    // first, the start decides.
    if (!options.hash_check_existing || options.ask_before_hash) return false;
    // The piece-part file is read on the storage thread, and the files are
    // looked at there after it; the decision is taken once both are back.
    const std::uint64_t round = ++existing_data_round_;
    existing_data_decision_out_ = true;
    piece_manage_->set_piece_part_path_later(piece_part_path(), [this, round] { look_for_existing_data(round); });
    return existing_data_decision_out_ || !request_queue_.empty();
}

bool BitTorrentTask::existing_data_check_wanted() const {
    // A start, a stop or another request since the question was asked
    // decides for itself (a start looks for data found itself).
    return own_state() == task_state_stop && request_queue_.empty() && !change_requested_ && !torrent_fetch_ &&
           !survey_out_;
}

void BitTorrentTask::look_for_existing_data(std::uint64_t round) {
    if (round != existing_data_round_) return;
    if (!existing_data_check_wanted()) {
        existing_data_decision_out_ = false;
        return;
    }
    // The look a check takes (the files' survey, the .torrent, the save
    // folder's volume) stands for the decision's looks at the disk; what
    // is asked for meanwhile is weighed once it is back. The check's files
    // are prepared from the same look. No detail file: no run follows.
    const auto decide = [this, round] {
        if (round != existing_data_round_) return;
        existing_data_decision_out_ = false;
        queue_existing_data_check();
    };
    if (!hand_over_disk_look(decide, false)) decide();
}

void BitTorrentTask::queue_existing_data_check() {
    if (!existing_data_check_wanted()) return;
    // The check asked for below starts at once from the same look and
    // reads the .torrent again: it takes the same read.
    const std::shared_ptr<torrent_read_t> torrent =
        start_torrent_ ? std::make_shared<torrent_read_t>(*start_torrent_) : nullptr;
    if (!load_torrent()) return;
    start_torrent_ = torrent;
    const files_survey_t* survey = start_survey_.get();
    if (!piece_manage_->set_save_path(save_location(), survey)) {
        survey = nullptr;
    }
    // An unusable folder is left for the start to report.
    if (hash_check_need(false, survey) != hash_need_check) return;
    add_hash_check_event();
    queue_state(task_state_hash);
    queue_state(task_state_stop);
    // Asked at once, not posted: a start that comes before a posted request
    // ran would clear the queue, and the orphaned request would then end the
    // check that start queued.
    task_state_change_request();
}

bool BitTorrentTask::survey_files_before_start(std::function<void()> request_run) {
    // A start already waiting for its survey asks once that is back.
    if (survey_out_) return true;
    if (torrent_fetch_ || own_state() != task_state_stop || change_requested_ || !request_queue_.empty()) return false;
    return hand_over_start_look([this, request_run = std::move(request_run)] {
        if (own_state() != task_state_stop || change_requested_ || !request_queue_.empty()) return;
        request_run();
    });
}

bool BitTorrentTask::disk_work_out() const {
    // Every state of the task's life but stopped has its disk work out.
    return life_.state() != task_life_enum::stopped || change_files_out_ || piece_manage_->stopping() ||
           piece_manage_->hash_running() || file_work_out();
}

bool BitTorrentTask::file_work_out() const {
    const PieceManage& pieces = *piece_manage_;
    return pieces.storage_worker_running() && pieces.storage().file_work_out();
}

void BitTorrentTask::after_file_work(std::function<void()> then) {
    Storage& layout = piece_manage_->storage();
    layout.run_file_work([&layout, then = std::move(then)] { layout.report(then); });
}

std::wstring BitTorrentTask::save_location() const {
    return save_location_of(save_folder_, save_name_);
}

void BitTorrentTask::set_save_location(const std::wstring& folder, const std::wstring& name) {
    Storage& layout = piece_manage_->storage();
    std::shared_ptr<const files_place_t> left;
    if (!save_folder_.empty() && !save_name_.empty() && (folder != save_folder_ || name != save_name_)) {
        left = std::make_shared<const files_place_t>(layout.place_request());
    }
    save_folder_ = folder;
    save_name_ = name;
    const std::wstring save_path = save_location();
    if (!save_path.empty()) layout.set_save_path(save_path);
    if (layout.file_count() == 0) return;
    const bool files_left = left && !left->paths.empty();
    // Whether files lay at the place left, and the unfinished-suffix
    // decisions under the new one, are disk work of the storage thread:
    // taken as a message, before the outcome of any look at the disk asked
    // for later. A step that decides on a check before that looks at the
    // place itself (look_at_locations_left_here).
    const std::uint64_t number = files_left ? ++locations_left_count_ : 0;
    if (files_left) locations_left_.push_back({number, left});
    auto survey = std::make_shared<files_survey_t>(layout.take_survey_request());
    auto found = std::make_shared<bool>(false);
    layout.run_file_work([&layout, survey, left = files_left ? left : nullptr, found, number, this] {
        if (left) *found = Storage::any_file_in_place(*left);
        Storage::survey_files(*survey);
        layout.report([this, &layout, survey, found, number] {
            if (number != 0) settle_location_left(number, *found);
            // Unless a step decided them meanwhile, for the path as it
            // still stands.
            if (!layout.suffixes_decided() && layout.survey_fits(*survey)) layout.apply_survey(*survey);
        });
    });
}

void BitTorrentTask::settle_location_left(std::uint64_t number, bool found) {
    // A place looked at here meanwhile (look_at_locations_left_here) counts
    // no more.
    if (std::erase_if(locations_left_, [number](const location_left_t& left) { return left.number == number; }) == 0)
        return;
    if (found) note_location_changed();
}

void BitTorrentTask::look_at_locations_left_here() {
    if (locations_left_.empty()) return;
    const bool found = std::any_of(locations_left_.begin(), locations_left_.end(), [](const location_left_t& left) {
        return Storage::any_file_in_place(*left.place);
    });
    locations_left_.clear();
    if (found) note_location_changed();
}

void BitTorrentTask::note_location_changed() {
    hash_reason_ = hash_reason_location_changed;
    debug_info(L"task directory/filename changed, hash check is scheduled before download.");
}

BitTorrentTask::folder_look_t BitTorrentTask::look_at_folder(const std::wstring& folder) {
    folder_look_t look;
    look.folder = folder;
    Core_Common::volume_info_t volume;
    look.usable = Core_Common::get_volume_info(folder, volume);
    if (!look.usable) look.error = Core_Common::last_error_code();
    return look;
}

bool BitTorrentTask::hand_over_start_look(std::function<void()> then, bool for_run) {
    const std::uint64_t round = ++survey_round_;
    survey_out_ = true;
    if (!hand_over_disk_look(
            [this, round, then = std::move(then)] {
                if (round != survey_round_) return;
                survey_out_ = false;
                then();
            },
            for_run)) {
        survey_out_ = false;
        return false;
    }
    return true;
}

bool BitTorrentTask::hand_over_disk_look(std::function<void()> then, bool with_detail) {
    if (save_folder_.empty() || save_name_.empty()) return false;
    Storage& layout = piece_manage_->storage();
    // The entries take their places under the task's save location first,
    // as the start's own setting of the save path would: laid out before the
    // save path was given (a torrent loaded after it), or under a folder the
    // task has left (its files moved). The survey is of those places.
    const std::wstring save_path = save_location();
    const std::wstring save_folder =
        Core_Common::path_native_string(Core_Common::path_parent(Core_Common::to_path(save_path)));
    if (layout.save_path() != save_path || (layout.file_count() > 0 && layout.file(0).save_folder() != save_folder)) {
        // The entries' paths are read by the file work still out (a change
        // of the file priorities removing a file): they move once it is
        // done, and the look follows.
        if (file_work_out()) {
            after_file_work([this, then = std::move(then), with_detail] {
                if (!hand_over_disk_look(then, with_detail)) then();
            });
            return true;
        }
        layout.set_save_path(save_path);
    }
    auto survey = std::make_shared<files_survey_t>(layout.take_survey_request());
    // The start reads the .torrent again: read there too.
    // The run reads its remembered peers from the detail file when it keeps
    // none for it.
    const std::wstring detail_path =
        !with_detail || (peer_list_kept_ && kept_peer_list_path_ == detail_file_path_) ? std::wstring() : detail_file_path_;
    layout.run_file_work([this, &layout, survey, torrent_path = torrent_path_, folder_path = save_folder_,
                          detail_path, then = std::move(then)] {
        Storage::survey_files(*survey);
        std::shared_ptr<torrent_read_t> torrent;
        if (!torrent_path.empty()) torrent = std::make_shared<torrent_read_t>(read_torrent_file(torrent_path));
        auto folder = std::make_shared<folder_look_t>(look_at_folder(folder_path));
        std::shared_ptr<detail_read_t> detail;
        if (!detail_path.empty()) detail = std::make_shared<detail_read_t>(read_detail_file(detail_path));
        layout.report([this, survey, torrent, folder, detail, then] {
            // The work is done and leaves the storage thread's queue now, if
            // it has not already: what is performed by now is taken here,
            // the rest as the storage thread tells of its writes.
            piece_manage_->drain_completed_writes();
            start_survey_ = survey;
            start_torrent_ = torrent;
            start_folder_ = folder;
            start_detail_ = detail;
            then();
            start_survey_.reset();
            start_torrent_.reset();
            start_folder_.reset();
            start_detail_.reset();
        });
    });
    return true;
}

void BitTorrentTask::prepare_files_for_change(std::function<void(bool prepared)> then) {
    const std::uint64_t round = ++change_files_round_;
    change_files_out_ = true;
    auto done = [this, round, then = std::move(then)](bool prepared) {
        if (round != change_files_round_) return;
        change_files_out_ = false;
        then(prepared);
        if (std::exchange(move_on_after_change_, false)) task_state_move_on();
    };
    const auto prepare_here = [this, done] {
        // A start asked for before the change went ahead meanwhile: the
        // files are the start's to open.
        if (own_state() != task_state_stop || starting_files() || stopping() ||
            piece_manage_->prepare_count() > 0) {
            done(false);
            return;
        }
        if (!load_torrent()) {
            done(false);
            return;
        }
        // The survey made for the change stands for the looks at the files
        // when it fits them; the finishing and opens are then disk work of
        // the storage thread too.
        const files_survey_t* survey = start_survey_.get();
        if (!piece_manage_->set_save_path(save_location(), survey)) {
            survey = nullptr;
        }
        check_files_when_stopped(survey);
        if (!survey) {
            done(piece_manage_->prepare(false) || piece_manage_->prepare_count() > 0);
            return;
        }
        piece_manage_->prepare_in_background(start_survey_, done);
    };
    // Without a save location the task looks and opens here, as before.
    // The change reads no remembered peers: no detail file.
    if (!hand_over_disk_look(
            [this, round, prepare_here] {
                if (round == change_files_round_) prepare_here();
            },
            false)) {
        prepare_here();
    }
}

void BitTorrentTask::call_off_files_for_change() {
    if (!change_files_out_) return;
    ++change_files_round_;
    change_files_out_ = false;
    move_on_after_change_ = false;
    PieceManage& pieces = *piece_manage_;
    if (!pieces.storage_worker_running()) {
        // The program's end, the worker gone: the queued work is done or
        // dropped here.
        pieces.end_queued_work();
        if (pieces.prepare_count() == 0) pieces.storage().close_all_files();
        return;
    }
    // Its work still queued goes; the one under way is not waited for:
    // what that opens is closed after it on the storage thread, also when
    // the task goes first, and its outcome is dropped.
    pieces.drop_queued_work();
    if (pieces.prepare_count() == 0) pieces.close_files_after_queued_work();
}

bool BitTorrentTask::call_off_start_survey() {
    if (!survey_out_ || request_waits_for_survey_ || change_requested_ || !request_queue_.empty()) return false;
    cancel_files_survey();
    return true;
}

bool BitTorrentTask::cancel_files_survey() {
    ++survey_round_;
    survey_out_ = false;
    return std::exchange(request_waits_for_survey_, false);
}

void BitTorrentTask::take_run_counters() {
    totals_.total_seconds += totals_.run_seconds;
    totals_.total_download_seconds += totals_.run_download_seconds;
    totals_.run_seconds = 0;
    totals_.run_download_seconds = 0;
    run_watch_.reset();
    if (!peer_pool_) return;
    peer_pool_run_counters_t& run = peer_pool_->run_counters();
    totals_.data_upload += run.data_upload;
    totals_.data_download += run.data_download;
    totals_.download_error_bytes += run.error_bytes;
    totals_.download_discard_bytes += run.discard_bytes;
    totals_.p2sp_download += run.p2sp_download;
    totals_.vip_download += run.vip_download;
    totals_.webseed_download += run.webseed_download;
    run = peer_pool_run_counters_t{};
}

void BitTorrentTask::register_in_task_map() {
    if (info_hash_.is_zero() || options_.enable_anonymous) return;
    task_map_insert(info_hash_, this);
    dhe_register_info_hash(info_hash_.data());
    in_task_map_ = true;
}

void BitTorrentTask::unregister_from_task_map() {
    // The hash the task was entered under: a fetched torrent may not have
    // changed it, but the entry must go whatever happened since.
    if (!in_task_map_) return;
    task_map_erase(info_hash_, this);
    dhe_unregister_info_hash(info_hash_.data());
    in_task_map_ = false;
}

void BitTorrentTask::task_action_start() {
    add_event(event_task_started);
    error_code_ = task_error_none;
    if (p2sp_client_) p2sp_client_->clear_run_query_flags();

    if (torrent_fetch_) {
        task_link_t& link = torrent_fetch_->link();
        info_hash_ = link.info_hash;
        debug_info(L"Torrent download start.");
        torrent_fetch_->start();
        const std::string text = TaskTrackerHandler::tiers_to_text(link.tiers);
        if (!text.empty() && tracker_) tracker_->set_trackers_from_text(text, options_.enable_dht_always, is_private_);
    } else {
        // Read on the storage thread: the window's thread does not wait for
        // the disk as the task starts.
        piece_manage_->set_piece_part_path_later(piece_part_path());
        if (!load_torrent()) return;
        // A fault of an earlier run is over once the user starts again: the
        // start looks at the disk afresh (and stops again if it persists).
        piece_manage_->clear_file_error();
        last_disk_fault_ = {};
        if (owner_restricted_) debug_error(L"local restrict rules matched.");
        // A survey made for this start stands for its looks at the files,
        // when it fits them.
        const files_survey_t* survey = start_survey_.get();
        if (!piece_manage_->set_save_path(save_location(), survey)) {
            survey = nullptr;
        }
        piece_manage_->set_sequential_enabled(options_.enable_preview_download);
        if (!decide_hash_check(survey)) return;
        debug_info(L"piece_manage prepare begin.");
        if (survey) {
            // With a survey the files' own start is disk work of the storage
            // thread too. The task stays stopped and its state change under
            // way until the outcome is back: a start that fails there ends
            // as one that failed here, and the owner hears of the run only
            // once its files are open.
            life_event(task_life_event_enum::files_opening);
            change_requested_ = true;
            // The detail file read with the survey stays the run's.
            piece_manage_->prepare_in_background(start_survey_, [this, detail = start_detail_](bool prepared) {
                life_event(task_life_event_enum::files_opened);
                change_requested_ = false;
                const bool running = files_prepared(prepared);
                if (running) {
                    start_detail_ = detail;
                    start_running();
                    start_detail_.reset();
                }
                finish_state_move();
                on_start_completed();
                // A stop asked for meanwhile follows now (a failed start
                // has queued its own).
                if (running && !request_queue_.empty()) post_task_state_change_request();
            });
            return;
        }
        if (!files_prepared(piece_manage_->prepare(false))) return;
    }
    start_running();
}

bool BitTorrentTask::files_prepared(bool prepared) {
    if (!prepared && piece_manage_->prepare_count() == 0) {
        debug_error(L"piece_manage prepare failed.");
        skip_existing_file_check_ = false;
        return false;
    }
    debug_info(L"piece_manage prepare finished.");
    piece_manage_->set_watch_files(true);
    return true;
}

void BitTorrentTask::start_running() {
    if (tracker_) {
        tracker_->update_pseudo_trackers();
        if (!options_.enable_anonymous) tracker_->announce_started();
    }
    register_in_task_map();
    auto_save_timer_.set_timer_seconds(auto_save_seconds, true, auto_save_timer_name,
                                       boost::bind(&BitTorrentTask::task_detail_file_save, this));
    if (!torrent_fetch_ && p2sp_client_) {
        p2sp_client_->stop_all_sources(true);
        p2sp_client_->p2sp_start_auto();
    }
    if (!torrent_fetch_ && web_seeds_) web_seeds_->start_connect();
    if (!torrent_fetch_ && p2sp_client_ && global_options().bt.torrent_share_query) {
        p2sp_client_->torrent_share_query();
        p2sp_client_->torrent_share_submit();
    }
    take_run_counters();

    life_event(task_life_event_enum::run_began);
    const bool complete = piece_manage_->is_complete() && !metadata_.empty();
    completion_posted_ = complete;
    if (peer_pool_) peer_pool_->peer_clear_all();
    task_detail_file_load(true);
    if (peer_pool_) {
        peer_pool_->set_earlier_totals(totals_.data_download, totals_.data_upload,
                                       options_.task_spec_config ? options_.upload_rate_min : 0);
        peer_pool_->start();
    }
    apply_rate_limits();
    if (!torrent_fetch_) has_run_ = true;
    if (complete) notify_owner(task_notify_selection_finished);
}

void BitTorrentTask::task_action_stop() {
    add_event(event_task_stopped);
    if (peer_pool_) {
        const Core_Wire::wire_stat_t stats = peer_pool_->get_transfer_stats();
        totals_.upload_bytes += stats.bytes_sent;
        totals_.download_bytes += stats.bytes_received;
    }
    if (torrent_fetch_) {
        debug_info(L"Torrent download stopped.");
        torrent_fetch_->stop();
    } else if (p2sp_client_) {
        p2sp_client_->p2sp_stop_auto();
    }
    if (peer_pool_) peer_pool_->stop();
    piece_manage_->set_watch_files(false);
    if (torrent_fetch_) {
        finish_stop();
        return;
    }
    // The files are done on the storage thread; the task stays in its
    // stopping step meanwhile: no request runs (a start asked for waits for
    // the end) and nothing is saved on the way.
    life_event(task_life_event_enum::stop_files_out);
    change_requested_ = true;
    auto_save_timer_.cancel();
    piece_manage_->begin_stop([this] { end_stop(); }, [this] { record_stop(); });
}

void BitTorrentTask::finish_stopping() {
    call_off_files_for_change();
    if (life_.check_stop_waits()) begin_hash_stop();
    // The closing of the files a stopped task opened (for a change of its
    // file priorities, a check that could not start) is done too.
    if (stopping() || piece_manage_->stopping()) piece_manage_->finish_stop_now();
}

void BitTorrentTask::finish_stopping_in_background() {
    // Without the storage thread's worker (the program's end) nothing would
    // do the rest later: it is done here.
    if (!piece_manage_->storage_worker_running()) {
        finish_stopping();
        return;
    }
    call_off_files_for_change();
    if (life_.check_stop_waits() && !hand_over_hash_stop()) begin_hash_stop();
    if (stopping() || piece_manage_->stopping()) piece_manage_->hand_over_stop();
}

bool BitTorrentTask::hand_over_hash_stop() {
    // Without a check's thread (its look or its opens still out) the stop
    // waits for nothing.
    if (life_.check_look_out() || !piece_manage_->hash_running()) return false;
    // As record_hash_stop finds a check that did not go through: the next
    // start checks again. The table is the check's until it is over: its
    // part of the save is filled in on the check's thread then.
    const int reason = hash_reason_;
    hash_reason_ = hash_reason_location_changed;
    if (!piece_manage_->end_check_in_background(build_detail_save(true))) {
        hash_reason_ = reason;
        return false;
    }
    skip_existing_file_check_ = !request_queue_.empty() && request_queue_.front() == task_state_run;
    // The check's thread does the rest: the stop completes here.
    end_stop();
    return true;
}

void BitTorrentTask::end_stop() {
    life_event(task_life_event_enum::stop_done);
    change_requested_ = false;
    release_stopped();
    finish_state_move();
    on_stop_completed();
    if (std::exchange(start_after_stop_, false)) start_after_stop();
}

void BitTorrentTask::finish_stop() {
    record_stop();
    release_stopped();
}

void BitTorrentTask::record_stop() {
    if (tracker_ && !options_.enable_anonymous) tracker_->announce_stopped();
    unregister_from_task_map();
    auto_save_timer_.cancel();

    totals_.run_seconds = elapsed_seconds();
    totals_.run_download_seconds = elapsed_download_seconds();
    life_event(task_life_event_enum::stop_recorded);
    run_watch_.started = false;
    skip_existing_file_check_ = false;
    // From a stop under way, the piece manager still counts as prepared: the
    // detail file is written on the storage thread, and the stop completes
    // once it is.
    task_detail_file_save();
}

void BitTorrentTask::release_stopped() {
    // While debugging the stopped task's peers stay listed until the next
    // start.
    if (!Core_Common::core_debug_enabled && peer_pool_) peer_pool_->peer_clear_all();
    if (!request_queue_.empty()) post_task_state_change_request();
}

void BitTorrentTask::task_action_hash() {
    add_event(event_hash_check_started);
    error_code_ = task_error_none;
    // Read by the check on its own thread: the window's thread does not
    // wait for the disk as the check starts.
    piece_manage_->set_piece_part_path_for_check(piece_part_path());
    // Admitted after its look came back (the task pool had no room for it
    // then): the .torrent, the files and the folder are looked at again on
    // the storage thread, the task in its check meanwhile, for its owner
    // and the task pool alike. A stop meanwhile waits for the look as for
    // the check, which then ends at once.
    const std::uint64_t round = ++check_look_round_;
    if (!start_survey_ && hand_over_disk_look(
                              [this, round] {
                                  if (round != check_look_round_) return;
                                  life_event(task_life_event_enum::check_look_done);
                                  if (life_.check_stop_waits()) {
                                      on_check_files_prepared(false);
                                  } else if (life_.state() == task_life_enum::checking) {
                                      begin_check();
                                  }
                              },
                              false)) {
        life_event(task_life_event_enum::check_look_out);
        return;
    }
    begin_check();
}

void BitTorrentTask::begin_check() {
    if (!load_torrent()) {
        // Admitted already: the check ends at once.
        if (own_state() == task_state_hash) on_check_files_prepared(false);
        return;
    }
    piece_manage_->clear_file_error();
    last_disk_fault_ = {};
    // A look at the files made for this check stands for its looks at
    // them, when it fits them.
    std::shared_ptr<const files_survey_t> survey = start_survey_;
    if (!piece_manage_->set_save_path(save_location(), survey.get())) {
        survey.reset();
    }
    hash_reason_ = hash_reason_none;
    owner_hash_answer_ = 0;
    hash_pending_ = false;
    check_after_fault_ = false;
    // The files are finished and opened on the storage thread; the check
    // starts once that outcome is back. The task is in its check from here
    // on, for its owner, the task pool and the window alike, and counts as
    // running (PieceManage::hash_running): a stop meanwhile cancels it and
    // waits for its end message as during the check (the check starts
    // cancelled and ends at once), and a start queues its run after it.
    life_event(task_life_event_enum::check_began);
    piece_manage_->prepare_check_in_background(std::move(survey),
                                               [this](bool prepared) { on_check_files_prepared(prepared); });
}

void BitTorrentTask::on_check_files_prepared(bool prepared) {
    if (!prepared && piece_manage_->prepare_count() == 0) {
        // No check follows: the list learns what the file holds here, and
        // the check ends at once.
        piece_manage_->settle_piece_part_load();
        on_hash_check_finished();
        return;
    }
    if (!piece_manage_->start_hash_check()) {
        // A check still runs on this table: leave it alone; the stop that
        // ends this one closes the files the preparation opened.
        on_hash_check_finished();
    }
}

void BitTorrentTask::task_action_hash_stop() {
    events_.add_event_param2(event_hash_check_ended, L"RECOVERED_BYTE",
                             Core_Common::format_size(piece_manage_->recovered_bytes()), L"DROPPED_BYTE",
                             Core_Common::format_size(piece_manage_->dropped_bytes()));
    piece_manage_->cancel_hash_check();
    // As a running task's stop: the task stays in its stopping step (still
    // showing the check) until the storage thread has done its files; no
    // request runs meanwhile.
    change_requested_ = true;
    if (check_running()) {
        // The check stops at its next piece and says so by a message.
        life_event(task_life_event_enum::check_stop_waits);
        return;
    }
    begin_hash_stop();
}

void BitTorrentTask::begin_hash_stop() {
    // A stop made at once (the task goes away) does not wait for the
    // check's look: the check ends without its files, as after the look.
    const bool look_out = life_.check_look_out();
    life_event(task_life_event_enum::check_files_closing);
    if (look_out) {
        ++check_look_round_;
        piece_manage_->settle_piece_part_load();
    }
    // The check's work is over: only its thread's exit is left.
    piece_manage_->wait_hash_check();
    piece_manage_->begin_stop(
        [this] { end_stop(); },
        [this] { record_hash_stop(); });
}

void BitTorrentTask::record_hash_stop() {
    // A check that went through every piece leaves nothing to look for,
    // whether the start follows at once or comes later (a check before the
    // user's start). A cancelled one left pieces unchecked that may hold
    // kept data: the next start checks again, also after a restart
    // ("HashBeforeDl").
    const bool completed = piece_manage_->hash_completed();
    if (!completed) hash_reason_ = hash_reason_location_changed;
    task_detail_file_save();
    skip_existing_file_check_ = completed || (!request_queue_.empty() && request_queue_.front() == task_state_run);
    life_event(task_life_event_enum::check_stop_recorded);
}

void BitTorrentTask::task_action_move() {
    add_event_param(event_move_started, L"PATH",
                    save_folder_ + L" -> " + Core_Common::path_native_string(move_target_));
    error_code_ = task_error_none;
    piece_manage_->set_finish_error(boost::system::error_code(0, boost::system::system_category()));
    mover_->start();
    life_event(task_life_event_enum::move_began);
}

void BitTorrentTask::task_action_move_stop() {
    mover_->stop();
    task_detail_file_save();
    life_event(task_life_event_enum::move_ended);
    if (!request_queue_.empty()) post_task_state_change_request();
}

void BitTorrentTask::on_completion_files_looked_at(bool damaged) {
    if (damaged || life_.state() != task_life_enum::running || !piece_manage_->is_complete()) {
        completion_posted_ = false;
        return;
    }
    if (piece_manage_->files_left_in_sweep() > 0) {
        sender_.post(boost::bind(&BitTorrentTask::on_internal_event, this, internal_event_download_finished),
                     "files_sweep");
        return;
    }
    add_event(event_download_finished);
    // Syncing, cutting and renaming every file runs on the storage
    // thread; the rest of the completion follows once it is done.
    piece_manage_->finish_files_in_background([this] { on_download_files_finished(); });
}

void BitTorrentTask::on_internal_event(internal_task_event_enum event) {
    switch (event) {
        case internal_event_download_finished:
            // The last look before the files take their final names: a file
            // cut or removed meanwhile loses its pieces here, before anything
            // tells of the completion, and the fault stops the task. A step
            // looks at a bounded number of files and the next message goes
            // on, so thousands of files never hold the window at once. The
            // files' lengths are looked at on the storage thread; the step
            // goes on with its answer.
            if (life_.state() != task_life_enum::running || !piece_manage_->is_complete()) {
                completion_posted_ = false;
                return;
            }
            piece_manage_->look_at_files_on_disk(PieceManage::files_checked_per_step,
                                                 [this](bool damaged) { on_completion_files_looked_at(damaged); });
            return;
        case internal_event_hash_finished:
            debug_info(L"BitTorrent Task HASH finished... ");
            if (life_.check_stop_waits()) begin_hash_stop();
            // A check that a stop ended has its next step asked for by that
            // stop; asking again would end the check that step may start.
            if (own_state() == task_state_hash) task_state_change_request();
            notify_owner(task_notify_hash_check_finished);
            if (post_download_hash_) complete_download();
            return;
        case internal_event_file_move_finished:
            debug_info(L"BitTorrent Task FILE_MOVE finished... ");
            switch (mover_->result()) {
                case FinishedFileMover::result_moved: add_event(event_move_succeeded); break;
                case FinishedFileMover::result_failed:
                    add_event_param(event_move_failed, L"ERROR_MSG",
                                    Core_Common::utf8_to_wide(piece_manage_->finish_error().message()));
                    break;
                default: add_event(event_move_third_result); break;
            }
            task_state_change_request();
            notify_owner(task_notify_files_in_place);
            return;
    }
}

void BitTorrentTask::on_download_files_finished() {
    // Stopped while its files were being finished: the next run finds every
    // piece present and completes then.
    if (life_.state() != task_life_enum::running) return;
    finish_date_ = Core_Common::local_now();
    totals_.run_download_seconds = elapsed_seconds();
    task_detail_file_save();
    // The detail file is written on the storage thread; the completion is
    // told once that work is done, and not at all when it failed (its
    // fault came first and stops the task).
    Storage& layout = piece_manage_->storage();
    layout.run_file_work([this, &layout] { layout.report([this] { on_download_state_saved(); }); });
}

void BitTorrentTask::on_download_state_saved() {
    if (life_.state() != task_life_enum::running || piece_manage_->file_error() ||
        !piece_manage_->files_in_place()) {
        return;
    }
    const bt_global_context_t& options = global_options();
    if (piece_manage_->torrent_permille() == 1000 && !options_.enable_anonymous && tracker_) {
        tracker_->announce_completed();
    }
    if (p2sp_client_) {
        p2sp_client_->mirror_query_cancel();
        p2sp_client_->http_share_cancel();
        p2sp_client_->stop_all_sources(false);
    }
    notify_owner(task_notify_all_pieces_done);
    if ((hash_pending_ && options.hash_check_existing) || options.verify_after_download) {
        post_download_hash_ = true;
        add_event(options.verify_after_download ? event_hash_check_after_download
                                                : event_hash_check_files_changed);
        queue_state(task_state_stop);
        queue_state(task_state_hash);
        queue_state(task_state_stop);
        queue_state(task_state_run);
        task_state_change_request();
        return;
    }
    post_download_hash_ = false;
    if (hash_pending_ && !options.hash_check_existing) add_event(event_hash_check_skipped);
    complete_download();
}

void BitTorrentTask::complete_download() {
    post_download_hash_ = false;
    if (!piece_manage_->is_complete()) return;
    move_target_ = Core_Common::path_t();
    // The owner may choose a move target while it handles the notice.
    notify_owner(task_notify_selection_complete);
    if (move_target_.text().empty()) {
        notify_owner(task_notify_files_in_place);
        return;
    }
    queue_state(task_state_stop);
    queue_state(task_state_move);
    queue_state(task_state_stop);
    queue_state(task_state_run);
    task_state_change_request();
}

}  // namespace Core_BitTorrent
