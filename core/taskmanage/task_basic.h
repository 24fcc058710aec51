#pragma once
// One task of the task manager: what the pool lists, queues, sorts, saves
// and shows. A BitTorrent task (type 0) owns its TaskBitTorrent; the other
// types carry no engine, and everything that needs one answers neutrally.
#include "core/bittorrent/task/task_info.h"
#include "core/common/pool_allocate_fast.h"
#include "core/common/speed_meter.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Core_Common {
class xml_node_t;
}

namespace Core_TaskManage {

class TaskBitTorrent;

enum task_type_enum {
    task_type_bittorrent = 0,
    task_type_download = 1,  // HTTP or FTP
    task_type_emule = 2,
};

class TaskBasic : public Core_Common::pool_allocate_fast<TaskBasic, 32, 4096> {
public:
    explicit TaskBasic(std::int32_t task_type);
    virtual ~TaskBasic();
    TaskBasic(const TaskBasic&) = delete;
    TaskBasic& operator=(const TaskBasic&) = delete;

    // "BT", "eMule", else "Unkown"; cached in type_name.
    std::wstring type_text();
    // A BitTorrent task not waiting for a download slot: start its engine.
    bool start();
    // A BitTorrent task: tell the callback (direct), then stop the engine.
    bool stop();
    // Stores the queue state, counting the change in the module's TaskPool.
    void set_queue_state(std::int32_t state);

    bool is_running() const;
    bool is_stopped() const;
    bool is_finished() const;
    bool is_seeding() const;
    bool has_tag(const std::wstring& tag) const;
    std::wstring display_name() const;
    // Stand-alone: the save folder; else the folder joined with the save name.
    std::wstring get_save_path() const;
    // The path of file index; empty for an index not below the file count.
    std::wstring get_file_path(unsigned index) const;
    unsigned get_file_count() const;
    boost::posix_time::ptime create_date() const;
    boost::posix_time::ptime finish_date() const;
    // The product link of a BitTorrent task (name, info hash, total size).
    std::string product_link() const;
    // "AutoRun" .. "Tags" of the task's list element; loading always succeeds.
    bool load_xml(const Core_Common::xml_node_t& node);
    void save_xml(Core_Common::xml_node_t& node) const;

    std::int32_t queue_state = 3;  // task_queue_state_enum
    std::int32_t type;             // task_type_enum
    TaskBitTorrent* torrent = nullptr;
    bool auto_run = false;   // "AutoRun"
    bool snap_sent = false;  // "SnapSent"
    bool vip = false;        // "vip"
    std::wstring finish_launch;  // "FinishLaunch"
    std::wstring type_name;
    std::vector<std::wstring> tags;  // "Tags"
    Core_Common::SpeedMeter<21> seeding_meter;
    std::uint64_t extra_upload = 0;  // "HttpUpload": bytes uploaded outside the engine
    std::int32_t start_source = 0;

private:
    // The task's info snapshot; false for a task without a BitTorrent part.
    bool read_info(Core_BitTorrent::task_info_t& info) const;
};

// A BitTorrent task that has its engine record; false for null.
bool is_bittorrent(const TaskBasic* task);

}  // namespace Core_TaskManage
