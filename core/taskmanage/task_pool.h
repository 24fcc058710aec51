#pragma once
// The task manager module's working object: the message sender of the
// module's own callback messages, the automatic stop and start timers, and
// the number of tasks in each waiting queue.
#include "core/common/message_sender.h"
#include "core/common/timer_queue.h"

#include <cstdint>
#include <map>

namespace Core_TaskManage {

enum task_queue_state_enum {
    queue_wait_hash = 0,
    queue_wait_download = 1,
    queue_wait_move = 2,
    queue_none = 3,
};

class TaskPool {
public:
    static constexpr std::int32_t auto_stop_seconds = 20;
    static constexpr std::int32_t start_queue_seconds = 60;

    TaskPool();
    // Empties the installed task pool (every task is deleted); the sender
    // then cancels this object's waiting messages.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // The module's working object; null outside initialise .. uninitialise.
    static TaskPool* current();
    static void set_current(TaskPool* pool);

    // Arms "TaskPool::auto_stop" (every 20 s, the automatic stop check) and
    // "TaskPool::start_queue" (every 60 s, the automatic start check).
    void start_timers();
    void cancel_timers();

    // Counts a task moving between queue states: into state 3 from a queued
    // state takes one from the old state's count (never below 0), out of
    // state 3 adds one to the new state's count; between two queued states
    // nothing changes.
    void count_queue_change(std::int32_t old_state, std::int32_t new_state);
    // Tasks counted in a queue state.
    std::uint32_t queue_count(std::int32_t state) const;

    Core_Common::message_sender& sender() { return sender_; }
    const Core_Common::timer_handle& auto_stop_timer() const { return auto_stop_; }
    const Core_Common::timer_handle& start_queue_timer() const { return start_queue_; }

private:
    void on_auto_stop();
    void on_start_queue();

    Core_Common::message_sender sender_;
    Core_Common::timer_handle auto_stop_;
    Core_Common::timer_handle start_queue_;
    std::map<std::int32_t, std::uint32_t> queue_counts_;
};

}  // namespace Core_TaskManage
