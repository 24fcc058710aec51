/*
 * Takes one call from request document to on_reply. send() seals the document, picks a server and
 * starts the RPC call; the answer arrives in callback_received or callback_error, and both end in
 * on_reply, as does a failure to seal. The row from info() supplies the key, port, method and
 * reply path along the way.
 */
#include "core/services/p2sp_wrapper.h"

#include "core/common/interface_log.h"
#include "core/common/random_source.h"
#include "core/common/xml_node.h"
#include "core/services/p2sp_envelope.h"

namespace Core_P2SPClient {

P2SPWrapperBase::P2SPWrapperBase(p2sp_service_enum service) : service_id_(service) {
    info();  // an unknown service is refused here, not at the first call
}

P2SPWrapperBase::~P2SPWrapperBase() = default;

Core_Common::xml_node_t* P2SPWrapperBase::begin_request(Core_Common::xml_node_t& root) const {
    return p2sp_build_request(root, info().element_path);
}

// With three servers and a random start at 2, successive calls use entries 2, 0, 1 and 2 again.
std::string P2SPWrapperBase::next_server() {
    const auto servers = get_p2sp_servers(info().server_list);
    if (servers.empty()) return std::string();
    const int size = static_cast<int>(servers.size());
    // Catches both the initial -1 and a cursor left past the end after the list was replaced by a
    // shorter one.
    if (server_cursor_ < 0 || server_cursor_ >= size)
        server_cursor_ = static_cast<int>(Core_Common::random_below(static_cast<unsigned>(size)));
    const std::string host = servers[static_cast<std::size_t>(server_cursor_)];
    server_cursor_ = (server_cursor_ + 1) % size;
    return host;
}

void P2SPWrapperBase::send(const Core_Common::xml_node_t& root) {
    const auto& service_info = info();
    // Comes before sealing, so no older call stays pending even when the new request cannot be
    // sealed.
    cancel();
    Core_Common::vector_buffer body;
    if (!p2sp_seal(root, service_info.key, body)) {
        p2sp_result_t head;
        head.error.code = Core_Common::SERVICE_PROTOCOL_ERROR;
        head.error.message = L"Request Encoding Failed.";
        // Runs inside send(), so a derived class must be ready for on_reply before send() has
        // returned.
        on_reply(head, nullptr);
        return;
    }
    const std::string host = next_server();
    service_.set_server(host, service_info.default_port, static_cast<std::uint32_t>(p2sp_max_reply_size));
    Core_Common::InterfaceLog::write(service_info.host_label + host, Core_Common::log_p2sp_client,
                                     Core_Common::log_level_normal);
    auto& client = soap_client();
    client.set_service(&service_);
    client.set_urgent(true);
    client.set_caller(service_info.caller);
    client.request(body, service_info.method_id, std::string());
}

void P2SPWrapperBase::callback_received(const Core_Common::soap_client_received_t& received) {
    p2sp_result_t head;
    Core_Common::xml_node_t document;
    Core_Common::xml_node_t* response = p2sp_open_reply(received.body, info().key, info().reply_path, document, head.error);
    // The response node lives in the local document, so on_reply must copy what it wants to keep.
    on_reply(head, response);
}

void P2SPWrapperBase::callback_error(const Core_Common::service_error_t& error, const boost::system::error_code& code) {
    p2sp_result_t head;
    head.error = error;
    head.transport = code;
    on_reply(head, nullptr);
}

}  // namespace Core_P2SPClient
