// Decoding a large torrent: 100,000 pieces (a 2 MB "pieces" string) and
// 1,000 files of three path pieces each.
#include "core/common/bencode.h"

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::string large_torrent() {
    using namespace Core_Common;
    // Each piece has a 20-byte SHA-1 digest in this string: 100,000 * 20 = 2,000,000 bytes.
    std::string pieces(100000 * 20, '\0');
    // A cheap, repeatable pattern instead of real digests: the bytes start 7, 138, 13 (269 - 256)
    // and repeat every 256. Parsing does not need them to match any data.
    for (std::size_t i = 0; i < pieces.size(); ++i) pieces[i] = static_cast<char>(i * 131 + 7);
    std::vector<std::string> files;
    // The files spread over ten folders, 100 in each; file 999 gets the path "folder 9", "sub",
    // "file 999.bin".
    for (int f = 0; f < 1000; ++f) {
        files.push_back(bencode_dict({
            {"length", bencode_int(1677721 + f)},
            {"path", bencode_list({bencode_string("folder " + std::to_string(f % 10)),
                                   bencode_string("sub"), bencode_string("file " + std::to_string(f) + ".bin")})},
        }));
    }
    // Already encoded here and nested as it is in the outer dictionary. The keys of both are
    // listed in sorted order, as bencoding requires.
    const std::string info = bencode_dict({
        {"files", bencode_list(files)},
        {"name", bencode_string("large download")},
        {"piece length", bencode_int(16777216)},
        {"pieces", bencode_string(pieces)},
    });
    return bencode_dict({
        {"announce", bencode_string("http://tracker.example/announce")},
        {"announce-list", bencode_list({bencode_list({bencode_string("http://tracker.example/announce")})})},
        {"created by", bencode_string("bench")},
        {"creation date", bencode_int(1300000000)},
        {"info", info},
    });
}

void BM_BencodeDecode100000Pieces(benchmark::State& state) {
    // Built before the loop, so that only decoding is timed. The tree is made anew inside it, so
    // building and freeing its nodes count too.
    const std::string torrent = large_torrent();
    for (auto _ : state) {
        Core_Common::bencode_tree_t tree;
        const bool ok = tree.parse(torrent.data(), torrent.size());
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("parse failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * torrent.size()));
    state.counters["torrent_bytes"] = static_cast<double>(torrent.size());
}
BENCHMARK(BM_BencodeDecode100000Pieces)->Unit(benchmark::kMillisecond);

}  // namespace
