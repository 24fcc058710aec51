#pragma once
// The one object the task manager reports to (the GUI's task controller).
// Posted calls run later on the GUI thread through the poster's message
// sender; the others are called at once.
#include "core/bittorrent/base/disk_fault.h"
#include "core/common/byte_values.h"
#include "core/common/message_sender.h"

#include <boost/function.hpp>

#include <cstdint>
#include <string>

namespace Core_TaskManage {

class TaskBasic;

class InterfaceTaskManage_Callback {
public:
    // Posted: after a task's files reached their final place, no task waits
    // in any queue and no running task is unfinished.
    virtual void on_all_downloads_done() = 0;
    // Posted: the automatic stop left no task running, or a finished
    // Download task left none running.
    virtual void on_no_task_running() = 0;
    // Posted: the task's files are in their final place.
    virtual void on_task_changed(TaskBasic* task) = 0;
    virtual void on_hash_check_finished(TaskBasic* task) = 0;
    // Posted: a fault of the disk stopped the task; the fault comes with it.
    virtual void on_file_error(TaskBasic* task, const Core_BitTorrent::disk_fault_t& fault) = 0;
    // Posted when the pool let the task enter RUN, HASH or MOVE.
    virtual void on_task_started(TaskBasic* task) = 0;
    virtual void on_task_hashing(TaskBasic* task) = 0;
    virtual void on_task_moving(TaskBasic* task) = 0;
    // Posted when a stop through the pool left the task in STOP.
    virtual void on_task_stopped(TaskBasic* task) = 0;
    // Direct, before the task's engine is told to stop.
    virtual void on_task_stopping(TaskBasic* task) = 0;
    // Posted when the pool put the task into a waiting queue, and when a stop
    // took it out of one.
    virtual void on_task_queued(TaskBasic* task) = 0;
    virtual void on_task_dequeued(TaskBasic* task) = 0;
    // Posted: the .torrent of a link task arrived.
    virtual void on_torrent_fetched(TaskBasic* task) = 0;
    virtual void on_piece_notice(const TaskBasic* task) = 0;
    virtual void on_disk_full(const TaskBasic* task) = 0;
    virtual void on_task_auto_stopped(TaskBasic* task) = 0;
    // Posted: the selection left nothing more to download / something to
    // download again.
    virtual void on_selection_finished(TaskBasic* task) = 0;
    virtual void on_selection_reopened(TaskBasic* task) = 0;
    virtual void on_task_start_notice(TaskBasic* task) = 0;
    virtual void on_task_list_save_failed(const std::wstring& path) = 0;
    // Direct: true blocks every admission to RUN and every automatic start.
    virtual bool is_auto_start_blocked() = 0;
    // Direct: sort keys of the "Post" and "Snapshot" columns.
    virtual std::uint32_t post_sort_key(TaskBasic* task) = 0;
    virtual std::uint32_t snapshot_sort_key(TaskBasic* task) = 0;
    // Direct: answers the engine's task-flag question.
    virtual bool query_task_flag(const Core_Common::sha1_hash_t& info_hash) = 0;
    // Direct, on the engine's selection-complete notice.
    virtual void on_selection_complete(TaskBasic* task) = 0;

protected:
    ~InterfaceTaskManage_Callback() = default;
};

// The registered object; null when none. Its owner clears the registration
// before it goes away.
InterfaceTaskManage_Callback* task_manage_callback();
void set_task_manage_callback(InterfaceTaskManage_Callback* callback);

// Posts call(callback) through the sender, bound to the object registered
// now. When the message runs, it calls only if that object is still the
// registered one, so a message outliving its callback object (cleared or
// replaced registration) is dropped instead of calling a deleted object.
// False (nothing posted) without a registered callback.
bool post_to_callback(Core_Common::message_sender& sender, const char* name,
                      boost::function<void(InterfaceTaskManage_Callback&)> call);

}  // namespace Core_TaskManage
