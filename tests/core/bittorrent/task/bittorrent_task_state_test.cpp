// A task's state machine driven through its owner: STOP, RUN, HASH and MOVE,
// the request queue and the owner handshake, completion, and failures.
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "core/bittorrent/task/bittorrent_task_map.h"
#include "core/common/path.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"
#include "tests/support/wait_until.h"

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <filesystem>

namespace qv_test {
namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;

const std::string file_a(70000, 'a');
const std::string file_b(30000, 'b');

class TaskStateTest : public BitTorrentTaskTest {
protected:
    void SetUp() override {
        BitTorrentTaskTest::SetUp();
        torrent_ = make_torrent({{"a.bin", file_a}, {"d/b.bin", file_b}});
    }
    // Every piece delivered, and what the finished download queues run
    // until the task runs again.
    void download_to_the_end() {
        deliver_all();
        pump();
        EXPECT_TRUE(pump_until([&] { return task().state() == task_state_run && task().request_queue().empty(); }));
    }
    // Starts the task as the pool admits one it has room for, and runs `ask`
    // once, right after the admission that left the start's files being
    // opened on the storage thread (the task still stopped); `asked` tells
    // that it ran.
    void start_and_ask_while_the_files_open(std::function<void()> ask, bool& asked) {
        owner_->admit_at_once = true;
        owner_->after_admission = [this, ask = std::move(ask), &asked] {
            if (!task().starting_files() || asked) return;
            EXPECT_EQ(task_state_stop, task().state());
            asked = true;
            ask();
        };
        owner_->start();
    }
    // The event codes from the first one of that code on.
    std::vector<int> events_from(int code) {
        const std::vector<int> events = event_codes();
        return std::vector<int>(std::find(events.begin(), events.end(), code), events.end());
    }
    // The owner asks for RUN and runs it itself, once; later requests wait.
    // The start asks once its look at the files is back from the storage
    // thread.
    void start_by_hand() {
        owner_->admit = false;
        const int asked = owner_->requests;
        owner_->start();
        ASSERT_TRUE(pump_until([&] { return owner_->requests > asked; }));
        task().task_state_move_on();
    }
    // check_existing_data once its decision is taken (the piece-part file
    // is read on the storage thread first): whether the check was queued.
    bool check_existing_data_decided() {
        if (!owner_->check_existing_data()) return false;
        // Only up to the decision: what it asks for is the test's to run.
        // One message at a time: the check it asks for is admitted by a
        // message posted at once (its look at the files is the decision's).
        for (int i = 0; i < 10000 && task().existing_data_decision_out(); ++i) {
            if (Core_Common::InterfaceMessage::queue()->size() > 0) {
                Core_Common::InterfaceMessage::queue()->dispatch(-1);  // one message
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        EXPECT_FALSE(task().existing_data_decision_out());
        return !task().request_queue().empty() || task().state() != task_state_stop;
    }
    // The source files, as if downloaded before, at the save location.
    void place_files() {
        fs::create_directories(dir_.file("save/content/d"));
        write_bytes(dir_.file("save/content/a.bin"), file_a);
        write_bytes(dir_.file("save/content/d/b.bin"), file_b);
    }
    std::string torrent_;
};

TEST_F(TaskStateTest, ANewTaskRunsAndStops) {
    ASSERT_TRUE(load(torrent_));
    parts_.take();
    new_events();
    start();
    EXPECT_EQ(task_state_run, task().state());
    // Every start reads the torrent again; the files are created.
    EXPECT_EQ((std::vector<int>{event_task_started, event_torrent_load, event_files_created}), new_events());
    EXPECT_TRUE(has_line(L"Did not find any existing file, begin a new download"));
    EXPECT_EQ(std::vector<int>{task_notify_state_action_finished}, owner_->take_notices());
    EXPECT_EQ((call_list{"p2sp clear_run_query_flags", "tracker update_pseudo_trackers", "tracker announce started",
                         "p2sp stop_all_sources forced", "p2sp start", "webseed start_connect", "p2sp torrent_share_query",
                         "p2sp torrent_share_submit", "pool peer_clear_all", "pool start", "pool limits 0 0"}),
              parts_.take());
    EXPECT_EQ(&task(), task_map_find(task().info_hash()));
    EXPECT_TRUE(task().has_run());
    // Files are created under their unfinished names.
    EXPECT_TRUE(save_exists("a.bin.qm!"));
    EXPECT_TRUE(save_exists("d/b.bin.qm!"));

    // The detail file is saved every 300 s while the task runs, written
    // on the storage thread after the task's queued writes.
    EXPECT_FALSE(fs::exists(dir_.file("detail.xml")));
    tick(299000);
    EXPECT_FALSE(fs::exists(dir_.file("detail.xml")));
    tick(1001);
    EXPECT_TRUE(qv_test::wait_until([&] { return fs::exists(dir_.file("detail.xml")); }));
    EXPECT_EQ(300u, task().elapsed_seconds());

    parts_.pool->stats.bytes_sent = 11;
    parts_.pool->stats.bytes_received = 22;
    stop();
    EXPECT_EQ(task_state_stop, task().state());
    EXPECT_EQ(std::vector<int>{event_task_stopped}, new_events());
    EXPECT_EQ((call_list{"p2sp stop", "pool stop", "tracker announce stopped"}), parts_.take());
    EXPECT_EQ(nullptr, task_map_find(task().info_hash()));
    EXPECT_EQ(11u, task().totals().upload_bytes);
    EXPECT_EQ(22u, task().totals().download_bytes);
    EXPECT_EQ(300u, task().totals().run_seconds);
    tick(1000);  // the stopwatch stopped with the run
    EXPECT_EQ(300u, task().elapsed_seconds());

    // The next start adds the run's figures to the totals.
    start();
    EXPECT_EQ(300u, task().totals().total_seconds);
    EXPECT_EQ(0u, task().elapsed_seconds());
}

TEST_F(TaskStateTest, ExistingDataIsCheckedBeforeTheFirstRun) {
    place_files();
    ASSERT_TRUE(load(torrent_));
    new_events();
    start_by_hand();
    EXPECT_EQ(task_state_stop, task().state());
    EXPECT_EQ((std::vector<int>{event_task_started, event_torrent_load, event_hash_check_data_found}), new_events());
    EXPECT_EQ((std::vector<int>{task_state_hash, task_state_stop, task_state_run}), task().request_queue());

    owner_->admit = true;
    pump();
    ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run; }));
    EXPECT_EQ((std::vector<int>{event_hash_check_started, event_torrent_load, event_hash_check_ended,
                                event_task_started, event_torrent_load}),
              new_events());
    ASSERT_EQ(1u, texts(event_hash_check_ended).size());
    EXPECT_NE(std::wstring::npos, texts(event_hash_check_ended)[0].find(L"RECOVERED_BYTE=97.65 KB|DROPPED_BYTE=0 B|"))
        << texts(event_hash_check_ended)[0];
    EXPECT_TRUE(task().piece_manage().is_complete());
    const std::vector<int> notices = owner_->take_notices();
    EXPECT_EQ(1, std::count(notices.begin(), notices.end(), int(task_notify_hash_check_finished)));
    // Complete at the start: told once, and no download-finished handling.
    EXPECT_EQ(1, std::count(notices.begin(), notices.end(), int(task_notify_selection_finished)));
    pump();
    EXPECT_TRUE(texts(event_download_finished).empty());
    EXPECT_TRUE(file_a == save_file("a.bin"));  // the files kept their final names
}

