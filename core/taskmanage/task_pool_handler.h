#pragma once
// What the task manager's records and module need of the process-wide task
// pool: its owned task list, the list-file writer, the admission of engine
// requests, the engine notices it keeps its queues with, and its automatic
// start and stop checks. The pool installs itself for its whole life.
#include "core/taskmanage/request_param.h"

#include <string>

namespace Core_TaskManage {

class TaskBasic;

class TaskPoolHandler {
public:
    // The installed pool; null when none.
    static TaskPoolHandler* installed();
    static void install(TaskPoolHandler* pool);

    // The task list, in list order.
    virtual unsigned task_count() const = 0;
    virtual TaskBasic* task_at(unsigned index) const = 0;
    // Takes ownership of the task.
    virtual void add_task(TaskBasic* task) = 0;
    // Deletes every task and clears the list, the view and the hash index.
    virtual void remove_all_tasks() = 0;
    // Writes the task-list file; false when that failed.
    virtual bool save_task_list(const std::wstring& path) = 0;

    // Admission of the engine's next state.
    virtual void request_admission(const RequestParam& request) = 0;
    // Engine notices.
    virtual void on_download_finished(TaskBasic* task) = 0;
    // The task reported its files in their final place.
    virtual void check_queue_empty(TaskBasic* task) = 0;
    virtual void on_incomplete_again(TaskBasic* task) = 0;
    virtual void on_complete_by_selection(TaskBasic* task) = 0;
    virtual void on_metadata_arrived(TaskBasic* task) = 0;
    // A stop that was still doing the task's files when it was admitted is
    // complete now.
    virtual void on_stop_completed(TaskBasic* /*task*/) {}
    // A start that was still opening the task's files when it was admitted
    // is complete now: the task runs, or its start failed and it is stopped.
    virtual void on_start_completed(TaskBasic* /*task*/) {}

    // The periodic checks.
    virtual void check_auto_stop() = 0;
    virtual void check_auto_start() = 0;

protected:
    ~TaskPoolHandler() = default;
};

}  // namespace Core_TaskManage
