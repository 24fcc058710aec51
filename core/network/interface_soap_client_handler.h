#pragma once
// Base of every user of the RPC client. The owner configures the handler's
// soap_client_t (service, urgent flag, caller id) and calls request; the
// outcome of a call arrives later through exactly one of the two callbacks,
// on the core's thread and never inside a wire event.
#include "core/common/service_result.h"
#include "core/network/soap_client.h"
#include "core/network/soap_client_received.h"

#include <boost/system/error_code.hpp>

namespace Core_SOAPClient {

class InterfaceSOAPClientHandler {
public:
    InterfaceSOAPClientHandler();
    // Drops a pending call first; no callback follows.
    virtual ~InterfaceSOAPClientHandler();
    InterfaceSOAPClientHandler(const InterfaceSOAPClientHandler&) = delete;
    InterfaceSOAPClientHandler& operator=(const InterfaceSOAPClientHandler&) = delete;

    virtual void callback_received(const Core_Common::soap_client_received_t& received) = 0;
    // The error code is the wire layer's (connect failure, close reason), or 0
    // in the system category.
    virtual void callback_error(const Core_Common::service_error_t& error, const boost::system::error_code& code) = 0;

    // Drops the pending call, if any; no callback follows, even when its
    // outcome was already on its way.
    void cancel() { client_.cancel(); }

    soap_client_t& soap_client() { return client_; }

private:
    soap_client_t client_;
};

}  // namespace Core_SOAPClient
