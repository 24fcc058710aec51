/*
 * Keeps the tasks in list order and, beside that, an index from info hash to BitTorrent task. The
 * index is a vector sorted by hash, and hash_place does the binary search that adding, removing
 * and looking up share. Each hash has one entry, held by the first task to register it; index_task
 * marks the link of a later task with the same hash as a duplicate. Zero hashes stay out of the
 * index.
 */
#include "core/taskmanage/pool_basic.h"

#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_bit_torrent.h"

#include <algorithm>

namespace Core_TaskManage {

using Core_Common::sha1_hash_t;

sha1_hash_t task_info_hash(const TaskBasic* task) {
    if (task == nullptr || task->type != task_type_bittorrent || task->torrent == nullptr) return {};
    Core_BitTorrent::task_info_t info;
    task->torrent->get_task_info(info);
    return info.info_hash;
}

PoolBasic::~PoolBasic() = default;

unsigned PoolBasic::task_count() const { return static_cast<unsigned>(tasks_.size()); }

TaskBasic* PoolBasic::task_at(unsigned index) const { return index < tasks_.size() ? tasks_[index] : nullptr; }

unsigned PoolBasic::count_of_type(std::int32_t type) const {
    return static_cast<unsigned>(
        std::count_if(tasks_.begin(), tasks_.end(), [type](const TaskBasic* t) { return t->type == type; }));
}

bool PoolBasic::contains(const TaskBasic* task) const { return index_of(task) >= 0; }

int PoolBasic::index_of(const TaskBasic* task) const {
    const auto it = std::find(tasks_.begin(), tasks_.end(), task);
    return it == tasks_.end() ? -1 : static_cast<int>(it - tasks_.begin());
}

// Gives the first entry whose hash is not below info_hash. That may be the end or an entry for
// another hash, so callers test both before using it.
PoolBasic::hash_index_t::iterator PoolBasic::hash_place(const sha1_hash_t& info_hash) {
    return std::lower_bound(hash_index_.begin(), hash_index_.end(), info_hash,
                            [](const std::unique_ptr<hash_entry_t>& e, const sha1_hash_t& h) { return e->info_hash < h; });
}

PoolBasic::hash_index_t::const_iterator PoolBasic::hash_place(const sha1_hash_t& info_hash) const {
    return std::lower_bound(hash_index_.begin(), hash_index_.end(), info_hash,
                            [](const std::unique_ptr<hash_entry_t>& e, const sha1_hash_t& h) { return e->info_hash < h; });
}

PoolBasic::hash_entry_t* PoolBasic::index_hash(const sha1_hash_t& info_hash, TaskBitTorrent* task) {
    if (info_hash.is_zero()) return nullptr;
    auto it = hash_place(info_hash);
    // The entry found keeps its first task, whatever task was passed in. index_task compares the
    // two to detect a duplicate.
    if (it != hash_index_.end() && (*it)->info_hash == info_hash) return it->get();
    auto entry = std::make_unique<hash_entry_t>();
    entry->info_hash = info_hash;
    entry->task = task;
    // Inserting at the place found keeps the vector sorted, which the binary search depends on.
    // Entries are held by pointer, so the returned address survives later shifts of the vector.
    return hash_index_.insert(it, std::move(entry))->get();
}

void PoolBasic::unindex(const sha1_hash_t& info_hash, const TaskBitTorrent* task) {
    if (info_hash.is_zero()) return;
    auto it = hash_place(info_hash);
    // The task must match as well as the hash. If A holds the entry and its duplicate B is
    // unindexed, A stays findable.
    if (it != hash_index_.end() && (*it)->info_hash == info_hash && (*it)->task == task) hash_index_.erase(it);
}

void PoolBasic::index_task(TaskBasic* task) {
    if (task == nullptr || task->type != task_type_bittorrent || task->torrent == nullptr) return;
    hash_entry_t* entry = index_hash(task_info_hash(task), task->torrent);
    // Nothing to mark when the hash is zero or the entry belongs to this same task, so indexing a
    // task twice does not make it its own duplicate.
    if (entry == nullptr || entry->task == task->torrent) return;
    // A task whose engine is unloaded keeps its link record in its cache.
    if (task_cache_t* cache = task->torrent->cache()) {
        cache->link.duplicate = true;
        return;
    }
    // The whole link record is read, changed and written back so that its other fields keep their
    // values.
    Core_BitTorrent::task_link_t link;
    task->torrent->get_link_info(link);
    link.duplicate = true;
    task->torrent->set_link_info(link);
}

TaskBitTorrent* PoolBasic::indexed_task(const sha1_hash_t& info_hash) const {
    if (info_hash.is_zero()) return nullptr;
    auto it = hash_place(info_hash);
    return it != hash_index_.end() && (*it)->info_hash == info_hash ? (*it)->task : nullptr;
}

}  // namespace Core_TaskManage
