// TCP connections, listeners and the socket pool, on real sockets on
// 127.0.0.1 with a stand-in for the layer above.
#include "core/network/dns_resolver.h"
#include "core/network/interface_socket.h"
#include "core/network/interface_socket_func_template.h"
#include "core/network/proxy_settings.h"
#include "core/network/socket_pool.h"
#include "core/network/socket_thread.h"
#include "platform/host_lookup.h"
#include "tests/core/network/fake_socket_wire.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/own_hosts_file.h"
#include "tests/core/network/scripted_proxy.h"
#include "tests/core/network/udp_stack.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_dns_server.h"
#include "tests/support/wait_until.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Core_Socket::link_handle_t;
using Core_Socket::socket_id_t;

using namespace qv_test;  // the loopback socket helpers

std::uint8_t on_socket_thread(std::function<void()> f) {
    return Core_Socket::socket_job_wait([f] {
        f();
        return std::uint8_t{1};
    });
}

class SocketLayer : public ::testing::Test {
protected:
    void SetUp() override {
        Core_Socket::set_default_idle_timeout(60);
        Core_Socket::set_socket_callback(&wire);
        Core_Socket::InterfaceSocket::set_instance(&module);
        module.do_initialize();
        // Loopback answers of the system are asked again of a name server on
        // 127.0.0.1.
        dns.set_answer("localhost", {0, {{1, "127.0.0.1"}}});
        module.dns_resolver()->set_server("127.0.0.1", dns.port());
        module.dns_resolver()->set_query_options({1, 1});
        module.do_start();
    }
    void TearDown() override {
        module.do_prepare_stop();
        module.do_stop();
        module.do_uninitialize();
        Core_Socket::InterfaceSocket::set_instance(nullptr);
        Core_Socket::set_socket_callback(nullptr);
        Core_Socket::set_proxy_settings(Core_Socket::proxy_settings{});
    }

    socket_id_t connect(link_handle_t link, const std::string& host, std::uint16_t port, bool proxy = false) {
        socket_id_t id = 0;
        func.tcp_connect(link, id, host, port, proxy);
        EXPECT_NE(id, 0u);
        return id;
    }
    // Lets the socket thread finish what is queued, the tick due now
    // included (see the socket thread's own tests).
    static void settle() {
        auto nop = [] { return std::uint8_t{0}; };
        for (int i = 0; i < 3; ++i) Core_Socket::socket_job_wait(nop);
    }
    bool closed(link_handle_t link) {
        return qv_test::wait_until([&] { return wire.get(link).closed; });
    }
    static std::size_t pool_size() { return Core_Socket::SocketPool::instance()->size(); }

    qv_test::FakeSocketWire wire;
    qv_test::FakeDnsServer dns;
    Core_Socket::InterfaceSocket module;
    Core_Wire::InterfaceSocketFuncTemplate<Core_Socket::InterfaceSocket> func;
};

// Time-outs and retries on a clock the test moves.
class SocketLayerFakeClock : public SocketLayer {
protected:
    void advance(std::uint32_t ms) {
        clock.advance(ms);
        settle();
    }
    qv_test::FakeClock clock;
};

