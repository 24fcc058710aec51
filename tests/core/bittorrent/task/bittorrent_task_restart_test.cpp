// Starting again a stopped task of many files: the look at every file (the
// unfinished-suffix decisions with their tidying, what lies on disk for the
// check of the kept data) is disk work of the storage thread, and the start
// follows once it is back, deciding exactly as a look on the GUI thread
// would. Real files of a real torrent in a temporary folder.
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/storage/storage.h"
#include "core/common/owner_thread_waits.h"
#include "tests/core/bittorrent/storage_gate.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace qv_test {
namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;

// More than one batch of files opened at once.
constexpr int restart_file_count = 3 * static_cast<int>(Storage::open_batch_size);

class TaskRestartTest : public BitTorrentTaskTest {
protected:
    // The torrent's files in folders of 50, of sizes that do not line up
    // with the pieces; the first half of the pieces downloaded, then the
    // task stopped. Saved as save/<name>.
    void download_half(const std::wstring& name = L"content", int count = restart_file_count) {
        file_count_ = count;
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < count; ++i) {
            files.push_back({"d" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".bin",
                             std::string(700 + (i % 7) * 301, static_cast<char>('a' + i % 26))});
        }
        ASSERT_TRUE(load(make_torrent(files), name));
        start();
        ASSERT_EQ(task_state_run, task().state());
        for (std::uint32_t p = 0; p < pieces().piece_count() / 2; ++p) deliver(static_cast<std::int32_t>(p));
        settle();
        stop();
        ASSERT_EQ(task_state_stop, task().state());
        missing_ = pieces().missing_count();
        ASSERT_GT(missing_, 0u);
        ASSERT_LT(missing_, pieces().piece_count());
    }
    CFileEntry& entry(int index) { return pieces().storage().file(static_cast<std::size_t>(index)); }
    // The first file still under its unfinished name, and the first whole one.
    int first_unfinished() {
        for (int i = 0; i < file_count_; ++i) {
            if (entry(i).is_unfinished() && entry(i).bytes_present() > 0) return i;
        }
        return -1;
    }
    int first_complete() {
        for (int i = 0; i < file_count_; ++i) {
            if (!entry(i).is_unfinished() && entry(i).bytes_present() == entry(i).size()) return i;
        }
        return -1;
    }
    // Every entry's suffix decision is the one a look made now would make.
    void expect_decisions_as_on_disk() {
        for (int i = 0; i < file_count_; ++i) {
            EXPECT_EQ(settle_unfinished_suffix(entry(i).save_folder(), entry(i).full_path(), entry(i).size(),
                                               entry(i).is_unfinished()),
                      entry(i).is_unfinished())
                << i;
        }
    }
    // Runs the messages the GUI thread has now, without waiting for the
    // storage thread.
    void dispatch_messages() {
        for (int i = 0; i < 100 && Core_Common::InterfaceMessage::queue()->size() > 0; ++i) {
            Core_Common::InterfaceMessage::queue()->dispatch();
        }
    }

    std::uint32_t missing_ = 0;  // the pieces still missing at the stop
    int file_count_ = restart_file_count;
};

// The GUI thread only hands the look over: with the storage thread held, the
// task is still stopped, its owner not yet asked, and an empty leftover
// under a final name that the suffix decision removes is still there. Once
// the look is back the task runs on its kept pieces, without a check, every
// file under the name a look on disk gives.
TEST_F(TaskRestartTest, TheFilesAreLookedAtOnTheStorageThreadBeforeTheStart) {
    ASSERT_NO_FATAL_FAILURE(download_half());
    const int unfinished = first_unfinished();
    ASSERT_GE(unfinished, 0);
    const std::string leftover = Core_Common::wide_to_utf8(entry(unfinished).full_path());
    write_bytes(leftover, "");
    new_events();
    const int requests = owner_->requests;
    {
        StorageGate gate(*thread_);
        owner_->start();
        dispatch_messages();
        EXPECT_EQ(task_state_stop, task().state());
        EXPECT_EQ(requests, owner_->requests);
        EXPECT_TRUE(thread_->has_queued_write(&pieces().storage(), -1));
        EXPECT_TRUE(fs::exists(leftover));
        EXPECT_TRUE(new_events().empty());
    }
    ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run; }));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(entry(unfinished).is_unfinished());
    expect_decisions_as_on_disk();
    EXPECT_EQ((std::vector<int>{event_task_started, event_torrent_load}), new_events());
    EXPECT_TRUE(task().request_queue().empty());
    EXPECT_EQ(missing_, pieces().missing_count());
}

