// The download's hot path without the network: every block of a 64 MiB
// torrent (1 MiB pieces, 16 KiB blocks) is saved into the piece cache,
// each piece verified when complete and written out by the storage thread;
// the page allocator under the buffers peers make (16 KiB blocks that live
// a little while, piece buffers that come and go); and a peer's blocks into
// a torrent of many small files.
#include "core/bittorrent/base/bit_field.h"
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/pieces/piece_cache.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "core/common/digest.h"
#include "core/common/interface_message.h"
#include "core/common/pool_block.h"
#include "core/common/string_utils.h"
#include "core/common/vector_buffer.h"
#include "core/network/socket_thread.h"
#include "tests/core/bittorrent/core_on_test_thread.h"
#include "tests/core/bittorrent/fake_storage_task.h"
#include "tests/core/bittorrent/hashed_torrent.h"
#include "tests/core/bittorrent/pieces/peer_request_window.h"
#include "tests/core/bittorrent/torrent_builder.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Core_BitTorrent;

constexpr std::uint32_t bench_piece_length = 1048576;
constexpr std::uint32_t bench_pieces = 64;
constexpr std::uint32_t block = 16384;

// The core on this thread, with a piece cache of 16 to 64 MiB that never
// holds writes back.
bt_global_context_t* start_with_cache(qv_test::CoreOnTestThread& core) {
    bt_global_context_t* context = core.start();
    context->disk.cache_min_mib = 16;
    context->disk.cache_max_mib = 64;
    context->disk.write_stop_mib = 1024;
    return context;
}

void BM_SaveVerifyWritePieces(benchmark::State& state) {
    qv_test::CoreOnTestThread core;
    start_with_cache(core);
    qv_test::TempDir dir;
    const std::string content = qv_test::random_content(std::size_t{bench_pieces} * bench_piece_length);
    const Core_Common::bencode_tree_t torrent =
        qv_test::decode(qv_test::hashed_torrent({{"f", content}}, bench_piece_length));
    qv_test::FakeStorageTask task;
    StorageThread thread;
    thread.start();
    {
        PieceCache cache(thread);
        int round = 0;
        for (auto _ : state) {
            PieceManage manage(&task, nullptr, thread, cache);
            manage.load_torrent_pieces(torrent, true);
            PieceManageData& d = manage.data();
            d.storage().set_save_path(Core_Common::utf8_to_wide(dir.file("save" + std::to_string(round++))));
            manage.prepare(false);
            for (std::int32_t piece = 0; piece < static_cast<std::int32_t>(bench_pieces); ++piece) {
                d.mark_range_requested(piece, 0, bench_piece_length, false);
                for (std::uint32_t offset = 0; offset < bench_piece_length; offset += block) {
                    bool still = false;
                    const int result = d.save_block(1, piece, offset, block,
                                                    content.data() + static_cast<std::size_t>(piece) * bench_piece_length + offset,
                                                    1000, still);
                    if (result < 0) state.SkipWithError("a block was refused");
                }
                d.drain_completed_writes();
            }
            while (thread.has_queued_write(&d.storage(), -1)) std::this_thread::sleep_for(std::chrono::microseconds(200));
            d.drain_completed_writes();
            if (d.bytes_left() != 0) state.SkipWithError("not every piece was counted");
            manage.stop();
        }
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{bench_pieces} * bench_piece_length);
    core.stop();
}
BENCHMARK(BM_SaveVerifyWritePieces)->Unit(benchmark::kMillisecond)->UseRealTime();

// 64 peers each keep a few 16 KiB buffers alive for a while and a piece
// buffer comes and goes every 64 blocks.
void BM_PageAllocatorPeerPattern(benchmark::State& state) {
    std::mt19937 random(7);
    std::deque<std::pair<std::size_t, void*>> live;
    std::int64_t operations = 0;
    for (auto _ : state) {
        for (int i = 0; i < 4096; ++i) {
            const std::size_t size = (i % 64 == 63) ? bench_piece_length : block;
            live.emplace_back(size, Core_Common::pool_block::allocate(size));
            static_cast<char*>(live.back().second)[0] = 1;
            if (live.size() > 256) {
                // Not always the oldest: peers finish in any order.
                const std::size_t victim = random() % 32;
                Core_Common::pool_block::deallocate(live[victim].first, live[victim].second);
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(victim));
            }
            ++operations;
        }
    }
    for (const auto& [size, p] : live) Core_Common::pool_block::deallocate(size, p);
    state.SetItemsProcessed(operations);
}
BENCHMARK(BM_PageAllocatorPeerPattern)->Unit(benchmark::kMicrosecond);