TEST_F(SocketLayer, OutgoingConnectionCarriesDataBothWaysIntactAndReportsThePeerClose) {
    TestListener listener;
    const socket_id_t id = connect(1, "127.0.0.1", listener.port);
    fd_guard server(listener.accept_one());
    ASSERT_GE(server.fd, 0);
    ASSERT_TRUE(qv_test::wait_until([&] { return wire.get(1).connected; }));
    const auto link = wire.get(1);
    EXPECT_EQ(link.socket, id);
    EXPECT_EQ(link.peer_ip, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(link.local_ip, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(link.peer_port, listener.port);
    EXPECT_EQ(link.local_port, port_of(server.fd, true));

    // More than the socket buffers hold: sends block and resume on the write
    // notification, and every partial send is counted exactly.
    const std::string out = pattern(16 << 20, 1);
    on_socket_thread([&] { wire.queue_send(1, out); });
    func.tcp_start(1, id);
    ASSERT_TRUE(qv_test::wait_until([&] { return wire.get(1).sent > 0; }));
    std::this_thread::sleep_for(50ms);  // let the sender run into a full buffer
    const std::string arrived = read_all(server.fd, out.size());
    EXPECT_EQ(arrived.size(), out.size());
    EXPECT_TRUE(arrived == out);
    EXPECT_TRUE(qv_test::wait_until([&] { return wire.get(1).sent == out.size(); }));
    EXPECT_GT(wire.blocked_sends.load(), 0);  // the pump did wait for room

    const std::string back = pattern(3 << 20, 2);
    ASSERT_TRUE(send_all(server.fd, back));
    server.reset();
    ASSERT_TRUE(closed(1));
    const auto done = wire.get(1);
    EXPECT_EQ(done.close_error, 0);
    EXPECT_EQ(done.closes, 1);
    EXPECT_TRUE(done.received == back);
    EXPECT_EQ(done.received_at_close, back.size());
    EXPECT_TRUE(qv_test::wait_until([] { return pool_size() == 0; }));
}

TEST_F(SocketLayer, ConnectFailuresAreReportedAsClosesWithTheirError) {
    struct row {
        const char* host;
        std::uint16_t port;
        int error;
    };
    const row rows[] = {
        {"127.0.0.1", unused_port(), ECONNREFUSED},
        {"", 80, platform::host_not_found_error},  // a name nobody can resolve
    };
    link_handle_t link = 10;
    for (const row& r : rows) {
        connect(link, r.host, r.port);
        ASSERT_TRUE(closed(link)) << r.host;
        EXPECT_EQ(wire.get(link).close_error, r.error) << r.host;
        EXPECT_FALSE(wire.get(link).connected) << r.host;
        ++link;
    }
    EXPECT_TRUE(qv_test::wait_until([] { return pool_size() == 0; }));
}

TEST_F(SocketLayer, AResetConnectionIsReportedWithItsErrorAlsoWhileSending) {
    TestListener listener;
    const socket_id_t id = connect(1, "127.0.0.1", listener.port);
    fd_guard server(listener.accept_one());
    ASSERT_TRUE(qv_test::wait_until([&] { return wire.get(1).connected; }));
    linger hard{1, 0};  // closing sends a reset
    ::setsockopt(server.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    server.reset();
    on_socket_thread([&] { wire.queue_send(1, pattern(1 << 20, 5)); });
    func.tcp_start(1, id);
    ASSERT_TRUE(closed(1));
    const int error = wire.get(1).close_error;
    EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << error;
    EXPECT_EQ(wire.get(1).closes, 1);
    EXPECT_TRUE(qv_test::wait_until([] { return pool_size() == 0; }));
}

TEST_F(SocketLayer, NamesAreResolvedAndLoopbackAnswersAskedAgainOfTheNameServer) {
    with_hosts_file(redirecting_hosts, [this] {
        TestListener listener;
        dns.set_answer("tracker.example", {0, {{1, "127.0.0.1"}}});
        connect(1, "tracker.example", listener.port);
        fd_guard server(listener.accept_one());
        ASSERT_GE(server.fd, 0);
        ASSERT_TRUE(qv_test::wait_until([&] { return wire.get(1).connected; }));
        EXPECT_EQ(dns.asked(), std::vector<std::string>{"tracker.example"});

        // This machine by definition, never asked again; nor are numeric
        // texts in any form, which are addresses.
        link_handle_t link = 2;
        for (const char* own : {"localhost", "web.localhost", "LocalHost", "127.1"}) {
            SCOPED_TRACE(own);
            connect(link, own, listener.port);
            fd_guard accepted(listener.accept_one());
            EXPECT_GE(accepted.fd, 0);
            EXPECT_TRUE(qv_test::wait_until([&] { return wire.get(link).connected; }));
            ++link;
        }
        EXPECT_EQ(dns.asked().size(), 1u);

        // The name server does not know the name, or does not answer in
        // time: the system's answer stands.
        dns.set_answer("tracker.example", {3, {}});
        for (bool silent : {false, true}) {
            SCOPED_TRACE(silent);
            if (silent) dns.hold();
            connect(link, "tracker.example", listener.port);
            fd_guard accepted(listener.accept_one());
            EXPECT_GE(accepted.fd, 0);
            EXPECT_TRUE(qv_test::wait_until([&] { return wire.get(link).connected; }));
            EXPECT_EQ(wire.get(link).closes, 0);
            ++link;
        }
        dns.release();
        EXPECT_EQ(dns.asked().size(), 3u);
    });
}

TEST_F(SocketLayer, ClosingDuringALookupDropsItsAnswerAndTheNextSocketIsNotConfused) {
    with_hosts_file(redirecting_hosts, [this] {
        TestListener listener;
        dns.hold();
        const socket_id_t first = connect(1, "tracker.example", listener.port);
        ASSERT_TRUE(qv_test::wait_until([&] { return dns.asked().size() == 1; }));
        func.tcp_close(1, first, false);
        ASSERT_TRUE(closed(1));
        EXPECT_EQ(wire.get(1).close_error, 0);
        // A new connection, likely on the same descriptor number, to an address.
        connect(2, "127.0.0.1", listener.port);
        fd_guard server(listener.accept_one());
        ASSERT_TRUE(qv_test::wait_until([&] { return wire.get(2).connected; }));
        dns.release();
        EXPECT_TRUE(qv_test::wait_until([&] { return module.dns_resolver()->pending_requests() == 0; }));
        settle();
        const auto one = wire.get(1);
        EXPECT_EQ(one.closes, 1);
        EXPECT_FALSE(one.connected);
        EXPECT_EQ(wire.get(2).closes, 0);
        // Only the one connection reached the listener.
        pollfd p{listener.fd.fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 100), 0);
    });
}

TEST_F(SocketLayer, IncomingConnectionsAreOfferedToTheLayerAboveWhichMayRefuseThem) {
    const std::uint16_t port = unused_port();
    ASSERT_TRUE(Core_Socket::open_tcp_listeners({port}));
    EXPECT_EQ(Core_Socket::get_listen_port(), port);

    wire.accepting = true;
    fd_guard client(connect_to(port));
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(qv_test::wait_until([&] { return wire.link_count() == 1; }));
    const auto accepted = wire.get(1000);
    EXPECT_TRUE(accepted.accepted);
    EXPECT_EQ(accepted.peer_address, "127.0.0.1");
    EXPECT_EQ(accepted.peer_port, port_of(client.fd));
    EXPECT_EQ(accepted.local_port, port);
    ASSERT_TRUE(send_all(client.fd, "hello"));
    ASSERT_TRUE(qv_test::wait_until([&] { return wire.get(1000).received == "hello"; }));
    on_socket_thread([&] { wire.queue_send(1000, "world"); });
    func.tcp_start(1000, accepted.socket);
    EXPECT_EQ(read_all(client.fd, 5), "world");
    client.reset();
    ASSERT_TRUE(closed(1000));
    EXPECT_EQ(wire.get(1000).close_error, 0);

    // Refused: the other side sees the end of the stream; nothing is kept.
    wire.accepting = false;
    fd_guard refused(connect_to(port));
    ASSERT_GE(refused.fd, 0);
    EXPECT_EQ(read_all(refused.fd), "");
    EXPECT_TRUE(qv_test::wait_until([] { return pool_size() == 0; }));
    EXPECT_EQ(wire.link_count(), 1u);
}

// Run in a child process of its own (the descriptor limit is the process's):
// a connection waits while the process has no descriptor left, the socket
// thread does not spin on it, and once descriptors are free again the
// listener, still open, takes the connection.
TEST_F(SocketLayer, AcceptingWithoutFreeDescriptorsBacksOffAndKeepsTheListener) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [this] {
        const auto fail = [](const std::string& why) {
            std::fprintf(stderr, "%s\n", why.c_str());
            std::_Exit(1);
        };
        const std::uint16_t port = unused_port();
        if (!Core_Socket::open_tcp_listeners({port})) fail("no listener");
        // One connection refused and one taken while descriptors are plenty.
        // This also lets the sanitizer's type checks see every class on the
        // accept path: they read memory through a pipe, which they cannot
        // open once no descriptor is left.
        wire.accepting = false;
        fd_guard refused(connect_to(port));
        if (read_all(refused.fd) != "") fail("a refused connection carried data");
        if (!qv_test::wait_until([] { return pool_size() == 0; })) fail("the refused connection stayed");
        wire.accepting = true;
        fd_guard first(connect_to(port));
        if (!qv_test::wait_until([&] { return wire.link_count() == 1; })) fail("the listener accepts nothing");
        // Made now, connected once the process has no descriptor left.
        fd_guard client(::socket(AF_INET, SOCK_STREAM, 0));
        if (client.fd < 0) fail("no client");
        // Every descriptor number below the limit in use: accept has none.
        rlimit original{};
        ::getrlimit(RLIMIT_NOFILE, &original);
        std::vector<int> fillers;
        for (;;) {
            const int d = ::dup(client.fd);
            if (d < 0) fail("dup failed");
            fillers.push_back(d);
            if (d > 0 && ::fcntl(d - 1, F_GETFD) >= 0 && d + 1 > 64) {
                bool dense = true;
                for (int k = 0; k < d && dense; ++k) dense = ::fcntl(k, F_GETFD) >= 0;
                if (dense) break;
            }
        }
        rlimit lowered = original;
        lowered.rlim_cur = static_cast<rlim_t>(fillers.back() + 1);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) fail("setrlimit failed");
        const sockaddr_in to = loopback(port);
        if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fail("no connection");
        const auto cpu_seconds = [] {
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        };
        const double before = cpu_seconds();
        std::this_thread::sleep_for(1500ms);
        const double spent = cpu_seconds() - before;
        if (spent > 0.4) fail("the socket thread spun: " + std::to_string(spent) + " s of CPU in 1.5 s");
        if (wire.link_count() != 1) fail("accepted without a descriptor");
        ::setrlimit(RLIMIT_NOFILE, &original);
        for (int d : fillers) ::close(d);
        if (!qv_test::wait_until([&] { return wire.link_count() == 2; })) fail("the listener never accepted again");
        if (Core_Socket::get_listen_port() != port) fail("the listener closed");
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SocketLayer, ListenerCallsOpenCloseAndReportTheirPorts) {
    const std::uint16_t p1 = unused_port(), p2 = unused_port(), p3 = unused_port();
    ASSERT_NE(p1, p2);
    EXPECT_FALSE(Core_Socket::open_tcp_listeners({}));
    EXPECT_FALSE(Core_Socket::open_tcp_listeners({p1, p2, p3}));
    EXPECT_EQ(Core_Socket::get_listen_port(), 0);

    // Two equal ports: only the primary.
    EXPECT_TRUE(Core_Socket::open_tcp_listeners({p1, p1}));
    EXPECT_EQ(Core_Socket::get_listen_port(), p1);
    EXPECT_FALSE(Core_Socket::is_tcp_port_free(p1));
    // Port 0 closes the primary; only the secondary listens.
    EXPECT_TRUE(Core_Socket::open_tcp_listeners({0, p2}));
    EXPECT_EQ(Core_Socket::get_listen_port(), p2);
    // Re-opening on another port: the old one is closed before the call
    // returns, the new one accepts.
    EXPECT_TRUE(Core_Socket::open_tcp_listeners({p3}));
    EXPECT_EQ(Core_Socket::get_listen_port(), p3);
    EXPECT_TRUE(Core_Socket::open_tcp_listeners({p1}));
    EXPECT_EQ(connect_to(p3), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    fd_guard in(connect_to(p1));
    EXPECT_GE(in.fd, 0);

    // The configured port.
    Core_Socket::set_configured_listen_port(p3);
    EXPECT_TRUE(Core_Socket::open_tcp_listener());
    EXPECT_EQ(Core_Socket::get_listen_port(), p3);
    Core_Socket::set_configured_listen_port(0);

    // A port another socket holds cannot be opened; the listener stays closed.
    TestListener busy;
    EXPECT_FALSE(Core_Socket::open_tcp_listeners({busy.port}));
    EXPECT_EQ(Core_Socket::get_listen_port(), p2);  // the secondary still listens

    Core_Socket::close_tcp_listeners();
    EXPECT_EQ(Core_Socket::get_listen_port(), 0);
    EXPECT_EQ(connect_to(p2), -1);

    // A port whose closed connections linger in TIME_WAIT opens again.
    wire.accepting = true;
    ASSERT_TRUE(Core_Socket::open_tcp_listeners({p1}));
    fd_guard client(connect_to(p1));
    ASSERT_TRUE(qv_test::wait_until([&] { return wire.link_count() == 1; }));
    const auto accepted = wire.get(1000);
    func.tcp_close(1000, accepted.socket, false);  // this side closes first
    EXPECT_EQ(read_all(client.fd), "");
    client.reset();
    Core_Socket::close_tcp_listeners();
    EXPECT_TRUE(Core_Socket::open_tcp_listeners({p1}));
    EXPECT_EQ(Core_Socket::get_listen_port(), p1);
}

// The reopening for a thread that must not wait: one job queued behind
// those already queued, so it and the waiting calls run in the order made,
// which reports on the socket thread whether the UDP socket opened.
TEST_F(SocketLayer, ReopeningWithoutWaitingRunsInTheOrderOfTheCalls) {
    struct answer_t {
        bool udp_open = false;
        std::uint16_t tcp_port = 0;
        std::uint16_t udp_port = 0;
        bool on_socket_thread = false;
    };
    std::mutex lock;
    std::vector<answer_t> answers;
    auto record = [&](bool udp_open) {
        std::lock_guard<std::mutex> guard(lock);
        answers.push_back(
            {udp_open, Core_Socket::get_listen_port(), Core_Socket::get_udp_port(), Core_Socket::on_socket_thread()});
    };
    auto answered = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return answers;
    };

    const std::uint16_t p1 = unused_port(), p2 = unused_port();
    ASSERT_NE(p1, p2);
    // The TCP port is the one configured at the call.
    Core_Socket::set_configured_listen_port(p1);
    Core_Socket::reopen_listeners(p1, record);
    Core_Socket::set_configured_listen_port(p2);
    // A close made after it runs after it: the reopening has answered.
    Core_Socket::close_tcp_listeners();
    ASSERT_EQ(answered().size(), 1u);
    EXPECT_TRUE(answered()[0].udp_open);
    EXPECT_EQ(answered()[0].tcp_port, p1);
    EXPECT_EQ(answered()[0].udp_port, p1);
    EXPECT_TRUE(answered()[0].on_socket_thread);
    EXPECT_EQ(Core_Socket::get_listen_port(), 0);
    EXPECT_EQ(Core_Socket::get_udp_port(), p1);

    // Two in a row, the second on a UDP port another socket holds: both
    // close what is open first, and the second's TCP listener opens alone.
    TestUdpSocket squatter;
    ASSERT_NE(squatter.port, 0);
    Core_Socket::reopen_listeners(p2, record);
    Core_Socket::reopen_listeners(squatter.port, record);
    settle();
    ASSERT_EQ(answered().size(), 3u);
    EXPECT_TRUE(answered()[1].udp_open);
    EXPECT_EQ(answered()[1].udp_port, p2);
    EXPECT_FALSE(answered()[2].udp_open);
    EXPECT_EQ(answered()[2].tcp_port, p2);
    EXPECT_EQ(answered()[2].udp_port, 0);
    EXPECT_EQ(TestUdpSocket(p2).port, p2);  // the earlier UDP port was given up
    Core_Socket::set_configured_listen_port(0);
}

// A reopening still queued when the module deletes its sockets opens
// nothing and answers nothing; one queued once the socket thread is gone is
// dropped.
TEST_F(SocketLayer, AReopeningQueuedAtTheEndOpensAndAnswersNothing) {
    std::atomic<int> answers{0};
    module.do_prepare_stop();
    module.do_stop();
    // The socket thread is held while the reopening and the deletion queue
    // up behind it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    Core_Socket::socket_post_job([released, &holding] {
        holding = true;
        released.wait();
    });
    ASSERT_TRUE(qv_test::wait_until([&] { return holding.load(); }));
    const std::uint16_t port = unused_port();
    Core_Socket::set_configured_listen_port(port);
    Core_Socket::reopen_listeners(port, [&answers](bool) { ++answers; });
    std::thread releaser([&release] {
        // Released once the deletion waits behind the reopening (or soon
        // after: the order of the queue is what matters).
        std::this_thread::sleep_for(50ms);
        release.set_value();
    });
    module.do_uninitialize();
    releaser.join();
    EXPECT_EQ(answers.load(), 0);
    EXPECT_TRUE(Core_Socket::is_tcp_port_free(port));
    EXPECT_EQ(TestUdpSocket(port).port, port);
    Core_Socket::reopen_listeners(port, [&answers](bool) { ++answers; });
    EXPECT_EQ(answers.load(), 0);
    Core_Socket::set_configured_listen_port(0);
}

