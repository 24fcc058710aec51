// The IP helper client against a helper scripted in the test on 127.0.0.1:
// the helper's RPC server reads the enciphered announce, connects back to the
// program's RPC server with the reverse request and answers; its UDP probe
// comes from a plain socket through the program's UDP socket and pool.
#include "core/network/ip_detector.h"

#include "core/common/interface_client_status.h"
#include "core/common/ip_address.h"
#include "core/common/xml_node.h"
#include "core/network/interface_qmip_client.h"
#include "core/network/interface_qmip_client_handler.h"
#include "core/network/interface_qmip_udp_client_protocol.h"
#include "core/network/interface_socket.h"
#include "core/network/qmip_client_impl.h"
#include "core/network/service_body.h"
#include "core/network/soap_frame.h"
#include "tests/core/network/rpc_stack.h"
#include "tests/core/network/scripted_rpc_server.h"
#include "tests/core/network/udp_stack.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace qv_test;
using namespace Core_QMIPClient;

// The length is passed explicitly, so the string holds exactly these eight bytes. Tests cut and
// alter it to make datagrams that must not be taken as probes.
const std::string kProbe("\xF5\x2C\x7A\x46\xE8\x30\x31\xBB", 8);

// `xml` sealed as the helper and the client seal their bodies.
std::string qmip_sealed(const std::string& xml) {
    // The checks are EXPECT because ASSERT needs a function returning void; after a failure a
    // string is still returned and the test goes on with it.
    Core_Common::xml_node_t root;
    EXPECT_TRUE(root.parse_string(xml));
    Core_Common::vector_buffer body;
    EXPECT_TRUE(Core_SOAPClient::seal_service_body(root, qmip_key(), body));
    return std::string(body.begin(), body.end());
}

// Both arguments are pasted straight behind an element name, so a non-empty one must begin with a
// space. With "" and " remote_port=\"1\"" the text holds <Response><announce
// remote_port="1"/></Response>.
std::string answer(const std::string& response_attributes, const std::string& announce_attributes) {
    return qmip_sealed("<Reply><QMIP><Response" + response_attributes + "><announce" + announce_attributes +
                       "/></Response></QMIP></Reply>");
}

// Sealed once, while the program's globals are initialised, and then sent unchanged by several
// tests. It has to stay below answer() and what that calls.
const std::string kGoodAnswer = answer(" result=\"OK\"", " remote_ip=\"203.0.113.7\" remote_port=\"6881\" country=\"NZ\"");

// What the helper could read from an announce. The zeros and the empty name stay wherever reading
// stopped, so a broken request shows up as failed comparisons in the test.
struct announce_seen_t {
    std::uint32_t method = 0;
    std::string name;
    unsigned local_port = 0;
    unsigned id = 0;
};

// Undoes the request layer by layer: first the frame, which gives the method and name, then the
// sealed body, then the announce element. Each failing step returns what has been gathered so far,
// so a non-zero method with a zero id means that the frame was good but the body or the element
// was not.
announce_seen_t read_announce(const rpc_request_t& request) {
    announce_seen_t seen;
    Core_SOAPClient::soap_request_frame_t frame;
    if (Core_SOAPClient::read_soap_request(request.raw.data(), request.raw.size(), 1 << 20, frame) !=
        Core_SOAPClient::soap_frame_status::complete)
        return seen;
    seen.method = frame.method_id;
    seen.name = frame.name;
    // The body is whatever follows the frame's header, from body_offset to the end of the raw
    // bytes; it is copied because it is opened from a buffer of its own.
    Core_Common::vector_buffer body(request.raw.begin() + static_cast<std::ptrdiff_t>(frame.body_offset),
                                    request.raw.end());
    Core_Common::xml_node_t document;
    if (Core_SOAPClient::open_service_body(body, qmip_key(), document) != Core_SOAPClient::service_body_ok)
        return seen;
    if (const Core_Common::xml_node_t* a = document.find_path(L"QMIP/announce")) {
        Core_Common::xml_get_uint(*a, L"local_port", seen.local_port);
        Core_Common::xml_get_uint(*a, L"id", seen.id);
    }
    return seen;
}

