#pragma once
// A stand-in for the maker's P2SP services on 127.0.0.1: the program's own
// RPC server answers every request with the body a test scripts, and keeps
// what it was asked; requests are opened with the real envelope code.
#include "core/common/compression.h"
#include "core/common/password_cipher.h"
#include "core/common/xml_node.h"
#include "core/network/interface_socket.h"
#include "core/network/interface_soap_server_handler.h"
#include "core/services/p2sp_envelope.h"
#include "core/services/p2sp_service_table.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/rpc_stack.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qv_test {

// Answers every request with `reply` and keeps what it was asked.
class ScriptedService : public Core_SOAPServer::InterfaceSOAPServerHandler {
public:
    ScriptedService() { Core_SOAPServer::soap_server_add_handler(this); }
    ~ScriptedService() override { Core_SOAPServer::soap_server_remove_handler(this); }

    bool on_request(const Core_SOAPServer::soap_server_request_t& request, Core_Common::vector_buffer& out) override {
        seen.push_back(request);
        Core_Common::buffer_append_string(reply, out);
        return true;
    }

    // The last request opened with `key` down to the element at `path`
    // ("Service/Operation"), or null.
    Core_Common::xml_node_t* last_request(const std::wstring& path,
                                          const std::string& key = Core_P2SPClient::p2sp_services_key) {
        if (seen.empty()) return nullptr;
        Core_Common::service_error_t head;
        return Core_P2SPClient::p2sp_open_reply(seen.back().body, key, path, document, head);
    }

    std::string reply;
    std::vector<Core_SOAPServer::soap_server_request_t> seen;
    Core_Common::xml_node_t document;
};

inline std::string as_string(const Core_Common::vector_buffer& b) { return std::string(b.begin(), b.end()); }

// `text` gzip-compressed (when asked) and enciphered with `key`.
inline std::string sealed(const std::string& text, bool gzip = true,
                          const std::string& key = Core_P2SPClient::p2sp_services_key) {
    Core_Common::vector_buffer b(text.begin(), text.end());
    if (gzip) {
        EXPECT_TRUE(Core_Common::gzip_buffer(b));
    }
    EXPECT_TRUE(Core_Common::encrypt_buffer_with_password(key, b));
    return as_string(b);
}

// A sealed answer of the HTTP share service holding `response`.
inline std::string share_reply(const std::string& response) {
    return sealed("<?xml version=\"1.0\"?><Quillmar><HTTPShares>" + response + "</HTTPShares></Quillmar>");
}

// The network core with the RPC client and server, a scripted service
// listening on 127.0.0.1 and the given server list pointing at it.
class P2spServiceFixture : public ::testing::Test {
protected:
    // With a fake clock, it is installed before the network core starts.
    explicit P2spServiceFixture(Core_P2SPClient::p2sp_server_list_enum list, bool fake_clock = false)
        : clock(fake_clock ? std::make_unique<FakeClock>() : nullptr), list_(list), port(unused_port()) {
        listening = Core_Socket::open_tcp_listeners({port});
        Core_P2SPClient::set_p2sp_servers(list_, {server_text()});
    }
    ~P2spServiceFixture() override { Core_P2SPClient::set_p2sp_servers(list_, {}); }

    std::string server_text() const { return "127.0.0.1:" + std::to_string(port); }

    std::unique_ptr<FakeClock> clock;
    Core_P2SPClient::p2sp_server_list_enum list_;
    RpcStack stack;
    std::uint16_t port;
    bool listening = false;
    ScriptedService service;
};

}  // namespace qv_test