TEST_F(TaskStateTest, TheRequestProtocolWithTheOwner) {
    ASSERT_TRUE(load(torrent_));
    owner_->admit = false;
    owner_->start();
    // Asked once the start's look at the files is back.
    ASSERT_TRUE(pump_until([&] { return owner_->requests > 0; }));
    EXPECT_EQ(1, owner_->requests);
    task().task_state_change_request();
    EXPECT_TRUE(has_line(L"BitTorrent Task task_state_change_request but already requested: [STOP] -> [RUN]"));
    EXPECT_EQ(1, owner_->requests);

    // A second start while one is pending clears the queue and asks again;
    // the owner's second call back then finds nothing to do.
    const int clears = owner_->queue_clears;
    owner_->start();
    EXPECT_EQ(clears + 1, owner_->queue_clears);
    ASSERT_TRUE(pump_until([&] { return owner_->requests > 1; }));
    EXPECT_EQ(2, owner_->requests);
    task().task_state_move_on();
    EXPECT_EQ(task_state_run, task().state());
    owner_->take_notices();
    task().task_state_move_on();
    EXPECT_TRUE(owner_->take_notices().empty());

    // A target equal to the state is consumed silently.
    task().queue_state(task_state_run);
    task().task_state_move_on();
    EXPECT_TRUE(owner_->take_notices().empty());
    EXPECT_TRUE(task().request_queue().empty());
    // A pair outside the table runs nothing but finishes as an action.
    task().queue_state(task_state_hash);
    task().task_state_move_on();
    EXPECT_EQ(task_state_run, task().state());
    EXPECT_EQ(std::vector<int>{task_notify_state_action_finished}, owner_->take_notices());
    EXPECT_TRUE(has_line(L"BitTorrent Task State Action Finished. Current State: [RUN] QUEUED: "));

    // Start while running and stop while stopped change nothing.
    owner_->start();
    EXPECT_TRUE(has_line(L"Task is running, can not run again ... "));
    EXPECT_TRUE(task().request_queue().empty());
    owner_->admit = true;
    stop();
    owner_->stop();
    EXPECT_TRUE(has_line(L"Task is already stopped... "));
    EXPECT_TRUE(task().request_queue().empty());
}

