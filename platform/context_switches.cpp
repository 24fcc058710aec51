/*
 * Reads the calling thread's kernel usage record, zeroed beforehand so a failed call reports zero
 * switches.
 */
#include "platform/context_switches.h"

#include <sys/resource.h>

namespace platform {

context_switches_t thread_context_switches() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return {static_cast<std::int64_t>(usage.ru_nvcsw), static_cast<std::int64_t>(usage.ru_nivcsw)};
}

}  // namespace platform
