#pragma once
// A user order of a BitTorrent task's files: while it is switched on, the
// engine fetches one file at a time, the first unfinished file of the order,
// and keeps every other wanted file at the lowest priority.
#include "core/bittorrent/task/bittorrent_task_wrapper.h"

#include <cstdint>
#include <vector>

namespace Core_Common {
class xml_node_t;
}

namespace Core_TaskManage {

class TaskBitTorrent;

class FileOrderManager {
public:
    explicit FileOrderManager(TaskBitTorrent* owner) : owner_(owner) {}
    virtual ~FileOrderManager() = default;
    FileOrderManager(const FileOrderManager&) = delete;
    FileOrderManager& operator=(const FileOrderManager&) = delete;

    // "FileOrder" and "FileOrderList" of the task's list element.
    void load_xml(const Core_Common::xml_node_t& node);
    void save_xml(Core_Common::xml_node_t& node) const;

    // Gives the engine the priorities of the order (loading the engine);
    // nothing while the order is off, the task has no metadata or the order
    // does not name every file exactly once.
    void apply();

    // The priority ranges for files under order: the first file of the order
    // that is neither complete nor skipped alone at priority 1, then every
    // run of consecutive files holding neither it nor a skipped file at 0.
    // False (ranges empty) when files is empty or order is not one valid
    // index per file.
    static bool make_ranges(const std::vector<Core_BitTorrent::task_file_t>& files,
                            const std::vector<std::uint32_t>& order,
                            std::vector<Core_BitTorrent::file_priority_range_t>& ranges);

    bool enabled = false;              // "FileOrder"
    std::vector<std::uint32_t> order;  // "FileOrderList": file indexes in the wanted order

private:
    TaskBitTorrent* owner_;
};

}  // namespace Core_TaskManage
