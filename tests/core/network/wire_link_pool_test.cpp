// Scheduling of outgoing links and taking of incoming ones, with the socket
// layer replaced by a recorder (connects are recorded, never made) and the
// socket thread's reports made by the test; on the fake clock.
#include "core/common/ip_address.h"
#include "core/common/timer_queue.h"
#include "core/network/interface_socket_callback.h"
#include "core/network/wire_counters.h"
#include "core/network/wire_group_pool.h"
#include "core/network/wire_link_layer.h"
#include "core/network/wire_link_pool.h"
#include "tests/core/network/wire_stack.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Core_Socket::link_handle_t;
using Core_Socket::socket_id_t;
using Core_Wire::wire_connection_count_t;
using qv_test::FakeWireConnection;

// The socket layer as a recorder: every connect gets the next socket id (or
// none) and stays connecting until the test reports on it.
class RecordingSocketFunc : public Core_Wire::InterfaceSocketFunc {
public:
    // One recorded tcp_connect: its arguments and the socket id handed out. A socket of 0 means
    // none was given, so there is nothing to report on later.
    struct connect_t {
        link_handle_t link;
        socket_id_t socket;
        std::string host;
        std::uint16_t port;
    };

    // The socket id goes back through the reference, so the caller knows before the call returns
    // whether a connect is under way. Nothing else happens until the test reports on the entry.
    void tcp_connect(link_handle_t link, socket_id_t& socket, const std::string& host, std::uint16_t port,
                     bool) override {
        // With give_sockets off the caller gets 0, which the wire layer takes as a connect that
        // could not begin.
        socket = give_sockets ? next_id_++ : 0;
        connects.push_back({link, socket, host, port});
    }
    void tcp_start(link_handle_t, socket_id_t) override {}
    void tcp_resume_reading(link_handle_t, socket_id_t) override {}
    // Closing is only noted. No on_close follows by itself: the test reports it through
    // close_socket, or TearDown does.
    void tcp_close(link_handle_t, socket_id_t socket, bool graceful) override {
        closes.push_back({socket, graceful});
    }
    void tcp_set_timeout(link_handle_t, socket_id_t, std::uint32_t) override {}
    void tcp_set_buffers(link_handle_t, socket_id_t, std::uint32_t, std::uint32_t) override {}
    void write_status(link_handle_t, socket_id_t, std::ostream&) override {}
    void wake_udp_send() override {}

    // Hosts in the order their connects were made, so comparing this list checks which links
    // started and in what order.
    std::vector<std::string> hosts() const {
        std::vector<std::string> out;
        for (const connect_t& c : connects) out.push_back(c.host);
        return out;
    }
    // What the socket thread would report.
    static void report_connected(const connect_t& c) {
        Core_Socket::socket_callback()->on_connect(c.socket, c.link, 0x0100007F, 40000, 0x0100007F, c.port);
    }
    static void report_closed(const connect_t& c, int error = 0) {
        // A copy, so the record keeps its handle whatever the call does with its argument.
        link_handle_t link = c.link;
        Core_Socket::socket_callback()->on_close(c.socket, link,
                                                 boost::system::error_code(error, boost::system::system_category()));
    }

    bool give_sockets = true;
    std::vector<connect_t> connects;
    // Socket id and whether the close was graceful, in call order.
    std::vector<std::pair<socket_id_t, bool>> closes;

private:
    // Starts at 1 because 0 stands for no socket.
    socket_id_t next_id_ = 1;
};

