// The metadata exchange of one connection: serving our dictionary within the
// request budget and fetching the peer's piece by piece.
#include "core/bittorrent/protocol/metadata_exchange.h"
#include "core/bittorrent/protocol/peer_extension_messages.h"
#include "core/common/digest.h"
#include "tests/core/bittorrent/protocol/peer_message_fakes.h"
#include "tests/core/network/loopback_sockets.h"

#include <gtest/gtest.h>

namespace {

using namespace qv_test;
using namespace Core_BitTorrent;

// The ut_metadata messages written, read back by our reader.
std::vector<metadata_message_t> read_back(const RecordingConnection& c, std::vector<std::string>& data,
                                          std::vector<int>& their_ids) {
    // bytes is a local copy, so a pointer left in a returned message must not be followed. Callers
    // compare the copies in data instead.
    const std::string bytes = c.bytes();
    std::vector<metadata_message_t> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
        // A frame is a 4-byte length, the message number at offset 4, the extended id at 5 and the
        // body from 6. The length counts both id bytes, hence a body of size - 2 and a step of 4 +
        // size.
        const std::uint32_t size = Core_Common::read_be32(p);
        metadata_message_t m;
        EXPECT_TRUE(read_metadata_message(p + 6, size - 2, m));
        their_ids.push_back(p[5]);
        data.emplace_back(reinterpret_cast<const char*>(m.data), m.data_length);
        out.push_back(m);
        at += 4 + size;
    }
    return out;
}

TEST(MetadataExchange, RequestsAreServedWithinTwicePiecesPlusFive) {
    // 40000 bytes at 16384 a piece round up to 3 pieces, and 2 * 3 + 5 = 11.
    const std::string info = pattern(40000, 3);  // 3 pieces: budget 11
    MetadataExchange exchange;
    RecordingConnection c;
    // Repeats of one piece count against the budget too: eleven are answered with data, the
    // twelfth with a reject.
    for (int i = 0; i < 12; ++i) exchange.on_request(c, 4, 2, &info);
    exchange.on_request(c, 4, 3, &info);  // no such piece
    std::vector<std::string> data;
    std::vector<int> ids;
    const auto sent = read_back(c, data, ids);
    ASSERT_EQ(sent.size(), 13u);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(sent[i].msg_type, metadata_data) << i;
        EXPECT_EQ(sent[i].total_size, 40000u);
        // Piece 2 starts at 2 * 16384 = 32768 and is the short last one of 7232 bytes, so substr
        // can run to the end.
        EXPECT_EQ(data[i], info.substr(32768)) << i;
    }
    EXPECT_EQ(sent[11].msg_type, metadata_reject);
    EXPECT_EQ(sent[12].msg_type, metadata_reject);
    // Each answer, data or reject, carries the extended id passed to on_request.
    EXPECT_EQ(ids, std::vector<int>(13, 4));

    // Without a dictionary of our own, every request is rejected.
    RecordingConnection none;
    // A new exchange has its whole budget left, so the missing dictionary alone causes the reject.
    MetadataExchange fresh;
    fresh.on_request(none, 4, 0, nullptr);
    // read_back appends, so what the first connection left must go.
    data.clear();
    ids.clear();
    ASSERT_EQ(read_back(none, data, ids).at(0).msg_type, metadata_reject);
}

// The fetching side with a peer that announced 40000 bytes. The hash is that of info itself, so a
// test spoils either the hash or a piece to make the fetch fail.
struct Fetch {
    std::string info = pattern(40000, 9);
    std::uint8_t hash[20];
    MetadataExchange exchange;
    RecordingConnection c;
    Fetch() {
        Core_Common::sha1_digest(info.data(), info.size(), hash, false);
        // Has to come before start, which refuses while no size is known.
        exchange.set_announced_size(info.size());
    }
    // total and length are taken as given, so a test can lie about them. The data points into info
    // without a copy: the Fetch must outlive the message, and offset plus length must stay within
    // 40000.
    metadata_message_t piece(std::uint32_t n, std::uint64_t total, std::uint32_t length) {
        metadata_message_t m;
        m.msg_type = metadata_data;
        m.piece = n;
        m.total_size = total;
        m.data = reinterpret_cast<const std::uint8_t*>(info.data()) + std::size_t{n} * metadata_piece_size;
        m.data_length = length;
        return m;
    }
};

