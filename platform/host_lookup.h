#pragma once
// Asynchronous IPv4 host-name lookup for a message loop: getaddrinfo runs on a
// worker thread and its completion arrives as a window message
// (message, wparam = request handle, lparam = error << 16). The address stays
// with the request until the owner takes it on its own thread, so a lookup
// that is cancelled, or whose owner went away, never writes into anything of
// the owner's.
#include "platform/message_window.h"

#include <cstdint>
#include <string>

namespace platform {

// The error a completion carries when the name has no IPv4 address.
constexpr int host_not_found_error = 11001;

// Starts a lookup; returns its handle (never 0, never reused).
std::uint64_t start_host_lookup(window_id window, std::uint32_t message, const std::string& name);
// The first IPv4 address (network order) of a completed lookup, which is
// forgotten; false when there is none (failed, cancelled, unknown handle).
bool take_host_lookup_result(std::uint64_t handle, std::uint32_t& address);
// Forgets the lookup: no completion is posted after this returns, and on the
// thread of the lookup's window one already waiting in the queue is withdrawn.
void cancel_host_lookup(std::uint64_t handle);

// Looks the name up on the calling thread, waiting for the answer: the first
// IPv4 address (network order), or false when the name has none.
bool lookup_host_now(const std::string& name, std::uint32_t& address);

}  // namespace platform
