#include "core/bittorrent/interface_bittorrent.h"

namespace Core_BitTorrent {

void InterfaceBitTorrent::initialize() {}
void InterfaceBitTorrent::start() {}
void InterfaceBitTorrent::stop() {}
void InterfaceBitTorrent::uninitialize() {}

}  // namespace Core_BitTorrent
