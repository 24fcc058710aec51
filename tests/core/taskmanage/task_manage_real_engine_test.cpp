// The task manager over real engines: the BitTorrent module (storage thread,
// piece cache, the engine factory it installs) and the task-manager module
// with its pool, on the test thread. Tasks come from .torrent files made by
// mktorrent; a task whose data already lies in its save folder is checked
// and seeds, one without data downloads, and deleting tasks in any state
// brings their engines to STOP first.
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/task/bittorrent_task_wrapper.h"
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/interface_bittorrent.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/pieces/piece_manage_data.h"
#include "core/bittorrent/base/task_event_log.h"
#include "core/common/core_globals.h"
#include "core/common/interface_message.h"
#include "core/common/interface_timer.h"
#include "core/common/string_utils.h"
#include "core/common/timer_queue.h"
#include "core/taskmanage/download_task_pool.h"
#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "core/taskmanage/task_pool.h"
#include "core/taskmanage/task_pool_handler.h"
#include "tests/core/bittorrent/storage_gate.h"
#include "tests/core/taskmanage/task_manage_fakes.h"
#include "tests/support/real_task_engine.h"
#include "tests/support/fake_clock.h"
#include "tests/support/shell.h"
#include "tests/support/step_messages.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Core_BitTorrent::task_state_hash;
using Core_BitTorrent::task_state_run;
using Core_BitTorrent::task_state_stop;
using Core_BitTorrent::task_status_t;
using Core_TaskManage::TaskBasic;
using qv_test::run_command;
using qv_test::shell_quote;
using qv_test::write_bytes;

class TaskManageRealEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = std::make_unique<qv_test::RealTaskEngine>(true);  // any file system serves
    }
    void TearDown() override {
        Core_TaskManage::set_task_manage_callback(nullptr);
        engine_.reset();
    }

    // Files a.bin and b.bin under <folder>/<name> and their torrent made by
    // mktorrent with 32 KiB pieces; the torrent's path.
    std::string make_torrent(const std::string& folder, const std::string& name, char fill) {
        const fs::path top = fs::path(dir_.file(folder)) / name;
        fs::create_directories(top);
        std::string a(70000, fill);
        for (std::size_t i = 0; i < a.size(); i += 7) a[i] = static_cast<char>(i / 7);
        write_bytes(top / "a.bin", a);
        write_bytes(top / "b.bin", std::string(40000, static_cast<char>(fill + 1)));
        const std::string torrent = dir_.file(folder + ".torrent");
        const auto made = run_command("mktorrent -l 15 -a http://127.0.0.1:1/announce -o " + shell_quote(torrent) +
                                      " " + shell_quote(top.string()) + " 2>&1");
        EXPECT_EQ(0, made.status) << made.output;
        return torrent;
    }
    // A task made as the application makes one (engine, paths, save
    // location, the .torrent loaded) and handed to the task manager.
    TaskBasic* add(const std::string& torrent, const std::string& save_folder, const std::string& name) {
        auto* task = new TaskBasic(Core_TaskManage::task_type_bittorrent);
        Core_TaskManage::TaskBitTorrent& bt = *task->torrent;
        bt.create_task();
        EXPECT_TRUE(bt.has_engine()) << "the BitTorrent module installs the engine factory";
        bt.set_torrent_path(Core_Common::utf8_to_wide(torrent));
        bt.set_detail_file_path(Core_Common::utf8_to_wide(torrent + ".xml"));
        bt.set_save_path({Core_Common::utf8_to_wide(dir_.file(save_folder)), Core_Common::utf8_to_wide(name), false});
        EXPECT_TRUE(bt.load_torrent());
        EXPECT_TRUE(Core_TaskManage::add_task(task));
        return task;
    }
    static task_status_t status(const TaskBasic* task) {
        task_status_t s;
        task->torrent->get_statistics(s);
        return s;
    }
    // Runs posted messages and lets the timers see time pass until the
    // condition holds (the hash check works on its own thread), at most 10 s.
    bool pump_until(const std::function<bool()>& done) {
        return engine_->pump_until(done, std::chrono::seconds(10));
    }
    Core_TaskManage::DownloadTaskPool& pool() { return engine_->pool(); }
    // The pool's counts of running tasks: all, unfinished, without their
    // metadata, and downloading.
    using counts_t = std::vector<std::int32_t>;
    counts_t counts() {
        return {pool().running(), pool().running_unfinished(), pool().running_no_metadata(), pool().downloading()};
    }
    const counts_t none{0, 0, 0, 0};
    const counts_t one_downloading{1, 1, 0, 1};
    // The owner's notices go to log_ from now on.
    void listen() { Core_TaskManage::set_task_manage_callback(&callback_); }
    // The notices heard that start with one of the prefixes, in order.
    qv_test::call_log heard(std::initializer_list<std::string> prefixes) const {
        qv_test::call_log calls;
        for (const std::string& call : log_) {
            for (const std::string& prefix : prefixes) {
                if (call.rfind(prefix, 0) == 0) {
                    calls.push_back(call);
                    break;
                }
            }
        }
        return calls;
    }
    static Core_BitTorrent::PieceManage& piece_manage(const TaskBasic* task) {
        return dynamic_cast<Core_BitTorrent::BitTorrentTask*>(task->torrent->engine())->piece_manage();
    }
    static bool has_event(const TaskBasic* task, int code) {
        auto* engine = dynamic_cast<Core_BitTorrent::BitTorrentTask*>(task->torrent->engine());
        if (engine == nullptr) return false;
        for (const Core_BitTorrent::task_event_t& e : engine->event_log().events()) {
            if (e.code == code) return true;
        }
        return false;
    }

    qv_test::TempDir dir_;
    std::unique_ptr<qv_test::RealTaskEngine> engine_;
    qv_test::call_log log_;
    qv_test::RecordingCallback callback_{log_};
};

