/*
 * Tests window-message sockets from the slot table of their helper window up to host lookups and
 * error reports. The fixture gives the test's thread a message queue; a test then starts an
 * operation, pumps messages and compares what a RecordingSocket noted. Some messages are posted by
 * hand to imitate late or misdirected notifications. Lookups may go through a process-wide
 * fallback, for which FakeFallback steps in: it posts an answer message to the socket's window,
 * and the address is fetched afterwards by id. That fallback is a local of the test, so it must be
 * unset before the next test starts.
 */
#include "core/network/async_socket_ex.h"
#include "tests/core/network/message_pump.h"
#include "tests/core/network/own_hosts_file.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Core_Socket::CAsyncSocketEx;
using Core_Socket::CAsyncSocketExHelperWindow;

class RecordingSocket : public CAsyncSocketEx {
public:
    // Name and error of each notification, in order of arrival.
    std::vector<std::pair<std::string, int>> events;
    // Optional hook, run after the event is recorded. Sockets that never listen leave it empty,
    // hence the check before the call.
    std::function<void(int)> accepted;

    void on_accepted(int e) override {
        events.emplace_back("accept", e);
        if (accepted) accepted(e);
    }
    void on_closed(int e) override { events.emplace_back("close", e); }
    void on_connected(int e) override { events.emplace_back("connect", e); }
    void on_readable(int e) override { events.emplace_back("read", e); }
    void on_writable(int e) override { events.emplace_back("write", e); }
    bool has(const std::string& name) const {
        for (const auto& ev : events)
            if (ev.first == name) return true;
        return false;
    }
    // Gives the error of the first event with that name, or -1 if there was none, so comparing
    // with 0 also proves that the event came.
    int error_of(const std::string& name) const {
        for (const auto& ev : events)
            if (ev.first == name) return ev.second;
        return -1;
    }
};

// Answers every request with a fixed address, as the name-resolution worker would.
class FakeFallback : public Core_Socket::InterfaceDnsFallback {
public:
    // In network byte order, as the tests fill it with htonl: 0x7F000001 is 127.0.0.1.
    std::uint32_t answer = 0;
    // When false, a request stays open, so that a test can close the socket in between and post
    // the answer itself.
    bool answer_now = true;
    std::vector<std::string> asked;
    std::vector<std::uint64_t> cancelled;
    std::uint64_t last_id = 0;
    platform::window_id last_window = 0;

    bool is_running() const override { return true; }
    // The message carries only the id, and the receiver collects the address through take_address.
    // Posting merely queues it, so the answer is handled at a later pump and not inside this call.
    void request(const std::string& host, platform::window_id window, std::uint64_t id) override {
        asked.push_back(host);
        last_id = id;
        last_window = window;
        if (answer_now) platform::post_message(window, Core_Socket::fallback_answer_message, id, 0);
    }
    // Only notes the id. take_address would still hand out the address afterwards, so when an
    // answer is dropped, the socket's side has dropped it.
    void cancel(std::uint64_t id) override { cancelled.push_back(id); }
    // Knows the latest request only; an older id gets false and leaves address untouched.
    bool take_address(std::uint64_t id, std::uint32_t& address) override {
        if (id != last_id) return false;
        address = answer;
        return true;
    }
};

class AsyncSocketEx : public ::testing::Test {
protected:
    void SetUp() override {
        platform::attach_message_queue();
        platform::set_thread_timer(5);
    }
    void TearDown() override {
        // The fakes are locals of the tests and already destroyed here, so a pointer left set
        // would dangle in the next test.
        Core_Socket::set_dns_fallback(nullptr);
        platform::detach_message_queue();
    }
    template <class Pred>
    bool pump_until(Pred done, std::chrono::milliseconds limit = 5000ms) {
        return qv_test::pump_messages_until(done, limit);
    }
    void pump_for(std::chrono::milliseconds span) { qv_test::pump_messages_for(span); }
    // A listener on all local addresses that accepts into `accepted`.
    static std::uint16_t listen_on(RecordingSocket& listener, std::unique_ptr<RecordingSocket>& accepted) {
        EXPECT_TRUE(listener.create(0, SOCK_STREAM, platform::fd_accept));
        EXPECT_EQ(platform::socket_listen(listener.handle(), 5), 0);
        // Captures both arguments by reference, so they must live as long as the listener is
        // pumped. A new connection replaces, and so destroys, the one held before.
        listener.accepted = [&listener, &accepted](int) {
            accepted = std::make_unique<RecordingSocket>();
            EXPECT_TRUE(listener.accept(*accepted, nullptr, nullptr));
            EXPECT_TRUE(accepted->async_select(platform::fd_all_events));
        };
        std::string a;
        std::uint16_t port = 0;
        EXPECT_TRUE(listener.get_sock_name(a, port));
        return port;
    }
};