TEST_F(SocketLayer, SocketsClosedInsideTheirOwnCallbacksOrAfterwardsAreNeverTouchedAgain) {
    TestListener listener;
    // Closed from inside the read callback: the read must not go on with a
    // freed socket.
    const socket_id_t id = connect(1, "127.0.0.1", listener.port);
    fd_guard server(listener.accept_one());
    ASSERT_TRUE(qv_test::wait_until([&] { return wire.get(1).connected; }));
    wire.on_recv_hook = [](socket_id_t socket, link_handle_t) {
        // Only the pool holds the peer, as when the layer above closes it.
        Core_Socket::SocketPeer* peer = Core_Socket::SocketPool::instance()->find(socket).get();
        if (peer) peer->close_with_error(0);
    };
    ASSERT_TRUE(send_all(server.fd, "x"));
    ASSERT_TRUE(closed(1));
    EXPECT_EQ(wire.get(1).closes, 1);
    EXPECT_EQ(read_all(server.fd), "");
    wire.on_recv_hook = nullptr;
    EXPECT_TRUE(qv_test::wait_until([] { return pool_size() == 0; }));

    // Calls with the id of a socket that is gone do nothing.
    func.tcp_start(1, id);
    func.tcp_set_timeout(1, id, 5);
    func.tcp_set_buffers(1, id, 1, 1);
    func.tcp_close(1, id, true);
    func.tcp_close(1, id, false);
    settle();
    EXPECT_EQ(wire.get(1).closes, 1);

    // Closed while its send job is still queued: the job keeps it alive and
    // finds it without a link.
    const socket_id_t second = connect(2, "127.0.0.1", listener.port);
    fd_guard server2(listener.accept_one());
    ASSERT_TRUE(qv_test::wait_until([&] { return wire.get(2).connected; }));
    on_socket_thread([&] { wire.queue_send(2, pattern(1 << 20, 3)); });
    func.tcp_start(2, second);
    func.tcp_close(2, second, false);
    ASSERT_TRUE(closed(2));
    settle();
    EXPECT_EQ(wire.get(2).closes, 1);
    EXPECT_TRUE(qv_test::wait_until([] { return pool_size() == 0; }));
}

