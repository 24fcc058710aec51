/*
 * Exercises the bookkeeping of one piece's slices, together with the piece hash table and the bit
 * field. A PieceSliceManage keeps flags per slice for requested, written and cached, and answers
 * from them which slice is free, which ranges hold data and what goes into the saved text. Beside
 * the flags it counts requests per source, so that a bad piece can be traced to a single
 * contributor. The largest test changes one record thousands of times and compares its answers
 * with a plain scan.
 */
#include "core/bittorrent/pieces/piece_slice_manage.h"

#include "core/bittorrent/base/bit_field.h"
#include "core/bittorrent/pieces/hash_manage.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Core_BitTorrent;

TEST(PieceSliceManageTest, SliceGeometry) {
    struct row_t {
        std::uint32_t piece_size, slices, last_slice;
    };
    // Sizes round up to slices of 16384: 140704 bytes are 8 full slices (131072) and a ninth of
    // 9632. An empty piece still has one slice, of length 0.
    for (const row_t& r : std::vector<row_t>{{16384, 1, 16384}, {16385, 2, 1}, {140704, 9, 9632}, {0, 1, 0}}) {
        SCOPED_TRACE(r.piece_size);
        PieceSliceManage record(r.piece_size);
        EXPECT_EQ(r.slices, record.slice_count());
        EXPECT_EQ(r.last_slice, record.slice_length(r.slices - 1));
    }
    PieceSliceManage two(16385);
    two.set_state(0, PieceSliceManage::slice_written);
    two.set_state(1, PieceSliceManage::slice_written);
    std::vector<slice_range_t> ranges;
    two.written_ranges(ranges);
    // A range is an offset and a length. The neighbouring slices join into one range, and the
    // short last slice adds its real 1 byte.
    EXPECT_EQ((std::vector<slice_range_t>{{0, 16385}}), ranges);
}

TEST(PieceSliceManageTest, WrittenAndCachedRunsAreSeparate) {
    PieceSliceManage record(5 * 16384 + 100);  // 6 slices, the last 100 bytes
    const std::uint8_t w = PieceSliceManage::slice_written, c = PieceSliceManage::slice_cached;
    // Slice 3 carries both flags and belongs to neither kind of run. It ends the written run after
    // slices 0 and 1 and splits the cached one into slice 2 and slices 4 to 5.
    const std::uint8_t states[] = {w, w, c, std::uint8_t(w | c), c, c};
    for (std::uint32_t i = 0; i < 6; ++i) record.set_state(i, states[i]);
    std::vector<slice_range_t> written, cached;
    record.written_ranges(written);
    record.cached_ranges(cached);
    EXPECT_EQ((std::vector<slice_range_t>{{0, 32768}}), written);
    EXPECT_EQ((std::vector<slice_range_t>{{32768, 16384}, {65536, 16384 + 100}}), cached);
    EXPECT_TRUE(record.all_slices_have_data());
    EXPECT_EQ(-1, record.first_free_slice());
}

TEST(PieceSliceManageTest, SliceTextRoundTrip) {
    PieceSliceManage record(9 * 16384);
    record.set_state(0, PieceSliceManage::slice_written);
    record.set_state(8, PieceSliceManage::slice_written | PieceSliceManage::slice_cached);
    record.set_state(3, PieceSliceManage::slice_cached);  // only in memory: not in the text
    // One bit per slice, highest bit first: slice 0 is 0x80 of the first byte and slice 8 is 0x80
    // of the second, so 9 slices need 2 bytes.
    EXPECT_EQ(std::string("\x80\x80", 2), record.to_slice_text());

    PieceSliceManage restored(9 * 16384);
    restored.set_state(2, PieceSliceManage::slice_requested);
    // Text of the wrong length is refused before anything changes, so slice 2 keeps its request.
    EXPECT_FALSE(restored.from_slice_text(std::string("\xff", 1)));  // one byte short
    EXPECT_EQ(PieceSliceManage::slice_requested, restored.state_of(2));
    // 0x20 is the third bit from the top, slice 2. Accepted text replaces the old states, and
    // slice 0, absent from it, is free.
    EXPECT_TRUE(restored.from_slice_text(std::string("\x20\x80", 2)));
    EXPECT_EQ(PieceSliceManage::slice_written, restored.state_of(2));  // request flag cleared
    EXPECT_EQ(PieceSliceManage::slice_written, restored.state_of(8));
    EXPECT_EQ(0, restored.first_free_slice());
    EXPECT_EQ(-1, restored.first_requested_without_data());
    EXPECT_FALSE(restored.is_untouched());
}