TEST_F(AsyncSocketEx, SlotTableGrowsBy512AndCreationFailsWhenFull) {
    CAsyncSocketExHelperWindow helper;
    std::vector<std::unique_ptr<RecordingSocket>> sockets;
    // Keeps the socket in the vector even when the helper refuses it, so sockets.back() is the
    // refused one after a failed add.
    auto add = [&] {
        sockets.push_back(std::make_unique<RecordingSocket>());
        return helper.add_socket(sockets.back().get());
    };
    // The table grows before it is full: with 502 sockets it still has 512 slots, ten of them
    // free, and the next socket takes it to 1024.
    for (int i = 0; i < 502; ++i) ASSERT_TRUE(add());
    EXPECT_EQ(helper.table_size(), 512u);
    ASSERT_TRUE(add());  // the 503rd
    EXPECT_EQ(helper.table_size(), 1024u);
    while (sockets.size() < CAsyncSocketExHelperWindow::table_max) ASSERT_TRUE(add());
    EXPECT_EQ(helper.table_size(), CAsyncSocketExHelperWindow::table_max);
    // Every slot is taken by now, so the newest socket sits at the last index.
    EXPECT_EQ(sockets.back()->slot(), static_cast<int>(CAsyncSocketExHelperWindow::table_max) - 1);
    EXPECT_FALSE(add());
    EXPECT_EQ(sockets.back()->slot(), -1);
    // A freed slot is found again by the search that wraps around.
    helper.remove_socket(sockets[7].get());
    EXPECT_EQ(sockets[7]->slot(), -1);
    EXPECT_TRUE(helper.add_socket(sockets.back().get()));
    // Slot 7 is the only free one in a full table, so the socket refused before must land there.
    EXPECT_EQ(sockets.back()->slot(), 7);
    // sockets[7] was removed already and holds no slot; removing it again must not disturb the
    // count, which has to end at exactly 0.
    for (auto& s : sockets) helper.remove_socket(s.get());
    EXPECT_EQ(helper.used_slots(), 0u);
}

