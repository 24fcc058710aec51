/*
 * Runs a single loop on a worker thread that takes jobs from a queue, with all shared state behind
 * one mutex. Posting, stopping and changing the idle function alter that state under the lock and
 * signal the condition variable; the loop then looks at the state again. Jobs posted before start
 * simply wait in the queue.
 */
#include "core/common/thread_advanced.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace Core_Common {

struct thread_advanced::state_t {
    std::mutex lock;  // guards everything below
    std::condition_variable wake;
    std::deque<job_t> jobs;
    job_t idle_fn;
    int period_ms = 0;
    bool stop_flag = false;
};

thread_advanced::thread_advanced() : state_(std::make_shared<state_t>()) {}

thread_advanced::~thread_advanced() {
    if (!thread_.has_thread()) return;
    // Joining the current thread would deadlock, so a worker that destroys its own object only
    // sets the flag and lets the thread go.
    if (thread_.is_current_thread()) {
        request_stop();
        thread_.detach();
    } else {
        stop();
    }
}

void thread_advanced::start(const std::string& name,
                            const thread_helper::thread_priority_enum& priority) {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        // An earlier stop leaves the flag set, and a new worker would then end at its first loop
        // test.
        state_->stop_flag = false;
    }
    // The thread captures its own reference to the state and not this, which may be gone before
    // the loop ends.
    std::shared_ptr<state_t> state = state_;
    thread_.start([state] { run(state); }, name, priority);
}

void thread_advanced::post(job_t job) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->jobs.push_back(std::move(job));
    state_->wake.notify_one();
}

void thread_advanced::request_stop() {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->stop_flag = true;
    state_->wake.notify_one();
}

void thread_advanced::stop() {
    request_stop();
    if (!thread_.is_current_thread()) thread_.join();
}

void thread_advanced::set_idle(job_t idle_fn, int period_ms) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->idle_fn = std::move(idle_fn);
    state_->period_ms = period_ms;
    // A worker already waiting without limit would otherwise never see a new
    // period set from another thread; woken, it starts its next wait afresh.
    state_->wake.notify_one();
}

std::size_t thread_advanced::pending_jobs() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->jobs.size();
}

void thread_advanced::run(const std::shared_ptr<state_t>& state) {
    state_t& s = *state;
    std::unique_lock<std::mutex> lock(s.lock);
    while (!s.stop_flag) {
        job_t job;
        for (;;) {
            if (!s.jobs.empty()) {
                job = std::move(s.jobs.front());
                s.jobs.pop_front();
                break;
            }
            // Any wake without a timeout leads back to the queue check, so a spurious one does no
            // harm, though it restarts the full idle period. A job that arrives just as the wait
            // times out is taken in place of the idle call.
            if (s.period_ms <= 0) {
                s.wake.wait(lock);
            } else if (s.wake.wait_for(lock, std::chrono::milliseconds(s.period_ms)) ==
                           std::cv_status::timeout &&
                       s.jobs.empty()) {
                // Called even when empty: an idle period without a function
                // is a programming error that must reach the crash guard.
                job = [idle = s.idle_fn] { idle(); };
                break;
            }
            // Tested before the queue is looked at again, so a stop wins over jobs that arrived
            // during the same wait.
            if (s.stop_flag) return;
        }
        // The job runs unlocked because it may call post or set_idle, which take this same
        // non-recursive mutex.
        lock.unlock();
        job();
        // Destroyed while still unlocked, since destructors of captured objects may also call back
        // into this class.
        job = nullptr;
        lock.lock();
    }
}

}  // namespace Core_Common
