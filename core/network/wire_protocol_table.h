#pragma once
// What the module host installs into the wire layer: the protocol table (one
// adaptor per wire_protocol_enum entry) and the socket layer's functions.
// Installed on the core's thread after the wire module's initialise, which
// empties the table.
#include "core/network/interface_socket_callback.h"
#include "core/network/interface_wire_callback.h"
#include "core/network/wire_identifiers.h"

namespace Core_Wire {

// An entry outside 1 to 20 is ignored; null empties the entry. Adaptors are
// not owned.
void set_wire_callback(std::uint8_t protocol, InterfaceWireCallback* callback);
// Null for an empty or out-of-range entry (0 included).
InterfaceWireCallback* wire_callback(std::uint8_t protocol);
void clear_wire_callbacks();

// The socket layer as the wire layer calls it (not owned; null: none).
void set_socket_func(InterfaceSocketFunc* func);
InterfaceSocketFunc* socket_func();

}  // namespace Core_Wire