TEST_F(TaskStateTest, ADownloadFinishesOnceWithItsFilesFinal) {
    ASSERT_TRUE(load(torrent_));
    start();
    parts_.take();
    owner_->take_notices();
    new_events();
    deliver_all();
    pump();
    EXPECT_TRUE(file_a == save_file("a.bin"));
    EXPECT_TRUE(file_b == save_file("d/b.bin"));
    EXPECT_FALSE(save_exists("a.bin.qm!"));
    const std::vector<int> events = new_events();
    EXPECT_EQ(1, std::count(events.begin(), events.end(), int(event_download_finished)));
    EXPECT_FALSE(task().finish_date().is_not_a_date_time());
    EXPECT_TRUE(fs::exists(dir_.file("detail.xml")));
    const call_list calls = parts_.take();
    const auto has = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) != calls.end(); };
    EXPECT_TRUE(has("tracker announce completed"));
    EXPECT_TRUE(has("p2sp mirror_query_cancel") && has("p2sp http_share_cancel"));
    EXPECT_TRUE(has("p2sp stop_all_sources soft"));
    std::vector<int> notices = owner_->take_notices();
    notices.erase(std::remove_if(notices.begin(), notices.end(),
                                 [](int n) { return n == task_notify_piece_manager || n == task_notify_file; }),
                  notices.end());
    EXPECT_EQ((std::vector<int>{task_notify_all_pieces_done, task_notify_selection_complete,
                                task_notify_files_in_place}),
              notices);

    // Download time stops with the download; run time goes on.
    const std::uint32_t download_seconds = task().elapsed_download_seconds();
    const auto run_seconds = task().elapsed_seconds();
    tick(5000);
    EXPECT_EQ(download_seconds, task().elapsed_download_seconds());
    EXPECT_EQ(run_seconds + 5, task().elapsed_seconds());

    // Nothing more is posted for the rest of the run.
    task().on_me_have_piece(0, true);
    pump();
    EXPECT_TRUE(texts(event_download_finished).size() == 1);
}

// Faults of other files that come in while a running task's first fault is
// not yet told (the rest of the same work) count into its one report; a
// fault carrying a count of its own adds it.
TEST_F(TaskStateTest, FaultsBeforeTheReportCountIntoIt) {
    ASSERT_TRUE(load(torrent_));
    start();
    ASSERT_EQ(task_state_run, task().state());
    owner_->take_notices();
    new_events();
    const boost::system::error_code error(EROFS, boost::system::system_category());
    disk_fault_t batch = make_disk_fault(L"/save/content/c", error);
    batch.more_files = 10;
    for (const disk_fault_t& fault : {make_disk_fault(L"/save/content/a", error),
                                      make_disk_fault(L"/save/content/b", error),
                                      make_disk_fault(L"/save/content/a", error), batch}) {
        task().on_file_error(fault);
    }
    pump();
    EXPECT_EQ(task_state_stop, task().state());
    ASSERT_EQ(1u, owner_->faults.size());
    EXPECT_EQ(L"/save/content/a", owner_->faults[0].path);
    EXPECT_EQ(disk_fault_read_only, owner_->faults[0].reason);
    EXPECT_EQ(12u, owner_->faults[0].more_files);  // b, c and the 10 behind c
    EXPECT_EQ(1u, texts(event_file_error_stop).size());
}

// A download whose files all complete and none can take its final name
// (another program's folders stand there): every file fails on the storage
// thread, one after the other, and the owner is told once, by the first
// file, with the count of the others; the task stops with the data kept.
TEST_F(TaskStateTest, FilesThatAllFailToFinishAreOneFaultForTheOwner) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back({"f" + std::to_string(i) + ".bin", std::string(7000, static_cast<char>('a' + i))});
    }
    ASSERT_TRUE(load(make_torrent(files)));
    for (const auto& file : files) fs::create_directories(dir_.file("save/content/" + file.first));
    start();
    owner_->take_notices();
    owner_->faults.clear();
    new_events();
    for (std::uint32_t p = 0; p < pieces().piece_count(); ++p) deliver(static_cast<std::int32_t>(p));
    EXPECT_TRUE(pump_until([&] { return !owner_->faults.empty() && task().state() == task_state_stop; }));
    pump();
    ASSERT_EQ(1u, owner_->faults.size());
    EXPECT_EQ(disk_fault_name_taken, owner_->faults[0].reason);
    EXPECT_EQ(dir_.wfile("save/content/f0.bin"), owner_->faults[0].path);
    EXPECT_EQ(5u, owner_->faults[0].more_files);
    EXPECT_EQ(1u, texts(event_file_error_stop).size());
    for (const auto& [name, bytes] : files) EXPECT_TRUE(bytes == save_file(name + ".qm!")) << name;
}

