#include "core/bittorrent/sources/p2sp_client.h"
#include "core/bittorrent/sources/p2sp_client_list.h"
#include "tests/core/bittorrent/pieces/piece_manage_fixture.h"

#include <boost/make_shared.hpp>

namespace {

using namespace Core_BitTorrent;
using qv_test::PieceManageTest;

constexpr std::uint32_t source_id = 9;

// An extra source that records what the list asks of it.
class RecordingP2spSource : public P2spClient {
public:
    RecordingP2spSource(P2spClientList& list, std::uint64_t offset, std::uint32_t length, bool active)
        : P2spClient(list.pool), active_(active) {
        range_offset = offset;
        range_length = length;
    }
    bool is_active() const override { return active_; }
    void download_finish(bool duplicate) override { calls.push_back(duplicate ? "finish duplicate" : "finish"); }
    bool download_one_piece(bool report) override {
        calls.push_back(report ? "next reported" : "next");
        return true;
    }
    void get_info(p2sp_client_info_t&) const override {}
    int state() const override { return active_ ? p2sp_state_connecting : p2sp_state_new_client; }
    std::string address_text() const override { return "recording source"; }
    std::vector<std::string> calls;

private:
    // It takes no verdicts: the piece manager's side is what is recorded.
    void stop_for_failures(const char*) override {}
    void post_next_range() override {}
    P2spSourceHandler* list_pool() const override { return nullptr; }