TEST_F(TaskManageRealEngineTest, CompleteDataIsCheckedAndSeedsWhileMissingDataDownloads) {
    // The first torrent is made over its save folder itself, so its data is
    // complete there before the task ever ran.
    const std::string full = make_torrent("full", "content", 'x');
    const std::string empty = make_torrent("source", "content", 'p');
    TaskBasic* seeding = add(full, "full", "content");
    TaskBasic* downloading = add(empty, "empty", "content");
    ASSERT_EQ(Core_TaskManage::task_count(), 2u);

    EXPECT_TRUE(seeding->start());
    EXPECT_TRUE(pump_until([&] { return seeding->is_seeding(); }));
    EXPECT_TRUE(has_event(seeding, Core_BitTorrent::event_hash_check_data_found)) << "data found on disk is checked";
    EXPECT_TRUE(has_event(seeding, Core_BitTorrent::event_hash_check_ended));
    EXPECT_EQ(pool().hashing(), 0);
    EXPECT_EQ(seeding->torrent->get_state(), task_state_run);
    EXPECT_TRUE(seeding->is_finished());
    task_status_t s = status(seeding);
    EXPECT_EQ(s.progress, 1000);
    EXPECT_EQ(s.progress_all, 1000);
    EXPECT_EQ(s.bytes_left, 0);
    EXPECT_EQ(s.error, 0);
    EXPECT_FALSE(s.first_error) << "no file error";

    EXPECT_TRUE(downloading->start());
    EXPECT_TRUE(pump_until([&] { return downloading->is_running(); }));
    EXPECT_FALSE(downloading->is_finished());
    EXPECT_FALSE(downloading->is_seeding());
    s = status(downloading);
    EXPECT_EQ(s.progress, 0);
    EXPECT_EQ(s.bytes_left, 110000);
    EXPECT_EQ(s.error, 0);

    EXPECT_EQ(pool().running(), 2);
    EXPECT_EQ(pool().seeding(), 1);
    EXPECT_EQ(pool().downloading(), 1);

    // Stopping one and deleting the other while it runs: both engines stop,
    // the pool counts them out, and the seeding data is left in place.
    EXPECT_TRUE(seeding->stop());
    EXPECT_TRUE(pump_until([&] { return seeding->is_stopped(); }));
    EXPECT_TRUE(pool().remove_task(downloading));
    EXPECT_TRUE(pool().remove_task(seeding));
    EXPECT_EQ(Core_TaskManage::task_count(), 0u);
    EXPECT_EQ(pool().running(), 0);
    EXPECT_EQ(pool().downloading(), 0);
    EXPECT_TRUE(pump_until([] { return true; }));
    EXPECT_EQ(qv_test::read_bytes(fs::path(dir_.file("full/content/b.bin"))), std::string(40000, 'y'));
}

