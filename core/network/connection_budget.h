#pragma once
// How many connections the program may hold for a given open-file limit.
// Every connection and every open data file takes a descriptor; a program
// that lets strangers' connections take them all can no longer open its
// own files. The module host sizes the wire layer's connection limits from
// the limit once at start, keeping a reserve for files, the window system
// and the core's own threads.
#include "core/network/wire_records.h"

#include <cstdint>

namespace Core_Wire {

// Descriptors kept out of the connections' share: data files, the display
// connection, listeners, UDP sockets, pipes and event descriptors.
constexpr std::uint64_t descriptor_reserve = 256;
// Bounds that hold however high the open-file limit is.
constexpr std::uint32_t most_connected = 500;
constexpr std::uint32_t most_half_open = 100;

// The limits for a process that may hold `open_file_limit` descriptors:
// connections (established plus half-open) stay within the limit less the
// reserve; incoming ones take at most half of the established share, so a
// flood of idle incoming connections leaves room for our own. No exception
// addresses and no connect gate. An unknown limit (0) gives no limits.
wire_connection_limit_t connection_limits_for(std::uint64_t open_file_limit);

}  // namespace Core_Wire