// The answers kept from counts and lowest-index hints match a scan of the
// states after every change, whatever order slices are taken, filled and
// given up in (requests in order, blocks out of order, releases below the
// hint, cache bits dropped and stores marked in bulk).
TEST(PieceSliceManageTest, CountedAnswersMatchAScanAfterEveryChange) {
    const std::uint8_t r = PieceSliceManage::slice_requested, w = PieceSliceManage::slice_written,
                       c = PieceSliceManage::slice_cached;
    const std::uint8_t states[] = {0, r, w, c, std::uint8_t(w | c), std::uint8_t(r | c), std::uint8_t(r | w)};
    PieceSliceManage record(40 * 16384 + 1);  // 41 slices
    // The fixed seed makes every run of the same build repeat the same steps, so a failing step
    // number can be reached again.
    std::mt19937 random(7);
    const auto check = [&](int step) {
        SCOPED_TRACE(step);
        std::int32_t free = -1, waiting = -1;
        bool untouched = true, all_data = true, any_written = false, all_written = true;
        // The scan runs from the last slice down, so the final assignment to free and waiting is
        // the lowest matching index, as the record's hints must give it.
        for (std::uint32_t i = record.slice_count(); i-- > 0;) {
            const std::uint8_t state = record.state_of(i);
            if ((state & (r | w | c)) == 0) free = static_cast<std::int32_t>(i);
            if (PieceSliceManage::is_requested_without_data(state)) waiting = static_cast<std::int32_t>(i);
            untouched = untouched && (state & (r | w | c)) == 0;
            all_data = all_data && PieceSliceManage::has_data(state);
            any_written = any_written || (state & w);
            all_written = all_written && (state & w);
        }
        ASSERT_EQ(free, record.first_free_slice());
        ASSERT_EQ(waiting, record.first_requested_without_data());
        ASSERT_EQ(untouched, record.is_untouched());
        ASSERT_EQ(all_data, record.all_slices_have_data());
        ASSERT_EQ(any_written, record.any_slice_written());
        ASSERT_EQ(all_written, record.all_slices_written());
    };
    check(-1);
    for (int step = 0; step < 4000; ++step) {
        const std::uint32_t roll = random() % 100;
        if (roll < 40) {
            // Requests go to the first free slice, as the picker takes them.
            const std::int32_t first = record.first_free_slice();
            if (first != -1) record.set_state(static_cast<std::uint32_t>(first), r);
        } else if (roll < 95) {
            // Any state may land on any slice, including 0, which frees it again. That moves the
            // lowest free index downwards as well as upwards.
            record.set_state(random() % record.slice_count(), states[random() % std::size(states)]);
        } else if (roll < 98) {
            record.forget_cached_data();
        } else {
            record.mark_data_stored(w);
        }
        check(step);
        // A failed ASSERT in check returns from the lambda only; without this test the loop would
        // go on through all remaining steps.
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Filled completely, then one slice given up below every hint.
    for (std::uint32_t i = 0; i < record.slice_count(); ++i) record.set_state(i, w);
    check(4000);
    // Slice 3 first becomes the one waiting slice and then the one free slice of a full record.
    // Both hints must come back down from the end to 3.
    record.set_state(3, r);
    check(4001);
    record.set_state(3, 0);
    check(4002);
}

TEST(PieceSliceManageTest, WithdrawingMoreThanCountedIsReported) {
    PieceSliceManage record(16384);
    std::vector<std::wstring> lines;
    const slice_log_sink_t sink = [&](const std::wstring& line) { lines.push_back(line); };
    record.count_request(source_kind_bt, 42);
    EXPECT_EQ(1u, record.contributor_count());
    // The count falls from 1 to 0 and the source is forgotten, without a log line. The same call
    // repeated has nothing left to withdraw and is reported.
    record.drop_contribution(sink, 7, 42, source_kind_bt);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(0u, record.contributor_count());
    record.drop_contribution(sink, 7, 42, source_kind_bt);
    record.drop_contribution(sink, 7, 5, source_kind_piece_part);
    // Kind 9 is not a known source kind; it is reported under the name unknown_peer.
    record.drop_contribution(sink, 7, 5, 9);
    record.drop_contribution({}, 7, 5, 9);  // no sink: silent
    EXPECT_EQ((std::vector<std::wstring>{L"peer_del[ERROR]: piece #7 : peer_id=42(bt)",
                                         L"peer_del[ERROR]: piece #7 : peer_id=5(piece_part)",
                                         L"peer_del[ERROR]: piece #7 : peer_id=5(unknown_peer)"}),
              lines);
    EXPECT_EQ(0, record.source_requests(source_kind_bt, 42));  // never below zero
}

// Whether a bad piece may be blamed on one source alone.
TEST(PieceSliceManageTest, OnlyContributorNeedsOneKnownSource) {
    PieceSliceManage record(32768);
    EXPECT_FALSE(record.only_contributor(source_kind_bt, 1));  // nobody named
    // Two requests from one source still make one contributor. A source is identified by kind and
    // number together.
    record.count_request(source_kind_bt, 1);
    record.count_request(source_kind_bt, 1);
    EXPECT_TRUE(record.only_contributor(source_kind_bt, 1));
    EXPECT_FALSE(record.only_contributor(source_kind_p2sp, 1));  // same number, other kind
    record.count_request(source_kind_p2sp, 1);
    EXPECT_FALSE(record.only_contributor(source_kind_bt, 1));
    record.drop_contribution({}, 0, 1, source_kind_p2sp);  // that source withdrew
    EXPECT_TRUE(record.only_contributor(source_kind_bt, 1));

    // Forgotten sources: without data nothing is left; with data its origin
    // is unknown and nobody is the only source.
    record.forget_contributors();
    EXPECT_EQ(0u, record.contributor_count());
    // The written slice outlives the forgotten names, so a source counted afterwards cannot be
    // held solely responsible. Data restored from text is treated alike, since the text names no
    // sources.
    record.set_state(0, PieceSliceManage::slice_written);
    record.forget_contributors();
    record.count_request(source_kind_bt, 1);
    EXPECT_FALSE(record.only_contributor(source_kind_bt, 1));
    PieceSliceManage restored(32768);
    ASSERT_TRUE(restored.from_slice_text(std::string("\x80", 1)));
    restored.count_request(source_kind_bt, 1);
    EXPECT_FALSE(restored.only_contributor(source_kind_bt, 1));
}

TEST(HashManageTest, TableFromPiecesValue) {
    HashManage hashes;
    std::string bytes(45, '\0');
    // Distinct byte values make the two hashes differ. Of the 45 bytes, 40 form two 20-byte hashes
    // and the 5 left over are ignored.
    for (int i = 0; i < 45; ++i) bytes[i] = static_cast<char>(i);
    hashes.set_piece_hashes(bytes.data(), bytes.size());
    ASSERT_EQ(2u, hashes.size());
    EXPECT_TRUE(hashes.is_piece_hash(1, reinterpret_cast<const std::uint8_t*>(bytes.data() + 20)));
    EXPECT_FALSE(hashes.is_piece_hash(0, reinterpret_cast<const std::uint8_t*>(bytes.data() + 20)));
    // Only two hashes exist, so index 2 and index -1 must answer false instead of reading outside
    // the table.
    EXPECT_FALSE(hashes.is_piece_hash(2, reinterpret_cast<const std::uint8_t*>(bytes.data())));
    EXPECT_FALSE(hashes.is_piece_hash(-1, reinterpret_cast<const std::uint8_t*>(bytes.data())));
    hashes.resize(3);
    EXPECT_TRUE(hashes.hash(2).is_zero());
}

TEST(BitFieldTest, CountsMissingBits) {
    BitField field(10);
    EXPECT_EQ(10u, field.missing_count());
    // set() and clear() return whether the bit changed, so a repeated call gives false and the
    // missing count moves once.
    EXPECT_TRUE(field.set(3));
    EXPECT_FALSE(field.set(3));
    EXPECT_FALSE(field.set(10));  // beyond the field
    EXPECT_FALSE(field.get(10));
    EXPECT_EQ(9u, field.missing_count());
    EXPECT_TRUE(field.clear(3));
    EXPECT_FALSE(field.clear(3));
    EXPECT_EQ(10u, field.missing_count());
    field.set_all();
    EXPECT_TRUE(field.is_complete());
    // A field of no bits has none missing, yet it must not pass for complete.
    EXPECT_FALSE(BitField().is_complete());
}

}  // namespace