// Data already on disk with some pieces damaged, in a torrent of many more
// pieces than the check reads ahead: exactly the damaged pieces end missing,
// and the per-piece lines and the events come in piece order as one check
// on one thread gives them.
TEST_F(TaskManageRealEngineTest, AManyPieceCheckFindsTheDamagedPiecesAndReportsInPieceOrder) {
    const bool saved_debug = Core_Common::core_debug_enabled.load();
    Core_Common::core_debug_enabled = true;
    Core_BitTorrent::set_event_text_function([](int code) -> std::wstring {
        if (code <= Core_BitTorrent::event_debug_error) return L"${CONTENT}";
        return L"RECOVERED_BYTE=${RECOVERED_BYTE}|DROPPED_BYTE=${DROPPED_BYTE}";
    });
    constexpr std::uint32_t piece_size = 32768;
    const fs::path top = fs::path(dir_.file("damaged")) / "content";
    fs::create_directories(top);
    std::string a(1000000, 0);
    std::string b(700000, 0);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>((i * 7919) >> 5);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 104729) >> 3);
    write_bytes(top / "a.bin", a);
    write_bytes(top / "b.bin", b);
    const std::string torrent = dir_.file("damaged.torrent");
    const auto made = run_command("mktorrent -l 15 -a http://127.0.0.1:1/announce -o " + shell_quote(torrent) + " " +
                                  shell_quote(top.string()) + " 2>&1");
    ASSERT_EQ(0, made.status) << made.output;
    // One byte changed in each damaged piece: the first, a run of two, the
    // piece a.bin and b.bin share, and the last.
    const std::vector<std::uint32_t> damaged = {0, 7, 8, 30, 51};
    for (const std::uint32_t piece : damaged) {
        const std::uint64_t at = std::uint64_t{piece} * piece_size + 100;
        std::string& file = at < a.size() ? a : b;
        const std::uint64_t offset = at < a.size() ? at : at - a.size();
        file[offset] = static_cast<char>(~file[offset]);
    }
    write_bytes(top / "a.bin", a);
    write_bytes(top / "b.bin", b);

    TaskBasic* task = add(torrent, "damaged", "content");
    ASSERT_TRUE(task->start());
    ASSERT_TRUE(pump_until([&] { return task->is_running(); }));
    auto* engine = dynamic_cast<Core_BitTorrent::BitTorrentTask*>(task->torrent->engine());
    ASSERT_NE(engine, nullptr);

    const Core_BitTorrent::PieceManageData& d = engine->piece_manage().data();
    const std::uint32_t count = d.piece_count();
    ASSERT_EQ(count, 52u);  // the last piece is short
    std::vector<std::uint32_t> missing;
    std::vector<std::wstring> expected_lines;
    for (std::uint32_t p = 0; p < count; ++p) {
        if (!Core_BitTorrent::piece_state_is_have(d.state_byte(p))) missing.push_back(p);
        if (std::find(damaged.begin(), damaged.end(), p) != damaged.end()) continue;
        const std::uint32_t size = d.piece_size(static_cast<std::int32_t>(p));
        expected_lines.push_back(L"[DEBUG] recovered piece: #" + std::to_wstring(p) +
                                 L", size = " + std::to_wstring(size));
    }
    EXPECT_EQ(missing, damaged);

    std::vector<int> codes;
    std::vector<std::wstring> lines;
    std::wstring ended;
    for (const Core_BitTorrent::task_event_t& e : engine->event_log().events()) {
        if (e.code == Core_BitTorrent::event_debug_warning && e.text.find(L"piece: #") != std::wstring::npos) {
            lines.push_back(e.text);
        } else if (e.code > Core_BitTorrent::event_debug_error) {
            codes.push_back(e.code);
        }
        if (e.code == Core_BitTorrent::event_hash_check_ended) ended = e.text;
    }
    EXPECT_EQ(lines, expected_lines);
    EXPECT_EQ(codes, (std::vector<int>{Core_BitTorrent::event_torrent_load, Core_BitTorrent::event_task_started,
                                       Core_BitTorrent::event_torrent_load,
                                       Core_BitTorrent::event_hash_check_data_found,
                                       Core_BitTorrent::event_hash_check_started, Core_BitTorrent::event_torrent_load,
                                       Core_BitTorrent::event_hash_check_ended, Core_BitTorrent::event_task_started,
                                       Core_BitTorrent::event_torrent_load}));
    EXPECT_NE(ended.find(L"|DROPPED_BYTE=0 B"), std::wstring::npos) << ended;
    EXPECT_FALSE(task->is_finished());

    EXPECT_TRUE(task->stop());
    EXPECT_TRUE(pump_until([&] { return task->is_stopped(); }));
    EXPECT_TRUE(pool().remove_task(task));
    Core_BitTorrent::set_event_text_function({});
    Core_Common::core_debug_enabled = saved_debug;
}

