#pragma once
// The wire layer's process-wide connection counters and limits and its two
// global rate limiters. The socket thread reads and charges them, the core's
// thread schedules against them; each is guarded by the counters' lock or by
// its limiter's own lock.
#include "core/common/singleton.h"
#include "core/network/wire_limiter.h"
#include "core/network/wire_records.h"

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <mutex>

namespace Core_Wire {

class WireCounters : public Core_Common::Singleton<WireCounters>, private boost::noncopyable {
public:
    // Whether an incoming connection from peer_ip (network order) is taken:
    // always for 127.x; otherwise only below both connection limits, or for
    // an exception address. A taken one is counted as connected incoming.
    bool take_incoming(std::uint32_t peer_ip);

    // Counter changes of the links' lives, each under the counters' lock.
    void on_queued();                 // connecting + 1, pending + 1
    void on_pending_started();        // pending - 1
    void on_pending_dropped(std::uint32_t n);  // connecting - n, pending - n
    void on_connected();              // connecting - 1, connected + 1
    void on_connect_ended();          // connecting - 1
    void on_disconnected(bool incoming);  // connected - 1 (and incoming - 1)

    // Whether the half-open limit lets one more connect start now.
    bool half_open_allows();
    // Connect gate: true, and the caller starts a connect, when at least the
    // gate's milliseconds have passed since `elapsed_ms` was taken.
    bool gate_allows(std::int64_t elapsed_ms);

    wire_connection_count_t counts();
    wire_connection_limit_t limits();
    void set_limits(const wire_connection_limit_t& limits);

    wire_limiter_t& receive_limiter() { return receive_; }
    wire_limiter_t& send_limiter() { return send_; }

private:
    std::mutex lock_;
    wire_connection_count_t counts_;
    wire_connection_limit_t limits_;
    wire_limiter_t receive_;
    wire_limiter_t send_;
};

// Copies taken under the counters' lock; zero while the wire module is not
// initialised.
void get_connection_counts(wire_connection_count_t& out);
void get_connection_limits(wire_connection_limit_t& out);
// The module host sets them once at start from the open-file limit
// (connection_budget.h); 0 is no limit.
void set_connection_limits(const wire_connection_limit_t& limits);

// limits[0] is the global send limit, limits[1] the global receive limit,
// bytes per second, 0 = none.
void set_global_limits(const std::uint32_t limits[2]);
// Receive rate: the larger of the global receive average and recent average;
// send rate: the global send average; both totals.
void get_global_stat(wire_stat_t& out);

// What n bytes moved over the network are charged as: 112 bytes of packet
// overhead for every started 1500 bytes.
std::uint32_t charged_bytes(std::uint32_t n);

// A quota below this counts as 0, so that sockets move data in useful amounts.
constexpr std::uint32_t min_useful_quota = 1024;

}  // namespace Core_Wire
