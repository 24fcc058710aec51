/*
 * Tracks connections through queued, connecting and connected states and answers whether another
 * one may be accepted or started. One lock guards the counts and limits together, so a decision
 * never mixes old and new values. The `on_` methods check nothing: each must be called once per
 * matching step of a link's life, or the counts drift. The free functions forward to the process's
 * instance and do nothing, or report zeros, while there is none.
 */
#include "core/network/wire_counters.h"

#include <algorithm>
#include <limits>

namespace Core_Wire {

// The test and the increments share one lock hold, so two accepts cannot both take the last place.
// With max_connected 100 and 99 connected, a peer is taken and makes it 100; the next is refused
// unless its address is an exception.
bool WireCounters::take_incoming(std::uint32_t peer_ip) {
    // The first octet is the lowest-addressed byte of a network-order value.
    const bool loopback = reinterpret_cast<const unsigned char*>(&peer_ip)[0] == 127;
    std::lock_guard<std::mutex> guard(lock_);
    if (!loopback) {
        const bool over = (limits_.max_connected != 0 && counts_.connected >= limits_.max_connected) ||
                          (limits_.max_incoming != 0 && counts_.connected_incoming >= limits_.max_incoming);
        if (over && limits_.exception_addresses.count(peer_ip) == 0) return false;
    }
    // Loopback and exception peers are counted too, so they use up room that other peers are
    // measured against.
    ++counts_.connected;
    ++counts_.connected_incoming;
    return true;
}

void WireCounters::on_queued() {
    std::lock_guard<std::mutex> guard(lock_);
    ++counts_.connecting;
    ++counts_.connecting_pending;
}

void WireCounters::on_pending_started() {
    std::lock_guard<std::mutex> guard(lock_);
    --counts_.connecting_pending;
}

// For connects dropped while still pending: on_queued counted them in both fields, so both go
// down.
void WireCounters::on_pending_dropped(std::uint32_t n) {
    std::lock_guard<std::mutex> guard(lock_);
    counts_.connecting -= n;
    counts_.connecting_pending -= n;
}

// Leaves the pending count alone, so on_pending_started must have come first.
void WireCounters::on_connected() {
    std::lock_guard<std::mutex> guard(lock_);
    --counts_.connecting;
    ++counts_.connected;
}

void WireCounters::on_connect_ended() {
    std::lock_guard<std::mutex> guard(lock_);
    --counts_.connecting;
}

void WireCounters::on_disconnected(bool incoming) {
    std::lock_guard<std::mutex> guard(lock_);
    --counts_.connected;
    if (incoming) --counts_.connected_incoming;
}

// Queued connects that have not started do not count: connecting 10 with 4 pending is 6 under way,
// which a limit of 7 allows and a limit of 6 refuses.
bool WireCounters::half_open_allows() {
    std::lock_guard<std::mutex> guard(lock_);
    return limits_.max_half_open == 0 ||
           counts_.connecting - counts_.connecting_pending < limits_.max_half_open;
}

bool WireCounters::gate_allows(std::int64_t elapsed_ms) {
    std::lock_guard<std::mutex> guard(lock_);
    return elapsed_ms >= static_cast<std::int64_t>(limits_.connect_gate_ms);
}

wire_connection_count_t WireCounters::counts() {
    std::lock_guard<std::mutex> guard(lock_);
    return counts_;
}

wire_connection_limit_t WireCounters::limits() {
    std::lock_guard<std::mutex> guard(lock_);
    return limits_;
}

void WireCounters::set_limits(const wire_connection_limit_t& limits) {
    std::lock_guard<std::mutex> guard(lock_);
    limits_ = limits;
}

void get_connection_counts(wire_connection_count_t& out) {
    WireCounters* counters = WireCounters::instance();
    out = counters ? counters->counts() : wire_connection_count_t{};
}

void get_connection_limits(wire_connection_limit_t& out) {
    WireCounters* counters = WireCounters::instance();
    out = counters ? counters->limits() : wire_connection_limit_t{};
}

void set_connection_limits(const wire_connection_limit_t& limits) {
    if (WireCounters* counters = WireCounters::instance()) counters->set_limits(limits);
}

void set_global_limits(const std::uint32_t limits[2]) {
    WireCounters* counters = WireCounters::instance();
    if (!counters) return;
    counters->send_limiter().set_limit(limits[0]);
    counters->receive_limiter().set_limit(limits[1]);
}

void get_global_stat(wire_stat_t& out) {
    out = wire_stat_t{};
    WireCounters* counters = WireCounters::instance();
    if (!counters) return;
    wire_limiter_t& receive = counters->receive_limiter();
    wire_limiter_t& send = counters->send_limiter();
    out.receive_rate = std::max(receive.average(), receive.average_recent());
    out.send_rate = send.average();
    out.bytes_received = receive.total();
    out.bytes_sent = send.total();
}

// 1600 bytes make 1600 / 1500 + 1 = 2 packets, so 1600 + 224 = 1824. The sum is 64-bit and capped,
// since a wrapped one would charge a huge transfer almost nothing.
std::uint32_t charged_bytes(std::uint32_t n) {
    const std::uint64_t charge = std::uint64_t{n} + (std::uint64_t{n} / 1500 + 1) * 112;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(charge, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace Core_Wire
