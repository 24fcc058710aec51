// The RPC server on a real listener on 127.0.0.1: requests from the test's
// own sockets, hand-written frames good and hostile, and round trips with the
// program's own RPC client.
#include "core/common/string_utils.h"
#include "core/network/interface_soap_server_handler.h"
#include "core/network/socket_thread.h"
#include "core/network/wire_byte_queue.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/rpc_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace qv_test;
using Core_Common::be16_string;
using Core_Common::be32_string;
using Core_Common::be64_string;
using Core_SOAPServer::soap_server_request_t;

// Registered for its life; takes requests when `take` is set and answers with
// `reply`.
class RecordingServerHandler : public Core_SOAPServer::InterfaceSOAPServerHandler {
public:
    // Registration is the last step, in the body, so `take`, `reply` and `seen` are all built
    // before the server can reach this object through its list.
    explicit RecordingServerHandler(bool take_requests = true, std::string reply_body = "")
        : take(take_requests), reply(std::move(reply_body)) {
        Core_SOAPServer::soap_server_add_handler(this);
    }
    // The destructor body runs before the members are destroyed, so the server's list no longer
    // holds the handler by the time `seen` goes away.
    ~RecordingServerHandler() override { Core_SOAPServer::soap_server_remove_handler(this); }

    // Recording comes before the decision, so a declining handler still proves it was asked. When
    // declining it leaves `out` untouched.
    bool on_request(const soap_server_request_t& request, Core_Common::vector_buffer& out) override {
        seen.push_back(request);
        if (take) Core_Common::buffer_append_string(reply, out);
        return take;
    }

    bool take;
    std::string reply;
    std::vector<soap_server_request_t> seen;
};

std::string body_of(const soap_server_request_t& r) { return std::string(r.body.begin(), r.body.end()); }

// A request frame: preamble, header length `header` (22 + name bytes unless
// given), version, body length, session, method, name length `name_length`
// (the name's size unless given), the name, then the body.
std::string request_frame(std::uint64_t session, std::uint32_t method, const std::string& name,
                          const std::string& body, int header = -1, int name_length = -1,
                          std::uint16_t version = 1) {
    // The 22 counts this length field itself (2), version (2), body length (4), session (8),
    // method (4) and name length (2); the 16 preamble bytes stay outside. The name "servlet"
    // therefore gives 29. Any negative argument means "derive it", so 0 can still be forced as a
    // wrong value.
    const auto h = static_cast<std::uint16_t>(header < 0 ? 22 + name.size() : header);
    const auto n = static_cast<std::uint16_t>(name_length < 0 ? name.size() : name_length);
    return "3C91E07AB52D64F8" + be16_string(h) + be16_string(version) +
           be32_string(static_cast<std::uint32_t>(body.size())) + be64_string(session) + be32_string(method) +
           be16_string(n) + name + body;
}

class RpcServer : public ::testing::Test {
protected:
    // The outcome is only stored here, because gtest's ASSERT macros cannot be used in a
    // constructor; each test asserts `listening` first.
    RpcServer() : port(unused_port()) { listening = Core_Socket::open_tcp_listeners({port}); }

    // Sends the bytes from a test socket and reads until the server closes,
    // while the core runs.
    std::string exchange(const std::string& bytes) {
        fd_guard fd(connect_to(port));
        // This text matches no row's expected value, so a failed connect cannot pass for a close
        // without a reply.
        if (fd.fd < 0) return "<no connection>";
        std::string out;
        std::atomic<bool> done{false};
        // The blocking send and read need a thread of their own, since this one has to keep
        // pumping the core for an answer to come. `out` is written before `done` is set and read
        // only after the join.
        std::thread peer([&] {
            send_all(fd.fd, bytes);
            out = read_all(fd.fd);
            done = true;
        });
        stack.pump_until([&] { return done.load(); });
        peer.join();
        return out;
    }

    // Declared first, so it is built before the constructor body opens the listener and destroyed
    // after the other members.
    RpcStack stack;
    std::uint16_t port;
    bool listening = false;
};

