/*
 * Checks the list of pieces that straddle two files: which pieces get a record, how held byte
 * ranges are merged and clipped, and how records are loaded, restored and searched for gaps. The
 * fixture builds a torrent in memory from file sizes, loads it into a PieceManage and reaches the
 * list through that manager's data, so each test begins with load(). Ranges go into add_range and
 * come out of held as offsets in the whole torrent, while holds_range takes an offset inside the
 * piece.
 */
#include "core/bittorrent/pieces/piece_part_list.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/pieces/piece_cache_direct.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "tests/core/bittorrent/fake_storage_task.h"
#include "tests/core/bittorrent/hashed_torrent.h"
#include "tests/core/bittorrent/torrent_builder.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace Core_BitTorrent;

class PiecePartListTest : public ::testing::Test {
protected:
    void SetUp() override { create_global_context(); }
    void TearDown() override { destroy_global_context(); }

    // The ASSERT_TRUE in this helper leaves load() but not the test that called it, so a failed
    // load is recorded and the test still runs on.
    void load(const std::vector<std::size_t>& sizes, std::uint32_t piece_length) {
        std::vector<qv_test::torrent_content_t> files;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            files.push_back({"f" + std::to_string(i), std::string(sizes[i], 'x')});
        }
        ASSERT_TRUE(manage_.load_torrent_pieces(qv_test::decode(qv_test::hashed_torrent(files, piece_length)), true));
    }
    PiecePartList& list() { return manage_.data().piece_part_list(); }
    std::vector<int> pieces() {
        std::vector<int> out;
        for (const auto& r : list().records()) out.push_back(r.piece);
        return out;
    }

    // Declaration order matters: cache_ binds to thread_, and manage_ takes task_, thread_ and
    // cache_, so it has to stay last to be built after them and destroyed before them.
    qv_test::FakeStorageTask task_;
    StorageThread thread_;
    PieceCacheDirect cache_{thread_};
    PieceManage manage_{&task_, nullptr, thread_, cache_};
};

TEST_F(PiecePartListTest, BoundaryPiecesFollowTheLayout) {
    load({100000, 200000, 50000}, 65536);
    // Byte 100000 lies in piece 1, byte 300000 in piece 4; the last file ends
    // the torrent, so the last piece is no boundary piece.
    EXPECT_EQ((std::vector<int>{1, 4}), pieces());
    // Having records does not put the list in use: with no file skipped in_use() is false, though
    // piece 4 is already wanted. Skipping file 2 and rebuilding turns it on.
    EXPECT_FALSE(list().in_use());
    EXPECT_TRUE(manage_.data().piece_part_wanted(4));
    EXPECT_FALSE(list().contains(5));

    manage_.data().storage().file(2).set_priority(-1);
    manage_.data().rebuild_piece_part_list();
    EXPECT_TRUE(list().in_use());
}

TEST_F(PiecePartListTest, SingleFileHasNoBoundaryPiece) {
    load({100000}, 65536);
    EXPECT_TRUE(list().records().empty());
}

TEST_F(PiecePartListTest, HeldRangesMergeAndStayInsideThePiece) {
    load({100000, 200000, 50000}, 65536);
    const std::uint64_t start = 65536;  // piece 1
    // The upper range goes in first: [98304, 114688), then [81920, 98304). They touch at 98304 and
    // must end up as the single range [81920, 114688).
    list().add_range(1, start + 2 * 16384, 16384);
    list().add_range(1, start + 16384, 16384);
    ASSERT_EQ(1u, list().find(1)->held.size());
    EXPECT_EQ((Core_Common::range_t{start + 16384, start + 3 * 16384}), list().find(1)->held[0]);
    EXPECT_TRUE(list().holds_range(1, 16384, 32768));
    // 16385 bytes from the piece's start are one unheld slice plus one held byte; partial cover
    // must count as not held.
    EXPECT_FALSE(list().holds_range(1, 0, 16385));
    list().add_range(1, 0, 200000);  // clipped to the piece
    EXPECT_TRUE(list().holds_piece(1));
    EXPECT_EQ((Core_Common::range_t{start, start + 65536}), list().find(1)->held[0]);
    list().add_range(2, 0, 10);  // no record: nothing
    EXPECT_FALSE(list().is_empty());
    list().drop_piece(1);
    EXPECT_TRUE(list().is_empty());
    EXPECT_NE(nullptr, list().find(1));  // the record stays
}

// A file's records replace the list's: sorted by piece, and a piece the
// file names twice keeps its last slot and every held range. A record the
// file holds restores slot and ranges only of a piece the list knows.
TEST_F(PiecePartListTest, LoadedRecordsAreSortedAndMergedAndRestoreOnlyKnownPieces) {
    load({100000, 200000, 50000}, 65536);
    list().load_records({{4, 65536, 1, {{262144, 262200}}},
                         {1, 65536, 0, {{65536, 65600}}},
                         {4, 65536, 2, {{270000, 270100}}}});
    EXPECT_EQ((std::vector<int>{1, 4}), pieces());
    EXPECT_EQ(2, list().find(4)->slot);
    EXPECT_EQ((Core_Common::range_set_t{{262144, 262200}, {270000, 270100}}), list().find(4)->held);

    list().forget_copies();
    EXPECT_TRUE(list().is_empty());
    EXPECT_EQ(-1, list().find(1)->slot);
    list().restore_record({1, 65536, 3, {{65536, 65540}}});
    // Piece 2 starts at 131072 and lies wholly inside file 1, so it has no record and restoring
    // must not create one.
    list().restore_record({2, 65536, 4, {{131072, 131080}}});
    EXPECT_EQ(3, list().find(1)->slot);
    EXPECT_TRUE(list().holds_range(1, 0, 4));
    EXPECT_EQ(nullptr, list().find(2));
}

TEST_F(PiecePartListTest, MissingRangeStopsAtTheNextSliceBoundary) {
    load({100000, 200000, 50000}, 65536);
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    // File 1 starts at 100000, inside piece 1 (65536..131071), 34464 bytes
    // into it: the first range ends at 49152 of the piece.
    ASSERT_TRUE(list().pick_missing_range(1, 100000, 200000, 1048576, offset, length));
    EXPECT_EQ(100000u, offset);
    EXPECT_EQ(65536u + 49152u - 100000u, length);
    // With [100000, 114688) held, the next gap starts at 114688. Its slice would run to 131072, so
    // this time the limit of 1000 bytes sets the length.
    list().add_range(1, 100000, 65536u + 49152u - 100000u);
    ASSERT_TRUE(list().pick_missing_range(1, 100000, 200000, 1000, offset, length));
    EXPECT_EQ(65536u + 49152u, offset);
    EXPECT_EQ(1000u, length);
    // A fully held piece has no gap to offer, and piece 2 has no record to search; both calls
    // report false.
    list().add_range(1, 65536, 65536);
    EXPECT_FALSE(list().pick_missing_range(1, 100000, 200000, 1000, offset, length));
    EXPECT_FALSE(list().pick_missing_range(2, 100000, 200000, 1000, offset, length));
}

}  // namespace
