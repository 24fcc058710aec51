#include "core/bittorrent/storage/storage_thread.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/storage/storage.h"
#include "core/common/interface_message.h"
#include "core/common/interface_timer.h"
#include "core/common/message_queue.h"
#include "core/common/owner_thread_waits.h"
#include "tests/core/bittorrent/core_on_test_thread.h"
#include "tests/core/bittorrent/fake_storage_task.h"
#include "tests/core/bittorrent/torrent_builder.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;

class StorageThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = core_.start();
        load(storage_, "one", 8);
        load(other_, "two", 8);
    }
    void TearDown() override {
        thread_.reset();
        core_.stop();
    }

    void load(Storage& storage, const std::string& name, std::int64_t length) {
        ASSERT_TRUE(storage.load_from_torrent(qv_test::decode(qv_test::single_file_torrent(name, length))));
        storage.set_save_path(dir_.wfile(name));
    }
    static storage_write_request_t write(Storage& storage, std::int32_t piece, std::uint64_t offset,
                                         const std::string& bytes) {
        storage_write_request_t r;
        r.storage = &storage;
        r.piece = piece;
        r.offset = offset;
        r.length = static_cast<std::uint32_t>(bytes.size());
        r.data = Core_Common::shared_bytes::copy_of(bytes.data(), bytes.size());
        return r;
    }
    static storage_read_request_t read(Storage& storage, std::int32_t piece, std::uint32_t begin,
                                       std::uint32_t length) {
        storage_read_request_t r;
        r.storage = &storage;
        r.piece = piece;
        r.begin = begin;
        r.length = length;
        r.offset = begin;  // one piece covers the small test files
        return r;
    }
    static std::size_t messages() { return Core_Common::InterfaceMessage::queue()->size(); }
    static void drain() { Core_Common::InterfaceMessage::queue()->dispatch(); }
    static std::vector<std::string> block_bytes(qv_test::FakeStorageTask& task) {
        std::lock_guard<std::mutex> guard(task.lock);
        std::vector<std::string> out;
        for (const auto& b : task.blocks) out.push_back(b.has_data ? b.bytes : "<none>");
        return out;
    }

    qv_test::CoreOnTestThread core_;
    qv_test::TempDir dir_;
    bt_global_context_t* context_ = nullptr;
    qv_test::FakeStorageTask task_, other_task_;
    Storage storage_{&task_}, other_{&other_task_};
    std::unique_ptr<StorageThread> thread_ = std::make_unique<StorageThread>();
};

TEST_F(StorageThreadTest, WritesAndReadsAlternateEachInPostingOrder) {
    ASSERT_TRUE(storage_.open_all_files(false));
    // The worker alternates write, read, write, read, write; each read sees
    // the bytes of every write still queued when it runs, as the file will
    // hold them, though the worker has performed only some of them.
    thread_->post_write(write(storage_, 10, 0, "AAAA"));
    thread_->post_write(write(storage_, 11, 0, "BBBB"));
    thread_->post_write(write(storage_, 12, 0, "CCCC"));
    thread_->post_read(read(storage_, 0, 0, 4));
    thread_->post_read(read(storage_, 0, 0, 3));
    EXPECT_EQ(12u, thread_->pending_write_bytes());
    EXPECT_EQ(7u, thread_->pending_read_bytes());
    EXPECT_TRUE(thread_->has_queued_write(&storage_, 11));
    EXPECT_TRUE(thread_->has_queued_write(&storage_, -1));
    EXPECT_FALSE(thread_->has_queued_write(&storage_, 13));
    EXPECT_FALSE(thread_->has_queued_write(&other_, -1));

    thread_->start();
    // One message per read, and one telling the task of its performed writes.
    ASSERT_TRUE(qv_test::wait_until([&] { return thread_->completed_write_count() == 3 && messages() == 3; }));
    EXPECT_EQ(0u, thread_->pending_write_bytes());
    EXPECT_EQ(0u, thread_->pending_read_bytes());
    EXPECT_TRUE(task_.blocks.empty());  // handed over on the GUI thread only
    EXPECT_EQ(0, task_.writes_done);
    drain();
    EXPECT_EQ((std::vector<std::string>{"CCCC", "CCC"}), block_bytes(task_));
    EXPECT_EQ(1, task_.writes_done);  // once, though its writes still wait to be taken
    EXPECT_EQ(0, other_task_.writes_done);
    EXPECT_EQ(0, task_.blocks[1].piece);
    EXPECT_EQ(3u, task_.blocks[1].length);

    storage_write_request_t done;
    EXPECT_FALSE(thread_->take_completed_write(&other_, done));
    for (std::int32_t piece : {10, 11, 12}) {
        ASSERT_TRUE(thread_->take_completed_write(&storage_, done));
        EXPECT_EQ(piece, done.piece);
        EXPECT_TRUE(done.succeeded);
        EXPECT_TRUE(done.data.empty());  // freed once written
    }
    EXPECT_FALSE(thread_->has_queued_write(&storage_, -1));
    storage_.close_all_files();
    EXPECT_EQ(std::string("CCCC") + std::string(4, '\0'), qv_test::read_bytes(dir_.file("one")));
}

