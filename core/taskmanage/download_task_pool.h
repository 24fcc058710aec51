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
#include <set>

namespace Core_BitTorrent {
struct task_info_t;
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
    // The task-list file is written by its own writer, not by the pool.
    bool save_task_list(const std::wstring& path) override;
    // The indexed task of a non-zero info hash.
    bool find_task_by_hash(const Core_BitTorrent::task_info_t& info, TaskBitTorrent*& task) const;

    void request_admission(const RequestParam& request) override { on_run_next_action(request); }
    void on_run_next_action(const RequestParam& request);
    void on_download_finished(TaskBasic* task) override;
    void check_queue_empty(TaskBasic* task) override;
    void on_incomplete_again(TaskBasic* task) override;
    void on_complete_by_selection(TaskBasic* task) override;
    void on_metadata_arrived(TaskBasic* task) override;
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
    Core_Common::message_sender& sender() { return sender_; }

private:
    enum demote_mode_enum { demote_downloading, demote_seeding, demote_downloads };

    bool admit_run(TaskBasic* task);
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

    Core_Common::message_sender sender_;
    std::int32_t auto_start_count_ = 0;
    std::int32_t hashing_ = 0;
    std::int32_t moving_ = 0;
    std::int32_t running_ = 0;
    std::int32_t running_unfinished_ = 0;
    std::int32_t downloading_ = 0;
    std::int32_t running_downloads_ = 0;
    std::int32_t running_no_metadata_ = 0;
    std::set<const TaskBasic*> counted_downloading_;
    std::function<std::uint64_t()> receive_rate_;
};

}  // namespace Core_TaskManage
