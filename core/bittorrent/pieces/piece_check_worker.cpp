/*
 * Checks pieces one after another on a worker thread that takes jobs from a queue under one lock.
 * Each job gets its bytes from a shared memory block, the piece-part file or the task's files, in
 * that order of preference, and ends in a digest and optional slice checksums passed to its
 * `done`. Cancelling removes the task's queued jobs and sets a flag that the running one looks at
 * between chunks; the `running` pointer tells a waiting cancel() when the worker has moved on.
 */
#include "core/bittorrent/pieces/piece_check_worker.h"

#include "core/bittorrent/pieces/piece_blame.h"
#include "core/bittorrent/pieces/piece_hash_ahead.h"
#include "core/bittorrent/pieces/piece_part_file.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "core/common/digest.h"
#include "core/common/owner_thread_waits.h"
#include "core/common/thread_basic.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace Core_BitTorrent {

namespace {

// Adds the CRC-32 of every slice of a chunk (chunks hold whole slices:
// their checksums follow on).
void add_checksums(const PieceCheckWorker::job_t& job, const char* data, std::uint32_t n,
                   piece_check_result_t& result) {
    // A chunk's length must be a multiple of the slice size, except for the piece's last chunk, or
    // the slices would be cut at chunk borders. With slices of 16384 bytes a full chunk adds 256
    // checksums.
    const std::vector<std::uint32_t> part = PieceBlame::slice_checksums(data, n, job.slice_size);
    result.checksums.insert(result.checksums.end(), part.begin(), part.end());
}

// A piece whose bytes lie in memory: shown and checksummed a chunk at a
// time like one read from the files, then hashed in one go (finishing the
// digest computed ahead where there is one).
bool check_bytes(const PieceCheckWorker::job_t& job, piece_check_result_t& result, const std::atomic<bool>* cancel) {
    const char* data = job.bytes.data();
    const std::uint32_t size = std::min<std::uint32_t>(job.size, static_cast<std::uint32_t>(job.bytes.size()));
    // A block longer than the piece is accepted and its tail ignored; a shorter one is reported as
    // unread. That still returns true, since false is kept for a cancelled job.
    result.read = size == job.size;
    if (!result.read) return true;
    for (std::uint32_t at = 0; at < size; at += PieceCheckWorker::chunk_bytes) {
        if (cancel && *cancel) return false;
        const std::uint32_t n = std::min(PieceCheckWorker::chunk_bytes, size - at);
        if (job.inspect) job.inspect(at, data + at, n);
        if (job.checksums) add_checksums(job, data + at, n, result);
    }
    // finish() writes into result.digest even when the outcome misses `expected`; the full hash
    // below then overwrites it. The cancel flag is not looked at from here on, so this last pass
    // runs to its end.
    if (job.ahead && job.ahead->finish(data, size, result.digest.data()) && result.digest == job.expected) {
        return true;
    }
    Core_Common::sha1_digest(data, size, result.digest.data(), false);
    return true;
}

// Reads and hashes the piece; false when `cancel` was set on the way.
bool check_piece(const PieceCheckWorker::job_t& job, std::vector<char>& chunk, piece_check_result_t& result,
                 const std::atomic<bool>* cancel) {
    if (!job.bytes.empty()) return check_bytes(job, result, cancel);
    Core_Common::sha1_stream stream;
    result.read = true;
    Core_Common::vector_buffer whole;
    if (job.piece_part) {
        if (!read_piece_from_piece_part_file(*job.piece_part, job.piece, whole) || whole.size() < job.size) {
            result.read = false;
            return true;
        }
    } else {
        // The worker passes the same vector for job after job, so its memory is reused; a piece
        // smaller than a chunk asks for just its own size.
        chunk.resize(std::min(job.size, PieceCheckWorker::chunk_bytes));
    }
    // A piece of 10485760 bytes goes in three steps, at 0, 4194304 and 8388608, the last one
    // 2097152 bytes long.
    for (std::uint32_t at = 0; at < job.size; at += PieceCheckWorker::chunk_bytes) {
        if (cancel && *cancel) return false;
        const std::uint32_t n = std::min(PieceCheckWorker::chunk_bytes, job.size - at);
        const char* bytes = chunk.data();
        if (job.piece_part) {
            bytes = whole.data() + at;
        } else {
            bool all_skipped = false;
            if (!job.thread->read_through_writes(*job.storage, job.offset + at, n, chunk.data(), false,
                                                 all_skipped)) {
                // A failed read is a verdict too: the job counts as finished and its `done` is
                // called with `read` false.
                result.read = false;
                return true;
            }
        }
        if (job.inspect) job.inspect(at, bytes, n);
        stream.update(bytes, n);
        if (job.checksums) add_checksums(job, bytes, n, result);
    }
    stream.final(result.digest.data());
    return true;
}

}  // namespace

