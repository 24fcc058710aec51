/*
 * Creates and deletes the wire layer's four process-wide objects, starts and stops their activity,
 * and writes the status report. The objects are reached through static instance pointers that are
 * null outside their lifetime, so start, stop and the report test them before use. Stopping leaves
 * the objects in place; only delete_objects removes them.
 */
#include "core/network/interface_wire.h"

#include "core/network/udp_pool.h"
#include "core/network/wire_byte_queue.h"
#include "core/network/wire_counters.h"
#include "core/network/wire_group_pool.h"
#include "core/network/wire_link_layer.h"
#include "core/network/wire_link_pool.h"
#include "core/network/wire_protocol_table.h"

#include <ostream>

namespace Core_Wire {
namespace {

// "<label> objects = N, capacity = C, mem = MKB" for a pooled class.
void write_pool_line(std::ostream& out, const char* label, Core_Common::fast_pool_t& pool) {
    const Core_Common::fast_pool_status_t status = pool.get_status();
    // Capacity counts free slots as well as live objects, and so does the memory figure: 3 blocks
    // of 100 items of 512 bytes give 300 items and 150KB. Widening first keeps the product from
    // wrapping in a narrower type.
    const std::uint64_t capacity = std::uint64_t{status.block_count} * status.items_per_block;
    out << label << " objects = " << status.live_count << ", capacity = " << capacity
        << ", mem = " << capacity * status.object_size / 1024 << "KB\n";
}

// The two figures are loaded one after the other, so they may stem from slightly different
// moments.
void write_buffer_line(std::ostream& out, const char* label, const wire_buffer_account_t& account) {
    out << label << " buffer capacity = " << account.capacity.load() / 1024 << "KB, used = " << account.used.load() / 1024
        << "KB\n";
}

}  // namespace

InterfaceWire::~InterfaceWire() { delete_objects(); }

void InterfaceWire::initialize() {
    delete_objects();
    WireCounters::set_instance(new WireCounters);
    WireLinkPool::set_instance(new WireLinkPool);
    UDPPool::set_instance(new UDPPool);
    WireGroupPool::set_instance(new WireGroupPool);
    clear_wire_callbacks();
}

void InterfaceWire::start() {
    // Cleared before the timer starts, so the first tick already finds the layer running.
    wire_stopped.store(false);
    if (WireLinkPool* pool = WireLinkPool::instance()) pool->start_timer();
}

void InterfaceWire::stop() {
    // Set before the waiting links are dropped, so an owner told of its close already sees the
    // layer stopped and does not open another link.
    wire_stopped.store(true);
    if (WireLinkPool* pool = WireLinkPool::instance()) {
        pool->stop_timer();
        pool->drop_all();
    }
    if (UDPPool* udp = UDPPool::instance()) udp->cancel_delivery();
}

void InterfaceWire::uninitialize() { delete_objects(); }

// Deletes in the reverse order of creation, so the counters outlast the objects made after them.
// Each instance pointer is cleared before its object is deleted, so a lookup made during the
// destructor gets null. Repeated calls are harmless, since deleting null does nothing.
void InterfaceWire::delete_objects() {
    WireGroupPool* groups = WireGroupPool::instance();
    WireGroupPool::set_instance(nullptr);
    delete groups;
    UDPPool* udp = UDPPool::instance();
    UDPPool::set_instance(nullptr);
    delete udp;
    WireLinkPool* pool = WireLinkPool::instance();
    WireLinkPool::set_instance(nullptr);
    delete pool;
    WireCounters* counters = WireCounters::instance();
    WireCounters::set_instance(nullptr);
    delete counters;
}

void InterfaceWire::dump_status(std::ostream& out) {
    write_pool_line(out, "Wirelayer", WireLinkLayer::pool());
    write_pool_line(out, "wire_group_t", wire_group_t::pool());
    const UDPPool* udp = UDPPool::instance();
    // A missing UDP pool is reported as two empty queues.
    out << "UDP queue: send size = " << (udp ? udp->send_size() : 0) << ", recv size = " << (udp ? udp->recv_size() : 0)
        << "\n";
    write_buffer_line(out, "Wire Send", send_buffer_account());
    write_buffer_line(out, "Wire Recv", receive_buffer_account());
    wire_connection_count_t counts;
    get_connection_counts(counts);
    out << "num_connected = " << counts.connected << "\n";
    out << "num_connected_incoming = " << counts.connected_incoming << "\n";
    out << "num_connecting = " << counts.connecting << "\n";
    out << "num_connecting_pending = " << counts.connecting_pending << "\n";
    out << "_____tcp_caller_list (pending, FIFO)\n";
    if (WireLinkPool* pool = WireLinkPool::instance()) pool->write_pending_callers(out);
    out << "_____tcp_caller_list (connecting)\n";
    out << "_____tcp_caller_list (connected)\n";
}

}  // namespace Core_Wire
