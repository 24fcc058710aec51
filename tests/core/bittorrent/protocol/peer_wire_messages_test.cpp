// Framing, dispatch and writers of the standard peer wire messages.
#include "core/bittorrent/protocol/peer_wire_messages.h"
#include "core/common/byte_values.h"
#include "tests/core/bittorrent/protocol/peer_message_fakes.h"

#include <gtest/gtest.h>

namespace {

using namespace qv_test;
using namespace Core_BitTorrent;
using Core_Common::be32_string;

// The result is the number of bytes taken, 0 when more are needed, or -1 when the connection is to
// be closed.
std::int32_t frame(const std::string& bytes, RecordingConnection& c, RecordingHandler& h) {
    return frame_peer_message(bytes.data(), static_cast<std::uint32_t>(bytes.size()), c, h);
}

TEST(PeerWireFraming, TakesOneWholeMessagePerCallAndRefusesOversizedLengths) {
    RecordingConnection c;
    RecordingHandler h;
    const std::string have = peer_message(msg_have, be32_string(7));
    const std::string two = have + peer_message(msg_unchoke, "");
    // Incomplete length field or body: wait.
    for (std::size_t cut = 0; cut < have.size(); ++cut) EXPECT_EQ(frame(have.substr(0, cut), c, h), 0) << cut;
    EXPECT_TRUE(h.calls.empty());
    // Only the first message is taken, 4 + 1 + 4 = 9 bytes; the unchoke behind it is left for
    // another call.
    EXPECT_EQ(frame(two, c, h), 9);
    EXPECT_EQ(h.calls, std::vector<std::string>{"have 7"});
    // A keep-alive is consumed without reaching the peer.
    EXPECT_EQ(frame(std::string(4, '\0') + have, c, h), 4);
    EXPECT_EQ(h.calls.size(), 1u);

    // The limit: a 262144-byte message is taken (and waited for), one byte
    // more closes before its body is awaited.
    const std::string largest = peer_message(msg_bitfield, std::string(peer_message_max_length - 1, '\xff'));
    // With 1000 bytes present the length is within the limit, so the framing waits and the peer
    // hears nothing yet.
    EXPECT_EQ(frame(largest.substr(0, 1000), c, h), 0);
    // The 4 bytes of the length field come on top of the limit: 262144 + 4 = 262148 bytes are
    // consumed.
    EXPECT_EQ(frame(largest, c, h), std::int32_t(peer_message_max_length + 4));
    // One of the 262144 bytes is the id, which leaves 262143 for the bitfield.
    EXPECT_EQ(h.calls.back(), "bitfield 262143");
    EXPECT_EQ(frame(be32_string(peer_message_max_length + 1) + "\x05", c, h), -1);
    // Adding 4 to this length in 32 bits would wrap round to 3 and look like a complete message,
    // so the limit has to be checked on the length itself.
    EXPECT_EQ(frame(be32_string(0xffffffffu), c, h), -1);

    // The peer's refusal closes.
    h.result = false;
    // The message is well formed and would give 9; the handler's answer alone turns the result
    // into -1.
    EXPECT_EQ(frame(have, c, h), -1);
}

TEST(PeerWireDispatch, EachIdChecksItsLayoutAndReachesThePeer) {
    struct row {
        const char* name;
        std::uint8_t id;
        std::string payload;
        bool family, extension, dht;
        bool keeps;        // the connection stays open
        std::string call;  // what the peer heard, "" for nothing
    };
    // Twelve bytes: piece 3, offset 16384 and length 16384. Request and cancel share this layout,
    // and the rows below cut it or extend it by one byte to miss it.
    const std::string x12 = be32_string(3) + be32_string(16384) + be32_string(16384);
    // Id 7 has two readings: 8 bytes with no block are a refusal, and anything after them is block
    // data, so 11 bytes give a block of 3. Ids 9 and 20 are skipped at any length until their
    // capability is set, and only then is the layout checked. 0xC0 can be named in a capability
    // list but closes when it arrives as a message.
    const row rows[] = {
        {"choke", 0, "", false, false, false, true, "choke"},
        {"choke with a payload byte", 0, "x", false, false, false, false, ""},
        {"unchoke", 1, "", false, false, false, true, "unchoke"},
        {"interested", 2, "", false, false, false, true, "interested"},
        {"interested with payload", 2, "ab", false, false, false, false, ""},
        {"not interested", 3, "", false, false, false, true, "not_interested"},
        {"have", 4, be32_string(0x01020304), false, false, false, true, "have 16909060"},
        {"have of 3 bytes", 4, "abc", false, false, false, false, ""},
        {"have of 5 bytes", 4, "abcde", false, false, false, false, ""},
        {"bitfield of one byte", 5, "\x80", false, false, false, true, "bitfield 1"},
        {"empty bitfield", 5, "", false, false, false, false, ""},
        {"request", 6, x12, false, false, false, true, "request 3 16384 16384"},
        {"request of 11 bytes", 6, x12.substr(0, 11), false, false, false, false, ""},
        {"cancel", 8, x12, false, false, false, true, "cancel 3 16384 16384"},
        {"cancel of 13 bytes", 8, x12 + "x", false, false, false, false, ""},
        {"piece refusal", 7, be32_string(9) + be32_string(0), false, false, false, true, "refused 9"},
        {"piece with a block", 7, be32_string(9) + be32_string(32) + "abc", false, false, false, true, "block 9 32 3"},
        {"piece of 7 bytes", 7, std::string(7, '\0'), false, false, false, false, ""},
        {"port without the DHT bit, any length", 9, "", false, false, false, true, ""},
        {"port with the DHT bit", 9, "\x1a\xe1", false, false, true, true, ""},
        {"short port with the DHT bit", 9, "\x1a", false, false, true, false, ""},
        {"extended without the extension bit", 20, "", false, false, false, true, ""},
        {"empty extended", 20, "", false, true, false, false, ""},
        {"unknown extended id", 20, "\x07whatever", false, true, false, true, ""},
        {"family message from another client", 0xA3, "", false, false, false, true, ""},
        {"family message from another client, high end", 0xB0, "x", false, false, false, true, ""},
        {"0xC0 even between family peers", 0xC0, "", true, false, false, false, ""},
        {"0xA5, outside the family ranges", 0xA5, "", true, false, false, false, ""},
        {"0xAB, outside the family ranges", 0xAB, "", true, false, false, false, ""},
        {"id 10", 10, "", false, false, false, false, ""},
        {"id 19", 19, "", false, false, false, false, ""},
        {"id 255", 255, "", false, false, false, false, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // New objects for each row keep capabilities and recorded calls of one row out of the
        // next.
        RecordingConnection c;
        c.caps.same_family = r.family;
        c.caps.extension_protocol = r.extension;
        c.caps.dht = r.dht;
        RecordingHandler h;
        const std::string m = peer_message(r.id, r.payload);
        // A kept message has to be consumed whole, even when it is ignored; otherwise its
        // remaining bytes would be read as the next length.
        EXPECT_EQ(frame(m, c, h), r.keeps ? std::int32_t(m.size()) : -1);
        // An empty string stands for no call at all, which separates ignored messages from
        // delivered ones when both keep the connection open.
        EXPECT_EQ(h.calls.empty() ? std::string() : h.calls.front(), r.call);
        // None of these messages may cause a reply, whether it is delivered, ignored or refused.
        EXPECT_TRUE(c.writes.empty());
    }
}

TEST(PeerWireWriters, ComposeHeaderFixedPartAndBlockWithOnlyTheLastWriteFlushed) {
    struct row {
        const char* name;
        // A plain function pointer accepts only lambdas without captures, so the rows cannot
        // capture locals of the test.
        void (*write)(RecordingConnection&);
        std::string bytes;
        // One flag per write in order; true means the bytes wait for a later flush. The number of
        // flags also fixes how many parts the message is written in.
        std::vector<bool> defers;
    };
    // Being static, the block can be used in the lambdas without a capture, which a conversion to
    // a function pointer would not allow.
    static const std::string block = "BLOCKDATA";
    // A message without payload is one write, a fixed part adds a second and a block a third.
    // Usually only the last write flushes, which sends the parts together; choke and have defer
    // even that one and wait for a later message.
    const row rows[] = {
        {"choke is queued", [](RecordingConnection& c) { send_choke(c, true); }, peer_message(0, ""), {true}},
        {"unchoke is flushed", [](RecordingConnection& c) { send_choke(c, false); }, peer_message(1, ""), {false}},
        {"interested", [](RecordingConnection& c) { send_interested(c, true); }, peer_message(2, ""), {false}},
        {"not interested", [](RecordingConnection& c) { send_interested(c, false); }, peer_message(3, ""), {false}},
        {"have is queued", [](RecordingConnection& c) { send_have(c, 258); }, peer_message(4, be32_string(258)),
         {true, true}},
        {"bitfield",
         [](RecordingConnection& c) {
             // The array ends with the lambda, which is fine here because the recording connection
             // copies the bytes during the send.
             const std::uint8_t bits[2] = {0xf0, 0x01};
             send_bitfield(c, bits, 2);
         },
         peer_message(5, "\xf0\x01"), {true, false}},
        {"request", [](RecordingConnection& c) { send_request(c, 1, 2, 3); },
         peer_message(6, be32_string(1) + be32_string(2) + be32_string(3)), {true, false}},
        {"cancel", [](RecordingConnection& c) { send_cancel(c, 4, 5, 6); },
         peer_message(8, be32_string(4) + be32_string(5) + be32_string(6)), {true, false}},
        {"piece",
         [](RecordingConnection& c) {
             // The 9 is the size of "BLOCKDATA". With the id and two 4-byte words the length field
             // becomes 1 + 8 + 9 = 18.
             send_piece(c, 7, 16384, reinterpret_cast<const std::uint8_t*>(block.data()), 9);
         },
         peer_message(7, be32_string(7) + be32_string(16384) + block), {true, true, false}},
        {"piece refusal", [](RecordingConnection& c) { send_piece_refusal(c, 11); },
         peer_message(7, be32_string(11) + be32_string(0)), {true, false}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        RecordingConnection c;
        r.write(c);
        // This compares the joined bytes only; the split into writes is checked through the flags
        // below.
        EXPECT_EQ(c.bytes(), r.bytes);
        std::vector<bool> defers;
        for (const auto& w : c.writes) defers.push_back(w.second);
        EXPECT_EQ(defers, r.defers);
    }
    // The block is written from the caller's buffer, not from a copy.
    RecordingConnection c;
    // An empty fixed part gets no write of its own, so header and block make two writes instead of
    // three. With the defer argument true, the last one is queued as well.
    send_peer_message(0, 9, c, msg_piece, nullptr, true, block.data());
    ASSERT_EQ(c.writes.size(), 2u);
    EXPECT_EQ(c.writes[1].first, block);
    EXPECT_TRUE(c.writes[1].second);
}

TEST(PeerWireWriters, WhatWeWriteReadsBackAsTheSameMessage) {
    RecordingConnection c;
    RecordingHandler h;
    const std::string data(16384, 'z');
    send_request(c, 5, 16384, 16384);
    // The block has the full 16384 bytes, so the round trip covers a real payload length and not
    // just a few bytes.
    send_piece(c, 5, 16384, reinterpret_cast<const std::uint8_t*>(data.data()), 16384);
    send_piece_refusal(c, 6);
    send_have(c, 5);
    std::string bytes = c.bytes();
    while (!bytes.empty()) {
        const std::int32_t used = frame(bytes, c, h);
        // Stopping here on 0 prevents an endless loop, and stopping on -1 prevents a conversion to
        // a huge count that would erase the whole string.
        ASSERT_GT(used, 0);
        bytes.erase(0, std::size_t(used));
    }
    // The have is last although it was only queued, because bytes() joins the writes without
    // regard to flushing.
    EXPECT_EQ(h.calls, (std::vector<std::string>{"request 5 16384 16384", "block 5 16384 16384", "refused 6", "have 5"}));
    // The refusal and the have after the block do not touch the stored copy, so it can be compared
    // once everything has been read.
    EXPECT_EQ(h.block, data);
}

}  // namespace
