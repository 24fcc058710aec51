/*
 * Takes a client status module through two lives and checks what its static functions do with and
 * without the record behind them. Setters and get_status go through shared state that exists
 * between do_initialize and do_uninitialize, so each phase repeats calls made in another and
 * compares the results. The address callback is registered apart from the module and outlasts both
 * lives.
 */
#include "core/common/interface_client_status.h"

#include "core/common/ip_address.h"
#include "platform/own_host_address.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace Core_Common;

class counting_callback : public InterfaceClientStatusIPCallback {
public:
    void on_local_ip_changed(const std::uint32_t& ip) override { calls.push_back(ip); }
    std::vector<std::uint32_t> calls;
};

TEST(InterfaceClientStatusModule, OperationsNeedTheRecord) {
    counting_callback callback;
    set_client_status_ip_callback(&callback);
    InterfaceClientStatus module;

    // Five different values, so a field that get_status writes by mistake shows up as a changed
    // number.
    const client_status_snapshot_t untouched{1, 2, 3, 4, 5};
    client_status_snapshot_t out = untouched;
    InterfaceClientStatus::set_local_ip(ip_from_string("192.168.1.2"));
    InterfaceClientStatus::set_ip_from_peer(ip_from_string("84.0.0.1"));
    InterfaceClientStatus::get_status(out);
    EXPECT_EQ(out.local_ip, 1u);
    EXPECT_EQ(out.external_ip, 2u);
    EXPECT_TRUE(callback.calls.empty());

    module.do_initialize();
    ASSERT_NE(InterfaceClientStatus::status(), nullptr);
    InterfaceClientStatus::set_local_ip(ip_from_string("192.168.1.2"));
    InterfaceClientStatus::set_ip_from_upnp(ip_from_string("81.0.0.1"));
    InterfaceClientStatus::set_ip_from_tracker(ip_from_string("82.0.0.1"));
    InterfaceClientStatus::set_tcp_reachable(ip_from_string("83.0.0.1"));
    InterfaceClientStatus::set_external_ip({0, 0, 1});
    InterfaceClientStatus::get_status(out);
    EXPECT_EQ(out.local_ip, ip_from_string("192.168.1.2"));
    EXPECT_EQ(out.external_ip, ip_from_string("82.0.0.1"));
    EXPECT_EQ(out.port, 0);
    EXPECT_EQ(out.reachable, 1);
    EXPECT_EQ(out.flag, 1);
    // Exactly one call: the set_local_ip made before initialisation was not reported, and the
    // external addresses do not go through this callback.
    EXPECT_EQ(callback.calls, std::vector<std::uint32_t>{ip_from_string("192.168.1.2")});
    // Ours: loopback, the local and the external address, and every
    // interface address the system listed when the record was made.
    EXPECT_TRUE(InterfaceClientStatus::is_own_address(ip_from_string("127.0.0.9")));
    EXPECT_TRUE(InterfaceClientStatus::is_own_address(ip_from_string("192.168.1.2")));
    EXPECT_TRUE(InterfaceClientStatus::is_own_address(ip_from_string("82.0.0.1")));
    for (const std::uint32_t ip : platform::own_host_addresses()) EXPECT_TRUE(InterfaceClientStatus::is_own_address(ip));
    EXPECT_FALSE(InterfaceClientStatus::is_own_address(ip_from_string("192.0.2.77")));
    // Zero is how an address that was never set reads, so it must not match as one of ours.
    EXPECT_FALSE(InterfaceClientStatus::is_own_address(0));

    // A new initialisation starts from zero.
    module.do_start();
    module.do_prepare_stop();
    module.do_stop();
    module.do_uninitialize();
    module.do_initialize();
    InterfaceClientStatus::get_status(out);
    EXPECT_EQ(out.local_ip, 0u);
    EXPECT_EQ(out.external_ip, 0u);
    EXPECT_EQ(out.reachable, 0);

    module.do_uninitialize();
    EXPECT_EQ(InterfaceClientStatus::status(), nullptr);
    // The last read left zeros in out. Put back to 1 to 5, its flag stays 5 only if get_status
    // writes nothing.
    out = untouched;
    InterfaceClientStatus::get_status(out);
    EXPECT_EQ(out.flag, 5);
    // The callback object is local to this test, so the registered pointer has to go before it
    // does.
    set_client_status_ip_callback(nullptr);
}

}  // namespace