TEST_F(SocketLayer, BufferSizesAreSetOnlyWhenGivenAndConnectsRetryBriefly) {
    TestListener listener;
    const socket_id_t id = connect(1, "127.0.0.1", listener.port);
    fd_guard server(listener.accept_one());
    ASSERT_TRUE(qv_test::wait_until([&] { return wire.get(1).connected; }));
    auto sizes = [id] {
        std::pair<int, int> out;
        on_socket_thread([&] {
            const int fd = Core_Socket::SocketPool::instance()->find(id)->handle();
            socklen_t len = sizeof out.first;
            ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &out.first, &len);
            len = sizeof out.second;
            ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &out.second, &len);
        });
        return out;
    };
    const auto before = sizes();
    func.tcp_set_buffers(1, id, 0, 8192);
    const auto after = sizes();
    EXPECT_EQ(after.first, before.first);
    EXPECT_NE(after.second, before.second);
    func.tcp_set_buffers(1, id, 16384, 0);
    const auto last = sizes();
    EXPECT_NE(last.first, before.first);
    EXPECT_EQ(last.second, after.second);

    // An unanswered connect gives up after a few tries, not minutes.
    int tries = 0;
    on_socket_thread([&] {
        socklen_t len = sizeof tries;
        ::getsockopt(Core_Socket::SocketPool::instance()->find(id)->handle(), IPPROTO_TCP, TCP_SYNCNT, &tries, &len);
    });
    EXPECT_EQ(tries, 3);
}

