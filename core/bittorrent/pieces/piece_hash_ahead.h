#pragma once
// Hashing ahead: the SHA-1 of a piece being downloaded is computed on a
// worker thread while its blocks arrive, over the part that has arrived in
// order from the piece's start, so the check of a completed piece waits for
// the worker and hashes only what came out of order or was still waiting
// for the worker (a sleeping worker is woken for a batch, not for every
// block). The check of a piece from the peers finishes the digest on the
// PieceCheckWorker, which takes the progress over from the cache entry; a
// piece checked on the GUI thread (a web seed's) finishes it there.
//
// The piece cache owns one piece_hash_progress_t per entry and offers it the
// ranges it copies into the entry's block. The worker reads the block
// without holding it, so whoever is about to free, move or rewrite bytes the
// worker may still read settles the progress first: its ranges the worker
// has not started are taken back (handed on again by the next stored()) and
// the one it is hashing is waited for. One process-wide worker, started with
// the first piece it is offered.
#include "core/common/digest.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Core_BitTorrent {

class PieceHashAhead;

// One piece's running digest. Everything but the worker's part runs on the
// thread that owns the piece cache.
class piece_hash_progress_t {
public:
    piece_hash_progress_t() = default;
    // Settles first: the worker never outlives the bytes it was shown.
    ~piece_hash_progress_t();
    piece_hash_progress_t(const piece_hash_progress_t&) = delete;
    piece_hash_progress_t& operator=(const piece_hash_progress_t&) = delete;
    piece_hash_progress_t(piece_hash_progress_t&& other) noexcept;
    piece_hash_progress_t& operator=(piece_hash_progress_t&& other) noexcept;

    // [offset, offset + length) of the piece now lies at block + offset,
    // where every earlier offered range also still lies. What joins the
    // hashed start goes to the worker. A range under the part already
    // handed on means those bytes changed: the progress is given up.
    void stored(const char* block, std::uint32_t offset, std::uint32_t length);
    // Takes back what the worker has not started on and waits for what it
    // is hashing; afterwards the worker holds nothing of this piece.
    void settle();
    // The digest of the piece whose `size` bytes lie at `data` (the block the
    // ranges were stored into, or a copy of it): settles, then hashes the
    // rest here (a range the worker had not started costs less hashed here
    // than waiting for the worker to wake up for it). False when no usable progress exists (nothing handed on, or
    // it was given up); the caller hashes the whole piece then. Used once.
    bool finish(const char* data, std::uint32_t size, std::uint8_t out[20]);

    // Bytes from the piece's start handed to the worker (for tests).
    std::uint32_t handed_on() const;

private:
    friend class PieceHashAhead;
    struct state_t {
        Core_Common::sha1_stream stream;
        std::atomic<std::uint32_t> hashed{0};  // written by the worker
        std::uint32_t handed = 0;              // end of the ranges given to the worker
        std::vector<std::pair<std::uint32_t, std::uint32_t>> waiting;  // stored beyond `handed`, sorted
        bool given_up = false;
    };
    std::shared_ptr<state_t> state_;
};

// The worker behind every piece_hash_progress_t.
class PieceHashAhead {
public:
    static constexpr const char* thread_name = "Piece_HashAhead";

    static PieceHashAhead& instance();
    // Stops the worker after its current range; never called while progresses
    // have work queued (they settle before they go).
    ~PieceHashAhead();

    struct job_t {
        std::shared_ptr<piece_hash_progress_t::state_t> state;
        const char* data = nullptr;
        std::uint32_t start = 0;  // within the piece
        std::uint32_t end = 0;    // the state's hashed bytes once done
    };
    // A sleeping worker is woken once this many bytes wait.
    static constexpr std::uint64_t wake_bytes = 262144;
    void post(job_t job);
    // Bytes of the jobs waiting for the worker, and the times a sleeping
    // worker was woken (for tests).
    std::uint64_t queued_bytes() const;
    std::uint64_t wake_ups() const;
    // Removes the state's jobs the worker has not started; the start of the
    // earliest one removed, or `none` when none was queued.
    static constexpr std::uint32_t none = 0xffffffff;
    std::uint32_t withdraw(const piece_hash_progress_t::state_t* state);

private:
    PieceHashAhead();
    struct shared_t;
    std::shared_ptr<shared_t> shared_;
};

}  // namespace Core_BitTorrent
