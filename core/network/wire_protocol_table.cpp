/*
 * Keeps the installed adaptors and the socket layer's functions in process-wide atomics, so a
 * reader needs no lock while an entry is replaced.
 */
#include "core/network/wire_protocol_table.h"

#include <array>
#include <atomic>

namespace Core_Wire {
namespace {

std::array<std::atomic<InterfaceWireCallback*>, wire_protocol_count> g_callbacks{};
std::atomic<InterfaceSocketFunc*> g_socket_func{nullptr};

}  // namespace

void set_wire_callback(std::uint8_t protocol, InterfaceWireCallback* callback) {
    if (protocol == wire_protocol_unknown || protocol >= wire_protocol_count) return;
    g_callbacks[protocol].store(callback);
}

InterfaceWireCallback* wire_callback(std::uint8_t protocol) {
    if (protocol == wire_protocol_unknown || protocol >= wire_protocol_count) return nullptr;
    return g_callbacks[protocol].load();
}

void clear_wire_callbacks() {
    // Entries are emptied one after another, so a reader on another thread may still find a later
    // one set.
    for (auto& callback : g_callbacks) callback.store(nullptr);
}

void set_socket_func(InterfaceSocketFunc* func) { g_socket_func.store(func); }
InterfaceSocketFunc* socket_func() { return g_socket_func.load(); }

}  // namespace Core_Wire