// The storage thread is held right after the last sweep before completion
// (the files all there), a file is removed, and the thread let go: the
// finishing work finds the file gone, and nothing tells of a completion.
// Then a file of another program under a final name: told, never replaced.
TEST_F(TaskStateTest, AFileLostAfterTheLastSweepStopsTheCompletion) {
    struct case_t {
        const char* what;
        bool at_start;  // hurt before the first piece, else after the last sweep
        std::function<void()> hurt;
        disk_fault_reason_enum reason;
    };
    const case_t cases[] = {
        {"removed", false, [&] { fs::remove(dir_.file("save/content/a.bin")); }, disk_fault_file_removed},
        {"cut shorter", false, [&] { fs::resize_file(dir_.file("save/content/d/b.bin"), 10); },
         disk_fault_file_shortened},
        {"final name taken", true,
         [&] {
             fs::create_directories(dir_.file("save/content/d"));
             write_bytes(dir_.file("save/content/d/b.bin"), "another program's");
         },
         disk_fault_name_taken},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_.file("save"));
        fs::remove(dir_.file("detail.xml"));
        make_task();
        ASSERT_TRUE(load(torrent_));
        start();
        parts_.take();
        owner_->take_notices();
        owner_->faults.clear();
        new_events();
        // Every piece delivered; the messages run (and the timer counts)
        // until the completion is posted: the files are all there then.
        if (c.at_start) c.hurt();
        for (std::uint32_t p = 0; p < pieces().piece_count(); ++p) deliver(static_cast<std::int32_t>(p));
        if (c.at_start) {
            // The file that completes cannot take its name: the fault comes
            // before any completion.
            EXPECT_TRUE(pump_until([&] { return !owner_->faults.empty() && task().state() == task_state_stop; }));
        } else {
            // One message at a time: the completion's own message (the last
            // sweep, which hands the finishing to the storage thread) must
            // still be waiting when the thread is held.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!task().completion_posted() && std::chrono::steady_clock::now() < deadline) {
                if (Core_Common::InterfaceMessage::queue()->size() > 0) {
                    Core_Common::InterfaceMessage::queue()->dispatch(-1);  // one message
                } else {
                    tick(PieceManage::timer_interval_ms + 1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            ASSERT_TRUE(task().completion_posted());
            ASSERT_TRUE(texts(event_download_finished).empty());
            // The storage thread is held by work of another layout, so the
            // task's own writes count as settled.
            Storage other(nullptr);
            struct hold_t {
                std::promise<void> release;
                std::future<void> holding;
            };
            const auto hold_thread = [&](hold_t& h) {
                std::shared_future<void> held = h.release.get_future().share();
                auto entered = std::make_shared<std::promise<void>>();
                h.holding = entered->get_future();
                storage_write_request_t hold;
                hold.storage = &other;
                hold.piece = -1;
                hold.file_work = [held, entered] {
                    entered->set_value();
                    held.wait();
                };
                thread_->post_write(std::move(hold));
            };
            // Held with nothing of the task before it: the last sweep's look
            // at the files' lengths is the task's only work queued behind.
            hold_t before_look;
            hold_thread(before_look);
            ASSERT_EQ(before_look.holding.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            const auto look_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!thread_->has_queued_write(&pieces().storage(), -1) &&
                   std::chrono::steady_clock::now() < look_deadline) {
                Core_Common::InterfaceMessage::queue()->dispatch(-1);  // one message
            }
            ASSERT_TRUE(thread_->has_queued_write(&pieces().storage(), -1));
            // Held again behind the look: the finishing its answer hands
            // over waits there.
            hold_t after_look;
            hold_thread(after_look);
            before_look.release.set_value();
            // The last sweep finds every file and hands the finishing over.
            // Messages only: a timer's look asked now would look at the
            // files after the hurt and tell of it before the finishing does.
            const auto finished_events = [&] { return texts(event_download_finished).size(); };
            const auto finish_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (finished_events() != 1 && std::chrono::steady_clock::now() < finish_deadline) {
                run_posted();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(1u, finished_events());
            // Hurt only once the thread is held: a file's own finishing still
            // ahead of the hold would otherwise race the hurt.
            ASSERT_EQ(after_look.holding.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            c.hurt();
            after_look.release.set_value();
            EXPECT_TRUE(pump_until([&] { return !owner_->faults.empty() && task().state() == task_state_stop; }));
            storage_write_request_t done;
            while (thread_->take_completed_write(&other, done)) {
            }
            EXPECT_EQ(1u, texts(event_finish_files_failed).size());
        }
        pump();

        ASSERT_EQ(1u, owner_->faults.size());
        EXPECT_EQ(c.reason, owner_->faults[0].reason);
        EXPECT_TRUE(parts_.take("tracker announce completed").empty());
        const std::vector<int> notices = owner_->take_notices();
        for (const int notice :
             {task_notify_all_pieces_done, task_notify_selection_complete, task_notify_files_in_place}) {
            EXPECT_EQ(notices.end(), std::find(notices.begin(), notices.end(), notice)) << notice;
        }
        task_status_t status;
        task().get_task_status(status);
        EXPECT_LT(status.progress, 1000);
        if (c.reason == disk_fault_name_taken) {
            EXPECT_EQ("another program's", read_bytes(dir_.file("save/content/d/b.bin")));
            EXPECT_TRUE(file_b == read_bytes(dir_.file("save/content/d/b.bin.qm!")));
        }
    }
}

// A finish that failed (another program's file under a final name) is not
// taken for complete by the task made anew from its detail file, as after a
// restart of the program: never 100%, the other file never taken for the
// task's. Each start finishes again and tells the fault while it lasts;
// once the other file is gone the data takes its name.
TEST_F(TaskStateTest, AFailedFinishIsNotCompleteAfterARestart) {
    const std::string foreign = dir_.file("save/content/d/b.bin");
    const auto progress = [&] {
        task_status_t status;
        owner_->get_task_status(status);
        return status.progress;
    };
    // As the program makes its task at a restart: the detail file first,
    // then the save path, which looks at the disk.
    const auto restart = [&] {
        make_task();
        owner_->set_torrent_path(Core_Common::utf8_to_wide(torrent_));
        owner_->set_detail_file_path(dir_.wfile("detail.xml"));
        ASSERT_TRUE(owner_->task_detail_file_load());
        owner_->set_save_path({dir_.wfile("save"), L"content", false});
    };
    const auto start_and_expect_fault = [&] {
        owner_->faults.clear();
        start();
        ASSERT_TRUE(pump_until([&] { return !owner_->faults.empty() && task().state() == task_state_stop; }));
        EXPECT_EQ(disk_fault_name_taken, owner_->faults[0].reason);
        EXPECT_LT(progress(), 1000);
    };
    ASSERT_TRUE(load(torrent_));
    start();
    fs::create_directories(dir_.file("save/content/d"));
    write_bytes(foreign, "another program's");
    for (std::uint32_t p = 0; p < pieces().piece_count(); ++p) deliver(static_cast<std::int32_t>(p));
    ASSERT_TRUE(pump_until([&] { return !owner_->faults.empty() && task().state() == task_state_stop; }));
    EXPECT_TRUE(task().piece_manage().is_complete());
    EXPECT_LT(progress(), 1000);

    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_TRUE(task().piece_manage().is_complete());
    EXPECT_LT(progress(), 1000);
    EXPECT_TRUE(pieces().storage().file(1).is_unfinished());
    ASSERT_NO_FATAL_FAILURE(start_and_expect_fault());
    // Started again in the same run: the same.
    ASSERT_NO_FATAL_FAILURE(start_and_expect_fault());
    EXPECT_EQ("another program's", read_bytes(foreign));
    EXPECT_TRUE(file_b == read_bytes(foreign + ".qm!"));

    fs::remove(foreign);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_LT(progress(), 1000);
    // The data is checked first: the detail file claims every piece of a
    // file still under its unfinished name.
    start();
    ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run && task().request_queue().empty(); }));
    EXPECT_EQ(1000, progress());
    EXPECT_TRUE(file_b == read_bytes(foreign));
    EXPECT_FALSE(fs::exists(foreign + ".qm!"));
    stop();
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(1000, progress());
}

