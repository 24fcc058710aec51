#pragma once
// Core module of the RPC server. It has no work of its own: incoming RPC
// connections are claimed on the wire layer's RPC server slot
// (InterfaceSOAPHold) and their requests go to the handlers registered with
// soap_server_add_handler.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

namespace Core_SOAPServer {

class InterfaceSOAPServer : public Core_Common::InterfaceModule,
                            public Core_Common::Singleton<InterfaceSOAPServer> {
public:
    void initialize() override;
    void start() override;
    void stop() override;
    void uninitialize() override;
};

}  // namespace Core_SOAPServer
