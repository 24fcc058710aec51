#pragma once
// SHA-1 of piece buffers on a few worker threads, for the whole-torrent hash
// check: one core hashes about 1.7 GB/s, less than the files can be read.
// The check's thread submits slots and waits for each one in the order it
// submitted them, so everything it does with the digests (piece states,
// repairs, debug lines, notices) still happens in piece order on its own
// thread. Owned by one check run; the destructor waits for submitted work.
#include "core/common/thread_basic.h"
#include "core/common/thread_helper.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace Core_BitTorrent {

class PieceHashWorkers {
public:
    static constexpr const char* worker_thread_name = "HASH_CHECK_Worker";

    // One piece to hash; the submitter keeps it (and its bytes) alive until
    // `wait` returned for it.
    struct slot_t {
        const char* data = nullptr;
        std::size_t size = 0;
        std::uint8_t digest[20] = {};
        bool done = false;  // under the workers' lock
    };

    // `threads` workers (at least one) at `priority`.
    PieceHashWorkers(unsigned threads, Core_Common::thread_helper::thread_priority_enum priority);
    ~PieceHashWorkers();
    PieceHashWorkers(const PieceHashWorkers&) = delete;
    PieceHashWorkers& operator=(const PieceHashWorkers&) = delete;

    // Queues the SHA-1 of slot.data[0, slot.size) into slot.digest.
    void submit(slot_t& slot);
    // Returns once slot.digest holds the result.
    void wait(slot_t& slot);

    // Half the cores, between 1 and 4: enough to outrun the reads while the
    // downloads of other tasks keep the rest.
    static unsigned default_thread_count();

private:
    void work();

    std::mutex lock_;
    std::condition_variable work_ready_;
    std::condition_variable work_done_;
    std::deque<slot_t*> queue_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Core_Common::thread_basic>> threads_;
};

}  // namespace Core_BitTorrent