// A detail file that cannot be written at the stop (or at a save while
// stopped) is told like any fault of the disk, and the stop still happens;
// a task that a fault stopped tells only that fault.
TEST_F(TaskStateTest, ADetailFileThatCannotBeSavedIsToldAtEverySave) {
    write_bytes(dir_.file("blocker"), "a file where a folder should be");
    const std::wstring unwritable = dir_.wfile("blocker/detail.xml");
    const auto run = [&] {
        start();
        // After a fault the kept data is checked first.
        return pump_until([&] { return task().state() == task_state_run && task().request_queue().empty(); });
    };
    ASSERT_TRUE(load(torrent_));
    ASSERT_TRUE(run());
    deliver(0);
    settle();
    owner_->set_detail_file_path(unwritable);
    new_events();
    stop();
    EXPECT_EQ(task_state_stop, task().state());
    EXPECT_EQ(0, pieces().prepare_count());
    ASSERT_EQ(1u, owner_->faults.size());
    EXPECT_EQ(unwritable, owner_->faults[0].path);
    EXPECT_EQ(ENOTDIR, owner_->faults[0].error.value());
    EXPECT_EQ((std::vector<int>{event_task_stopped, event_file_error_stop}), new_events());
    EXPECT_TRUE(task().request_queue().empty());

    // A save while stopped, the file still unwritable: the same fault, told
    // once.
    owner_->task_detail_file_save();
    pump();
    EXPECT_EQ(1u, owner_->faults.size());

    // A fault stops the task, and the stop's save fails too: one fault told,
    // the one that stopped the task.
    owner_->set_detail_file_path(dir_.wfile("detail.xml"));
    owner_->faults.clear();
    ASSERT_TRUE(run());
    EXPECT_TRUE(owner_->faults.empty());
    owner_->set_detail_file_path(unwritable);
    // The timer's look at the files finds it gone.
    ASSERT_TRUE(fs::remove(dir_.file("save/content/a.bin.qm!")));
    for (int i = 0; i < 10 && task().state() != task_state_stop; ++i) {
        tick(PieceManage::timer_interval_ms + 1);
        pump();
    }
    ASSERT_EQ(task_state_stop, task().state());
    ASSERT_EQ(1u, owner_->faults.size());
    EXPECT_EQ(disk_fault_file_removed, owner_->faults[0].reason);
    EXPECT_TRUE(has_line(L"disk fault after the stop"));

    // Writable again: nothing told, the file written.
    owner_->faults.clear();
    owner_->set_detail_file_path(dir_.wfile("detail.xml"));
    fs::remove(dir_.file("detail.xml"));
    ASSERT_TRUE(run());
    stop();
    EXPECT_TRUE(owner_->faults.empty());
    EXPECT_TRUE(fs::exists(dir_.file("detail.xml")));
}

TEST_F(TaskStateTest, APartialSelectionFinishesWithoutTheCompletedAnnounce) {
    ASSERT_TRUE(load(torrent_));
    owner_->set_file_priorities({{1, 2, -1}});
    start();
    parts_.take();
    deliver_all();
    pump();
    EXPECT_EQ(1u, texts(event_download_finished).size());
    EXPECT_TRUE(file_a == save_file("a.bin"));
    EXPECT_FALSE(save_exists("d/b.bin"));
    EXPECT_TRUE(parts_.take("tracker announce completed").empty());
}

