#include "core/services/interface_p2sp_client.h"

namespace Core_P2SPClient {

void InterfaceP2SPClient::initialize() {}
void InterfaceP2SPClient::start() {}
void InterfaceP2SPClient::stop() {}
void InterfaceP2SPClient::uninitialize() {}

}  // namespace Core_P2SPClient
