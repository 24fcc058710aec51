// The stop of a running task hands what its files still need (the queued
// writes, the checks of pieces still waiting for a verdict, the closing of
// the files) to the storage thread and returns; the task stays in its
// stopping step, asks nothing of its owner and starts nothing, until the
// storage thread's message says the files are done. Then the stop completes
// as a stop whose writes had all been done before: the same detail file,
// the same data, a restart that finds everything where the stop left it.
// The storage thread is held (StorageGate) so that the stop begins with its
// work still queued. Real files of a real torrent in a temporary folder.
#include "core/bittorrent/base/task_event_log.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/common/owner_thread_waits.h"
#include "core/common/xml_node.h"
#include "tests/core/bittorrent/hashed_torrent.h"
#include "tests/core/bittorrent/storage_gate.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"
#include "tests/support/file_contents.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace qv_test {
namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;

// A case run with the piece cache off (0) and on.
struct cache_case_t {
    const char* name;
    std::int32_t cache_min_mib;
};

class TaskStopTest : public BitTorrentTaskTest {
protected:
    // Two files over seven 32 KiB pieces.
    void SetUp() override {
        BitTorrentTaskTest::SetUp();
        torrent_ = make_torrent({{"a.bin", random_content(150000)}, {"d/b.bin", random_content(70000)}});
    }
    // A fresh task over the torrent, saving under save-<name> with its
    // detail file <name>.xml; with `restart`, the program started again:
    // the task reads its detail file.
    void open_task(const std::string& name, bool restart = false) {
        make_task();
        owner_->set_torrent_path(Core_Common::utf8_to_wide(torrent_));
        owner_->set_detail_file_path(dir_.wfile(name + ".xml"));
        owner_->set_save_path({dir_.wfile("save-" + name), L"content", false});
        if (restart) {
            ASSERT_TRUE(owner_->task_detail_file_load());
        } else {
            ASSERT_TRUE(owner_->load_torrent());
        }
    }
    // Every piece but the last (the download stays unfinished, its files
    // under their unfinished names).
    void deliver_all_but_last() {
        for (std::uint32_t p = 0; p + 1 < pieces().piece_count(); ++p) deliver(static_cast<std::int32_t>(p));
    }
    // What the detail file keeps of the pieces and the files: the
    // BitFieldStatus element whole, and of each file entry everything but
    // its stamps (the times of the writes).
    std::string kept_state(const std::string& name) {
        Core_Common::xml_node_t root;
        EXPECT_TRUE(root.load_file(dir_.wfile(name + ".xml")));
        std::string out;
        if (const Core_Common::xml_node_t* status = root.find_child_const(L"BitFieldStatus")) {
            status->to_string(out, false);
        }
        if (Core_Common::xml_node_t* list = root.find_child(L"FileList")) {
            for (Core_Common::xml_node_t* entry : list->children) {
                auto& a = entry->attributes;
                a.erase(std::remove_if(a.begin(), a.end(),
                                       [](const auto& attribute) { return attribute.first.rfind("LastWrite", 0) == 0; }),
                        a.end());
            }
            std::string files;
            list->to_string(files, false);
            out += files;
        }
        return out;
    }
    std::size_t count_notices(int code) {
        return static_cast<std::size_t>(std::count(owner_->notices.begin(), owner_->notices.end(), code));
    }
    std::string torrent_;
};

