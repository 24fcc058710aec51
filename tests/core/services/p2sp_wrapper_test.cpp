// The P2SP service wrapper over the program's own RPC client and server on
// 127.0.0.1: a probe service whose server answers with the bodies each case
// gives, well-formed and hostile, and the choice of server.
#include "core/services/p2sp_wrapper.h"

#include "core/common/compression.h"
#include "core/common/core_globals.h"
#include "core/common/interface_log.h"
#include "core/common/password_cipher.h"
#include "core/common/string_utils.h"
#include "core/common/xml_node.h"
#include "core/network/interface_soap_server_handler.h"
#include "core/network/soap_hold.h"
#include "core/network/socket_thread.h"
#include "core/services/p2sp_envelope.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/rpc_stack.h"
#include "tests/core/services/scripted_p2sp_service.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace qv_test;
using namespace Core_P2SPClient;

// Runs the service wrapper against reply bodies composed by the tests, from well-formed to
// truncated. A probe client builds a fixed request with begin_request and sends it; when the call
// ends, its on_reply hook copies the outcome into the plain struct below, which the tests wait on
// and read. The fixture's tests use real loopback connections. The last test stops the wire layer
// and reads the chosen server from the call's record and the log instead. The server lists are
// global, so a test that changes them has an effect beyond its own wrapper.
struct probe_owner_t {
    int calls = 0;
    p2sp_result_t head;
    bool had_response = false;
    std::wstring payload;
};

// A service client that sends the mirror service's request with one "Files"
// element and reports the head and the response's "payload" attribute.
class ProbeWrapper : public P2SPWrapper<probe_owner_t> {
public:
    // on_reply writes through this pointer, so the owner has to outlive the wrapper.
    ProbeWrapper(probe_owner_t* owner, p2sp_service_enum service) : P2SPWrapper(owner, service) {}

    void query() {
        request_mode_ = 2;
        // The document lives only until query() returns, so send() has to take what it needs from
        // it before that.
        Core_Common::xml_node_t root;
        begin_request(root)->add_child(L"Files");
        send(root);
    }

protected:
    // A response can be present on a failed call, as with an unknown result name, so callers must
    // ask the head whether the call succeeded. The pointer is null when the reply could not be
    // opened or the call never got one.
    void on_reply(const p2sp_result_t& head, Core_Common::xml_node_t* response) override {
        probe_owner_t& o = *owner();
        ++o.calls;
        o.head = head;
        o.had_response = response != nullptr;
        // The owner is reused from call to call; without this, a reply lacking the attribute could
        // show the payload of the call before.
        o.payload.clear();
        if (response) response->get_attribute(L"payload", o.payload);
    }
};

// The attributes are pasted right behind the element name, so a text that is not empty must begin
// with a space, as in " result=\"OK\"".
std::string reply_xml(const std::string& response_attributes, const std::string& service = "P2SP") {
    return "<?xml version=\"1.0\"?><Quillmar><" + service + "><Response" + response_attributes + "/></" + service +
           "></Quillmar>";
}

class P2spWrapperCalls : public P2spServiceFixture {
protected:
    P2spWrapperCalls() : P2spServiceFixture(p2sp_list_mirror_query) {}

    // One query; true once its one callback came.
    bool call() {
        const int before = owner.calls;
        wrapper.query();
        return stack.pump_until([&] { return owner.calls > before; });
    }

    probe_owner_t owner;
    // Declared after the owner it points to, so it is destroyed first.
    ProbeWrapper wrapper{&owner, p2sp_service_mirror};
};

