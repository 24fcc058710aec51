/*
 * Drives the periodic automatic stop and start of tasks and tallies how many tasks wait in each
 * queue state. The timer callbacks look up the installed TaskPoolHandler on each call and do
 * nothing without one.
 */
#include "core/taskmanage/task_pool.h"

#include "core/taskmanage/task_pool_handler.h"

#include <boost/bind/bind.hpp>

namespace Core_TaskManage {

namespace {

// A plain pointer that owns nothing; set_current must replace it before the pool it names is
// destroyed.
TaskPool* current_pool = nullptr;

}  // namespace

TaskPool::TaskPool() = default;

// Tasks are removed here only if the handler is still installed at this point.
TaskPool::~TaskPool() {
    if (TaskPoolHandler* pool = TaskPoolHandler::installed()) pool->remove_all_tasks();
}

TaskPool* TaskPool::current() { return current_pool; }

void TaskPool::set_current(TaskPool* pool) { current_pool = pool; }

// Both callbacks bind the bare this pointer, so they must not run after the pool is gone.
void TaskPool::start_timers() {
    auto_stop_.set_timer_seconds(auto_stop_seconds, true, "TaskPool::auto_stop",
                                 boost::bind(&TaskPool::on_auto_stop, this));
    start_queue_.set_timer_seconds(start_queue_seconds, true, "TaskPool::start_queue",
                                   boost::bind(&TaskPool::on_start_queue, this));
}

void TaskPool::cancel_timers() {
    auto_stop_.cancel();
    start_queue_.cancel();
}

void TaskPool::on_auto_stop() {
    if (TaskPoolHandler* pool = TaskPoolHandler::installed()) pool->check_auto_stop();
}

void TaskPool::on_start_queue() {
    if (TaskPoolHandler* pool = TaskPoolHandler::installed()) pool->check_auto_start();
}

void TaskPool::count_queue_change(std::int32_t old_state, std::int32_t new_state) {
    if (new_state == queue_none && old_state != queue_none) {
        std::uint32_t& count = queue_counts_[old_state];
        // Guards the unsigned counter against wrapping below zero.
        if (count != 0) --count;
    } else if (new_state != queue_none && old_state == queue_none) {
        ++queue_counts_[new_state];
    }
}

std::uint32_t TaskPool::queue_count(std::int32_t state) const {
    // Uses find so that a query adds no entry; a state never counted reports 0.
    const auto it = queue_counts_.find(state);
    return it == queue_counts_.end() ? 0 : it->second;
}

}  // namespace Core_TaskManage
