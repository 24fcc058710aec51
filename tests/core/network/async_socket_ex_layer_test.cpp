// The layer chain of window-message sockets, with the pass-through base layer
// on real loopback connections.
#include "core/network/async_socket_ex_layer.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/message_pump.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace Core_Socket;

// Counts its notifications and the state changes its layers report; accepts
// every connection it is told of into `accepted`.
class LayeredSocket : public CAsyncSocketEx {
public:
    // Counts rather than flags, so a test can also tell that a notification came exactly once.
    int connects = 0, reads = 0, closes = 0;
    // Starts at -1, which is no errno value, so a check for 0 cannot pass before on_connected has
    // run.
    int connect_error = -1;
    std::vector<int> states;
    // Held by pointer: a further connection may move the vector's elements, but a reference to an
    // accepted socket stays valid.
    std::vector<std::unique_ptr<LayeredSocket>> accepted;

    void on_connected(int error) override {
        ++connects;
        connect_error = error;
    }
    void on_readable(int) override { ++reads; }
    void on_closed(int) override { ++closes; }
    void on_accepted(int error) override {
        if (error != 0) return;
        accepted.push_back(std::make_unique<LayeredSocket>());
        EXPECT_TRUE(accept(*accepted.back(), nullptr, nullptr));
        // The listeners here are created for fd_accept only, while an accepted socket has to hear
        // of reads and closes, so it selects its own events.
        EXPECT_TRUE(accepted.back()->async_select(platform::fd_all_events));
    }
    int on_layer_event(CAsyncSocketExLayer*, int kind, int code, long, const char*) override {
        if (kind == layer_event_state_change) states.push_back(code);
        return 1;
    }
    // Reads at most 64 bytes. The end of the stream (0) and a failure (-1) both give an empty
    // string, so a caller who must tell them apart has to use receive.
    std::string read_some() {
        char buf[64];
        const int n = receive(buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
};

// Gives the test's thread the message queue through which its sockets are notified.
class SocketLayerChain : public ::testing::Test {
protected:
    void SetUp() override {
        platform::attach_message_queue();
        platform::set_thread_timer(5);
    }
    void TearDown() override { platform::detach_message_queue(); }

    // A connect still in progress returns false with EWOULDBLOCK and counts as started. If create
    // fails, && stops there and errno is not looked at.
    static bool connect(CAsyncSocketEx& s, std::uint16_t port) {
        return s.create(0, SOCK_STREAM, platform::fd_all_events) &&
               (s.connect_host("127.0.0.1", port) || errno == EWOULDBLOCK);
    }
};

TEST_F(SocketLayerChain, APassThroughLayerCarriesAListenerAndItsConnections) {
    CAsyncSocketExLayer listen_layer, client_layer;  // outlive the sockets they serve
    LayeredSocket listener, client, second;
    listener.add_layer(&listen_layer);
    // Port 0 lets the system choose a free port, which get_sock_name reads back below.
    ASSERT_TRUE(listener.create(0, SOCK_STREAM, platform::fd_accept));
    ASSERT_TRUE(listener.listen(5));
    std::string address;
    std::uint16_t port = 0;
    ASSERT_TRUE(listener.get_sock_name(address, port));

    // The layer joins before the socket is created, so its reported states begin with
    // layer_created.
    client.add_layer(&client_layer);
    ASSERT_TRUE(connect(client, port));
    // The two ends are notified separately and in no fixed order, so the wait is for both.
    ASSERT_TRUE(qv_test::pump_messages_until([&] { return client.connects == 1 && listener.accepted.size() == 1; }));
    EXPECT_EQ(client.connect_error, 0);
    std::uint16_t peer_port = 0;
    ASSERT_TRUE(client.get_peer_name(address, peer_port));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(peer_port, port);

    LayeredSocket& server = *listener.accepted[0];
    ASSERT_EQ(server.send("hello", 5, 0), 5);
    ASSERT_TRUE(qv_test::pump_messages_until([&] { return client.reads > 0; }));
    EXPECT_EQ(client.read_some(), "hello");
    ASSERT_EQ(client.send("back", 4, 0), 4);
    ASSERT_TRUE(qv_test::pump_messages_until([&] { return server.reads > 0; }));
    EXPECT_EQ(server.read_some(), "back");

    // The layered listener goes on listening after a connection.
    ASSERT_TRUE(connect(second, port));
    ASSERT_TRUE(qv_test::pump_messages_until([&] { return listener.accepted.size() == 2; }));

    server.close();
    ASSERT_TRUE(qv_test::pump_messages_until([&] { return client.closes == 1; }));
    // The whole life of the connection, one entry for each change and in order. The listener's
    // list below gains nothing from the two connections it accepted.
    EXPECT_EQ(client.states, (std::vector<int>{layer_created, layer_connecting, layer_connected, layer_closed}));
    EXPECT_EQ(listener.states, (std::vector<int>{layer_created, layer_listening}));
    EXPECT_EQ(client.read_some(), "");  // a closed layer still reads the end of the stream

    // Closing takes the chain apart: the socket forgets its layers, and the layer, still owned by
    // the test, loses its socket and returns to its starting state.
    client.close();
    EXPECT_FALSE(client.has_layers());
    EXPECT_EQ(client_layer.socket(), nullptr);
    EXPECT_EQ(client_layer.state(), layer_unconnected);
}

TEST_F(SocketLayerChain, CallsFailAsTheLayerStateRequiresAndAnErrorSticks) {
    CAsyncSocketExLayer layer;
    LayeredSocket s;
    s.add_layer(&layer);
    char buf[4];
    // The error follows the stage reached: without a handle it is ENOTSOCK, and once created but
    // not connected, send and shutdown give ENOTCONN.
    EXPECT_EQ(s.receive(buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    ASSERT_TRUE(s.create(0, SOCK_STREAM, platform::fd_all_events));
    EXPECT_EQ(s.send("x", 1, 0), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_FALSE(s.shutdown(SHUT_WR));
    EXPECT_EQ(errno, ENOTCONN);

    // A refused connect: the error reaches the socket once and stays with the
    // layer, which ignores what follows.
    ASSERT_TRUE(s.connect_host("127.0.0.1", qv_test::unused_port()) || errno == EWOULDBLOCK);
    ASSERT_TRUE(qv_test::pump_messages_until([&] { return s.connects == 1; }));
    EXPECT_EQ(s.connect_error, ECONNREFUSED);
    EXPECT_EQ(layer.state(), layer_aborted);
    EXPECT_EQ(layer.pending_error(), ECONNREFUSED);
    // Feeds the aborted layer a connect event with error 0. The count stays at 1, and the receive
    // below still fails with the stored ECONNREFUSED instead of asking the socket.
    layer.call_event(platform::fd_connect, 0);
    EXPECT_EQ(s.connects, 1);
    EXPECT_EQ(s.receive(buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(SocketLayerChain, LayerEventsOfAClosedHandleOrAForgottenLayerAreDropped) {
    CAsyncSocketExLayer layer;
    LayeredSocket s;
    ASSERT_TRUE(s.create(0, SOCK_STREAM, platform::fd_all_events));
    // Handle numbers are reused by the system, so the serial is what tells one opening of the
    // socket from the next.
    const std::uint64_t old_serial = s.serial();
    CAsyncSocketExHelperWindow* helper = s.helper();
    const layer_event_record_t stale{nullptr, platform::fd_connect, old_serial};
    // Posted while the socket is open but not pumped until after close and the second create, so
    // it arrives late.
    ASSERT_TRUE(helper->post_layer_event(s.handle(), stale));
    s.close();
    ASSERT_TRUE(s.create(0, SOCK_STREAM, platform::fd_all_events));  // most likely the same number
    EXPECT_NE(s.serial(), old_serial);
    // Now the handle is current and only the serial is old, so the serial alone must stop the
    // event.
    ASSERT_TRUE(helper->post_layer_event(s.handle(), stale));
    // A layer that is not (or no longer) in the chain gets nothing either.
    ASSERT_TRUE(helper->post_layer_event(s.handle(), {&layer, platform::fd_connect, s.serial()}));
    // Silence cannot be waited for with a condition, so the queue is pumped for a fixed time.
    qv_test::pump_messages_for(50ms);
    EXPECT_EQ(s.connects, 0);
    // The counter-check: a current serial and a null layer, meaning the socket itself, do get
    // through, so the silence above came from the record's contents.
    ASSERT_TRUE(helper->post_layer_event(s.handle(), {nullptr, platform::fd_connect, s.serial()}));
    ASSERT_TRUE(qv_test::pump_messages_until([&] { return s.connects == 1; }));
}

}  // namespace
