#pragma once
// Sets of byte positions held as sorted half-open 64-bit ranges.
#include <cstdint>
#include <vector>

namespace Core_Common {

// The positions begin <= x < end; a range with end <= begin is empty.
struct range_t {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;

    friend bool operator==(const range_t&, const range_t&) = default;
};

// Kept sorted by begin, with no two ranges overlapping or touching
// (a.end < b.begin for neighbours) and no empty range.
using range_set_t = std::vector<range_t>;

// All three do nothing when end <= begin; range_intersect then leaves out as
// it was instead of clearing it.
void range_add(range_set_t& set, std::uint64_t begin, std::uint64_t end);
void range_remove(range_set_t& set, std::uint64_t begin, std::uint64_t end);
// out becomes set ∩ [begin, end); out must not be set itself.
void range_intersect(const range_set_t& set, std::uint64_t begin, std::uint64_t end, range_set_t& out);

}  // namespace Core_Common
