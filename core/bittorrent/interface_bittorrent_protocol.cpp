/*
 * The four lifecycle steps have empty bodies, so calling them in any order changes nothing.
 */
#include "core/bittorrent/interface_bittorrent_protocol.h"

namespace Core_BitTorrent {

void InterfaceBitTorrentProtocol::initialize() {}
void InterfaceBitTorrentProtocol::start() {}
void InterfaceBitTorrentProtocol::stop() {}
void InterfaceBitTorrentProtocol::uninitialize() {}

}  // namespace Core_BitTorrent
