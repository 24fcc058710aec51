#pragma once
// Plain records the wire layer hands out: transfer statistics and the
// connection counters and limits.
#include <cstdint>
#include <set>

namespace Core_Wire {

// Transfer statistics of a link, a bandwidth group or the whole program.
// Rates and totals include the charged packet overhead.
struct wire_stat_t {
    std::uint32_t receive_rate = 0;  // bytes per second
    std::uint32_t send_rate = 0;     // bytes per second
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
};

struct wire_connection_count_t {
    std::uint32_t connected = 0;
    std::uint32_t connected_incoming = 0;
    std::uint32_t connecting = 0;
    std::uint32_t connecting_pending = 0;
};

// 0 means no limit everywhere.
struct wire_connection_limit_t {
    std::uint32_t max_connected = 0;
    std::uint32_t max_incoming = 0;
    // Incoming addresses (IPv4, network order) still taken over the limits.
    std::set<std::uint32_t> exception_addresses;
    std::uint32_t max_half_open = 0;
    std::uint32_t connect_gate_ms = 0;  // least time between two connect starts
};

}  // namespace Core_Wire
