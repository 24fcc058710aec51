#pragma once
// One detection of the external address and reachability at a time: the
// enciphered announce goes to a helper server over the RPC client; the
// helper answers with the address and port it saw, connects back to the
// announced port with an RPC request that the RPC server hands to this
// detector, and sends a UDP probe to it. The owning handler hears when the
// detection ended (answer and reverse request, answer and time-out, or at
// once on an error) and again when a late probe changes the UDP result.
// Core's thread only.
#include "core/common/message_sender.h"
#include "core/common/timer_queue.h"
#include "core/common/timestamp.h"
#include "core/network/interface_soap_client_simple_handler.h"
#include "core/network/interface_soap_server_handler.h"
#include "core/network/qmip_result.h"
#include "core/network/qmipclient_category.h"

#include <cstdint>
#include <string>

namespace Core_QMIPClient {

class InterfaceQMIPClientHandler;

// The servlet name of the helper's reverse request.
extern const char* const qmip_reverse_servlet;
// The helper's default port and the largest answer taken.
constexpr std::uint16_t qmip_default_port = 5435;
constexpr std::uint32_t qmip_max_reply_size = 1048576;
constexpr std::uint32_t qmip_method_id = 65536;
// The key of every body exchanged with the helper.
const std::string& qmip_key();

class IPDetector : public Core_SOAPClient::InterfaceSOAPClientSimpleHandler,
                   public Core_SOAPServer::InterfaceSOAPServerHandler {
public:
    static constexpr int default_timeout_seconds = 5;

    explicit IPDetector(InterfaceQMIPClientHandler* owner);
    ~IPDetector() override;

    // Starts a detection for the listening port; a running one is stopped
    // first. Nothing happens while the IP helper client does not exist.
    void announce(std::uint16_t local_port, int timeout_seconds = default_timeout_seconds);
    // Cancels the time-out and the pending call; state and error back to 0.
    // A finish already posted still runs.
    void stop();

    const qmip_result_t& result() const { return result_; }

    void callback_received(const Core_Common::soap_client_received_t& received) override;
    void callback_error(const Core_Common::service_error_t& error, const boost::system::error_code& code) override;
    // Takes the helper's reverse request (by its servlet name only).
    bool on_request(const Core_SOAPServer::soap_server_request_t& request, Core_Common::vector_buffer& reply) override;

    // The helper's UDP probe arrived (core's thread). False when this
    // detector had already seen one since its last announce.
    bool on_udp_probe();

private:
    void post_finished(qmipclient_error_enum error);
    void post_finished();
    void callback_finished();
    void schedule_timeout();
    std::uint32_t elapsed_ms();

    InterfaceQMIPClientHandler* owner_;
    std::uint16_t local_port_ = 0;
    int timeout_seconds_ = default_timeout_seconds;
    qmip_result_t result_;
    Core_Common::timestamp_auto stopwatch_;
    Core_Common::timer_handle timer_;
    Core_Common::message_sender sender_;
    std::uint32_t request_id_ = 0;
};

}  // namespace Core_QMIPClient
