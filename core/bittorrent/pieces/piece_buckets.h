#pragma once
// The availability buckets of a piece manager: bucket 0 holds every wanted
// piece, bucket k (k >= 1) the wanted pieces that k connected sources
// announce. Inside a bucket the pieces are grouped by priority bits: first
// priority 1, then 2 (from `normal_start`), then 3 (from `high_start`); a
// start is -1 while its group is empty. Within a group the order is random
// (set by `shuffle`). Filing and removing a piece costs a few swaps.
#include <cstdint>
#include <vector>

namespace Core_BitTorrent {

struct piece_bucket_t {
    std::vector<std::int32_t> pieces;
    std::int32_t normal_start = -1;
    std::int32_t high_start = -1;
};

class PieceBuckets {
public:
    static constexpr std::size_t initial_bucket_count = 10;

    // Ten empty buckets and no piece filed; the tables exist from now on.
    void reset(std::uint32_t piece_count);
    // Frees every table.
    void clear();
    bool active() const { return !buckets.empty(); }

    // Files a wanted piece of priority 1..3 into bucket 0 and, when its
    // availability is non-zero, into that bucket.
    void add(std::int32_t piece, int priority, std::uint16_t availability);
    // Takes the piece out of bucket 0 and its availability bucket.
    void remove(std::int32_t piece, std::uint16_t availability);
    bool contains(std::int32_t piece) const;

    // A source gained (lost) the piece; `availability` is the count before
    // the change. Only pieces in bucket 0 move.
    void move_up(std::int32_t piece, int priority, std::uint16_t availability);
    void move_down(std::int32_t piece, int priority, std::uint16_t availability);

    // Random order inside every priority group of every bucket.
    void shuffle();

    std::size_t bucket_size(std::size_t bucket) const {
        return bucket < buckets.size() ? buckets[bucket].pieces.size() : 0;
    }

    std::vector<piece_bucket_t> buckets;
    std::vector<std::int32_t> bucket_pos;  // place in the availability bucket, -1 when not there
    std::vector<std::int32_t> all_pos;     // place in bucket 0, -1 when not there

private:
    void insert(std::size_t bucket, std::vector<std::int32_t>& positions, std::int32_t piece, int priority);
    void erase(std::size_t bucket, std::vector<std::int32_t>& positions, std::int32_t piece);
};

}  // namespace Core_BitTorrent
