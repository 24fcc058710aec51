/*
 * Hashes a piece's bytes in order while its blocks are still arriving. stored() collects ranges
 * and posts each growth of the gapless start of the piece to a worker thread, which feeds them to
 * the piece's SHA-1 stream and publishes how far it got in `hashed`. settle() takes back what the
 * worker has not begun and waits for the rest; finish() then hashes the remainder on the calling
 * thread. The stream has no lock of its own: the worker uses it while `hashed` trails `handed`,
 * the caller once the two are equal.
 */
#include "core/bittorrent/pieces/piece_hash_ahead.h"

#include "core/common/owner_thread_waits.h"
#include "core/common/thread_basic.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace Core_BitTorrent {

// --- piece_hash_progress_t ---------------------------------------------------

piece_hash_progress_t::~piece_hash_progress_t() { settle(); }

// No settling is needed here: queued jobs hold the state itself, not the address of this object.
piece_hash_progress_t::piece_hash_progress_t(piece_hash_progress_t&& other) noexcept
    : state_(std::move(other.state_)) {}

piece_hash_progress_t& piece_hash_progress_t::operator=(piece_hash_progress_t&& other) noexcept {
    if (this != &other) {
        // The old state's jobs may point into a block that the caller lets go of next, so they
        // have to end first.
        settle();
        state_ = std::move(other.state_);
    }
    return *this;
}

// Say the block at 16384 of length 16384 comes first: it waits, as nothing joins 0. When the block
// at 0 arrives, the end moves to 16384 and then to 32768, and one job for 0 to 32768 is posted.
void piece_hash_progress_t::stored(const char* block, std::uint32_t offset, std::uint32_t length) {
    if (length == 0) return;
    if (!state_) state_ = std::make_shared<state_t>();
    state_t& s = *state_;
    if (s.given_up) return;
    // These bytes may already be in the digest, and a stream cannot take them back, so hashing
    // ahead ends for this piece and finish() will return false.
    if (offset < s.handed) {
        s.given_up = true;
        s.waiting.clear();
        return;
    }
    const std::pair<std::uint32_t, std::uint32_t> range{offset, offset + length};
    // Kept sorted by start, so the loop below can stop at the first gap.
    s.waiting.insert(std::upper_bound(s.waiting.begin(), s.waiting.end(), range), range);
    std::uint32_t end = s.handed;
    std::size_t joined = 0;
    while (joined < s.waiting.size() && s.waiting[joined].first <= end) {
        // The maximum matters for overlapping or repeated ranges: one that ends earlier must not
        // pull the end back.
        end = std::max(end, s.waiting[joined].second);
        ++joined;
    }
    s.waiting.erase(s.waiting.begin(), s.waiting.begin() + static_cast<std::ptrdiff_t>(joined));
    if (end == s.handed) return;
    PieceHashAhead::job_t job;
    job.state = state_;
    // `block` is the start of the piece's memory, not of the stored block. It must stay in place
    // until settle() has returned, since the job keeps a bare pointer into it.
    job.data = block + s.handed;
    job.start = s.handed;
    job.end = end;
    s.handed = end;
    PieceHashAhead::instance().post(std::move(job));
}

void piece_hash_progress_t::settle() {
    if (!state_) return;
    state_t& s = *state_;
    // Acquire pairs with the worker's release store, making its stream updates visible here before
    // the caller goes on with the stream.
    if (s.hashed.load(std::memory_order_acquire) == s.handed) return;
    // With `handed` at 98304, a running job up to 65536 and a queued one from there, the queued
    // job is withdrawn: 65536 to 98304 goes back to waiting, `handed` falls to 65536 and the wait
    // below is for the running job alone.
    const std::uint32_t withdrawn = PieceHashAhead::instance().withdraw(state_.get());
    if (withdrawn != PieceHashAhead::none) {
        // Stored all the same: handed on again from wherever the bytes lie
        // by then.
        s.waiting.insert(s.waiting.begin(), {withdrawn, s.handed});
        s.handed = withdrawn;
    }
    const std::uint32_t target = s.handed;
    if (state_->hashed.load(std::memory_order_acquire) != target) {
        Core_Common::note_blocking_call("piece_hash_progress_t::settle");
    }
    for (std::uint32_t hashed = state_->hashed.load(std::memory_order_acquire); hashed != target;
         hashed = state_->hashed.load(std::memory_order_acquire)) {
        state_->hashed.wait(hashed, std::memory_order_acquire);
    }
}

