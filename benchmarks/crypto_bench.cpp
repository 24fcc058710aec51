// SHA-1 throughput over 16 KiB blocks (the slice size pieces are verified
// in), for comparison with `sha1sum` on the same machine.
#include "core/common/digest.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr std::size_t block = 16384;

// 64 MiB of distinct blocks, so the data comes from memory rather than cache.
const std::vector<char>& sample_data() {
    static const std::vector<char> data = [] {
        std::vector<char> d(64 << 20);
        std::mt19937_64 gen(1);
        for (std::size_t i = 0; i < d.size(); i += 8) {
            const std::uint64_t v = gen();
            std::memcpy(&d[i], &v, 8);
        }
        return d;
    }();
    return data;
}

void BM_Sha1Digest16KiBBlocks(benchmark::State& state) {
    const std::vector<char>& data = sample_data();
    std::uint8_t out[20];
    std::size_t offset = 0;
    for (auto _ : state) {
        Core_Common::sha1_digest(data.data() + offset, block, out, false);
        benchmark::DoNotOptimize(out);
        offset = (offset + block) % data.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * block);
}
BENCHMARK(BM_Sha1Digest16KiBBlocks);

// The same bytes through the incremental form, as a file digest is fed.
void BM_Sha1Stream16KiBChunks(benchmark::State& state) {
    const std::vector<char>& data = sample_data();
    Core_Common::sha1_stream s;
    std::size_t offset = 0;
    for (auto _ : state) {
        s.update(data.data() + offset, block);
        offset = (offset + block) % data.size();
    }
    std::uint8_t out[20];
    s.final(out);
    benchmark::DoNotOptimize(out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * block);
}
BENCHMARK(BM_Sha1Stream16KiBChunks);

}  // namespace
