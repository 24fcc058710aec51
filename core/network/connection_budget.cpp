/*
 * Divides a process's descriptor limit into caps for half-open, established and incoming
 * connections, each at least 1 once the limit is known.
 */
#include "core/network/connection_budget.h"

#include <algorithm>

namespace Core_Wire {

wire_connection_limit_t connection_limits_for(std::uint64_t open_file_limit) {
    wire_connection_limit_t limits;
    if (open_file_limit == 0) return limits;
    // A small limit still leaves half of itself to files.
    const std::uint64_t sockets = open_file_limit >= 2 * descriptor_reserve ? open_file_limit - descriptor_reserve
                                                                              : open_file_limit / 2;
    // With a limit of 1024, sockets is 768: 96 may be half-open, the 672 left are capped at 500
    // established, and 250 of those may be incoming.
    limits.max_half_open = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(sockets / 8, 1, most_half_open));
    const std::uint64_t established = sockets > limits.max_half_open ? sockets - limits.max_half_open : 1;
    limits.max_connected = static_cast<std::uint32_t>(std::min<std::uint64_t>(established, most_connected));
    limits.max_incoming = std::max<std::uint32_t>(limits.max_connected / 2, 1);
    return limits;
}

}  // namespace Core_Wire