// The helper's reverse request to the program's RPC server; true once its
// (empty) reply came back.
bool send_reverse(std::uint16_t port, const std::string& servlet) {
    // The guard closes the connection on every return below, including the early ones.
    fd_guard s(connect_to(port));
    if (s.fd < 0) return false;
    Core_Common::vector_buffer frame;
    const std::string body = qmip_sealed("<Quillmar><QMIP><reverse id=\"11\"/></QMIP></Quillmar>");
    Core_SOAPClient::append_soap_request(frame, 1, 65536, servlet, body.data(), body.size());
    if (!send_all(s.fd, std::string(frame.begin(), frame.end()))) return false;
    std::string reply;
    // Waiting for the reply makes this call block until the program has handled the request, which
    // lets a caller put the reverse request strictly before its next step. Success needs 20 bytes
    // and a zero in the four bytes at offset 4.
    return read_exactly(s.fd, reply, 20) && be_at(reply, 4, 4) == 0;
}

class RecordingQmipHandler : public InterfaceQMIPClientHandler {
public:
    // Stores a copy for each call, so the vector's size counts the reports and an earlier report
    // keeps the values it had when it was made.
    void qmip_callback_finished() override { results.push_back(get_result()); }
    std::vector<qmip_result_t> results;
};

// Wires a detector to real loopback sockets. Member order matters: the clock is built before the
// stack, and the two UDP receivers are declared before it so that they are destroyed after it. The
// constructor then opens the listeners, initialises the module and only then creates the handler.
class IpHelper : public ::testing::Test {
protected:
    // With a fake clock, it is installed before the network core starts.
    explicit IpHelper(bool fake_clock = false)
        : clock(fake_clock ? std::make_unique<FakeClock>() : nullptr),
          listen_port(unused_port()),
          udp_port(unused_udp_port()) {
        // The log is shared by the whole process, so entries of an earlier test would otherwise be
        // counted in this one.
        UdpOfferLog::get().clear();
        TrackerLikeReceiver::accepts = "";
        Core_Wire::register_udp_callback(&tracker_);
        // Tests rely on this receiver getting a probe before tracker_ does, although it is
        // registered second: a probe it takes leaves no entry in UdpOfferLog.
        Core_Wire::register_udp_callback(&probe_);
        // Kept in a flag because a constructor cannot use ASSERT; tests that need the sockets
        // check it first. If the TCP listener fails, the UDP one is not tried.
        listening = Core_Socket::open_tcp_listeners({listen_port}) && Core_Socket::open_udp_listener(udp_port);
        module.do_initialize();
        handler = std::make_unique<RecordingQmipHandler>();
    }
    ~IpHelper() override {
        // The handler goes before the module, in the reverse of the order of construction, so its
        // detector is never left without the client it belongs to.
        handler.reset();
        // The stop steps are taken only from state 2; from any other state the module goes
        // straight to do_uninitialize().
        if (module.state() == 2) {
            module.do_prepare_stop();
            module.do_stop();
        }
        module.do_uninitialize();
    }

    // Returns as soon as n reports are there, so it does not notice extra ones. Tests that need an
    // exact count pump a little longer and compare the size themselves.
    bool wait_for_results(std::size_t n) {
        return stack.pump_until([&] { return handler->results.size() >= n; });
    }
    // Needs at least one report, since back() on an empty vector is undefined; call it after
    // wait_for_results() has succeeded.
    const qmip_result_t& last() const { return handler->results.back(); }
    static Core_Common::client_status_snapshot_t status() {
        Core_Common::client_status_snapshot_t s;
        Core_Common::InterfaceClientStatus::get_status(s);
        return s;
    }

    // Null when the test runs on the real clock.
    std::unique_ptr<FakeClock> clock;
    Core_Wire::InterfaceUDPCallbackTemplate<TrackerLikeReceiver> tracker_;
    Core_Wire::InterfaceUDPCallbackTemplate<InterfaceQMIPUDPClientProtocol> probe_;
    RpcStack stack;
    std::uint16_t listen_port;
    std::uint16_t udp_port;
    bool listening = false;
    InterfaceQMIPClient module;
    std::unique_ptr<RecordingQmipHandler> handler;
};

