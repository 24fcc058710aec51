#pragma once
// One RPC call on its own connection: connects to the server, sends the
// request frame once connected, reads one reply frame and reports the outcome
// to its operation, once. The object lives until its link is closed, or
// until its operation finishes it.
#include "core/common/vector_buffer.h"
#include "core/network/soap_service.h"
#include "core/network/soap_wire.h"

#include <cstdint>
#include <string>

namespace Core_SOAPClient {

class soap_wire_handler_t;

// Error texts of the call (code 4, protocol error, unless noted).
extern const wchar_t* const soap_text_no_server;  // code 2, busy
extern const wchar_t* const soap_text_bad_header;
extern const wchar_t* const soap_text_bad_version;
extern const wchar_t* const soap_text_bad_session;
extern const wchar_t* const soap_text_too_large;
extern const wchar_t* const soap_text_disconnect;

class soap_hold_t : public soap_wire_t {
public:
    // `frame` is the whole request frame (preamble to body) for `session_id`.
    // A reply body above max_reply_size bytes (0: no limit of the service's
    // own) is refused, and so is any reply frame longer than the wire layer
    // buffers for a link, which could never arrive whole.
    soap_hold_t(const soap_servlet_t& server, std::uint64_t session_id, std::uint32_t max_reply_size,
                Core_Common::vector_buffer frame);
    ~soap_hold_t() override;

    // Attaches the operation and opens the link; when the wire layer is
    // stopped nothing is opened and nothing is reported.
    void start(soap_wire_handler_t* operation, std::uint8_t caller, bool urgent);
    void finish() override;

    void on_wire_close(Core_Wire::WireLinkLayer* link, const boost::system::error_code& error) override;
    void on_wire_connected(Core_Wire::WireLinkLayer* link) override;
    void on_wire_connect_failed(Core_Wire::WireLinkLayer* link, const boost::system::error_code& error) override;
    std::int32_t on_wire_received(Core_Wire::WireLinkLayer* link, const char* data, std::uint32_t length,
                                  std::uint32_t fresh) override;

    std::uint64_t session_id() const { return session_id_; }
    const soap_servlet_t& server() const { return server_; }

private:
    // Tells the operation, once, and detaches it.
    void report_error(int code, const std::wstring& text, const boost::system::error_code& error);

    Core_Wire::WireLinkLayer* link_ = nullptr;
    soap_wire_handler_t* operation_ = nullptr;
    Core_Common::vector_buffer frame_;
    soap_servlet_t server_;
    std::uint64_t session_id_;
    std::uint32_t max_reply_size_;
};

}  // namespace Core_SOAPClient
