#pragma once
// Per-thread settings of the core's worker threads: priority and name.
#include <string>

namespace Core_Common {
namespace thread_helper {

enum thread_priority_enum : int {
    above_normal = 0,
    normal = 1,
    below_normal = 2,
    idle = 3,
};

// How a priority value is given to Linux: a scheduling policy and a nice value
// relative to the process's own. Raising priority (a negative delta) needs
// CAP_SYS_NICE; without it the thread stays at the process's nice value.
struct os_priority_t {
    int policy;      // SCHED_OTHER or SCHED_IDLE
    int nice_delta;  // ignored under SCHED_IDLE
};

// 0 above normal, 1 normal, 2 below normal, 3 idle; any other value is normal.
os_priority_t os_priority_for(int priority);

// Applies os_priority_for(priority) to the calling thread. Best effort: a
// setting the system refuses leaves the thread at normal priority.
void apply_priority_to_current_thread(int priority);

// Names the calling thread: the system sees the first 15 bytes (what
// pthread_setname_np accepts); current_thread_name() keeps up to 63.
void set_current_thread_name(const std::string& name);

// The calling thread's name as set above; "" when none was set. The pointer
// stays valid for the life of the thread and reading it does not allocate.
const char* current_thread_name();

}  // namespace thread_helper
}  // namespace Core_Common
