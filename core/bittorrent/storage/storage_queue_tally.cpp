/*
 * Keeps running counts as storage requests move from queued to performed to gone, so queries look
 * up a number and walk no queue. A write is counted per task and, for pieces 0 and up, per piece
 * as well; a read is counted under its exact block. Waiting bytes are separate totals over all
 * tasks. The counters are unsigned and unchecked, so each decrement must match an earlier
 * increment.
 */
#include "core/bittorrent/storage/storage_queue_tally.h"

namespace Core_BitTorrent {

void StorageQueueTally::write_queued(const Storage* storage, std::int32_t piece, std::uint64_t bytes) {
    task_writes_t& task = tasks_[storage];
    ++task.queued;
    if (piece >= 0) ++task.pieces[piece].queued;
    waiting_write_bytes_ += bytes;
}

void StorageQueueTally::write_begun(std::uint64_t bytes) { waiting_write_bytes_ -= bytes; }

// For a begun write `waiting_bytes` must be 0, because write_begun already subtracted them. A
// performed write moves from one count to the other: queued 1, performed 0 becomes 0 and 1, so its
// entries stay until performed_write_gone.
void StorageQueueTally::write_unqueued(const Storage* storage, std::int32_t piece, std::uint64_t waiting_bytes,
                                       bool performed) {
    waiting_write_bytes_ -= waiting_bytes;
    task_writes_t& task = tasks_[storage];
    --task.queued;
    if (piece >= 0) {
        piece_writes_t& counts = task.pieces[piece];
        --counts.queued;
        if (performed) ++counts.performed;
    }
    if (performed) ++task.performed;
    // Comes last, since it may erase the entries that `task` and `counts` refer to.
    forget_if_empty(storage, piece);
}

void StorageQueueTally::performed_write_gone(const Storage* storage, std::int32_t piece) {
    task_writes_t& task = tasks_[storage];
    --task.performed;
    if (piece >= 0) --task.pieces[piece].performed;
    forget_if_empty(storage, piece);
}

void StorageQueueTally::forget_if_empty(const Storage* storage, std::int32_t piece) {
    const auto task = tasks_.find(storage);
    if (task == tasks_.end()) return;
    if (piece >= 0) {
        const auto counts = task->second.pieces.find(piece);
        if (counts != task->second.pieces.end() && counts->second.queued == 0 && counts->second.performed == 0)
            task->second.pieces.erase(counts);
    }
    // The task's counts include piece -1, so file work alone keeps the entry although `pieces` is
    // empty.
    if (task->second.queued == 0 && task->second.performed == 0) tasks_.erase(task);
}

void StorageQueueTally::read_queued(const Storage* storage, std::int32_t piece, std::uint32_t begin,
                                    std::uint32_t length) {
    ++reads_[read_key_t{storage, piece, begin, length}];
    waiting_read_bytes_ += length;
}

void StorageQueueTally::read_performed(std::uint32_t length) { waiting_read_bytes_ -= length; }

void StorageQueueTally::read_gone(const Storage* storage, std::int32_t piece, std::uint32_t begin,
                                  std::uint32_t length, bool queued) {
    // A performed read had its bytes subtracted in read_performed.
    if (queued) waiting_read_bytes_ -= length;
    const auto read = reads_.find(read_key_t{storage, piece, begin, length});
    if (read != reads_.end() && --read->second == 0) reads_.erase(read);
}

bool StorageQueueTally::has_queued_write(const Storage* storage, std::int32_t piece) const {
    const auto task = tasks_.find(storage);
    if (task == tasks_.end()) return false;
    // The task's total also covers file work, which has no entry in `pieces`.
    if (piece == -1) return task->second.queued > 0;
    const auto counts = task->second.pieces.find(piece);
    return counts != task->second.pieces.end() && counts->second.queued > 0;
}

bool StorageQueueTally::has_performed_write(const Storage* storage) const {
    const auto task = tasks_.find(storage);
    return task != tasks_.end() && task->second.performed > 0;
}

std::vector<std::int32_t> StorageQueueTally::pieces_with_writes(const Storage* storage) const {
    std::vector<std::int32_t> pieces;
    const auto task = tasks_.find(storage);
    if (task == tasks_.end()) return pieces;
    pieces.reserve(task->second.pieces.size());
    // Entries with both counts 0 are already erased, so none needs filtering; the map's order
    // gives the sorting.
    for (const auto& [piece, counts] : task->second.pieces) pieces.push_back(piece);
    return pieces;
}

bool StorageQueueTally::has_read(const Storage* storage, std::int32_t piece, std::uint32_t begin,
                                 std::uint32_t length) const {
    return reads_.count(read_key_t{storage, piece, begin, length}) != 0;
}

}  // namespace Core_BitTorrent
