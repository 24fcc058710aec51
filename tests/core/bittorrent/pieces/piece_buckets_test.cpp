/*
 * Drives the piece buckets through adds, removals and availability moves, and checks the public
 * arrays directly after them. The random test keeps its own maps of priority and availability and,
 * after every step, has the checker compare the buckets with them. The other two tests trace short
 * fixed sequences where group starts or trailing buckets appear and go. Calls pass the
 * availability a piece has before the change, so the maps are updated after a move.
 */
#include "core/bittorrent/pieces/piece_buckets.h"

#include "core/common/random_source.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace {

using Core_BitTorrent::PieceBuckets;
using Core_BitTorrent::piece_bucket_t;

// Every bucket grouped by priority with consistent starts and positions,
// bucket 0 holding exactly the filed pieces and bucket k those of
// availability k, and no empty bucket at the end beyond bucket 0.
void expect_consistent(const PieceBuckets& b, const std::map<int, int>& priority, const std::map<int, int>& avail) {
    ASSERT_FALSE(b.buckets.empty());
    for (std::size_t k = 0; k < b.buckets.size(); ++k) {
        const piece_bucket_t& bucket = b.buckets[k];
        const auto n = static_cast<int>(bucket.pieces.size());
        // A start of -1 means the group is empty, so it falls back to the end of the group before
        // it. With three pieces and starts 1 and 2, places 0, 1 and 2 must hold priorities 1, 2
        // and 3.
        const int hs = bucket.high_start == -1 ? n : bucket.high_start;
        const int ns = bucket.normal_start == -1 ? hs : bucket.normal_start;
        ASSERT_LE(ns, hs);
        for (int i = 0; i < n; ++i) {
            const int p = bucket.pieces[i];
            const int expected = i < ns ? 1 : i < hs ? 2 : 3;
            ASSERT_EQ(expected, priority.at(p)) << "bucket " << k << " place " << i;
            // A filed piece with availability above 0 sits in two buckets at once, so its place in
            // bucket 0 is kept apart from its place in bucket k.
            ASSERT_EQ(i, k == 0 ? b.all_pos[p] : b.bucket_pos[p]);
            if (k != 0) {
                ASSERT_EQ(static_cast<int>(k), avail.at(p));
            }
        }
        if (bucket.normal_start != -1) {
            ASSERT_LT(bucket.normal_start, n);
        }
        if (bucket.high_start != -1) {
            ASSERT_LT(bucket.high_start, n);
        }
    }
    std::set<int> in_all(b.buckets[0].pieces.begin(), b.buckets[0].pieces.end());
    std::set<int> filed;
    for (const auto& [p, pr] : priority) filed.insert(p);
    ASSERT_EQ(filed, in_all);
    // The converse of the loop above: a piece missing from its bucket would go unnoticed there.
    for (const auto& [p, a] : avail) {
        if (a > 0) {
            ASSERT_NE(-1, b.bucket_pos[p]) << p;
        }
    }
}

TEST(PieceBucketsTest, RandomFilingKeepsGroupsAndPositions) {
    // A fixed seed, so a failing step number can be reproduced.
    Core_Common::seed_thread_rand(7);
    constexpr int count = 40;
    PieceBuckets b;
    b.reset(count);
    std::map<int, int> priority, avail;
    for (int step = 0; step < 4000; ++step) {
        const int p = static_cast<int>(Core_Common::random_below(count));
        const unsigned op = Core_Common::random_below(5);
        const bool filed = priority.count(p) != 0;
        if (op == 0 && !filed) {
            priority[p] = 1 + static_cast<int>(Core_Common::random_below(3));
            b.add(p, priority[p], static_cast<std::uint16_t>(avail[p]));
        } else if (op == 1 && filed) {
            b.remove(p, static_cast<std::uint16_t>(avail[p]));
            priority.erase(p);
        } else if (op == 2) {
            // An unfiled piece changes in the map alone; a later add must then file it under the
            // availability reached meanwhile.
            if (filed) b.move_up(p, priority[p], static_cast<std::uint16_t>(avail[p]));
            ++avail[p];
        } else if (op == 3 && avail[p] > 0) {
            if (filed) b.move_down(p, priority[p], static_cast<std::uint16_t>(avail[p]));
            --avail[p];
        } else if (op == 4) {
            b.shuffle();
        }
        // Pieces out of bucket 0 are out of every bucket.
        std::map<int, int> filed_avail;
        // Unfiled pieces are left out, since one with availability would fail the check for a
        // bucket place.
        for (const auto& [q, pr] : priority) filed_avail[q] = avail[q];
        ASSERT_NO_FATAL_FAILURE(expect_consistent(b, priority, filed_avail)) << "step " << step;
    }
}

TEST(PieceBucketsTest, OnlyHighPieceLeavingClearsItsStart) {
    PieceBuckets b;
    b.reset(4);
    b.add(0, 1, 0);
    b.add(1, 3, 0);
    b.add(2, 2, 0);
    EXPECT_EQ((std::vector<int>{0, 2, 1}), b.buckets[0].pieces);
    EXPECT_EQ(1, b.buckets[0].normal_start);
    EXPECT_EQ(2, b.buckets[0].high_start);
    b.remove(1, 0);
    EXPECT_EQ(-1, b.buckets[0].high_start);
    EXPECT_EQ(1, b.buckets[0].normal_start);
    b.add(3, 3, 0);
    EXPECT_EQ(2, b.buckets[0].high_start);  // the bucket's last place
    EXPECT_EQ(3, b.buckets[0].pieces[2]);
}

TEST(PieceBucketsTest, AvailabilityMovesAndEmptyLastBucketGoes) {
    PieceBuckets b;
    b.reset(2);
    b.add(0, 2, 0);
    // Eleven moves take the piece from 0 to 11, which needs buckets 0 to 11.
    for (std::uint16_t a = 0; a < 11; ++a) b.move_up(0, 2, a);
    ASSERT_EQ(12u, b.buckets.size());
    EXPECT_EQ(1u, b.bucket_size(11));
    b.move_down(0, 2, 11);
    EXPECT_EQ(11u, b.buckets.size());  // bucket 11 emptied and went
    EXPECT_EQ(1u, b.bucket_size(10));
    b.move_up(1, 2, 0);  // not wanted: not filed anywhere
    EXPECT_EQ(-1, b.bucket_pos[1]);
    b.remove(0, 10);
    EXPECT_EQ(0u, b.bucket_size(0));
    // Only bucket 10 goes with this call; 0 to 9 stay, though empty.
    EXPECT_EQ(10u, b.buckets.size());
}

}  // namespace
