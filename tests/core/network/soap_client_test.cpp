// The RPC client over real sockets on 127.0.0.1: the core pumped on the test
// thread, and a scripted server on its own thread that reads the request
// frame and answers as each test says.
#include "core/common/string_utils.h"
#include "core/network/read_service_result.h"
#include "core/network/soap_frame.h"
#include "core/network/soap_service.h"
#include "core/network/wire_byte_queue.h"
#include "core/network/wire_counters.h"
#include "core/common/xml_node.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/rpc_stack.h"
#include "tests/core/network/scripted_rpc_server.h"
#include "tests/support/fake_clock.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace qv_test;
using Core_Common::be16_string;
using Core_Common::be32_string;
using Core_Common::be64_string;

// Scripts.
void answer_and_wait(int fd, const std::string& bytes) {
    send_all(fd, bytes);
    read_all(fd);  // until the client closes
}
void answer_in_single_bytes(int fd, const std::string& bytes) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (char c : bytes) {
        send_all(fd, std::string(1, c));
        std::this_thread::sleep_for(2ms);
    }
    read_all(fd);
}

// Reads until the client closes the connection, then says so.
ScriptedRpcServer::script_t wait_for_close(std::atomic<bool>& closed) {
    return [&closed](int fd, const rpc_request_t&) {
        read_all(fd);
        closed = true;
    };
}

std::wstring wide(const char* s) { return Core_Common::utf8_to_wide(s); }

class RpcClient : public ::testing::Test {
protected:
    bool pump_until_called(RecordingHandler& h) {
        return stack.pump_until([&] { return h.calls > 0; });
    }

    RpcStack stack;
};

TEST_F(RpcClient, SendsTheExactFrameAndDeliversTheReplyLaterWithSessionsCountingFromOne) {
    const std::string body("\x00\x01payload\xff", 10);
    ScriptedRpcServer server(
        [](int fd, const rpc_request_t& r) {
            answer_and_wait(fd, reply_frame(r.session, "reply " + std::to_string(r.session), 77));
        },
        2);
    RecordingHandler handler(server.port());
    // The second call is made from the first one's callback.
    handler.then = [&] {
        if (handler.calls == 1) handler.request("second", 9, "");
    };
    handler.request(body, 0x01020304, "servlet");
    EXPECT_EQ(handler.calls, 0);  // never inside the request
    ASSERT_TRUE(stack.pump_until([&] { return handler.calls == 2; }));
    // The client closes each connection after its reply.
    ASSERT_TRUE(stack.pump_until([&] { return server.finished(); }));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string expected = std::string("3C91E07AB52D64F8") + be16_string(22 + 7) + be16_string(1) +
                                 be32_string(10) + be64_string(1) + be32_string(0x01020304) + be16_string(7) +
                                 "servlet" + body;
    EXPECT_EQ(requests[0].raw, expected);
    EXPECT_EQ(requests[1].raw, std::string("3C91E07AB52D64F8") + be16_string(22) + be16_string(1) +
                                   be32_string(6) + be64_string(2) + be32_string(9) + be16_string(0) + "second");
    ASSERT_TRUE(handler.outcome && !handler.outcome->failed);
    EXPECT_EQ(handler.outcome->body, "reply 2");
    EXPECT_EQ(handler.outcome->remote_ip, htonl(INADDR_LOOPBACK));
    EXPECT_FALSE(handler.soap_client().is_pending());
}

