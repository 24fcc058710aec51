#pragma once
// A worker thread that runs posted jobs one at a time in the order posted,
// and an optional idle function after a set time without jobs.
#include "core/common/thread_basic.h"

#include <functional>
#include <memory>
#include <string>

namespace Core_Common {

class thread_advanced {
public:
    using job_t = std::function<void()>;

    thread_advanced();
    // Stops and joins a worker that is still running (on the worker itself it
    // only tells the worker to stop once its current job returns). Jobs still
    // waiting are destroyed without running.
    virtual ~thread_advanced();
    thread_advanced(const thread_advanced&) = delete;
    thread_advanced& operator=(const thread_advanced&) = delete;

    void start(const std::string& name, const thread_helper::thread_priority_enum& priority);

    // Appends a job and wakes the worker. Callable from any thread.
    void post(job_t job);

    // Tells the worker to stop once its current job returns and waits for it
    // to end; jobs still waiting never run. Called on the worker itself it
    // does not wait.
    void stop();

    // The idle function runs after `period_ms` with no job arriving (each job
    // restarts the wait); 0 means no idle function. Usually set by a job on
    // the worker; from another thread it wakes a waiting worker, whose next
    // wait uses the new values. An empty function with a
    // non-zero period is a programming error that reaches the crash guard.
    void set_idle(job_t idle_fn, int period_ms);

    // Jobs waiting (not counting one that is running).
    std::size_t pending_jobs() const;

    bool is_worker_thread() const { return thread_.is_current_thread(); }

private:
    struct state_t;
    static void run(const std::shared_ptr<state_t>& state);
    void request_stop();

    // Shared with the worker, so that a worker told to stop from its own
    // destructor never touches freed memory.
    std::shared_ptr<state_t> state_;
    thread_basic thread_;
};

}  // namespace Core_Common