// What the look finds decides as a look on the GUI thread did: a file
// changed or removed while the task was stopped has the kept data checked
// before the task runs.
TEST_F(TaskRestartTest, WhatTheLookFindsDecidesTheCheckOfTheKeptData) {
    struct case_t {
        const char* name;
        bool remove;  // else the file's time changes
    };
    for (const case_t c : {case_t{"changed", false}, case_t{"removed", true}}) {
        SCOPED_TRACE(c.name);
        make_task();
        ASSERT_NO_FATAL_FAILURE(download_half(Core_Common::utf8_to_wide(c.name)));
        const int complete = first_complete();
        ASSERT_GE(complete, 0);
        const fs::path path = Core_Common::wide_to_utf8(entry(complete).disk_path());
        if (c.remove) {
            ASSERT_TRUE(fs::remove(path));
        } else {
            fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(10));
        }
        new_events();
        owner_->admit = false;
        owner_->start();
        ASSERT_TRUE(pump_until([&] { return owner_->requests > 0 && !task().request_queue().empty(); }));
        task().task_state_move_on();
        EXPECT_EQ((std::vector<int>{event_task_started, event_torrent_load, event_hash_check_files_changed}),
                  new_events());
        EXPECT_EQ((std::vector<int>{task_state_hash, task_state_stop, task_state_run}), task().request_queue());
        EXPECT_EQ(task_state_stop, task().state());
        expect_decisions_as_on_disk();
        task().clear_request_queue();
        owner_->admit = true;
        pump();
    }
}

// Admitted at once, as the task pool admits it, the start takes the look's
// findings: a file whose time changed while the task was stopped has the
// kept data checked before the task runs, and the check keeps the pieces
// whose data is still there.
TEST_F(TaskRestartTest, AFileChangedWhileStoppedIsCheckedWhenTheStartTakesTheLook) {
    ASSERT_NO_FATAL_FAILURE(download_half());
    const int complete = first_complete();
    ASSERT_GE(complete, 0);
    const fs::path path = Core_Common::wide_to_utf8(entry(complete).disk_path());
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(10));
    new_events();
    owner_->admit_at_once = true;
    owner_->start();
    ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run && task().request_queue().empty(); }));
    const std::vector<int> events = new_events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ((std::vector<int>{event_task_started, event_torrent_load, event_hash_check_files_changed}),
              std::vector<int>(events.begin(), events.begin() + 3));
    EXPECT_NE(events.end(), std::find(events.begin(), events.end(), event_hash_check_ended));
    EXPECT_EQ(missing_, pieces().missing_count());
    expect_decisions_as_on_disk();
}

// A stop while the look is out calls the start off without waiting for the
// look (no blocking call on the GUI thread): the look's late answer starts
// nothing. A start asked for again meanwhile hands over a look of its own
// and runs on that one's answer alone.
TEST_F(TaskRestartTest, AStopWhileTheFilesAreLookedAtCallsTheStartOff) {
    ASSERT_NO_FATAL_FAILURE(download_half());
    new_events();
    const int requests = owner_->requests;
    {
        StorageGate gate(*thread_);
        owner_->start();
        dispatch_messages();
        ASSERT_TRUE(thread_->has_queued_write(&pieces().storage(), -1));
        const std::uint64_t before = Core_Common::owner_blocking_calls();
        owner_->stop();
        const char* last = Core_Common::last_owner_blocking_call();
        EXPECT_EQ(before, Core_Common::owner_blocking_calls()) << (last ? last : "");
        EXPECT_TRUE(thread_->has_queued_write(&pieces().storage(), -1));
    }
    EXPECT_TRUE(pump_until([&] {
        return !thread_->has_queued_write(&pieces().storage(), -1) && !thread_->has_completed_write(&pieces().storage());
    }));
    EXPECT_EQ(task_state_stop, task().state());
    EXPECT_EQ(requests, owner_->requests);
    EXPECT_TRUE(new_events().empty());

    {
        StorageGate gate(*thread_);
        owner_->start();
        dispatch_messages();
        owner_->stop();
        owner_->start();
        dispatch_messages();
        EXPECT_EQ(requests, owner_->requests);
    }
    ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run; }));
    EXPECT_EQ(requests + 1, owner_->requests);
    EXPECT_EQ((std::vector<int>{event_task_started, event_torrent_load}), new_events());
    EXPECT_EQ(missing_, pieces().missing_count());
}

// The whole start of a task of thousands of files, from the owner's start
// (admitted at once, as the task pool admits it) until its files are open,
// waits on the disk nowhere on the GUI thread but for the piece-part file:
// the look at every file, reading the .torrent again, finishing the complete
// files and opening the first batch are disk work of the storage thread. The task runs on its kept pieces as before, every
// file under the name the disk gives, and the first batch is open.
TEST_F(TaskRestartTest, AStartOfThousandsOfFilesMakesNoBlockingCallOnTheGuiThread) {
    constexpr int count = 2000;
    ASSERT_NO_FATAL_FAILURE(download_half(L"content", count));
    new_events();
    owner_->admit_at_once = true;
    const std::uint64_t before = Core_Common::owner_blocking_calls();
    owner_->start();
    ASSERT_TRUE(pump_until([&] {
        return task().state() == task_state_run && !thread_->has_queued_write(&pieces().storage(), -1);
    }));
    // What is left is the look at the piece-part file, whose boundary
    // pieces the start takes: one, whatever the number of files.
    const char* last = Core_Common::last_owner_blocking_call();
    EXPECT_GE(before + 1, Core_Common::owner_blocking_calls()) << (last ? last : "");
    EXPECT_EQ((std::vector<int>{event_task_started, event_torrent_load}), new_events());
    EXPECT_TRUE(task().request_queue().empty());
    EXPECT_EQ(missing_, pieces().missing_count());
    EXPECT_TRUE(entry(0).is_open());
    EXPECT_FALSE(entry(count - 1).is_open());
    expect_decisions_as_on_disk();
}

}  // namespace
}  // namespace qv_test
