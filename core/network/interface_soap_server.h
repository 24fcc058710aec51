#pragma once
// Core module of the RPC server. Its lifecycle operations are empty until that
// subsystem is built; the module host already creates, names and drives it.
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
