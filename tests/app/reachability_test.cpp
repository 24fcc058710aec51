// The reachability controllers over the running core: the IP helper is a
// server scripted on 127.0.0.1 (or none at all), the port mapping a router
// address where nothing answers; the retry delays run on the fake clock.
#include "app/core_holder.h"
#include "app/ctrl_nat_ip_callback.h"
#include "app/ctrl_qmip_client_callback.h"
#include "app/ctrl_task_manage.h"
#include "core/common/ip_address.h"
#include "core/common/xml_node.h"
#include "core/network/interface_socket.h"
#include "core/network/ip_detector.h"
#include "core/network/qmip_client_impl.h"
#include "core/network/service_body.h"
#include "core/network/soap_frame.h"
#include "core/network/upnp_manage.h"
#include "tests/core/network/rpc_stack.h"
#include "tests/core/network/scripted_rpc_server.h"
#include "tests/support/event_pump.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using namespace qv_test;

std::string sealed(const std::string& xml) {
    Core_Common::xml_node_t root;
    EXPECT_TRUE(root.parse_string(xml));
    Core_Common::vector_buffer body;
    EXPECT_TRUE(Core_SOAPClient::seal_service_body(root, Core_QMIPClient::qmip_key(), body));
    return std::string(body.begin(), body.end());
}

const std::string kAnswer = "<Reply><QMIP><Response result=\"OK\"><announce remote_ip=\"203.0.113.7\" "
                            "remote_port=\"6881\"/></Response></QMIP></Reply>";

// The helper's reverse request to the program's listening port; true once
// its reply came back.
bool send_reverse(std::uint16_t port) {
    fd_guard s(connect_to(port));
    if (s.fd < 0) return false;
    Core_Common::vector_buffer frame;
    const std::string body = sealed("<Quillmar><QMIP><reverse id=\"11\"/></QMIP></Quillmar>");
    Core_SOAPClient::append_soap_request(frame, 1, 65536, Core_QMIPClient::qmip_reverse_servlet, body.data(),
                                         body.size());
    if (!send_all(s.fd, std::string(frame.begin(), frame.end()))) return false;
    std::string reply;
    return read_exactly(s.fd, reply, 20);
}

std::uint32_t address_of(const char* dotted) { return ::inet_addr(dotted); }

// The running core on the fake clock, the program listening on a free port,
// and the local-address watcher with its check controller.
class Reachability : public ::testing::Test {
protected:
    void SetUp() override {
        CoreHolder::create()->create_manager(false);
        port = unused_port();
        Core_Socket::set_configured_listen_port(port);
        ASSERT_TRUE(Core_Socket::open_tcp_listener());
        watcher = CtrlNatIpCallBack::create();
        check = CtrlQMIPClientCallBack::instance();
        ASSERT_NE(check, nullptr);
    }
    void TearDown() override {
        CtrlNatIpCallBack::destroy();
        Core_UPNP::wait_port_mapping_result();
        Core_UPNP::set_gateway_description_url("");
        Core_Socket::close_tcp_listeners();
        Core_Socket::set_configured_listen_port(0);
        CoreHolder::destroy();
    }

    // Pumps the core until the check ended with `state`.
    bool ended_with(int state) {
        return pump_until([&] { return check->state() == state; }, 10000);
    }

    FakeClock clock;
    std::uint16_t port = 0;
    CtrlNatIpCallBack* watcher = nullptr;
    CtrlQMIPClientCallBack* check = nullptr;
};

TEST_F(Reachability, AFailedCheckIsRetriedFiveTimesWithGrowingDelaysUntilTheNextRestart) {
    // Without a helper server every check fails at once.
    Core_QMIPClient::set_server_list({});
    EXPECT_EQ(CtrlQMIPClientCallBack::state_unknown, check->state());
    restart_reachability_check();
    EXPECT_EQ(CtrlQMIPClientCallBack::state_checking, check->state());
    EXPECT_TRUE(check->busy());

    // The failure may end the check within the core tick that started it:
    // each retry shows as the delay growing (or the last timer gone).
    ASSERT_TRUE(ended_with(CtrlQMIPClientCallBack::state_unknown));
    std::vector<int> delays;
    while (check->retry_timer().is_armed() && delays.size() < 8) {
        const int before = check->retry_delay();
        const int delay = check->retry_timer().remaining_seconds();
        delays.push_back(delay);
        clock.advance(static_cast<std::uint32_t>(delay) * 1000 + 1);
        ASSERT_TRUE(pump_until([&] { return check->retry_delay() != before || !check->retry_timer().is_armed(); },
                               10000));
        ASSERT_TRUE(ended_with(CtrlQMIPClientCallBack::state_unknown));
    }
    EXPECT_EQ((std::vector<int>{10, 20, 30, 40, 50}), delays);
    clock.advance(3600 * 1000);
    pump_for(50);
    EXPECT_EQ(CtrlQMIPClientCallBack::state_unknown, check->state());

    // A late second report of the ended check arms nothing.
    check->qmip_callback_finished();
    EXPECT_FALSE(check->retry_timer().is_armed());

    // A restart begins a new series at 10 seconds.
    restart_reachability_check();
    ASSERT_TRUE(ended_with(CtrlQMIPClientCallBack::state_unknown));
    ASSERT_TRUE(check->retry_timer().is_armed());
    EXPECT_EQ(10, check->retry_timer().remaining_seconds());

    // Cancel stops the retries and disables checks until the next restart.
    cancel_reachability_check();
    EXPECT_FALSE(check->retry_timer().is_armed());
    EXPECT_FALSE(check->enabled());
    check->do_connect();
    EXPECT_EQ(CtrlQMIPClientCallBack::state_unknown, check->state());
    restart_reachability_check();
    EXPECT_EQ(CtrlQMIPClientCallBack::state_checking, check->state());
    ASSERT_TRUE(ended_with(CtrlQMIPClientCallBack::state_unknown));
}

