#pragma once
// The object every client of the maker's P2SP services is built on: it
// builds the request document, seals it in the service envelope, picks the
// next server of the service's list and sends one RPC call; the reply is
// opened and its result head read before the service's own parser sees it.
// At most one call at a time; core's thread only.
#include "core/network/interface_soap_client_handler.h"
#include "core/network/soap_service.h"
#include "core/services/p2sp_result.h"
#include "core/services/p2sp_service_table.h"

#include <string>

namespace Core_Common {
class xml_node_t;
}

namespace Core_P2SPClient {

class P2SPWrapperBase : public Core_SOAPClient::InterfaceSOAPClientHandler {
public:
    explicit P2SPWrapperBase(p2sp_service_enum service);
    ~P2SPWrapperBase() override;

    // Opens the envelope and hands the head and the response node on.
    void callback_received(const Core_Common::soap_client_received_t& received) override;
    // The head becomes {that service error, that error code}.
    void callback_error(const Core_Common::service_error_t& error, const boost::system::error_code& code) override;

    const p2sp_service_info_t& info() const { return p2sp_service_info(service_id_); }
    Core_SOAPClient::soap_service_t& service() { return service_; }
    int server_cursor() const { return server_cursor_; }
    int request_mode() const { return request_mode_; }

protected:
    // Starts a request document of this service and returns the operation
    // element that carries the common attributes.
    Core_Common::xml_node_t* begin_request(Core_Common::xml_node_t& root) const;
    // Seals the document, takes the next server, logs it and sends the call;
    // a pending call is dropped first, without a callback.
    void send(const Core_Common::xml_node_t& root);

    // Exactly once per call: `response` is the node at the service's reply
    // path when the reply opened (its head may still name a failure), null
    // when the call or the envelope failed (the head says why).
    virtual void on_reply(const p2sp_result_t& head, Core_Common::xml_node_t* response) = 0;

    // Not used by the requests of these services.
    std::string text_;
    // Services with two request kinds store 1 or 2 here when sending.
    int request_mode_ = 0;

private:
    // The next entry of the service's server list, starting at a random one;
    // empty for an empty list.
    std::string next_server();

    p2sp_service_enum service_id_;
    Core_SOAPClient::soap_service_t service_;
    int server_cursor_ = -1;
};

// A wrapper that reports to the service's result interface I.
template <class I>
class P2SPWrapper : public P2SPWrapperBase {
public:
    P2SPWrapper(I* owner, p2sp_service_enum service) : P2SPWrapperBase(service), owner_(owner) {}

    I* owner() const { return owner_; }

private:
    I* owner_;
};

}  // namespace Core_P2SPClient