// Every way a reply can come back, as a table: the scripted server answers
// with these bytes (then waits for the client to close, or closes itself).
TEST_F(RpcClient, RepliesGoodBadTruncatedAndHostile) {
    using builder_t = std::function<std::string(std::uint64_t session)>;
    struct row {
        const char* name;
        builder_t reply;
        bool single_bytes;     // sent one byte at a time
        bool server_closes;    // closes after sending instead of waiting
        std::uint32_t max_reply_size;
        bool failed;
        std::string body;      // when not failed
        int code;              // when failed
        const char* message;
    };
    const std::string hostile_length = be16_string(20) + be16_string(1) + be32_string(0xFFFFFFFF);
    const row rows[] = {
        {"empty body", [](auto s) { return reply_frame(s, ""); }, false, false, 0, false, "", 0, ""},
        {"in one-byte pieces", [](auto s) { return reply_frame(s, "piecewise"); }, true, false, 0, false,
         "piecewise", 0, ""},
        {"further header bytes skipped", [](auto s) { return reply_frame(s, "body", 3, 1, "xxxx"); }, false,
         false, 0, false, "body", 0, ""},
        {"method id not checked", [](auto s) { return reply_frame(s, "m", 0xDEAD); }, false, false, 0, false,
         "m", 0, ""},
        {"body at the service's limit", [](auto s) { return reply_frame(s, "12345"); }, false, false, 5, false,
         "12345", 0, ""},
        {"header length 19 with a bad version too",
         [](auto s) { return be16_string(19) + be16_string(2) + be32_string(0) + be64_string(s) + "xxx"; },
         false, false, 0, true, "", 4, "Invalid SOAP Protocol Header."},
        {"header length 0", [](auto) { return std::string(8, '\0'); }, false, false, 0, true, "", 4,
         "Invalid SOAP Protocol Header."},
        {"version 2", [](auto s) { return reply_frame(s, "", 0, 2); }, false, false, 0, true, "", 4,
         "Invalid SOAP Protocol Version."},
        {"another session", [](auto s) { return reply_frame(s + 1, "x"); }, false, false, 0, true, "", 4,
         "Invalid SOAP Session."},
        {"closed without an answer", [](auto) { return std::string(); }, false, true, 0, true, "", 4,
         "Unexpected Disconnect"},
        {"closed inside the header", [](auto s) { return reply_frame(s, "abc").substr(0, 7); }, false, true, 0,
         true, "", 4, "Unexpected Disconnect"},
        {"closed inside the body", [](auto s) { return reply_frame(s, "abcdef").substr(0, 23); }, false, true, 0,
         true, "", 4, "Unexpected Disconnect"},
        // A body length near 2^32 must neither wrap nor be waited for.
        {"body length 2^32 - 1", [&](auto) { return hostile_length; }, false, false, 0, true, "", 4,
         "SOAP Reply Too Large."},
        {"body over the service's limit", [](auto s) { return reply_frame(s, "123456"); }, false, false, 5, true,
         "", 4, "SOAP Reply Too Large."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ScriptedRpcServer server([&](int fd, const rpc_request_t& request) {
            const std::string bytes = r.reply(request.session);
            if (r.server_closes)
                send_all(fd, bytes);
            else if (r.single_bytes)
                answer_in_single_bytes(fd, bytes);
            else
                answer_and_wait(fd, bytes);
        });
        RecordingHandler handler(server.port(), r.max_reply_size);
        handler.request("ask");
        ASSERT_TRUE(pump_until_called(handler));
        stack.pump_for(20ms);
        EXPECT_EQ(handler.calls, 1);
        ASSERT_TRUE(handler.outcome);
        EXPECT_EQ(handler.outcome->failed, r.failed);
        if (r.failed) {
            EXPECT_EQ(handler.outcome->code, r.code);
            EXPECT_EQ(handler.outcome->message, wide(r.message));
            EXPECT_EQ(handler.outcome->error, 0);
        } else {
            EXPECT_EQ(handler.outcome->body, r.body);
        }
    }
}

TEST_F(RpcClient, AConnectFailureCarriesTheSystemErrorAndItsText) {
    RecordingHandler handler(unused_port());
    handler.request("x");
    ASSERT_TRUE(pump_until_called(handler));
    ASSERT_TRUE(handler.outcome->failed);
    EXPECT_EQ(handler.outcome->code, 3);
    EXPECT_EQ(handler.outcome->error, ECONNREFUSED);
    EXPECT_EQ(handler.outcome->message, wide(std::strerror(ECONNREFUSED)));
}

TEST_F(RpcClient, AServiceWithoutServerFailsAtOnceInsideTheRequest) {
    RecordingHandler handler;  // no server set
    handler.request("x");
    ASSERT_EQ(handler.calls, 1);
    EXPECT_EQ(handler.outcome->code, 2);
    EXPECT_EQ(handler.outcome->message, L"Not Available SOAP Connection.");
    EXPECT_EQ(handler.outcome->error, 0);
    EXPECT_FALSE(handler.soap_client().is_pending());
}

TEST_F(RpcClient, ARequestTooLongForItsFrameIsRefusedBeforeAnythingIsSent) {
    RecordingHandler handler(unused_port());
    EXPECT_THROW(handler.request("x", 1, std::string(65514, 'n')), std::length_error);
    EXPECT_FALSE(handler.soap_client().is_pending());
    // The refused call took no session id.
    Core_SOAPClient::soap_servlet_t server;
    std::uint64_t session = 0;
    std::uint32_t limit = 0;
    ASSERT_TRUE(handler.service().take_call(0, server, session, limit));
    EXPECT_EQ(session, 1u);
}

// Cancelling the call and destroying its handler both drop it: the
// connection closes and no callback follows.
TEST_F(RpcClient, ACallDroppedWhileWaitingClosesItsConnectionAndStaysSilent) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "handler destroyed" : "cancelled");
        std::atomic<bool> closed{false};
        ScriptedRpcServer server(wait_for_close(closed));
        auto handler = std::make_unique<RecordingHandler>(server.port());
        handler->request("x");
        ASSERT_TRUE(stack.pump_until([&] { return server.requests().size() == 1; }));
        if (destroy) {
            handler.reset();
        } else {
            handler->cancel();
            EXPECT_FALSE(handler->soap_client().is_pending());
        }
        ASSERT_TRUE(stack.pump_until([&] { return closed.load(); }));
        stack.pump_for(50ms);
        if (handler) {
            EXPECT_EQ(handler->calls, 0);
        }
    }
}