TEST_F(SocketLayer, PrepareStopClosesEveryConnectionAndTheListeners) {
    TestListener listener;
    connect(1, "127.0.0.1", listener.port);
    connect(2, "127.0.0.1", listener.port);
    fd_guard s1(listener.accept_one()), s2(listener.accept_one());
    const std::uint16_t port = unused_port();
    ASSERT_TRUE(Core_Socket::open_tcp_listeners({port}));
    wire.accepting = true;
    fd_guard client(connect_to(port));
    ASSERT_TRUE(qv_test::wait_until(
        [&] { return wire.get(1).connected && wire.get(2).connected && wire.get(1000).accepted; }));

    std::ostringstream status;
    module.dump_status(status);
    const auto figures = Core_Socket::SocketPeer::pool().get_status();
    EXPECT_EQ(figures.live_count, 3u);
    const std::uint64_t capacity = std::uint64_t{figures.block_count} * figures.items_per_block;
    EXPECT_EQ(status.str(), "=== Socket Layer (MFC TCP) ===\nSocketPeer objects = 3, capacity = " +
                                std::to_string(capacity) + ", mem = " +
                                std::to_string(capacity * figures.object_size / 1024) +
                                "KB\n=== Socket Layer (MFC UDP) ===\n(none)\n");

    module.do_prepare_stop();
    for (link_handle_t link : {link_handle_t{1}, link_handle_t{2}, link_handle_t{1000}}) {
        const auto l = wire.get(link);  // reported before prepare_stop returned
        EXPECT_TRUE(l.closed) << link;
        EXPECT_EQ(l.close_error, 0) << link;
    }
    EXPECT_EQ(Core_Socket::get_listen_port(), 0);
    EXPECT_EQ(pool_size(), 0u);
    EXPECT_EQ(read_all(client.fd), "");
}

