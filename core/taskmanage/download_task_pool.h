#pragma once
// The process-wide task pool: owns the task list, admits every state change
// a BitTorrent engine queues (running, hash check, file move) or parks the
// task in a waiting queue, keeps the activity counters the queue limits are
// checked against, demotes tasks over a limit back to the download queue,
// starts a waiting task when the receive rate stays low and stops seeding
// tasks that met their sharing goals. It installs itself as the task
// manager's TaskPoolHandler for its whole life.
#include "core/common/message_sender.h"
#include "core/taskmanage/interface_task_manage_callback.h"
#include "core/taskmanage/pool_basic.h"
#include "core/taskmanage/task_pool_handler.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Core_BitTorrent {
struct task_info_t;
}

namespace Core_Common {
class xml_node_t;
}

namespace Core_TaskManage {

class DownloadTaskPool : public PoolBasic, public TaskPoolHandler {
public:
    // Checks of the automatic start that must find the rate low in a row.
    static constexpr std::int32_t auto_start_checks = 5;
    // Engine events: the seeding goals were met; a file move waits its turn.
    static constexpr int event_seeding_goal_reached = 15;
    static constexpr int event_move_queued = 35;

    // Installs this pool.
    DownloadTaskPool();
    // Deletes every task; uninstalls the pool when it is still installed.
    ~DownloadTaskPool() override;

    // The process's pool, made on first use and never destroyed (its tasks
    // are deleted by the module's uninitialise).
    static DownloadTaskPool& instance();

    unsigned task_count() const override { return PoolBasic::task_count(); }
    TaskBasic* task_at(unsigned index) const override { return PoolBasic::task_at(index); }

    // Appends the task (owned from now on) and indexes its info hash unless
    // another task holds it already.
    void add_task(TaskBasic* task) override;
    // Erases and deletes the task; its index entry goes only when it is the
    // one indexed. False when the task is not listed.
    bool remove_task(TaskBasic* task);
    // Exchanges two listed tasks; false when either index is invalid.
    bool swap_tasks(unsigned i, unsigned j);
    // Deletes every task and empties the index.
    void clear();
    void remove_all_tasks() override { clear(); }
    // Writes the task-list file at path: the daily backup and the ".bak"
    // copy of the old file first, then the new list, which replaces the old
    // file whole or not at all. A failed write is posted to the callback.
    bool save_task_list(const std::wstring& path) override;
    // Reads the task-list file at path (or, when it is damaged, its newest
    // readable backup) and loads its tasks.
    bool load_task_list(const std::wstring& path);

    // A "Torrents" child under root with one element per task (or per listed
    // index below the task count, in the order given).
    bool save_list(Core_Common::xml_node_t& root) const;
    bool save_tasks(Core_Common::xml_node_t& root, const std::vector<unsigned>& indexes) const;
    // Adds the tasks of a list tree; false for a null root.
    bool load_list(const Core_Common::xml_node_t* root);
    struct import_counts_t {
        std::int32_t imported = 0;
        std::int32_t duplicates = 0;
        std::int32_t failed = 0;
    };
    // Adds the tasks of another list whose .torrent and detail files sit in
    // source_folder, copying those files into the torrent folder.
    bool import_list(const Core_Common::xml_node_t* root, const std::wstring& source_folder, import_counts_t& counts);
    // The indexed task of a non-zero info hash.
    bool find_task_by_hash(const Core_BitTorrent::task_info_t& info, TaskBitTorrent*& task) const;

    void request_admission(const RequestParam& request) override { on_run_next_action(request); }
    void on_run_next_action(const RequestParam& request);
    void on_download_finished(TaskBasic* task) override;
    void check_queue_empty(TaskBasic* task) override;
    void on_incomplete_again(TaskBasic* task) override;
    void on_complete_by_selection(TaskBasic* task) override;
    void on_metadata_arrived(TaskBasic* task) override;
    void on_stop_completed(TaskBasic* task) override;
    void on_start_completed(TaskBasic* task) override;
    void check_auto_stop() override;
    void check_auto_start() override { auto_start_check(); }

    void auto_start_check();
    void balance_queue();
    void request_run(TaskBasic* task);
    void request_hash(TaskBasic* task);
    void request_move(TaskBasic* task);

    // Total receive rate, bytes per second, read by the automatic start.
    // The default reads the wire layer's global statistics.
    void set_receive_rate_source(std::function<std::uint64_t()> source);

    std::int32_t hashing() const { return hashing_; }
    std::int32_t moving() const { return moving_; }
    std::int32_t running() const { return running_; }
    std::int32_t running_unfinished() const { return running_unfinished_; }
    std::int32_t downloading() const { return downloading_; }
    std::int32_t running_downloads() const { return running_downloads_; }
    std::int32_t running_no_metadata() const { return running_no_metadata_; }
    std::int32_t seeding() const { return running_ > running_unfinished_ ? running_ - running_unfinished_ : 0; }
    std::int32_t auto_start_count() const { return auto_start_count_; }

