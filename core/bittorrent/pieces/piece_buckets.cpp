/*
 * Files wanted pieces by how many sources have them and, inside each bucket, by priority. Every
 * filed piece is in bucket 0 and in at most one other bucket, so two tables are enough to find it:
 * all_pos for bucket 0 and bucket_pos for the rest. insert and erase keep the groups contiguous by
 * moving at most one piece per group, updating the table with each move. The availability a caller
 * passes must name the bucket the piece is in now, because bucket_pos gives only the place inside
 * it. reset has to size the tables before anything is filed.
 */
#include "core/bittorrent/pieces/piece_buckets.h"

#include "core/common/fatal_error.h"
#include "core/common/random_source.h"

#include <algorithm>
#include <utility>

namespace Core_BitTorrent {

namespace {

// A bucket's three groups as [0, a), [a, b), [b, n).
struct bounds_t {
    std::int32_t a, b, n;
};

// Turns the stored starts into limits in which an empty group is an empty interval. Five pieces
// with normal_start 2 and high_start -1 give a = 2, b = 5, n = 5. Starts past the end or out of
// order mean the bucket is corrupt, and the program stops.
bounds_t bounds_of(const piece_bucket_t& bucket) {
    const auto n = static_cast<std::int32_t>(bucket.pieces.size());
    if (bucket.high_start > n || bucket.normal_start > n ||
        (bucket.normal_start != -1 && bucket.high_start != -1 && bucket.normal_start > bucket.high_start)) {
        Core_Common::crash(bucket.normal_start, bucket.high_start, n);
    }
    // b comes first because a missing middle group collapses onto it.
    const std::int32_t b = bucket.high_start == -1 ? n : bucket.high_start;
    const std::int32_t a = bucket.normal_start == -1 ? b : bucket.normal_start;
    return {a, b, n};
}

// The inverse of bounds_of: a start is written only for a group that has pieces, otherwise -1.
void store_bounds(piece_bucket_t& bucket, const bounds_t& g) {
    bucket.normal_start = g.a < g.b ? g.a : -1;
    bucket.high_start = g.b < g.n ? g.b : -1;
}

void shuffle_range(std::vector<std::int32_t>& v, std::int32_t from, std::int32_t to) {
    std::shuffle(v.begin() + from, v.begin() + to, Core_Common::thread_rand_engine_t());
}

}  // namespace

void PieceBuckets::reset(std::uint32_t piece_count) {
    buckets.assign(initial_bucket_count, piece_bucket_t());
    bucket_pos.assign(piece_count, -1);
    all_pos.assign(piece_count, -1);
}

void PieceBuckets::clear() {
    buckets = {};
    bucket_pos = {};
    all_pos = {};
}

bool PieceBuckets::contains(std::int32_t piece) const {
    return piece >= 0 && static_cast<std::size_t>(piece) < all_pos.size() && all_pos[piece] != -1;
}

// Opens a gap at the end of the piece's group by moving one piece per later group. With a = 2, b =
// 4, n = 6 and priority 1, the piece at 4 goes to 6, the one at 2 goes to 4, and the new one lands
// at 2, leaving a = 3, b = 5, n = 7.
void PieceBuckets::insert(std::size_t index, std::vector<std::int32_t>& positions, std::int32_t piece,
                          int priority) {
    if (priority < 1 || priority > 3) Core_Common::crash(piece, priority);
    piece_bucket_t& bucket = buckets[index];
    bounds_t g = bounds_of(bucket);
    std::vector<std::int32_t>& v = bucket.pieces;
    v.push_back(-1);
    std::int32_t hole = g.n;
    const auto move = [&](std::int32_t from) {
        v[hole] = v[from];
        positions[v[hole]] = hole;
        hole = from;
    };
    // The hole walks down from the end: the first piece of every later
    // group moves to that group's end.
    if (priority < 3) {
        if (g.b < g.n) move(g.b);
        ++g.b;
    }
    if (priority < 2) {
        // b has already grown by one, so b - 1 is the old end of the middle group; if that group
        // was empty the hole is already at a.
        if (g.a < g.b - 1) move(g.a);
        ++g.a;
    }
    ++g.n;
    v[hole] = piece;
    positions[piece] = hole;
    store_bounds(bucket, g);
}

// The piece must be in this very bucket, since its place is read from the table as it stands. With
// a = 3, b = 5, n = 7 and the piece at 0, the pieces at 2, 4 and 6 move to 0, 2 and 4, and the
// last place is cut off.
void PieceBuckets::erase(std::size_t index, std::vector<std::int32_t>& positions, std::int32_t piece) {
    piece_bucket_t& bucket = buckets[index];
    if (bucket.pieces.empty()) Core_Common::crash(piece, static_cast<std::int64_t>(index));
    bounds_t g = bounds_of(bucket);
    std::vector<std::int32_t>& v = bucket.pieces;
    std::int32_t hole = positions[piece];
    const auto fill_from = [&](std::int32_t from) {
        if (from != hole) {
            v[hole] = v[from];
            positions[v[hole]] = hole;
        }
        hole = from;
    };
    // The hole walks up to the end: the last piece of its group and of every
    // later group moves into it.
    if (hole < g.a) {
        fill_from(g.a - 1);
        --g.a;
    }
    // Also true after the step above, which left the hole at the old a - 1; a priority 1 piece
    // therefore passes through all three steps.
    if (hole < g.b) {
        fill_from(g.b - 1);
        --g.b;
    }
    fill_from(g.n - 1);
    --g.n;
    v.pop_back();
    positions[piece] = -1;
    store_bounds(bucket, g);
    // An empty last bucket goes, bucket 0 never.
    if (index != 0 && index + 1 == buckets.size() && v.empty()) buckets.pop_back();
}

void PieceBuckets::add(std::int32_t piece, int priority, std::uint16_t availability) {
    insert(0, all_pos, piece, priority);
    if (availability != 0) {
        // Grown before insert, which takes a reference to the bucket by index.
        if (buckets.size() < std::size_t{availability} + 1) buckets.resize(std::size_t{availability} + 1);
        insert(availability, bucket_pos, piece, priority);
    }
}

void PieceBuckets::remove(std::int32_t piece, std::uint16_t availability) {
    erase(0, all_pos, piece);
    if (availability != 0 && bucket_pos[piece] != -1) erase(availability, bucket_pos, piece);
}

void PieceBuckets::move_up(std::int32_t piece, int priority, std::uint16_t availability) {
    if (!contains(piece)) return;
    if (availability != 0 && bucket_pos[piece] != -1) erase(availability, bucket_pos, piece);
    const std::size_t next = std::size_t{availability} + 1;
    // Checked after the erase, which may have removed the last bucket. A piece going from 3
    // sources to 4 needs bucket 4, so at least five buckets.
    if (buckets.size() < next + 1) buckets.resize(next + 1);
    insert(next, bucket_pos, piece, priority);
}

void PieceBuckets::move_down(std::int32_t piece, int priority, std::uint16_t availability) {
    if (!contains(piece) || availability == 0) return;
    if (bucket_pos[piece] != -1) erase(availability, bucket_pos, piece);
    // With one source before the change, the piece has none left and stays in bucket 0 alone.
    if (availability > 1) insert(availability - 1u, bucket_pos, piece, priority);
}

void PieceBuckets::shuffle() {
    for (std::size_t k = 0; k < buckets.size(); ++k) {
        piece_bucket_t& bucket = buckets[k];
        const bounds_t g = bounds_of(bucket);
        shuffle_range(bucket.pieces, 0, g.a);
        shuffle_range(bucket.pieces, g.a, g.b);
        shuffle_range(bucket.pieces, g.b, g.n);
        std::vector<std::int32_t>& positions = k == 0 ? all_pos : bucket_pos;
        // Shuffling moves pieces without touching the tables, so every place is written anew;
        // skipping this would make the next erase take out the wrong piece.
        for (std::int32_t i = 0; i < g.n; ++i) positions[bucket.pieces[i]] = i;
    }
}

}  // namespace Core_BitTorrent
