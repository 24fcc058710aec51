#pragma once
// The owned task list in insertion order, and the index of BitTorrent tasks
// by info hash (sorted ascending, byte by byte) that finds duplicates.
#include "core/common/byte_values.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Core_TaskManage {

class TaskBasic;
class TaskBitTorrent;

class PoolBasic {
public:
    PoolBasic() = default;
    // The derived pool empties the list; the base only drops the index.
    virtual ~PoolBasic();
    PoolBasic(const PoolBasic&) = delete;
    PoolBasic& operator=(const PoolBasic&) = delete;

    virtual unsigned task_count() const;
    // Null when out of range.
    virtual TaskBasic* task_at(unsigned index) const;
    virtual unsigned count_of_type(std::int32_t type) const;
    virtual bool contains(const TaskBasic* task) const;
    // Position in the task list; -1 when absent.
    int index_of(const TaskBasic* task) const;

    // Indexes a BitTorrent task by its non-zero info hash. When another task
    // already holds the hash, this task's link record is marked duplicate
    // instead.
    void index_task(TaskBasic* task);
    // The indexed task of a hash; null when none.
    TaskBitTorrent* indexed_task(const Core_Common::sha1_hash_t& info_hash) const;
    std::size_t index_size() const { return hash_index_.size(); }

protected:
    struct hash_entry_t {
        Core_Common::sha1_hash_t info_hash;
        TaskBitTorrent* task = nullptr;
    };
    using hash_index_t = std::vector<std::unique_ptr<hash_entry_t>>;

    // First entry whose hash is not below info_hash.
    hash_index_t::iterator hash_place(const Core_Common::sha1_hash_t& info_hash);
    hash_index_t::const_iterator hash_place(const Core_Common::sha1_hash_t& info_hash) const;
    // Inserts {hash, task} unless the hash is zero or already indexed; the
    // entry holding the hash (null for a zero hash).
    hash_entry_t* index_hash(const Core_Common::sha1_hash_t& info_hash, TaskBitTorrent* task);
    // Erases the hash's entry when it belongs to task.
    void unindex(const Core_Common::sha1_hash_t& info_hash, const TaskBitTorrent* task);

    std::vector<TaskBasic*> tasks_;
    hash_index_t hash_index_;
};

// The info hash of a BitTorrent task (zero for other tasks).
Core_Common::sha1_hash_t task_info_hash(const TaskBasic* task);

}  // namespace Core_TaskManage
