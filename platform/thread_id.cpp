#include "platform/thread_id.h"

#include <unistd.h>

namespace platform {

std::uint32_t current_thread_id() {
    // The kernel call is cheap, but owner checks run on every timer operation.
    thread_local const std::uint32_t id = static_cast<std::uint32_t>(::gettid());
    return id;
}

}  // namespace platform