TEST_F(SocketLayer, ConnectionsThatMayUseTheProxyGoThroughItBothWaysAndCloseGracefully) {
    // The proxy grants a connection to 127.0.0.1:4242 and then plays the
    // target: it echoes until the client ends its side.
    const std::string greeting("\x05\x01\x00", 3);
    const std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01\x10\x92", 10);
    const std::string granted("\x05\x00\x00\x01\x0a\x00\x00\x07\x30\x39", 10);
    qv_test::ScriptedProxy proxy({{greeting, {std::string("\x05\x00", 2)}}, {request, {granted}}},
                                 qv_test::proxy_end_enum::echo);
    Core_Socket::proxy_settings settings;
    settings.type = Core_Socket::proxy_settings_socks5;
    settings.host = "127.0.0.1";
    settings.port = proxy.port();
    Core_Socket::set_proxy_settings(settings);

    const socket_id_t id = connect(1, "127.0.0.1", 4242, true);
    ASSERT_TRUE(qv_test::wait_until([&] { return wire.get(1).connected; }));
    const auto link = wire.get(1);
    EXPECT_EQ(link.peer_ip, htonl(INADDR_LOOPBACK));  // the target, not the proxy
    EXPECT_EQ(link.peer_port, 4242);
    const std::string out = pattern(1 << 20, 9);
    on_socket_thread([&] { wire.queue_send(1, out); });
    func.tcp_start(1, id);
    ASSERT_TRUE(qv_test::wait_until([&] { return wire.get(1).received.size() >= out.size(); }));
    EXPECT_TRUE(wire.get(1).received == out);
    // The half-close goes through the layer; the proxy then ends the
    // connection, which closes without an error.
    func.tcp_close(1, id, true);
    ASSERT_TRUE(closed(1));
    EXPECT_EQ(wire.get(1).close_error, 0);
    EXPECT_EQ(proxy.mismatch(), "");

    // A connect that does not allow the proxy goes straight to its target.
    TestListener listener;
    connect(2, "127.0.0.1", listener.port, false);
    fd_guard direct(listener.accept_one());
    ASSERT_GE(direct.fd, 0);
    ASSERT_TRUE(qv_test::wait_until([&] { return wire.get(2).connected; }));
    EXPECT_EQ(proxy.connections(), 1);
    EXPECT_TRUE(qv_test::wait_until([] { return pool_size() == 1; }));
}

