// Range-set operations at the sizes the piece-part list and the extra-source
// buffers see: slices of 16 KiB arriving out of order, holes punched into a
// held range, and lookups of what is present in a wanted range.
#include "core/common/range_set.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using Core_Common::range_set_t;

constexpr std::uint64_t slice = 16384;

std::vector<std::uint64_t> shuffled_slices(std::int64_t count) {
    std::vector<std::uint64_t> order(static_cast<std::size_t>(count));
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
    return order;
}

// Slices added in random order until they merge into one range.
void BM_RangeAddShuffledSlices(benchmark::State& state) {
    const std::vector<std::uint64_t> order = shuffled_slices(state.range(0));
    for (auto _ : state) {
        range_set_t set;
        for (std::uint64_t k : order) Core_Common::range_add(set, k * slice, (k + 1) * slice);
        benchmark::DoNotOptimize(set.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RangeAddShuffledSlices)->Arg(64)->Arg(1024)->Arg(16384);

// Every other slice removed from one held range, in random order.
void BM_RangeRemoveAlternateSlices(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    std::vector<std::uint64_t> order = shuffled_slices(count);
    order.erase(std::remove_if(order.begin(), order.end(), [](std::uint64_t k) { return k % 2 == 1; }), order.end());
    for (auto _ : state) {
        range_set_t set{{0, static_cast<std::uint64_t>(count) * slice}};
        for (std::uint64_t k : order) Core_Common::range_remove(set, k * slice, (k + 1) * slice);
        benchmark::DoNotOptimize(set.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(order.size()));
}
BENCHMARK(BM_RangeRemoveAlternateSlices)->Arg(64)->Arg(1024)->Arg(16384);

// Queries of 4 slices against a set of N held slices with gaps between them.
void BM_RangeIntersect(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    range_set_t set;
    for (std::int64_t k = 0; k < count; ++k) {
        const auto b = static_cast<std::uint64_t>(k) * 2 * slice;
        Core_Common::range_add(set, b, b + slice);
    }
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::uint64_t> start(0, static_cast<std::uint64_t>(count) * 2 * slice);
    std::vector<std::uint64_t> queries(4096);
    for (auto& q : queries) q = start(rng);
    range_set_t out;
    std::size_t next = 0;
    for (auto _ : state) {
        const std::uint64_t b = queries[next++ % queries.size()];
        Core_Common::range_intersect(set, b, b + 4 * slice, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RangeIntersect)->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace
