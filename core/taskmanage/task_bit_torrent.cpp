/*
 * Lets a task exist in two forms: a light cached record, or a live engine in the wrapper base
 * class. A non-null cache_ marks the record form, and the info, statistics and link getters read
 * whichever form is present. create_task turns the record into an engine; destroy_task copies the
 * engine's figures into a new record and drops the engine, so a stopped task can still be listed.
 * Engine events arrive through the on_ methods and go on to the pool or the callback, some at once
 * and others posted through sender_.
 */
#include "core/taskmanage/task_bit_torrent.h"

#include "core/common/string_utils.h"
#include "core/taskmanage/file_order_manager.h"
#include "core/taskmanage/interface_task_manage_callback.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_pool.h"
#include "core/taskmanage/task_pool_handler.h"

#include <boost/bind/bind.hpp>

#include <optional>

namespace Core_TaskManage {

using Core_BitTorrent::task_info_t;
using Core_BitTorrent::task_link_t;
using Core_BitTorrent::task_status_t;
using Callback = InterfaceTaskManage_Callback;

namespace {

// The pool, when both it and the module's working object exist.
TaskPoolHandler* active_pool() { return TaskPool::current() ? TaskPoolHandler::installed() : nullptr; }

// Undoes the unsigned cast made in destroy_task, so a figure of -1 stored there as 2^64-1 comes
// back as -1.
std::int64_t as_int64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

// A new task starts in record form; create_task builds its engine when one is first needed.
TaskBitTorrent::TaskBitTorrent(TaskBasic* owner)
    : cache_(std::make_unique<task_cache_t>()), owner_(owner), file_order_(std::make_unique<FileOrderManager>(this)) {}

TaskBitTorrent::~TaskBitTorrent() {
    // An engine may only be deleted in STOP, and a check or a move in
    // progress must end as well as a download. The pool runs the STOP at once
    // and counts the task out; without a pool nobody would, so the queued
    // STOP is run here.
    if (get_state() != Core_BitTorrent::task_state_stop) {
        // This class's own stop, which also takes the task out of the queue.
        stop();
        if (get_state() != Core_BitTorrent::task_state_stop) task_state_move_on();
    }
    // Called for its teardown of the engine; the record it fills is discarded on the next line.
    destroy_task();
    cache_.reset();
    file_order_.reset();
}

void TaskBitTorrent::post_file_order() {
    // Applied later through sender_, not inside the call that asked for it.
    sender_.post([this] { file_order_->apply(); }, "apply_file_order");
}

void TaskBitTorrent::create_task() {
    // No record means that the engine form is already in place, so repeated calls do nothing.
    if (!cache_) return;
    BitTorrentTaskWrapper::create_task();
    // Without an engine the cached record is all the task has: keep it.
    if (!has_engine()) return;
    // The engine starts out without the record's paths, so they are handed over before the record
    // is dropped.
    set_torrent_path(cache_->torrent_path);
    set_detail_file_path(cache_->detail_path);
    // Both parts are needed to form a save path; with one missing the engine is given none.
    if (!cache_->save_folder.empty() && !cache_->save_name.empty()) {
        set_save_path(Core_BitTorrent::task_save_path_t{cache_->save_folder, cache_->save_name, false});
    }
    std::optional<task_link_t> link;
    // Copied out because the link lives in the record that is about to be released. With metadata
    // present there is nothing left to fetch and the link is not needed.
    if (!cache_->has_metadata()) link = cache_->link;
    // From here on the getters answer from the engine, including during the calls below.
    cache_.reset();
    if (link && !link->link.empty()) {
        start_torrent_download();
        set_link_info(*link);
    }
    // Comes last, when the detail path and any link have been set.
    if (has_engine()) task_detail_file_load();
}

void TaskBitTorrent::destroy_task() {
    // Already in record form, with no engine to remove.
    if (cache_) return;
    // The record keeps what the task shows once its stop is complete; the
    // stop's work on the files goes on on their threads.
    finish_stopping_in_background();
    // The base class versions are named explicitly, because the figures must come from the engine
    // that is about to go.
    task_info_t info;
    BitTorrentTaskWrapper::get_task_info(info);
    task_status_t status;
    BitTorrentTaskWrapper::get_task_status(status);
    auto cache = std::make_unique<task_cache_t>();
    cache->info_hash = info.info_hash;
    cache->torrent_path = info.torrent_path;
    cache->detail_path = info.detail_path;
    cache->save_folder = info.save_folder;
    cache->save_name = info.save_name;
    cache->create_date = info.create_date;
    cache->finish_date = info.finish_date;
    cache->description = info.comment;
    cache->publisher = info.publisher;
    cache->publisher_url = info.publisher_url;
    cache->size = info.total_size;
    cache->selected_size = static_cast<std::uint64_t>(status.selected_size);
    cache->bytes_left = static_cast<std::uint64_t>(status.bytes_left);
    cache->downloaded = static_cast<std::uint64_t>(status.downloaded);
    cache->uploaded = static_cast<std::uint64_t>(status.uploaded);
    cache->rubbish = static_cast<std::uint64_t>(status.rubbish);
    cache->discarded = static_cast<std::uint64_t>(status.discarded);
    cache->preview_state = BitTorrentTaskWrapper::get_launch_state();
    cache->stand_alone = info.stand_alone != 0;
    cache->anonymous = info.anonymous();
    // The record is put in place only when complete, and before the engine is removed, so the
    // getters never lack a source.
    cache_ = std::move(cache);
    BitTorrentTaskWrapper::destroy_task();
}

std::int32_t TaskBitTorrent::get_launch_state() {
    return cache_ ? cache_->preview_state : BitTorrentTaskWrapper::get_launch_state();
}

// Asks the pool to admit the next state and does not run it here. Without an installed pool the
// request is dropped, which is why the destructor moves the state on by itself.
void TaskBitTorrent::on_run_next_action() {
    if (owner_ == nullptr || owner_->type < task_type_bittorrent || owner_->type > task_type_emule) return;
    TaskPoolHandler* pool = TaskPoolHandler::installed();
    if (pool == nullptr) return;
    RequestParam request;
    request.task = owner_;
    // Both states are sent so that the pool can judge the change, for example from stopped to
    // running.
    request.requested_state = get_requested_state();
    request.current_state = get_state();
    pool->request_admission(request);
}

void TaskBitTorrent::on_action_done() {}

void TaskBitTorrent::on_stop_completed() {
    // Needs a current TaskPool as well as the installed handler, unlike the report of a completed
    // start.
    if (TaskPoolHandler* pool = active_pool()) pool->on_stop_completed(owner_);
}

void TaskBitTorrent::on_start_completed() {
    // The pool that admitted the start (on_run_next_action) counts its end.
    if (TaskPoolHandler* pool = TaskPoolHandler::installed()) pool->on_start_completed(owner_);
}

// The action is a plain function pointer, so the lambdas passed in cannot capture anything and
// receive the task as their argument. The posted call holds just a raw pointer and does not keep
// the task alive.
void TaskBitTorrent::post_pool(const char* name, void (*action)(TaskBasic*)) {
    TaskBasic* owner = owner_;
    sender_.post(
        [owner, action] {
            // Tested when the call runs, not when it is posted, as the pool may have gone in
            // between. The actions can therefore use active_pool() without a test of their own.
            if (active_pool() != nullptr) action(owner);
        },
        name);
}

void TaskBitTorrent::on_disk_fault(const Core_BitTorrent::disk_fault_t& fault) {
    if (task_manage_callback() == nullptr) return;
    TaskBasic* owner = owner_;
    // The fault is captured by value, because the reference may no longer be valid when the posted
    // call runs.
    post_to_callback(sender_, "on_file_error",
                     [owner, fault](Callback& callback) { callback.on_file_error(owner, fault); });
}

// Sorts the engine's notices by receiver. Callback notices are posted, apart from
// on_selection_complete; pool notices are either called at once or posted through post_pool.
void TaskBitTorrent::on_task_notify(std::int32_t code) {
    // With no callback installed no code is handled, those meant for the pool included.
    if (task_manage_callback() == nullptr) return;
    TaskBasic* owner = owner_;
    auto post = [this](const char* name, boost::function<void(Callback&)> call) {
        post_to_callback(sender_, name, std::move(call));
    };
    switch (code) {
        case Core_BitTorrent::task_notify_all_pieces_done:
            // Called directly, so the pool has dealt with the finished download before the engine
            // continues.
            if (TaskPoolHandler* pool = active_pool()) pool->on_download_finished(owner);
            break;
        case Core_BitTorrent::task_notify_files_in_place:
            // The callback's notice is only posted, while the pool's queue check runs at once, so
            // the check may come first.
            post("on_task_changed", boost::bind(&Callback::on_task_changed, boost::placeholders::_1, owner));
            if (TaskPoolHandler* pool = active_pool()) pool->check_queue_empty(owner);
            break;
        case Core_BitTorrent::task_notify_hash_check_finished:
            post("on_hash_check_finished",
                 boost::bind(&Callback::on_hash_check_finished, boost::placeholders::_1, owner));
            break;
        case Core_BitTorrent::task_notify_piece_manager:
            post("on_piece_notice", boost::bind(&Callback::on_piece_notice, boost::placeholders::_1, owner));
            break;
        case Core_BitTorrent::task_notify_disk_full:
            post("on_disk_full", boost::bind(&Callback::on_disk_full, boost::placeholders::_1, owner));
            break;
        case Core_BitTorrent::task_notify_file:
            // A file notice can change which files come next, so the order is applied again.
            post_file_order();
            break;
        case Core_BitTorrent::task_notify_incomplete_again:
            post_pool("on_incomplete_again", [](TaskBasic* t) { active_pool()->on_incomplete_again(t); });
            break;
        case Core_BitTorrent::task_notify_complete_by_selection:
            post_pool("on_complete_by_selection", [](TaskBasic* t) { active_pool()->on_complete_by_selection(t); });
            break;
        case Core_BitTorrent::task_notify_torrent_fetched:
            // The pool's call is posted ahead of the callback's.
            post_pool("on_metadata_arrived", [](TaskBasic* t) { active_pool()->on_metadata_arrived(t); });
            post("on_torrent_fetched", boost::bind(&Callback::on_torrent_fetched, boost::placeholders::_1, owner));
            break;
        case Core_BitTorrent::task_notify_selection_finished:
            post("on_selection_finished",
                 boost::bind(&Callback::on_selection_finished, boost::placeholders::_1, owner));
            break;
        case Core_BitTorrent::task_notify_selection_reopened:
            post("on_selection_reopened",
                 boost::bind(&Callback::on_selection_reopened, boost::placeholders::_1, owner));
            break;
        case Core_BitTorrent::task_notify_selection_complete:
            // The one callback made directly in this method: it runs on the notifying thread and
            // holds up the engine until it returns.
            task_manage_callback()->on_selection_complete(owner);
            break;
        case Core_BitTorrent::task_notify_start:
            post("on_task_start_notice",
                 boost::bind(&Callback::on_task_start_notice, boost::placeholders::_1, owner));
            break;
        default:
            break;
    }
}

bool TaskBitTorrent::has_metadata() {
    return cache_ ? cache_->has_metadata() : BitTorrentTaskWrapper::has_metadata();
}

// Without a callback the answer is false.
bool TaskBitTorrent::query_task_flag(const Core_Common::sha1_hash_t& info_hash) {
    Callback* callback = task_manage_callback();
    return callback != nullptr && callback->query_task_flag(info_hash);
}

// Bytes counted by the owner outside the engine, zero for a task without an owner.
std::uint64_t TaskBitTorrent::get_extra_uploaded() { return owner_ ? owner_->extra_upload : 0; }

void TaskBitTorrent::start() {
    // Runs before the queue test, so a task that has to wait still gets its engine.
    create_task();
    if (owner_ != nullptr && owner_->queue_state == queue_wait_download) return;
    // Posted before the base start, so the request is already made when the engine begins to run.
    post_file_order();
    if (owner_ != nullptr) owner_->start_source = 6;
    BitTorrentTaskWrapper::start();
}

void TaskBitTorrent::stop() {
    // Only a queued task changes state and is reported as dequeued; the engine's stop below runs
    // in either case.
    if (owner_ != nullptr && owner_->queue_state != queue_none) {
        // Goes through the owner so that the pool's counts follow, and before the engine stops, so
        // the task no longer counts as queued by then.
        owner_->set_queue_state(queue_none);
        TaskBasic* owner = owner_;
        post_to_callback(sender_, "on_task_dequeued",
                         boost::bind(&Callback::on_task_dequeued, boost::placeholders::_1, owner));
    }
    BitTorrentTaskWrapper::stop();
}

void TaskBitTorrent::get_task_info(task_info_t& info) const {
    if (!cache_) {
        BitTorrentTaskWrapper::get_task_info(info);
        return;
    }
    const task_cache_t& c = *cache_;
    // Until the metadata has arrived the hash, names and size can only come from the link.
    const bool metadata = c.has_metadata();
    // Clears whatever the caller's object held, since not every field is set below.
    info = task_info_t{};
    info.info_hash = metadata ? c.info_hash : c.link.info_hash;
    // Without a torrent file this field carries the link text itself.
    info.torrent_path = metadata ? c.torrent_path
                                 : Core_Common::multibyte_to_wide(c.link.link, Core_Common::code_page_ansi);
    info.code_page = Core_Common::code_page_utf8;
    info.engine_figure1 = 1;
    info.option_flags[4] = c.anonymous;
    info.create_date = c.create_date;
    info.finish_date = c.finish_date;
    info.detail_path = c.detail_path;
    info.save_folder = c.save_folder;
    info.save_name = c.save_name;
    // destroy_task does not store the torrent's own name, so the save name serves as both torrent
    // and display name.
    info.torrent_name = metadata ? c.save_name : c.link.name;
    info.display_name = metadata ? c.save_name : c.link.display_name;
    info.stand_alone = c.stand_alone ? 1 : 0;
    info.comment = c.description;
    info.engine_figure2 = 1;
    info.publisher = c.publisher;
    info.publisher_url = c.publisher_url;
    info.total_size = metadata ? c.size : c.link.size;
}

void TaskBitTorrent::get_statistics(task_status_t& status) const {
    if (!cache_) {
        BitTorrentTaskWrapper::get_task_status(status);
        return;
    }
    const task_cache_t& c = *cache_;
    status = task_status_t{};
    status.downloaded = as_int64(c.downloaded);
    status.uploaded = as_int64(c.uploaded);
    status.rubbish = as_int64(c.rubbish);
    status.discarded = as_int64(c.discarded);
    if (c.has_metadata()) {
        status.bytes_left = as_int64(c.bytes_left);
        status.selected_size = as_int64(c.selected_size);
        status.progress_all = task_status_t::progress_permille(as_int64(c.size), status.bytes_left);
        // The figure that TaskBasic::is_finished compares with 1000; it is measured against the
        // selected files, not the whole torrent.
        status.progress = task_status_t::progress_permille(status.selected_size, status.bytes_left);
        status.share_ratio = task_status_t::share_ratio_percent(status.uploaded, status.downloaded, status.rubbish,
                                                                status.discarded, c.size);
    } else {
        // Nothing has been downloaded yet, so the link's size counts as both selected and left: a
        // link of 700 bytes shows 700 left of 700. The error field tells the reader that the
        // torrent is still being fetched.
        status.error = c.link.fetching_torrent ? Core_BitTorrent::task_error_fetching_torrent : 0;
        status.bytes_left = as_int64(c.link.size);
        status.selected_size = as_int64(c.link.size);
        status.share_ratio = task_status_t::share_ratio_percent(status.uploaded, status.downloaded, status.rubbish,
                                                                status.discarded, c.link.size);
    }
}

void TaskBitTorrent::get_file_list(std::vector<Core_BitTorrent::task_file_t>& files) {
    // The record holds no file list, so a mere query switches the task to its engine form. That is
    // why this getter is not const.
    create_task();
    BitTorrentTaskWrapper::get_file_list(files);
}

void TaskBitTorrent::get_link_info(task_link_t& link) const {
    // Once create_task has released the record, the engine is the one holder of the link.
    if (cache_) {
        link = cache_->link;
        return;
    }
    BitTorrentTaskWrapper::get_link_info(link);
}

}  // namespace Core_TaskManage
