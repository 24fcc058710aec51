/*
 * Ties one detector to its handler's life: the constructor enters it in both registries and the
 * destructor takes it out again.
 */
#include "core/network/interface_qmip_client_handler.h"

#include "core/network/interface_soap_server_handler.h"
#include "core/network/ip_detector.h"
#include "core/network/qmip_client_impl.h"

namespace Core_QMIPClient {

InterfaceQMIPClientHandler::InterfaceQMIPClientHandler() : detector_(std::make_unique<IPDetector>(this)) {
    if (QMIPClientImpl* client = qmip_client()) client->add_handler(this);
    Core_SOAPServer::soap_server_add_handler(detector_.get());
}

InterfaceQMIPClientHandler::~InterfaceQMIPClientHandler() {
    // The detector is a member and is freed only after this body, so the RPC server's list has
    // dropped its pointer by then.
    detector_->stop();
    if (QMIPClientImpl* client = qmip_client()) client->remove_handler(this);
    Core_SOAPServer::soap_server_remove_handler(detector_.get());
}

qmip_result_t InterfaceQMIPClientHandler::get_result() const { return detector_->result(); }

}  // namespace Core_QMIPClient
