#pragma once
// The operating system's id of the calling thread: what owner checks compare.
#include <cstdint>

namespace platform {

// The kernel thread id (gettid); unique among live threads of the process.
std::uint32_t current_thread_id();

}  // namespace platform