// Stopped with every block still queued as a write (the cache off: every
// piece also waits for its check) or with the pieces' final writes queued
// (the cache on: checked on the worker where they lie in memory, their
// verdicts taken, counted once written), the task stays
// running and asks nothing until the storage thread is done; the window's
// thread waits for nothing meanwhile, nor for the detail file at the end.
// The detail file then holds what a stop after settled writes holds, the
// data is in the files, and a new task over them (the program started
// again) runs without checking anything.
TEST_F(TaskStopTest, AStopWithWorkStillQueuedSavesWhatASettledStopSaves) {
    const cache_case_t cases[] = {{"cache-off", 0}, {"cache-on", 6}};
    for (const cache_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        context_->disk.cache_min_mib = c.cache_min_mib;
        const std::string settled = std::string(c.name) + "-settled";
        open_task(settled);
        start();
        deliver_all_but_last();
        settle();
        stop();
        ASSERT_EQ(task_state_stop, task().state());

        open_task(c.name);
        start();
        ASSERT_EQ(task_state_run, task().state());
        owner_->notices.clear();
        StorageGate gate(*thread_);
        deliver_all_but_last();
        take_verdicts();
        EXPECT_FALSE(task().piece_manage().writes_settled());
        const std::uint64_t before = Core_Common::owner_blocking_calls();
        owner_->stop();
        run_posted();
        EXPECT_TRUE(task().stopping());
        EXPECT_EQ(task_state_run, task().state());
        EXPECT_EQ(0u, count_notices(task_notify_state_action_finished));
        EXPECT_FALSE(fs::exists(dir_.file(std::string(c.name) + ".xml")));
        const char* last = Core_Common::last_owner_blocking_call();
        EXPECT_EQ(before, Core_Common::owner_blocking_calls()) << (last ? last : "");
        gate.release();
        ASSERT_TRUE(pump_until([&] { return !task().stopping(); }));
        // The detail file is written on the storage thread too.
        last = Core_Common::last_owner_blocking_call();
        EXPECT_EQ(before, Core_Common::owner_blocking_calls()) << (last ? last : "");
        EXPECT_TRUE(fs::exists(dir_.file(std::string(c.name) + ".xml")));
        EXPECT_EQ(task_state_stop, task().state());
        EXPECT_EQ(1u, count_notices(task_notify_state_action_finished));
        EXPECT_EQ(0, pieces().prepare_count());
        EXPECT_EQ(0u, pieces().worker_checks());
        EXPECT_EQ(1u, pieces().missing_count());
        EXPECT_EQ(kept_state(settled), kept_state(c.name));

        open_task(c.name, true);
        new_events();
        start();
        ASSERT_EQ(task_state_run, task().state());
        const std::vector<int> events = new_events();
        EXPECT_EQ(events.end(), std::find(events.begin(), events.end(), event_hash_check_files_changed));
        EXPECT_EQ(events.end(), std::find(events.begin(), events.end(), event_hash_check_data_found));
        EXPECT_EQ(1u, pieces().missing_count());
        const std::string bytes = stream();
        std::string written;
        for (std::size_t i = 0; i < pieces().storage().file_count(); ++i) {
            written += read_bytes(Core_Common::wide_to_utf8(pieces().storage().file(i).disk_path()));
        }
        const std::uint64_t kept = pieces().piece_offset(static_cast<std::int32_t>(pieces().piece_count() - 1));
        EXPECT_TRUE(written.substr(0, kept) == bytes.substr(0, kept));
        stop();
    }
}

// A start asked for while the task stops waits for the stop to complete and
// then runs as any start does; a stop asked for after it calls it off.
TEST_F(TaskStopTest, AStartAskedForWhileStoppingRunsOnceTheStopIsComplete) {
    struct case_t {
        const char* name;
        bool stop_again;
        task_run_state_enum after;
    };
    const case_t cases[] = {{"start", false, task_state_run}, {"start-then-stop", true, task_state_stop}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        open_task(c.name);
        start();
        ASSERT_EQ(task_state_run, task().state());
        new_events();
        owner_->notices.clear();
        StorageGate gate(*thread_);
        deliver_all_but_last();
        owner_->stop();
        run_posted();
        ASSERT_TRUE(task().stopping());
        owner_->start();
        if (c.stop_again) owner_->stop();
        run_posted();
        EXPECT_TRUE(task().stopping());
        EXPECT_EQ(std::vector<int>{event_task_stopped}, new_events());
        gate.release();
        ASSERT_TRUE(pump_until([&] { return !task().stopping(); }));
        pump();
        EXPECT_EQ(c.after, task().state());
        const std::vector<int> events = new_events();
        EXPECT_EQ(c.after == task_state_run, std::find(events.begin(), events.end(), event_task_started) != events.end());
        // The stop's end is told before the start's.
        EXPECT_EQ(c.after == task_state_run ? 2u : 1u, count_notices(task_notify_state_action_finished));
        EXPECT_EQ(1u, pieces().missing_count());
        if (task().state() != task_state_stop) stop();
    }
}

// A seeding task's stop, the cache off and on: its files (complete, under
// their final names) are closed on the storage thread and its detail file
// written there; the window's thread makes no disk call and waits for
// nothing from the stop's start to its end, and the detail file then says
// every piece is there.
TEST_F(TaskStopTest, ASeedingTasksStopNeverWaitsOnTheWindowsThread) {
    const cache_case_t cases[] = {{"seed-cache-off", 0}, {"seed-cache-on", 6}};
    for (const cache_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        context_->disk.cache_min_mib = c.cache_min_mib;
        open_task(c.name);
        start();
        ASSERT_EQ(task_state_run, task().state());
        deliver_all();
        ASSERT_TRUE(pump_until([&] { return task().piece_manage().files_in_place(); }));
        ASSERT_EQ(0u, pieces().missing_count());
        owner_->notices.clear();
        const std::uint64_t before = Core_Common::owner_blocking_calls();
        owner_->stop();
        ASSERT_TRUE(pump_until([&] { return !task().stopping() && task().state() == task_state_stop; }));
        const char* last = Core_Common::last_owner_blocking_call();
        EXPECT_EQ(before, Core_Common::owner_blocking_calls()) << (last ? last : "");
        EXPECT_EQ(1u, count_notices(task_notify_state_action_finished));
        for (std::size_t i = 0; i < pieces().storage().file_count(); ++i) {
            EXPECT_FALSE(pieces().storage().file(i).is_open());
        }

        open_task(c.name, true);
        EXPECT_EQ(0u, pieces().missing_count());
    }
}

}  // namespace
}  // namespace qv_test