    bool active_;
};

class PieceManageP2spTest : public PieceManageTest {
protected:
    BitField all_pieces() const {
        BitField field(manage_->piece_count());
        field.set_all();
        return field;
    }
    // A pick for a source with a skip test that always lets the range go.
    bool pick(std::size_t file, bool small, std::uint64_t& offset, std::uint32_t& length, std::int32_t& piece,
              PieceManage::p2sp_range_requested_func_type skip = [](std::uint64_t, std::uint32_t) { return false; }) {
        std::int32_t current = -1;
        return manage_->pick_p2sp_range(*manage_->get_file(file), source_id, all_pieces(), small, skip, current,
                                        offset, length, piece);
    }
    bool requested(std::int32_t piece, std::uint32_t slice) {
        const PieceSliceManage* record = d().slice_record(piece);
        return record && PieceSliceManage::is_requested_without_data(record->state_of(slice));
    }
};

TEST_F(PieceManageP2spTest, RangePiecesAreThoseWhollyInsideTheRange) {
    // a: [0, 3.5 pieces), b: [3.5, 7.5), c: [7.5, 9.25) ends the torrent.
    load_sizes({{"a", 114688}, {"b", 131072}, {"c", 57344}}, 32768);
    struct case_t {
        std::uint64_t offset, length;
        std::vector<std::uint32_t> pieces;
    };
    const std::vector<case_t> cases = {
        {114688, 131072, {4, 5, 6}},
        {245760, 57344, {8, 9}},  // reaches the end: the short last piece counts
        {0, 114688, {0, 1, 2}},
        {40000, 10000, {}},
    };
    for (const case_t& c : cases) {
        BitField field(manage_->piece_count());
        manage_->mark_range_pieces(c.offset, c.length, field);
        std::vector<std::uint32_t> set;
        for (std::uint32_t i = 0; i < field.size(); ++i) {
            if (field.get(i)) set.push_back(i);
        }
        EXPECT_EQ(c.pieces, set) << c.offset << "+" << c.length;
    }
}

TEST_F(PieceManageP2spTest, SmallRangesStopAtFourSlicesAndOthersAtThePieceEnd) {
    load_sizes({{"f", 3 * 524288}}, 524288);
    ASSERT_TRUE(manage_->prepare(false));
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::int32_t piece = -1;
    ASSERT_TRUE(pick(0, true, offset, length, piece));
    EXPECT_EQ(65536u, length);
    EXPECT_EQ(d().piece_offset(piece), offset);
    for (std::uint32_t s = 0; s < 4; ++s) EXPECT_TRUE(requested(piece, s)) << s;
    EXPECT_FALSE(requested(piece, 4));
    EXPECT_TRUE(d().slice_record(piece)->only_contributor(source_kind_p2sp, source_id));

    // A normal source takes the rest of that piece (28 slices), never more.
    std::int32_t current = piece;
    std::int32_t second_piece = -1;
    ASSERT_TRUE(manage_->pick_p2sp_range(*manage_->get_file(0), source_id, all_pieces(), false,
                                         [](std::uint64_t, std::uint32_t) { return false; }, current, offset,
                                         length, second_piece));
    EXPECT_EQ(piece, second_piece);
    EXPECT_EQ(d().piece_offset(piece) + 65536, offset);
    EXPECT_EQ(524288u - 65536, length);
    ASSERT_TRUE(pick(0, false, offset, length, second_piece));
    EXPECT_NE(piece, second_piece);
    EXPECT_EQ(524288u, length);  // a whole piece of 32 slices
    // The picks took their bit field out of the availability again.
    for (std::uint32_t p = 0; p < manage_->piece_count(); ++p) EXPECT_EQ(0, manage_->get_availability(p));
}

TEST_F(PieceManageP2spTest, NormalRangesStopAtSixtyFourSlices) {
    load_sizes({{"f", 3 * 2097152}}, 2097152);
    ASSERT_TRUE(manage_->prepare(false));
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::int32_t piece = -1;
    ASSERT_TRUE(pick(0, false, offset, length, piece));
    EXPECT_EQ(1048576u, length);
    EXPECT_TRUE(requested(piece, 63));
    EXPECT_FALSE(requested(piece, 64));
}

TEST_F(PieceManageP2spTest, FilesWithoutInnerPiecesAreServedOnlyThroughBoundaryPieces) {
    // a: [0, 40000), b: [40000, 50000) inside piece 1, c: [50000, 80000)
    // over pieces 1 and 2.
    load_sizes({{"a", 40000}, {"b", 10000}, {"c", 30000}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    ASSERT_TRUE(d().piece_part_wanted(1));
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::int32_t piece = -1;
    ASSERT_TRUE(pick(1, false, offset, length, piece));
    EXPECT_EQ(1, piece);
    EXPECT_EQ(40000u, offset);
    EXPECT_EQ(49152u - 40000, length);  // up to the next slice boundary
    EXPECT_TRUE(requested(1, 0));
    EXPECT_NE(d().resume_list().end(), std::find(d().resume_list().begin(), d().resume_list().end(), 1));
    EXPECT_TRUE(d().slice_record(1)->only_contributor(source_kind_p2sp, source_id));

    ASSERT_TRUE(pick(2, false, offset, length, piece));
    EXPECT_EQ(1, piece);
    EXPECT_EQ(50000u, offset);
    EXPECT_EQ(65536u - 50000, length);

    // Another source fetches those bytes: c's own last piece, which ends
    // the torrent, comes next. b owns no whole piece, and without a skip
    // test its boundary bytes are not offered.
    const auto busy = [](std::uint64_t, std::uint32_t) { return true; };
    ASSERT_TRUE(pick(2, false, offset, length, piece, busy));
    EXPECT_EQ(2, piece);
    EXPECT_EQ(65536u, offset);
    EXPECT_EQ(80000u - 65536, length);
    EXPECT_FALSE(pick(1, false, offset, length, piece, nullptr));
}

TEST_F(PieceManageP2spTest, DeliveredBytesAreStoredInSliceParts) {
    load({{"f", qv_test::random_content(3 * 65536)}}, 65536);
    ASSERT_TRUE(manage_->prepare(false));
    ASSERT_TRUE(d().mark_range_requested(0, 20000, 30000, false));
    bool still = true;
    EXPECT_TRUE(manage_->save_slice(source_id, 20000, 30000, content_.data() + 20000, still));
    EXPECT_FALSE(still);
    EXPECT_TRUE(has_line(L"p2sp save_slice ok: 0-1, length=12768, peer = 9"));
    EXPECT_TRUE(has_line(L"p2sp save_slice ok: 0-2, length=16384, peer = 9"));
    EXPECT_TRUE(has_line(L"p2sp save_slice ok: 0-3, length=848, peer = 9"));
    // Only the whole slice counts as received.
    EXPECT_TRUE(PieceSliceManage::has_data(d().slice_record(0)->state_of(2)));
    EXPECT_FALSE(PieceSliceManage::has_data(d().slice_record(0)->state_of(1)));
    EXPECT_TRUE(manage_->save_slice(source_id, 0, 0, nullptr, still));  // nothing to store
}

TEST_F(PieceManageP2spTest, WholePiecesVerifyAndABadOneFails) {
    load({{"f", qv_test::random_content(3 * 65536)}}, 65536);
    ASSERT_TRUE(manage_->prepare(false));
    bool still = false;
    ASSERT_TRUE(d().mark_range_requested(1, 0, 65536, false));
    // Verified once the queued writes of its blocks are done (or at once
    // when they are done already).
    manage_->save_slice(source_id, 65536, 65536, content_.data() + 65536, still);
    EXPECT_EQ(save_block_verified, settle_piece(1));

    ASSERT_TRUE(d().mark_range_requested(2, 0, 65536, false));
    std::string bad = content_.substr(131072);
    bad[70000 - 65536] ^= 0x21;
    manage_->save_slice(source_id, 131072, 65536, bad.data(), still);
    EXPECT_EQ(save_block_hash_failed, settle_piece(2));
    EXPECT_EQ(piece_missing, d().state_of(2));
}

TEST_F(PieceManageP2spTest, BoundaryCopyHoldsOnlyTheStoredParts) {
    load({{"a", qv_test::random_content(40000)}, {"b", qv_test::random_content(30000)}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    const PiecePartList& list = d().piece_part_list();
    ASSERT_TRUE(d().piece_part_wanted(1));
    // Only slice 0 of piece 1 is requested; slice 1's bytes are dropped.
    ASSERT_TRUE(d().mark_range_requested(1, 0, 16384, false));
    bool still = false;
    EXPECT_TRUE(manage_->save_slice(source_id, 32768, 32768, content_.data() + 32768, still));
    EXPECT_TRUE(list.holds_range(1, 0, 16384));
    EXPECT_FALSE(list.holds_range(1, 16384, 1));
}

TEST_F(PieceManageP2spTest, CancelledRangeReleasesItsSlicesAndTheSourcesRecord) {
    load_sizes({{"f", 3 * 65536}}, 65536);
    ASSERT_TRUE(manage_->prepare(false));
    // A range whose slices lose their last request: the record goes.
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::int32_t piece = -1;
    ASSERT_TRUE(pick(0, true, offset, length, piece));
    manage_->cancel_p2sp_range(offset, length, source_id);
    EXPECT_EQ(nullptr, d().slice_record(piece));
    EXPECT_EQ(piece_missing, d().state_of(piece));

    // Slice 0 also requested by a peer: it stays requested, the others are
    // free, and this source's record on the piece is gone.
    ASSERT_TRUE(pick(0, true, offset, length, piece));
    d().mark_slice_requested(piece, 0);
    d().count_source_request(piece, 77, source_kind_bt);
    manage_->cancel_p2sp_range(offset, length, source_id);
    ASSERT_NE(nullptr, d().slice_record(piece));
    EXPECT_TRUE(requested(piece, 0));
    EXPECT_FALSE(requested(piece, 1));
    EXPECT_TRUE(d().slice_record(piece)->only_contributor(source_kind_bt, 77));
    manage_->cancel_p2sp_range(offset, 0, source_id);  // no length: nothing
    EXPECT_TRUE(requested(piece, 0));
}

TEST_F(PieceManageP2spTest, SliceFromElsewhereStopsOnlySourcesOnExactlyThatRange) {
    load_sizes({{"a", 40000}, {"b", 60000}}, 32768);
    P2spClientList& a = d().storage().sources(0);
    P2spClientList& b = d().storage().sources(1);
    auto exact_http = boost::make_shared<RecordingP2spSource>(b, 65536 + 16384, 16384, true);
    auto exact_udp = boost::make_shared<RecordingP2spSource>(b, 65536 + 16384, 16384, true);
    auto overlapping = boost::make_shared<RecordingP2spSource>(a, 65536 + 16384, 32768, true);
    auto idle = boost::make_shared<RecordingP2spSource>(a, 65536 + 16384, 16384, false);
    b.m_http_clients.push_back(exact_http);
    b.m_udp_clients.push_back(exact_udp);
    a.m_http_clients.push_back(overlapping);
    a.m_udp_clients.push_back(idle);

    manage_->cancel_slice_at_p2sp_sources(2, 16384, 16384);
    manage_->cancel_slice_at_p2sp_sources(3, 0, 16384);  // beyond the torrent's end: ignored
    EXPECT_EQ(std::vector<std::string>{"finish duplicate"}, exact_http->calls);
    drain_messages();
    EXPECT_EQ((std::vector<std::string>{"finish duplicate", "next reported"}), exact_http->calls);
    EXPECT_EQ((std::vector<std::string>{"finish duplicate", "next reported"}), exact_udp->calls);
    EXPECT_TRUE(overlapping->calls.empty());
    EXPECT_TRUE(idle->calls.empty());
}

}  // namespace