// A task deleted in a state other than STOP stops its engine first: the
// engine keeps its detail file, and the pool's counts go back to 0.
// A stop whose files are still being written and closed on the storage
// thread counts the task out of the pool at once, but the task reads as
// running and the owner hears it stopped only once the stop is complete. At
// the program's end, stopping every task returns with every stop complete.
TEST_F(TaskManageRealEngineTest, AStopIsToldOnceTheStorageThreadIsDoneWithTheFiles) {
    const std::string full = make_torrent("full", "content", 'x');
    const std::string empty = make_torrent("source", "content", 'p');
    qv_test::call_log log;
    qv_test::RecordingCallback callback(log);
    // What the owner heard of stops.
    const auto stops = [&log] {
        qv_test::call_log heard;
        for (const std::string& call : log) {
            if (call.rfind("on_task_stop", 0) == 0) heard.push_back(call);
        }
        return heard;
    };
    Core_TaskManage::set_task_manage_callback(&callback);
    TaskBasic* seeding = add(full, "full", "content");
    TaskBasic* downloading = add(empty, "empty", "content");
    ASSERT_TRUE(seeding->start());
    ASSERT_TRUE(pump_until([&] { return seeding->is_seeding(); }));
    ASSERT_TRUE(downloading->start());
    ASSERT_TRUE(pump_until([&] { return downloading->is_running(); }));
    ASSERT_EQ(pool().running(), 2);
    log.clear();
    {
        qv_test::StorageGate gate(*Core_BitTorrent::storage_thread());
        EXPECT_TRUE(seeding->stop());
        EXPECT_TRUE(pump_until([] { return true; }));
        EXPECT_TRUE(seeding->torrent->stopping());
        EXPECT_FALSE(seeding->is_stopped());
        EXPECT_EQ(pool().running(), 1);
        EXPECT_EQ(qv_test::call_log{"on_task_stopping"}, stops());
    }
    EXPECT_TRUE(pump_until([&] { return seeding->is_stopped(); }));
    EXPECT_TRUE(pump_until([] { return true; }));
    EXPECT_EQ((qv_test::call_log{"on_task_stopping", "on_task_stopped"}), stops());
    EXPECT_FALSE(piece_manage(seeding).get_file(0)->is_open());

    ASSERT_TRUE(seeding->start());
    ASSERT_TRUE(pump_until([&] { return seeding->is_seeding(); }));
    fs::remove(full + ".xml");
    fs::remove(empty + ".xml");
    Core_TaskManage::stop_all_tasks();
    EXPECT_TRUE(seeding->is_stopped());
    EXPECT_TRUE(downloading->is_stopped());
    EXPECT_TRUE(fs::exists(full + ".xml"));
    EXPECT_TRUE(fs::exists(empty + ".xml"));
    EXPECT_EQ(pool().running(), 0);
    Core_TaskManage::set_task_manage_callback(nullptr);
}

// A start whose files are opened on the storage thread is admitted before
// they are: it holds its place under the limits meanwhile, and the owner
// hears it started once it runs.
TEST_F(TaskManageRealEngineTest, AStartStillOpeningItsFilesHoldsItsPlaceAndIsToldStartedOnceItRuns) {
    const std::string first = make_torrent("first", "content", 'p');
    const std::string second = make_torrent("second", "content", 'q');
    Core_TaskManage::task_manage_settings()->max_downloading_torrents = 1;
    listen();
    TaskBasic* a = add(first, "a", "content");
    TaskBasic* b = add(second, "b", "content");
    // Both look at their files on the storage thread first; a's opens are
    // handed there after b's look, so b asks to run while a's start is out.
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(qv_test::step_messages_until([&] { return a->torrent->starting(); }));
    EXPECT_EQ(a->torrent->get_state(), task_state_stop);
    EXPECT_EQ(one_downloading, counts());
    ASSERT_TRUE(qv_test::step_messages_until([&] { return b->queue_state == Core_TaskManage::queue_wait_download; }));
    EXPECT_TRUE(a->torrent->starting()) << "b asked while a's start was out";
    EXPECT_EQ(b->torrent->get_state(), task_state_stop);

    ASSERT_TRUE(pump_until([&] { return a->is_running() && heard({"on_task_started"}).size() == 1; }));
    EXPECT_EQ((qv_test::call_log{"on_task_queued", "on_task_started"}), heard({"on_task_queued", "on_task_started"}));
    EXPECT_EQ(one_downloading, counts());
    EXPECT_TRUE(b->is_stopped());

    // a's stop makes room: b runs in its place.
    EXPECT_TRUE(a->stop());
    ASSERT_TRUE(pump_until([&] { return a->is_stopped() && b->is_running(); }));
    EXPECT_TRUE(pump_until([] { return true; }));
    EXPECT_EQ(heard({"on_task_started"}).size(), 2u);
    EXPECT_EQ(one_downloading, counts());
    EXPECT_TRUE(b->stop());
    ASSERT_TRUE(pump_until([&] { return b->is_stopped(); }));
    EXPECT_EQ(none, counts());
}

