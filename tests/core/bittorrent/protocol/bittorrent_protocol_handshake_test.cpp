// The BitTorrent handshake over real wire links on 127.0.0.1: both sides of
// our own, and a hand-driven remote side on a plain socket.
#include "tests/core/bittorrent/protocol/handshake_fixture.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

namespace {

using namespace qv_test;
using Core_BitTorrent::BitTorrentProtocolHandshake;

const std::string alt_id(20, 'Q');
const std::string remote_id = "-TR3000-abcdefghijkl";

TEST_F(HandshakeLinks, OurTwoSidesAgreePlainAndEncryptedAndCarryMessagesBothWays) {
    // Level 0 is plain, 1 is encrypted and 2 is encrypted with long padding.
    for (const std::uint8_t level : {0, 1, 2}) {
        SCOPED_TRACE(int(level));
        RecordingPeer *o = nullptr, *i = nullptr;
        ASSERT_TRUE(connect_pair(level, o, i));
        RecordingPeer &out = *o, &in = *i;
        EXPECT_TRUE(out.tcp_connected);
        // Both ends are our own client, so each one sees our own peer id as the remote one.
        EXPECT_EQ(out.remote_peer_id, own_peer_id);
        EXPECT_EQ(in.remote_peer_id, own_peer_id);
        EXPECT_EQ(out.encryption_level, level);
        // The responder learns the long padding from the padding it skipped.
        EXPECT_EQ(in.encryption_level, level);
        EXPECT_EQ(task.last_long_padding, level == 2);
        const auto caps = out.connection->get_capabilities();
        EXPECT_TRUE(caps.same_family && caps.extension_protocol && caps.dht);

        // Three messages in one write, then one cut over two writes: each is
        // taken in its own call, and bytes offered again are not decrypted twice.
        const std::string have("\0\0\0\x05\x04\0\0\0\x07", 9), unchoke("\0\0\0\x01\x01", 5);
        // The length prefix 0x1009 is 4105: one byte of message id, 8 bytes of index and offset
        // and 4096 of data. With the 4 bytes of the prefix the message is 4109 bytes long.
        const std::string piece = std::string("\0\0\x10\x09\x07", 5) + pattern(4096 + 8, level);
        const std::string to_in = have + unchoke + have, to_out = piece;
        out.connection->send(to_in.data(), to_in.size(), false);
        // Only the first 1000 bytes go out now. The other 3109 follow once the opposite direction
        // has finished, so the receiver has to keep an incomplete message in between.
        in.connection->send(piece.data(), 1000, false);
        ASSERT_TRUE(stack.pump_until([&] { return in.messages == to_in; }));
        // One call per message, although all three were written at once.
        EXPECT_EQ(in.message_calls, 3);
        in.connection->send(piece.data() + 1000, piece.size() - 1000, false);
        ASSERT_TRUE(stack.pump_until([&] { return out.messages == to_out; }));
        out.connection->close();
        ASSERT_TRUE(stack.pump_until([&] { return in.closed; }));
        EXPECT_FALSE(out.closed);  // the side that closes is not told
    }
}

// The drop takes effect once the delivery that read the message is over.
TEST_F(HandshakeLinks, APeerCanDropItsConnectionWhileReadingAMessage) {
    for (const std::uint8_t level : {0, 1}) {
        SCOPED_TRACE(int(level));
        RecordingPeer *o = nullptr, *i = nullptr;
        ASSERT_TRUE(connect_pair(level, o, i));
        RecordingPeer &out = *o, &in = *i;
        in.drop_on_message = true;
        // Two complete messages in one write, so the second is already at hand when the peer drops
        // the connection during the first.
        const std::string two("\0\0\0\x01\x02\0\0\0\x01\x03", 10);
        out.connection->send(two.data(), two.size(), false);
        ASSERT_TRUE(stack.pump_until([&] { return out.closed; }));
        // The second message must not be delivered after the drop.
        EXPECT_EQ(in.message_calls, 1);
        // As with a close, the side that ends the connection gets no notice of it; only the other
        // side does.
        EXPECT_FALSE(in.closed);
    }
}

TEST_F(HandshakeLinks, AFailedConnectReachesThePeerThenTheLinkCloses) {
    RecordingPeer& out = connect_out(unused_port(), 1);
    ASSERT_TRUE(stack.pump_until([&] { return out.closed; }));
    // The failure is still recorded when the close arrives, so the peer can tell a failed connect
    // from a connection that ended later.
    EXPECT_TRUE(out.connect_failed);
    EXPECT_FALSE(out.tcp_connected || out.complete);
}

// What the first bytes of an incoming connection make of it.
TEST_F(HandshakeLinks, AnIncomingConnectionIsPlainEncryptedOrClosedByItsFirstBytes) {
    const std::string hs = handshake(task.info_hash, remote_id);
    // 96 bytes, enough for a whole public key, with a first byte of 32 where a plain handshake has
    // 19.
    const std::string not_header = std::string(1, '\x20') + std::string(95, '\x5a');
    struct row {
        const char* name;
        int mode;
        std::string first, rest;
        std::size_t reply_at_least;  // 0: closed without a byte
    };
    // Mode 1 takes both kinds, mode 0 refuses anything that isn't a plain handshake, and mode 3
    // refuses a plain one. In the second row the answer is our 96-byte key and at least 400 bytes
    // more.
    const row rows[] = {
        {"header split after 15 bytes: plain", 1, hs.substr(0, 15), hs.substr(15), 68},
        {"first byte not 19 in mode 1: the key exchange answers", 1, not_header, "", 96 + 400},
        {"first byte not 19 in mode 0: closed", 0, not_header, "", 0},
        {"plain handshake in mode 3: closed", 3, hs, "", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::size_t base = task.peers.size();
        // Set before the connection is made, as the first bytes are judged by this mode.
        options().encryption = r.mode;
        std::string reply;
        ASSERT_TRUE(run_remote([&] {
            fd_guard fd(connect_to(listen_port));
            send_all(fd.fd, r.first);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!r.rest.empty()) send_all(fd.fd, r.rest);
            // Where no answer is expected the read has no limit, so it lasts until the connection
            // ends and would pick up any stray byte.
            reply = read_all(fd.fd, r.reply_at_least ? r.reply_at_least : SIZE_MAX);
        }));
        if (r.reply_at_least == 0) {
            EXPECT_EQ(reply, "");
            EXPECT_EQ(task.peers.size(), base);
        } else {
            EXPECT_EQ(reply.size(), r.reply_at_least);
        }
        // Only the plain row expects exactly 68 bytes, the length of a handshake, so the peer is
        // checked for that row alone.
        if (r.reply_at_least == 68) {
            EXPECT_EQ(reply, handshake(task.info_hash, own_peer_id, plain_reserved));
            ASSERT_EQ(task.peers.size(), base + 1);
            EXPECT_EQ(task.peers[base]->remote_peer_id, remote_id);
            EXPECT_EQ(task.peers[base]->encryption_level, 0);
        }
    }
}

TEST_F(HandshakeLinks, AnIncomingHandshakeIsReadWholeAndRefusedForAnyWrongPart) {
    RecordingTask stopped(std::string(20, '\x22'));
    // The task stays in the map, so it is found and then refused for not running; that is a
    // different case from an unknown hash.
    stopped.running = false;
    map.tasks[stopped.info_hash] = &stopped;
    struct row {
        const char* name;
        std::string info_hash, peer_id;
        bool pool_accepts;
    };
    const row rows[] = {
        {"unknown info hash", std::string(20, '\x33'), remote_id, true},
        {"task not running", stopped.info_hash, remote_id, true},
        {"all-zero peer id", task.info_hash, std::string(20, '\0'), true},
        {"refused by the pool", task.info_hash, remote_id, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        task.accept = r.pool_accepts;
        std::string reply;
        ASSERT_TRUE(run_remote([&] {
            fd_guard fd(connect_to(listen_port));
            send_all(fd.fd, handshake(r.info_hash, r.peer_id));
            reply = read_all(fd.fd);
        }));
        EXPECT_EQ(reply, "");
        // A refusal must leave no peer behind in either task, whichever check caused it.
        EXPECT_TRUE(task.peers.empty() && stopped.peers.empty());
    }

    // Nothing is looked up before the 68th byte.
    task.accept = true;
    // The rows above have already caused lookups, so the count starts afresh.
    map.lookups = 0;
    const std::string hs = handshake(task.info_hash, remote_id, family_reserved);
    fd_guard fd(connect_to(listen_port));
    // The info hash is complete after 48 bytes (20 of header, 8 reserved, 20 of hash), yet at 67
    // the lookup must still wait for the last byte of the peer id.
    ASSERT_TRUE(send_all(fd.fd, hs.substr(0, 67)));
    stack.pump_for(std::chrono::milliseconds(30));
    EXPECT_EQ(map.lookups, 0);
    ASSERT_TRUE(send_all(fd.fd, hs.substr(67)));
    ASSERT_TRUE(stack.pump_until([&] { return !task.peers.empty() && task.peers[0]->complete; }));
    // Exactly one lookup: the earlier partial delivery must not have added another.
    EXPECT_EQ(map.lookups, 1);
}

TEST_F(HandshakeLinks, ReservedBytesAndPeerIdWeSendFollowThePeerKindAndTheAlternateId) {
    struct row {
        const char* name;
        bool outgoing;
        std::string remote_reserved;
        bool alternate;
        std::string expected_reserved, expected_id;
    };
    // The family's reserved bytes go out when we connect, or when the remote side has shown them
    // first. The alternate id overrides both and goes with plain reserved bytes, so that the two
    // values always change together.
    const row rows[] = {
        {"outgoing", true, "", false, family_reserved, own_peer_id},
        {"outgoing with the alternate id", true, "", true, plain_reserved, alt_id},
        {"answer to a family peer", false, family_reserved, false, family_reserved, own_peer_id},
        {"answer to another client", false, plain_reserved, false, plain_reserved, own_peer_id},
        {"answer to a family peer with the alternate id", false, family_reserved, true, plain_reserved, alt_id},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Set for every row, which also clears it again after a row that used it.
        options().use_alt_peer_id = r.alternate;
        std::string sent;
        if (r.outgoing) {
            // A new listener for each outgoing row. The remote side reads our handshake and sends
            // nothing, which is why remote_reserved is empty there.
            TestListener listener;
            RecordingPeer& out = connect_out(listener.port, 0);
            ASSERT_TRUE(run_remote([&] {
                fd_guard fd(listener.accept_one());
                sent = read_all(fd.fd, 68);
            }));
            // Waits until our side has noticed the end, so the peer is finished before the next
            // row changes the options.
            ASSERT_TRUE(stack.pump_until([&] { return out.closed; }));
        } else {
            ASSERT_TRUE(run_remote([&] {
                fd_guard fd(connect_to(listen_port));
                send_all(fd.fd, handshake(task.info_hash, remote_id, r.remote_reserved));
                sent = read_all(fd.fd, 68);
            }));
        }
        EXPECT_EQ(sent, handshake(task.info_hash, r.expected_id, r.expected_reserved));
    }
}

TEST_F(HandshakeLinks, AnOutgoingConnectionDropsAWrongInfoHashBeforeThePeerId) {
    TestListener listener;
    RecordingPeer& out = connect_out(listener.port, 0);
    std::string after;
    ASSERT_TRUE(run_remote([&] {
        fd_guard fd(listener.accept_one());
        read_all(fd.fd, 68);
        // The first 48 bytes end with the info hash. A side that waited for the whole handshake
        // would not close here, and the read below would not end that way.
        send_all(fd.fd, handshake(std::string(20, '\x44'), remote_id).substr(0, 48));
        after = read_all(fd.fd);  // ends when we close
    }));
    EXPECT_EQ(after, "");
    ASSERT_TRUE(stack.pump_until([&] { return out.closed; }));
    EXPECT_FALSE(out.complete);
}

TEST_F(HandshakeLinks, AKeepAliveGoesOutOnlyAfterQuietAndBeforeTheIdleTimeOut) {
    // Taken over from the running clock, so that the timers already armed
    // keep their place; it also drives the wire layer's connection scheduler.
    FakeClock clock(platform::tick_count());
    // Moves the fake clock by 20 ms a round, for at most 2000 rounds or 40 fake seconds. The real
    // pause of 1 ms lets the sockets deliver, which the fake clock can't speed up.
    const auto pump = [&](auto done) {
        for (int i = 0; i < 2000; ++i) {
            clock.advance(20);
            stack.tick();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    RecordingPeer& out = connect_out(listen_port, 1);
    ASSERT_TRUE(pump([&] { return out.complete && !task.peers.empty() && task.peers[0]->complete; }));
    RecordingPeer& in = *task.peers[0];
    // Jumps the clock in one step, then runs the stack for 50 ms of real time so that timers now
    // due can fire and their bytes can arrive.
    const auto quiet = [&](std::uint32_t seconds) {
        clock.advance(seconds * 1000);
        stack.pump_for(std::chrono::milliseconds(50));
    };
    // Stops 5 seconds short of the keep-alive, so none is due yet.
    quiet(BitTorrentProtocolHandshake::keepalive_seconds - 5);
    const std::string message("\0\0\0\x01\x01", 5);
    out.connection->send(message.data(), message.size(), false);  // the keep-alive waits again
    ASSERT_TRUE(stack.pump_until([&] { return in.messages.size() == 5; }));
    // More than one interval has now passed since the handshake, but only the interval less 5
    // seconds since the message. The size still being 5 shows that sending started the wait anew.
    quiet(BitTorrentProtocolHandshake::keepalive_seconds - 5);
    EXPECT_EQ(in.messages.size(), 5u);
    // Brings the quiet time to one second past the interval, so one keep-alive is due: 4 bytes on
    // top of the 5 already there make 9.
    quiet(6);
    ASSERT_TRUE(stack.pump_until([&] { return in.messages.size() == 9; }));
    // A keep-alive is a message of length zero, so it consists of the 4-byte prefix alone.
    EXPECT_EQ(in.messages.substr(5), std::string(4, '\0'));
    // The interval has to stay below the idle time-out of 60 seconds, or a quiet connection would
    // be closed before its keep-alive went out.
    EXPECT_LT(BitTorrentProtocolHandshake::keepalive_seconds, 60);
}

}  // namespace