TEST_F(TaskStateTest, VerifyingAfterTheDownloadRunsACheckBeforeCompletion) {
    context_->verify_after_download = true;
    ASSERT_TRUE(load(torrent_));
    start();
    owner_->take_notices();
    download_to_the_end();
    EXPECT_EQ((std::vector<int>{event_download_finished, event_hash_check_after_download, event_task_stopped,
                                event_hash_check_started, event_torrent_load, event_hash_check_ended,
                                event_task_started, event_torrent_load}),
              events_from(event_download_finished));
    std::vector<int> notices = owner_->take_notices();
    const auto complete = std::find(notices.begin(), notices.end(), int(task_notify_selection_complete));
    const auto checked = std::find(notices.begin(), notices.end(), int(task_notify_hash_check_finished));
    ASSERT_NE(notices.end(), complete);
    EXPECT_LT(checked, complete);
    EXPECT_EQ(task_notify_files_in_place, *(complete + 1));
}

TEST_F(TaskStateTest, AnAnonymousTaskNeitherAnnouncesNorEntersTheTaskMap) {
    ASSERT_TRUE(load(torrent_));
    change_options([&](task_options_t& options) { options.enable_anonymous = true; });
    start();
    EXPECT_EQ(nullptr, task_map_find(task().info_hash()));
    deliver_all();
    pump();
    stop();
    EXPECT_TRUE(parts_.take("tracker announce").empty());
}

TEST_F(TaskStateTest, AStartThatCannotLoadItsTorrentEndsStopped) {
    ASSERT_TRUE(load(torrent_));
    write_bytes(torrent_, "garbage");
    start_by_hand();
    EXPECT_EQ(task_state_stop, task().state());
    EXPECT_EQ(task_error_torrent_decode, task().error_code());
    EXPECT_EQ(std::vector<int>{task_state_stop}, task().request_queue());
    pump();
    EXPECT_EQ(2, owner_->requests);  // the forced STOP is asked for
    task().task_state_move_on();     // and consumed silently
    EXPECT_TRUE(task().request_queue().empty());
}

TEST_F(TaskStateTest, AnUnusableSaveFolderIsAFileErrorThatStops) {
    ASSERT_TRUE(load(torrent_));
    const std::wstring folder = dir_.wfile("p/save");
    owner_->set_save_path({folder, L"content", false});
    start();
    deliver(0);
    settle();
    pump();
    stop();
    // The folder goes away behind the task's back and a plain file takes
    // its parent's place: its files changed, and the folder can never be
    // made.
    fs::remove_all(dir_.file("p"));
    write_bytes(dir_.file("p"), "x");
    new_events();
    start_by_hand();
    EXPECT_EQ(task_state_stop, task().state());
    EXPECT_EQ((std::vector<int>{event_task_started, event_torrent_load, event_save_folder_unusable,
                                event_file_error_stop}),
              new_events());
    ASSERT_EQ(1u, texts(event_save_folder_unusable).size());
    EXPECT_NE(std::wstring::npos, texts(event_save_folder_unusable)[0].find(L"FOLDER_NAME=" + folder + L"|"));
    EXPECT_TRUE(pieces().file_error());
    // The owner is handed the fault (from a message, so that faults of the
    // same work count into it): the user is told and gets the controls back.
    ASSERT_TRUE(pump_until([&] { return !owner_->faults.empty(); }));
    EXPECT_EQ(folder, owner_->faults.back().path);
    EXPECT_EQ(std::vector<int>{task_state_stop}, task().request_queue());
}

// A start whose files cannot be made (the torrent's folder is a link to
// elsewhere) stops with the fault handed to the owner; once the link is
// gone the next start runs.
TEST_F(TaskStateTest, AStartThatCannotOpenItsFilesHandsTheFaultToTheOwner) {
    ASSERT_TRUE(load(torrent_));
    fs::create_directories(dir_.file("save"));
    fs::create_directories(dir_.file("elsewhere"));
    fs::create_directory_symlink(dir_.file("elsewhere"), dir_.file("save/content"));
    owner_->take_notices();
    start();
    EXPECT_EQ(task_state_stop, task().state());
    ASSERT_EQ(1u, owner_->faults.size());
    EXPECT_EQ(disk_fault_link, owner_->faults[0].reason);
    EXPECT_EQ(dir_.wfile("save/content"), owner_->faults[0].path);
    EXPECT_EQ(1u, texts(event_file_error_stop).size());
    EXPECT_TRUE(fs::is_empty(dir_.file("elsewhere")));

    fs::remove(dir_.file("save/content"));
    start();
    EXPECT_EQ(task_state_run, task().state());
    EXPECT_EQ(1u, owner_->faults.size());
    stop();
}

