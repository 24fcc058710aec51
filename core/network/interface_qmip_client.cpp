/*
 * Maps the module's lifecycle onto one shared client object, which stop looks up afresh and skips
 * when there is none.
 */
#include "core/network/interface_qmip_client.h"

#include "core/network/qmip_client_impl.h"

namespace Core_QMIPClient {

void InterfaceQMIPClient::initialize() { create_qmip_client(); }
void InterfaceQMIPClient::start() {}

void InterfaceQMIPClient::stop() {
    if (QMIPClientImpl* client = qmip_client()) client->stop_all();
}

void InterfaceQMIPClient::uninitialize() { delete_qmip_client(); }

}  // namespace Core_QMIPClient