TEST_F(P2spWrapperCalls, RequestGoesOutSealedAndRepliesAreOpenedOrRefused) {
    ASSERT_TRUE(listening);
    // Properly sealed, so it passes deciphering and decompression and fails only when parsed.
    std::string gzip_of_garbage = sealed("not xml at all", true);
    std::string truncated_gzip;
    {
        Core_Common::vector_buffer b;
        Core_Common::buffer_assign_string(b, reply_xml(""));
        ASSERT_TRUE(Core_Common::gzip_buffer(b));
        // The cut comes after compressing and before enciphering, so the body still deciphers and
        // the deflate data is whole. Only the incomplete end of the member can make it fail.
        b.resize(b.size() - 4);  // the length of the trailer is gone
        ASSERT_TRUE(Core_Common::encrypt_buffer_with_password(p2sp_services_key, b));
        truncated_gzip = as_string(b);
    }
    struct row {
        const char* name;
        std::string reply;
        int code;
        std::wstring message;
        bool response;
        std::wstring payload;
    };
    // The refused bodies cover the steps of opening in turn: decipher, decompress, parse, find the
    // node. The wrong key is reported by the decompression step, because the cipher produces some
    // output for any key and only the missing gzip format gives it away.
    const row rows[] = {
        {"OK with a payload", sealed(reply_xml(" result=\"OK\" payload=\"data\"")), 0, L"", true, L"data"},
        {"no result attribute is success", sealed(reply_xml(" payload=\"x\"")), 0, L"", true, L"x"},
        {"SUPERVISE keeps its message", sealed(reply_xml(" result=\"SUPERVISE\" result_message=\"held\"")), 22,
         L"held", true, L""},
        {"an unknown result name", sealed(reply_xml(" result=\"FINE\"")), 4, L"", true, L""},
        {"an empty body", "", 4, L"AESDecrypt Failed.", false, L""},
        {"25 bytes", std::string(25, 'x'), 4, L"AESDecrypt Failed.", false, L""},
        {"enciphered but not compressed", sealed(reply_xml(""), false), 4, L"GUNZIP Failed.", false, L""},
        {"a truncated gzip member", truncated_gzip, 4, L"GUNZIP Failed.", false, L""},
        {"enciphered with another key", sealed(reply_xml(""), true, p2sp_restrict_key), 4, L"GUNZIP Failed.", false,
         L""},
        {"not XML", gzip_of_garbage, 4, L"Invalid XML document.", false, L""},
        {"another service's response", sealed(reply_xml(" result=\"OK\"", "HTTPShares")), 4,
         L"Invalid XML node.", false, L""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        service.reply = r.reply;
        ASSERT_TRUE(call());
        EXPECT_EQ(r.code, owner.head.error.code);
        EXPECT_EQ(r.message, owner.head.error.message);
        // The exchange itself worked in each row, so the failure must be told by the code alone,
        // without a transport error.
        EXPECT_FALSE(owner.head.transport);
        EXPECT_EQ(r.response, owner.had_response);
        EXPECT_EQ(r.payload, owner.payload);
        EXPECT_EQ(r.code != 0, owner.head.failed());
    }
    // The count grew by exactly one for each row, so no reply was reported twice.
    EXPECT_EQ(static_cast<int>(std::size(rows)), owner.calls);

    // Every request: the mirror service's method, no servlet name, and a body
    // that opens with the services' key to the request element.
    ASSERT_EQ(std::size(rows), service.seen.size());
    const auto& first = service.seen.front();
    EXPECT_EQ(1u, first.method_id);
    EXPECT_EQ("", first.name);
    // Both requests carry the same document, so the bodies can differ only through the sealing.
    EXPECT_NE(as_string(first.body), as_string(service.seen.back().body));
    Core_Common::xml_node_t document;
    Core_Common::service_error_t head;
    Core_Common::xml_node_t* query = p2sp_open_reply(first.body, p2sp_services_key, L"P2SP/ComplexQuery", document, head);
    ASSERT_NE(nullptr, query);
    EXPECT_NE(nullptr, query->find_child(L"Files"));
    std::wstring major;
    EXPECT_TRUE(query->get_attribute(L"version_major", major));
}

TEST_F(P2spWrapperCalls, TransportFailuresReachTheOwnerOnce) {
    // Nothing listens on the server's port.
    set_p2sp_servers(p2sp_list_mirror_query, {"127.0.0.1:" + std::to_string(unused_port())});
    ASSERT_TRUE(call());
    EXPECT_EQ(Core_Common::SERVICE_CONNECT_FAILED, owner.head.error.code);
    EXPECT_TRUE(owner.head.transport);
    EXPECT_TRUE(owner.head.failed());
    EXPECT_FALSE(owner.had_response);
    const std::wstring text = owner.head.error_text();
    // The transport error is added in brackets at the end; the test looks at the closing one and
    // leaves the system's wording open.
    EXPECT_EQ(L']', text.back()) << Core_Common::wide_to_utf8(text);

    // An empty list calls the empty host, which fails in the RPC layer.
    set_p2sp_servers(p2sp_list_mirror_query, {});
    ASSERT_TRUE(call());
    EXPECT_TRUE(owner.head.failed());
    EXPECT_EQ(2, owner.calls);
    // The condition never holds, so this pumps for the full 200 ms and gives a surplus callback
    // time to show up.
    stack.pump_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(2, owner.calls);
}

TEST_F(P2spWrapperCalls, ANewQueryDropsThePendingOneWithoutACallback) {
    ASSERT_TRUE(listening);
    service.reply = sealed(reply_xml(" result=\"OK\" payload=\"second\""));
    // Nothing is pumped after this query, so it is still pending when call() sends the next one.
    wrapper.query();
    ASSERT_TRUE(call());
    stack.pump_until([] { return false; }, std::chrono::milliseconds(200));
    // Both queries would have got the same reply, so it is the count and not the payload that
    // shows the first was dropped.
    EXPECT_EQ(1, owner.calls);
    EXPECT_EQ(L"second", owner.payload);
}

TEST_F(P2spWrapperCalls, AReplyOverTheLimitIsRefusedUnread) {
    ASSERT_TRUE(listening);
    // One byte over the limit. The text is not sealed either, so a wrapper that tried to open it
    // would report a decoding message instead of the size one.
    service.reply.assign(p2sp_max_reply_size + 1, 'r');
    ASSERT_TRUE(call());
    EXPECT_EQ(Core_Common::SERVICE_PROTOCOL_ERROR, owner.head.error.code);
    EXPECT_EQ(Core_SOAPClient::soap_text_too_large, owner.head.error.message);
    EXPECT_FALSE(owner.had_response);
    EXPECT_EQ(1, owner.calls);
}

class collected_lines : public Core_Common::log_sink_t {
public:
    void write_line(int, const std::string& line) override { lines.push_back(line); }
    // Structured records are ignored, since the test compares text lines only.
    void write_record(int, int, int, const std::string&, const std::string&, int, const std::string&) override {}
    std::vector<std::string> lines;
};

TEST(P2spWrapperServers, CallsStartAtARandomServerAndTakeTheFollowingOnesInTurn) {
    RpcStack stack(false);  // nothing is sent while the wire layer is stopped
    const bool saved_switch = Core_Common::core_debug_enabled.load();
    Core_Common::core_debug_enabled = true;
    Core_Common::InterfaceLog log;
    log.do_initialize();
    collected_lines sink;
    Core_Common::InterfaceLog::logger()->add_sink(&sink);
    set_p2sp_servers(p2sp_list_mirror_query, {"127.0.0.1:1001", "127.0.0.1:1002", "127.0.0.1:1003"});
    probe_owner_t owner;
    ProbeWrapper wrapper(&owner, p2sp_service_mirror);
    // No server has been chosen before the first call.
    EXPECT_EQ(-1, wrapper.server_cursor());
    std::vector<int> ports;
    for (int i = 0; i < 4; ++i) {
        wrapper.query();
        // The port is read from the record of the call just made; each new query replaces the
        // pending one, so the wrapper is free to choose again.
        ports.push_back(wrapper.service().record()->m_soap_servlet.at(0).port);
    }
    EXPECT_EQ(3u, std::set<int>(ports.begin(), ports.end()).size());
    EXPECT_EQ(ports[0], ports[3]);
    // Starting at 1003, the next ports are 1001 + (2 + 1) % 3 = 1001 and 1001 + (2 + 2) % 3 =
    // 1002, so the order wraps at the end of the list.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(1001 + (ports[0] - 1001 + i) % 3, ports[static_cast<std::size_t>(i)]);
    EXPECT_EQ(0, owner.calls);
    set_p2sp_servers(p2sp_list_mirror_query, {});

    // A text without a port takes the service's default port.
    set_p2sp_servers(p2sp_list_restrict, {"10.0.0.1"});
    ProbeWrapper restrict(&owner, p2sp_service_restrict);
    restrict.query();
    const auto& server = restrict.service().record()->m_soap_servlet.at(0);
    EXPECT_EQ("10.0.0.1", server.host);
    EXPECT_EQ(4100, server.port);
    set_p2sp_servers(p2sp_list_restrict, {});

    // Each call logs its service's host label and the server text.
    ASSERT_EQ(5u, sink.lines.size());
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NE(std::string::npos, sink.lines[i].find("[P2SP_CLIENT] Mirror Query Host = 127.0.0.1:" +
                                                        std::to_string(ports[i]) + "\r\n"))
            << sink.lines[i];
    }
    EXPECT_NE(std::string::npos, sink.lines[4].find("Updating Restrict, Host = 10.0.0.1\r\n")) << sink.lines[4];
    log.do_uninitialize();
    Core_Common::core_debug_enabled = saved_switch;
}

}  // namespace
