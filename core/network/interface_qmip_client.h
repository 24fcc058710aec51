#pragma once
// Core module of the IP helper client: creates its working object
// (core/network/qmip_client_impl.h) at initialise and deletes it at
// uninitialise; stopping stops every registered handler's detection.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

namespace Core_QMIPClient {

class InterfaceQMIPClient : public Core_Common::InterfaceModule,
                            public Core_Common::Singleton<InterfaceQMIPClient> {
public:
    void initialize() override;
    void start() override;
    void stop() override;
    void uninitialize() override;
};

}  // namespace Core_QMIPClient
