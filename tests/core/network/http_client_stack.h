#pragma once
// The network core with the real HTTP client on its wire slot: the wire
// stack of the other network tests, the HTTP client's adaptor in place of
// the fake one, and the HTTP client module (its TLS context) initialised.
#include "core/network/http_connection.h"
#include "core/network/interface_http_client_protocol.h"
#include "core/network/interface_wire_callback_templates.h"
#include "core/network/wire_protocol_table.h"
#include "tests/core/network/wire_stack.h"

namespace qv_test {

class HTTPClientStack : public WireStack {
public:
    HTTPClientStack() {
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_http_client, &adaptor_);
        module_.initialize();
        Core_HTTPClient::InterfaceHTTPClientProtocol::set_instance(&module_);
    }
    ~HTTPClientStack() {
        shutdown();
        Core_HTTPClient::InterfaceHTTPClientProtocol::set_instance(nullptr);
        module_.uninitialize();
    }

private:
    Core_Wire::InterfaceWireCallbackClientTemplate<Core_HTTPClient::InterfaceHTTPClientProtocol> adaptor_;
    Core_HTTPClient::InterfaceHTTPClientProtocol module_;
};

}  // namespace qv_test
