#pragma once
// The running BitTorrent tasks by info hash: a task that starts (unless it is
// anonymous or has no hash yet) enters itself, and leaves when it stops. The
// peer side finds the task of an incoming connection here. GUI thread only.
#include "core/common/byte_values.h"

#include <cstddef>

namespace Core_BitTorrent {

class BitTorrentTask;

// A second task under the same hash replaces the first.
void task_map_insert(const Core_Common::sha1_hash_t& info_hash, BitTorrentTask* task);
// Removes the entry only while it still names this task.
void task_map_erase(const Core_Common::sha1_hash_t& info_hash, const BitTorrentTask* task);
// Null when no running task has the hash.
BitTorrentTask* task_map_find(const Core_Common::sha1_hash_t& info_hash);
std::size_t task_map_size();

}  // namespace Core_BitTorrent