// The reply of `late` is already posted when the callback of `first`, which
// runs just before it, cancels it: nothing reaches `late`. Both replies are
// made to wait in their links' buffers, first's ahead, so that both are
// delivered in one tick.
TEST_F(RpcClient, ACancelAfterTheReplyWasPostedStillPreventsTheCallback) {
    std::atomic<int> answer{0};
    auto script = [&](int which) {
        return [&answer, which](int fd, const rpc_request_t& r) {
            wait_until([&] { return answer.load() == which; });
            answer_and_wait(fd, reply_frame(r.session, "r"));
        };
    };
    ScriptedRpcServer first_server(script(1));
    ScriptedRpcServer late_server(script(2));
    RecordingHandler first(first_server.port()), late(late_server.port());
    first.then = [&] { late.cancel(); };
    first.request("a");
    late.request("b");
    ASSERT_TRUE(stack.pump_until([&] {
        return first_server.requests().size() == 1 && late_server.requests().size() == 1;
    }));
    const auto buffered = [] { return Core_Wire::receive_buffer_account().used.load(); };
    const std::int64_t frame = static_cast<std::int64_t>(reply_frame(1, "r").size());
    answer = 1;
    ASSERT_TRUE(wait_until([&] { return buffered() == frame; }));
    answer = 2;
    ASSERT_TRUE(wait_until([&] { return buffered() == 2 * frame; }));
    stack.tick();
    EXPECT_EQ(first.calls, 1);
    stack.pump_for(50ms);
    EXPECT_EQ(late.calls, 0);
    EXPECT_FALSE(late.soap_client().is_pending());
}

