/*
 * Tests a sorted list of half-open ranges under add, remove and intersect. A table pins the edge
 * cases by hand, two tests cover empty queries and the top of the 64-bit space, and a random run
 * applies the same operations to a range set and to a bitset and compares them after each step.
 * The bitset cannot tell [0, 10) [10, 20) from [0, 20), so invariants_hold checks separately that
 * the list is in its one normal form.
 */
#include "core/common/range_set.h"

#include <gtest/gtest.h>

#include <bitset>
#include <ostream>
#include <random>
#include <string>

namespace Core_Common {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// range_t. With it, a failed comparison prints the ranges as [10, 20).
void PrintTo(const range_t& r, std::ostream* os) { *os << "[" << r.begin << ", " << r.end << ")"; }
}  // namespace Core_Common

namespace {

using Core_Common::range_add;
using Core_Common::range_intersect;
using Core_Common::range_remove;
using Core_Common::range_set_t;

enum class op_enum { add, remove, intersect };

// One row: op is applied to start with [begin, end), and expected is the set afterwards, or the
// output set for intersect.
struct range_case_t {
    range_set_t start;
    op_enum op;
    std::uint64_t begin, end;
    range_set_t expected;
};

// The end is exclusive, which decides the neighbouring cases. Adding [20, 30) to [10, 20) merges
// to [10, 30), while adding [31, 40) to [0, 30) leaves a gap at 30 and stays apart. Removing [30,
// 40) from [10, 30) changes nothing. A query with end at or below begin, such as [25, 20), is
// empty and has no effect.
TEST(RangeSet, OperationTable) {
    const range_case_t cases[] = {
        {{}, op_enum::add, 5, 5, {}},
        {{}, op_enum::add, 7, 3, {}},
        {{}, op_enum::add, 10, 20, {{10, 20}}},
        {{{10, 20}}, op_enum::add, 20, 30, {{10, 30}}},
        {{{10, 30}}, op_enum::add, 0, 10, {{0, 30}}},
        {{{0, 30}}, op_enum::add, 31, 40, {{0, 30}, {31, 40}}},
        {{{0, 10}, {20, 30}, {40, 50}}, op_enum::add, 5, 45, {{0, 50}}},
        {{{0, 10}, {20, 30}, {40, 50}}, op_enum::add, 10, 20, {{0, 30}, {40, 50}}},
        {{{0, 10}, {20, 30}, {40, 50}}, op_enum::add, 20, 25, {{0, 10}, {20, 30}, {40, 50}}},
        {{{10, 20}, {40, 50}}, op_enum::add, 0, 60, {{0, 60}}},
        {{{10, 20}, {40, 50}}, op_enum::add, 25, 30, {{10, 20}, {25, 30}, {40, 50}}},
        {{{10, 20}}, op_enum::add, 0, 5, {{0, 5}, {10, 20}}},

        {{{10, 30}}, op_enum::remove, 15, 25, {{10, 15}, {25, 30}}},
        {{{10, 30}}, op_enum::remove, 10, 15, {{15, 30}}},
        {{{10, 30}}, op_enum::remove, 30, 40, {{10, 30}}},
        {{{10, 30}}, op_enum::remove, 0, 10, {{10, 30}}},
        {{{10, 30}}, op_enum::remove, 0, 100, {}},
        {{{10, 30}}, op_enum::remove, 25, 20, {{10, 30}}},
        {{{0, 10}, {20, 30}}, op_enum::remove, 10, 20, {{0, 10}, {20, 30}}},
        {{{0, 10}, {20, 30}}, op_enum::remove, 5, 25, {{0, 5}, {25, 30}}},
        {{{0, 10}, {20, 30}, {40, 50}}, op_enum::remove, 5, 45, {{0, 5}, {45, 50}}},
        {{}, op_enum::remove, 0, 10, {}},

        {{{0, 10}, {20, 30}}, op_enum::intersect, 5, 25, {{5, 10}, {20, 25}}},
        {{{0, 10}, {20, 30}}, op_enum::intersect, 10, 20, {}},
        {{{0, 100}}, op_enum::intersect, 10, 20, {{10, 20}}},
        {{{0, 10}, {20, 30}, {40, 50}}, op_enum::intersect, 0, 100, {{0, 10}, {20, 30}, {40, 50}}},
        {{{0, 10}, {20, 30}, {40, 50}}, op_enum::intersect, 25, 45, {{25, 30}, {40, 45}}},
        {{}, op_enum::intersect, 0, 10, {}},
    };
    for (const range_case_t& c : cases) {
        range_set_t set = c.start;
        const std::string where = "case [" + std::to_string(c.begin) + ", " + std::to_string(c.end) + ")";
        switch (c.op) {
            case op_enum::add:
                range_add(set, c.begin, c.end);
                EXPECT_EQ(c.expected, set) << "add " << where;
                break;
            case op_enum::remove:
                range_remove(set, c.begin, c.end);
                EXPECT_EQ(c.expected, set) << "remove " << where;
                break;
            case op_enum::intersect: {
                // Filled beforehand with a range that no row expects, so the comparison also
                // proves that a non-empty query replaces the old content of out, even when the
                // result is empty.
                range_set_t out{{99, 100}};
                range_intersect(set, c.begin, c.end, out);
                EXPECT_EQ(c.expected, out) << "intersect " << where;
                // Intersect writes to out only; the source set has to come through unchanged.
                EXPECT_EQ(c.start, set);
                break;
            }
        }
    }
}

// An empty or inverted query returns before out is cleared. A caller that reuses out therefore
// still sees the previous result, unlike a valid query that finds nothing, which empties it.
TEST(RangeSet, EmptyIntersectQueryLeavesOutAsItWas) {
    const range_set_t set{{0, 10}, {20, 30}};
    range_set_t out{{1, 2}, {5, 6}};
    range_intersect(set, 12, 12, out);
    EXPECT_EQ((range_set_t{{1, 2}, {5, 6}}), out);
    range_intersect(set, 25, 5, out);
    EXPECT_EQ((range_set_t{{1, 2}, {5, 6}}), out);
}

TEST(RangeSet, WorksAtTheTopOfTheSixtyFourBitSpace) {
    // The largest 64-bit value. As an exclusive end it cannot be followed by another number, so
    // code that computes end + 1 to detect touching ranges would wrap to 0 here.
    constexpr std::uint64_t top = ~std::uint64_t{0};
    range_set_t set;
    range_add(set, top - 10, top);
    // Ends exactly where the first range begins, so both merge into one range of length 20.
    range_add(set, top - 20, top - 10);
    EXPECT_EQ((range_set_t{{top - 20, top}}), set);
    range_remove(set, top - 15, top - 5);
    EXPECT_EQ((range_set_t{{top - 20, top - 15}, {top - 5, top}}), set);
}

// Random operations over a small universe, checked against a bit vector.
constexpr std::size_t universe = 72;
using model_t = std::bitset<universe>;

// Cuts each range at the universe, because bitset::set throws for a position outside it. A range
// reaching too far is thus not visible here and is left to invariants_hold.
model_t to_model(const range_set_t& set) {
    model_t m;
    for (const auto& r : set)
        for (std::uint64_t x = r.begin; x < r.end && x < universe; ++x) m.set(x);
    return m;
}

// Needs end <= universe, since set throws beyond it. An inverted or empty span gives a model with
// no bits.
model_t span(std::uint64_t begin, std::uint64_t end) {
    model_t m;
    for (std::uint64_t x = begin; x < end; ++x) m.set(x);
    return m;
}

::testing::AssertionResult invariants_hold(const range_set_t& set) {
    for (std::size_t k = 0; k < set.size(); ++k) {
        if (set[k].end <= set[k].begin) return ::testing::AssertionFailure() << "empty range at " << k;
        if (set[k].end > universe) return ::testing::AssertionFailure() << "range beyond the universe at " << k;
        // The comparison is >= and not >, so touching neighbours fail too: [0, 10) followed by
        // [10, 20) gives 10 >= 10. It also catches ranges out of order.
        if (k > 0 && set[k - 1].end >= set[k].begin)
            return ::testing::AssertionFailure() << "ranges " << k - 1 << " and " << k << " overlap or touch";
    }
    return ::testing::AssertionSuccess();
}

TEST(RangeSet, RandomOperationsMatchBitVectorModel) {
    // The fixed seed replays the same operations on each execution, so the run and step in a
    // failure message are enough to find the case again.
    std::mt19937_64 rng(20110315);
    std::uniform_int_distribution<std::uint64_t> pos(0, 64);
    std::uniform_int_distribution<int> pick(0, 9);
    for (int run = 0; run < 40; ++run) {
        range_set_t set;
        model_t model;
        for (int step = 0; step < 400; ++step) {
            const std::uint64_t begin = pos(rng);
            // Mostly short ranges, some long, some empty or inverted.
            const int kind = pick(rng);
            // Kinds 0-5 give a length of 0 to 8, kinds 6-8 a free end that may lie before begin,
            // and kind 9 an empty range. With begin 60 and a draw of 20, the end is 60 + 20 % 9 =
            // 62. The largest end is 64 + 8 = 72, which is exactly the universe.
            std::uint64_t end = kind < 6 ? begin + pos(rng) % 9 : (kind < 9 ? pos(rng) : begin);
            end = std::min<std::uint64_t>(end, universe);
            // Ten values over three operations: add gets 0, 3, 6 and 9, the other two get three
            // values each, so the set tends to stay populated.
            const int op = pick(rng) % 3;
            const bool nonempty = begin < end;
            if (op == 0) {
                range_add(set, begin, end);
                if (nonempty) model |= span(begin, end);
            } else if (op == 1) {
                range_remove(set, begin, end);
                if (nonempty) model &= ~span(begin, end);
            } else {
                // Lies beyond the universe, so if a non-empty query left it in place,
                // invariants_hold would report it.
                range_set_t out{{100, 101}};
                range_intersect(set, begin, end, out);
                if (nonempty) {
                    ASSERT_TRUE(invariants_hold(out)) << "run " << run << " step " << step;
                    ASSERT_EQ(model & span(begin, end), to_model(out)) << "run " << run << " step " << step;
                } else {
                    ASSERT_EQ((range_set_t{{100, 101}}), out);
                }
            }
            // Runs after intersect as well, which shows that the query did not alter the set.
            ASSERT_TRUE(invariants_hold(set)) << "run " << run << " step " << step << " op " << op;
            ASSERT_EQ(model, to_model(set)) << "run " << run << " step " << step << " op " << op << " [" << begin
                                            << ", " << end << ")";
        }
    }
}

}  // namespace
