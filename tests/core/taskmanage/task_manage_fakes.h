/*
 * One call_log collects lines from the engine, the callback and the pool, so a test can compare a
 * whole sequence of calls with a list of strings. Answers come from public fields that a test sets
 * beforehand, and most getters simply copy such a field out. When a wrapper asks the installed
 * factory for an engine, the fixture builds a FakeEngine, keeps a plain pointer to it and hands
 * over ownership. Requested states wait in the engine until task_state_move_on is called, because
 * the pool only notes admission requests. SetUp installs process-wide hooks that point into the
 * fixture, and TearDown has to remove them again.
 */
#pragma once
// Stand-ins around the task manager's records: an engine that logs what its
// wrapper asks of it, a callback that records every report, a task pool that
// owns a plain list, and a fixture that installs them with a message queue
// and a main timer queue owned by the test thread.
#include "core/bittorrent/task/bittorrent_task_wrapper.h"
#include "core/common/message_queue.h"
#include "core/common/string_utils.h"
#include "core/common/timer_queue.h"
#include "core/taskmanage/interface_task_manage_callback.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_pool_handler.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <map>
#include <algorithm>
#include <string>
#include <vector>

namespace qv_test {

using Core_BitTorrent::task_run_state_enum;

// One log shared by engine, callback and pool, so orders across them show.
using call_log = std::vector<std::string>;

// The standard library decides how a pointer prints, so compare the text only with another result
// of this function, not with a literal.
inline std::string ptr_text(const void* p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

// Calls that change something leave a log line or a recorded value, while the plain getters leave
// no line, so polling them does not disturb an expected sequence.
class FakeEngine : public Core_BitTorrent::BitTorrentTaskWrapper::Engine {
public:
    // Both references are kept for the engine's whole life: start and stop call the wrapper, and
    // even the destructor writes to the log, so both must outlive the engine.
    FakeEngine(Core_BitTorrent::BitTorrentTaskWrapper& wrapper, call_log& log) : wrapper_(wrapper), log_(log) {}
    ~FakeEngine() override {
        log_.push_back("engine deleted");
        // The comparison matters when a second engine has been made before the first is deleted:
        // the slot then holds the newer address, and clearing it unconditionally would lose a live
        // engine.
        if (slot != nullptr && *slot == this) *slot = nullptr;
    }

    task_run_state_enum get_state() const override { return state; }
    // Peeks at the oldest request without removing it; task_state_move_on does the removal. With
    // nothing queued, s keeps the value the caller gave it.
    bool next_target_state(task_run_state_enum& s) const override {
        if (targets.empty()) return false;
        s = targets.front();
        return true;
    }
    void get_task_info(Core_BitTorrent::task_info_t& i) const override { i = info; }
    void get_task_status(Core_BitTorrent::task_status_t& s) const override { s = status; }
    void get_file_list(std::vector<Core_BitTorrent::task_file_t>& f) const override { f = files; }
    std::int32_t get_launch_state() const override { return launch_state; }
    // Derived from link, so a set_link_info call can change this answer, whereas set_torrent_data
    // and load_torrent do not.
    bool has_metadata() const override { return link.has_metadata(); }
    void get_link_info(Core_BitTorrent::task_link_t& l) const override { l = link; }
    void set_link_info(const Core_BitTorrent::task_link_t& l) override {
        link = l;
        log_.push_back("set_link_info " + l.link);
    }
    void set_save_path(const Core_BitTorrent::task_save_path_t& p) override {
        // Folder "/d", name "n" and a false flag give "set_save_path /d|n|false".
        log_.push_back("set_save_path " + Core_Common::wide_to_utf8(p.folder) + "|" +
                       Core_Common::wide_to_utf8(p.name) + (p.flag ? "|true" : "|false"));
    }
    void set_torrent_path(const std::wstring& p) override {
        log_.push_back("set_torrent_path " + Core_Common::wide_to_utf8(p));
    }
    void set_detail_file_path(const std::wstring& p) override {
        log_.push_back("set_detail_file_path " + Core_Common::wide_to_utf8(p));
    }
    // Ranges are written as first-end:priority in the order given, so 0 to 3 at priority 1
    // followed by 5 to 6 at 0 logs "set_file_priorities 0-3:1 5-6:0". An empty vector logs the
    // bare name.
    void set_file_priorities(const std::vector<Core_BitTorrent::file_priority_range_t>& ranges) override {
        std::string text = "set_file_priorities";
        for (const auto& r : ranges) {
            text += " " + std::to_string(r.first) + "-" + std::to_string(r.end) + ":" + std::to_string(r.priority);
        }
        log_.push_back(text);
    }
    void start_torrent_download() override { log_.push_back("start_torrent_download"); }
    // Only the byte count goes to the log; a test that cares about the content reads torrent_data.
    void set_torrent_data(const std::string& bytes) override {
        torrent_data = bytes;
        log_.push_back("set_torrent_data " + std::to_string(bytes.size()));
    }
    bool load_torrent() override {
        log_.push_back("load_torrent");
        return torrent_loads;
    }
    // Like the engine: queue the state, then ask the owner before running it.
    void start() override {
        log_.push_back("engine start");
        targets.push_back(Core_BitTorrent::task_state_run);
        // The target has to be queued before this call, since an owner that reacts from inside it
        // by asking for the next state or moving on works on the front of the queue. This method
        // leaves state alone itself.
        wrapper_.on_run_next_action();
    }
    void stop() override {
        log_.push_back("engine stop");
        // Requests are not merged: a start and a stop with no move in between leave run, then
        // stop, and next_target_state still answers run.
        targets.push_back(Core_BitTorrent::task_state_stop);
        wrapper_.on_run_next_action();
    }
    bool task_detail_file_load() override {
        log_.push_back("task_detail_file_load");
        return detail_loads;
    }
    // Runs the first queued state, as the engine does once admitted.
    void task_state_move_on() override {
        // Taking the front of an empty deque is undefined behaviour, so a move with nothing queued
        // leaves state as it is.
        if (targets.empty()) return;
        state = targets.front();
        targets.pop_front();
    }
    // Events go to their own list rather than the shared log, so their order relative to logged
    // calls is not recorded.
    void add_event(int code) override { events.push_back(std::to_string(code)); }
    void add_event_param3(const std::wstring& n1, const std::wstring& v1, const std::wstring& n2,
                          const std::wstring& v2, const std::wstring& n3, const std::wstring& v3) override {
        // The three pairs become one entry of the form "n1=v1 n2=v2 n3=v3".
        events.push_back(Core_Common::wide_to_utf8(n1 + L"=" + v1 + L" " + n2 + L"=" + v2 + L" " + n3 + L"=" + v3));
    }

    void get_connected_peers(std::vector<Core_BitTorrent::peer_info_t>& out) const override { out = connected; }
    void get_connecting_peers(std::vector<Core_BitTorrent::peer_info_t>& out) const override { out = connecting; }
    void get_known_peers(std::vector<Core_BitTorrent::peer_info_t>& out) const override { out = known; }
    void get_p2sp_sources(Core_BitTorrent::p2sp_source_list_enum list,
                          std::vector<Core_BitTorrent::p2sp_client_status_t>& out) const override {
        // A list the test never filled leaves out untouched instead of clearing it.
        auto it = sources.find(list);
        if (it != sources.end()) out = it->second;
    }
    // Returns the rows a test put in event_rows; codes passed to add_event land in events and do
    // not show up here.
    void get_events(std::vector<Core_BitTorrent::task_event_t>& out) const override { out = event_rows; }
    void get_tracker_list(Core_BitTorrent::task_tracker_tiers_rows_t& out) const override { out = tracker_rows; }
    // Appends to out without clearing it, and gives each tracker a tier of its own whatever
    // grouping it was added with.
    void get_tracker_tiers(std::vector<std::vector<std::string>>& out) const override {
        for (const std::string& t : trackers) out.push_back({t});
    }
    // Flattens the tiers and skips trackers already known, keeping first-seen order: adding {a, b}
    // and {a} stores a, b, which get_tracker_tiers then reports as {a} and {b}.
    void add_tracker_tiers(const std::vector<std::vector<std::string>>& tiers) override {
        for (const auto& tier : tiers)
            for (const std::string& t : tier)
                if (std::find(trackers.begin(), trackers.end(), t) == trackers.end()) trackers.push_back(t);
    }
    void task_detail_file_save() override { log_.push_back("task_detail_file_save"); }
    bool delete_files(bool zero_sized, bool downloaded, bool detail) override {
        // The digits are the three arguments in order, so zero_sized and detail without downloaded
        // log "delete_files 101". Nothing on disk is touched.
        log_.push_back(std::string("delete_files ") + (zero_sized ? "1" : "0") + (downloaded ? "1" : "0") +
                       (detail ? "1" : "0"));
        return true;
    }
    bool store_torrent_file(const std::wstring& path) override {
        log_.push_back("store_torrent_file " + Core_Common::wide_to_utf8(path));
        return true;
    }

    task_run_state_enum state = Core_BitTorrent::task_state_stop;
    // Requested states, oldest first: start and stop append, task_state_move_on takes from the
    // front.
    std::deque<task_run_state_enum> targets;
    Core_BitTorrent::task_info_t info;
    Core_BitTorrent::task_status_t status;
    std::vector<Core_BitTorrent::task_file_t> files;
    std::int32_t launch_state = 0;
    Core_BitTorrent::task_link_t link;
    std::vector<std::string> events;
    std::vector<Core_BitTorrent::peer_info_t> connected, connecting, known;
    std::map<int, std::vector<Core_BitTorrent::p2sp_client_status_t>> sources;
    std::vector<Core_BitTorrent::task_event_t> event_rows;
    Core_BitTorrent::task_tracker_tiers_rows_t tracker_rows;
    std::vector<std::string> trackers;
    std::string torrent_data;
    bool torrent_loads = true;  // load_torrent's answer
    bool detail_loads = true;   // task_detail_file_load's answer
    FakeEngine** slot = nullptr;  // cleared when this engine is deleted

private:
    Core_BitTorrent::BitTorrentTaskWrapper& wrapper_;
    call_log& log_;
};

class RecordingCallback : public Core_TaskManage::InterfaceTaskManage_Callback {
public:
    explicit RecordingCallback(call_log& log) : log_(log) {}

    using TaskBasic = Core_TaskManage::TaskBasic;
    void on_all_downloads_done() override { log_.push_back("on_all_downloads_done"); }
    void on_no_task_running() override { log_.push_back("on_no_task_running"); }
    void on_task_changed(TaskBasic* t) override { rec("on_task_changed", t); }
    void on_hash_check_finished(TaskBasic* t) override { rec("on_hash_check_finished", t); }
    // The log line carries only the name, so the fault is copied to faults; its n-th entry belongs
    // to the n-th "on_file_error" line, as long as neither list is cleared alone.
    void on_file_error(TaskBasic* t, const Core_BitTorrent::disk_fault_t& fault) override {
        rec("on_file_error", t);
        faults.push_back(fault);
    }
    void on_task_started(TaskBasic* t) override { rec("on_task_started", t); }
    void on_task_hashing(TaskBasic* t) override { rec("on_task_hashing", t); }
    void on_task_moving(TaskBasic* t) override { rec("on_task_moving", t); }
    void on_task_stopped(TaskBasic* t) override { rec("on_task_stopped", t); }
    void on_task_stopping(TaskBasic* t) override { rec("on_task_stopping", t); }
    void on_task_queued(TaskBasic* t) override { rec("on_task_queued", t); }
    void on_task_dequeued(TaskBasic* t) override { rec("on_task_dequeued", t); }
    void on_torrent_fetched(TaskBasic* t) override { rec("on_torrent_fetched", t); }
    void on_piece_notice(const TaskBasic* t) override { rec("on_piece_notice", t); }
    void on_disk_full(const TaskBasic* t) override { rec("on_disk_full", t); }
    void on_task_auto_stopped(TaskBasic* t) override { rec("on_task_auto_stopped", t); }
    void on_selection_finished(TaskBasic* t) override { rec("on_selection_finished", t); }
    void on_selection_reopened(TaskBasic* t) override { rec("on_selection_reopened", t); }
    void on_task_start_notice(TaskBasic* t) override { rec("on_task_start_notice", t); }
    void on_task_list_save_failed(const std::wstring&) override { log_.push_back("on_task_list_save_failed"); }
    // This query and the two sort keys below leave no log line, unlike query_task_flag, which
    // records the hash it was asked about.
    bool is_auto_start_blocked() override { return blocked; }
    std::uint32_t post_sort_key(TaskBasic*) override { return 0; }
    std::uint32_t snapshot_sort_key(TaskBasic*) override { return 0; }
    bool query_task_flag(const Core_Common::sha1_hash_t& hash) override {
        log_.push_back("query_task_flag " + hash.to_hex());
        return flag_answer;
    }
    void on_selection_complete(TaskBasic* t) override { rec("on_selection_complete", t); }

    bool flag_answer = true;
    bool blocked = false;  // is_auto_start_blocked's answer
    std::vector<Core_BitTorrent::disk_fault_t> faults;  // handed with on_file_error

private:
    // The task is named by its address only where a test needs it; the slot
    // name alone keeps the tables short.
    void rec(const char* slot, const void*) { log_.push_back(slot); }
    call_log& log_;
};

// Deletes its tasks itself but makes no decisions: the notices from tasks are logged and change
// nothing.
class ListPool : public Core_TaskManage::TaskPoolHandler {
public:
    explicit ListPool(call_log& log) : log_(log) {}
    // Clearing in the body deletes the tasks while the other members still exist; left to member
    // destruction, last_request would go before them.
    ~ListPool() { remove_all_tasks(); }

    using TaskBasic = Core_TaskManage::TaskBasic;
    unsigned task_count() const override { return static_cast<unsigned>(tasks.size()); }
    // An index past the end throws std::out_of_range instead of returning null.
    TaskBasic* task_at(unsigned index) const override { return tasks.at(index).get(); }
    // Takes ownership of the raw pointer, so the caller must not delete it, and adding the same
    // task twice would delete it twice.
    void add_task(TaskBasic* task) override { tasks.emplace_back(task); }
    void remove_all_tasks() override { tasks.clear(); }
    bool save_task_list(const std::wstring& path) override {
        log_.push_back("save_task_list " + Core_Common::wide_to_utf8(path));
        return save_result;
    }
    // Records the request without granting it, so a test that wants the task to run has to move it
    // on itself. States appear as numbers: requested 1 while at 0 logs "admission 1 from 0".
    void request_admission(const Core_TaskManage::RequestParam& r) override {
        log_.push_back("admission " + std::to_string(r.requested_state) + " from " +
                       std::to_string(r.current_state));
        // Only the latest request is kept; earlier ones survive just as log lines.
        last_request = r;
    }
    void on_download_finished(TaskBasic*) override { log_.push_back("pool download finished"); }
    void check_queue_empty(TaskBasic*) override { log_.push_back("pool queue-empty check"); }
    void on_incomplete_again(TaskBasic*) override { log_.push_back("pool incomplete again"); }
    void on_complete_by_selection(TaskBasic*) override { log_.push_back("pool complete by selection"); }
    void on_metadata_arrived(TaskBasic*) override { log_.push_back("pool metadata arrived"); }
    void check_auto_stop() override { log_.push_back("pool auto stop check"); }
    void check_auto_start() override { log_.push_back("pool auto start check"); }

    std::vector<std::unique_ptr<TaskBasic>> tasks;
    bool save_result = true;
    Core_TaskManage::RequestParam last_request;

private:
    call_log& log_;
};

// Installs the queues, the pool, the callback and an engine factory that
// makes FakeEngines (the latest one in `engine`, null once deleted).
class TaskManageFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Core_Common::MessageQueue::install(std::make_unique<Core_Common::MessageQueue>());
        auto timers = std::make_unique<Core_Common::TimerQueue>();
        timers->adopt_current_thread();
        Core_Common::TimerQueue::install_main(std::move(timers));
        // The pool and callback are installed as plain pointers to fixture members, which is why
        // TearDown must reset both before the fixture goes away.
        Core_TaskManage::TaskPoolHandler::install(&pool);
        Core_TaskManage::set_task_manage_callback(&callback);
        Core_BitTorrent::BitTorrentTaskWrapper::set_engine_factory(
            [this](Core_BitTorrent::BitTorrentTaskWrapper& w) {
                auto e = std::make_unique<FakeEngine>(w, log);
                engine = e.get();
                e->slot = &engine;
                // Runs before the wrapper receives the engine, so answers such as torrent_loads
                // are in place for its first call. The hook is looked up at each creation, so a
                // test can set it after SetUp.
                if (prepare_engine) prepare_engine(*e);
                return std::unique_ptr<Core_BitTorrent::BitTorrentTaskWrapper::Engine>(std::move(e));
            });
    }

    void TearDown() override {
        // Tasks go first, while the queues, callback and factory that their deletion might reach
        // are still installed.
        pool.remove_all_tasks();
        // The factory captured this, so it must not stay installed beyond the fixture.
        Core_BitTorrent::BitTorrentTaskWrapper::set_engine_factory({});
        Core_TaskManage::set_task_manage_callback(nullptr);
        Core_TaskManage::TaskPoolHandler::install(nullptr);
        Core_Common::TimerQueue::install_main(nullptr);
        Core_Common::MessageQueue::install(nullptr);
    }

    // Relies on the queue that SetUp installs, so call it only between SetUp and TearDown.
    void dispatch() { Core_Common::MessageQueue::current()->dispatch(); }

    // Declared before callback and pool, which hold references to it: members are destroyed in
    // reverse order, so the log outlives both.
    call_log log;
    RecordingCallback callback{log};
    ListPool pool{log};
    // Does not own the engine; check it for null after anything that may delete a task.
    FakeEngine* engine = nullptr;
    std::function<void(FakeEngine&)> prepare_engine;
};

}  // namespace qv_test
