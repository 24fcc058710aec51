/*
 * Creates the TLS client context on initialize and frees it on uninitialize or destruction.
 */
#include "core/network/interface_http_client_protocol.h"

#include "core/network/tls_bio_session.h"

namespace Core_HTTPClient {

InterfaceHTTPClientProtocol::~InterfaceHTTPClientProtocol() { uninitialize(); }

void InterfaceHTTPClientProtocol::initialize() {
    uninitialize();
    ssl_context_ = TLSBioSession::create_context();
}

void InterfaceHTTPClientProtocol::start() {}
void InterfaceHTTPClientProtocol::stop() {}

void InterfaceHTTPClientProtocol::uninitialize() {
    TLSBioSession::free_context(ssl_context_);
    // Cleared so that a repeated call, such as the destructor's, cannot free the context twice.
    ssl_context_ = nullptr;
}

}  // namespace Core_HTTPClient
