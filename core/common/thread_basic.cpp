/*
 * Wraps std::thread so that a function runs with its name and priority already set and under the
 * crash guard. The object keeps only the latest thread and its flag; start replaces both, while
 * join and detach drop the thread.
 */
#include "core/common/thread_basic.h"

#include "core/common/crash_guard.h"

namespace Core_Common {
namespace {

void run(const std::function<void()>& fn, const std::string& name, int priority,
         const std::shared_ptr<std::atomic<bool>>& started) {
    // Name and priority are set from inside the new thread because both calls act on the calling
    // thread.
    thread_helper::set_current_thread_name(name);
    thread_helper::apply_priority_to_current_thread(priority);
    run_guarded(fn);
    started->store(false);
}

}  // namespace

thread_basic::~thread_basic() { detach(); }

void thread_basic::start(std::function<void()> fn, const std::string& name,
                         const thread_helper::thread_priority_enum& priority) {
    auto started = std::make_shared<std::atomic<bool>>(true);
    auto thread = std::make_shared<std::thread>(run, std::move(fn), name,
                                                static_cast<int>(priority), started);
    // Comes after the new thread exists: if creating it throws, the earlier thread and its flag
    // stay in place.
    detach();
    started_ = std::move(started);
    thread_ = std::move(thread);
}

void thread_basic::join() {
    if (!thread_) return;
    if (thread_->joinable()) thread_->join();
    thread_.reset();
}

bool thread_basic::is_started() const { return started_ && started_->load(); }

bool thread_basic::is_current_thread() const {
    return thread_ && thread_->get_id() == std::this_thread::get_id();
}

void thread_basic::detach() {
    if (!thread_) return;
    // Destroying a std::thread that is still joinable ends the program, so it is detached before
    // the reset.
    if (thread_->joinable()) thread_->detach();
    thread_.reset();
}

}  // namespace Core_Common
