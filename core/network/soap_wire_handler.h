#pragma once
// What a connection of the RPC client reports to: the one operation waiting
// for the call's outcome. Called on the core's thread, inside wire events, at
// most once per call.
#include "core/common/service_result.h"

#include <boost/system/error_code.hpp>

#include <cstdint>

namespace Core_SOAPClient {

class soap_wire_handler_t {
public:
    virtual ~soap_wire_handler_t() = default;
    // The reply body (valid only during the call) and the server's IPv4
    // address in network order.
    virtual void on_reply(const char* body, std::uint32_t body_size, std::uint32_t remote_ip) = 0;
    virtual void on_error(const Core_Common::service_error_t& error, const boost::system::error_code& code) = 0;
};

}  // namespace Core_SOAPClient
