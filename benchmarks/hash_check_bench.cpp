// The hash check of a complete 1 GiB torrent (1 MiB pieces, made by
// mktorrent) already on disk, through the real modules as the program runs
// them: a task added to the task manager finds its data, enters HASH and
// leaves it verified. Timed from entering HASH to leaving it, beside
// `sha1sum` reading the same file (both from the page cache after the first
// pass).
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/task/bittorrent_task_wrapper.h"
#include "core/common/string_utils.h"
#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "tests/support/real_task_engine.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using qv_test::run_command;
using qv_test::shell_quote;

// The file and its torrent, made once for every case.
struct checked_torrent_t {
    qv_test::TempDir dir;
    std::string data;     // <dir>/data/content/big.bin
    std::string torrent;  // <dir>/big.torrent

    checked_torrent_t() {
        const fs::path top = fs::path(dir.file("data")) / "content";
        fs::create_directories(top);
        data = (top / "big.bin").string();
        torrent = dir.file("big.torrent");
        const auto made = run_command("head -c 1073741824 /dev/urandom > " + shell_quote(data) +
                                      " && mktorrent -l 20 -a http://127.0.0.1:1/announce -o " +
                                      shell_quote(torrent) + " " + shell_quote(top.string()) + " 2>&1");
        if (made.status != 0) throw std::runtime_error(made.output);
    }
};

checked_torrent_t& big_torrent() {
    static checked_torrent_t t;
    return t;
}

void BM_HashCheckOf1GiBTorrent(benchmark::State& state) {
    checked_torrent_t& t = big_torrent();
    constexpr std::chrono::seconds limit(60);
    int run = 0;
    for (auto _ : state) {
        // Unbuffered reads, as the program reads its files.
        qv_test::RealTaskEngine engine(false);
        if (const char* normal = std::getenv("QV_BENCH_HASH_NORMAL_PRIORITY"); normal && *normal == '1')
            Core_BitTorrent::global_context()->hash_check_below_normal = false;
        auto* task = new Core_TaskManage::TaskBasic(Core_TaskManage::task_type_bittorrent);
        Core_TaskManage::TaskBitTorrent& bt = *task->torrent;
        bt.create_task();
        bt.set_torrent_path(Core_Common::utf8_to_wide(t.torrent));
        // A detail file of its own each run: the data counts as found anew.
        bt.set_detail_file_path(Core_Common::utf8_to_wide(t.dir.file("detail" + std::to_string(++run) + ".xml")));
        bt.set_save_path({Core_Common::utf8_to_wide(t.dir.file("data")), L"content", false});
        if (!bt.load_torrent() || !Core_TaskManage::add_task(task) || !task->start()) {
            state.SkipWithError("the task did not start");
            break;
        }
        if (!engine.pump_until([&] { return bt.get_state() == Core_BitTorrent::task_state_hash; }, limit)) {
            state.SkipWithError("no check");
            break;
        }
        const auto started = std::chrono::steady_clock::now();
        if (!engine.pump_until([&] { return bt.get_state() != Core_BitTorrent::task_state_hash; }, limit)) {
            state.SkipWithError("the check did not end");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        if (!engine.pump_until([&] { return task->is_seeding(); }, limit)) {
            state.SkipWithError("not complete after the check");
            break;
        }
        task->stop();
        engine.pump_until([&] { return task->is_stopped(); }, limit);
        engine.pool().remove_task(task);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t{1} << 30));
}
BENCHMARK(BM_HashCheckOf1GiBTorrent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Sha1sumOf1GiBFile(benchmark::State& state) {
    checked_torrent_t& t = big_torrent();
    for (auto _ : state) {
        const auto result = run_command("sha1sum " + shell_quote(t.data));
        if (result.status != 0) state.SkipWithError("sha1sum failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t{1} << 30));
}
BENCHMARK(BM_Sha1sumOf1GiBFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