// The worker keeps the disk current: a file is flushed once it took the
// threshold's bytes since its last flush, so the flush that ends a download
// has only the last writes left.
TEST_F(StorageThreadTest, TheWorkerFlushesAFileAfterEveryThresholdOfBytesWritten) {
    Storage big{&task_};
    const std::uint64_t half = StorageThread::flush_after_bytes / 2;
    load(big, "big", static_cast<std::int64_t>(3 * half));
    ASSERT_TRUE(big.open_all_files(false));
    CFileEntry& file = big.file(0);
    const std::string chunk(half, 'x');
    thread_->start();
    const auto written = [&](std::size_t writes) {
        return qv_test::wait_until([&] { return thread_->completed_write_count() == writes; });
    };
    thread_->post_write(write(big, 0, 0, chunk));
    ASSERT_TRUE(written(1));
    EXPECT_EQ(half, file.unflushed_bytes());
    thread_->post_write(write(big, 1, half, chunk));
    ASSERT_TRUE(written(2));
    EXPECT_EQ(0u, file.unflushed_bytes());  // the threshold reached: flushed
    thread_->post_write(write(big, 2, 2 * half, chunk));
    ASSERT_TRUE(written(3));
    EXPECT_EQ(half, file.unflushed_bytes());
    EXPECT_FALSE(file.last_error());
    drain();
    storage_write_request_t done;
    while (thread_->take_completed_write(&big, done)) EXPECT_TRUE(done.succeeded);
    big.close_all_files();
    EXPECT_EQ(3 * half, fs::file_size(dir_.file("big")));
}

TEST_F(StorageThreadTest, TheSameBlockIsReadOnceForEveryPeerThatWantsIt) {
    ASSERT_TRUE(storage_.write_range("12345678", 0, 8, false));
    thread_->post_read(read(storage_, 0, 2, 4));
    thread_->post_read(read(storage_, 0, 2, 4));
    EXPECT_EQ(4u, thread_->pending_read_bytes());
    thread_->start();
    ASSERT_TRUE(qv_test::wait_until([&] { return messages() == 1; }));
    // Performed, not yet handed over: asking again queues nothing.
    thread_->post_read(read(storage_, 0, 2, 4));
    EXPECT_EQ(0u, thread_->pending_read_bytes());
    drain();
    EXPECT_EQ((std::vector<std::string>{"3456"}), block_bytes(task_));
    ASSERT_TRUE(qv_test::wait_until([&] { return thread_->pending_jobs() == 0; }));
    EXPECT_EQ(0u, messages());

    // Handed over: the next request is a new read.
    thread_->post_read(read(storage_, 0, 2, 4));
    ASSERT_TRUE(qv_test::wait_until([&] { return messages() == 1; }));
    drain();
    EXPECT_EQ((std::vector<std::string>{"3456", "3456"}), block_bytes(task_));
}

