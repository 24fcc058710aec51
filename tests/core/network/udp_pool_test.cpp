#include "core/network/udp_pool.h"

#include "core/common/message_sender.h"
#include "core/network/interface_socket.h"
#include "core/network/interface_wire.h"
#include "core/network/wire_protocol_table.h"
#include "tests/core/network/udp_stack.h"
#include "tests/support/fake_clock.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qv_test::UdpOfferLog;
using qv_test::UdpStack;

std::string numbered(const char* prefix, int i) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%05d", prefix, i);
    return text;
}

std::string udp_status_line() {
    std::ostringstream out;
    Core_Wire::InterfaceWire::instance()->dump_status(out);
    const std::string all = out.str();
    const std::size_t at = all.find("UDP queue:");
    return at == std::string::npos ? all : all.substr(at, all.find('\n', at) + 1 - at);
}

TEST(UDPPool, ReceiversAreOfferedInRegistrationOrderAndTheFirstTakerWins) {
    UdpStack udp;
    UdpStack::arrive("P-source");   // taken by receiver 2 on the receiving thread
    UdpStack::arrive("Q-probe");    // declined by 2, taken by 3
    UdpStack::arrive("X-both");     // 2 and 3 would both take it: 2 is first
    UdpStack::arrive("T-tracker");  // no immediate taker: queued for receiver 1
    UdpStack::arrive("Z-nobody");   // nobody takes it anywhere
    const std::vector<std::string> immediate = {"2i:P-source", "2i:Q-probe", "3i:Q-probe", "2i:X-both",
                                                "2i:T-tracker", "3i:T-tracker", "2i:Z-nobody", "3i:Z-nobody"};
    EXPECT_EQ(UdpOfferLog::get().trace(), immediate);
    EXPECT_EQ(udp.pool().recv_size(), 2u);

    ASSERT_TRUE(udp.stack.pump_until([&] { return udp.pool().recv_size() == 0 && UdpOfferLog::get().count() == 10; }));
    std::vector<std::string> all = immediate;
    all.push_back("1q:T-tracker");
    all.push_back("1q:Z-nobody");  // then dropped
    udp.stack.pump_for(std::chrono::milliseconds(20));
    EXPECT_EQ(UdpOfferLog::get().trace(), all);
}

TEST(UDPPool, ADrainHandsTheCoreThreadBackAfter100Milliseconds) {
    qv_test::FakeClock clock;
    UdpStack udp;
    // Every datagram takes 1 ms to handle; the first one also queues other
    // work for the core's thread, which must not wait for the whole burst.
    Core_Common::message_sender other_work;
    std::size_t handled = 0;
    std::size_t handled_when_other_work_ran = 0;
    qv_test::TrackerLikeReceiver::after_offer = [&] {
        clock.advance(1);
        if (++handled == 1) other_work.post([&] { handled_when_other_work_ran = handled; });
    };
    for (int i = 0; i < 1000; ++i) UdpStack::arrive(numbered("T", i));
    ASSERT_TRUE(udp.stack.pump_until([&] { return handled == 1000; }));

    EXPECT_EQ(handled_when_other_work_ran, 101u);  // the first drain stopped once past 100 ms
    std::vector<std::string> queued;
    for (const qv_test::udp_offer_t& o : UdpOfferLog::get().offers())
        if (!o.immediate) queued.push_back(o.payload);
    ASSERT_EQ(queued.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(queued[i], numbered("T", i));
    EXPECT_EQ(udp.pool().recv_size(), 0u);
}

TEST(UDPPool, QueuesAreBoundedKeepTheNewestAndShowInTheStatus) {
    UdpStack udp;
    qv_test::TestUdpSocket peer;
    EXPECT_EQ(udp_status_line(), "UDP queue: send size = 0, recv size = 0\n");

    // Before the socket layer is joined nothing is queued.
    Core_Wire::InterfaceSocketFunc* func = Core_Wire::socket_func();
    Core_Wire::set_socket_func(nullptr);
    Core_Wire::wire_udp_send(qv_test::make_datagram("lost", peer.port));
    EXPECT_EQ(udp.pool().send_size(), 0u);
    Core_Wire::set_socket_func(func);

    // The UDP socket is not open: what is sent waits, the oldest giving way.
    for (int i = 0; i < 1005; ++i) Core_Wire::wire_udp_send(qv_test::make_datagram(numbered("S", i), peer.port));
    for (int i = 0; i < 4106; ++i) UdpStack::arrive(numbered("Z", i));
    EXPECT_EQ(udp.pool().send_size(), Core_Wire::UDPPool::max_send_queue);
    EXPECT_EQ(udp.pool().recv_size(), Core_Wire::UDPPool::max_recv_queue);
    EXPECT_EQ(udp_status_line(), "UDP queue: send size = 1000, recv size = 4096\n");

    ASSERT_TRUE(udp.stack.pump_until([&] { return udp.pool().recv_size() == 0; }));
    const std::vector<qv_test::udp_offer_t> offers = UdpOfferLog::get().offers();
    auto first_queued = std::find_if(offers.begin(), offers.end(), [](const auto& o) { return !o.immediate; });
    ASSERT_NE(first_queued, offers.end());
    EXPECT_EQ(first_queued->payload, numbered("Z", 10));

    // Opening the socket sends what waited, newest 1000 first to last.
    ASSERT_TRUE(Core_Socket::open_udp_listener(qv_test::unused_udp_port()));
    EXPECT_EQ(peer.receive(), numbered("S", 5));
    ASSERT_TRUE(qv_test::wait_until([&] { return udp.pool().send_size() == 0; }));
    EXPECT_EQ(udp_status_line(), "UDP queue: send size = 0, recv size = 0\n");
}

TEST(UDPPool, StoppingTheWireLayerCancelsTheDeliveryAndDatagramsWaitUntilShutdown) {
    UdpStack udp;
    for (int i = 0; i < 5; ++i) UdpStack::arrive(numbered("T", i));
    for (int i = 0; i < 3; ++i) Core_Wire::wire_udp_send(qv_test::make_datagram(numbered("S", i), 9));
    UdpOfferLog::get().clear();

    Core_Wire::InterfaceWire::instance()->do_prepare_stop();
    Core_Wire::InterfaceWire::instance()->do_stop();
    udp.stack.pump_for(std::chrono::milliseconds(50));
    EXPECT_EQ(UdpOfferLog::get().count(), 0u);
    EXPECT_EQ(udp.pool().recv_size(), 5u);
    EXPECT_EQ(udp.pool().send_size(), 3u);

    // The rest of the shutdown releases them with the pool, unoffered.
    udp.stack.shutdown();
    EXPECT_EQ(Core_Wire::UDPPool::instance(), nullptr);
    EXPECT_EQ(UdpOfferLog::get().count(), 0u);
}

}  // namespace
