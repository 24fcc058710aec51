#pragma once
// The private part of every RPC client handler: which service it calls, how
// its connections are filed with the wire layer, and its pending call (at
// most one). Core's thread only.
#include "core/common/vector_buffer.h"

#include <cstdint>
#include <string>

namespace Core_SOAPClient {

class InterfaceSOAPClientHandler;
class soap_async_operater_t;
class soap_service_t;

class soap_client_t {
public:
    explicit soap_client_t(InterfaceSOAPClientHandler* handler);
    // Drops a pending call without a callback.
    ~soap_client_t();
    soap_client_t(const soap_client_t&) = delete;
    soap_client_t& operator=(const soap_client_t&) = delete;

    // The service (not owned) and the wire layer's urgent flag and caller id
    // (Core_Wire::tcp_caller_enum) of the calls that follow.
    void set_service(soap_service_t* service) { service_ = service; }
    void set_urgent(bool urgent) { urgent_ = urgent; }
    void set_caller(std::uint8_t caller) { caller_ = caller; }
    soap_service_t* service() const { return service_; }

    // Sends one call to the service's first server; its outcome reaches the
    // handler later through exactly one callback. A service without a server
    // (or no service) reports "Not Available SOAP Connection." at once,
    // inside this call. A call still pending is dropped first, without a
    // callback. Throws std::length_error, before anything is sent, for a name
    // or a body too long for the frame.
    void request(const Core_Common::vector_buffer& body, std::uint32_t method_id, const std::string& name);
    // Drops the pending call, if any; no callback follows.
    void cancel();
    bool is_pending() const { return operation_ != nullptr; }

    InterfaceSOAPClientHandler* handler() const { return handler_; }

private:
    friend class soap_async_operater_t;
    // The operation is going away.
    void forget(soap_async_operater_t* operation);

    soap_service_t* service_ = nullptr;
    soap_async_operater_t* operation_ = nullptr;
    InterfaceSOAPClientHandler* handler_;
    bool urgent_ = false;
    std::uint8_t caller_ = 0;
};

}  // namespace Core_SOAPClient