// Runs the whole network core with the recorder in place of the socket layer. The clock is
// declared before the stack, so the fake time is in force when the core's modules and timers are
// made.
class WireScheduling : public ::testing::Test {
protected:
    // The stack's constructor has already installed its own socket functions. This replaces them
    // before the test body makes its first connect.
    void SetUp() override { Core_Wire::set_socket_func(&sockets); }
    void TearDown() override {
        // Connects still open are reported closed, as the socket layer would.
        for (const auto& c : sockets.connects)
            if (c.socket != 0 && !reported_closed(c.socket)) RecordingSocketFunc::report_closed(c);
        // Lets the core work through the closes just reported while the fixture's members still
        // exist.
        stack.pump_for(std::chrono::milliseconds(5));
    }
    bool reported_closed(socket_id_t socket) {
        for (socket_id_t s : closed_) if (s == socket) return true;
        return false;
    }
    // Reports the close and remembers the socket, so that TearDown does not report it a second
    // time. An error of 0 is a plain close; others are system error numbers such as ECONNREFUSED.
    void close_socket(const RecordingSocketFunc::connect_t& c, int error = 0) {
        RecordingSocketFunc::report_closed(c, error);
        closed_.push_back(c.socket);
    }
    // The fields in order, as the tests below use them: most connected links, most incoming ones,
    // addresses excepted from these two, most half-open connects, and milliseconds between two
    // starts. A 0 switches that limit off.
    static void set_limits(const Core_Wire::wire_connection_limit_t& limits) {
        Core_Wire::set_connection_limits(limits);
    }
    static wire_connection_count_t counts() {
        wire_connection_count_t c;
        Core_Wire::get_connection_counts(c);
        return c;
    }
    // Moves the clock on and lets the core run its due timers and messages.
    void advance(std::uint32_t ms) {
        // The clock moves first so that timers are due when the core looks. However large the
        // step, the core ticks once, so tests that need several spaced starts call this several
        // times.
        clock.advance(ms);
        stack.tick();
    }

    qv_test::FakeClock clock;
    qv_test::WireStack stack;
    RecordingSocketFunc sockets;
    std::vector<socket_id_t> closed_;
};

::testing::AssertionResult counted(const wire_connection_count_t& c, std::uint32_t connected,
                                   std::uint32_t incoming, std::uint32_t connecting, std::uint32_t pending) {
    // Compares all four counters at once and prints the real ones on failure. The pending links
    // are part of connecting, not added to it: {0, 0, 5, 4} is one connect under way and four
    // links waiting.
    if (c.connected == connected && c.connected_incoming == incoming && c.connecting == connecting &&
        c.connecting_pending == pending)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "counts {" << c.connected << ", " << c.connected_incoming << ", "
                                         << c.connecting << ", " << c.connecting_pending << "}";
}

TEST_F(WireScheduling, AnUrgentLinkStartsBeforeThoseWaitingAndTheGateSpacesStarts) {
    set_limits({0, 0, {}, 0, 1000});
    // Puts one full interval on the clock, so the gate is open for the first connect.
    advance(1000);
    FakeWireConnection a, b, c, d, urgent;
    // True means the connect was handed to the socket layer at once, false that the link was put
    // in the queue.
    EXPECT_TRUE(a.connect(20, "a", 1));
    EXPECT_FALSE(b.connect(20, "b", 1));  // the gate holds them back
    EXPECT_FALSE(c.connect(20, "c", 1));
    EXPECT_FALSE(d.connect(20, "d", 1));
    EXPECT_FALSE(urgent.connect(20, "urgent", 1, true));
    EXPECT_TRUE(counted(counts(), 0, 0, 5, 4));
    advance(800);  // four ticks of the 200 ms timer, still inside the gate
    EXPECT_EQ(sockets.hosts(), (std::vector<std::string>{"a"}));
    // Each step opens the gate for one link. "a" started at 1000 ms after the beginning and the
    // clock stands at 1800, so the starts come at 2800 (urgent), 3800 (b), 4800 (c) and 5800 (d).
    // The urgent link was queued last yet goes first; the others keep their order.
    for (int i = 0; i < 4; ++i) advance(1000);
    EXPECT_EQ(sockets.hosts(), (std::vector<std::string>{"a", "urgent", "b", "c", "d"}));
    EXPECT_TRUE(counted(counts(), 0, 0, 5, 0));
}