// `lock` guards the queue, `running` and `stopping`; the atomics are also used without it, by the
// worker between chunks and by jobs_done().
struct PieceCheckWorker::shared_t {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<job_t> jobs;
    const Storage* running = nullptr;  // the task of the job being done
    std::atomic<bool> cancel_running{false};
    bool stopping = false;
    std::atomic<std::uint64_t> done{0};
    Core_Common::thread_basic thread;

    void worker_loop() {
        std::vector<char> chunk;
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            wake.wait(guard, [this] { return stopping || !jobs.empty(); });
            // Looked at before the queue, so jobs still waiting at shutdown are dropped without
            // their `done`.
            if (stopping) return;
            job_t job = std::move(jobs.front());
            jobs.pop_front();
            running = job.storage;
            // Taking the job, naming its task and clearing the flag happen under one hold of the
            // lock. A cancel therefore finds the job either in the queue or as the running one,
            // and its flag cannot be wiped by a late reset.
            cancel_running = false;
            guard.unlock();
            piece_check_result_t result;
            const bool finished = check_piece(job, chunk, result, &cancel_running);
            // `done` posts under no lock of ours but before cancel() may
            // return: a task that cancels never hears of the job afterwards.
            if (finished) {
                job.done(std::move(result));
                ++done;
            }
            guard.lock();
            // The job itself is destroyed at the end of this pass with the lock still held, so a
            // waiter woken here cannot go on before the job's shared block is let go of.
            running = nullptr;
            idle.notify_all();
        }
    }

};

PieceCheckWorker::PieceCheckWorker() : shared_(std::make_shared<shared_t>()) {
    // The plain pointer stays valid for the thread's whole life, because the destructor joins the
    // thread before `shared_` is released.
    shared_t* shared = shared_.get();
    shared_->thread.start([shared] { shared->worker_loop(); }, thread_name, Core_Common::thread_helper::normal);
}

PieceCheckWorker::~PieceCheckWorker() {
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->stopping = true;
        // Makes a job in progress end at its next chunk, so the join does not wait for a large
        // piece to be hashed whole.
        shared_->cancel_running = true;
    }
    shared_->wake.notify_one();
    shared_->thread.join();
}

PieceCheckWorker& PieceCheckWorker::instance() {
    static PieceCheckWorker worker;
    return worker;
}

void PieceCheckWorker::post(job_t job) {
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->jobs.push_back(std::move(job));
    }
    shared_->wake.notify_one();
}

// Must not be called from a `done` of the same task on the worker: `running` would still name that
// task and the wait could not end.
void PieceCheckWorker::cancel(const Storage* storage) {
    std::unique_lock<std::mutex> guard(shared_->lock);
    if (!call_off_locked(storage)) return;
    Core_Common::note_blocking_call("PieceCheckWorker::cancel");
    shared_->idle.wait(guard, [this, storage] { return shared_->running != storage; });
}

bool PieceCheckWorker::call_off(const Storage* storage) {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return call_off_locked(storage);
}

bool PieceCheckWorker::call_off_locked(const Storage* storage) {
    std::deque<job_t>& jobs = shared_->jobs;
    // Other tasks' jobs keep their order.
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [storage](const job_t& j) { return j.storage == storage; }),
               jobs.end());
    if (shared_->running != storage) return false;
    shared_->cancel_running = true;
    return true;
}

void PieceCheckWorker::run_here(const job_t& job) {
    std::vector<char> chunk;
    piece_check_result_t result;
    // Without a cancel flag check_piece cannot return false, so its result needs no test before
    // `done` is called.
    check_piece(job, chunk, result, nullptr);
    job.done(std::move(result));
}

std::uint64_t PieceCheckWorker::jobs_done() const { return shared_->done.load(); }

}  // namespace Core_BitTorrent
