/*
 * Gives the calling thread its priority and name through Linux calls. A priority becomes a
 * scheduling policy and a nice value worked out from the process's own; the name is stored in a
 * thread-local buffer and, shortened, in the kernel.
 */
#include "core/common/thread_helper.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Core_Common {
namespace thread_helper {
namespace {

constexpr std::size_t name_capacity = 64;
constexpr std::size_t system_name_limit = 15;
thread_local char t_name[name_capacity] = "";

int process_nice() {
    // getpriority can rightly return -1, so only errno tells a failure, which counts as nice 0.
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    return errno ? 0 : value;
}

}  // namespace

os_priority_t os_priority_for(int priority) {
    switch (priority) {
        case above_normal: return {SCHED_OTHER, -5};
        case below_normal: return {SCHED_OTHER, 5};
        case idle: return {SCHED_IDLE, 0};
        default: return {SCHED_OTHER, 0};
    }
}

void apply_priority_to_current_thread(int priority) {
    const os_priority_t wanted = os_priority_for(priority);
    sched_param param{};
    param.sched_priority = 0;
    // A new thread inherits its creator's policy and nice value, so both are
    // set every time, not only when they differ from the default.
    pthread_setschedparam(pthread_self(), wanted.policy, &param);
    if (wanted.policy == SCHED_IDLE) return;
    const int base = process_nice();
    // Linux keeps nice values per thread, so passing the thread id changes this thread alone.
    const id_t tid = static_cast<id_t>(gettid());
    // With a base of 0, above_normal asks for -5; with a base of 18, below_normal would give 23
    // and is held at 19.
    const int nice_value = std::clamp(base + wanted.nice_delta, -20, 19);
    // When the wanted value is refused, the base is tried, because the thread may have inherited a
    // different one from its creator.
    if (setpriority(PRIO_PROCESS, tid, nice_value) != 0) setpriority(PRIO_PROCESS, tid, base);
}

void set_current_thread_name(const std::string& name) {
    const std::size_t kept = std::min(name.size(), name_capacity - 1);
    std::memcpy(t_name, name.data(), kept);
    t_name[kept] = '\0';
    // pthread_setname_np refuses a longer name outright rather than cutting it.
    const std::string system_name = name.substr(0, system_name_limit);
    pthread_setname_np(pthread_self(), system_name.c_str());
}

const char* current_thread_name() { return t_name; }

}  // namespace thread_helper
}  // namespace Core_Common
