#include "core/network/socket_listen_udp.h"

#include "core/network/interface_socket.h"
#include "core/network/udp_pool.h"
#include "core/network/udp_recv_thread.h"
#include "core/network/udp_send_thread.h"
#include "tests/core/network/udp_stack.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv_test::TestUdpSocket;
using qv_test::UdpOfferLog;
using qv_test::UdpStack;

constexpr std::uint32_t loopback_address = 0x0100007F;  // 127.0.0.1 in network order

// Datagrams from the test's socket, and what the UDP pool sent back to it.
TEST(UDPSocketThreads, DatagramsTravelBothWays) {
    UdpStack udp;
    TestUdpSocket peer;
    const std::uint16_t port = qv_test::unused_udp_port();
    ASSERT_TRUE(Core_Socket::open_udp_listener(port));

    ASSERT_TRUE(peer.send_to(port, "P-source"));
    ASSERT_TRUE(peer.send_to(port, "T-reply"));
    ASSERT_TRUE(udp.stack.pump_until([] { return UdpOfferLog::get().count() == 4; }));
    const std::vector<qv_test::udp_offer_t> offers = UdpOfferLog::get().offers();
    EXPECT_EQ(UdpOfferLog::get().trace(),
              (std::vector<std::string>{"2i:P-source", "2i:T-reply", "3i:T-reply", "1q:T-reply"}));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(offers[i].thread, "UDPRecv") << i;
    EXPECT_EQ(offers[3].thread, Core_Common::thread_helper::current_thread_name());  // the core's thread
    for (const qv_test::udp_offer_t& o : offers) {
        EXPECT_EQ(o.address, loopback_address);
        EXPECT_EQ(o.port, peer.port);
    }

    // Out through the same socket: by address, and by a dotted host text.
    Core_Wire::wire_udp_send(qv_test::make_datagram("by-address", peer.port));
    Core_Wire::wire_udp_send(qv_test::make_datagram("by-text", peer.port, 0, "127.0.0.1"));
    std::uint16_t from = 0;
    EXPECT_EQ(peer.receive(10000, &from), "by-address");
    EXPECT_EQ(from, port);
    EXPECT_EQ(peer.receive(), "by-text");
}

std::atomic<int> g_lookups{0};

bool counting_lookup(const std::string& host, std::uint32_t& address) {
    ++g_lookups;
    if (host != "peer.example") return false;
    address = loopback_address;
    return true;
}

TEST(UDPSocketThreads, DestinationsAreResolvedOnlyWhenNamedAndEmptyOrUnresolvedDatagramsAreDropped) {
    UdpStack udp;
    TestUdpSocket peer;
    g_lookups = 0;
    Core_Socket::set_udp_host_lookup(&counting_lookup);
    ASSERT_TRUE(Core_Socket::open_udp_listener(qv_test::unused_udp_port()));

    struct row_t {
        const char* payload;
        std::uint32_t address;
        const char* host;
    };
    const row_t rows[] = {
        {"address", loopback_address, "ignored.example"},  // the address wins over the text
        {"dotted", 0, "127.0.0.1"},                         // no look-up
        {"", loopback_address, ""},                         // empty: taken, never sent
        {"named", 0, "peer.example"},                       // looked up
        {"unknown", 0, "nowhere.example"},                  // looked up, goes nowhere
        {"no-destination", 0, ""},                          // nothing to send to
        {"end", loopback_address, ""},
    };
    for (const row_t& r : rows) Core_Wire::wire_udp_send(qv_test::make_datagram(r.payload, peer.port, r.address, r.host));

    std::vector<std::string> got;
    while (got.empty() || got.back() != "end") {
        auto d = peer.receive();
        ASSERT_TRUE(d.has_value());
        got.push_back(*d);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"address", "dotted", "named", "end"}));
    EXPECT_EQ(g_lookups.load(), 2);
    EXPECT_EQ(udp.pool().send_size(), 0u);
}

