#include "platform/open_file_limit.h"

#include <sys/resource.h>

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
    return as_count(raised.rlim_cur);
}

}  // namespace platform
