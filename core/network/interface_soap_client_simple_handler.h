#pragma once
// An RPC client handler with a service record of its own, set as its
// client's service and destroyed with it.
#include "core/network/interface_soap_client_handler.h"
#include "core/network/soap_service.h"

namespace Core_SOAPClient {

class InterfaceSOAPClientSimpleHandler : public InterfaceSOAPClientHandler {
public:
    InterfaceSOAPClientSimpleHandler();
    ~InterfaceSOAPClientSimpleHandler() override;

    soap_service_t& service() { return service_; }

private:
    soap_service_t service_;
};

}  // namespace Core_SOAPClient
