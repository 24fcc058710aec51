// The extension protocol's messages: our extended handshake, metadata
// exchange and peer exchange, written and read, with hostile bodies refused.
#include "core/bittorrent/protocol/peer_extension_messages.h"
#include "core/bittorrent/protocol/peer_wire_messages.h"
#include "core/common/bencode.h"
#include "core/common/byte_values.h"
#include "core/common/ip_address.h"
#include "tests/core/bittorrent/protocol/peer_message_fakes.h"

#include <gtest/gtest.h>

namespace {

using namespace qv_test;
using namespace Core_BitTorrent;
using Core_Common::be32_string;

// Message 20 to our extended id, framed and dispatched: the connection
// stays open?
struct ExtendedReader {
    // Both keep what they record from one read to the next, so tests take a new reader for each
    // case unless they want the calls to add up.
    RecordingConnection c;
    RecordingHandler h;
    ExtendedReader() { c.caps.extension_protocol = true; }
    bool read(std::uint8_t ext_id, const std::string& body) {
        // The length counts the two id bytes as well: the body "de" gives length 4 and a message
        // of 8 bytes in all. "\x14" is message 20.
        const std::string m = be32_string(std::uint32_t(body.size() + 2)) + "\x14" + char(ext_id) + body;
        // The connection counts as kept when the framing reports the whole message as used; a
        // different result reads as closed.
        return frame_peer_message(m.data(), std::uint32_t(m.size()), c, h) == std::int32_t(m.size());
    }
};

TEST(ExtendedHandshake, OursIsExactBencodeWithSortedKeysAndOptionalEntries) {
    const std::uint32_t ip = Core_Common::ip_from_string("10.1.2.3");
    // Bencode wants dictionary keys in byte order, here e, m, metadata_size, p, reqq, v, yourip.
    // The final "e" is a literal of its own because it is a hex digit and would otherwise be read
    // as part of the \x03 escape.
    EXPECT_EQ(encode_extended_handshake(6881, "QM 1.9", 31337, ip, true),
              "d1:ei0e1:md11:ut_metadatai1e6:ut_pexi2ee13:metadata_sizei31337e1:pi6881e4:reqqi2000e1:v6:QM 1.9"
              "6:yourip4:\x0a\x01\x02\x03"
              "e");
    // Unknown size left out; no peer exchange offered for a private task.
    EXPECT_EQ(encode_extended_handshake(6881, "QM", 0, ip, false),
              "d1:ei0e1:md11:ut_metadatai1ee1:pi6881e4:reqqi2000e1:v2:QM6:yourip4:\x0a\x01\x02\x03"
              "e");

    // Sent as message 20 with extended id 0, flushed; read back by our reader.
    RecordingConnection c;
    send_extended_handshake(c, 6881, "QM 1.9", 31337, ip, true);
    ASSERT_EQ(c.writes.size(), 3u);
    EXPECT_FALSE(c.writes.back().second);
    // The reader takes our message as if a peer had sent it, so the ids 1 and 2 that we offer come
    // back as the peer's.
    ExtendedReader r;
    const std::string bytes = c.bytes();
    EXPECT_EQ(frame_peer_message(bytes.data(), std::uint32_t(bytes.size()), r.c, r.h), std::int32_t(bytes.size()));
    ASSERT_EQ(r.h.calls, std::vector<std::string>{"ext_handshake"});
    EXPECT_TRUE(r.h.handshake.has_listen_port);
    EXPECT_EQ(r.h.handshake.listen_port, 6881);
    EXPECT_TRUE(r.h.handshake.has_your_ip);
    EXPECT_EQ(r.h.handshake.your_ip, ip);
    EXPECT_EQ(r.h.handshake.metadata_size, 31337u);
    EXPECT_EQ(r.h.handshake.ut_metadata_id, 1);
    EXPECT_EQ(r.h.handshake.ut_pex_id, 2);
    EXPECT_TRUE(r.h.handshake.has_request_queue);
    EXPECT_EQ(r.h.handshake.request_queue, 2000u);
}

// An unusable value leaves its own field unset and the connection open; a body that does not parse
// as a dictionary closes it.
TEST(ExtendedHandshake, ReadingTakesOnlyUsableValuesAndRefusesBodiesThatAreNoDictionary) {
    struct row {
        const char* name;
        std::string body;
        bool keeps;
        bool port;
        std::uint16_t port_value;
        bool your_ip, size;
        int metadata_id, pex_id;
        std::uint32_t request_queue = 0;  // 0: none taken
    };
    // Several values sit just past their type's range: 65536 for a port, 256 for an extended id
    // and 4294967296 for reqq would each wrap to 0 if they were narrowed before the check.
    const row rows[] = {
        {"typical", "d1:md11:ut_metadatai3e6:ut_pexi4ee13:metadata_sizei100e1:pi51413e1:v5:x 1.0e", true, true,
         51413, false, true, 3, 4},
        {"empty dictionary", "de", true, false, 0, false, false, 0, 0},
        {"port 0 and 65536 are not ports", "d1:pi65536ee", true, false, 0, false, false, 0, 0},
        {"negative port", "d1:pi-1ee", true, false, 0, false, false, 0, 0},
        {"yourip of 16 bytes (IPv6) is not used", "d6:yourip16:0123456789abcdefe", true, false, 0, false, false, 0, 0},
        {"extension ids out of range", "d1:md11:ut_metadatai256e6:ut_pexi0eee", true, false, 0, false, false, 0, 0},
        {"zero metadata size", "d13:metadata_sizei0ee", true, false, 0, false, false, 0, 0},
        {"reqq of libtorrent's seeder", "d4:reqqi50ee", true, false, 0, false, false, 0, 0, 50},
        {"reqq of rtorrent", "d4:reqqi2048ee", true, false, 0, false, false, 0, 0, 2048},
        {"reqq of 0 or less is no queue", "d4:reqqi0ee", true, false, 0, false, false, 0, 0, 0},
        {"reqq beyond 32 bits", "d4:reqqi4294967296ee", true, false, 0, false, false, 0, 0, 0},
        {"reqq as text", "d4:reqq2:50e", true, false, 0, false, false, 0, 0, 0},
        {"not bencode", "hello", false, false, 0, false, false, 0, 0},
        {"a list, not a dictionary", "li1ee", false, false, 0, false, false, 0, 0},
        {"string length past the end", "d1:v999:xe", false, false, 0, false, false, 0, 0},
        {"empty body", "", false, false, 0, false, false, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ExtendedReader x;
        EXPECT_EQ(x.read(ext_handshake, r.body), r.keeps);
        if (!r.keeps) {
            // A refused body must not reach the handler at all, and then there are no fields to
            // compare.
            EXPECT_TRUE(x.h.calls.empty());
            continue;
        }
        EXPECT_EQ(x.h.handshake.has_listen_port, r.port);
        EXPECT_EQ(x.h.handshake.listen_port, r.port_value);
        EXPECT_EQ(x.h.handshake.has_your_ip, r.your_ip);
        EXPECT_EQ(x.h.handshake.has_metadata_size, r.size);
        EXPECT_EQ(x.h.handshake.ut_metadata_id, r.metadata_id);
        EXPECT_EQ(x.h.handshake.ut_pex_id, r.pex_id);
        // A row's 0 stands for no value taken, so the flag is expected exactly where the number is
        // not 0.
        EXPECT_EQ(x.h.handshake.has_request_queue, r.request_queue != 0);
        EXPECT_EQ(x.h.handshake.request_queue, r.request_queue);
    }
}

// The count rounds up, so 16385 bytes make two pieces and the second holds 1 byte. A piece index
// past the end has length 0.
TEST(MetadataMessages, PiecesAreSixteenKibWithAShortLastOne) {
    EXPECT_EQ(metadata_piece_count(0), 0u);
    EXPECT_EQ(metadata_piece_count(1), 1u);
    EXPECT_EQ(metadata_piece_count(16384), 1u);
    EXPECT_EQ(metadata_piece_count(16385), 2u);
    EXPECT_EQ(metadata_piece_length(16385, 0), 16384u);
    EXPECT_EQ(metadata_piece_length(16385, 1), 1u);
    EXPECT_EQ(metadata_piece_length(16385, 2), 0u);
    EXPECT_EQ(metadata_piece_length(40000, 2), 40000u - 32768u);
}

TEST(MetadataMessages, WrittenRequestDataAndRejectReadBack) {
    RecordingConnection c;
    const std::string piece(16384, 'm');
    send_metadata_request(c, 9, 2);
    send_metadata_piece(c, 9, 1, 40000, reinterpret_cast<const std::uint8_t*>(piece.data()), 16384);
    send_metadata_reject(c, 9, 3);
    std::string bytes = c.bytes();
    // Their extended id goes out; rewrite it to ours to read the messages back.
    const std::string request = "d8:msg_typei0e5:piecei2ee";
    // The first six bytes are the length and the two ids. The request dictionary has 25
    // characters, so the length says 27.
    EXPECT_EQ(bytes.substr(0, 6 + request.size()),
              be32_string(std::uint32_t(2 + request.size())) + "\x14\x09" + request);
    // One reader takes all three messages: calls grows with each, while metadata_data holds the
    // latest and has to be copied after every step.
    ExtendedReader r;
    std::vector<std::string> data;
    while (!bytes.empty()) {
        // Byte 5 is the extended id. We wrote the peer's 9, but incoming messages are told apart
        // by our own ids.
        bytes[5] = char(ext_ut_metadata);
        const std::int32_t used = frame_peer_message(bytes.data(), std::uint32_t(bytes.size()), r.c, r.h);
        // Stops the test on 0, which would loop forever, and on a negative result, which as a size
        // would erase everything.
        ASSERT_GT(used, 0);
        data.push_back(r.h.metadata_data);
        bytes.erase(0, std::size_t(used));
    }
    // Each call is recorded as message type, then piece: 0 is a request, 1 data, 2 a reject.
    EXPECT_EQ(r.h.calls, (std::vector<std::string>{"metadata 0 2", "metadata 1 1", "metadata 2 3"}));
    EXPECT_EQ(data[1], piece);
    EXPECT_EQ(data[0], "");
}

TEST(MetadataMessages, HostileBodiesClose) {
    // A complete data header; whatever follows its closing "e" is the raw piece.
    const std::string dict = "d8:msg_typei1e5:piecei0e10:total_sizei20000ee";
    struct row {
        const char* name;
        std::string body;
        bool keeps;
    };
    // The size limit covers dictionary and raw bytes together: 17408 is a 16384-byte piece plus
    // 1024 for the header. total_size is demanded of data but not of a request or reject, and
    // piece 4294967296 would wrap to 0 in 32 bits.
    const row rows[] = {
        {"17408 bytes in all is taken", dict + std::string(17408 - dict.size(), 'x'), true},
        {"17409 bytes close", dict + std::string(17409 - dict.size(), 'x'), false},
        {"no piece", "d8:msg_typei0ee", false},
        {"no msg_type", "d5:piecei0ee", false},
        {"negative piece", "d8:msg_typei0e5:piecei-1ee", false},
        {"piece beyond 32 bits", "d8:msg_typei0e5:piecei4294967296ee", false},
        {"unknown msg_type", "d8:msg_typei3e5:piecei0ee", false},
        {"data without total_size", "d8:msg_typei1e5:piecei0ee", false},
        {"reject", "d8:msg_typei2e5:piecei5ee", true},
        {"not bencode", "garbage", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ExtendedReader x;
        EXPECT_EQ(x.read(ext_ut_metadata, r.body), r.keeps);
        // A kept message makes exactly one call to the handler, a refused one none.
        EXPECT_EQ(x.h.calls.size(), r.keeps ? 1u : 0u);
    }
    ExtendedReader x;
    ASSERT_TRUE(x.read(ext_ut_metadata, dict + "RAW"));
    EXPECT_EQ(x.h.metadata.total_size, 20000u);
    // The three bytes behind the dictionary arrive as the piece, without the header. Their count
    // is not held against total_size at this level.
    EXPECT_EQ(x.h.metadata_data, "RAW");
}

// The compact form of a peer: four address bytes, then two port bytes, high byte first. Port 6881
// becomes 1a e1.
std::string address(const char* ip, std::uint16_t port) {
    return Core_Common::ip_to_bytes(Core_Common::ip_from_string(ip)) + Core_Common::be16_string(port);
}

TEST(PexMessages, WrittenListsReadBackAndZeroAddressesAreLeftOut) {
    const std::vector<pex_peer_t> added = {{Core_Common::ip_from_string("1.2.3.4"), 6881, 0x01},
                                           {Core_Common::ip_from_string("5.6.7.8"), 51413, 0x02}};
    const std::vector<pex_peer_t> dropped = {{Core_Common::ip_from_string("9.9.9.9"), 80, 0}};
    // Six bytes a peer give 12 for the two added and 6 for the one dropped. added.f has one flag
    // byte for each added peer, in the same order; dropped peers go out without flags.
    EXPECT_EQ(encode_pex_message(added, dropped), "d5:added12:" + address("1.2.3.4", 6881) + address("5.6.7.8", 51413) +
                                                      "7:added.f2:\x01\x02" + "7:dropped6:" + address("9.9.9.9", 80) +
                                                      "e");
    RecordingConnection c;
    send_pex_message(c, 7, added, dropped);
    std::string bytes = c.bytes();
    EXPECT_EQ(bytes[5], '\x07');
    // 7 is the peer's id for this message; our reader knows it under ours.
    bytes[5] = char(ext_ut_pex);
    ExtendedReader r;
    ASSERT_EQ(frame_peer_message(bytes.data(), std::uint32_t(bytes.size()), r.c, r.h), std::int32_t(bytes.size()));
    // The dropped address does not show up in the handler's list.
    EXPECT_EQ(r.h.pex, added);
}

TEST(PexMessages, ReadingIsLenientAboutKeysButRefusesWhatIsNotBencodeOrTooLong) {
    const std::string two = address("1.2.3.4", 1) + address("5.6.7.8", 2);
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += address(("10.0.0." + std::to_string(i + 1)).c_str(), 6881);
    struct row {
        const char* name;
        std::string body;
        bool keeps;
        std::size_t added;
        std::uint8_t first_flags;
    };
    // Eight bytes of added hold one peer and two spare bytes, which are skipped. In the last row
    // the text around the 511990-byte string brings the body to 512006, just over the limit, and
    // its filler of 1s forms no zero address or port.
    const row rows[] = {
        {"added with flags", "d5:added12:" + two + "7:added.f2:\x03\x04" "e", true, 2, 3},
        // Flags that do not match the addresses are ignored, not fatal.
        {"12 bytes of added, 1 flag", "d5:added12:" + two + "7:added.f1:\x01" "e", true, 2, 0},
        {"added without flags", "d5:added12:" + two + "e", true, 2, 0},
        // What a client sends when it has only drops to tell.
        {"only dropped", "d7:dropped6:" + address("1.1.1.1", 5) + "e", true, 0, 0},
        {"zero address and zero port", "d5:added12:" + address("0.0.0.0", 5) + address("1.1.1.1", 0) + "e", true, 0, 0},
        {"a partial entry is not read", "d5:added8:" + address("1.2.3.4", 9) + "xye", true, 1, 0},
        // The convention's 50 a message; the rest is not read.
        {"sixty added", "d5:added360:" + sixty + "e", true, pex_added_max, 0},
        {"not bencode", "pex!", false, 0, 0},
        {"a string, not a dictionary", "4:spam", false, 0, 0},
        {"body above 512000 bytes",
         "d5:added" + std::to_string(512000 - 10) + ":" + std::string(512000 - 10, '\x01') + "e", false, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ExtendedReader x;
        EXPECT_EQ(x.read(ext_ut_pex, r.body), r.keeps);
        if (!r.keeps) {
            EXPECT_TRUE(x.h.calls.empty());
            continue;
        }
        // Has to stop the test on a wrong count, because the flags check below indexes the list.
        ASSERT_EQ(x.h.pex.size(), r.added);
        // An accepted message may leave the list empty, and then there is no first entry to look
        // at.
        if (r.added) {
            EXPECT_EQ(x.h.pex[0].flags, r.first_flags);
        }
    }
}

}  // namespace