TEST_F(IpHelper, ReverseRequestBeforeTheAnswerFinishesRightAfterItAndALateProbeReportsAgain) {
    ASSERT_TRUE(listening);
    // Atomic because the helper's script sets it while the test's thread is pumping messages.
    std::atomic<bool> reversed{false};
    ScriptedRpcServer helper([&](int fd, const rpc_request_t& request) {
        // This returns only after the program has replied, so the reverse request is complete
        // before the answer below is sent.
        reversed = send_reverse(listen_port, "Quillmar IP Helper Protocol");
        send_all(fd, reply_frame(request.session, kGoodAnswer));
        read_all(fd);
    });
    set_server_list({"127.0.0.1:" + std::to_string(helper.port())});
    // A time-out this long would show if the finish waited for it.
    handler->detector().announce(listen_port, 60);
    // Checked before any message is pumped: the state changes inside announce() itself.
    EXPECT_EQ(qmip_state_announced, handler->get_result().state);
    ASSERT_TRUE(wait_for_results(1));
    EXPECT_TRUE(reversed);
    ASSERT_EQ(1u, helper.requests().size());
    const announce_seen_t seen = read_announce(helper.requests()[0]);
    EXPECT_EQ(65536u, seen.method);
    EXPECT_EQ("", seen.name);
    EXPECT_EQ(listen_port, seen.local_port);
    EXPECT_EQ(QMIPClientImpl::first_request_id, seen.id);

    EXPECT_FALSE(last().error);
    EXPECT_EQ(qmip_state_answered, last().state);
    EXPECT_EQ("203.0.113.7", Core_Common::ip_to_string(last().remote_address));
    EXPECT_EQ(6881u, last().remote_port);
    EXPECT_EQ("NZ", last().country);
    EXPECT_TRUE(last().tcp_reachable);
    EXPECT_FALSE(last().udp_reachable);
    // Equality is allowed because both events may fall on the same clock reading.
    EXPECT_LE(last().reverse_time, last().answer_time);
    EXPECT_EQ(last().remote_address, status().external_ip);
    EXPECT_EQ(1, status().reachable);
    EXPECT_EQ(0, status().flag);

    // The probe through the UDP socket: taken on the receive thread, and the
    // owner hears again with both flags, which reach the client status.
    TestUdpSocket peer;
    // The extra text shows that only the leading eight bytes are compared.
    ASSERT_TRUE(peer.send_to(udp_port, kProbe + "rest is ignored"));
    ASSERT_TRUE(wait_for_results(2));
    EXPECT_TRUE(last().udp_reachable);
    EXPECT_TRUE(last().tcp_reachable);
    EXPECT_EQ(1, status().flag);
    // A second probe changes nothing and is not reported.
    ASSERT_TRUE(peer.send_to(udp_port, kProbe));
    // The absence of a report cannot be waited for, so the test pumps for a fixed span and then
    // checks that the count is still two.
    stack.pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(2u, handler->results.size());
    EXPECT_EQ(0u, UdpOfferLog::get().count());
}

class IpHelperFakeClock : public IpHelper {
protected:
    // Passing true installs the fake clock, so the time-out is reached by advance() and not by
    // waiting.
    IpHelperFakeClock() : IpHelper(true) {}
};

TEST_F(IpHelperFakeClock, WithoutAReverseRequestTheTimeOutReportsBehindNatWithTheAddress) {
    ASSERT_TRUE(listening);
    ScriptedRpcServer helper([&](int fd, const rpc_request_t& request) {
        send_all(fd, reply_frame(request.session, kGoodAnswer));
        read_all(fd);
    });
    set_server_list({"127.0.0.1:" + std::to_string(helper.port())});
    handler->detector().announce(listen_port);
    // The answer alone changes the state but does not finish the detection, which is why the
    // handler is polled here instead of its reports.
    ASSERT_TRUE(stack.pump_until([&] { return handler->get_result().state == qmip_state_answered; }));
    stack.pump_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(handler->results.empty());
    clock->advance(4900);
    stack.pump_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(handler->results.empty());
    // Together with the 4900 before, the clock has now moved 5100. No report at the first value
    // and one at the second place the default time-out between them.
    clock->advance(200);
    ASSERT_TRUE(wait_for_results(1));
    EXPECT_EQ(make_qmipclient_error(qmipclient_behind_nat), last().error);
    EXPECT_EQ("qmip behind NAT", last().error.message());
    EXPECT_FALSE(last().tcp_reachable);
    // The detection ended with an error, yet the address from the answer is still published; only
    // the reachable value stays 0.
    EXPECT_EQ("203.0.113.7", Core_Common::ip_to_string(status().external_ip));
    EXPECT_EQ(0, status().reachable);
}

