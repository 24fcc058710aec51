// Wire links over real sockets on 127.0.0.1, with the socket thread, the
// module host's tick on the test thread and fake protocols in the protocol
// table.
#include "core/common/interface_message.h"
#include "core/common/message_queue.h"
#include "core/common/message_sender.h"
#include "core/network/wire_byte_queue.h"
#include "core/network/wire_counters.h"
#include "core/network/wire_link_calls.h"
#include "core/network/wire_link_layer.h"
#include "core/network/socket_thread.h"
#include "platform/message_window.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/wire_stack.h"
#include "tests/support/fake_clock.h"
#include "tests/support/wait_until.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace qv_test;  // the loopback socket helpers
using Core_Wire::wire_protocol_bittorrent_peer;

Core_Wire::wire_connection_count_t counts() {
    Core_Wire::wire_connection_count_t c;
    Core_Wire::get_connection_counts(c);
    return c;
}

bool all_counts_zero() {
    const auto c = counts();
    return c.connected + c.connected_incoming + c.connecting + c.connecting_pending == 0;
}


class WireLinks : public ::testing::Test {
protected:
    // An outgoing link (peer adaptor, which forwards every event) connected
    // to a test listener; returns the test's end.
    int connected(FakeWireConnection& client, TestListener& listener) {
        client.connect(wire_protocol_bittorrent_peer, "127.0.0.1", listener.port);
        const int fd = listener.accept_one();
        EXPECT_TRUE(stack.pump_until([&] { return client.log->has("connected"); }));
        return fd;
    }
    bool pump_until_event(FakeWireConnection& c, const std::string& kind) {
        return stack.pump_until([&] { return c.log->has(kind); });
    }
    // Reads on another thread while the core runs (sending needs the core).
    std::string read_pumping(int fd, std::size_t limit = SIZE_MAX) {
        std::string out;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            out = read_all(fd, limit);
            done = true;
        });
        stack.pump_until([&] { return done.load(); });
        reader.join();
        return out;
    }
    std::size_t count(const FakeWireConnection& c, const std::string& kind) {
        std::size_t n = 0;
        for (const auto& e : c.log->events) n += e.kind == kind;
        return n;
    }

    WireStack stack;
};

TEST_F(WireLinks, AnOutgoingLinkCarriesBytesBothWaysAndHearsThePeerCloseAfterItsBytes) {
    TestListener listener;
    FakeWireConnection client;
    fd_guard server(connected(client, listener));
    ASSERT_GE(server.fd, 0);
    EXPECT_TRUE(counts().connected == 1 && counts().connecting == 0);
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    Core_Wire::get_peer_address(client.link, &client, ip, port);
    EXPECT_EQ(ip, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(port, listener.port);
    EXPECT_FALSE(Core_Wire::is_incoming(client.link, &client));

    const std::size_t sent_before = count(client, "sent");
    client.send("hel", true);  // deferred: goes with the next request
    client.send("lo");
    EXPECT_EQ(read_pumping(server.fd, 5), "hello");
    ASSERT_TRUE(stack.pump_until([&] { return count(client, "sent") > sent_before; }));

    // The peer writes and closes before the core runs: the bytes come first.
    ASSERT_TRUE(send_all(server.fd, "world"));
    server.reset();
    Core_Wire::WireLinkLayer* link = client.link;
    ASSERT_TRUE(wait_until([&] { return link->socket_id() == 0; }));
    ASSERT_TRUE(pump_until_event(client, "close"));
    const auto kinds = client.log->kinds();
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[kinds.size() - 2], "received");
    EXPECT_EQ(kinds.back(), "close");
    EXPECT_EQ(client.log->consumed, "world");
    EXPECT_EQ(client.log->last("close")->error, 0);
    EXPECT_EQ(client.link, nullptr);
    EXPECT_TRUE(all_counts_zero());
}

