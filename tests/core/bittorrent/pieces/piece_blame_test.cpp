// The blame for bad pieces on its own: what it keeps of failed attempts,
// and its bounds. The road through the piece manager is in
// piece_manage_test.cpp.
#include "core/bittorrent/pieces/piece_blame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Core_BitTorrent::PieceBlame;

// The senders of the two slices of a piece.
void attempt(PieceBlame& blame, std::int32_t piece, std::uint32_t first, std::uint32_t second) {
    blame.note_sender(piece, 0, 2, first);
    blame.note_sender(piece, 1, 2, second);
}

TEST(PieceBlame, KeepsFailedAttemptsOnlyWhenPeersMixedAndWithinItsBounds) {
    PieceBlame blame;
    const std::vector<std::uint32_t> bad = {1, 666}, good = {1, 2};

    // No peer's data, or no checksums: nothing to keep.
    attempt(blame, 0, PieceBlame::no_sender, PieceBlame::no_sender);
    EXPECT_FALSE(blame.watching(0));
    EXPECT_TRUE(blame.on_verified(0, false, {}).empty());
    EXPECT_EQ(blame.failed_pieces(), 0u);

    // A peer beside another source: kept, and found once the piece passes.
    attempt(blame, 1, PieceBlame::no_sender, 4);
    ASSERT_TRUE(blame.watching(1));
    EXPECT_TRUE(blame.on_verified(1, false, bad).empty());
    EXPECT_TRUE(blame.watching(1));  // failed before, even with one sender now
    attempt(blame, 1, 3, 3);
    EXPECT_EQ(blame.on_verified(1, true, good), std::vector<std::uint32_t>{4});
    EXPECT_FALSE(blame.watching(1));

    // At most max_failures_per_piece attempts of a piece are kept.
    for (std::size_t i = 0; i < PieceBlame::max_failures_per_piece + 3; ++i) {
        attempt(blame, 2, 5, 6);
        blame.on_verified(2, false, bad);
    }
    attempt(blame, 2, 5, 5);
    EXPECT_EQ(blame.on_verified(2, true, good),
              std::vector<std::uint32_t>(PieceBlame::max_failures_per_piece, 6));

    // And at most max_failed_pieces pieces.
    for (std::int32_t piece = 0; piece < static_cast<std::int32_t>(PieceBlame::max_failed_pieces) + 10; ++piece) {
        attempt(blame, piece, 5, 6);
        blame.on_verified(piece, false, bad);
    }
    EXPECT_EQ(blame.failed_pieces(), PieceBlame::max_failed_pieces);

    // Data lost without a verdict: its senders are not blamed for it.
    attempt(blame, 5000, 7, 8);
    blame.forget_senders(5000);
    EXPECT_TRUE(blame.on_verified(5000, false, bad).empty());
    blame.clear();
    EXPECT_EQ(blame.failed_pieces(), 0u);
}

TEST(PieceBlame, ChecksumsCoverEverySliceTheLastOneShort) {
    const std::string data(2 * 16384 + 10, 'a');
    const std::vector<std::uint32_t> sums = PieceBlame::slice_checksums(data.data(), 2 * 16384 + 10, 16384);
    ASSERT_EQ(sums.size(), 3u);
    EXPECT_EQ(sums[0], sums[1]);
    EXPECT_NE(sums[1], sums[2]);
}

}  // namespace