TEST(RpcClientStopped, NothingIsSentWhileTheWireLayerIsStoppedAndCancelEndsTheCall) {
    RpcStack stack(false);
    TestListener listener;
    RecordingHandler handler(listener.port);
    handler.request("x");
    stack.pump_for(50ms);
    EXPECT_EQ(handler.calls, 0);
    EXPECT_TRUE(handler.soap_client().is_pending());
    pollfd p{listener.fd.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // no connection was attempted
    handler.cancel();
    EXPECT_FALSE(handler.soap_client().is_pending());
}

// A network core whose protocol table lacks the RPC client's adaptor (as a
// host that installs only some protocols): no link is made for the call, as
// none of its events, not even its close, could reach the call. A link made
// anyway would fail against the refusing port and be freed unheard, and the
// cancel would close it again. A link of another protocol stays open
// throughout, so that the links' pool keeps its memory (and poisons what is
// freed) instead of giving it back when its last link goes.
TEST(RpcClientWithoutAdaptor, NoLinkIsMadeAndCancelEndsTheCall) {
    WireStack stack;
    TestListener listener;
    FakeWireConnection bystander;
    ASSERT_TRUE(bystander.connect(Core_Wire::wire_protocol_http_client, "127.0.0.1", listener.port));
    const auto links = [] {
        Core_Wire::wire_connection_count_t counts;
        Core_Wire::get_connection_counts(counts);
        return counts.connected + counts.connecting + counts.connecting_pending;
    };
    ASSERT_TRUE(stack.pump_until([&] {
        Core_Wire::wire_connection_count_t counts;
        Core_Wire::get_connection_counts(counts);
        return counts.connected == 1;
    }));
    RecordingHandler handler(unused_port());
    handler.request("x");
    EXPECT_EQ(links(), 1u);
    // Any link made for the call has ended before the cancel.
    EXPECT_TRUE(stack.pump_until([&] { return links() == 1; }));
    stack.pump_for(50ms);
    EXPECT_EQ(handler.calls, 0);
    EXPECT_TRUE(handler.soap_client().is_pending());
    handler.cancel();
    EXPECT_FALSE(handler.soap_client().is_pending());
    stack.pump_for(20ms);
    EXPECT_EQ(handler.calls, 0);
}

// The client has no timer of its own: a server that never answers is ended by
// the link's idle time-out.
TEST(RpcClientFakeClock, AServerThatNeverAnswersEndsInTheIdleTimeOut) {
    FakeClock clock;
    RpcStack stack;
    Core_Socket::set_default_idle_timeout(2);
    std::atomic<bool> closed{false};
    ScriptedRpcServer server(wait_for_close(closed));
    RecordingHandler handler(server.port());
    handler.request("x");
    ASSERT_TRUE(stack.pump_until([&] { return server.requests().size() == 1; }));
    stack.pump_for(50ms);
    EXPECT_EQ(handler.calls, 0);
    clock.advance(3000);
    ASSERT_TRUE(stack.pump_until([&] { return handler.calls > 0; }));
    EXPECT_EQ(handler.outcome->code, 4);
    EXPECT_EQ(handler.outcome->message, L"Unexpected Disconnect");
    EXPECT_EQ(handler.outcome->error, ETIMEDOUT);
    EXPECT_TRUE(stack.pump_until([&] { return closed.load(); }));
}

TEST(SoapService, SetServerParsesHostAndPort) {
    struct row {
        const char* text;
        const char* host;
        std::uint16_t port;
    };
    const row rows[] = {
        {"rpc.example:81", "rpc.example", 81},
        {"rpc.example", "rpc.example", 4100},
        {"rpc.example:", "rpc.example", 4100},
        {"rpc.example:x", "rpc.example", 4100},
        {"rpc.example:port 82", "rpc.example", 82},
        {"rpc.example:99999", "rpc.example", 4100},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        Core_SOAPClient::soap_service_t service;
        service.set_server("old:1", 1, 0);
        service.set_server(r.text, 4100, 777);
        const auto* record = service.record();
        ASSERT_EQ(record->m_soap_servlet.size(), 1u);
        EXPECT_EQ(record->m_soap_servlet[0].host, r.host);
        EXPECT_EQ(record->m_soap_servlet[0].port, r.port);
        EXPECT_EQ(record->m_soap_servlet[0].service, record);
        EXPECT_EQ(record->max_reply_size, 777u);
    }
    Core_SOAPClient::soap_service_t service;
    service.set_server("h", 1, 0);
    Core_SOAPClient::soap_servlet_t server;
    std::uint64_t session = 0;
    std::uint32_t limit = 0;
    EXPECT_THROW(service.take_call(1, server, session, limit), std::out_of_range);
}

TEST(SoapFrame, EveryTruncationWaitsAndLengthsNeverWrap) {
    using namespace Core_SOAPClient;
    const std::string reply = reply_frame(9, "body", 1, 1, "xx");
    soap_reply_frame_t r;
    for (std::size_t n = 0; n < reply.size(); ++n)
        EXPECT_EQ(read_soap_reply(reply.data(), n, 1u << 20, r), soap_frame_status::incomplete) << n;
    ASSERT_EQ(read_soap_reply(reply.data(), reply.size(), 1u << 20, r), soap_frame_status::complete);
    EXPECT_EQ(r.header_size, 22);
    EXPECT_EQ(r.session_id, 9u);

    const std::string request = std::string(soap_preamble) + be16_string(22 + 4) + be16_string(1) +
                                be32_string(3) + be64_string(5) + be32_string(6) + be16_string(4) + "nameabc";
    soap_request_frame_t q;
    for (std::size_t n = 0; n < request.size(); ++n)
        EXPECT_EQ(read_soap_request(request.data(), n, 1u << 20, q), soap_frame_status::incomplete) << n;
    ASSERT_EQ(read_soap_request(request.data(), request.size(), 1u << 20, q), soap_frame_status::complete);
    EXPECT_EQ(q.name, "name");
    EXPECT_EQ(std::string(request.data() + q.body_offset, q.body_size), "abc");

    // The largest header and body lengths: 16 + 65535 + (2^32 - 1) as a
    // 32-bit sum would be 65550, small enough to pass a 2 MiB limit.
    const std::string huge_reply = be16_string(0xFFFF) + be16_string(1) + be32_string(0xFFFFFFFF);
    EXPECT_EQ(read_soap_reply(huge_reply.data(), huge_reply.size(), 2097152, r), soap_frame_status::too_large);
    const std::string huge_request =
        std::string(soap_preamble) + be16_string(0xFFFF) + be16_string(1) + be32_string(0xFFFFFFFF);
    EXPECT_EQ(read_soap_request(huge_request.data(), huge_request.size(), 2097152, q),
              soap_frame_status::incomplete);  // the header itself is not all there yet
    const std::string long_request = huge_request + std::string(0xFFFF - 8, '\0');
    EXPECT_EQ(read_soap_request(long_request.data(), long_request.size(), 2097152, q), soap_frame_status::too_large);
}

TEST(SoapServiceResult, ReadsTheResultHeadOfAnElement) {
    struct row {
        const char* xml;
        int code;
        const wchar_t* message;
    };
    const row rows[] = {
        {"<Response/>", 0, L""},
        {"<Response result_message=\"ignored\"/>", 0, L""},
        {"<Response result=\"OK\"/>", 0, L""},
        {"<Response result=\"SUPERVISE\" result_message=\"watched\"/>", 22, L"watched"},
        {"<Response result=\"NOT_A_RESULT\" result_message=\"m\"/>", 4, L"m"},
        {"<Response result=\"\"/>", 4, L""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.xml);
        Core_Common::xml_node_t node;
        ASSERT_TRUE(node.parse_string(r.xml));
        const Core_Common::service_error_t result = Core_SOAPClient::read_service_result(node);
        EXPECT_EQ(result.code, r.code);
        EXPECT_EQ(result.message, r.message);
    }
}

}  // namespace

// A link hands over whatever it holds, also nothing at all: the reader must
// not point past the bytes it was given before it knows their length. A
// buffer that ends at the very top of the address space makes such a pointer
// wrap, which the undefined-behaviour checks of the test build report.
TEST(SoapFrame, ShortBuffersAreIncompleteWithoutPointingPastThem) {
    using namespace Core_SOAPClient;
    // Below 18 bytes a request has no header length to read, below 8 a
    // reply none: nothing is read from these buffers.
    for (std::size_t length = 0; length < soap_preamble_size + 2; ++length) {
        const auto* data = reinterpret_cast<const char*>(UINTPTR_MAX - length);
        soap_request_frame_t q;
        EXPECT_EQ(read_soap_request(data, length, 1u << 20, q), soap_frame_status::incomplete) << length;
        soap_reply_frame_t r;
        if (length < 8) {
            EXPECT_EQ(read_soap_reply(data, length, 1u << 20, r), soap_frame_status::incomplete) << length;
        }
    }
}
