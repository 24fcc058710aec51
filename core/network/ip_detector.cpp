/*
 * Runs one detection as a small state machine driven by the RPC answer, the helper's reverse
 * request, a UDP probe and a timer. announce() resets the result and sends the sealed request;
 * callback_received() stores the address the helper saw, and on_request() marks TCP as reachable.
 * The answer and the reverse request may come in either order, and whichever is second ends the
 * detection. Endings are posted to callback_finished(), which publishes the address and both flags
 * before it tells the owner.
 */
#include "core/network/ip_detector.h"

#include "core/common/byte_values.h"
#include "core/common/interface_client_status.h"
#include "core/common/interface_log.h"
#include "core/common/xml_node.h"
#include "core/network/interface_qmip_client_handler.h"
#include "core/network/qmip_client_impl.h"
#include "core/network/read_service_result.h"
#include "core/network/service_body.h"
#include "core/network/wire_identifiers.h"

#include <boost/bind/bind.hpp>

namespace Core_QMIPClient {

const char* const qmip_reverse_servlet = "Quillmar IP Helper Protocol";

// Decoded at the first call and then handed out by reference. The announce, its answer and the
// reverse request all use this key.
const std::string& qmip_key() {
    static const std::string key = Core_Common::hex_decode("e2197c4da03b96");
    return key;
}

namespace {

void write_client_status(std::uint32_t address, bool tcp, bool udp) {
    Core_Common::external_ip_report_t report;
    report.ip = address;
    report.tcp_reachable = tcp ? 1 : 0;
    report.udp_reachable = udp ? 1 : 0;
    Core_Common::InterfaceClientStatus::set_external_ip(report);
}

}  // namespace

IPDetector::IPDetector(InterfaceQMIPClientHandler* owner) : owner_(owner) {}

// The time-out's lambda captures this object, so it has to be cancelled before the members go.
IPDetector::~IPDetector() { stop(); }

std::uint32_t IPDetector::elapsed_ms() {
    const std::int64_t ms = stopwatch_.elapsed_milliseconds();
    return ms <= 0 ? 0u : static_cast<std::uint32_t>(ms);
}

// Only the state and the error are reset here: the address, times and reachability flags of the
// last detection stay readable until announce() replaces the result.
void IPDetector::stop() {
    timer_.cancel();
    cancel();
    result_.state = qmip_state_idle;
    result_.error = boost::system::error_code();
}

void IPDetector::announce(std::uint16_t local_port, int timeout_seconds) {
    QMIPClientImpl* client = qmip_client();
    if (!client) return;
    stop();
    std::string server;
    // Each announce takes the next server of the list, so a detection repeated after a failure
    // tries another one when there are several.
    if (!client->next_server(server)) {
        post_finished(qmipclient_connect_failed);
        return;
    }
    local_port_ = local_port;
    timeout_seconds_ = timeout_seconds;
    service().set_server(server, qmip_default_port, qmip_max_reply_size);
    Core_Common::InterfaceLog::write("QMIP Host = " + server, Core_Common::log_qm_ip, Core_Common::log_level_normal);
    // Ids come from the shared client, so they keep rising across detectors: the first announce
    // sends 11, the next 12.
    request_id_ = client->take_request_id();

    Core_Common::xml_node_t root;
    root.name = L"Quillmar";
    Core_Common::xml_node_t* node = root.add_child(L"QMIP")->add_child(L"announce");
    Core_Common::xml_set_attribute_u16(*node, L"local_port", local_port_);
    Core_Common::xml_set_uint(*node, L"id", request_id_);
    Core_Common::vector_buffer body;
    if (!Core_SOAPClient::seal_service_body(root, qmip_key(), body)) {
        post_finished(qmipclient_invalid_protocol);
        return;
    }

    // The result is cleared before the request leaves, so flags set from here on belong to this
    // announce. The stopwatch starts here as well, and both answer_time and reverse_time count
    // from it.
    result_ = qmip_result_t();
    result_.state = qmip_state_announced;
    stopwatch_.reset();
    auto& rpc = soap_client();
    rpc.set_service(&service());
    rpc.set_urgent(true);
    rpc.set_caller(Core_Wire::tcp_caller_qmip);
    rpc.request(body, qmip_method_id, std::string());
}

void IPDetector::callback_received(const Core_Common::soap_client_received_t& received) {
    result_.state = qmip_state_answered;
    Core_Common::xml_node_t document;
    if (Core_SOAPClient::open_service_body(received.body, qmip_key(), document) != Core_SOAPClient::service_body_ok)
        return post_finished(qmipclient_invalid_protocol);
    Core_Common::xml_node_t* response = document.find_path(L"/QMIP/Response");
    if (!response) return post_finished(qmipclient_invalid_protocol);
    // A reply without a result attribute counts as success and goes on to the address check. An
    // unknown result name reads as a protocol error and so ends as qmipclient_invalid_protocol;
    // other failure codes end as qmipclient_server_exception.
    const Core_Common::service_error_t head = Core_SOAPClient::read_service_result(*response);
    if (head.code != Core_Common::SERVICE_OK)
        return post_finished(head.code == Core_Common::SERVICE_PROTOCOL_ERROR ? qmipclient_invalid_protocol
                                                                              : qmipclient_server_exception);
    const Core_Common::xml_node_t* answer = response->find_child(L"announce");
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    // An address that is not dotted IPv4 text says nothing either.
    if (!answer || !answer->get_attribute_ip(L"remote_ip", address) || address == 0 ||
        !Core_Common::xml_get_attribute_u16(*answer, L"remote_port", port))
        return post_finished(qmipclient_invalid_protocol);
    result_.remote_address = address;
    result_.remote_port = port;
    // The country is optional: it is cleared first and the read's outcome is ignored, so a reply
    // without one is still accepted.
    result_.country.clear();
    answer->get_attribute_ansi(L"country", result_.country);
    result_.answer_time = elapsed_ms();
    // If the reverse request came at 40 ms and the answer at 90 ms, the detection ends here.
    // Otherwise the wait starts only now: with the default 5 seconds and an answer at 300 ms, it
    // runs out about 5300 ms after the announce.
    if (result_.tcp_reachable) {
        timer_.cancel();
        post_finished();
    } else {
        schedule_timeout();
    }
}

void IPDetector::callback_error(const Core_Common::service_error_t&, const boost::system::error_code&) {
    post_finished(qmipclient_connect_failed);
}

bool IPDetector::on_request(const Core_SOAPServer::soap_server_request_t& request, Core_Common::vector_buffer&) {
    if (request.name != qmip_reverse_servlet) return false;
    // The id is read but not compared: any well-named request shows that the
    // port is reachable.
    Core_Common::xml_node_t document;
    if (Core_SOAPClient::open_service_body(request.body, qmip_key(), document) == Core_SOAPClient::service_body_ok) {
        if (const Core_Common::xml_node_t* reverse = document.find_path(L"/QMIP/reverse")) {
            unsigned id = 0;
            Core_Common::xml_get_uint(*reverse, L"id", id);
        }
    }
    result_.reverse_time = elapsed_ms();
    result_.error = boost::system::error_code();
    result_.tcp_reachable = true;
    // Before the answer there is no address to report, so the request is only recorded and
    // callback_received() finishes later.
    if (result_.state == qmip_state_answered) {
        timer_.cancel();
        post_finished();
    }
    return true;
}

bool IPDetector::on_udp_probe() {
    // Repeated probes stop here, so the owner hears of a late probe once per announce.
    if (result_.udp_reachable) return false;
    result_.udp_reachable = true;
    // With the answer and the reverse request both in, the finish is already posted or done, so
    // the new UDP result is published directly. In other states only the flag is kept, for
    // callback_finished() to read if it has yet to run.
    if (result_.tcp_reachable && result_.state == qmip_state_answered) {
        write_client_status(result_.remote_address, true, true);
        if (owner_) owner_->qmip_callback_finished();
    }
    return true;
}

void IPDetector::schedule_timeout() {
    timer_.set_timer_seconds(timeout_seconds_, false, "IPDetector::schedule_timeout", [this] {
        result_.error = make_qmipclient_error(qmipclient_behind_nat);
        write_client_status(result_.remote_address, false, false);
        post_finished();
    });
}

// Sets the error and then ends like a success; the overload without an argument leaves the error
// as it stands.
void IPDetector::post_finished(qmipclient_error_enum error) {
    result_.error = make_qmipclient_error(error);
    post_finished();
}

void IPDetector::post_finished() {
    sender_.post(boost::bind(&IPDetector::callback_finished, this), "IPDetector::callback_finished");
}

// The flags are read when the message runs, not when it was posted, so a probe arriving in between
// is still counted.
void IPDetector::callback_finished() {
    write_client_status(result_.remote_address, result_.tcp_reachable, result_.udp_reachable);
    if (owner_) owner_->qmip_callback_finished();
}

}  // namespace Core_QMIPClient
