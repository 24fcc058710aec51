#include "core/network/interface_upnp.h"

namespace Core_UPNP {

void InterfaceUPNP::initialize() {}
void InterfaceUPNP::start() {}
void InterfaceUPNP::stop() {}
void InterfaceUPNP::uninitialize() {}

}  // namespace Core_UPNP
