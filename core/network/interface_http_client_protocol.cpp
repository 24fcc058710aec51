#include "core/network/interface_http_client_protocol.h"

namespace Core_HTTPClient {

void InterfaceHTTPClientProtocol::initialize() {}
void InterfaceHTTPClientProtocol::start() {}
void InterfaceHTTPClientProtocol::stop() {}
void InterfaceHTTPClientProtocol::uninitialize() {}

}  // namespace Core_HTTPClient
