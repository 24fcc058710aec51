/*
 * Holds one process-wide pointer to the task lookup, null until set; a later call replaces it.
 */
#include "core/bittorrent/protocol/handshake_task_handler.h"

namespace Core_BitTorrent {
namespace {
HandshakeTaskLookup* current_lookup = nullptr;
}

void set_handshake_task_lookup(HandshakeTaskLookup* lookup) { current_lookup = lookup; }
HandshakeTaskLookup* handshake_task_lookup() { return current_lookup; }

}  // namespace Core_BitTorrent
