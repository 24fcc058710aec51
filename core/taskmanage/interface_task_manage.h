#pragma once
// The task manager module: owns the settings record and the module's
// TaskPool (sender, automatic stop and start timers, queue counts) from
// initialise to uninitialise, and offers the free functions through which
// the GUI controller and the remote panel reach the tasks.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"
#include "core/taskmanage/task_manage_settings.h"

#include <string>

namespace Core_TaskManage {

class DownloadTaskPool;
class TaskBasic;
class TaskBitTorrent;
class TaskPool;

class InterfaceTaskManage : public Core_Common::InterfaceModule,
                            public Core_Common::Singleton<InterfaceTaskManage> {
public:
    ~InterfaceTaskManage() override;

    // New settings with the defaults and a new TaskPool, replacing (and so
    // emptying) any earlier ones.
    void initialize() override;
    // Arms the automatic stop (20 s) and automatic start (60 s) timers.
    void start() override;
    // Cancels both timers.
    void stop() override;
    // Destroys the TaskPool (every task is deleted), then the settings.
    void uninitialize() override;
};

// The settings record; null outside initialise .. uninitialise.
task_manage_settings_t* task_manage_settings();
// The installed task pool as the download pool, for its queue counts, its
// hash index and its view; null outside initialise .. uninitialise and when
// the host installed a pool of another kind.
DownloadTaskPool* download_pool();

// Free functions of the GUI thread; without the module's TaskPool they give
// the neutral value.
unsigned task_count();
TaskBasic* task_at(unsigned index);
int task_index(const TaskBasic* task);
// Hands a task of type 0, 1 or 2 to the pool, which owns it from then on.
// False when it was refused (no module, null, another type): the task stays
// the caller's to delete.
bool add_task(TaskBasic* task);
// Writes the task-list file at task_list_path; false when there is no path
// or the write failed.
bool save_task_list();
// The first task, in list order, that still waits for its .torrent (engine
// loaded, no metadata) and whose link's "TorrentFileUrl" is exactly url.
bool find_task_by_torrent_url(const std::string& url, TaskBitTorrent*& task);
// AutoRun = running or waiting for a download slot, for every task.
void remember_autorun();
// remember_autorun, then stop every task that is not stopped and take tasks
// waiting for a download slot out of that queue. For the program's end: the
// stops are complete on return (their work on the storage thread waited
// for).
void stop_all_tasks();

}  // namespace Core_TaskManage
