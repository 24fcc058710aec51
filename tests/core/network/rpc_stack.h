#pragma once
// The network core of wire_stack.h with the RPC client's and the RPC
// server's adaptors in the protocol table, a client handler that records
// what reaches it, and the frames as a test writes them by hand.
#include "core/common/byte_values.h"
#include "core/network/interface_soap_client.h"
#include "core/network/interface_soap_client_simple_handler.h"
#include "core/network/interface_soap_hold.h"
#include "core/network/soap_wire.h"
#include "core/network/interface_wire_callback_templates.h"
#include "core/network/wire_protocol_table.h"
#include "tests/core/network/wire_stack.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qv_test {

class RpcStack : public WireStack {
public:
    explicit RpcStack(bool start = true) : WireStack(start) {
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_soap_client, &client_);
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_soap_server, &server_);
    }
    // Shut down while the adaptors still exist: closing links reach them.
    ~RpcStack() { shutdown(); }

private:
    Core_Wire::InterfaceWireCallbackClientTemplate<Core_SOAPClient::InterfaceSOAPClient> client_;
    Core_Wire::InterfaceWireCallbackServerTemplate<Core_SOAPServer::InterfaceSOAPHold> server_;
};

struct rpc_outcome_t {
    bool failed = false;
    std::string body;
    std::uint32_t remote_ip = 0;
    int code = 0;
    std::wstring message;
    int error = 0;
};

class RecordingHandler : public Core_SOAPClient::InterfaceSOAPClientSimpleHandler {
public:
    // The service of its own at 127.0.0.1:port.
    explicit RecordingHandler(std::uint16_t port = 0, std::uint32_t max_reply_size = 0) {
        if (port) service().set_server("127.0.0.1:" + std::to_string(port), 1, max_reply_size);
        soap_client().set_caller(7);
    }

    void callback_received(const Core_Common::soap_client_received_t& r) override {
        ++calls;
        outcome = rpc_outcome_t{false, std::string(r.body.begin(), r.body.end()), r.remote_ip, 0, L"", 0};
        if (then) then();
    }
    void callback_error(const Core_Common::service_error_t& e, const boost::system::error_code& code) override {
        ++calls;
        outcome = rpc_outcome_t{true, "", 0, e.code, e.message, code.value()};
        if (then) then();
    }

    void request(const std::string& body, std::uint32_t method = 5, const std::string& name = "") {
        Core_Common::vector_buffer b(body.begin(), body.end());
        soap_client().request(b, method, name);
    }

    int calls = 0;
    std::optional<rpc_outcome_t> outcome;
    // Runs at the end of each callback.
    std::function<void()> then;
};

// A reply frame: header length, version, body length, session id, method id,
// `extra` further header bytes (counted in the header length), then the body.
inline std::string reply_frame(std::uint64_t session, const std::string& body, std::uint32_t method = 0,
                               std::uint16_t version = 1, const std::string& extra = "") {
    using namespace Core_Common;
    return be16_string(static_cast<std::uint16_t>(20 + extra.size())) + be16_string(version) +
           be32_string(static_cast<std::uint32_t>(body.size())) + be64_string(session) + be32_string(method) + extra +
           body;
}

}  // namespace qv_test