bool piece_hash_progress_t::finish(const char* data, std::uint32_t size, std::uint8_t out[20]) {
    // False leaves the caller to hash the whole piece itself: nothing was begun, a range was
    // stored twice, the digest was already taken, or more was handed on than `size` covers.
    if (!state_ || state_->given_up || state_->handed == 0 || state_->handed > size) return false;
    settle();
    state_t& s = *state_;
    // Starts at `handed` as settle() left it, so withdrawn ranges are included. With 196608 of
    // 262144 bytes hashed, the last 65536 are added here.
    s.stream.update(data + s.handed, size - s.handed);
    s.stream.final(out);
    // The stream is used up by final(), so a second finish() must be refused.
    s.given_up = true;
    return true;
}

std::uint32_t piece_hash_progress_t::handed_on() const { return state_ ? state_->handed : 0; }

// --- PieceHashAhead ----------------------------------------------------------

struct PieceHashAhead::shared_t {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<job_t> jobs;
    std::uint64_t queued_bytes = 0;  // of `jobs`
    std::uint64_t wake_ups = 0;      // of a sleeping worker
    bool waiting = false;  // the worker sleeps on `wake`
    bool stopping = false;
    Core_Common::thread_basic thread;

    void worker_loop() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            if (jobs.empty()) {
                // Looked at only with an empty queue, so posted jobs are still hashed at shutdown
                // and a settle() waiting for one gets its count.
                if (stopping) return;
                waiting = true;
                wake.wait(guard, [this] { return stopping || !jobs.empty(); });
                waiting = false;
                continue;
            }
            job_t job = std::move(jobs.front());
            jobs.pop_front();
            queued_bytes -= job.end - job.start;
            guard.unlock();
            job.state->stream.update(job.data, job.end - job.start);
            // Stored after the stream update, since a settling thread takes over the stream as
            // soon as it sees this value. The job's own reference keeps the state alive through
            // the notify, even if that thread drops the piece at once.
            job.state->hashed.store(job.end, std::memory_order_release);
            job.state->hashed.notify_all();
            // If this is the last reference, the state is freed before the lock is taken again.
            job.state.reset();
            guard.lock();
        }
    }
};

PieceHashAhead::PieceHashAhead() : shared_(std::make_shared<shared_t>()) {
    shared_t* shared = shared_.get();
    shared_->thread.start([shared] { shared->worker_loop(); }, thread_name, Core_Common::thread_helper::normal);
}

PieceHashAhead::~PieceHashAhead() {
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->stopping = true;
    }
    shared_->wake.notify_one();
    shared_->thread.join();
}

PieceHashAhead& PieceHashAhead::instance() {
    static PieceHashAhead worker;
    return worker;
}

void PieceHashAhead::post(job_t job) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        std::deque<job_t>& jobs = shared_->jobs;
        shared_->queued_bytes += job.end - job.start;
        // The next range of the same bytes extends the job before it: the
        // worker hashes it in one go.
        if (!jobs.empty() && jobs.back().state == job.state && jobs.back().end == job.start &&
            jobs.back().data + (jobs.back().end - jobs.back().start) == job.data) {
            jobs.back().end = job.end;
        } else {
            jobs.push_back(std::move(job));
        }
        // The total covers the queued ranges of all pieces, so several small ones together can
        // reach the threshold.
        wake = shared_->waiting && shared_->queued_bytes >= wake_bytes;
        if (wake) {
            // Woken once: the posts before it runs again do not notify it anew.
            shared_->waiting = false;
            ++shared_->wake_ups;
        }
    }
    // A worker still busy finds the job on its own, and a sleeping one is
    // woken for a batch: hashing a block takes less time than waking the
    // worker did, so waking it for every block cost more than the hashing
    // it took off the window's thread. What it never started when the piece
    // completes is hashed there.
    if (wake) shared_->wake.notify_one();
}

std::uint64_t PieceHashAhead::queued_bytes() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->queued_bytes;
}

std::uint64_t PieceHashAhead::wake_ups() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->wake_ups;
}

// Runs under the lock the worker takes jobs with, so a job is either removed here or already being
// hashed. Ranges of one state are queued in rising order, so everything from the returned start up
// to `handed` was taken back; `none` means nothing was queued.
std::uint32_t PieceHashAhead::withdraw(const piece_hash_progress_t::state_t* state) {
    std::lock_guard<std::mutex> guard(shared_->lock);
    std::uint32_t earliest = none;
    std::deque<job_t>& jobs = shared_->jobs;
    for (auto it = jobs.begin(); it != jobs.end();) {
        if (it->state.get() != state) {
            ++it;
            continue;
        }
        earliest = std::min(earliest, it->start);
        shared_->queued_bytes -= it->end - it->start;
        it = jobs.erase(it);
    }
    return earliest;
}

}  // namespace Core_BitTorrent