TEST(SocketFuncTemplate, ConnectionCallsOutsideTheRunningModuleAreFatal) {
    Core_Wire::InterfaceSocketFuncTemplate<Core_Socket::InterfaceSocket> func;
    socket_id_t id = 0;
    ASSERT_EQ(Core_Socket::InterfaceSocket::instance(), nullptr);
    EXPECT_THROW(func.tcp_connect(1, id, "127.0.0.1", 9, false), std::runtime_error);
    Core_Socket::InterfaceSocket module;
    Core_Socket::InterfaceSocket::set_instance(&module);
    module.do_initialize();
    EXPECT_THROW(func.tcp_start(1, 1), std::runtime_error);
    EXPECT_EQ(id, 0u);
    module.do_uninitialize();
    Core_Socket::InterfaceSocket::set_instance(nullptr);
}

TEST_F(SocketLayerFakeClock, AWithheldReceiveQuotaDefersReadingWithoutSpinningUntilItReturns) {
    TestListener listener;
    wire.recv_quota = 0;
    connect(1, "127.0.0.1", listener.port);
    fd_guard server(listener.accept_one());
    ASSERT_TRUE(qv_test::wait_until([&] { return wire.get(1).connected; }));
    const std::string data = pattern(300000, 4);
    ASSERT_TRUE(send_all(server.fd, data));
    server.reset();  // closed while nothing was read
    ASSERT_TRUE(qv_test::wait_until([&] { return wire.recv_quota_asks.load() >= 1; }));
    settle();
    const int asks = wire.recv_quota_asks.load();
    settle();
    settle();
    EXPECT_EQ(wire.recv_quota_asks.load(), asks);  // no new notification, no spin
    EXPECT_EQ(Core_Socket::SocketPool::instance()->size(), 1u);
    // The retry comes within a second, finds no quota and waits again.
    advance(1100);
    EXPECT_TRUE(qv_test::wait_until([&] { return wire.recv_quota_asks.load() == asks + 1; }));
    settle();
    EXPECT_EQ(wire.recv_quota_asks.load(), asks + 1);
    EXPECT_TRUE(wire.get(1).received.empty());

    wire.recv_quota = 0xFFFFFFFFu;
    advance(1100);
    ASSERT_TRUE(closed(1));
    const auto link = wire.get(1);
    EXPECT_EQ(link.close_error, 0);
    EXPECT_TRUE(link.received == data);
    EXPECT_EQ(link.received_at_close, data.size());
}