TEST_F(StorageThreadTest, AWriteBeingPerformedIsNoLongerPendingButStillQueued) {
    thread_->start();
    ASSERT_TRUE(storage_.open_all_files(false));
    auto hold = storage_.files()[0]->hold();  // the disk is busy
    thread_->post_write(write(storage_, 7, 4, "wxyz"));
    ASSERT_TRUE(qv_test::wait_until([&] { return thread_->pending_write_bytes() == 0; }));
    EXPECT_TRUE(thread_->has_queued_write(&storage_, 7));
    EXPECT_TRUE(thread_->has_queued_write(&storage_, -1));
    EXPECT_FALSE(thread_->has_queued_write(&storage_, 8));
    EXPECT_EQ(0u, thread_->completed_write_count());
    hold.unlock();
    ASSERT_TRUE(qv_test::wait_until([&] { return !thread_->has_queued_write(&storage_, 7); }));
    storage_write_request_t done;
    ASSERT_TRUE(thread_->take_completed_write(&storage_, done));
    EXPECT_TRUE(done.succeeded);
    EXPECT_EQ(4u, done.offset);
}

TEST_F(StorageThreadTest, CancellingReadsTouchesOnlyThatTask) {
    ASSERT_TRUE(storage_.write_range("aaaaaaaa", 0, 8, false));
    ASSERT_TRUE(other_.write_range("bbbbbbbb", 0, 8, false));
    thread_->post_read(read(storage_, 0, 0, 2));
    thread_->post_read(read(other_, 0, 0, 2));
    thread_->post_read(read(storage_, 1, 0, 2));
    thread_->cancel_reads(&storage_);
    EXPECT_EQ(2u, thread_->pending_read_bytes());
    thread_->start();
    ASSERT_TRUE(qv_test::wait_until([&] { return messages() == 1; }));
    drain();
    EXPECT_TRUE(task_.blocks.empty());
    EXPECT_EQ((std::vector<std::string>{"bb"}), block_bytes(other_task_));

    // Performed but not yet handed over: cancelling drops it too.
    thread_->post_read(read(storage_, 2, 0, 2));
    thread_->post_read(read(other_, 2, 0, 2));
    ASSERT_TRUE(qv_test::wait_until([&] { return messages() == 2; }));
    thread_->cancel_reads(&storage_);
    drain();
    EXPECT_TRUE(task_.blocks.empty());
    EXPECT_EQ(2u, block_bytes(other_task_).size());
}

TEST_F(StorageThreadTest, FailuresReachThePeersAndTheTaskOnTheGuiThread) {
    set_event_text_function(qv_test::all_parameters_text);
    thread_->start();
    // Nothing on disk: the read fails and the peers get no data; the
    // worker's report of the file reaches the log only through a message.
    thread_->post_read(read(storage_, 3, 0, 4));
    ASSERT_TRUE(qv_test::wait_until([&] { return messages() >= 2; }));
    EXPECT_TRUE(task_.log.events().empty());
    drain();
    set_event_text_function({});
    ASSERT_EQ(1u, task_.blocks.size());
    EXPECT_FALSE(task_.blocks[0].has_data);
    EXPECT_EQ(3, task_.blocks[0].piece);
    EXPECT_EQ(1u, task_.event_texts(event_file_open_failed_other).size());
    EXPECT_FALSE(fs::exists(dir_.file("one")));

    // Writes whose bytes do not match their length come back failed
    // without touching the disk.
    storage_.clear_file_errors();
    storage_write_request_t short_data = write(storage_, 1, 0, "abc");
    short_data.length = 8;
    thread_->post_write(std::move(short_data));
    storage_write_request_t empty = write(storage_, 2, 0, "");
    empty.length = 4;
    thread_->post_write(std::move(empty));
    ASSERT_TRUE(qv_test::wait_until([&] { return thread_->completed_write_count() == 2; }));
    storage_write_request_t done;
    ASSERT_TRUE(thread_->take_completed_write(&storage_, done));
    EXPECT_FALSE(done.succeeded);
    ASSERT_TRUE(thread_->take_completed_write(&storage_, done));
    EXPECT_FALSE(done.succeeded);
    EXPECT_FALSE(fs::exists(dir_.file("one")));
}

