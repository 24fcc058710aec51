// Peer wire messages over real links on 127.0.0.1: what our writers send
// arrives whole through the plain and the encrypted send path, queued
// messages wait for the next flushed one, and the framing on a live
// connection hands messages to the peer and closes on a hostile length.
#include "core/bittorrent/protocol/peer_extension_messages.h"
#include "core/bittorrent/protocol/peer_wire_messages.h"
#include "tests/core/bittorrent/protocol/handshake_fixture.h"
#include "tests/core/bittorrent/protocol/peer_message_fakes.h"

#include <gtest/gtest.h>

namespace {

using namespace qv_test;
using namespace Core_BitTorrent;

// Reads the messages a recording peer took with our framing.
std::vector<std::string> framed_calls(const std::string& bytes, RecordingHandler& handler) {
    RecordingConnection c;
    c.caps.extension_protocol = true;
    std::string rest = bytes;
    while (!rest.empty()) {
        const std::int32_t used = frame_peer_message(rest.data(), std::uint32_t(rest.size()), c, handler);
        if (used <= 0) break;
        rest.erase(0, std::size_t(used));
    }
    return handler.calls;
}

TEST_F(HandshakeLinks, WrittenMessagesArriveWholePlainAndEncryptedAndQueuedOnesWaitForAFlush) {
    for (const std::uint8_t level : {0, 1}) {
        SCOPED_TRACE(int(level));
        RecordingPeer *o = nullptr, *i = nullptr;
        ASSERT_TRUE(connect_pair(level, o, i));
        RecordingPeer &out = *o, &in = *i;

        send_have(*out.connection, 3);
        send_choke(*out.connection, true);
        stack.pump_for(std::chrono::milliseconds(50));
        EXPECT_EQ(in.message_calls, 0);  // queued, not yet sent

        const std::string block = pattern(16384, level);
        send_interested(*out.connection, true);
        send_piece(*out.connection, 3, 16384, reinterpret_cast<const std::uint8_t*>(block.data()), 16384);
        send_extended_handshake(*out.connection, 6881, "QM", 0, 0x0100007f, true);
        ASSERT_TRUE(stack.pump_until([&] { return in.message_calls == 5; }));
        RecordingHandler handler;
        EXPECT_EQ(framed_calls(in.messages, handler),
                  (std::vector<std::string>{"have 3", "choke", "interested", "block 3 16384 16384", "ext_handshake"}));
        EXPECT_EQ(handler.block, block);
        EXPECT_EQ(handler.handshake.listen_port, 6881);
        out.connection->close();
        ASSERT_TRUE(stack.pump_until([&] { return in.closed; }));
    }
}

// A peer whose connection bytes go through the message framing.
struct FramingPeer : RecordingPeer {
    RecordingHandler handler;
    using RecordingPeer::RecordingPeer;
    std::int32_t on_message_bytes(const char* data, std::uint32_t length) override {
        return frame_peer_message(data, length, *connection, handler);
    }
};

TEST_F(HandshakeLinks, TheFramingOfALiveConnectionClosesItOnAnOversizedLength) {
    TestListener listener;
    FramingPeer peer(task.info_hash);
    peer.connection = BitTorrentProtocolHandshake::connect(&peer, "127.0.0.1", listener.port, 0);
    ASSERT_NE(peer.connection, nullptr);
    const std::string remote_id = "-TR3000-abcdefghijkl";
    std::string after;
    ASSERT_TRUE(run_remote([&] {
        fd_guard fd(listener.accept_one());
        read_all(fd.fd, 68);
        send_all(fd.fd, handshake(task.info_hash, remote_id) + peer_message(msg_have, Core_Common::be32_string(5)) +
                            peer_message(msg_extended, std::string(1, '\0') + "d1:pi51413ee") +
                            Core_Common::be32_string(peer_message_max_length + 1));
        after = read_all(fd.fd);  // ends when we close
    }));
    ASSERT_TRUE(stack.pump_until([&] { return peer.closed; }));
    EXPECT_EQ(peer.handler.calls, (std::vector<std::string>{"have 5", "ext_handshake"}));
    EXPECT_EQ(peer.handler.handshake.listen_port, 51413);
}

}  // namespace