TEST_F(RpcServer, RequestsAreReadAndAnsweredByTheirFrames) {
    ASSERT_TRUE(listening);
    struct row {
        const char* name;
        std::string request;
        bool taken;            // a handler takes it
        std::string expected;  // the reply, or "" for a close without one
        std::string seen_name;
        std::string seen_body;
    };
    // More than 65535 bytes, so a body length cut to 16 bits would show up as a wrong body.
    const std::string big_body(70000, 'b');
    // A reply's header length is 20: the request's 22 without the two bytes of name length. With H
    // 30 there is room for 30 - 22 = 8 name bytes, so a name length of 8 fits and 10 does not, yet
    // the request is still answered. The 3 MiB row keeps 20 bytes (preamble, H, version), replaces
    // the body length and adds 14 zero bytes for session, method and name length.
    const row rows[] = {
        {"servlet name and body", request_frame(0x1122334455667788, 65536, "servlet", "ask"), true,
         be16_string(20) + be16_string(1) + be32_string(6) + be64_string(0x1122334455667788) +
             be32_string(65536) + "answer",
         "servlet", "ask"},
        {"H 22 with no name", request_frame(7, 1, "", "q"), true,
         be16_string(20) + be16_string(1) + be32_string(6) + be64_string(7) + be32_string(1) + "answer", "", "q"},
        {"H 30 with a name length of 10 keeps the name empty", request_frame(7, 1, "12345678", "", 30, 10), true,
         be16_string(20) + be16_string(1) + be32_string(6) + be64_string(7) + be32_string(1) + "answer", "", ""},
        {"H 30 with a name length of 8", request_frame(7, 1, "12345678", "", 30, 8), true,
         be16_string(20) + be16_string(1) + be32_string(6) + be64_string(7) + be32_string(1) + "answer",
         "12345678", ""},
        {"a body across many segments", request_frame(3, 2, "", big_body), true,
         be16_string(20) + be16_string(1) + be32_string(6) + be64_string(3) + be32_string(2) + "answer", "",
         big_body},
        {"taken by no handler: an empty reply", request_frame(9, 4, "", "x"), false,
         be16_string(20) + be16_string(1) + be32_string(0) + be64_string(9) + be32_string(4), "", "x"},
        {"H 19", request_frame(1, 1, "", "", 19), true, "", "", ""},
        {"version 2", request_frame(1, 1, "", "", -1, -1, 2), true, "", "", ""},
        // Declared above 2 MiB: closed at once, nothing buffered for it.
        {"a body of 3 MiB declared", request_frame(1, 1, "", "").substr(0, 20) + be32_string(3 << 20) +
                                         std::string(14, '\0'),
         true, "", "", ""},
        // 16 + 65535 + (2^32 - 1) must not wrap to a small frame.
        {"the largest lengths", "3C91E07AB52D64F8" + be16_string(0xFFFF) + be16_string(1) +
                                    be32_string(0xFFFFFFFF) + std::string(0xFFFF - 8, '\0'),
         true, "", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Built before `handler`, so it stands ahead of it in the server's list. Both are made
        // afresh for each row, which starts `seen` empty.
        RecordingServerHandler declining(false);
        RecordingServerHandler handler(r.taken, "answer");
        EXPECT_EQ(exchange(r.request), r.expected);
        // An empty reply still carries its 20 header bytes, so an empty `expected` can only mean a
        // close.
        const bool answered = !r.expected.empty();
        // Must be fatal: the checks below index `seen[0]`.
        ASSERT_EQ(handler.seen.size(), answered ? 1u : 0u);
        EXPECT_EQ(declining.seen.size(), handler.seen.size());  // offered first, in list order
        if (!answered) continue;
        EXPECT_EQ(handler.seen[0].name, r.seen_name);
        EXPECT_EQ(body_of(handler.seen[0]), r.seen_body);
        // The address is compared in network byte order, hence the htonl.
        EXPECT_EQ(handler.seen[0].remote_ip, htonl(INADDR_LOOPBACK));
        EXPECT_NE(handler.seen[0].remote_port, 0);
    }
}

TEST_F(RpcServer, AConnectionWithoutThePreambleIsLeftToOtherProtocols) {
    ASSERT_TRUE(listening);
    // The frame sent below has 16 + 22 + 1 = 39 bytes, enough for this 20-byte threshold.
    FakePeerModule::accept = [](const std::string& data) { return data.size() >= 20; };
    RecordingServerHandler handler;
    std::string request = request_frame(1, 1, "", "x");
    // Only the first preamble character changes; the rest stays a well-formed request, so the
    // preamble alone decides where the connection goes.
    request[0] = '4';
    fd_guard fd(connect_to(port));
    // Sending from the test's own thread before pumping works here because 39 bytes fit the socket
    // buffers.
    ASSERT_TRUE(send_all(fd.fd, request));
    ASSERT_TRUE(stack.pump_until([] { return !FakePeerModule::incoming.empty(); }));
    EXPECT_TRUE(handler.seen.empty());
}

TEST_F(RpcServer, OurClientAndServerTalk) {
    ASSERT_TRUE(listening);
    RecordingServerHandler handler(true, "pong");
    RecordingHandler client(port);
    client.request("ping", 65536, "Quillmar IP Helper Protocol");
    ASSERT_TRUE(stack.pump_until([&] { return client.calls > 0; }));
    // Fatal, as the body means something only for a call that succeeded; the message is printed
    // only on failure.
    ASSERT_FALSE(client.outcome->failed) << Core_Common::wide_to_utf8(client.outcome->message);
    EXPECT_EQ(client.outcome->body, "pong");
    ASSERT_EQ(handler.seen.size(), 1u);
    EXPECT_EQ(handler.seen[0].method_id, 65536u);
    EXPECT_EQ(handler.seen[0].name, "Quillmar IP Helper Protocol");
    EXPECT_EQ(body_of(handler.seen[0]), "ping");
    // A second call on the same service: a new connection and session.
    client.request("again");
    // Waits for a second call, not just any, because `outcome` still holds the first result until
    // then.
    ASSERT_TRUE(stack.pump_until([&] { return client.calls > 1; }));
    EXPECT_FALSE(client.outcome->failed);
    // The handler stays registered across both calls, so its records add up.
    EXPECT_EQ(handler.seen.size(), 2u);
}

TEST(RpcServerHandlers, RegisteredOnceAndRemovedKeepingTheOrder) {
    RecordingServerHandler a(false), b(false), c(false);
    // A second registration of `a`, already first in the list. It must neither duplicate the entry
    // nor move it to the end, which would give b, c, a.
    Core_SOAPServer::soap_server_add_handler(&a);
    using list_t = std::vector<Core_SOAPServer::InterfaceSOAPServerHandler*>;
    // The exact comparison also needs the handlers of earlier tests to be gone, which their
    // destructors see to.
    EXPECT_EQ(Core_SOAPServer::soap_server_handlers(), (list_t{&a, &b, &c}));
    // The destructor of `b` removes it once more at the end of the test, so removing a handler
    // that is not listed is exercised too.
    Core_SOAPServer::soap_server_remove_handler(&b);
    EXPECT_EQ(Core_SOAPServer::soap_server_handlers(), (list_t{&a, &c}));
}

}  // namespace