TEST_F(IpHelper, FailedAnswersAndCallsEndTheDetectionWithTheirError) {
    ASSERT_TRUE(listening);
    struct row {
        const char* name;
        std::string reply;
        int error;
    };
    const row rows[] = {
        {"no remote_port", answer(" result=\"OK\"", " remote_ip=\"203.0.113.7\""), qmipclient_invalid_protocol},
        {"no remote_ip", answer("", " remote_port=\"1\""), qmipclient_invalid_protocol},
        {"an address that is not one", answer("", " remote_ip=\"x\" remote_port=\"1\""),
         qmipclient_invalid_protocol},
        {"no announce", qmip_sealed("<R><QMIP><Response result=\"OK\"/></QMIP></R>"), qmipclient_invalid_protocol},
        {"PROTOCOL_ERROR", answer(" result=\"PROTOCOL_ERROR\"", ""), qmipclient_invalid_protocol},
        {"BUSY", answer(" result=\"BUSY\" result_message=\"later\"", ""), qmipclient_server_exception},
        {"another key", std::string(kGoodAnswer.rbegin(), kGoodAnswer.rend()), qmipclient_invalid_protocol},
        {"no Response", qmip_sealed("<R><QMIP/></R>"), qmipclient_invalid_protocol},
        // Refused by the RPC layer before it is read: a failed call.
        {"an answer over 1 MiB", std::string(qmip_max_reply_size + 1, 'x'), qmipclient_connect_failed},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // One handler serves all rows, so each row also shows that a failed detection leaves the
        // detector able to announce again. Clearing makes the wait below count this row's report
        // alone.
        handler->results.clear();
        ScriptedRpcServer helper([&](int fd, const rpc_request_t& request) {
            send_all(fd, reply_frame(request.session, r.reply));
            read_all(fd);
        });
        set_server_list({"127.0.0.1:" + std::to_string(helper.port())});
        handler->detector().announce(listen_port);
        ASSERT_TRUE(wait_for_results(1));
        EXPECT_EQ(make_qmipclient_error(static_cast<qmipclient_error_enum>(r.error)), last().error);
        // Gives a second, unwanted report the time to arrive before the count is checked.
        stack.pump_for(std::chrono::milliseconds(20));
        EXPECT_EQ(1u, handler->results.size());
        // The script must have ended before the next row replaces the helper and moves on to
        // another reply.
        ASSERT_TRUE(stack.pump_until([&] { return helper.finished(); }));
    }

    // Nothing listening, and no server at all: connect failures.
    set_server_list({"127.0.0.1:" + std::to_string(unused_port())});
    handler->results.clear();
    handler->detector().announce(listen_port);
    ASSERT_TRUE(wait_for_results(1));
    EXPECT_EQ("qmip connect failed", last().error.message());
    set_server_list({});
    handler->detector().announce(listen_port);
    // The results were not cleared after the previous failure, so this call's report is the
    // second.
    ASSERT_TRUE(wait_for_results(2));
    EXPECT_EQ(make_qmipclient_error(qmipclient_connect_failed), last().error);
    // The value 9 has no text of its own and gets the fallback message.
    EXPECT_EQ("qmip unknown error", make_qmipclient_error(static_cast<qmipclient_error_enum>(9)).message());
}

TEST_F(IpHelper, OnlyTheProbeIsTakenFromTheUdpSocketAndOnlyWhileTheClientExists) {
    ASSERT_TRUE(listening);
    TestUdpSocket peer;
    // Differs from the probe in its first byte only, so the length is right and the content is
    // not.
    const std::string other = "\x01" + kProbe.substr(1);
    // One byte short, one byte wrong, then the real probe. The order matters, as the offers are
    // compared by position below.
    for (const std::string& d : {kProbe.substr(0, 7), other, kProbe}) ASSERT_TRUE(peer.send_to(udp_port, d));
    // The two that are not probes reach the next receiver on the core's thread.
    ASSERT_TRUE(stack.pump_until(
        [&] { return UdpOfferLog::get().count() == 2 && handler->get_result().udp_reachable; }));
    const auto offers = UdpOfferLog::get().offers();
    EXPECT_EQ(kProbe.substr(0, 7), offers[0].payload);
    EXPECT_EQ(other, offers[1].payload);
    // Idle: the probe is remembered, but the owner is not called for it.
    stack.pump_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(handler->results.empty());

    // The handler stays alive while the client goes away. The same eight bytes are now left to the
    // next receiver and become the third entry in the log.
    module.do_uninitialize();
    ASSERT_TRUE(peer.send_to(udp_port, kProbe));
    ASSERT_TRUE(stack.pump_until([&] { return UdpOfferLog::get().count() == 3; }));
    EXPECT_EQ(kProbe, UdpOfferLog::get().offers()[2].payload);
    // Restores the initialised state that the fixture's destructor expects to take down.
    module.do_initialize();
}

