#pragma once
// The pending RPC call of one handler: receives the outcome from the call's
// connection and hands it to the handler later, through the message queue,
// so that a handler never runs inside a wire event and may delete itself or
// start its next call from its callback.
#include "core/common/message_sender.h"
#include "core/common/service_result.h"
#include "core/network/soap_client_received.h"
#include "core/network/soap_wire_handler.h"

#include <boost/system/error_code.hpp>

namespace Core_SOAPClient {

class soap_client_t;
class soap_hold_t;

class soap_async_operater_t : public soap_wire_handler_t {
public:
    soap_async_operater_t(soap_client_t* client, soap_hold_t* hold);
    ~soap_async_operater_t() override;
    soap_async_operater_t(const soap_async_operater_t&) = delete;
    soap_async_operater_t& operator=(const soap_async_operater_t&) = delete;

    void on_reply(const char* body, std::uint32_t body_size, std::uint32_t remote_ip) override;
    void on_error(const Core_Common::service_error_t& error, const boost::system::error_code& code) override;

    // Drops the call: the connection, if still attached, closes silently, a
    // posted outcome never runs, and the object is deleted. No callback.
    void finish();

private:
    // The posted outcome: detaches from the handler, deletes the object, then
    // calls the handler.
    void deliver();

    soap_client_t* client_;
    soap_hold_t* hold_;
    bool failed_ = false;
    Core_Common::soap_client_received_t received_;
    Core_Common::service_error_t error_;
    boost::system::error_code code_;
    Core_Common::message_sender sender_;
};

}  // namespace Core_SOAPClient
