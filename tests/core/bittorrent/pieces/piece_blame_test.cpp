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
    EXPECT_TRUE(blame.on_verified(0, false, {}).blamed.empty());
    EXPECT_EQ(blame.failed_pieces(), 0u);

    // A peer beside another source: kept, and found once the piece passes.
    attempt(blame, 1, PieceBlame::no_sender, 4);
    ASSERT_TRUE(blame.watching(1));
    EXPECT_TRUE(blame.on_verified(1, false, bad).blamed.empty());
    EXPECT_TRUE(blame.watching(1));  // failed before, even with one sender now
    attempt(blame, 1, 3, 3);
    EXPECT_EQ(blame.on_verified(1, true, good).blamed, std::vector<std::uint32_t>{4});
    EXPECT_FALSE(blame.watching(1));

    // At most max_failures_per_piece attempts of a piece are kept.
    for (std::size_t i = 0; i < PieceBlame::max_failures_per_piece + 3; ++i) {
        attempt(blame, 2, 5, 6);
        blame.on_verified(2, false, bad);
    }
    attempt(blame, 2, 5, 5);
    EXPECT_EQ(blame.on_verified(2, true, good).blamed,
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
    EXPECT_TRUE(blame.on_verified(5000, false, bad).blamed.empty());
    blame.clear();
    EXPECT_EQ(blame.failed_pieces(), 0u);
}

// Each verdict names who goes on parole (the peers of a failed mixed piece),
// who is vouched for (the peers of a passed piece) and, after two failures
// with a peer in them, that the piece is fetched from one source alone.
TEST(PieceBlame, AVerdictParolesTheMixedSendersOfAFailureAndVouchesForThoseOfAPass) {
    constexpr std::uint32_t none = PieceBlame::no_sender;
    struct step_t {
        std::uint32_t first, second;
        bool passed;
        std::vector<std::uint32_t> blamed, paroled, vouched;
        std::uint32_t sole;
        bool fetch_alone;
    };
    const std::vector<std::uint32_t> bad = {1, 666}, good = {1, 2};
    const std::vector<step_t> steps = {
        // Mixed and failed: both on parole, nobody blamed yet.
        {7, 8, false, {}, {7, 8}, {}, none, false},
        // One sender's failure: blamed, not paroled; the second failure.
        {8, 8, false, {8}, {}, {}, none, true},
        // A failure of data from no peer counts for nothing.
        {none, none, false, {}, {}, {}, none, true},
        // The pass: the first attempt's spoiler (slice 1 differs) blamed,
        // the sender vouched for as the only one.
        {7, 7, true, {8}, {}, {7}, 7, false},
        // A mixed pass vouches for both, sole none.
        {7, 9, true, {}, {}, {7, 9}, none, false},
    };
    PieceBlame blame;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const step_t& s = steps[i];
        attempt(blame, 3, s.first, s.second);
        const auto verdict = blame.on_verified(3, s.passed, s.passed ? good : bad);
        EXPECT_EQ(verdict.blamed, s.blamed) << "step " << i;
        EXPECT_EQ(verdict.paroled, s.paroled) << "step " << i;
        EXPECT_EQ(verdict.vouched, s.vouched) << "step " << i;
        EXPECT_EQ(verdict.sole, s.sole) << "step " << i;
        EXPECT_EQ(blame.fetch_alone(3), s.fetch_alone) << "step " << i;
    }
}

TEST(PieceBlame, ChecksumsCoverEverySliceTheLastOneShort) {
    const std::string data(2 * 16384 + 10, 'a');
    const std::vector<std::uint32_t> sums = PieceBlame::slice_checksums(data.data(), 2 * 16384 + 10, 16384);
    ASSERT_EQ(sums.size(), 3u);
    EXPECT_EQ(sums[0], sums[1]);
    EXPECT_NE(sums[1], sums[2]);
}

}  // namespace
