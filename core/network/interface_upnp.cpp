/*
 * Ties the lifetime of the UPNPManage object to initialise and uninitialise; start and stop do
 * nothing.
 */
#include "core/network/interface_upnp.h"

#include "core/network/upnp_manage.h"

namespace Core_UPNP {

void InterfaceUPNP::initialize() { UPNPManage::create(); }
void InterfaceUPNP::start() {}
void InterfaceUPNP::stop() {}
void InterfaceUPNP::uninitialize() { UPNPManage::destroy(); }

}  // namespace Core_UPNP
