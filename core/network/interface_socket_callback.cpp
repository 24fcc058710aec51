/*
 * Keeps the process-wide callback pointer in an atomic, so one thread can replace it while others
 * read it.
 */
#include "core/network/interface_socket_callback.h"

#include <atomic>

namespace Core_Socket {
namespace {

std::atomic<InterfaceSocketCallback*> g_callback{nullptr};

}  // namespace

void set_socket_callback(InterfaceSocketCallback* callback) { g_callback.store(callback); }
InterfaceSocketCallback* socket_callback() { return g_callback.load(); }

}  // namespace Core_Socket
