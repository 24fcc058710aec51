/*
 * Owns the listed tasks and decides when they may run, hash or move. State requests enter through
 * on_run_next_action, which admits a task or parks it in a wait state. A stop gives places back,
 * and balance_queue then demotes tasks above a limit and admits waiting ones. Starts and stops
 * that finish later are remembered in starting_ and stopping_ until their completion call arrives.
 * Engine notices adjust the same counters, and reports to the callback are posted as messages
 * instead of being called in place.
 */
#include "core/taskmanage/download_task_pool.h"

#include "core/common/file_system.h"
#include "core/common/interface_log.h"
#include "core/common/string_utils.h"
#include "core/network/wire_counters.h"
#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_manage_settings.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "core/taskmanage/task_pool.h"

#include <algorithm>
#include <string>

namespace Core_TaskManage {

using Core_BitTorrent::task_run_state_enum;
using Core_BitTorrent::task_state_hash;
using Core_BitTorrent::task_state_move;
using Core_BitTorrent::task_state_run;
using Core_BitTorrent::task_state_stop;
using Callback = InterfaceTaskManage_Callback;

namespace {

// One demotion at a time: its stop and start calls come back into the pool.
bool demotion_running = false;

const task_manage_settings_t& settings() {
    // Stands in while no settings are installed, so callers can use the reference without a null
    // test.
    static const task_manage_settings_t defaults;
    const task_manage_settings_t* s = task_manage_settings();
    return s ? *s : defaults;
}

void decrement(std::int32_t& counter) {
    // Stops at zero, so a surplus decrement cannot push a counter below it and let extra tasks in
    // later.
    if (counter > 0) --counter;
}

std::uint32_t at_least_zero(std::int32_t counter) { return counter > 0 ? static_cast<std::uint32_t>(counter) : 0; }

// A limit of 0 means none.
bool limit_reached(std::uint32_t limit, std::int32_t counter) {
    // With a limit of 3 this turns true once three places are taken, so callers ask before they
    // count the next task.
    return limit != 0 && at_least_zero(counter) >= limit;
}

bool auto_start_blocked() {
    Callback* callback = task_manage_callback();
    // Without a callback nothing blocks the automatic start.
    return callback != nullptr && callback->is_auto_start_blocked();
}

// The module's sender when its working object exists, else the pool's.
Core_Common::message_sender& module_sender(Core_Common::message_sender& fallback) {
    TaskPool* pool = TaskPool::current();
    return pool ? pool->sender() : fallback;
}

}  // namespace

DownloadTaskPool::DownloadTaskPool() {
    // The default source reads the global wire counters; set_receive_rate_source puts another in
    // its place for auto_start_check.
    receive_rate_ = [] {
        Core_Wire::wire_stat_t stat;
        Core_Wire::get_global_stat(stat);
        return static_cast<std::uint64_t>(stat.receive_rate);
    };
    TaskPoolHandler::install(this);
}

DownloadTaskPool::~DownloadTaskPool() {
    // Runs while this pool is still the installed handler, because deleting a task can send a stop
    // request back here.
    clear();
    // A handler installed later by someone else is left in place.
    if (TaskPoolHandler::installed() == this) TaskPoolHandler::install(nullptr);
}

DownloadTaskPool& DownloadTaskPool::instance() {
    // Never destroyed: exit-time destruction would run after the GUI
    // thread's queues are gone.
    static DownloadTaskPool* pool = new DownloadTaskPool();
    return *pool;
}

void DownloadTaskPool::set_receive_rate_source(std::function<std::uint64_t()> source) {
    receive_rate_ = std::move(source);
}

// ---- task list -------------------------------------------------------------

void DownloadTaskPool::add_task(TaskBasic* task) {
    if (task == nullptr) return;
    // From here on the pool owns the task; remove_task and clear() delete it.
    tasks_.push_back(task);
    if (is_bittorrent(task)) index_hash(task_info_hash(task), task->torrent);
    offer_to_view(task);
    resort_view();
}

bool DownloadTaskPool::remove_task(TaskBasic* task) {
    const auto it = std::find(tasks_.begin(), tasks_.end(), task);
    if (it == tasks_.end()) return false;
    tasks_.erase(it);
    // Only the task that holds the entry takes it along: a duplicate leaves
    // the original's entry in place.
    if (is_bittorrent(task)) unindex(task_info_hash(task), task->torrent);
    // The view holds plain pointers, so the task must leave it before it is deleted.
    view_.erase(std::remove(view_.begin(), view_.end(), task), view_.end());
    // Deleting stops a running engine, whose stop request frees its places;
    // a start under way ends without a word and frees them here.
    delete task;
    // The pointer is just a lookup key from here on; neither call reads the deleted task.
    forget_start(task);
    set_downloading(task, false);
    return true;
}

bool DownloadTaskPool::swap_tasks(unsigned i, unsigned j) {
    if (i >= tasks_.size() || j >= tasks_.size()) return false;
    std::swap(tasks_[i], tasks_[j]);
    rebuild_view();
    return true;
}

void DownloadTaskPool::clear() {
    // The list is emptied first: the stops of deleted tasks must find no
    // listed task to admit or demote.
    view_.clear();
    std::vector<TaskBasic*> tasks;
    tasks.swap(tasks_);
    for (TaskBasic* task : tasks) {
        delete task;
        forget_start(task);
    }
    hash_index_.clear();
    counted_downloading_.clear();
    stopping_.clear();
}

bool DownloadTaskPool::find_task_by_hash(const Core_BitTorrent::task_info_t& info, TaskBitTorrent*& task) const {
    task = nullptr;
    // A zero hash matches no task, and task is null whenever the answer is false.
    if (info.info_hash.is_zero()) return false;
    task = indexed_task(info.info_hash);
    return task != nullptr;
}

// ---- admission -------------------------------------------------------------

void DownloadTaskPool::post_task(const char* name, void (Callback::*slot)(TaskBasic*), TaskBasic* task) {
    if (!contains(task)) return;
    // A task removed before the message runs is not reported.
    post_to_callback(sender_, name, [this, slot, task](Callback& callback) {
        if (contains(task)) (callback.*slot)(task);
    });
}

// Counts a task at most once. The set remembers who holds a place, and downloading_ moves only
// when the set changes: two calls with true followed by one with false bring the counter back to
// where it began. Callers may therefore give up a place without knowing whether the task had one.
void DownloadTaskPool::set_downloading(TaskBasic* task, bool counted) {
    if (counted) {
        if (counted_downloading_.insert(task).second) ++downloading_;
    } else if (counted_downloading_.erase(task) != 0) {
        decrement(downloading_);
    }
}

void DownloadTaskPool::on_run_next_action(const RequestParam& request) {
    TaskBasic* task = request.task;
    if (!is_bittorrent(task)) return;
    switch (request.requested_state) {
        case task_state_stop:
            // The check or the move that ended hands its slot to the first
            // task waiting for it.
            slot_finished(task, task_state_hash, hashing_, queue_wait_hash, &DownloadTaskPool::admit_hash);
            slot_finished(task, task_state_move, moving_, queue_wait_move, &DownloadTaskPool::admit_move);
            // Has to follow both slot_finished calls, which read the state the task is leaving;
            // run_stopped moves that state on. It also has to come before balance_queue, which
            // fills the places freed here.
            run_stopped(task);
            balance_queue();
            break;
        case task_state_run:
            request_run(task);
            break;
        case task_state_hash:
            request_hash(task);
            break;
        case task_state_move:
            request_move(task);
            break;
    }
}

void DownloadTaskPool::admit_run(TaskBasic* task) {
    if (!is_bittorrent(task)) return;
    TaskBitTorrent* bt = task->torrent;
    // Three outcomes follow. A task that reaches RUN at once is counted and reported. One still in
    // STOP with its start under way is counted too, but reported by on_start_completed. In any
    // other case no place is taken.
    bt->task_state_move_on();
    if (bt->get_state() == task_state_run) {
        count_running(task);
        post_task("on_task_started", &Callback::on_task_started, task);
    } else if (bt->get_state() == task_state_stop && bt->starting()) {
        // The exact places taken are kept, since the task may gain metadata or finish before its
        // start completes.
        starting_[task] = count_running(task);
    }
}

// Takes the places a starting task needs and returns a record of the conditional ones. An
// unfinished task with metadata raises the running, unfinished and downloading counts. One still
// without metadata raises running, unfinished and no-metadata, but not downloading. A finished
// task with metadata raises only running.
DownloadTaskPool::run_places_t DownloadTaskPool::count_running(TaskBasic* task) {
    ++running_;
    run_places_t places;
    const bool finished = task->is_finished();
    places.no_metadata = !task->torrent->has_metadata();
    places.unfinished = !finished || places.no_metadata;
    if (places.unfinished) ++running_unfinished_;
    if (places.no_metadata) ++running_no_metadata_;
    if (!finished && !places.no_metadata) set_downloading(task, true);
    return places;
}

// Goes by the record and not by the task's present state, so it returns what count_running took.
// It does not read the task, which lets remove_task and clear() get here after the delete.
void DownloadTaskPool::uncount_running(TaskBasic* task, const run_places_t& places) {
    decrement(running_);
    if (places.unfinished) decrement(running_unfinished_);
    if (places.no_metadata) decrement(running_no_metadata_);
    set_downloading(task, false);
}

void DownloadTaskPool::on_start_completed(TaskBasic* task) {
    // The places held are given back and the running task counted as it
    // is now, as a start done at once counts it; a failed start's stop
    // admits the next waiting task.
    if (!forget_start(task)) return;
    if (!is_bittorrent(task) || task->torrent->get_state() != task_state_run) return;
    // Counting afresh matters when metadata came during the start: the no-metadata place went back
    // above, and an unfinished task now takes a downloading place.
    count_running(task);
    post_task("on_task_started", &Callback::on_task_started, task);
}

bool DownloadTaskPool::forget_start(TaskBasic* task) {
    const auto it = starting_.find(task);
    if (it == starting_.end()) return false;
    // Copied out because erasing the entry invalidates the iterator.
    const run_places_t held = it->second;
    starting_.erase(it);
    uncount_running(task, held);
    return true;
}

void DownloadTaskPool::admit_hash(TaskBasic* task) {
    if (!is_bittorrent(task)) return;
    task->torrent->task_state_move_on();
    // A task that did not reach the state takes no slot, so the loop in slot_finished goes on to
    // the next waiting task.
    if (task->torrent->get_state() != task_state_hash) return;
    ++hashing_;
    post_task("on_task_hashing", &Callback::on_task_hashing, task);
}

void DownloadTaskPool::admit_move(TaskBasic* task) {
    if (!is_bittorrent(task)) return;
    task->torrent->task_state_move_on();
    // As with hashing, the slot is taken only once the move has really begun.
    if (task->torrent->get_state() != task_state_move) return;
    ++moving_;
    post_task("on_task_moving", &Callback::on_task_moving, task);
}

void DownloadTaskPool::request_run(TaskBasic* task) {
    const task_manage_settings_t& s = settings();
    bool allowed = true;
    if (task->type == task_type_download) {
        allowed = !limit_reached(s.max_running_downloads, running_downloads_);
    } else if (task->type == task_type_bittorrent) {
        // Finished torrents are held against the seeding limit and unfinished ones against the
        // downloading limit, so a full set of seeds does not hold up a download.
        allowed = task->is_finished() ? !limit_reached(s.max_seeding_torrents, seeding())
                                      : !limit_reached(s.max_downloading_torrents, downloading_);
        // A task fetching its .torrent downloads nothing the limit counts.
        if (is_bittorrent(task) && !task->torrent->has_metadata()) allowed = true;
    }
    // Tested last, so a block also overrides the exception for tasks without metadata.
    if (auto_start_blocked()) allowed = false;
    if (allowed) {
        // Cleared before the admission, so that a balance_queue reached from within it does not
        // take the task for a waiting one.
        task->set_queue_state(queue_none);
        admit_run(task);
    } else {
        task->set_queue_state(queue_wait_download);
        post_task("on_task_queued", &Callback::on_task_queued, task);
    }
}

void DownloadTaskPool::request_hash(TaskBasic* task) {
    if (task->type < task_type_bittorrent || task->type > task_type_emule) return;
    // One check runs at a time across the pool. The next waits until a stop request brings
    // slot_finished round to it.
    if (hashing_ < 1) {
        task->set_queue_state(queue_none);
        admit_hash(task);
    } else {
        task->set_queue_state(queue_wait_hash);
        post_task("on_task_queued", &Callback::on_task_queued, task);
    }
}

void DownloadTaskPool::request_move(TaskBasic* task) {
    if (task->type < task_type_bittorrent || task->type > task_type_emule) return;
    // Moves have a slot of their own, so one move and one check can run side by side.
    if (moving_ < 1) {
        task->set_queue_state(queue_none);
        admit_move(task);
    } else {
        task->set_queue_state(queue_wait_move);
        if (is_bittorrent(task)) task->torrent->add_event(event_move_queued);
        post_task("on_task_queued", &Callback::on_task_queued, task);
    }
}

void DownloadTaskPool::slot_finished(TaskBasic* task, task_run_state_enum state, std::int32_t& counter,
                                     std::int32_t wait_state, void (DownloadTaskPool::*admit)(TaskBasic*)) {
    // A torrent gives the slot back only if it is in the state that holds it; stopping a running
    // torrent leaves the hashing and moving counts alone.
    if (task->type != task_type_bittorrent || task->torrent->get_state() == state) decrement(counter);
    // Searches in list order until the slot is taken. A failed admission leaves the counter at 0
    // and the search goes on. The size is read on every pass because an admission can change the
    // list.
    for (std::size_t i = 0; i < tasks_.size() && counter < 1; ++i) {
        TaskBasic* next = tasks_[i];
        if (next->queue_state != wait_state || next->type > task_type_download) continue;
        next->set_queue_state(queue_none);
        (this->*admit)(next);
    }
}

void DownloadTaskPool::run_stopped(TaskBasic* task) {
    if (task->type < task_type_bittorrent || task->type > task_type_emule) return;
    // Read before task_state_move_on below, which can change the answer. The counts must be given
    // back for the state the task had while it ran.
    const bool running = task->is_running();
    if (running) decrement(running_);
    if (is_bittorrent(task) && running) {
        const bool finished = task->is_finished();
        const bool metadata = task->torrent->has_metadata();
        if (!finished || !metadata) decrement(running_unfinished_);
        if (!metadata) decrement(running_no_metadata_);
    }
    // Stands outside the running test, as it does nothing for a task that holds no downloading
    // place.
    set_downloading(task, false);
    if (!is_bittorrent(task) || !task->torrent->has_engine()) return;
    task->torrent->task_state_move_on();
    if (task->torrent->get_state() == task_state_stop) {
        post_task("on_task_stopped", &Callback::on_task_stopped, task);
    } else if (task->torrent->stopping()) {
        // The stop is still under way, so the report is left to on_stop_completed.
        stopping_.insert(task);
    }
}

void DownloadTaskPool::on_stop_completed(TaskBasic* task) {
    // Only a stop noted by run_stopped is reported here, and erasing the note keeps a repeated
    // notice from reporting it twice.
    if (stopping_.count(task) == 0 || !is_bittorrent(task) || task->torrent->get_state() != task_state_stop) return;
    stopping_.erase(task);
    post_task("on_task_stopped", &Callback::on_task_stopped, task);
}

// ---- limits ----------------------------------------------------------------

void DownloadTaskPool::balance_queue() {
    const task_manage_settings_t& s = settings();
    const std::uint32_t downloads = at_least_zero(running_downloads_);
    const std::uint32_t downloading = at_least_zero(downloading_);
    const std::uint32_t seeding_now = at_least_zero(seeding());
    // With a limit of 3 and 5 torrents downloading, two are demoted. A limit of 0 demotes none.
    if (s.max_downloading_torrents != 0 && s.max_downloading_torrents < downloading) {
        demote(static_cast<std::int32_t>(downloading - s.max_downloading_torrents), demote_downloading);
    }
    if (s.max_seeding_torrents != 0 && s.max_seeding_torrents < seeding_now) {
        demote(static_cast<std::int32_t>(seeding_now - s.max_seeding_torrents), demote_seeding);
    }
    if (s.max_running_downloads != 0 && s.max_running_downloads < downloads) {
        demote(static_cast<std::int32_t>(downloads - s.max_running_downloads), demote_downloads);
    }
    // A block holds back admissions only; tasks above a limit have been demoted by now.
    if (auto_start_blocked()) return;

    // Collected into a separate list first, because admissions can change tasks_ during the loop.
    std::vector<TaskBasic*> waiting;
    for (TaskBasic* task : tasks_) {
        if (task->queue_state == queue_wait_download) waiting.push_back(task);
    }
    // Places are given out in view order, unlike the hash and move slots, which go by list order.
    sort_by_view_order(waiting);
    for (TaskBasic* task : waiting) {
        // An earlier admission may have stopped, removed or admitted it.
        if (!contains(task) || task->queue_state != queue_wait_download) continue;
        if (task->type == task_type_download) {
            // Goes on to the next task instead of ending the loop, since another kind of task may
            // still have room under its own limit. The counters are read anew each time, as every
            // admission can raise them.
            if (limit_reached(s.max_running_downloads, running_downloads_)) continue;
        } else if (task->type == task_type_bittorrent) {
            if (task->is_finished() ? limit_reached(s.max_seeding_torrents, seeding())
                                    : limit_reached(s.max_downloading_torrents, downloading_)) {
                continue;
            }
        } else {
            continue;
        }
        task->set_queue_state(queue_none);
        admit_run(task);
    }
}

void DownloadTaskPool::demote(std::int32_t count, demote_mode_enum mode) {
    // The stop() below leads back through balance_queue to this function; the inner call returns
    // here, so one demotion does not start another.
    if (demotion_running) return;
    struct guard_t {
        guard_t() { demotion_running = true; }
        // Clears the flag however the function is left; a flag left set would turn off demotion
        // for good.
        ~guard_t() { demotion_running = false; }
    } guard;
    std::int32_t demoted = 0;
    // Walks from the end of the list, so the tasks listed last lose their places first. The index
    // is tested before it is lowered: a list of three visits 2, 1, 0.
    for (std::size_t i = tasks_.size(); i-- > 0 && demoted < count;) {
        // The stop and start of an earlier pass can have shortened the list.
        if (i >= tasks_.size()) continue;
        TaskBasic* task = tasks_[i];
        const bool running = task->is_running();
        const bool finished = task->is_finished();
        bool qualifies = false;
        switch (mode) {
            case demote_downloading:
                // Only a task the downloading count holds makes room in it.
                qualifies = task->type == task_type_bittorrent && !finished && running &&
                            counted_downloading_.count(task) != 0;
                break;
            case demote_seeding:
                qualifies = (task->type == task_type_bittorrent && finished && running) ||
                            (task->type == task_type_download && !finished && running);
                break;
            case demote_downloads:
                qualifies = task->type == task_type_download && !finished && running;
                break;
        }
        if (!qualifies) continue;
        // The stop frees the place and the start asks for one again. At 5 downloading with a limit
        // of 3, the first stop leaves 4 and the second leaves 3. The limit is still reached both
        // times, so request_run parks each task in the waiting queue.
        task->stop();
        task->start();
        ++demoted;
    }
}

// ---- engine notices --------------------------------------------------------

void DownloadTaskPool::on_download_finished(TaskBasic* task) {
    if (task == nullptr || task->type != task_type_bittorrent) return;
    // Only the unfinished and downloading counts fall. running_ is left as it is, and
    // balance_queue can hand the freed downloading place to a waiting torrent.
    decrement(running_unfinished_);
    set_downloading(task, false);
    balance_queue();
}

void DownloadTaskPool::on_incomplete_again(TaskBasic* task) {
    // A stopped task holds no places, so there is nothing to correct for it; its next start counts
    // it as it is then.
    if (task == nullptr || task->type != task_type_bittorrent || !task->is_running()) return;
    ++running_unfinished_;
    // Keeps the rule of count_running that a task without metadata is unfinished but not
    // downloading.
    if (is_bittorrent(task) && task->torrent->has_metadata()) set_downloading(task, true);
    balance_queue();
}

void DownloadTaskPool::on_complete_by_selection(TaskBasic* task) {
    // Lowers the same counts as a finished download, but only for a running task, as a stopped one
    // has given its places back already.
    if (task == nullptr || task->type != task_type_bittorrent || !task->is_running()) return;
    decrement(running_unfinished_);
    set_downloading(task, false);
    balance_queue();
}

void DownloadTaskPool::on_metadata_arrived(TaskBasic* task) {
    index_task(task);
    // Gives back the no-metadata place that count_running took.
    if (task != nullptr && task->type == task_type_bittorrent && task->is_running()) decrement(running_no_metadata_);
    // The task list is saved only when a torrent file was stored for the task.
    if (task != nullptr && task->torrent != nullptr && store_fetched_torrent(*task->torrent))
        Core_TaskManage::save_task_list();
}

bool DownloadTaskPool::store_fetched_torrent(TaskBitTorrent& task) {
    const task_manage_settings_t* settings = task_manage_settings();
    if (settings == nullptr || settings->torrent_folder.empty() || !task.has_metadata()) return false;
    Core_BitTorrent::task_info_t info;
    task.get_task_info(info);
    // A task that already has a torrent file keeps it, and no second copy is written.
    if (!info.torrent_path.empty()) return false;
    // Named like an added .torrent; the info hash tells two of one name apart.
    std::wstring name = info.torrent_name;
    Core_Common::make_safe_file_name(name);
    // A name that is empty or means a folder cannot name a file, so the info hash in hex takes its
    // place.
    if (name.empty() || name == L"." || name == L"..") name = Core_Common::utf8_to_wide(info.info_hash.to_hex(false));
    const Core_Common::path_t folder(settings->torrent_folder);
    Core_Common::path_t path = Core_Common::path_join(folder, Core_Common::path_t(name + L".torrent"));
    // An existing file is not overwritten: if "name.torrent" is taken, the new file becomes
    // "name[hash].torrent".
    if (Core_Common::is_regular_file(path)) {
        path = Core_Common::path_join(
            folder, Core_Common::path_t(name + L"[" + Core_Common::utf8_to_wide(info.info_hash.to_hex(false)) +
                                        L"].torrent"));
    }
    // Made only now, so that the early returns above leave no empty folder behind.
    if (!Core_Common::make_directories(folder)) return false;
    return task.store_torrent_file(Core_Common::path_native_string(path));
}

void DownloadTaskPool::check_queue_empty(TaskBasic* task) {
    Core_Common::message_sender& sender = module_sender(sender_);
    // This report needs a task of the download type; a null task skips it but still reaches the
    // second test.
    if (task != nullptr && task->type == task_type_download && running_ <= 0) {
        post_to_callback(sender, "on_no_task_running", [](Callback& c) { c.on_no_task_running(); });
    }
    std::uint32_t waiting = 0;
    // Without a current pool the waiting count stays 0 and the unfinished count alone decides.
    if (TaskPool* pool = TaskPool::current()) {
        waiting = pool->queue_count(queue_wait_hash) + pool->queue_count(queue_wait_download) +
                  pool->queue_count(queue_wait_move);
    }
    // Running seeds do not hold this report back, as they are not in the unfinished count. A task
    // still fetching its metadata does.
    if (running_unfinished_ <= 0 && waiting == 0) {
        post_to_callback(sender, "on_all_downloads_done", [](Callback& c) { c.on_all_downloads_done(); });
    }
}

// ---- automatic start and stop ----------------------------------------------

void DownloadTaskPool::auto_start_check() {
    // The low-rate checks must follow one another without a break, so a block starts the count
    // again, as does a rate at or above the threshold.
    if (auto_start_blocked()) {
        auto_start_count_ = 0;
        return;
    }
    const std::uint64_t threshold = settings().auto_start_rate;
    const std::uint64_t rate = receive_rate_ ? receive_rate_() : 0;
    // With a threshold of 0 this is true for every rate, which turns the automatic start off.
    if (rate >= threshold) {
        auto_start_count_ = 0;
        return;
    }
    if (++auto_start_count_ < auto_start_checks) return;
    // The next automatic start needs a full series of low-rate checks again.
    auto_start_count_ = 0;
    const auto it = std::find_if(tasks_.begin(), tasks_.end(), [](TaskBasic* t) {
        return t->queue_state == queue_wait_download && !t->is_finished();
    });
    if (it == tasks_.end()) return;
    TaskBasic* task = *it;
    task->set_queue_state(queue_none);
    // Goes straight to admit_run without the limit tests of request_run, so the started task may
    // exceed the downloading limit.
    admit_run(task);
    // The log gives the number of checks as minutes, which holds only if the caller checks once a
    // minute.
    Core_Common::InterfaceLog::write("Auto start one task as download rate below " + std::to_string(threshold / 1024) +
                                         "kB for " + std::to_string(auto_start_checks) + " minutes ",
                                     Core_Common::log_task_manage, Core_Common::log_level_normal);
}

void DownloadTaskPool::check_auto_stop() {
    const task_manage_settings_t& s = settings();
    if (!s.auto_stop_seeding) return;
    bool stopped_any = false;
    for (unsigned i = 0; i < task_count(); ++i) {
        TaskBasic* task = task_at(i);
        if (!is_bittorrent(task) || task->torrent->get_state() != task_state_run) continue;
        Core_BitTorrent::task_status_t status;
        task->torrent->get_statistics(status);
        // The comparison keeps the unsigned subtraction from wrapping: 5000 seconds run and 3000
        // spent downloading give 2000, and a run time no longer than the download time gives 0.
        const std::uint32_t seeding_seconds =
            status.run_seconds > status.download_seconds
                ? static_cast<std::uint32_t>(status.run_seconds) - static_cast<std::uint32_t>(status.download_seconds)
                : 0;
        // Widened before the multiplication, so a large number of minutes cannot overflow; 30
        // minutes become 1800 seconds.
        const std::uint64_t seeding_limit = static_cast<std::uint64_t>(s.seeding_minutes) * 60;
        // Progress, share ratio, seed count and seeding time must all reach their marks, and one
        // that falls short keeps the task running. A limit of 0 is met from the start.
        if (static_cast<std::uint32_t>(status.progress) < 1000 ||
            static_cast<std::uint32_t>(status.share_ratio) < s.share_ratio_limit || status.seeds < s.seed_count_limit ||
            seeding_seconds < seeding_limit) {
            continue;
        }
        using Core_Common::to_wstring;
        // Records each measured value beside the limit it met, for example "150%>=100%" for the
        // share ratio.
        task->torrent->add_event_param3(
            L"SHARE_RATIO", to_wstring(status.share_ratio) + L"%>=" + to_wstring(s.share_ratio_limit) + L"%",
            L"SEED_NUM", to_wstring(status.seeds) + L">=" + to_wstring(s.seed_count_limit), L"SEEDING_TIME",
            to_wstring(seeding_seconds) + L"s>=" + std::to_wstring(seeding_limit) + L"s");
        task->stop();
        stopped_any = true;
        post_to_callback(module_sender(sender_), "on_task_auto_stopped", [this, task](Callback& c) {
            if (contains(task)) c.on_task_auto_stopped(task);
        });
    }
    // Tied to a stop made in this call, so that later checks on an idle pool do not repeat the
    // report.
    if (stopped_any && running_ <= 0) {
        post_to_callback(module_sender(sender_), "on_no_task_running", [](Callback& c) { c.on_no_task_running(); });
    }
}

}  // namespace Core_TaskManage