TEST(MetadataExchange, FetchesPieceByPieceAndHandsOnOnlyWhatMatchesTheInfoHash) {
    Fetch f;
    std::string got;
    // Data that arrives before start is ignored and does not close the connection.
    EXPECT_EQ(f.exchange.on_data(f.c, 7, f.piece(0, 40000, 16384), f.hash, got), MetadataExchange::data_ignored);
    ASSERT_TRUE(f.exchange.start(f.c, 7));
    EXPECT_FALSE(f.exchange.start(f.c, 7));  // once
    EXPECT_EQ(f.exchange.on_data(f.c, 7, f.piece(0, 40000, 16384), f.hash, got), MetadataExchange::data_more);
    EXPECT_EQ(f.exchange.on_data(f.c, 7, f.piece(1, 40000, 16384), f.hash, got), MetadataExchange::data_more);
    EXPECT_EQ(f.exchange.on_data(f.c, 7, f.piece(2, 40000, 40000 - 32768), f.hash, got),
              MetadataExchange::data_complete);
    EXPECT_EQ(got, f.info);
    std::vector<std::string> data;
    std::vector<int> ids;
    const auto requests = read_back(f.c, data, ids);
    // start asks for piece 0 and each accepted piece but the last asks for the next, so there is
    // one request in flight at a time.
    ASSERT_EQ(requests.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].msg_type, metadata_request);
        EXPECT_EQ(requests[i].piece, i);
    }

    // A dictionary that is not the task's is dropped, and that peer is not asked again.
    Fetch bad;
    // One flipped bit in the expected hash makes the same good bytes a mismatch.
    bad.hash[0] ^= 1;
    ASSERT_TRUE(bad.exchange.start(bad.c, 7));
    bad.exchange.on_data(bad.c, 7, bad.piece(0, 40000, 16384), bad.hash, got);
    bad.exchange.on_data(bad.c, 7, bad.piece(1, 40000, 16384), bad.hash, got);
    // got still holds the first fetch's dictionary; emptied, it shows that a mismatch hands
    // nothing on.
    got.clear();
    EXPECT_EQ(bad.exchange.on_data(bad.c, 7, bad.piece(2, 40000, 7232), bad.hash, got),
              MetadataExchange::data_mismatch);
    EXPECT_EQ(got, "");
    EXPECT_FALSE(bad.exchange.start(bad.c, 7));
}

TEST(MetadataExchange, DataThatBreaksTheExchangeClosesAndOversizedMetadataIsNotFetched) {
    struct row {
        const char* name;
        std::uint32_t piece;
        std::uint64_t total;
        std::uint32_t length;
    };
    // Each row differs in one value from the good first answer, which is piece 0, total 40000,
    // length 16384.
    for (const row& r : {row{"piece 1 while 0 is awaited", 1, 40000, 16384}, row{"another total size", 0, 40001, 16384},
                         row{"a short piece", 0, 40000, 16383}, row{"zero total size", 0, 0, 16384}}) {
        SCOPED_TRACE(r.name);
        Fetch f;
        std::string got;
        ASSERT_TRUE(f.exchange.start(f.c, 7));
        EXPECT_EQ(f.exchange.on_data(f.c, 7, f.piece(r.piece, r.total, r.length), f.hash, got),
                  MetadataExchange::data_close);
    }
    RecordingConnection c;
    MetadataExchange unknown, largest, over, no_id;
    EXPECT_FALSE(unknown.start(c, 7));
    // The limit itself may still be fetched; one byte more may not.
    largest.set_announced_size(MetadataExchange::max_fetch_size);
    EXPECT_TRUE(largest.start(c, 7));
    over.set_announced_size(MetadataExchange::max_fetch_size + 1);
    EXPECT_FALSE(over.start(c, 7));
    no_id.set_announced_size(100);
    // Extended id 0 means the peer offers no metadata exchange, so there is no id to send a
    // request to.
    EXPECT_FALSE(no_id.start(c, 0));
    // The first announced size stays.
    over.set_announced_size(100);
    // 100 alone would be small enough to fetch, yet it does not replace the oversized first value.
    EXPECT_EQ(over.announced_size(), MetadataExchange::max_fetch_size + 1);
}

}  // namespace
