/*
 * Carries one RPC call over one link, driven by wire events: start opens the link, the connected
 * event sends the frame, and received events parse the input until a reply is whole or refused. A
 * non-null operation_ also means that the outcome is still unreported; it is cleared before the
 * operation is told, so later events find nobody to tell. The object deletes itself, in
 * on_wire_close or in finish.
 */
#include "core/network/soap_hold.h"

#include "core/common/string_utils.h"
#include "core/network/interface_wire.h"
#include "core/network/soap_frame.h"
#include "core/network/soap_wire_handler.h"
#include "core/network/wire_identifiers.h"
#include "core/network/wire_link_calls.h"
#include "core/network/wire_link_layer.h"

namespace Core_SOAPClient {

const wchar_t* const soap_text_no_server = L"Not Available SOAP Connection.";
const wchar_t* const soap_text_bad_header = L"Invalid SOAP Protocol Header.";
const wchar_t* const soap_text_bad_version = L"Invalid SOAP Protocol Version.";
const wchar_t* const soap_text_bad_session = L"Invalid SOAP Session.";
const wchar_t* const soap_text_too_large = L"SOAP Reply Too Large.";
const wchar_t* const soap_text_disconnect = L"Unexpected Disconnect";

namespace {

// Passed with refusals decided here from the reply's content, where no system error is involved.
const boost::system::error_code no_error(0, boost::system::system_category());

}  // namespace

soap_hold_t::soap_hold_t(const soap_servlet_t& server, std::uint64_t session_id, std::uint32_t max_reply_size,
                         Core_Common::vector_buffer frame)
    : frame_(std::move(frame)), server_(server), session_id_(session_id), max_reply_size_(max_reply_size) {}

soap_hold_t::~soap_hold_t() {
    // on_wire_close clears link_ before deleting the object, so a link that is already closing is
    // not closed a second time.
    if (link_) Core_Wire::wire_close(this, link_);
}

void soap_hold_t::start(soap_wire_handler_t* operation, std::uint8_t caller, bool urgent) {
    operation_ = operation;
    if (Core_Wire::wire_stopped.load()) return;
    Core_Wire::wire_connect(this, link_, Core_Wire::wire_protocol_soap_client, server_.host, server_.port, caller,
                            urgent);
}

void soap_hold_t::finish() {
    // Runs from the operation's destructor, so the pointer must be gone before closing the link
    // could lead to any report.
    operation_ = nullptr;
    delete this;  // the destructor closes the link without further events
}

void soap_hold_t::report_error(int code, const std::wstring& text, const boost::system::error_code& error) {
    soap_wire_handler_t* operation = operation_;
    if (!operation) return;
    // Detached before the call, so a second report, such as the one from on_wire_close after a
    // refusal, returns at the check above.
    operation_ = nullptr;
    Core_Common::service_error_t service_error;
    service_error.code = code;
    service_error.message = text;
    operation->on_error(service_error, error);
}

void soap_hold_t::on_wire_connected(Core_Wire::WireLinkLayer* link) {
    if (!operation_) return;
    // The frame is released on the next line, so wire_send must not need these bytes after it
    // returns.
    Core_Wire::wire_send(link, this, frame_.data(), static_cast<std::uint32_t>(frame_.size()), false);
    Core_Common::buffer_release(frame_);
}

void soap_hold_t::on_wire_connect_failed(Core_Wire::WireLinkLayer*, const boost::system::error_code& error) {
    // Only reports; the object stays until on_wire_close or finish deletes it.
    if (operation_)
        report_error(Core_Common::SERVICE_CONNECT_FAILED, Core_Common::multibyte_to_wide(error.message(), 0), error);
}

std::int32_t soap_hold_t::on_wire_received(Core_Wire::WireLinkLayer* link, const char* data, std::uint32_t length,
                                           std::uint32_t) {
    // No reply frame may be longer than the wire layer keeps for one link:
    // reading stops beyond that, so it would only wait for the idle time-out.
    soap_reply_frame_t reply;
    // With fewer than 8 bytes the body size stays 0, so the service limit tested below cannot
    // refuse a reply whose length is still unknown.
    const soap_frame_status status = read_soap_reply(data, length, Core_Wire::max_buffered_input, reply);
    if (status == soap_frame_status::bad_header) {
        report_error(Core_Common::SERVICE_PROTOCOL_ERROR, soap_text_bad_header, no_error);
        return Core_Wire::wire_close_now;
    }
    if (status == soap_frame_status::bad_version) {
        report_error(Core_Common::SERVICE_PROTOCOL_ERROR, soap_text_bad_version, no_error);
        return Core_Wire::wire_close_now;
    }
    // The body length is known with the first 8 bytes: a reply beyond the
    // service's limit is refused before any of it is buffered.
    if (status == soap_frame_status::too_large || (max_reply_size_ != 0 && reply.body_size > max_reply_size_)) {
        report_error(Core_Common::SERVICE_PROTOCOL_ERROR, soap_text_too_large, no_error);
        return Core_Wire::wire_close_now;
    }
    // Consuming nothing keeps the bytes buffered, so the next event parses the frame from its
    // start again.
    if (status == soap_frame_status::incomplete) return 0;
    // Tested only now because the reader fills in the session id just for a complete frame.
    if (reply.session_id != session_id_) {
        report_error(Core_Common::SERVICE_PROTOCOL_ERROR, soap_text_bad_session, no_error);
        return Core_Wire::wire_close_now;
    }
    if (soap_wire_handler_t* operation = operation_) {
        // Cleared first, so the close that follows is not reported as a disconnect on top of the
        // reply.
        operation_ = nullptr;
        std::uint32_t ip = 0;
        std::uint16_t port = 0;
        Core_Wire::get_peer_address(link, this, ip, port);
        // The body pointer leads into the wire layer's input, and the operation copies it within
        // this call. Using the header size read from the frame skips any header bytes beyond the
        // usual 20.
        operation->on_reply(data + reply.header_size, reply.body_size, ip);
    }
    // One call per connection: the link closes and takes this object along.
    return Core_Wire::wire_close_after_send;
}

void soap_hold_t::on_wire_close(Core_Wire::WireLinkLayer*, const boost::system::error_code& error) {
    // Must precede the delete below, whose destructor would otherwise call wire_close on this
    // link.
    link_ = nullptr;
    report_error(Core_Common::SERVICE_PROTOCOL_ERROR, soap_text_disconnect, error);
    delete this;
}

}  // namespace Core_SOAPClient
