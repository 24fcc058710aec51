// Peer wire messages over real links on 127.0.0.1: what our writers send
// arrives whole through the plain and the encrypted send path, queued
// messages wait for the next flushed one, and the framing on a live
// connection hands messages to the peer and closes on a hostile length.
#include "core/bittorrent/protocol/peer_extension_messages.h"
#include "core/bittorrent/protocol/peer_wire_messages.h"
#include "tests/core/bittorrent/protocol/handshake_fixture.h"
#include "tests/core/bittorrent/protocol/peer_message_fakes.h"

#include "core/common/message_sender.h"
#include "core/network/wire_byte_queue.h"
#include "core/network/wire_link_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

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

// Counts the blocks the framing hands the peer in each delivery: a marker
// posted with the first block of a delivery runs once that delivery's
// message is done, before the next part is delivered.
struct DeliveryCountingPeer : FramingPeer {
    using FramingPeer::FramingPeer;
    Core_Common::message_sender marker;
    bool marker_waiting = false;
    int blocks_now = 0;
    int blocks = 0;
    std::vector<int> blocks_per_delivery;
    std::int32_t on_message_bytes(const char* data, std::uint32_t length) override {
        const std::size_t before = handler.calls.size();
        const std::int32_t used = FramingPeer::on_message_bytes(data, length);
        if (handler.calls.size() == before || handler.calls.back().rfind("block ", 0) != 0) return used;
        ++blocks;
        ++blocks_now;
        if (!marker_waiting) {
            marker_waiting = true;
            marker.post(
                [this] {
                    marker_waiting = false;
                    blocks_per_delivery.push_back(blocks_now);
                    blocks_now = 0;
                },
                "delivery marker");
        }
        return used;
    }
};

// The window's thread takes a backlog of piece data in bounded parts: the
// socket thread reads 4 MiB of blocks while the core does not run, and no
// single message of the core then handles more than one part's worth of
// blocks, however much is waiting (a core tick stays short at full speed).
TEST_F(HandshakeLinks, ABacklogOfBlocksReachesThePeerAPartAtATime) {
    TestListener listener;
    DeliveryCountingPeer peer(task.info_hash);
    peer.connection = BitTorrentProtocolHandshake::connect(&peer, "127.0.0.1", listener.port, 0);
    ASSERT_NE(peer.connection, nullptr);
    constexpr int block_count = 256;
    const std::string block = pattern(16384, 4);
    std::string burst;
    for (int i = 0; i < block_count; ++i) {
        burst += peer_message(msg_piece, Core_Common::be32_string(std::uint32_t(i / 64)) +
                                             Core_Common::be32_string(std::uint32_t(i % 64) * 16384) + block);
    }
    std::atomic<bool> go{false};
    std::atomic<bool> finished{false};
    std::thread remote([&] {
        fd_guard fd(listener.accept_one());
        read_all(fd.fd, 68);
        send_all(fd.fd, handshake(task.info_hash, "-TR3000-abcdefghijkl"));
        while (!go && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (go) send_all(fd.fd, burst);
        while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const bool connected = stack.pump_until([&] { return peer.complete; });
    std::int64_t buffered = 0;
    bool delivered = false;
    if (connected) {
        const std::int64_t buffered_before = Core_Wire::receive_buffer_account().used.load();
        go = true;
        // The core does not run: the socket thread alone takes the burst in.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while ((buffered = Core_Wire::receive_buffer_account().used.load() - buffered_before) <
                   std::int64_t(burst.size()) &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        delivered = stack.pump_until([&] { return peer.blocks == block_count && !peer.marker_waiting; });
    }
    // The remote end closes; the link reports it.
    finished = true;
    remote.join();
    ASSERT_TRUE(connected);
    ASSERT_TRUE(stack.pump_until([&] { return peer.closed; }));
    ASSERT_GE(buffered, std::int64_t(burst.size()));
    ASSERT_TRUE(delivered);

    const int most = *std::max_element(peer.blocks_per_delivery.begin(), peer.blocks_per_delivery.end());
    const int part_blocks = int(Core_Wire::delivery_part_bytes / (16384 + 13));
    EXPECT_LE(most, part_blocks + 1);
    // The backlog was there: deliveries were full parts, not single reads.
    EXPECT_GE(most, part_blocks - 1);
    EXPECT_GE(peer.blocks_per_delivery.size(), std::size_t(block_count / (part_blocks + 1)));
    EXPECT_EQ(peer.handler.block, block);
}

}  // namespace