// The data file is a link: the start's opens on the storage thread fail, the
// task stops with the fault, and the place its start held is free again.
TEST_F(TaskManageRealEngineTest, AStartThatFailsOnTheStorageThreadLeavesNothingCounted) {
    const std::string first = make_torrent("first", "content", 'p');
    fs::create_directories(dir_.file("a/content"));
    write_bytes(dir_.file("elsewhere.bin"), "not the download's");
    fs::create_symlink(dir_.file("elsewhere.bin"), dir_.file("a/content/a.bin"));
    listen();
    TaskBasic* a = add(first, "a", "content");
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(qv_test::step_messages_until([&] { return a->torrent->starting(); }));
    EXPECT_EQ(one_downloading, counts());
    ASSERT_TRUE(pump_until([&] { return !callback_.faults.empty() && !a->torrent->starting(); }));
    EXPECT_TRUE(pump_until([] { return true; }));
    EXPECT_EQ(callback_.faults[0].reason, Core_BitTorrent::disk_fault_link);
    EXPECT_TRUE(a->is_stopped());
    EXPECT_TRUE(heard({"on_task_started"}).empty());
    EXPECT_EQ(none, counts());
    EXPECT_EQ(pool().hashing(), 0);
    EXPECT_EQ(qv_test::read_bytes(fs::path(dir_.file("elsewhere.bin"))), "not the download's");
}

// A stop asked for while the start's files are opened follows the start;
// a start asked for after it keeps the start under way. The counts follow.
TEST_F(TaskManageRealEngineTest, AStopOrAStartAskedWhileTheStartIsOutKeepsTheCountsRight) {
    const std::string first = make_torrent("first", "content", 'p');
    listen();
    TaskBasic* a = add(first, "a", "content");
    {
        SCOPED_TRACE("stopped while starting");
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(qv_test::step_messages_until([&] { return a->torrent->starting(); }));
        EXPECT_TRUE(a->stop());
        EXPECT_EQ(one_downloading, counts()) << "the start holds its place until it ends";
        ASSERT_TRUE(pump_until([&] { return heard({"on_task_stopped"}).size() == 1; }));
        EXPECT_TRUE(a->is_stopped());
        EXPECT_EQ((qv_test::call_log{"on_task_stopping", "on_task_started", "on_task_stopped"}),
                  heard({"on_task_st"}));
        EXPECT_EQ(none, counts());
    }
    log_.clear();
    {
        SCOPED_TRACE("stopped and started again while starting");
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(qv_test::step_messages_until([&] { return a->torrent->starting(); }));
        EXPECT_TRUE(a->stop());
        EXPECT_TRUE(a->start());
        ASSERT_TRUE(pump_until([&] { return a->is_running() && !heard({"on_task_started"}).empty(); }));
        EXPECT_TRUE(pump_until([] { return true; }));
        EXPECT_TRUE(a->is_running());
        EXPECT_EQ((qv_test::call_log{"on_task_stopping", "on_task_started"}), heard({"on_task_st"}));
        EXPECT_EQ(one_downloading, counts());
    }
}