// A flood of probe datagrams costs the core's queue one message, not one
// each, and the probe is still heard.
TEST_F(IpHelper, AFloodOfProbesQueuesOneMessage) {
    ASSERT_TRUE(listening);
    TestUdpSocket peer;
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(peer.send_to(udp_port, kProbe));
    // The UDP thread takes them meanwhile; the core's thread does not run.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Core_QMIPClient::QMIPClientImpl* client = Core_QMIPClient::qmip_client();
    ASSERT_NE(client, nullptr);
    // Read before anything is pumped: the 2000 datagrams have left a single message waiting for
    // this thread.
    EXPECT_EQ(client->pending_messages(), 1);
    ASSERT_TRUE(stack.pump_until([&] { return handler->get_result().udp_reachable; }));
    EXPECT_EQ(client->pending_messages(), 0);
}

TEST_F(IpHelper, ReverseRequestsAreTakenByNameOnly) {
    Core_SOAPServer::soap_server_request_t request;
    Core_Common::vector_buffer reply;
    request.name = "Another Protocol";
    // Called directly, without a connection. False leaves the request to other handlers, and the
    // reachable flag must stay untouched.
    EXPECT_FALSE(handler->detector().on_request(request, reply));
    EXPECT_FALSE(handler->get_result().tcp_reachable);
    request.name = "Quillmar IP Helper Protocol";
    Core_Common::buffer_assign_string(request.body, "not a sealed body");
    // The body cannot be opened, yet the request is taken and counts as proof of TCP reachability:
    // the name alone decides.
    EXPECT_TRUE(handler->detector().on_request(request, reply));
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(handler->get_result().tcp_reachable);
}

TEST(IpHelperServers, AnnouncesRotateFromARandomServerAndTakeIdsInTurn) {
    RpcStack stack(false);  // nothing is sent while the wire layer is stopped
    InterfaceQMIPClient module;
    module.do_initialize();
    {
        RecordingQmipHandler handler;
        set_server_list({"127.0.0.1:1001", "127.0.0.1:1002", "127.0.0.1:1003"});
        std::vector<int> ports;
        // Four announces over three servers: the first three must use different ports and the
        // fourth must return to the first.
        for (int i = 0; i < 4; ++i) {
            handler.detector().announce(1);
            ports.push_back(handler.detector().service().record()->m_soap_servlet.at(0).port);
        }
        EXPECT_EQ(3u, std::set<int>(ports.begin(), ports.end()).size());
        EXPECT_EQ(ports[0], ports[3]);
        // If the first announce went to 1002, the offset is 1 and the expected ports are 1002,
        // 1003 and, wrapping round, 1001.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(1001 + (ports[0] - 1001 + i) % 3, ports[static_cast<std::size_t>(i)]);
        // A server text without a port takes the helper's default port.
        set_server_list({"127.0.0.1"});
        handler.detector().announce(1);
        EXPECT_EQ(qmip_default_port, handler.detector().service().record()->m_soap_servlet.at(0).port);
        // Still one entry after five announces: the handler is listed once, not once for each
        // call.
        EXPECT_EQ(1u, qmip_client()->handlers().size());

        // Stopping the module unregisters every handler's detector.
        const auto& list = Core_SOAPServer::soap_server_handlers();
        EXPECT_NE(list.end(), std::find(list.begin(), list.end(), &handler.detector()));
        module.do_start();
        module.do_prepare_stop();
        module.do_stop();
        // The handler object still exists here, so the empty list comes from stopping the module
        // and not from a destructor.
        EXPECT_TRUE(qmip_client()->handlers().empty());
        EXPECT_EQ(list.end(), std::find(list.begin(), list.end(), &handler.detector()));
    }
    module.do_uninitialize();
    EXPECT_EQ(nullptr, qmip_client());
}

}  // namespace
