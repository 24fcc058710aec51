// The task-list file as the program reads it at start: an XML document
// loaded into the task manager's real task pool, every element that makes a
// task becoming a task with a real engine, and the list then read back the
// way the window shows it and written again as the program saves it.
#include "core/bittorrent/task/bittorrent_task_wrapper.h"
#include "core/common/xml_node.h"
#include "core/taskmanage/download_task_pool.h"
#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "fuzz/bittorrent_host.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

struct TaskListHost {
    TaskListHost() {
        qv_fuzz::BitTorrentHost& tasks = qv_fuzz::BitTorrentHost::get();
        std::filesystem::create_directories(tasks.folder() / "Torrents");
        pool = std::make_unique<Core_TaskManage::DownloadTaskPool>();
        module.do_initialize();
        Core_TaskManage::task_manage_settings()->torrent_folder = (tasks.folder() / "Torrents").wstring();
    }
    std::unique_ptr<Core_TaskManage::DownloadTaskPool> pool;
    Core_TaskManage::InterfaceTaskManage module;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > INT_MAX) return 0;
    static TaskListHost* host = new TaskListHost;
    Core_Common::xml_node_t root;
    if (!root.parse_memory(reinterpret_cast<const char*>(data), static_cast<int>(size))) return 0;
    host->pool->load_list(&root);
    for (unsigned i = 0; i < host->pool->task_count(); ++i) {
        Core_TaskManage::TaskBasic* task = host->pool->task_at(i);
        if (task->torrent == nullptr) continue;
        Core_BitTorrent::task_info_t info;
        task->torrent->get_task_info(info);
        Core_BitTorrent::task_status_t status;
        task->torrent->get_task_status(status);
        std::vector<Core_BitTorrent::task_file_t> files;
        task->torrent->get_file_list(files);
    }
    Core_Common::xml_node_t written;
    written.name = L"Quillmar";
    host->pool->save_list(written);
    host->pool->clear();
    qv_fuzz::BitTorrentHost::pump();
    return 0;
}
