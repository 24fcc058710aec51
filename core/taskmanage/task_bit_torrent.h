#pragma once
// The task manager's side of a BitTorrent task: the engine wrapper plus a
// cached record that stands in for the engine while it is not loaded, the
// link back to the owning TaskBasic, and the message sender of the task's
// posted callback messages (dropped when the task goes away).
#include "core/bittorrent/task/bittorrent_task_wrapper.h"
#include "core/common/message_sender.h"
#include "core/common/pool_allocate_fast.h"
#include "core/taskmanage/task_cache.h"

#include <memory>
#include <vector>

namespace Core_Common {
class xml_node_t;
}

namespace Core_TaskManage {

class FileOrderManager;
class TaskBasic;

class TaskBitTorrent : public Core_BitTorrent::BitTorrentTaskWrapper,
                       public Core_Common::pool_allocate_fast<TaskBitTorrent, 32, 4096> {
public:
    // Starts cached, with an empty cached record.
    explicit TaskBitTorrent(TaskBasic* owner);
    // Brings the engine to STOP (running, checking or moving), unloads it
    // and drops the cached record.
    ~TaskBitTorrent() override;

    // Loads the engine from the cached record.
    void create_task() override;
    // Fills the cached record from the engine, then deletes the engine.
    void destroy_task() override;
    std::int32_t get_launch_state() override;
    // Hands the engine's request to the pool for admission.
    void on_run_next_action() override;
    void on_action_done() override;
    void on_stop_completed() override;
    void on_start_completed() override;
    void on_task_notify(std::int32_t code) override;
    // Posts the fault to the callback's on_file_error.
    void on_disk_fault(const Core_BitTorrent::disk_fault_t& fault) override;
    bool has_metadata() override;
    bool query_task_flag(const Core_Common::sha1_hash_t& info_hash) override;
    std::uint64_t get_extra_uploaded() override;
    // Reads the task's list element into the cached record (the engine stays
    // unloaded). False for an element that names no usable task: a task with
    // its metadata but without a 40-digit info hash, a link that names
    // neither a hash nor a torrent address, or a save name that is not a
    // plain file name.
    virtual bool load_xml(const Core_Common::xml_node_t& node);
    // Writes the task's attributes into its list element.
    virtual bool save_xml(Core_Common::xml_node_t& node);

    // Loads the engine and, unless the owner waits for a download slot,
    // queues RUN.
    void start();
    // Takes the owner out of its waiting queue and queues STOP.
    void stop();
    void get_task_info(Core_BitTorrent::task_info_t& info) const;
    void get_statistics(Core_BitTorrent::task_status_t& status) const;
    // Loads the engine first.
    void get_file_list(std::vector<Core_BitTorrent::task_file_t>& files);
    void get_link_info(Core_BitTorrent::task_link_t& link) const;
    // Applies the file order later, through this task's sender.
    void post_file_order();

    // Null while the engine is loaded.
    task_cache_t* cache() const { return cache_.get(); }
    TaskBasic* owner() const { return owner_; }
    Core_Common::message_sender& sender() { return sender_; }
    FileOrderManager* file_order() const { return file_order_.get(); }

private:
    void post_pool(const char* name, void (*action)(TaskBasic*));

    Core_Common::message_sender sender_;
    std::unique_ptr<task_cache_t> cache_;
    TaskBasic* owner_;
    std::unique_ptr<FileOrderManager> file_order_;
};

}  // namespace Core_TaskManage
