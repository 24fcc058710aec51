#include "platform/open_file_limit.h"

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <limits>

namespace platform {
namespace {

std::uint64_t as_count(rlim_t value) {
    return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
}

// The kernel refuses a soft limit above nr_open even when the hard limit is
// unlimited.
rlim_t kernel_ceiling() {
    unsigned long value = 0;
    if (std::FILE* file = std::fopen("/proc/sys/fs/nr_open", "r")) {
        if (std::fscanf(file, "%lu", &value) != 1) value = 0;
        std::fclose(file);
    }
    return value != 0 ? static_cast<rlim_t>(value) : static_cast<rlim_t>(1024 * 1024);
}

// The soft limit before the last raise and the one it set; 0: never
// raised. Read by children that share the process's memory until they
// exec, so lock-free.
std::atomic<rlim_t> soft_before_raise{0};
std::atomic<rlim_t> raised_soft{0};
static_assert(std::atomic<rlim_t>::is_always_lock_free);

}  // namespace

std::uint64_t open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return as_count(limit.rlim_cur);
}

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == limit.rlim_max) return as_count(limit.rlim_cur);
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kernel_ceiling() : limit.rlim_max;
    if (raised.rlim_cur <= limit.rlim_cur) return as_count(limit.rlim_cur);
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return as_count(limit.rlim_cur);
    soft_before_raise = limit.rlim_cur;
    raised_soft = raised.rlim_cur;
    return as_count(raised.rlim_cur);
}

// Not instrumented: it runs on a child's borrowed stack (see process_spawn).
__attribute__((no_sanitize("address", "undefined"))) void restore_open_file_limit_in_child() {
    const rlim_t raised = raised_soft.load();
    if (raised == 0) return;
    rlimit limit{};
    // A limit changed since the raise is the one the process chose.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != raised) return;
    limit.rlim_cur = soft_before_raise.load();
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace platform