TEST(UDPSocketThreads, SendingIsPacedByTheInterval) {
    UdpStack udp;
    TestUdpSocket peer;
    ASSERT_TRUE(Core_Socket::open_udp_listener(qv_test::unused_udp_port()));

    auto span_of_20 = [&] {
        for (int i = 0; i < 20; ++i) Core_Wire::wire_udp_send(qv_test::make_datagram("d" + std::to_string(i), peer.port));
        std::vector<std::chrono::steady_clock::time_point> at;
        for (int i = 0; i < 20; ++i) {
            auto d = peer.receive();
            EXPECT_EQ(d, "d" + std::to_string(i));
            at.push_back(std::chrono::steady_clock::now());
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(at.back() - at.front()).count();
    };

    Core_Socket::set_udp_send_interval(10);
    // 19 gaps of 10 ms on a millisecond stopwatch: never under 9 ms each
    // (the limit holds; a busy machine only widens them).
    const std::uint64_t paced_before = Core_Socket::udp_paced_sends();
    const auto paced = span_of_20();
    EXPECT_GE(paced, 19 * 9);
    // Queued together, they waited for the interval.
    EXPECT_GT(Core_Socket::udp_paced_sends() - paced_before, 0u);
    // After a quiet spell too: the wait comes before each send, so the first
    // two of a new burst do not leave together.
    // Timed from the sends, not from the first arrival, which a busy machine
    // may see late.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto sent_at = std::chrono::steady_clock::now();
    Core_Wire::wire_udp_send(qv_test::make_datagram("first", peer.port));
    Core_Wire::wire_udp_send(qv_test::make_datagram("second", peer.port));
    EXPECT_EQ(peer.receive(), "first");
    EXPECT_EQ(peer.receive(), "second");
    EXPECT_GE(std::chrono::steady_clock::now() - sent_at, std::chrono::milliseconds(9));
    // Without an interval no datagram waits.
    Core_Socket::set_udp_send_interval(0);
    const std::uint64_t unpaced_before = Core_Socket::udp_paced_sends();
    span_of_20();
    EXPECT_EQ(Core_Socket::udp_paced_sends(), unpaced_before);
}

TEST(UDPSocketThreads, DatagramsLongerThanTheBufferAreDroppedWhole) {
    UdpStack udp;
    TestUdpSocket peer;
    const std::uint16_t port = qv_test::unused_udp_port();
    ASSERT_TRUE(Core_Socket::open_udp_listener(port));
    const std::string longest = "P" + std::string(Core_Socket::udp_receive_buffer_size - 1, 'x');
    ASSERT_TRUE(peer.send_to(port, "P" + std::string(9000, 'y')));
    ASSERT_TRUE(peer.send_to(port, longest));
    ASSERT_TRUE(peer.send_to(port, "P-after"));
    ASSERT_TRUE(qv_test::wait_until([] { return UdpOfferLog::get().count() >= 2; }));
    udp.stack.pump_for(std::chrono::milliseconds(20));
    const std::vector<qv_test::udp_offer_t> offers = UdpOfferLog::get().offers();
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_EQ(offers[0].payload, longest);
    EXPECT_EQ(offers[1].payload, "P-after");
}

TEST(UDPSocketThreads, ClosingWithDatagramsQueuedSendsAtMostOneMoreAndLosesNone) {
    UdpStack udp;
    TestUdpSocket peer;
    Core_Socket::set_udp_send_interval(10);
    ASSERT_TRUE(Core_Socket::open_udp_listener(qv_test::unused_udp_port()));
    for (int i = 0; i < 50; ++i) Core_Wire::wire_udp_send(qv_test::make_datagram("d" + std::to_string(i), peer.port));

    int received = 0;
    for (; received < 3; ++received) ASSERT_EQ(peer.receive(), "d" + std::to_string(received));
    // Whatever the socket already holds was sent before the close.
    while (peer.receive(0)) ++received;
    const auto close_started = std::chrono::steady_clock::now();
    Core_Socket::close_udp_listener();
    const auto close_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - close_started)
            .count();
    int after_close = 0;
    while (peer.receive(100)) ++after_close;
    // Only what the pacing let out while the close job waited its turn on a
    // busy machine, one sent since the drain above, and the one under way.
    EXPECT_LE(after_close, 2 + close_ms / 10);
    // The sending has stopped, and every datagram not sent still waits.
    const std::size_t waiting = udp.pool().send_size();
    EXPECT_FALSE(peer.receive(200));
    EXPECT_EQ(udp.pool().send_size(), waiting);
    EXPECT_EQ(waiting, static_cast<std::size_t>(50 - received - after_close));
    EXPECT_GT(waiting, 0u);
}

TEST(UDPSocketThreads, ReopeningMovesTheSocketAndABusyPortFails) {
    UdpStack udp;
    TestUdpSocket peer;
    const std::uint16_t first = qv_test::unused_udp_port();
    ASSERT_TRUE(Core_Socket::open_udp_listener(first));
    TestUdpSocket squatter;  // holds a port the socket cannot take
    const std::uint16_t second = qv_test::unused_udp_port();
    ASSERT_TRUE(Core_Socket::open_udp_listener(second));

    // The first port was given up (it can be bound again); both threads
    // serve the new one.
    TestUdpSocket on_first(first);
    EXPECT_EQ(on_first.port, first);
    ASSERT_TRUE(peer.send_to(second, "P-new"));
    ASSERT_TRUE(qv_test::wait_until([] { return UdpOfferLog::get().count() == 1; }));
    Core_Wire::wire_udp_send(qv_test::make_datagram("reply", peer.port));
    std::uint16_t from = 0;
    EXPECT_EQ(peer.receive(10000, &from), "reply");
    EXPECT_EQ(from, second);

    // A port in use: false (the old socket is closed), and no send thread
    // serves the queue until a socket opens again.
    EXPECT_FALSE(Core_Socket::open_udp_listener(squatter.port));
    Core_Wire::wire_udp_send(qv_test::make_datagram("waited", peer.port));
    EXPECT_FALSE(peer.receive(100).has_value());
    EXPECT_EQ(udp.pool().send_size(), 1u);
    EXPECT_EQ(TestUdpSocket(second).port, second);
    ASSERT_TRUE(Core_Socket::open_udp_listener(second));
    EXPECT_EQ(peer.receive(), "waited");

    // Port 0 only closes; so does the shutdown.
    EXPECT_TRUE(Core_Socket::open_udp_listener(0));
    EXPECT_EQ(TestUdpSocket(second).port, second);
    ASSERT_TRUE(Core_Socket::open_udp_listener(second));
    udp.stack.shutdown();
    EXPECT_EQ(TestUdpSocket(second).port, second);
}

}  // namespace
