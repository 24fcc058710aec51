#pragma once
// Core module of UPnP port mapping and firewall registration
// (core/network/upnp_manage.h): its initialise creates the working object,
// replacing an older one, and its uninitialise deletes it.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

namespace Core_UPNP {

class InterfaceUPNP : public Core_Common::InterfaceModule, public Core_Common::Singleton<InterfaceUPNP> {
public:
    void initialize() override;
    void start() override;
    void stop() override;
    void uninitialize() override;
};

}  // namespace Core_UPNP
