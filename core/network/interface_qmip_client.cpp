#include "core/network/interface_qmip_client.h"

namespace Core_QMIPClient {

void InterfaceQMIPClient::initialize() {}
void InterfaceQMIPClient::start() {}
void InterfaceQMIPClient::stop() {}
void InterfaceQMIPClient::uninitialize() {}

}  // namespace Core_QMIPClient
