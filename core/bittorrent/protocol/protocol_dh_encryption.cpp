/*
 * Keeps the destructor's body, and so the members' cleanup, in one translation unit.
 */
#include "core/bittorrent/protocol/protocol_dh_encryption.h"

namespace Core_BitTorrent {

ProtocolDHEncryption::~ProtocolDHEncryption() = default;

}  // namespace Core_BitTorrent