    // ---- the view: the tasks that pass the filter, in the chosen order ----
    unsigned view_count() const { return static_cast<unsigned>(view_.size()); }
    // Null when out of range.
    TaskBasic* view_at(unsigned index) const { return index < view_.size() ? view_[index] : nullptr; }
    // Position in the view when in_view is set, else in the task list; -1
    // when absent.
    int index_of(const TaskBasic* task, bool in_view) const;
    using PoolBasic::index_of;
    // -1 when out of range or not found.
    int view_to_list_index(int view_index) const;
    int list_to_view_index(int list_index) const;
    std::int32_t filter_mode() const { return filter_mode_; }
    std::vector<std::wstring> filter_tags() const { return filter_tags_; }
    std::wstring filter_text() const { return filter_text_; }
    // Modes: 0 all, 1 unfinished, 2 finished, 3 seeding, 4 active (running
    // or queued), 5 all, 6 none; other values admit every task.
    void set_filter(std::int32_t mode, const std::vector<std::wstring>& tags, const std::wstring& text);
    // Rebuilds the view in task-list order.
    void refresh_view();
    // False (nothing changes) for a column that is not one of the sort
    // columns (exact name) or a direction other than 0, 1 and 2. While the
    // filter shows tasks that may wait (modes 0 to 4) the order also becomes
    // the admission order of waiting tasks.
    bool set_sort(const std::wstring& column, std::int32_t direction);
    // Sorts tasks in the admission order; nothing while that is list order.
    bool sort_by_view_order(std::vector<TaskBasic*>& tasks) const;
    const std::wstring& sort_column() const { return sort_column_; }
    std::int32_t sort_direction() const { return sort_direction_; }
    const std::wstring& queue_sort_column() const { return queue_sort_column_; }
    std::int32_t queue_sort_direction() const { return queue_sort_direction_; }
    Core_Common::message_sender& sender() { return sender_; }

private:
    // A link task's .torrent, fetched over the network, is stored in the
    // torrent folder as the task's file, so that the task list names the
    // task with it; true when it was stored.
    static bool store_fetched_torrent(TaskBitTorrent& task);
    enum demote_mode_enum { demote_downloading, demote_seeding, demote_downloads };

    // What a running task takes in the counts besides `running_` and its
    // downloading place (counted_downloading_).
    struct run_places_t {
        bool unfinished = false;
        bool no_metadata = false;
    };
    // Admits RUN: a task that runs is counted and told started; one whose
    // start still opens its files on the storage thread is counted as
    // running meanwhile, so that the limits hold, and told started once
    // its start is complete (on_start_completed).
    void admit_run(TaskBasic* task);
    run_places_t count_running(TaskBasic* task);
    void uncount_running(TaskBasic* task, const run_places_t& places);
    // Takes a start under way out of the counts (its end, or its task going
    // away); false when the task had none.
    bool forget_start(TaskBasic* task);
    void admit_hash(TaskBasic* task);
    void admit_move(TaskBasic* task);
    // STOP bookkeeping of the hash-check or file-move slot: frees it when
    // the task held it, then admits the first listed task waiting for it.
    void slot_finished(TaskBasic* task, Core_BitTorrent::task_run_state_enum state, std::int32_t& counter,
                       std::int32_t wait_state, void (DownloadTaskPool::*admit)(TaskBasic*));
    void run_stopped(TaskBasic* task);
    void demote(std::int32_t count, demote_mode_enum mode);
    // Counts the task in `downloading` at most once, and takes it out only
    // when it was counted: a task that started without its metadata never
    // takes a downloading place from another task.
    void set_downloading(TaskBasic* task, bool counted);
    // Posts a callback slot with the task, when a callback is registered and
    // the task is still listed.
    void post_task(const char* name, void (InterfaceTaskManage_Callback::*slot)(TaskBasic*), TaskBasic* task);
    // Appends the task to the view when it passes the filter.
    void offer_to_view(TaskBasic* task);
    void rebuild_view();
    void resort_view();

    Core_Common::message_sender sender_;
    std::vector<TaskBasic*> view_;  // not owning
    std::int32_t filter_mode_ = 0;
    std::vector<std::wstring> filter_tags_;
    std::wstring filter_text_;
    std::wstring sort_column_;
    std::int32_t sort_direction_ = 2;
    std::wstring queue_sort_column_;
    std::int32_t queue_sort_direction_ = 2;
    std::int32_t auto_start_count_ = 0;
    std::int32_t hashing_ = 0;
    std::int32_t moving_ = 0;
    std::int32_t running_ = 0;
    std::int32_t running_unfinished_ = 0;
    std::int32_t downloading_ = 0;
    std::int32_t running_downloads_ = 0;
    std::int32_t running_no_metadata_ = 0;
    std::set<const TaskBasic*> counted_downloading_;
    // Tasks whose admitted stop still does its files on the storage thread:
    // they are told stopped once it is complete.
    std::set<const TaskBasic*> stopping_;
    // Tasks whose admitted start still opens their files on the storage
    // thread, with the places they hold meanwhile.
    std::map<const TaskBasic*, run_places_t> starting_;
    std::function<std::uint64_t()> receive_rate_;
};

}  // namespace Core_TaskManage
