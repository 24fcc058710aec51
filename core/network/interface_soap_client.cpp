/*
 * Lifecycle steps with empty bodies: the module creates nothing, so nothing needs freeing.
 */
#include "core/network/interface_soap_client.h"

namespace Core_SOAPClient {

void InterfaceSOAPClient::initialize() {}
void InterfaceSOAPClient::start() {}
void InterfaceSOAPClient::stop() {}
void InterfaceSOAPClient::uninitialize() {}

}  // namespace Core_SOAPClient
