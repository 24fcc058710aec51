#pragma once
// A named thread with a priority that runs one function under the crash
// guard (core/common/crash_guard.h).
#include "core/common/thread_helper.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace Core_Common {

class thread_basic {
public:
    thread_basic() = default;
    // Releases the thread without joining: a running thread goes on detached.
    ~thread_basic();
    thread_basic(const thread_basic&) = delete;
    thread_basic& operator=(const thread_basic&) = delete;

    // Starts `fn` on a new thread named `name` at `priority`. A thread still
    // running from an earlier start goes on detached. Failure to create the
    // thread throws std::system_error.
    void start(std::function<void()> fn, const std::string& name,
               const thread_helper::thread_priority_enum& priority);

    // Waits for the thread to end and releases it; returns at once when there
    // is none. Must not be called on the thread itself.
    void join();

    // True from start until the function of the latest start returned.
    bool is_started() const;

    // True while a thread object is held (started and not joined).
    bool has_thread() const { return static_cast<bool>(thread_); }

    // True when called on the thread of the latest start.
    bool is_current_thread() const;

    // Releases the thread object without waiting (the thread goes on).
    void detach();

private:
    // Each start has its own flag, shared with its thread, so a thread that
    // outlives this object (detached) never writes to freed memory.
    std::shared_ptr<std::atomic<bool>> started_;
    std::shared_ptr<std::thread> thread_;
};

}  // namespace Core_Common