// Deferred bytes queued after the socket ran dry, while the notice of that
// drain still waits for the core, go out all the same: no later send would
// be asked for them, and the protocol would hear of no drain.
TEST_F(WireLinks, DeferredBytesQueuedWhileTheDrainNoticeWaitsStillGoOut) {
    TestListener listener;
    FakeWireConnection client;
    fd_guard server(connected(client, listener));
    ASSERT_GE(server.fd, 0);
    stack.pump_for(50ms);
    Core_Common::MessageQueue& queue = *Core_Common::InterfaceMessage::queue();
    ASSERT_EQ(queue.size(), 0u);
    // The notice may also run in the tick that hands the send over (the
    // dispatch takes what is posted meanwhile, most often on a loaded
    // machine): then try again.
    bool caught = false;
    for (int attempt = 0; attempt < 500 && !caught; ++attempt) {
        const std::size_t sent_before = count(client, "sent");
        client.send("ab");
        stack.tick();  // hands the send to the socket thread
        ASSERT_EQ(read_all(server.fd, 2), "ab");
        ASSERT_TRUE(wait_until([&] { return queue.size() >= 1 || count(client, "sent") > sent_before; }));
        if (count(client, "sent") > sent_before) continue;
        caught = true;  // the drain notice waits
        client.send("cd", true);
        EXPECT_EQ(read_pumping(server.fd, 2), "cd");
        ASSERT_TRUE(stack.pump_until([&] { return count(client, "sent") > sent_before; }));
    }
    EXPECT_TRUE(caught);
}

TEST_F(WireLinks, AConnectToAClosedPortFailsThenCloses) {
    FakeWireConnection client;
    client.connect(wire_protocol_bittorrent_peer, "127.0.0.1", unused_port());
    ASSERT_TRUE(pump_until_event(client, "close"));
    EXPECT_EQ(client.log->kinds(), (std::vector<std::string>{"connect_failed", "close"}));
    EXPECT_EQ(client.log->last("connect_failed")->error, ECONNREFUSED);
    EXPECT_EQ(client.log->last("close")->error, ECONNREFUSED);
    EXPECT_TRUE(all_counts_zero());
}

TEST_F(WireLinks, IncomingLinksAreClaimedByTheirFirstBytesOnceEnoughHaveArrived) {
    FakeServerModule::accept = [](const std::string& d) {
        return d.size() >= 4 && (d.rfind("GET", 0) == 0 || d.rfind("POST", 0) == 0);
    };
    FakePeerModule::accept = [](const std::string& d) { return d.size() >= 20; };
    struct row {
        std::string first, second;
        bool by_server;
        std::uint32_t fresh;  // of the claimed delivery
    };
    const row rows[] = {
        {"GE", "T /", true, 3},
        {std::string(19, 'p'), "q", false, 1},
    };
    const std::uint16_t listen_port = unused_port();
    ASSERT_TRUE(Core_Socket::open_tcp_listeners({listen_port}));
    for (const row& r : rows) {
        FakeServerModule::incoming.clear();
        FakePeerModule::incoming.clear();
        fd_guard remote(connect_to(listen_port));
        ASSERT_GE(remote.fd, 0);
        ASSERT_TRUE(send_all(remote.fd, r.first));
        // Delivered and offered to every adaptor, claimed by none.
        ASSERT_TRUE(stack.pump_until([&] {
            return Core_Wire::receive_buffer_account().used.load() == static_cast<std::int64_t>(r.first.size());
        }));
        stack.pump_for(20ms);
        EXPECT_TRUE(FakeServerModule::incoming.empty() && FakePeerModule::incoming.empty());
        EXPECT_TRUE(counts().connected == 1 && counts().connected_incoming == 1);

        ASSERT_TRUE(send_all(remote.fd, r.second));
        auto& incoming = r.by_server ? FakeServerModule::incoming : FakePeerModule::incoming;
        ASSERT_TRUE(stack.pump_until([&] { return !incoming.empty() && incoming[0].log->has("received"); }));
        EXPECT_TRUE((r.by_server ? FakePeerModule::incoming : FakeServerModule::incoming).empty());
        const auto& got = incoming[0];
        EXPECT_EQ(got.log->consumed, r.first + r.second);
        EXPECT_EQ(got.log->last("received")->fresh, r.fresh);
        if (!r.by_server) {
            EXPECT_EQ(got.peer_ip, htonl(INADDR_LOOPBACK));
            EXPECT_EQ(got.peer_port, port_of(remote.fd));
            EXPECT_TRUE(Core_Wire::is_incoming(got.object->link, got.object));
        }

        remote.reset();
        ASSERT_TRUE(stack.pump_until([&] { return got.log->has(r.by_server ? "deleted" : "close"); }));
        ASSERT_TRUE(stack.pump_until(all_counts_zero));
    }
}

