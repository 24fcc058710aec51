/*
 * Lifecycle steps with empty bodies: the handler list needs no setup from them.
 */
#include "core/network/interface_soap_server.h"

namespace Core_SOAPServer {

void InterfaceSOAPServer::initialize() {}
void InterfaceSOAPServer::start() {}
void InterfaceSOAPServer::stop() {}
void InterfaceSOAPServer::uninitialize() {}

}  // namespace Core_SOAPServer
