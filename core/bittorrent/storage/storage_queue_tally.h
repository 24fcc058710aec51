#pragma once
// The counts behind the storage thread's answers about its queues: bytes of
// writes and reads waiting, and which tasks and pieces have writes queued or
// performed and not yet taken. The GUI thread asks these under the storage
// lock many times a tick while thousands of writes are queued, so they are
// kept as requests enter and leave the queues, each answer in constant or
// logarithmic time, instead of a scan of the queues. Owned by StorageThread,
// which calls it under the storage lock; not thread-safe by itself.
#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace Core_BitTorrent {

class Storage;

class StorageQueueTally {
public:
    // A write entered the write queue; its bytes wait to be written.
    void write_queued(const Storage* storage, std::int32_t piece, std::uint64_t bytes);
    // The worker began a queued write: its bytes no longer wait, the write
    // stays queued until it is done.
    void write_begun(std::uint64_t bytes);
    // A write left the write queue, performed (into the performed list) or
    // cancelled; `waiting_bytes` are those it still counted as waiting (none
    // once begun).
    void write_unqueued(const Storage* storage, std::int32_t piece, std::uint64_t waiting_bytes, bool performed);
    // A performed write was taken or cancelled.
    void performed_write_gone(const Storage* storage, std::int32_t piece);

    // A read entered the read queue.
    void read_queued(const Storage* storage, std::int32_t piece, std::uint32_t begin, std::uint32_t length);
    // A queued read was performed: it waits to be handed on, no longer queued.
    void read_performed(std::uint32_t length);
    // A read left both lists; `queued` when it left the read queue (not yet
    // performed).
    void read_gone(const Storage* storage, std::int32_t piece, std::uint32_t begin, std::uint32_t length,
                   bool queued);

    std::uint64_t waiting_write_bytes() const { return waiting_write_bytes_; }
    std::uint64_t waiting_read_bytes() const { return waiting_read_bytes_; }
    // A write of that task and piece (any piece for -1) is queued.
    bool has_queued_write(const Storage* storage, std::int32_t piece) const;
    bool has_performed_write(const Storage* storage) const;
    // The pieces (0 and up) of that task with writes queued or performed,
    // sorted.
    std::vector<std::int32_t> pieces_with_writes(const Storage* storage) const;
    // That block of that task is queued or performed and not handed on.
    bool has_read(const Storage* storage, std::int32_t piece, std::uint32_t begin, std::uint32_t length) const;

private:
    struct piece_writes_t {
        std::size_t queued = 0;
        std::size_t performed = 0;
    };
    struct task_writes_t {
        std::size_t queued = 0;  // of any piece, -1 (file work) too
        std::size_t performed = 0;
        std::map<std::int32_t, piece_writes_t> pieces;  // 0 and up; none with both counts 0
    };
    using read_key_t = std::tuple<const Storage*, std::int32_t, std::uint32_t, std::uint32_t>;

    // The task's entry after a write left; a task without writes is dropped.
    void forget_if_empty(const Storage* storage, std::int32_t piece);

    std::unordered_map<const Storage*, task_writes_t> tasks_;
    std::map<read_key_t, std::size_t> reads_;  // none with count 0
    std::uint64_t waiting_write_bytes_ = 0;
    std::uint64_t waiting_read_bytes_ = 0;
};

}  // namespace Core_BitTorrent
