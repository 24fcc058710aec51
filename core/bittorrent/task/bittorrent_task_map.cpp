/*
 * Keeps one process-wide table of plain task pointers, created on first use and shared by all the
 * functions here, which never delete a task.
 */
#include "core/bittorrent/task/bittorrent_task_map.h"

#include <map>

namespace Core_BitTorrent {

namespace {

std::map<Core_Common::sha1_hash_t, BitTorrentTask*>& tasks() {
    static std::map<Core_Common::sha1_hash_t, BitTorrentTask*> map;
    return map;
}

}  // namespace

void task_map_insert(const Core_Common::sha1_hash_t& info_hash, BitTorrentTask* task) { tasks()[info_hash] = task; }

void task_map_erase(const Core_Common::sha1_hash_t& info_hash, const BitTorrentTask* task) {
    const auto it = tasks().find(info_hash);
    // If B replaced A under one hash, A's late erase finds B and leaves it.
    if (it != tasks().end() && it->second == task) tasks().erase(it);
}

BitTorrentTask* task_map_find(const Core_Common::sha1_hash_t& info_hash) {
    const auto it = tasks().find(info_hash);
    return it == tasks().end() ? nullptr : it->second;
}

std::size_t task_map_size() { return tasks().size(); }

}  // namespace Core_BitTorrent