TEST_F(WireScheduling, TheHalfOpenLimitWaitsForAConnectToFinish) {
    // Two half-open connects at most and no spacing, so the limit alone holds c back.
    set_limits({0, 0, {}, 2, 0});
    FakeWireConnection a, b, c;
    EXPECT_TRUE(a.connect(20, "a", 1));
    EXPECT_TRUE(b.connect(20, "b", 1));
    EXPECT_FALSE(c.connect(20, "c", 1));
    // The retry comes round, but a and b are both still half-open, so c must go on waiting.
    advance(200);
    EXPECT_EQ(sockets.connects.size(), 2u);
    EXPECT_TRUE(counted(counts(), 0, 0, 3, 1));

    RecordingSocketFunc::report_connected(sockets.connects[0]);
    ASSERT_TRUE(stack.pump_until([&] { return a.log->has("connected"); }));
    // a moved from connecting to connected, which leaves b and c in connecting. c is still
    // pending: the free place is used at the next retry, not at the moment a connects.
    EXPECT_TRUE(counted(counts(), 1, 0, 2, 1));
    advance(200);
    EXPECT_EQ(sockets.hosts(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(counted(counts(), 1, 0, 2, 0));
}

TEST_F(WireScheduling, ClosingOrAbortingAWaitingLinkRestoresTheCounters) {
    set_limits({0, 0, {}, 0, 1000000});  // nothing starts
    FakeWireConnection closed, aborted, kept;
    closed.connect(20, "closed", 1);
    aborted.connect(20, "aborted", 1);
    kept.connect(20, "kept", 1);
    EXPECT_TRUE(counted(counts(), 0, 0, 3, 3));

    // The owner that closes its own link gets no event for it: its pointer is cleared and the
    // counters drop within the call.
    Core_Wire::wire_close(&closed, closed.link);
    EXPECT_EQ(closed.link, nullptr);
    EXPECT_TRUE(counted(counts(), 0, 0, 2, 2));
    // An abort, unlike wire_close, does tell the owner, through a close event with error 0 that
    // needs the core to run.
    Core_Wire::wire_abort(aborted.link, &aborted);
    Core_Wire::wire_abort(aborted.link, &aborted);  // a second abort changes nothing
    EXPECT_TRUE(aborted.log->events.empty());  // the close comes as a later event
    ASSERT_TRUE(stack.pump_until([&] { return aborted.log->has("close"); }));
    // Goes on ticking after the first close, so that a second one caused by the repeated abort
    // would show up in the log.
    stack.pump_for(std::chrono::milliseconds(5));
    EXPECT_EQ(aborted.log->kinds(), std::vector<std::string>{"close"});
    EXPECT_EQ(aborted.log->last("close")->error, 0);
    EXPECT_TRUE(closed.log->events.empty());
    EXPECT_TRUE(counted(counts(), 0, 0, 1, 1));
    // None of the three links had started, so the socket layer was never asked for anything.
    EXPECT_TRUE(sockets.connects.empty());
}

// The 200 ms retry runs only while links wait: an idle program is not woken
// for it, and a link that waits still gets its retries.
TEST_F(WireScheduling, TheRetryTimerRunsOnlyWhileLinksWait) {
    Core_Common::TimerQueue& timers = *Core_Common::TimerQueue::main();
    // The running modules may hold timers of their own, so the test compares with this count and
    // not with 0.
    const std::size_t idle = timers.size();
    set_limits({0, 0, {}, 1, 0});  // one half-open connect at a time
    FakeWireConnection a, b;
    EXPECT_TRUE(a.connect(20, "a", 1));
    EXPECT_EQ(idle, timers.size());  // started at once: nothing waits
    EXPECT_FALSE(b.connect(20, "b", 1));
    // b waits for a's half-open place, which adds exactly one timer: the retry.
    EXPECT_EQ(idle + 1, timers.size());
    // The retry finds a still half-open and has to stay, since b is not started yet.
    advance(200);
    EXPECT_EQ(sockets.hosts(), (std::vector<std::string>{"a"}));
    RecordingSocketFunc::report_connected(sockets.connects[0]);
    ASSERT_TRUE(stack.pump_until([&] { return a.log->has("connected"); }));
    advance(200);  // the retry starts b and, with nothing left, ends
    EXPECT_EQ(sockets.hosts(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(idle, timers.size());
}

TEST_F(WireScheduling, StatusListsWaitingCallersInRunsAndStopTellsTheirOwners) {
    // Without socket functions no link can leave the queue, so the status text below lists all
    // three as pending.
    Core_Wire::set_socket_func(nullptr);  // nothing can start
    FakeWireConnection one, two, tracker;
    one.connect(20, "one", 1, false, Core_Wire::tcp_caller_bt_task);
    two.connect(20, "two", 1, false, Core_Wire::tcp_caller_bt_task);
    tracker.connect(1, "tracker", 80, false, Core_Wire::tcp_caller_http_tracker);

    std::ostringstream out;
    Core_Wire::InterfaceWire::instance()->dump_status(out);
    // The capacities depend on the pools' block layout and on what was allocated before, so they
    // are read here instead of being written into the expected text.
    const auto links = Core_Wire::WireLinkLayer::pool().get_status();
    const auto groups = Core_Wire::wire_group_t::pool().get_status();
    // Widened to 64 bits before multiplying, so that the product, and the byte count made from it
    // below, cannot wrap at 32 bits.
    const std::uint64_t link_capacity = std::uint64_t{links.block_count} * links.items_per_block;
    const std::uint64_t group_capacity = std::uint64_t{groups.block_count} * groups.items_per_block;
    std::ostringstream expected;
    // The two bt_task links follow each other and share one line with the count 2; the tracker
    // link gets its own. The text is compared whole, so a changed label, order or line break in
    // dump_status fails here.
    expected << "Wirelayer objects = 3, capacity = " << link_capacity
             << ", mem = " << link_capacity * links.object_size / 1024 << "KB\n"
             << "wire_group_t objects = 0, capacity = " << group_capacity
             << ", mem = " << group_capacity * groups.object_size / 1024 << "KB\n"
             << "UDP queue: send size = 0, recv size = 0\n"
             << "Wire Send buffer capacity = 0KB, used = 0KB\n"
             << "Wire Recv buffer capacity = 0KB, used = 0KB\n"
             << "num_connected = 0\n"
             << "num_connected_incoming = 0\n"
             << "num_connecting = 3\n"
             << "num_connecting_pending = 3\n"
             << "_____tcp_caller_list (pending, FIFO)\n"
             << "    tcp_caller_bt_task = 2\n"
             << "    tcp_caller_http_tracker = 1\n"
             << "_____tcp_caller_list (connecting)\n"
             << "_____tcp_caller_list (connected)\n";
    EXPECT_EQ(out.str(), expected.str());

    // There is no tick between these calls and the checks: the owners must have had their close,
    // and lost their link pointers, by the time do_stop returns.
    Core_Wire::InterfaceWire::instance()->do_prepare_stop();
    Core_Wire::InterfaceWire::instance()->do_stop();
    EXPECT_TRUE(Core_Wire::wire_stopped.load());
    for (FakeWireConnection* c : {&one, &two, &tracker}) {
        EXPECT_EQ(c->log->kinds(), std::vector<std::string>{"close"});
        EXPECT_EQ(c->log->last("close")->error, 0);
        EXPECT_EQ(c->link, nullptr);
    }
    EXPECT_TRUE(counted(counts(), 0, 0, 0, 0));
}

TEST_F(WireScheduling, AConnectTheSocketLayerCannotBeginFailsInsteadOfHanging) {
    sockets.give_sockets = false;
    FakeWireConnection c;
    // Still true: the link did not have to wait. That no socket came back is told later through
    // events, not by this result.
    EXPECT_TRUE(c.connect(20, "nowhere", 1));
    ASSERT_TRUE(stack.pump_until([&] { return c.log->has("close"); }));
    EXPECT_EQ(c.log->kinds(), (std::vector<std::string>{"connect_failed", "close"}));
    // The socket layer gave no error of its own, so the owner gets ENETDOWN, the same in both
    // events.
    EXPECT_EQ(c.log->last("connect_failed")->error, ENETDOWN);
    EXPECT_EQ(c.log->last("close")->error, ENETDOWN);
    EXPECT_TRUE(counted(counts(), 0, 0, 0, 0));
}

TEST_F(WireScheduling, AFailedConnectIsReportedAsFailedThenClosedWithItsError) {
    FakeWireConnection c;
    c.connect(20, "refusing", 1);
    // Nothing limits starts here, so the connect is already recorded. at() makes the test fail
    // with an exception if it is not.
    close_socket(sockets.connects.at(0), ECONNREFUSED);
    ASSERT_TRUE(stack.pump_until([&] { return c.log->has("close"); }));
    // connect_failed comes before close, and both carry the error that the socket thread reported.
    EXPECT_EQ(c.log->kinds(), (std::vector<std::string>{"connect_failed", "close"}));
    EXPECT_EQ(c.log->last("connect_failed")->error, ECONNREFUSED);
    EXPECT_EQ(c.log->last("close")->error, ECONNREFUSED);
    EXPECT_TRUE(counted(counts(), 0, 0, 0, 0));

    // A link its owner closed while connecting reports nothing more.
    FakeWireConnection quiet;
    quiet.connect(20, "quiet", 1);
    // This connect was already under way, so closing it has to reach the socket layer, unlike the
    // close of a link still waiting.
    Core_Wire::wire_close(&quiet, quiet.link);
    ASSERT_EQ(sockets.closes.size(), 1u);
    EXPECT_FALSE(sockets.closes[0].second);  // at once, not gracefully
    // The socket's own close still arrives after the owner has gone. It must settle the counters
    // without reaching the owner.
    close_socket(sockets.connects.at(1), ECONNREFUSED);
    stack.pump_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(quiet.log->events.empty());
    EXPECT_TRUE(counted(counts(), 0, 0, 0, 0));
}

TEST_F(WireScheduling, IncomingConnectionsOverALimitAreRefusedUnlessExcepted) {
    struct row {
        const char* name;
        Core_Wire::wire_connection_limit_t limits;
    };
    const std::uint32_t excepted = Core_Common::ip_from_string("10.0.0.7");
    const row rows[] = {
        {"max connected", {1, 0, {excepted}, 0, 0}},
        {"max incoming", {0, 1, {excepted}, 0, 0}},
    };
    auto& callback = *Core_Socket::socket_callback();
    for (const row& r : rows) {
        set_limits(r.limits);
        std::vector<std::pair<socket_id_t, link_handle_t>> taken;
        socket_id_t socket = 100;
        for (const char* address : {"10.0.0.5", "10.0.0.6", "10.0.0.7", "127.0.0.9"}) {
            link_handle_t link = 0;
            // An accepted connection gets its handle through the reference; a refused one leaves
            // it at 0.
            callback.on_accept(++socket, link, address, 5000, 6881);
            if (link) taken.push_back({socket, link});
        }
        ASSERT_EQ(taken.size(), 3u) << r.name;  // 10.0.0.6 was refused
        EXPECT_TRUE(counted(counts(), 3, 3, 0, 0)) << r.name;
        for (auto& [s, link] : taken) callback.on_close(s, link, {});
        // The next row needs counters at zero, or its first address would already be over the
        // limit.
        ASSERT_TRUE(stack.pump_until([&] { return counts().connected == 0; })) << r.name;
        EXPECT_TRUE(counted(counts(), 0, 0, 0, 0)) << r.name;
    }
    // A stopped wire layer takes nothing.
    Core_Wire::InterfaceWire::instance()->do_prepare_stop();
    Core_Wire::InterfaceWire::instance()->do_stop();
    // A loopback address was taken over the limit above, so a refusal here comes from the stop and
    // not from a limit.
    link_handle_t link = 0;
    callback.on_accept(200, link, "127.0.0.1", 5000, 6881);
    EXPECT_EQ(link, 0u);
}

TEST(WireModule, CallerNamesForStatusTexts) {
    // The first values, some from the middle, the last named one (32) and two past the end, which
    // share one name. The texts are compared letter by letter, so "undfined" has to stay spelled
    // that way.
    const std::pair<int, const char*> rows[] = {
        {0, "tcp_caller_undfined"},  {1, "tcp_caller_incoming"},       {18, "tcp_caller_p2sp_restrict_query"},
        {24, "tcp_caller_http_tracker"}, {32, "tcp_caller_http_bt_task_p2sp"}, {33, "tcp_caller_error"},
        {255, "tcp_caller_error"},
    };
    for (const auto& [value, name] : rows)
        EXPECT_STREQ(Core_Wire::tcp_caller_name(static_cast<std::uint8_t>(value)), name) << value;
}

TEST(WireModule, WireStoppedIsSetOutsideStartAndStop) {
    // Modules are created and initialized but not started, which shows that the flag is already
    // set before the first start.
    qv_test::WireStack stack(false);
    EXPECT_TRUE(Core_Wire::wire_stopped.load());
    stack.start();
    EXPECT_FALSE(Core_Wire::wire_stopped.load());
    // The stack's destructor calls shutdown once more, so a second call has to do no harm.
    stack.shutdown();
    EXPECT_TRUE(Core_Wire::wire_stopped.load());
    EXPECT_EQ(Core_Wire::WireLinkPool::instance(), nullptr);
    EXPECT_EQ(Core_Wire::WireCounters::instance(), nullptr);
}

}  // namespace