TEST_F(Reachability, TheHelpersAnswerShowsReachableOrBlocked) {
    // The helper reaches back to the listening port before it answers.
    {
        std::atomic<bool> reversed{false};
        ScriptedRpcServer helper([&](int fd, const rpc_request_t& request) {
            reversed = send_reverse(port);
            send_all(fd, reply_frame(request.session, sealed(kAnswer)));
            read_all(fd);
        });
        Core_QMIPClient::set_server_list({"127.0.0.1:" + std::to_string(helper.port())});
        restart_reachability_check();
        ASSERT_TRUE(ended_with(CtrlQMIPClientCallBack::state_reachable));
        EXPECT_TRUE(reversed);
        EXPECT_FALSE(check->retry_timer().is_armed());
    }
    // Without the reverse request the check times out after 5 seconds as
    // behind a NAT.
    {
        ScriptedRpcServer helper([&](int fd, const rpc_request_t& request) {
            send_all(fd, reply_frame(request.session, sealed(kAnswer)));
            read_all(fd);
        });
        Core_QMIPClient::set_server_list({"127.0.0.1:" + std::to_string(helper.port())});
        restart_reachability_check();
        EXPECT_EQ(CtrlQMIPClientCallBack::state_checking, check->state());
        // The answer arrives and arms the detector's time-out.
        ASSERT_TRUE(pump_until(
            [&] { return check->get_result().state == Core_QMIPClient::qmip_state_answered; }, 10000));
        EXPECT_EQ(CtrlQMIPClientCallBack::state_checking, check->state());
        clock.advance(5001);
        ASSERT_TRUE(ended_with(CtrlQMIPClientCallBack::state_blocked));
        EXPECT_FALSE(check->retry_timer().is_armed());
        cancel_reachability_check();
    }
}

TEST_F(Reachability, OnlyAChangedUsableLocalAddressWithAChosenPortStartsAPortMappingAndThenACheck) {
    Core_QMIPClient::set_server_list({});
    // A router address where nothing answers: the mapping attempt fails soon.
    Core_UPNP::set_gateway_description_url("http://127.0.0.1:" + std::to_string(unused_port()) + "/rootDesc.xml");
    const Core_UPNP::UPNPManage* upnp = Core_UPNP::UPNPManage::instance();
    ASSERT_NE(upnp, nullptr);
    EXPECT_EQ(Core_Common::client_status_ip_callback(), watcher);

    watcher->on_local_ip_changed(0);
    watcher->on_local_ip_changed(address_of("127.0.0.1"));
    EXPECT_FALSE(watcher->poll_timer().is_armed());
    // No port chosen yet (torrent not opened).
    Core_Socket::set_configured_listen_port(0);
    watcher->on_local_ip_changed(address_of("192.0.2.9"));
    EXPECT_FALSE(watcher->poll_timer().is_armed());
    EXPECT_EQ(L"", upnp->local_address());

    Core_Socket::set_configured_listen_port(port);
    watcher->on_local_ip_changed(address_of("192.0.2.9"));  // the same address again
    EXPECT_FALSE(watcher->poll_timer().is_armed());
    watcher->on_local_ip_changed(address_of("192.0.2.10"));
    EXPECT_EQ(L"192.0.2.10", upnp->local_address());
    EXPECT_EQ(L"QuillmarVuru", upnp->application_name());
    ASSERT_TRUE(watcher->poll_timer().is_armed());

    // Once the attempt is over the check runs again.
    ASSERT_TRUE(pump_until([] { return !Core_UPNP::is_port_mapping_running(); }, 20000));
    clock.advance(501);
    ASSERT_TRUE(pump_until([&] { return !watcher->poll_timer().is_armed(); }, 10000));
    EXPECT_TRUE(check->enabled());
    EXPECT_TRUE(check->busy());
    ASSERT_TRUE(ended_with(CtrlQMIPClientCallBack::state_unknown));
    EXPECT_EQ(10, check->retry_timer().remaining_seconds());
}

TEST_F(Reachability, DeletingTheWatcherLeavesNoCallbackAndNoCheck) {
    CtrlNatIpCallBack::destroy();
    EXPECT_EQ(nullptr, Core_Common::client_status_ip_callback());
    EXPECT_EQ(nullptr, CtrlQMIPClientCallBack::instance());
    restart_reachability_check();  // nothing to run
    cancel_reachability_check();
}

}  // namespace