// The answers about the queues, kept counted as requests enter and leave
// them, match a scan of what the queues hold after every change: writes
// posted (file work among them), performed, taken and cancelled, reads
// posted (again while one waits), performed, handed on and dropped, for two
// tasks. The worker is not started: the requests are performed here.
TEST_F(StorageThreadTest, CountedAnswersMatchAScanAfterEveryChange) {
    ASSERT_TRUE(storage_.open_all_files(false));
    ASSERT_TRUE(other_.open_all_files(false));
    struct write_t {
        Storage* storage;
        std::int32_t piece;
        std::uint64_t offset;
        std::uint64_t bytes;
    };
    struct read_t {
        Storage* storage;
        std::int32_t piece;
        std::uint32_t begin;
        std::uint32_t length;
        bool operator==(const read_t&) const = default;
    };
    std::vector<write_t> queued_writes, performed_writes;
    std::vector<read_t> queued_reads, performed_reads;
    Storage* const tasks[] = {&storage_, &other_};
    std::mt19937 random(11);
    const auto check = [&](int step) {
        SCOPED_TRACE(step);
        std::uint64_t write_bytes = 0, read_bytes = 0;
        for (const write_t& w : queued_writes) write_bytes += w.bytes;
        for (const read_t& r : queued_reads) read_bytes += r.length;
        ASSERT_EQ(write_bytes, thread_->pending_write_bytes());
        ASSERT_EQ(read_bytes, thread_->pending_read_bytes());
        ASSERT_EQ(performed_writes.size(), thread_->completed_write_count());
        for (Storage* task : tasks) {
            std::set<std::int32_t> pieces;
            bool any_queued = false, any_performed = false;
            for (const write_t& w : queued_writes) {
                if (w.storage != task) continue;
                any_queued = true;
                if (w.piece >= 0) pieces.insert(w.piece);
            }
            for (const write_t& w : performed_writes) {
                if (w.storage != task) continue;
                any_performed = true;
                if (w.piece >= 0) pieces.insert(w.piece);
            }
            ASSERT_EQ(any_queued, thread_->has_queued_write(task, -1));
            ASSERT_EQ(any_performed, thread_->has_completed_write(task));
            for (std::int32_t piece = 0; piece < 6; ++piece) {
                const bool queued = std::any_of(queued_writes.begin(), queued_writes.end(), [&](const write_t& w) {
                    return w.storage == task && w.piece == piece;
                });
                ASSERT_EQ(queued, thread_->has_queued_write(task, piece)) << piece;
            }
            ASSERT_EQ(std::vector<std::int32_t>(pieces.begin(), pieces.end()), thread_->pieces_not_yet_written(task));
        }
    };
    const auto remove_of = [](auto& list, Storage* task) {
        std::erase_if(list, [task](const auto& item) { return item.storage == task; });
    };
    check(-1);
    for (int step = 0; step < 3000; ++step) {
        Storage* const task = tasks[random() % 2];
        const std::uint32_t roll = random() % 100;
        if (roll < 40) {
            const std::int32_t piece = static_cast<std::int32_t>(random() % 7) - 1;
            if (piece == -1) {
                // Work on the files, in a write's place, without bytes.
                storage_write_request_t work;
                work.storage = task;
                work.piece = -1;
                work.file_work = [] {};
                thread_->post_write(std::move(work));
                queued_writes.push_back({task, -1, 0, 0});
            } else {
                const std::uint32_t length = 1 + random() % 8;
                const std::uint64_t offset = random() % (9 - length);
                thread_->post_write(write(*task, piece, offset, std::string(length, char('a' + piece))));
                queued_writes.push_back({task, piece, offset, length});
            }
        } else if (roll < 65) {
            const read_t r{task, static_cast<std::int32_t>(random() % 3), static_cast<std::uint32_t>(random() % 4),
                           1 + static_cast<std::uint32_t>(random() % 4)};
            thread_->post_read(read(*task, r.piece, r.begin, r.length));
            const auto known = [&](const std::vector<read_t>& list) {
                return std::find(list.begin(), list.end(), r) != list.end();
            };
            if (!known(queued_reads) && !known(performed_reads)) queued_reads.push_back(r);
        } else if (roll < 75) {
            thread_->perform_here();
            performed_writes.insert(performed_writes.end(), queued_writes.begin(), queued_writes.end());
            queued_writes.clear();
            performed_reads.insert(performed_reads.end(), queued_reads.begin(), queued_reads.end());
            queued_reads.clear();
        } else if (roll < 85) {
            storage_write_request_t taken;
            const auto oldest = std::find_if(performed_writes.begin(), performed_writes.end(),
                                             [task](const write_t& w) { return w.storage == task; });
            ASSERT_EQ(oldest != performed_writes.end(), thread_->take_completed_write(task, taken));
            if (oldest != performed_writes.end()) {
                EXPECT_EQ(oldest->piece, taken.piece);
                EXPECT_EQ(oldest->offset, taken.offset);
                performed_writes.erase(oldest);
            }
        } else if (roll < 90) {
            thread_->dispatch_completed_reads();
            performed_reads.clear();
        } else if (roll < 94) {
            thread_->drop_reads(task);
            remove_of(queued_reads, task);
            remove_of(performed_reads, task);
        } else if (roll < 97) {
            thread_->cancel_writes(task);
            remove_of(queued_writes, task);
            remove_of(performed_writes, task);
        } else {
            thread_->dispatch_completed_writes();
        }
        check(step);
        if (::testing::Test::HasFatalFailure()) return;
    }
    drain();
}

