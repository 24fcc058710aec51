/*
 * Turns a call into a framed request on a fresh connection and tracks the one operation awaiting
 * its outcome. A request takes a server, session id and reply limit from the service, then pairs
 * two heap objects: the hold, which owns the connection, and the operation, which waits on it. The
 * operation deletes itself and clears operation_ through forget.
 */
#include "core/network/soap_client.h"

#include "core/network/interface_soap_client_handler.h"
#include "core/network/soap_async_operater.h"
#include "core/network/soap_frame.h"
#include "core/network/soap_hold.h"
#include "core/network/soap_service.h"

#include <boost/system/error_code.hpp>

namespace Core_SOAPClient {

soap_client_t::soap_client_t(InterfaceSOAPClientHandler* handler) : handler_(handler) {}

soap_client_t::~soap_client_t() { cancel(); }

void soap_client_t::request(const Core_Common::vector_buffer& body, std::uint32_t method_id,
                            const std::string& name) {
    cancel();
    soap_servlet_t server;
    std::uint64_t session_id = 0;
    std::uint32_t max_reply_size = 0;
    // Checked before a session id is taken: a call that cannot be framed is
    // a programming error and leaves the service as it was.
    check_soap_request_size(name, body.size());
    if (!service_ || !service_->take_call(0, server, session_id, max_reply_size)) {
        Core_Common::service_error_t error;
        error.code = Core_Common::SERVICE_BUSY;
        error.message = soap_text_no_server;
        // operation_ is already null and no member is touched after this callback, so the handler
        // may start another request from inside it.
        handler_->callback_error(error, boost::system::error_code(0, boost::system::system_category()));
        return;
    }
    Core_Common::vector_buffer frame;
    append_soap_request(frame, session_id, method_id, name, body.data(), body.size());
    auto* hold = new soap_hold_t(server, session_id, max_reply_size, std::move(frame));
    operation_ = new soap_async_operater_t(this, hold);
    hold->start(operation_, caller_, urgent_);
}

void soap_client_t::cancel() {
    if (operation_) operation_->finish();
}

void soap_client_t::forget(soap_async_operater_t* operation) {
    // The comparison keeps an operation that is no longer current from clearing the pointer to its
    // successor.
    if (operation_ == operation) operation_ = nullptr;
}

}  // namespace Core_SOAPClient
