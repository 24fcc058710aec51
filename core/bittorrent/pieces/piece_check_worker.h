#pragma once
// The check of a finished piece, on one process-wide worker thread rather
// than the window's: a piece not held in the piece cache has its bytes read
// back from the task's files (through the storage thread's view, queued
// writes laid over the files) a chunk at a time, so the window's thread
// neither reads the piece nor holds it and a piece of any size costs one
// chunk of memory; a piece held whole in the cache is hashed where it lies,
// its block shared with the job (kept alive and unchanged while the job
// holds it), continuing the digest hashed ahead while its blocks arrived.
// The verdict goes back to the piece manager as a message (its `done`).
//
// Jobs of one task are cancelled before the task's layout goes away (its
// stop); cancel() returns once the worker is done with them. Posting and
// cancelling run on the GUI thread, the reading and hashing on the worker.
#include "core/common/shared_bytes.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Core_BitTorrent {

class Storage;
class StorageThread;
class piece_hash_progress_t;
struct piece_part_view_t;

struct piece_check_result_t {
    bool read = false;  // every byte could be had
    std::array<std::uint8_t, 20> digest{};
    // CRC-32 of every slice (PieceBlame::slice_checksums) when asked for.
    std::vector<std::uint32_t> checksums;
};

class PieceCheckWorker {
public:
    static constexpr const char* thread_name = "Piece_Check";
    // Bytes read and hashed at a time: the memory a check holds.
    static constexpr std::uint32_t chunk_bytes = 4194304;

    struct job_t {
        StorageThread* thread = nullptr;
        Storage* storage = nullptr;  // names the task for cancel()
        std::uint64_t offset = 0;    // the piece's first byte in the stream
        std::uint32_t size = 0;
        std::uint32_t slice_size = 0;  // with checksums: the slices' size
        bool checksums = false;
        // A boundary piece the piece-part file holds whole is read from
        // there (the files lack the bytes of the skipped file): the list as
        // it was when the check was posted, and the piece. Such a job runs
        // on the storage thread after the copies queued before it.
        std::shared_ptr<const piece_part_view_t> piece_part;
        std::int32_t piece = -1;
        // When given: sees each chunk (its offset in the piece) on the
        // worker, before it is hashed.
        std::function<void(std::uint32_t at, const char* data, std::uint32_t size)> inspect;
        // Called on the worker with the verdict; it posts it onward.
        std::function<void(piece_check_result_t)> done;
        // When not empty: the piece's bytes in memory (a cache entry's
        // block), hashed where they lie instead of read from the files.
        Core_Common::shared_bytes bytes;
        // With `bytes`, when given: the digest computed ahead over them,
        // finished on the worker; one that misses `expected` is computed
        // again from the bytes, so hashing ahead never fails a good piece.
        // Let go of before `bytes` (it may point into them).
        std::shared_ptr<piece_hash_progress_t> ahead;
        std::array<std::uint8_t, 20> expected{};
    };

    static PieceCheckWorker& instance();
    // Stops the worker after its current job; queued jobs are dropped.
    ~PieceCheckWorker();
    PieceCheckWorker(const PieceCheckWorker&) = delete;
    PieceCheckWorker& operator=(const PieceCheckWorker&) = delete;

    void post(job_t job);
    // Drops the task's queued jobs and stops the one being done at its next
    // chunk, without calling its `done`; returns once the worker holds
    // nothing of the task.
    void cancel(const Storage* storage);
    // The same without waiting, for a task whose layout stays (or is kept
    // until a cancel elsewhere returns): the job being done may still end
    // with its `done` afterwards (its verdict no longer counts for the task,
    // which forgot the check). True when a job of the task is being done.
    bool call_off(const Storage* storage);
    // Does the job on the calling thread, its `done` included, whatever the
    // worker does meanwhile (a task's stop checks its last pieces on the
    // storage thread, after their writes). Not counted in jobs_done.
    static void run_here(const job_t& job);
    // Jobs done since the process started (read and hashed to the end).
    std::uint64_t jobs_done() const;

private:
    PieceCheckWorker();
    // Drops the task's queued jobs and flags its running one; true when one
    // runs. Under the shared lock.
    bool call_off_locked(const Storage* storage);
    struct shared_t;
    std::shared_ptr<shared_t> shared_;
};

}  // namespace Core_BitTorrent