// A task gone while the worker writes or reads for it is retired without
// waiting: its queued writes, work and reads are dropped but for the work
// that outlives it (a detail save), which is done after the one under way;
// nothing performed for it is kept to be taken or told to it; and what it
// kept (its layout here) outlives that work and goes on this thread, once
// the worker's message is taken.
TEST_F(StorageThreadTest, ATaskGoneIsRetiredWithoutWaitingAndWhatItKeptGoesAfterItsWork) {
    enum class under_way_enum { write, read };
    for (const under_way_enum under_way : {under_way_enum::write, under_way_enum::read}) {
        SCOPED_TRACE(under_way == under_way_enum::write ? "a write under way" : "a read under way");
        qv_test::FakeStorageTask gone_task;
        auto* gone = new Storage(&gone_task);
        const std::string name = under_way == under_way_enum::write ? "gone-w" : "gone-r";
        load(*gone, name, 8);
        ASSERT_TRUE(gone->open_all_files(false));
        std::atomic<bool> released{false};
        std::thread::id released_on;
        std::shared_ptr<Storage> keep(gone, [&](Storage* storage) {
            released_on = std::this_thread::get_id();
            released = true;
            delete storage;
        });
        auto thread = std::make_unique<StorageThread>();
        std::atomic<bool> began{false};
        std::atomic<bool> saved{false};
        std::atomic<bool> dropped_work_ran{false};
        {
            auto hold = gone->files()[0]->hold();
            thread->start();
            if (under_way == under_way_enum::write) {
                thread->post_write(write(*gone, 0, 0, "AAAA"));
                thread->post_write(write(*gone, 1, 4, "BBBB"));
                thread->post_read(read(*gone, 0, 0, 4));
                // The first write is being performed: its bytes no longer wait.
                ASSERT_TRUE(qv_test::wait_until([&] { return thread->pending_write_bytes() == 4; }));
            } else {
                storage_write_request_t signal;
                signal.storage = gone;
                signal.piece = -1;
                signal.file_work = [&began] { began = true; };
                thread->post_write(std::move(signal));
                thread->post_read(read(*gone, 0, 0, 4));
                // The read follows the work in the same round of the worker.
                ASSERT_TRUE(qv_test::wait_until([&] { return began.load(); }));
            }
            storage_write_request_t work;
            work.storage = gone;
            work.piece = -1;
            work.file_work = [&dropped_work_ran] { dropped_work_ran = true; };
            thread->post_write(std::move(work));
            storage_write_request_t save;
            save.storage = gone;
            save.piece = -1;
            save.outlives_task = true;
            save.file_work = [&saved] { saved = true; };
            thread->post_write(std::move(save));

            const std::uint64_t waits = Core_Common::owner_blocking_calls();
            // The worker is held by the file's lock, which this thread holds:
            // a wait here would never end.
            thread->retire(gone, std::move(keep));
            EXPECT_EQ(waits, Core_Common::owner_blocking_calls());
            EXPECT_EQ(0u, thread->pending_write_bytes());
            EXPECT_EQ(0u, thread->pending_read_bytes());
            EXPECT_FALSE(released.load());
        }
        // Past every request queued before (the worker takes the whole queue
        // in each round).
        std::atomic<bool> passed{false};
        thread->post([&passed] { passed = true; });
        ASSERT_TRUE(qv_test::wait_until([&] { return passed.load(); }));
        EXPECT_TRUE(saved.load());
        EXPECT_FALSE(thread->has_queued_write(gone, -1));
        EXPECT_FALSE(dropped_work_ran.load());
        EXPECT_FALSE(released.load());  // on this thread only
        while (messages() != 0) drain();
        EXPECT_TRUE(released.load());
        EXPECT_EQ(std::this_thread::get_id(), released_on);
        EXPECT_EQ(0u, thread->completed_write_count());
        EXPECT_EQ(0, gone_task.writes_done);
        EXPECT_TRUE(gone_task.blocks.empty());
        if (under_way == under_way_enum::write) {
            EXPECT_EQ(std::string("AAAA") + std::string(4, '\0'), qv_test::read_bytes(dir_.file(name)));
        }
    }
}