TEST_F(AsyncSocketEx, NotificationsReachOnlyTheSocketInTheirSlotAndEmptyReadsAreDropped) {
    RecordingSocket listener;
    std::unique_ptr<RecordingSocket> server;
    const std::uint16_t port = listen_on(listener, server);
    RecordingSocket client;
    ASSERT_TRUE(client.create(0, SOCK_STREAM, platform::fd_all_events));
    EXPECT_TRUE(client.connect_host("127.0.0.1", port) || errno == EWOULDBLOCK);
    // Waits for the write notification as well, so the events of connecting are in before the list
    // is cleared.
    ASSERT_TRUE(pump_until([&] { return server && client.has("write"); }));
    EXPECT_EQ(client.error_of("connect"), 0);
    client.events.clear();

    const auto window = client.helper()->window();
    // A socket's slot is coded in the message number: the first slot message plus the slot index.
    // The handle and the event travel as the two parameters.
    const auto slot_message = Core_Socket::first_slot_message + static_cast<std::uint32_t>(client.slot());
    // Nothing waits to be read: a read notification is dropped.
    platform::post_message(window, slot_message, client.handle(), platform::fd_read);
    // A handle that is not the slot's socket any more: ignored.
    platform::post_message(window, slot_message, client.handle() + 100, platform::fd_close);
    // A slot outside the table: ignored.
    platform::post_message(window, Core_Socket::first_slot_message + 40000, client.handle(), platform::fd_close);
    // All three posts should leave no trace, so there is no condition to wait for, only a span of
    // time.
    pump_for(50ms);
    EXPECT_TRUE(client.events.empty());

    ASSERT_EQ(server->send("ping", 4, 0), 4);
    // With four bytes really waiting, the same kind of notification is delivered.
    ASSERT_TRUE(pump_until([&] { return client.has("read"); }));
    char buf[16] = {};
    EXPECT_EQ(client.receive(buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    std::string address;
    std::uint16_t peer_port = 0;
    ASSERT_TRUE(client.get_peer_name(address, peer_port));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(peer_port, port);
    server->close();
    ASSERT_TRUE(pump_until([&] { return client.has("close"); }));
    // An orderly close by the peer is reported with error 0.
    EXPECT_EQ(client.error_of("close"), 0);
}

TEST_F(AsyncSocketEx, LayerEventsForTheSocketFollowItsMask) {
    struct row {
        long mask;
        long event;
        const char* expected;  // nullptr: nothing delivered
    };
    // A forced read arrives as a plain "read" but needs its own mask bit; fd_read alone does not
    // let it through. The fd_oob row expects nothing even with the full mask.
    const row rows[] = {
        {platform::fd_all_events, platform::fd_connect, "connect"},
        {platform::fd_all_events & ~platform::fd_connect, platform::fd_connect, nullptr},
        {platform::fd_read, platform::fd_read, "read"},
        {platform::fd_read, Core_Socket::fd_forced_read, nullptr},
        {platform::fd_read | Core_Socket::fd_forced_read, Core_Socket::fd_forced_read, "read"},
        {platform::fd_write, platform::fd_write, "write"},
        {platform::fd_close, platform::fd_close, "close"},
        {platform::fd_accept, platform::fd_accept, "accept"},
        {platform::fd_all_events, platform::fd_oob, nullptr},
    };
    for (const auto& r : rows) {
        RecordingSocket s;
        // Created with an empty mask, so that the row's mask, set next, is the one that decides.
        ASSERT_TRUE(s.create(0, SOCK_STREAM, 0));
        ASSERT_TRUE(s.async_select(r.mask));
        // The event is in the low 16 bits and the error above them: 5L << 16 is 0x50000, and the
        // handler must be given 5. The null layer addresses the socket itself.
        ASSERT_TRUE(s.helper()->post_layer_event(s.handle(), {nullptr, r.event | (5L << 16), s.serial()}));
        pump_for(20ms);
        if (r.expected) {
            // Exactly one event, so a delivery to a second handler would show too.
            ASSERT_EQ(s.events.size(), 1u) << r.event;
            EXPECT_EQ(s.events[0].first, r.expected);
            EXPECT_EQ(s.events[0].second, 5);
        } else {
            EXPECT_TRUE(s.events.empty()) << r.event;
        }
    }
}

TEST_F(AsyncSocketEx, HostNamesAreLookedUpAndALoopbackAnswerIsAskedAgain) {
    RecordingSocket listener;
    std::unique_ptr<RecordingSocket> server;
    const std::uint16_t port = listen_on(listener, server);

    // No worker: the system's answer is used.
    RecordingSocket direct;
    ASSERT_TRUE(direct.create(0, SOCK_STREAM, platform::fd_all_events));
    // With a name, the call returns true and sets EWOULDBLOCK while the lookup runs; the connect
    // itself starts only once the answer has been pumped.
    ASSERT_TRUE(direct.connect_host("localhost", port));
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_TRUE(direct.is_resolving());
    ASSERT_TRUE(pump_until([&] { return direct.has("connect") && server; }));
    EXPECT_EQ(direct.error_of("connect"), 0);
    std::string local;
    std::uint16_t local_port;
    // The listener takes connections on all local addresses, so the accepted side's own address
    // shows which one the connect went to.
    ASSERT_TRUE(server->get_sock_name(local, local_port));
    EXPECT_EQ(local, "127.0.0.1");
    // Emptied so that `server` in the next wait can only mean the second connection.
    server.reset();

    // With the worker, "localhost" is still this machine: not asked again.
    FakeFallback fallback;
    fallback.answer = htonl(0x7F000001);
    Core_Socket::set_dns_fallback(&fallback);
    RecordingSocket own;
    ASSERT_TRUE(own.create(0, SOCK_STREAM, platform::fd_all_events));
    ASSERT_TRUE(own.connect_host("localhost", port));
    ASSERT_TRUE(pump_until([&] { return own.has("connect") && server; }));
    EXPECT_EQ(own.error_of("connect"), 0);
    // The fallback was set and ready to answer, yet no request reached it.
    EXPECT_TRUE(fallback.asked.empty());
}

TEST_F(AsyncSocketEx, ALoopbackAnswerForAnotherNameIsAskedAgain) {
    // The hosts file supplies the first answer for the name. A loopback address for a name other
    // than localhost is what sends the socket to the fallback.
    qv_test::with_hosts_file(qv_test::redirecting_hosts, [this] {
        RecordingSocket listener;
        std::unique_ptr<RecordingSocket> server;
        const std::uint16_t port = listen_on(listener, server);
        // Asked again, and its answer is where the connect goes.
        FakeFallback fallback;
        // Also a loopback address, since the listener is on this machine. It is accepted as final:
        // the name is asked for once, not over and over.
        fallback.answer = htonl(0x7F000001);
        Core_Socket::set_dns_fallback(&fallback);
        RecordingSocket redirected;
        ASSERT_TRUE(redirected.create(0, SOCK_STREAM, platform::fd_all_events));
        ASSERT_TRUE(redirected.connect_host("tracker.example", port));
        ASSERT_TRUE(pump_until([&] { return redirected.has("connect") && server; }));
        EXPECT_EQ(fallback.asked, std::vector<std::string>{"tracker.example"});
        EXPECT_EQ(redirected.error_of("connect"), 0);
        std::string local;
        std::uint16_t local_port;
        ASSERT_TRUE(server->get_sock_name(local, local_port));
        EXPECT_EQ(local, "127.0.0.1");
        EXPECT_FALSE(redirected.is_resolving());
    });
}

TEST_F(AsyncSocketEx, ClosingDuringTheSecondLookupDropsItsAnswer) {
    qv_test::with_hosts_file(qv_test::redirecting_hosts, [this] {
        FakeFallback fallback;
        fallback.answer = htonl(0x7F000001);
        // Holds the answer back, so the socket is still resolving when it is closed.
        fallback.answer_now = false;
        Core_Socket::set_dns_fallback(&fallback);
        RecordingSocket s;
        ASSERT_TRUE(s.create(0, SOCK_STREAM, platform::fd_all_events));
        ASSERT_TRUE(s.connect_host("tracker.example", 9));
        // A recorded request means the first lookup is finished and the second is pending, which
        // is the moment to close.
        ASSERT_TRUE(pump_until([&] { return !fallback.asked.empty(); }));
        const auto id = fallback.last_id;
        s.close();
        // Closing must cancel exactly this one request.
        EXPECT_EQ(fallback.cancelled, std::vector<std::uint64_t>{id});
        // A new socket, likely with the same number, must not take the old answer.
        RecordingSocket next;
        ASSERT_TRUE(next.create(0, SOCK_STREAM, platform::fd_all_events));
        // Delivers the late answer by hand. The fake would still give an address for this id, so
        // silence on both sockets means that the id no longer belongs to either.
        platform::post_message(fallback.last_window, Core_Socket::fallback_answer_message, id, 0);
        pump_for(100ms);
        EXPECT_TRUE(s.events.empty());
        EXPECT_TRUE(next.events.empty());
    });
}

TEST_F(AsyncSocketEx, FailuresReportTheirErrors) {
    RecordingSocket s;
    ASSERT_TRUE(s.create(0, SOCK_STREAM, platform::fd_all_events));
    // A socket that already has a handle cannot be created again; it stays usable, as the calls
    // below go on with it.
    EXPECT_FALSE(s.create(0, SOCK_STREAM, platform::fd_all_events));
    EXPECT_EQ(errno, EALREADY);
    EXPECT_FALSE(s.bind("not an address", 0));
    EXPECT_EQ(errno, EINVAL);
    ASSERT_TRUE(s.connect_host("", 80));  // a name nobody can resolve
    ASSERT_TRUE(pump_until([&] { return s.has("connect"); }));
    // A failed lookup comes as the error of the connect notification, because connect_host had
    // already returned true.
    EXPECT_EQ(s.error_of("connect"), platform::host_not_found_error);

    // Refused by a closed port.
    RecordingSocket probe;
    ASSERT_TRUE(probe.create(0, SOCK_STREAM, 0));
    std::string a;
    std::uint16_t free_port;
    // The probe never listens. It only borrows a port number from the system and gives it back, so
    // a connect to that port should find nobody.
    ASSERT_TRUE(probe.get_sock_name(a, free_port));
    probe.close();
    RecordingSocket refused;
    ASSERT_TRUE(refused.create(0, SOCK_STREAM, platform::fd_all_events));
    // A numeric address needs no lookup, so here a connect in progress returns false with
    // EWOULDBLOCK, unlike the true returned for a name. The refusal follows as a notification.
    EXPECT_FALSE(refused.connect_host("127.0.0.1", free_port));
    EXPECT_EQ(errno, EWOULDBLOCK);
    ASSERT_TRUE(pump_until([&] { return refused.has("connect"); }));
    EXPECT_EQ(refused.error_of("connect"), ECONNREFUSED);

    // A thread without a message queue has no helper window.
    std::thread([] {
        // The fixture attached a queue to the test's own thread only. errno belongs to its thread,
        // so it has to be checked in here and not after the join.
        RecordingSocket orphan;
        EXPECT_FALSE(orphan.create(0, SOCK_STREAM, 0));
        EXPECT_EQ(errno, Core_Socket::error_not_initialised);
    }).join();
}

}  // namespace
