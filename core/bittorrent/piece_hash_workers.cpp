/*
 * Runs a fixed set of threads over one first-in, first-out queue of caller-owned slots. submit()
 * queues a pointer, a worker hashes it without the lock and sets the slot's done flag, and wait()
 * sleeps until that flag is set. One mutex guards the queue, the flags and stopping_.
 */
#include "core/bittorrent/piece_hash_workers.h"

#include "core/common/digest.h"

#include <algorithm>
#include <thread>

namespace Core_BitTorrent {

PieceHashWorkers::PieceHashWorkers(unsigned threads, Core_Common::thread_helper::thread_priority_enum priority) {
    threads = std::max(threads, 1u);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.push_back(std::make_unique<Core_Common::thread_basic>());
        threads_.back()->start([this] { work(); }, worker_thread_name, priority);
    }
}

PieceHashWorkers::~PieceHashWorkers() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    // The queue is drained first: a submitter may still be about to wait.
    for (auto& thread : threads_) thread->join();
}

void PieceHashWorkers::submit(slot_t& slot) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A reused slot still has done set from its last round; wait() would then return before
        // the new digest is there.
        slot.done = false;
        queue_.push_back(&slot);
    }
    work_ready_.notify_one();
}

void PieceHashWorkers::wait(slot_t& slot) {
    std::unique_lock<std::mutex> guard(lock_);
    work_done_.wait(guard, [&slot] { return slot.done; });
}

unsigned PieceHashWorkers::default_thread_count() {
    // hardware_concurrency() may return 0, which the clamp turns into 1; 6 gives 3 and 16 gives 4.
    return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
}

void PieceHashWorkers::work() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        work_ready_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left
        slot_t* slot = queue_.front();
        queue_.pop_front();
        guard.unlock();
        Core_Common::sha1_digest(slot->data, slot->size, slot->digest, false);
        guard.lock();
        slot->done = true;
        // Waiters for different slots share this condition variable, so waking just one could pick
        // the wrong one.
        work_done_.notify_all();
    }
}

}  // namespace Core_BitTorrent
