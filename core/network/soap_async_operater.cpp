#include "core/network/soap_async_operater.h"

#include "core/network/interface_soap_client_handler.h"
#include "core/network/soap_client.h"
#include "core/network/soap_hold.h"

namespace Core_SOAPClient {

soap_async_operater_t::soap_async_operater_t(soap_client_t* client, soap_hold_t* hold)
    : client_(client), hold_(hold) {}

soap_async_operater_t::~soap_async_operater_t() {
    if (hold_) hold_->finish();
}

void soap_async_operater_t::on_reply(const char* body, std::uint32_t body_size, std::uint32_t remote_ip) {
    hold_ = nullptr;  // it reported and goes away with its link
    received_.remote_ip = remote_ip;
    Core_Common::buffer_append(received_.body, body, body_size);
    sender_.post([this] { deliver(); }, "soap_async_operater_t::callback_received");
}

void soap_async_operater_t::on_error(const Core_Common::service_error_t& error,
                                     const boost::system::error_code& code) {
    hold_ = nullptr;
    failed_ = true;
    error_ = error;
    code_ = code;
    sender_.post([this] { deliver(); }, "soap_async_operater_t::callback_error");
}

void soap_async_operater_t::deliver() {
    InterfaceSOAPClientHandler* handler = client_->handler();
    const bool failed = failed_;
    Core_Common::soap_client_received_t received = std::move(received_);
    Core_Common::service_error_t error = error_;
    const boost::system::error_code code = code_;
    // Gone before the handler hears of it: the handler may cancel, request
    // again or delete itself from its callback.
    finish();
    if (failed)
        handler->callback_error(error, code);
    else
        handler->callback_received(received);
}

void soap_async_operater_t::finish() {
    client_->forget(this);
    delete this;  // the hold closes, and the sender drops what it still had queued
}

}  // namespace Core_SOAPClient
