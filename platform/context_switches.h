#pragma once
// How often the calling thread has left its processor, as the kernel counts
// it (getrusage RUSAGE_THREAD): the gauge of whether a piece of work waited.
// A thread that sleeps, waits for a lock, a poll or a page from the disk
// gives its processor up of its own accord; one the scheduler takes off on a
// busy machine does not, so the voluntary count rises only for waits of the
// thread's own making, whatever the machine's load. One system call.
#include <cstdint>

namespace platform {

struct context_switches_t {
    std::int64_t voluntary = 0;    // the thread waited (ru_nvcsw)
    std::int64_t involuntary = 0;  // the scheduler preempted it (ru_nivcsw)
};

// The calling thread's counts since it started.
context_switches_t thread_context_switches();

}  // namespace platform
