#pragma once
// Core module of the wire layer, which stands between the protocols and the
// socket layer: links (core/network/wire_link_layer.h) and the calls
// protocols make on them (wire_link_calls.h), the protocol table
// (wire_protocol_table.h), the connection scheduler (wire_link_pool.h),
// counters and global limits (wire_counters.h), bandwidth groups
// (wire_group_pool.h) and the UDP pool (udp_pool.h).
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

#include <atomic>

namespace Core_Wire {

// True before the module's start and again from its stop; protocols do not
// open links while it is set.
inline std::atomic<bool> wire_stopped{true};

class InterfaceWire : public Core_Common::InterfaceModule, public Core_Common::Singleton<InterfaceWire> {
public:
    ~InterfaceWire() override;
    // Creates the counters, the connection scheduler, the UDP pool and the
    // group table (replacing older ones) and empties the protocol table.
    void initialize() override;
    // Clears wire_stopped and starts the scheduler's 200 ms timer.
    void start() override;
    // Sets wire_stopped, cancels the timer, drops every link still waiting
    // to connect (its owner receives on_close with error 0) and cancels the
    // UDP pool's queued delivery (its datagrams stay until it is deleted).
    void stop() override;
    // Deletes the group table, the UDP pool, the scheduler and the counters.
    void uninitialize() override;
    void dump_status(std::ostream& out) override;

private:
    void delete_objects();
};

}  // namespace Core_Wire