// The layer above took the data it held back: reading starts again at
// once, without the quota retry's delay.
TEST_F(SocketLayerFakeClock, ResumingReadingReadsAtOnceWithoutWaitingForTheRetry) {
    TestListener listener;
    wire.recv_quota = 0;
    const socket_id_t id = connect(1, "127.0.0.1", listener.port);
    fd_guard server(listener.accept_one());
    ASSERT_TRUE(qv_test::wait_until([&] { return wire.get(1).connected; }));
    const std::string data = pattern(300000, 5);
    ASSERT_TRUE(send_all(server.fd, data));
    ASSERT_TRUE(qv_test::wait_until([&] { return wire.recv_quota_asks.load() >= 1; }));
    settle();
    EXPECT_TRUE(wire.get(1).received.empty());
    wire.recv_quota = 0xFFFFFFFFu;
    func.tcp_resume_reading(1, id);
    EXPECT_TRUE(qv_test::wait_until([&] { return wire.get(1).received == data; }));
}

TEST_F(SocketLayerFakeClock, AWithheldSendQuotaDefersSendingUntilItReturns) {
    TestListener listener;
    wire.send_quota = 0;
    const socket_id_t id = connect(1, "127.0.0.1", listener.port);
    fd_guard server(listener.accept_one());
    ASSERT_TRUE(qv_test::wait_until([&] { return wire.get(1).connected; }));
    on_socket_thread([&] { wire.queue_send(1, "payload"); });
    func.tcp_start(1, id);
    settle();
    EXPECT_EQ(wire.get(1).sent, 0u);
    wire.send_quota = 3;  // a quota bounds each send
    advance(1100);
    EXPECT_EQ(read_all(server.fd, 7), "payload");
    EXPECT_TRUE(qv_test::wait_until([&] { return wire.get(1).sent == 7u; }));
}

TEST_F(SocketLayerFakeClock, IdleConnectionsCloseWithTimedOutUnlessTheTimeOutIsZero) {
    TestListener listener;
    const socket_id_t a = connect(1, "127.0.0.1", listener.port);
    const socket_id_t b = connect(2, "127.0.0.1", listener.port);
    const socket_id_t c = connect(3, "127.0.0.1", listener.port);
    fd_guard sa(listener.accept_one()), sb(listener.accept_one()), sc(listener.accept_one());
    ASSERT_TRUE(qv_test::wait_until(
        [&] { return wire.get(1).connected && wire.get(2).connected && wire.get(3).connected; }));
    func.tcp_set_timeout(1, a, 2);
    func.tcp_set_timeout(2, b, 0);
    // A graceful close towards a side that never closes its own.
    func.tcp_close(3, c, true);
    EXPECT_EQ(read_all(sc.fd), "");
    settle();

    advance(1900);
    EXPECT_FALSE(wire.get(1).closed);
    advance(200);
    ASSERT_TRUE(closed(1));
    EXPECT_EQ(wire.get(1).close_error, ETIMEDOUT);
    EXPECT_FALSE(wire.get(3).closed);

    advance(58000);
    ASSERT_TRUE(closed(3));
    EXPECT_EQ(wire.get(3).close_error, ETIMEDOUT);
    advance(600000);
    EXPECT_FALSE(wire.get(2).closed);
}

}  // namespace