// The data check of a complete download already on disk: the file named by
// QV_BENCH_HASH_FILE (scripts/bench_swarm.sh --hash), or 256 MiB of random
// bytes, in 1 MiB pieces.
void BM_HashCheckFile(benchmark::State& state) {
    qv_test::CoreOnTestThread core;
    core.start();
    qv_test::TempDir dir;
    std::string path;
    if (const char* given = std::getenv("QV_BENCH_HASH_FILE")) {
        path = given;
    } else {
        path = dir.file("check.bin");
        std::ofstream(path, std::ios::binary) << qv_test::random_content(256 * std::size_t{bench_piece_length});
    }
    const std::uint64_t size = std::filesystem::file_size(path);
    std::string digests;
    {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> piece(bench_piece_length);
        for (std::uint64_t at = 0; at < size; at += bench_piece_length) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bench_piece_length, size - at));
            in.read(piece.data(), static_cast<std::streamsize>(n));
            std::uint8_t digest[20];
            Core_Common::sha1_digest(piece.data(), n, digest, false);
            digests.append(reinterpret_cast<const char*>(digest), 20);
        }
    }
    const Core_Common::bencode_tree_t torrent = qv_test::decode(qv_test::torrent_with_digests(
        {{std::filesystem::path(path).filename().string(), size}}, bench_piece_length, digests));
    qv_test::FakeStorageTask task;
    StorageThread thread;
    PieceCache cache(thread);
    for (auto _ : state) {
        PieceManage manage(&task, nullptr, thread, cache);
        manage.load_torrent_pieces(torrent, true);
        manage.data().storage().set_save_path(Core_Common::utf8_to_wide(path));
        manage.start_hash_check();
        manage.wait_hash_check();
        if (!manage.is_complete()) state.SkipWithError("a piece did not verify");
        Core_Common::InterfaceMessage::queue()->dispatch();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
    core.stop();
}
BENCHMARK(BM_HashCheckFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Copying a received block into a fresh buffer, as answering a request does.
void BM_VectorBufferBlockCopy(benchmark::State& state) {
    const std::vector<char> source(block, 'x');
    for (auto _ : state) {
        Core_Common::vector_buffer copy(source.data(), source.data() + source.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{block});
}
BENCHMARK(BM_VectorBufferBlockCopy);

// A peer's blocks into a torrent of many small files, as the window's thread
// takes them: every 16 KiB block picked with eight requests in flight, then
// saved, each 64 KiB piece verified, written out and its files finished as
// they complete. The same bytes in one file, in 3,000 and in 15,000 files,
// with sequential download off (as the program runs) and on: what grows
// with the number of files. Besides the totals, the longest and the
// busiest (processor time) MiB of blocks, what one delivery of a link is.
// The socket thread runs as in the program: it fills the page allocator's
// ready reserve while the piece cache grows.
constexpr std::uint32_t many_piece_length = 65536;
constexpr std::uint64_t many_total = 36 * 1048576;

// `count` files of seven sizes around many_total / count, in folders of 100.
std::vector<qv_test::torrent_content_t> many_files(int count) {
    std::vector<qv_test::torrent_content_t> files;
    const std::uint64_t average = many_total / static_cast<std::uint64_t>(count);
    const std::uint64_t step = average / 11;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t size = count == 1 ? many_total : average - 3 * step + static_cast<std::uint64_t>(i % 7) * step;
        std::string name = "d";
        name += std::to_string(i / 100);
        name += "/f";
        name += std::to_string(i);
        name += ".bin";
        files.push_back({name, qv_test::random_content(static_cast<std::size_t>(size))});
    }
    return files;
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_ManyFilesReceiveBlocks(benchmark::State& state) {
    Core_Socket::start_socket_thread();
    qv_test::CoreOnTestThread core;
    bt_global_context_t* context = start_with_cache(core);
    // As the program sets it; the second argument turns it on.
    context->bt.sequential_download = state.range(1) != 0;
    qv_test::TempDir dir;
    const std::vector<qv_test::torrent_content_t> files = many_files(static_cast<int>(state.range(0)));
    std::string content;
    for (const auto& f : files) content += f.bytes;
    const Core_Common::bencode_tree_t torrent = qv_test::decode(qv_test::hashed_torrent(files, many_piece_length));
    qv_test::FakeStorageTask task;
    StorageThread thread;
    thread.start();
    {
        PieceCache cache(thread);
        int round = 0;
        double longest_ms = 0;
        double busiest_ms = 0;
        const std::uint64_t ready_taken = Core_Common::pool_block::get_stats().ready_taken;
        for (auto _ : state) {
            state.PauseTiming();
            auto manage = std::make_unique<PieceManage>(&task, nullptr, thread, cache);
            manage->load_torrent_pieces(torrent, true);
            PieceManageData& d = manage->data();
            d.storage().set_save_path(Core_Common::utf8_to_wide(dir.file("save" + std::to_string(round++))));
            manage->prepare(false);
            BitField have(d.piece_count());
            have.set_all();
            d.add_peer_bitfield(have);
            state.ResumeTiming();
            qv_test::PeerRequestWindow peer(*manage, have, 7, 8);
            std::uint32_t received = 0;
            auto delivery_start = std::chrono::steady_clock::now();
            double delivery_cpu_start = thread_cpu_ms();
            for (qv_test::PeerRequestWindow::request_t r{}; peer.next(r);) {
                bool still = false;
                if (!manage->save_block(7, r.piece, r.offset, r.length,
                                        content.data() + d.piece_offset(r.piece) + r.offset, 0, still)) {
                    state.SkipWithError("a piece failed its check");
                }
                d.drain_completed_writes();
                // A delivery: 1 MiB of blocks, as the link hands them over.
                if (++received % 64 == 0) {
                    const auto now = std::chrono::steady_clock::now();
                    const std::chrono::duration<double, std::milli> took = now - delivery_start;
                    longest_ms = std::max(longest_ms, took.count());
                    busiest_ms = std::max(busiest_ms, thread_cpu_ms() - delivery_cpu_start);
                    delivery_start = now;
                    delivery_cpu_start = thread_cpu_ms();
                }
            }
            while (thread.has_queued_write(&d.storage(), -1)) std::this_thread::sleep_for(std::chrono::microseconds(200));
            d.drain_completed_writes();
            if (!manage->is_complete()) state.SkipWithError("the download did not complete");
            state.PauseTiming();
            d.remove_peer_bitfield(have);
            manage->stop();
            manage.reset();
            Core_Common::InterfaceMessage::queue()->dispatch();
            state.ResumeTiming();
        }
        state.counters["longest_delivery_ms"] = longest_ms;
        state.counters["busiest_delivery_cpu_ms"] = busiest_ms;
        // Piece buffers whose pages the socket thread had put in place.
        state.counters["ready_buffers"] =
            static_cast<double>(Core_Common::pool_block::get_stats().ready_taken - ready_taken);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(content.size()));
    core.stop();
    Core_Socket::stop_socket_thread();
}
BENCHMARK(BM_ManyFilesReceiveBlocks)
    ->ArgsProduct({{1, 3000, 15000}, {0, 1}})
   ->Unit(benchmark::kMillisecond)->Iterations(3);

// A growing piece cache's buffers alone: 36 MiB of 64 KiB buffers taken and
// written whole, each hashed as a complete piece is, none given back until
// the round ends (then the allocator gives everything back, so every round
// starts from fresh memory). Without (0) and with (1) the socket thread
// filling the page allocator's ready reserve: what faulting fresh pages in
// costs this thread, in all and in the longest MiB of buffers.
void BM_GrowingPieceBuffers(benchmark::State& state) {
    if (state.range(0) != 0) Core_Socket::start_socket_thread();
    const std::string source = qv_test::random_content(many_piece_length);
    const std::uint64_t ready_taken = Core_Common::pool_block::get_stats().ready_taken;
    double longest_ms = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<Core_Common::pool_block>> buffers;
        auto mib_start = std::chrono::steady_clock::now();
        for (std::uint64_t at = 0; at < many_total; at += many_piece_length) {
            buffers.push_back(std::make_unique<Core_Common::pool_block>("bench", many_piece_length,
                                                                        Core_Common::pool_fill_enum::any));
            std::memcpy(buffers.back()->data, source.data(), many_piece_length);
            std::uint8_t digest[20];
            Core_Common::sha1_digest(buffers.back()->data, many_piece_length, digest, false);
            if (buffers.size() % 16 == 0) {
                const auto now = std::chrono::steady_clock::now();
                longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(now - mib_start).count());
                mib_start = now;
            }
        }
        state.PauseTiming();
        buffers.clear();
        Core_Common::pool_block::trim();
        state.ResumeTiming();
    }
    state.counters["longest_mib_ms"] = longest_ms;
    state.counters["ready_buffers"] =
        static_cast<double>(Core_Common::pool_block::get_stats().ready_taken - ready_taken);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(many_total));
    if (state.range(0) != 0) Core_Socket::stop_socket_thread();
}
BENCHMARK(BM_GrowingPieceBuffers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