// A link under a data file's final name, the start's files opened on the
// storage thread: the link is not followed, its fault reaches the owner and
// the task stops. The start waits for the opening: the task never runs, and
// the owner hears the fault before the start's action is over, as when the
// files are opened within the start.
TEST_F(TaskStateTest, ADataFileThatIsALinkAtTheStartIsALinkFaultThatStops) {
    ASSERT_TRUE(load(torrent_));
    fs::create_directories(dir_.file("save/content"));
    write_bytes(dir_.file("elsewhere.bin"), "not the download's");
    fs::create_symlink(dir_.file("elsewhere.bin"), dir_.file("save/content/a.bin"));
    owner_->admit_at_once = true;
    owner_->take_notices();
    start();
    ASSERT_TRUE(pump_until([&] { return !owner_->faults.empty(); }));
    EXPECT_EQ(task_state_stop, task().state());
    EXPECT_EQ(disk_fault_link, owner_->faults[0].reason);
    EXPECT_EQ(std::vector{task_state_stop}, owner_->states_at_faults);
    EXPECT_EQ(std::vector{task_state_stop}, owner_->states_at_start_ends) << "the start is told over, failed";
    // The link is a change on disk: the data is checked first; then the
    // start's action ends after its fault, with no run between.
    const std::vector<int> notices = owner_->take_notices();
    const std::vector<int> after_check(std::find(notices.begin(), notices.end(), task_notify_hash_check_finished),
                                       notices.end());
    EXPECT_EQ((std::vector<int>{task_notify_hash_check_finished, task_notify_state_action_finished,
                                task_notify_file_error, task_notify_state_action_finished}),
              after_check);
    EXPECT_EQ(read_bytes(dir_.file("elsewhere.bin")), "not the download's");
}

// A stop asked for while the start's files are being opened on the storage
// thread is not lost: the start ends, and the stop follows it.
TEST_F(TaskStateTest, AStopWhileTheStartsFilesAreOpenedFollowsTheStart) {
    ASSERT_TRUE(load(torrent_));
    bool stopped_while_opening = false;
    start_and_ask_while_the_files_open([&] { owner_->stop(); }, stopped_while_opening);
    ASSERT_TRUE(pump_until([&] {
        return !task().starting_files() && !task().stopping() && task().request_queue().empty() &&
               !events_from(event_task_stopped).empty();
    }));
    EXPECT_TRUE(stopped_while_opening);
    EXPECT_EQ(task_state_stop, task().state());
    EXPECT_FALSE(events_from(event_task_started).empty());
    EXPECT_TRUE(owner_->faults.empty());
    EXPECT_EQ(std::vector{task_state_run}, owner_->states_at_start_ends) << "told before the stop runs";
}

// A start asked for after that stop keeps the start under way: the task
// runs, and the stop is off.
TEST_F(TaskStateTest, AStopAndAStartWhileTheStartsFilesAreOpenedLeaveTheTaskRunning) {
    ASSERT_TRUE(load(torrent_));
    bool asked_while_opening = false;
    start_and_ask_while_the_files_open(
        [&] {
            owner_->stop();
            owner_->start();
        },
        asked_while_opening);
    ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run; }));
    pump();
    EXPECT_TRUE(asked_while_opening);
    EXPECT_EQ(task_state_run, task().state());
    EXPECT_TRUE(task().request_queue().empty());
    EXPECT_TRUE(events_from(event_task_stopped).empty());
    EXPECT_EQ(std::vector{task_state_run}, owner_->states_at_start_ends);
}

TEST_F(TaskStateTest, TheOwnerMayMoveTheFinishedFilesBeforeTheyAreFinal) {
    ASSERT_TRUE(load(torrent_));
    const std::wstring target = dir_.wfile("moved");
    fs::create_directories(dir_.file("moved"));
    owner_->on_selection_complete = [&] { task().set_move_target(Core_Common::path_t(target)); };
    start();
    download_to_the_end();
    EXPECT_EQ((std::vector<int>{event_download_finished, event_task_stopped, event_move_started, event_move_succeeded,
                                event_task_started, event_torrent_load}),
              events_from(event_download_finished));
    EXPECT_EQ(target, task().save_folder());
    EXPECT_TRUE(file_a == read_bytes(dir_.file("moved/content/a.bin")));
    EXPECT_FALSE(fs::exists(dir_.file("save/content")));
    // Running again from the new place: seeding the files there.
    EXPECT_TRUE(task().piece_manage().is_complete());
}

TEST_F(TaskStateTest, AMoveThatFailsLeavesTheFilesAndRunsOn) {
    ASSERT_TRUE(load(torrent_));
    // The target already holds a folder of the download's name.
    fs::create_directories(dir_.file("moved/content"));
    owner_->on_selection_complete = [&] { task().set_move_target(Core_Common::path_t(dir_.wfile("moved"))); };
    start();
    download_to_the_end();
    ASSERT_EQ(1u, texts(event_move_failed).size());
    EXPECT_EQ(std::wstring::npos, texts(event_move_failed)[0].find(L"ERROR_MSG=|"));  // the reason is given
    EXPECT_EQ(dir_.wfile("save"), task().save_folder());
    EXPECT_TRUE(file_a == save_file("a.bin"));
    EXPECT_TRUE(task().piece_manage().is_complete());
}

