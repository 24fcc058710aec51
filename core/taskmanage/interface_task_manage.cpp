#include "core/taskmanage/interface_task_manage.h"

#include "core/taskmanage/download_task_pool.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "core/taskmanage/task_pool.h"
#include "core/taskmanage/task_pool_handler.h"

namespace Core_TaskManage {

namespace {

// Plain pointers: both live from initialise to uninitialise only, and a
// working object must never be destroyed by the exit-time destructors (its
// timers belong to the GUI thread's queue).
task_manage_settings_t* settings_record = nullptr;
TaskPool* working_pool = nullptr;

// The task list, when the module's TaskPool exists.
TaskPoolHandler* task_list() { return working_pool ? TaskPoolHandler::installed() : nullptr; }

void destroy_working_pool() {
    // The pointer is cleared first so that tasks deleted while the pool
    // empties count nothing in the dying object.
    TaskPool* old = working_pool;
    working_pool = nullptr;
    TaskPool::set_current(nullptr);
    delete old;
}

}  // namespace

InterfaceTaskManage::~InterfaceTaskManage() = default;

void InterfaceTaskManage::initialize() {
    delete settings_record;
    settings_record = new task_manage_settings_t();
    destroy_working_pool();
    working_pool = new TaskPool();
    TaskPool::set_current(working_pool);
    // The process's task pool, unless the host installed its own.
    if (TaskPoolHandler::installed() == nullptr) TaskPoolHandler::install(&DownloadTaskPool::instance());
}

void InterfaceTaskManage::start() {
    if (working_pool) working_pool->start_timers();
}

void InterfaceTaskManage::stop() {
    if (working_pool) working_pool->cancel_timers();
}

void InterfaceTaskManage::uninitialize() {
    destroy_working_pool();
    delete settings_record;
    settings_record = nullptr;
}

task_manage_settings_t* task_manage_settings() { return settings_record; }

DownloadTaskPool* download_pool() {
    if (settings_record == nullptr) return nullptr;
    return dynamic_cast<DownloadTaskPool*>(TaskPoolHandler::installed());
}

unsigned task_count() {
    TaskPoolHandler* list = task_list();
    return list ? list->task_count() : 0;
}

TaskBasic* task_at(unsigned index) {
    TaskPoolHandler* list = task_list();
    if (list == nullptr || index >= list->task_count()) return nullptr;
    return list->task_at(index);
}

int task_index(const TaskBasic* task) {
    TaskPoolHandler* list = task_list();
    if (list == nullptr) return -1;
    const unsigned count = list->task_count();
    for (unsigned i = 0; i < count; ++i) {
        if (list->task_at(i) == task) return static_cast<int>(i);
    }
    return -1;
}

bool add_task(TaskBasic* task) {
    TaskPoolHandler* list = task_list();
    if (list == nullptr || task == nullptr || task->type < task_type_bittorrent || task->type > task_type_emule) {
        return false;
    }
    list->add_task(task);
    return true;
}

bool save_task_list() {
    TaskPoolHandler* list = task_list();
    if (list == nullptr || settings_record == nullptr || settings_record->task_list_path.empty()) return false;
    return list->save_task_list(settings_record->task_list_path);
}

bool find_task_by_torrent_url(const std::string& url, TaskBitTorrent*& task) {
    task = nullptr;
    const unsigned count = task_count();
    for (unsigned i = 0; i < count; ++i) {
        TaskBasic* t = task_at(i);
        if (t == nullptr || t->type != task_type_bittorrent || t->torrent == nullptr) continue;
        TaskBitTorrent* bt = t->torrent;
        if (!bt->has_engine() || bt->has_metadata()) continue;
        Core_BitTorrent::task_link_t link;
        bt->get_link_info(link);
        if (link.torrent_file_url == url) {
            task = bt;
            return true;
        }
    }
    return false;
}

void remember_autorun() {
    const unsigned count = task_count();
    for (unsigned i = 0; i < count; ++i) {
        if (TaskBasic* t = task_at(i)) t->auto_run = t->is_running() || t->queue_state == queue_wait_download;
    }
}

void stop_all_tasks() {
    remember_autorun();
    const unsigned count = task_count();
    for (unsigned i = 0; i < count; ++i) {
        TaskBasic* t = task_at(i);
        if (t == nullptr) continue;
        if (!t->is_stopped()) t->stop();
        if (t->queue_state == queue_wait_download) t->set_queue_state(queue_none);
    }
    // The program ends: the stops' last work on the storage thread is
    // waited for here, so that every task's files and detail file are
    // saved before the storage thread goes.
    for (unsigned i = 0; i < count; ++i) {
        TaskBasic* t = task_at(i);
        if (t != nullptr && t->torrent != nullptr) t->torrent->finish_stopping();
    }
}

}  // namespace Core_TaskManage
