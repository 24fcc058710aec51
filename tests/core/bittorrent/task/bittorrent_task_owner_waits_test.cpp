// The window's thread never waits for the storage thread while a task
// downloads, has a file skipped, stops, has a file chosen again while
// stopped, starts again and finishes: what has to wait for the task's
// writes is handed to the storage thread and goes on when its message comes
// back. Counted through Core_Common::owner_blocking_calls over the ticks of a
// real task with a running storage thread, real files of a real torrent; the
// storage thread is held (StorageGate) where a wait would otherwise have
// been met: a wait there lasts until the gate gives up and is counted.
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/common/owner_thread_waits.h"
#include "tests/core/bittorrent/storage_gate.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"
#include "tests/support/file_contents.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qv_test {
namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;

// The count since construction, and what was counted last.
class BlockingCalls {
public:
    BlockingCalls()
        : from_(Core_Common::owner_blocking_calls()), looks_(path_looks()), waits_(thread_waits()) {}
    // Every call but a look at a path: the periodic look at the files'
    // lengths (a file cut or removed under the download) still stats them
    // on this thread.
    std::uint64_t counted() const { return Core_Common::owner_blocking_calls() - from_ - (path_looks() - looks_); }
    // Waits for another thread: the storage thread's writes or reads, the
    // check worker.
    std::uint64_t waits() const { return thread_waits() - waits_; }
    std::string last() const {
        const char* label = Core_Common::last_owner_blocking_call();
        return counted() != 0 && label ? label : "none";
    }

private:
    static std::uint64_t path_looks() { return Core_Common::owner_blocking_calls("stat"); }
    static std::uint64_t thread_waits() {
        return Core_Common::owner_blocking_calls("StorageThread::wait_for_writes") +
               Core_Common::owner_blocking_calls("StorageThread::cancel_reads") +
               Core_Common::owner_blocking_calls("PieceCheckWorker::cancel");
    }
    std::uint64_t from_;
    std::uint64_t looks_;
    std::uint64_t waits_;
};

using TaskOwnerWaitsTest = BitTorrentTaskTest;

// Long enough for the storage thread never to be let go before the test
// releases it (so a wait is met), short enough to end a wait that was.
constexpr std::chrono::milliseconds held_at_most{3000};

TEST_F(TaskOwnerWaitsTest, DownloadSkipStopChoiceWhileStoppedRestartAndFinishNeverWaitOnTheWindowThread) {
    // Three files over 32 KiB pieces, the first two ending on a piece's end.
    const std::string torrent = make_torrent(
        {{"a.bin", random_content(3 * 32768)}, {"b.bin", random_content(2 * 32768)}, {"c.bin", random_content(70000)}});
    ASSERT_TRUE(load(torrent));
    start();
    ASSERT_EQ(task_state_run, task().state());
    const std::uint32_t count = pieces().piece_count();
    ASSERT_EQ(8u, count);

    {
        SCOPED_TRACE("download, then b.bin skipped with its first piece's writes still queued");
        const BlockingCalls calls;
        StorageGate gate(*thread_, held_at_most);
        for (std::int32_t p : {0, 1, 2, 3}) deliver(p);
        take_verdicts();
        EXPECT_TRUE(thread_->has_queued_write(&pieces().storage(), 3));
        owner_->set_file_priorities({{1, 2, -1}});
        run_posted();
        // The skip follows the writes of the data it would leave behind.
        EXPECT_EQ(0, pieces().storage().file(1).priority());
        EXPECT_TRUE(pieces().has_piece(4));
        gate.release();
        ASSERT_TRUE(pump_until([&] { return pieces().storage().file(1).priority() == -1; }));
        EXPECT_FALSE(pieces().has_piece(4));
        deliver(5);
        settle();
        EXPECT_EQ(0u, calls.counted()) << calls.last();
    }
    {
        SCOPED_TRACE("stop");
        const BlockingCalls calls;
        stop();
        ASSERT_TRUE(pump_until([&] { return task().state() == task_state_stop && !owner_->stopping(); }));
        EXPECT_EQ(0u, calls.counted()) << calls.last();
    }
    {
        SCOPED_TRACE("b.bin chosen again while stopped, the start asked for before its files are closed");
        const BlockingCalls calls;
        StorageGate gate(*thread_, held_at_most);
        // The stopped task opens its files for the change (counted: opens
        // on this thread) and leaves their closing to the storage thread.
        owner_->set_file_priorities({{1, 2, 0}});
        EXPECT_EQ(0, pieces().storage().file(1).priority());
        EXPECT_TRUE(task().piece_manage().stopping());
        owner_->start();
        run_posted();
        EXPECT_EQ(task_state_stop, task().state());
        gate.release();
        ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run; }));
        EXPECT_FALSE(task().piece_manage().stopping());
        EXPECT_EQ(1, pieces().prepare_count());
        EXPECT_EQ(0u, calls.waits()) << calls.last();
    }
    {
        SCOPED_TRACE("finish");
        const BlockingCalls calls;
        deliver_all();
        ASSERT_TRUE(pump_until([&] { return task().piece_manage().files_in_place(); }));
        EXPECT_EQ(0u, calls.counted()) << calls.last();
    }
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        EXPECT_TRUE(save_file(name) == sources_[name]) << name;
    }
}

// A stopped task of more files than one open batch has them surveyed on the
// storage thread before it asks to run. A stop while the survey is out calls
// its start off without waiting for it; a start after that hands over a new
// survey, and only that one's outcome starts the task. The window's thread
// waits for neither, and nothing of either stays on the storage thread.
TEST_F(TaskOwnerWaitsTest, AStopWhileTheFilesAreSurveyedDoesNotWaitForTheSurvey) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 60; ++i) files.emplace_back("f" + std::to_string(i) + ".bin", random_content(1000));
    ASSERT_TRUE(load(make_torrent(files)));
    const BlockingCalls calls;
    {
        StorageGate gate(*thread_, held_at_most);
        owner_->start();
        run_posted();
        EXPECT_EQ(task_state_stop, task().state());
        EXPECT_TRUE(thread_->has_queued_write(&pieces().storage(), -1));
        owner_->stop();
        run_posted();
        owner_->start();
        run_posted();
        EXPECT_EQ(task_state_stop, task().state());
        EXPECT_EQ(0u, calls.waits()) << calls.last();
        gate.release();
        ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run; }));
    }
    EXPECT_EQ(0u, calls.waits()) << calls.last();
    EXPECT_EQ(1, pieces().prepare_count());
    EXPECT_TRUE(pump_until([&] { return pieces().writes_settled(); }));
    stop();
    EXPECT_EQ(task_state_stop, task().state());
}

}  // namespace
}  // namespace qv_test