// Bytes a protocol claimed but made nothing to serve would stay with no one
// until the idle time-out: the link is closed at once.
TEST_F(WireLinks, AClaimedLinkWithoutAProtocolObjectIsClosed) {
    FakeServerModule::accept = [](const std::string&) { return true; };
    FakeServerModule::make_nothing = true;
    const std::uint16_t listen_port = unused_port();
    ASSERT_TRUE(Core_Socket::open_tcp_listeners({listen_port}));
    fd_guard remote(connect_to(listen_port));
    ASSERT_TRUE(send_all(remote.fd, "GET / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(read_pumping(remote.fd), "");  // end of stream
    EXPECT_TRUE(stack.pump_until(all_counts_zero));
}

TEST_F(WireLinks, WhatAProtocolDoesNotConsumeIsOfferedAgain) {
    struct offer_t {
        std::string data;
        std::uint32_t fresh;
    };
    struct row {
        const char* name;
        std::vector<std::string> sends;            // each waits for an offer
        std::vector<std::int32_t> consumption;     // per offer
        std::vector<offer_t> offers;
        std::string consumed;
    };
    const row rows[] = {
        {"nothing consumed: kept for the next delivery",
         {"abc", "def"},
         {0, 6},
         {{"abc", 3}, {"abcdef", 3}},
         "abcdef"},
        {"a part consumed: the rest offered again at once",
         {"abcdef"},
         {2, 3, 1},
         {{"abcdef", 6}, {"cdef", 0}, {"f", 0}},
         "abcdef"},
        {"a part, then nothing: the rest waits",
         {"abcdef", "g"},
         {4, 0, 3},
         {{"abcdef", 6}, {"ef", 0}, {"efg", 1}},
         "abcdefg"},
    };
    for (const row& r : rows) {
        TestListener listener;
        FakeWireConnection client;
        std::size_t next = 0;
        const std::vector<std::int32_t> consumption = r.consumption;
        client.script = [&next, consumption](const std::string&, std::uint32_t, std::uint32_t) {
            return next < consumption.size() ? consumption[next++] : 0;
        };
        fd_guard server(connected(client, listener));
        for (const std::string& bytes : r.sends) {
            const std::size_t before = count(client, "received");
            ASSERT_TRUE(send_all(server.fd, bytes)) << r.name;
            ASSERT_TRUE(stack.pump_until([&] { return count(client, "received") > before; })) << r.name;
        }
        stack.pump_for(10ms);
        std::vector<std::string> offers;
        for (const auto& e : client.log->events)
            if (e.kind == "received") offers.push_back(e.data + "/" + std::to_string(e.fresh));
        std::vector<std::string> expected;
        for (const offer_t& o : r.offers) expected.push_back(o.data + "/" + std::to_string(o.fresh));
        EXPECT_EQ(offers, expected) << r.name;
        EXPECT_EQ(client.log->consumed, r.consumed) << r.name;
        Core_Wire::wire_close(&client, client.link);
    }
}

TEST_F(WireLinks, AProtocolClaimingMoreThanItWasOfferedIsAFatalError) {
    TestListener listener;
    FakeWireConnection client;
    client.script = [](const std::string&, std::uint32_t length, std::uint32_t) {
        return static_cast<std::int32_t>(length + 1);
    };
    fd_guard server(connected(client, listener));
    ASSERT_TRUE(send_all(server.fd, "abc"));
    EXPECT_THROW(stack.pump_until([&] { return client.log->has("received"); }), std::runtime_error);
    Core_Wire::wire_close(&client, client.link);
}

TEST_F(WireLinks, AProtocolEndsItsLinkAtOnceOrAfterEverythingQueuedIsSent) {
    struct row {
        const char* name;
        std::int32_t result;
        std::size_t reply_size;  // written just before the result
        bool all_arrive;
    };
    const row rows[] = {
        {"close after send", Core_Wire::wire_close_after_send, 5 << 20, true},
        {"close now", Core_Wire::wire_close_now, 0, false},
    };
    for (const row& r : rows) {
        TestListener listener;
        FakeWireConnection client;
        const std::string reply = pattern(r.reply_size, 3);
        client.script = [&](const std::string&, std::uint32_t, std::uint32_t) {
            client.send(reply);
            return r.result;
        };
        fd_guard server(connected(client, listener));
        ASSERT_TRUE(send_all(server.fd, "bye"));
        const std::string arrived = read_pumping(server.fd);  // until end of stream
        // The protocol heard of the close at once, with error 0.
        EXPECT_EQ(client.log->kinds().back(), "close") << r.name;
        EXPECT_EQ(client.log->last("close")->error, 0) << r.name;
        if (r.all_arrive) {
            EXPECT_EQ(arrived.size(), reply.size()) << r.name;
            EXPECT_TRUE(arrived == reply) << r.name;
        }
        server.reset();
        ASSERT_TRUE(stack.pump_until(all_counts_zero)) << r.name;
        EXPECT_EQ(count(client, "close"), 1u) << r.name;
        EXPECT_EQ(client.log->kinds().back(), "close") << r.name;
    }
}

TEST_F(WireLinks, AClosedLinkReportsNothingMoreAndAnAbortedOneItsClose) {
    TestListener listener;
    FakeWireConnection closed, aborted;
    fd_guard server1(connected(closed, listener));
    fd_guard server2(connected(aborted, listener));
    const std::size_t events = closed.log->events.size();

    Core_Wire::wire_close(&closed, closed.link);
    EXPECT_EQ(closed.link, nullptr);
    EXPECT_EQ(read_pumping(server1.fd), "");  // end of stream
    Core_Wire::WireLinkLayer* aborted_link = aborted.link;
    Core_Wire::wire_abort(aborted_link, &aborted);
    // The owner is kept until the close, but another object is still refused,
    // and told the link is closing.
    try {
        Core_Wire::wire_send(aborted_link, &closed, "x", 1, false);
        ADD_FAILURE() << "a foreign owner was accepted";
    } catch (const Core_Wire::wire_owner_error& e) {
        EXPECT_TRUE(e.closing);
    }
    ASSERT_TRUE(pump_until_event(aborted, "close"));
    EXPECT_EQ(aborted.log->last("close")->error, 0);
    ASSERT_TRUE(stack.pump_until(all_counts_zero));
    stack.pump_for(10ms);
    EXPECT_EQ(closed.log->events.size(), events);
    EXPECT_EQ(count(aborted, "close"), 1u);
}

TEST_F(WireLinks, CallsWithAForeignOwnerThrowAndChangeNothing) {
    TestListener listener;
    FakeWireConnection client, stranger;
    fd_guard server(connected(client, listener));
    Core_Wire::WireLinkLayer* link = client.link;
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    Core_Wire::wire_stat_t stat;
    const std::vector<std::function<void()>> calls = {
        [&] { Core_Wire::wire_send(link, &stranger, "x", 1, false); },
        [&] { Core_Wire::wire_close(&stranger, link); },
        [&] { Core_Wire::wire_abort(link, &stranger); },
        [&] { Core_Wire::wire_resume_receive(link, &stranger); },
        [&] { Core_Wire::get_peer_address(link, &stranger, ip, port); },
        [&] { Core_Wire::get_link_stat(link, stat, &stranger); },
        [&] { Core_Wire::join_group(link, &stranger, 1); },
        [&] { Core_Wire::wire_disable_timeout(link, &stranger); },
        [&] { Core_Wire::set_link_send_limit(link, &stranger, 5); },
        [&] { Core_Wire::is_incoming(link, nullptr); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        try {
            calls[i]();
            ADD_FAILURE() << "call " << i << " was accepted";
        } catch (const Core_Wire::wire_owner_error& e) {
            EXPECT_FALSE(e.closing) << i;
        }
    }
    EXPECT_EQ(link, client.link);
    client.send("still mine");
    EXPECT_EQ(read_pumping(server.fd, 10), "still mine");
    EXPECT_EQ(Core_Wire::get_link_send_limit(link, &client), 0u);
}

// A burst a peer link buffered reaches its protocol a mebibyte at a time,
// each part in a delivery of its own (messages of other senders run between
// them); a message longer than a part is shown whole once nothing before it
// is left.
TEST_F(WireLinks, ABurstReachesThePeerProtocolAPartPerDeliveryAndLongMessagesWhole) {
    TestListener listener;
    FakeWireConnection client;
    constexpr std::uint32_t message = 16384 + 13;  // a block with its header
    constexpr std::uint32_t long_message = 1572864;
    fd_guard server(connected(client, listener));
    // 200 blocks, then one message of 1.5 MiB, then 10 blocks.
    const std::string blocks = pattern(200 * message, 3);
    const std::string data = blocks + pattern(long_message, 4) + pattern(10 * message, 5);
    client.script = [&, count = 0](const std::string&, std::uint32_t length, std::uint32_t) mutable {
        std::uint32_t taken = 0;
        for (;;) {
            const std::uint32_t want = count == 200 ? long_message : message;
            if (length - taken < want) break;
            taken += want;
            ++count;
        }
        return static_cast<std::int32_t>(taken);
    };
    // Everything arrives before the core runs again.
    ASSERT_TRUE(send_all(server.fd, data));
    Core_Wire::WireLinkLayer* link = client.link;
    ASSERT_TRUE(wait_until([&] { return link->received_size() == data.size(); }));
    Core_Common::message_sender other;
    int others_run = 0;
    std::vector<std::size_t> consumed_when_other_ran;
    for (int i = 0; i < 3; ++i) {
        other.post([&] {
            ++others_run;
            consumed_when_other_ran.push_back(client.log->consumed.size());
        }, "test");
    }
    ASSERT_TRUE(stack.pump_until([&] { return client.log->consumed.size() == data.size(); }));
    EXPECT_TRUE(client.log->consumed == data);
    std::uint32_t longest_offer = 0;
    for (const auto& e : client.log->events) {
        if (e.kind == "received") longest_offer = std::max(longest_offer, e.length);
    }
    // The long message was shown with at most a part after it.
    EXPECT_GE(longest_offer, long_message);
    EXPECT_LE(longest_offer, long_message + Core_Wire::delivery_part_bytes);
    // The other messages ran while the burst was still being handed over.
    EXPECT_EQ(others_run, 3);
    ASSERT_FALSE(consumed_when_other_ran.empty());
    EXPECT_LT(consumed_when_other_ran.front(), data.size());
}

// A peer that writes small pieces without pause (a block at a time, say)
// wakes the socket thread about once a readiness beat, not once a write:
// thousands of writes 25 us apart reach the protocol whole and in order
// with the socket thread asleep a fraction as often.
TEST_F(WireLinks, ASteadyStreamOfSmallWritesWakesTheSocketThreadOnceABeat) {
    TestListener listener;
    FakeWireConnection client;
    fd_guard server(connected(client, listener));
    const int no_delay = 1;
    ASSERT_EQ(::setsockopt(server.fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay), 0);
    const auto socket_thread_waits = [] {
        platform::readiness_look_stats_t stats;
        Core_Socket::socket_job_wait([&stats] {
            stats = platform::readiness_looks();
            return std::uint8_t{1};
        });
        return stats;
    };
    constexpr std::size_t writes = 4000, write_size = 1024;
    const std::string data = pattern(writes * write_size, 11);
    const platform::readiness_look_stats_t before = socket_thread_waits();
    std::thread writer([&] {
        for (std::size_t i = 0; i < writes; ++i) {
            ASSERT_TRUE(send_all(server.fd, data.substr(i * write_size, write_size)));
            const auto until = std::chrono::steady_clock::now() + 25us;
            while (std::chrono::steady_clock::now() < until) {
            }
        }
    });
    ASSERT_TRUE(stack.pump_until([&] { return client.log->consumed.size() == data.size(); }, 30s));
    writer.join();
    EXPECT_TRUE(client.log->consumed == data);
    const platform::readiness_look_stats_t after = socket_thread_waits();
    // Each of the two job waits above wakes it once too.
    const std::uint64_t sleeps = after.waits - before.waits + after.beats - before.beats;
    EXPECT_LE(sleeps, writes / 8);
    EXPECT_GT(after.beats - before.beats, 0u);
}

TEST_F(WireLinks, ReadingStopsAboveTenMebibytesUnconsumedAndResumesWhenAsked) {
    TestListener listener;
    FakeWireConnection client;
    std::atomic<bool> consume{false};
    client.script = [&](const std::string&, std::uint32_t length, std::uint32_t) {
        return consume ? static_cast<std::int32_t>(length) : 0;
    };
    fd_guard server(connected(client, listener));
    const std::string data = pattern(14 << 20, 9);
    std::thread writer([&] { send_all(server.fd, data); });
    auto used = [] { return Core_Wire::receive_buffer_account().used.load(); };
    ASSERT_TRUE(stack.pump_until([&] { return used() > static_cast<std::int64_t>(Core_Wire::max_buffered_input); }));
    // Longer than the socket's retry delay after a quota of 0.
    stack.pump_for(1500ms);
    const std::int64_t held = used();
    EXPECT_LE(held, static_cast<std::int64_t>(Core_Wire::max_buffered_input + (1 << 20)));
    stack.pump_for(300ms);
    EXPECT_EQ(used(), held);

    consume = true;
    Core_Wire::wire_resume_receive(client.link, &client);
    ASSERT_TRUE(stack.pump_until([&] { return client.log->consumed.size() == data.size(); }));
    writer.join();
    EXPECT_TRUE(client.log->consumed == data);
}

TEST_F(WireLinks, ShutdownClosesOpenLinksAndTellsTheirOwners) {
    TestListener listener;
    FakeWireConnection client;
    fd_guard server(connected(client, listener));
    stack.shutdown();
    EXPECT_EQ(client.log->kinds().back(), "close");
    EXPECT_EQ(client.link, nullptr);
    EXPECT_EQ(read_all(server.fd), "");
}

// The socket layer asks the wire layer before every read: with the global
// receive limit used up nothing is read until time has passed.
TEST(WireLinksFakeClock, ReadingWaitsWhileTheGlobalReceiveLimitIsUsedUp) {
    FakeClock clock;
    WireStack stack;
    TestListener listener;
    FakeWireConnection client;
    client.connect(wire_protocol_bittorrent_peer, "127.0.0.1", listener.port);
    fd_guard server(listener.accept_one());
    ASSERT_TRUE(stack.pump_until([&] { return client.log->has("connected"); }));

    const std::uint32_t limits[2] = {0, 100000};
    Core_Wire::set_global_limits(limits);
    Core_Wire::WireCounters::instance()->receive_limiter().add(200000);
    clock.advance(500);  // the charge is now inside the rate window
    ASSERT_EQ(Core_Wire::WireCounters::instance()->receive_limiter().quota_left(), 0u);

    ASSERT_TRUE(send_all(server.fd, "abc"));
    stack.pump_for(300ms);
    EXPECT_FALSE(client.log->has("received"));

    clock.advance(2500);  // the charge has left the window; the retry is due
    ASSERT_TRUE(stack.pump_until([&] { return client.log->has("received"); }));
    EXPECT_EQ(client.log->consumed, "abc");
}

}  // namespace

namespace {

// A link whose time-out was disabled outlives the idle time-out that closes
// another one with ETIMEDOUT.
TEST(WireLinksFakeClock, ADisabledTimeOutKeepsAnIdleLinkOpen) {
    FakeClock clock;
    WireStack stack;
    Core_Socket::set_default_idle_timeout(2);
    TestListener listener;
    FakeWireConnection kept, idle;
    kept.connect(wire_protocol_bittorrent_peer, "127.0.0.1", listener.port);
    fd_guard kept_end(listener.accept_one());
    idle.connect(wire_protocol_bittorrent_peer, "127.0.0.1", listener.port);
    fd_guard idle_end(listener.accept_one());
    ASSERT_TRUE(stack.pump_until([&] { return kept.log->has("connected") && idle.log->has("connected"); }));
    Core_Wire::wire_disable_timeout(kept.link, &kept);
    Core_Socket::set_default_idle_timeout(60);
    stack.pump_for(50ms);  // the socket thread takes the new time-out

    clock.advance(3000);
    ASSERT_TRUE(stack.pump_until([&] { return idle.log->has("close"); }));
    EXPECT_EQ(idle.log->last("close")->error, ETIMEDOUT);
    stack.pump_for(200ms);
    EXPECT_FALSE(kept.log->has("close"));
    EXPECT_NE(kept.link, nullptr);
}

// A global download limit of 5 MiB/s over four seconds of the replaced clock,
// moved on in steps of 50 ms, from a peer that sends as fast as it can: the
// bytes the limiter counts (with their packet overhead) are the limit's worth
// within 5%, and every step reads some, so the flow never pauses for longer
// than a step.
TEST(WireLinksFakeClock, AReceiveLimitDeliversSteadilyAtTheLimit) {
    FakeClock clock;
    WireStack stack;
    constexpr std::uint32_t limit = 5 << 20;
    constexpr std::uint32_t step_ms = 50, steps = 4000 / step_ms;
    TestListener listener;
    FakeWireConnection client;
    client.connect(wire_protocol_bittorrent_peer, "127.0.0.1", listener.port);
    fd_guard server(listener.accept_one());
    ASSERT_TRUE(stack.pump_until([&] { return client.log->has("connected"); }));

    const std::uint32_t limits[2] = {0, limit};
    Core_Wire::set_global_limits(limits);
    Core_Wire::wire_limiter_t& limiter = Core_Wire::WireCounters::instance()->receive_limiter();
    const std::string data = pattern(28 << 20, 5);
    std::thread writer([&] { send_all(server.fd, data); });
    // A failed step ends the writer and lifts the process-wide limit before
    // the test returns, so later tests of the binary are not limited.
    struct join_t {
        std::thread& thread;
        int fd;
        ~join_t() {
            const std::uint32_t none[2] = {0, 0};
            Core_Wire::set_global_limits(none);
            if (!thread.joinable()) return;
            ::shutdown(fd, SHUT_RDWR);
            thread.join();
        }
    } join_writer{writer, server.fd};
    const std::uint64_t total_at_start = limiter.total();
    std::vector<std::uint64_t> read_in_step;
    for (std::uint32_t step = 0; step < steps; ++step) {
        clock.advance(step_ms);
        const std::uint64_t before = limiter.total();
        // The step's allowance is taken once what is left of it is too little
        // to read (the link then waits for its retry, due by the next step).
        ASSERT_TRUE(stack.pump_until([&] { return limiter.quota_left() < Core_Wire::min_useful_quota; }))
            << "step " << step << ": " << limiter.quota_left() << " bytes of allowance left unread";
        read_in_step.push_back(limiter.total() - before);
    }
    const std::uint64_t bytes = limiter.total() - total_at_start;
    const double seconds = steps * step_ms / 1000.0;
    EXPECT_GE(bytes, 0.95 * limit * seconds);
    EXPECT_LE(bytes, 1.05 * limit * seconds);
    EXPECT_EQ(std::count(read_in_step.begin(), read_in_step.end(), 0u), 0) << "steps that read nothing";
    RecordProperty("rate_of_limit_permille", static_cast<int>(1000.0 * bytes / (limit * seconds)));

    // Without the limit the rest comes at once.
    const std::uint32_t none[2] = {0, 0};
    Core_Wire::set_global_limits(none);
    clock.advance(step_ms);  // the link's retry comes due
    ASSERT_TRUE(stack.pump_until([&] { return client.log->consumed.size() == data.size(); }, 60s));
    writer.join();
    EXPECT_TRUE(client.log->consumed == data);
}

}  // namespace