// A task deleted while its start's opens still wait on the storage thread:
// its place is free at once, the opens are dropped with it, and the owner
// hears nothing of the start.
TEST_F(TaskManageRealEngineTest, ATaskDeletedWhileItsStartsOpensAreQueuedLeavesNothingBehind) {
    const std::string first = make_torrent("first", "content", 'p');
    listen();
    TaskBasic* a = add(first, "a", "content");
    ASSERT_TRUE(a->start());
    {
        // Held once the look at the files is done: the opens the start
        // hands over wait behind it. Bounded, should the deletion wait for
        // the storage thread (the gate then fails the test).
        qv_test::StorageGate gate(*Core_BitTorrent::storage_thread(), std::chrono::milliseconds(30000));
        ASSERT_TRUE(qv_test::step_messages_until([&] { return a->torrent->starting(); }));
        EXPECT_EQ(one_downloading, counts());
        EXPECT_TRUE(pool().remove_task(a));
        EXPECT_EQ(none, counts());
    }
    std::promise<void> idle;
    Core_BitTorrent::storage_thread()->post([&idle] { idle.set_value(); });
    idle.get_future().wait();
    EXPECT_TRUE(pump_until([] { return true; }));
    EXPECT_TRUE(heard({"on_task_started"}).empty());
    EXPECT_EQ(none, counts());
    EXPECT_FALSE(fs::exists(dir_.file("a/content"))) << "no file of the task was made";
}

TEST_F(TaskManageRealEngineTest, DeletingATaskStopsItsEngineFirst) {
    const std::string full = make_torrent("full", "content", 'x');
    const std::string empty = make_torrent("source", "content", 'p');

    {
        SCOPED_TRACE("running, removed through the pool");
        TaskBasic* task = add(empty, "empty", "content");
        ASSERT_TRUE(task->start());
        ASSERT_TRUE(pump_until([&] { return task->is_running(); }));
        fs::remove(empty + ".xml");
        EXPECT_TRUE(pool().remove_task(task));
        EXPECT_EQ(pool().running(), 0);
        EXPECT_EQ(pool().downloading(), 0);
        // Written on the storage thread behind the stop's work, which the
        // deletion does not wait for.
        EXPECT_TRUE(pump_until([&] { return fs::exists(empty + ".xml"); })) << "the stop saves the detail file";
    }
    {
        SCOPED_TRACE("checking its data, removed through the pool");
        TaskBasic* task = add(full, "full", "content");
        // The start asks to run once its look at the files is back; nobody
        // admits it until the pool is installed again.
        Core_TaskManage::TaskPoolHandler::install(nullptr);
        ASSERT_TRUE(task->start());
        ASSERT_TRUE(pump_until([&] { return task->torrent->get_requested_state() == task_state_run; }));
        Core_TaskManage::TaskPoolHandler::install(&pool());
        task->torrent->on_run_next_action();
        // The start found the data and queued the check behind a posted
        // request; it is run here at once, and the check's end, which comes
        // back as a message, is never dispatched: the task stays in HASH.
        ASSERT_EQ(task->torrent->get_state(), task_state_stop);
        task->torrent->on_run_next_action();
        ASSERT_EQ(task->torrent->get_state(), task_state_hash);
        EXPECT_EQ(pool().hashing(), 1);
        fs::remove(full + ".xml");
        EXPECT_TRUE(pool().remove_task(task));
        EXPECT_EQ(pool().hashing(), 0);
        EXPECT_EQ(pool().running(), 0);
        // Saved once the check's thread is past the check, behind it.
        EXPECT_TRUE(pump_until([&] { return fs::exists(full + ".xml"); }));
    }
    {
        SCOPED_TRACE("running while no pool is installed");
        auto* task = new TaskBasic(Core_TaskManage::task_type_bittorrent);
        task->torrent->create_task();
        task->torrent->set_torrent_path(Core_Common::utf8_to_wide(empty));
        task->torrent->set_detail_file_path(Core_Common::utf8_to_wide(empty + ".xml"));
        task->torrent->set_save_path({Core_Common::utf8_to_wide(dir_.file("alone")), L"content", false});
        ASSERT_TRUE(task->torrent->load_torrent());
        Core_TaskManage::TaskPoolHandler::install(nullptr);
        task->start();
        ASSERT_TRUE(pump_until([&] { return task->torrent->get_requested_state() == task_state_run; }));
        EXPECT_EQ(task->torrent->get_state(), task_state_stop) << "nobody admitted the start";
        task->torrent->task_state_move_on();
        ASSERT_EQ(task->torrent->get_state(), task_state_run);
        fs::remove(empty + ".xml");
        delete task;
        EXPECT_TRUE(pump_until([&] { return fs::exists(empty + ".xml"); }));
        Core_TaskManage::TaskPoolHandler::install(&pool());
    }
}

}  // namespace