TEST_F(TaskStateTest, ChangedFilesOrANewLocationAreCheckedBeforeTheNextRun) {
    ASSERT_TRUE(load(torrent_));
    start();
    deliver(0);
    settle();
    stop();
    // A file of the task changed while it was stopped.
    const fs::path a = dir_.file("save/content/a.bin.qm!");
    fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(10));
    new_events();
    start_by_hand();
    EXPECT_EQ((std::vector<int>{event_task_started, event_torrent_load, event_hash_check_files_changed}), new_events());
    EXPECT_EQ((std::vector<int>{task_state_hash, task_state_stop, task_state_run}), task().request_queue());

    // The check runs through and the task stops: the next start would take
    // the data as it is. The location changed: checked all the same.
    task().clear_request_queue();
    owner_->admit = true;
    ASSERT_TRUE(check_existing_data_decided());
    ASSERT_TRUE(pump_until([&] { return task().state() == task_state_stop && task().request_queue().empty(); }));
    ASSERT_TRUE(task().skip_existing_file_check());
    owner_->set_save_path({dir_.wfile("save"), L"renamed", false});
    new_events();
    start_by_hand();
    EXPECT_EQ((std::vector<int>{event_task_started, event_torrent_load, event_hash_check_location_changed}),
              new_events());
    EXPECT_EQ(task_state_stop, task().state());
}

// Data a run left without saving its state (killed, crashed) is checked
// before anybody starts the task, so that it shows at once; the start then
// trusts the check, also when it comes while the check runs.
TEST_F(TaskStateTest, KeptDataIsCheckedBeforeTheStartWhichTrustsTheCheck) {
    ASSERT_TRUE(load(torrent_));
    // Nothing on disk: nothing to check.
    EXPECT_FALSE(check_existing_data_decided());
    EXPECT_TRUE(task().request_queue().empty());

    place_files();
    new_events();
    owner_->admit = false;
    ASSERT_TRUE(check_existing_data_decided());
    EXPECT_EQ((std::vector<int>{event_torrent_load, event_hash_check_data_found}), new_events());
    EXPECT_EQ((std::vector<int>{task_state_hash, task_state_stop}), task().request_queue());
    EXPECT_FALSE(check_existing_data_decided());  // already asked for
    task().task_state_move_on();
    EXPECT_EQ(task_state_hash, task().state());
    // The start while it checks runs the task once the check is over.
    owner_->start();
    EXPECT_EQ((std::vector<int>{task_state_stop, task_state_run}), task().request_queue());
    owner_->admit = true;
    ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run; }));
    EXPECT_EQ((std::vector<int>{event_hash_check_started, event_torrent_load, event_hash_check_ended,
                                event_task_started, event_torrent_load}),
              new_events());
    EXPECT_TRUE(task().piece_manage().is_complete());
    stop();

    // Checked alone, then started: no second check.
    make_task();
    ASSERT_TRUE(load(torrent_));
    new_events();
    ASSERT_TRUE(check_existing_data_decided());
    ASSERT_TRUE(pump_until([&] { return task().state() == task_state_stop && task().request_queue().empty(); }));
    EXPECT_EQ((std::vector<int>{event_torrent_load, event_hash_check_data_found, event_hash_check_started,
                                event_torrent_load, event_hash_check_ended}),
              new_events());
    EXPECT_TRUE(task().piece_manage().is_complete());
    EXPECT_TRUE(fs::exists(dir_.file("detail.xml")));
    start();
    EXPECT_EQ(task_state_run, task().state());
    EXPECT_EQ((std::vector<int>{event_task_started, event_torrent_load}), new_events());
    stop();
    // Stopped as recorded: nothing to check.
    EXPECT_FALSE(check_existing_data_decided());
}

// A check that did not reach the last piece (the program closed meanwhile)
// leaves the check due, also for the task re-created from its detail file.
TEST_F(TaskStateTest, AnUnfinishedCheckIsDoneAgainBeforeTheNextRun) {
    place_files();
    ASSERT_TRUE(load(torrent_));
    owner_->admit = false;
    ASSERT_TRUE(check_existing_data_decided());
    {
        // The check waits at b's file while the test holds its lock.
        auto hold = pieces().storage().file(1).hold();
        task().task_state_move_on();
        ASSERT_EQ(task_state_hash, task().state());
        // Admitted after its look came back, it looks again first.
        ASSERT_TRUE(pump_until([&] { return task().piece_manage().hash_running(); }));
        task().piece_manage().cancel_hash_check();
    }
    owner_->admit = true;
    ASSERT_TRUE(pump_until([&] { return task().state() == task_state_stop && task().request_queue().empty(); }));
    EXPECT_FALSE(task().piece_manage().is_complete());
    EXPECT_FALSE(task().skip_existing_file_check());

    make_task();
    ASSERT_TRUE(load(torrent_));
    ASSERT_TRUE(owner_->task_detail_file_load());
    new_events();
    ASSERT_TRUE(check_existing_data_decided());
    EXPECT_EQ((std::vector<int>{event_torrent_load, event_hash_check_location_changed}), new_events());
    ASSERT_TRUE(pump_until([&] { return task().state() == task_state_stop && task().request_queue().empty(); }));
    EXPECT_TRUE(task().piece_manage().is_complete());
}

TEST_F(TaskStateTest, AvailabilityIsRecomputedAtMostOncePerSecond) {
    ASSERT_TRUE(load(torrent_));
    start();
    EXPECT_EQ(0, task().availability_percent());
    for (std::int32_t p = 0; p < 4; ++p) pieces().availability_inc(p);
    EXPECT_EQ(0, task().availability_percent());
    clock_.advance(999);
    EXPECT_EQ(0, task().availability_percent());
    clock_.advance(2);
    EXPECT_EQ(100, task().availability_percent());
}

}  // namespace
}  // namespace qv_test
