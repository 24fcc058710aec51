#pragma once
// Core module of the RPC client. It has no work of its own; it stands for the
// protocol in the wire layer's table (the client adaptor on the RPC client
// slot), whose links are owned by the calls' connection objects.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

namespace Core_SOAPClient {

class soap_wire_t;

class InterfaceSOAPClient : public Core_Common::InterfaceModule,
                            public Core_Common::Singleton<InterfaceSOAPClient> {
public:
    // The object behind each of the protocol's wire links.
    using wire_owner_t = soap_wire_t;

    void initialize() override;
    void start() override;
    void stop() override;
    void uninitialize() override;
};

}  // namespace Core_SOAPClient