// A task gone while its whole check runs is retired by the check's thread
// when the check ends, which can be after the program began to stop: the
// stop waits for it, so that thread never hands its task to a storage thread
// that is gone, and the work it leaves for the task's files is done.
TEST_F(StorageThreadTest, TheStopWaitsForALateRetirementAnnouncedBeforeIt) {
    qv_test::FakeStorageTask gone_task;
    auto* gone = new Storage(&gone_task);
    load(*gone, "late", 8);
    std::atomic<bool> released{false};
    std::shared_ptr<Storage> keep(gone, [&](Storage* storage) {
        released = true;
        delete storage;
    });
    auto thread = std::make_unique<StorageThread>();
    thread->start();
    thread->expect_late_retirement();
    std::atomic<bool> last_work_ran{false};
    std::atomic<bool> stop_returned{false};
    const char* const stop_wait = "StorageThread::wait_for_late_retirements";
    const std::uint64_t stop_waits = Core_Common::owner_blocking_calls(stop_wait);
    std::thread check_thread([&] {
        // Still checking when the program stops, and well after.
        EXPECT_TRUE(qv_test::wait_until([&] { return Core_Common::owner_blocking_calls(stop_wait) > stop_waits; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(stop_returned.load());
        std::vector<std::function<void()>> last_work;
        last_work.push_back([&last_work_ran] { last_work_ran = true; });
        thread->retire_late(gone, std::move(keep), std::move(last_work));
    });
    thread->stop();
    stop_returned = true;
    check_thread.join();
    EXPECT_TRUE(last_work_ran.load());
    thread.reset();
    while (messages() != 0) drain();
    EXPECT_TRUE(released.load());
}

TEST_F(StorageThreadTest, StoppingDiscardsWhatIsStillQueued) {
    ASSERT_TRUE(storage_.open_all_files(false));
    auto hold = storage_.files()[0]->hold();
    thread_->start();
    for (int i = 0; i < 50; ++i) thread_->post_write(write(storage_, i, 0, "12345678"));
    thread_->post_read(read(storage_, 0, 0, 8));
    ASSERT_TRUE(qv_test::wait_until([&] { return thread_->pending_write_bytes() == 49 * 8; }));
    hold.unlock();
    thread_.reset();  // waits for the write in hand, drops the rest
    SUCCEED();
}

}  // namespace
