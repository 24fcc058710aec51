// The window's thread never waits for the storage thread while a task
// downloads, has a file skipped, stops, has a file chosen again while
// stopped, starts again and finishes: what has to wait for the task's
// writes is handed to the storage thread and goes on when its message comes
// back. Counted through Core_Common::owner_blocking_calls over the ticks of a
// real task with a running storage thread, real files of a real torrent; the
// storage thread is held (StorageGate) where a wait would otherwise have
// been met: a wait there lasts until the gate gives up and is counted.
#include "core/bittorrent/pieces/piece_check_worker.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/pieces/piece_part_file.h"
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/common/digest.h"
#include "core/common/file_system.h"
#include "core/common/owner_thread_waits.h"
#include "core/common/xml_node.h"
#include "tests/core/bittorrent/hashed_torrent.h"
#include "tests/core/bittorrent/storage_gate.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"
#include "tests/support/file_contents.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv_test {
namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;

// The count since construction, and what was counted last.
class BlockingCalls {
public:
    BlockingCalls() : from_(Core_Common::owner_blocking_calls()), waits_(thread_waits()) {}
    // Every call, looks at paths included.
    std::uint64_t counted() const { return Core_Common::owner_blocking_calls() - from_; }
    // Waits for another thread: the storage thread's writes or reads, the
    // check worker.
    std::uint64_t waits() const { return thread_waits() - waits_; }
    // Reads and writes of file data.
    std::uint64_t transfers() const { return data_transfers() - transfers_; }
    // Files opened (made when missing).
    std::uint64_t opens() const { return file_opens() - opens_; }
    std::string last() const {
        const char* label = Core_Common::last_owner_blocking_call();
        return counted() != 0 && label ? label : "none";
    }
    // Every label counted since construction, with its count.
    std::string labels() const {
        std::string text;
        for (const auto& [label, count] : Core_Common::owner_blocking_calls_by_label()) {
            const auto before = std::find_if(by_label_.begin(), by_label_.end(),
                                             [&](const auto& entry) { return entry.first == label; });
            const std::uint64_t added = count - (before == by_label_.end() ? 0 : before->second);
            if (added != 0) text += label + " " + std::to_string(added) + "; ";
        }
        return text.empty() ? "none" : text;
    }

private:
    static std::uint64_t thread_waits() {
        return Core_Common::owner_blocking_calls("StorageThread::wait_for_writes") +
               Core_Common::owner_blocking_calls("StorageThread::cancel_reads") +
               Core_Common::owner_blocking_calls("StorageThread::cancel_writes") +
               Core_Common::owner_blocking_calls("PieceCheckWorker::cancel") +
               Core_Common::owner_blocking_calls("PieceManage::finish_stop_now") +
               Core_Common::owner_blocking_calls("PieceManage::wait_hash_check");
    }
    static std::uint64_t data_transfers() {
        std::uint64_t n = 0;
        for (const char* label : {"file_t::read", "file_t::write", "file_t::read_at", "file_t::write_at",
                                  "file_t::set_length"}) {
            n += Core_Common::owner_blocking_calls(label);
        }
        return n;
    }
    static std::uint64_t file_opens() {
        return Core_Common::owner_blocking_calls("file_t::open") +
               Core_Common::owner_blocking_calls("file_t::open_beneath");
    }
    std::uint64_t from_;
    std::uint64_t waits_;
    std::uint64_t opens_ = file_opens();
    std::vector<std::pair<std::string, std::uint64_t>> by_label_ = Core_Common::owner_blocking_calls_by_label();
    std::uint64_t transfers_ = data_transfers();
};

// Long enough for the storage thread never to be let go before the test
// releases it on a loaded machine, short enough to end a wait that was met
// (the hold then fails the test: StorageGate, HeldEntryLock).
constexpr std::chrono::milliseconds held_at_most{30000};

// Descriptors of this process open on a file under the folder: none once
// the files of a task are closed.
std::size_t descriptors_under(const fs::path& folder) {
    const std::string prefix = fs::weakly_canonical(folder).string() + "/";
    std::size_t n = 0;
    for (const auto& item : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(item.path(), error);
        if (!error && target.string().rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

// A file entry's lock held by a thread of its own until released, or for
// `held_at_most`: a thread that reads the file waits meanwhile, and a wait
// for that thread on the test's thread ends instead of holding it for good,
// failing the test (a hold that gives up would let a wait pass unseen).
class HeldEntryLock {
public:
    explicit HeldEntryLock(const CFileEntry& entry) {
        std::promise<void> entered;
        std::future<void> held = entered.get_future();
        std::shared_future<void> open = open_.get_future().share();
        holder_ = std::thread([this, &entry, open, entered = std::move(entered)]() mutable {
            const auto guard = entry.hold();
            holding_ = true;
            entered.set_value();
            if (open.wait_for(held_at_most) != std::future_status::ready) {
                ADD_FAILURE() << "the entry's lock was held for the longest allowed: a wait for it was met";
            }
            holding_ = false;
        });
        held.wait();
    }
    // Still held: neither released nor given up.
    bool holding() const { return holding_; }
    ~HeldEntryLock() { release(); }
    HeldEntryLock(const HeldEntryLock&) = delete;
    HeldEntryLock& operator=(const HeldEntryLock&) = delete;
    void release() {
        if (!holder_.joinable()) return;
        open_.set_value();
        holder_.join();
    }

private:
    std::promise<void> open_;
    std::atomic<bool> holding_{false};
    std::thread holder_;
};

class TaskOwnerWaitsTest : public BitTorrentTaskTest {
protected:
    // A task of two files (a.bin and b.bin, four pieces) downloaded whole
    // and running, its files in place; `torrent` takes its .torrent's path.
    void download_two_files(std::string* torrent = nullptr) {
        const std::string made = make_torrent({{"a.bin", random_content(50000)}, {"b.bin", random_content(50000)}});
        if (torrent) *torrent = made;
        ASSERT_TRUE(load(made));
        start();
        deliver_all();
        ASSERT_TRUE(pump_until([&] { return task().piece_manage().files_in_place(); }));
    }
    // Starts the whole check of the stopped task's data and holds its thread
    // reading the second of four pieces (b.bin's lock taken once the check's
    // files are open, before its thread starts).
    void hold_the_whole_check_in_its_second_piece(std::optional<HeldEntryLock>& held) {
        Storage* layout = &pieces().storage();
        task().queue_state(task_state_hash);
        task().task_state_move_on();
        ASSERT_EQ(task_state_hash, task().state());
        // The check's files are opened on the storage thread; its thread
        // starts with that outcome, once b.bin is held.
        ASSERT_TRUE(step_messages_until([&] { return task().piece_manage().preparing_check(); }));
        for (int i = 0; i < 5000 && thread_->has_queued_write(layout, -1); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(thread_->has_queued_write(layout, -1));
        held.emplace(layout->file(1));
        run_posted();
        ASSERT_FALSE(task().piece_manage().preparing_check());
        ASSERT_TRUE(task().check_running());
        // Piece 1 of four is the one read when the thread meets the lock.
        for (int i = 0; i < 5000 && task().piece_manage().hash_progress() < 500; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(500u, task().piece_manage().hash_progress());
    }
};

// The saved detail file, or an empty document when there is none.
std::unique_ptr<Core_Common::xml_node_t> saved_detail(const std::wstring& path) {
    auto root = std::make_unique<Core_Common::xml_node_t>();
    if (!root->load_file(path)) return std::make_unique<Core_Common::xml_node_t>();
    return root;
}

std::wstring saved_comment(const Core_Common::xml_node_t& root) {
    const Core_Common::xml_node_t* comment = root.find_child_const(L"Comment");
    return comment ? comment->text() : L"no comment";
}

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
        SCOPED_TRACE("b.bin chosen again while stopped, the start asked for before the change is applied");
        // As the task pool admits a task it has room for.
        owner_->admit_at_once = true;
        const BlockingCalls calls;
        StorageGate gate(*thread_, held_at_most);
        // The stopped task's files are looked at, opened and closed again
        // for the change on the storage thread; the change, and the start
        // asked for meanwhile, follow in order.
        owner_->set_file_priorities({{1, 2, 0}});
        owner_->start();
        run_posted();
        EXPECT_EQ(-1, pieces().storage().file(1).priority());
        EXPECT_EQ(task_state_stop, task().state());
        gate.release();
        ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run; }));
        EXPECT_EQ(0, pieces().storage().file(1).priority());
        EXPECT_FALSE(task().piece_manage().stopping());
        EXPECT_EQ(1, pieces().prepare_count());
        EXPECT_EQ(0u, calls.counted()) << calls.labels();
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

// The timer's look at the files' lengths (a file cut or removed under the
// download) is made on the storage thread: rounds that find the files
// whole and the round that finds one cut, whose pieces go missing and
// whose fault stops the task, make no blocking call on the window's thread.
TEST_F(TaskOwnerWaitsTest, ThePeriodicLookAtTheFilesLengthsNeverStatsOnTheWindowThread) {
    const std::string torrent = make_torrent({{"a.bin", random_content(2 * 32768)}, {"b.bin", random_content(3 * 32768)}});
    ASSERT_TRUE(load(torrent));
    start();
    ASSERT_EQ(task_state_run, task().state());
    for (std::int32_t p : {0, 1, 2, 3}) deliver(p);
    settle();
    ASSERT_EQ(piece_verified, pieces().state_of(3));

    const BlockingCalls calls;
    const std::uint64_t looked_at = pieces().files_checked();
    for (int round = 0; round < 3; ++round) {
        tick(PieceManage::timer_interval_ms + 1);
        pump();
    }
    EXPECT_EQ(looked_at + 3 * 2, pieces().files_checked());
    EXPECT_TRUE(owner_->faults.empty());
    EXPECT_EQ(task_state_run, task().state());

    fs::resize_file(fs::path(pieces().storage().file(1).disk_path()), 1000);
    tick(PieceManage::timer_interval_ms + 1);
    ASSERT_TRUE(pump_until([&] { return !owner_->faults.empty() && task().state() == task_state_stop; }));
    EXPECT_EQ(disk_fault_file_shortened, owner_->faults[0].reason);
    EXPECT_EQ(piece_verified, pieces().state_of(1));
    EXPECT_EQ(piece_missing, pieces().state_of(2));
    EXPECT_EQ(piece_missing, pieces().state_of(3));
    EXPECT_EQ(0u, calls.counted()) << calls.last();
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

// A start looks at the disk only on the storage thread: the survey of its
// files, the .torrent read again, the save folder's volume, the files made
// and opened. A first start of a few files and a second start of the same
// task after its stop make no blocking call on the window's thread; the
// storage thread is held until the start has handed its look over, and the
// task runs only once the look is back.
TEST_F(TaskOwnerWaitsTest, AStartOfAFewFilesMakesNoBlockingCallOnTheWindowThread) {
    const std::string torrent = make_torrent({{"a.bin", random_content(3 * 32768)}, {"b.bin", random_content(5000)}});
    ASSERT_TRUE(load(torrent));
    // As the task pool admits a task it has room for.
    owner_->admit_at_once = true;
    for (const std::int32_t piece : {0, 1}) {
        SCOPED_TRACE(piece == 0 ? "first start" : "start after a stop");
        const BlockingCalls calls;
        {
            StorageGate gate(*thread_, held_at_most);
            owner_->start();
            run_posted();
            EXPECT_EQ(task_state_stop, task().state());
            gate.release();
            ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run; }));
        }
        ASSERT_TRUE(pump_until([&] { return pieces().writes_settled(); }));
        EXPECT_EQ(1, pieces().prepare_count());
        EXPECT_TRUE(save_exists("a.bin.qm!"));
        EXPECT_EQ(0u, calls.counted()) << calls.labels();
        deliver(piece);
        settle();
        stop();
        ASSERT_EQ(task_state_stop, task().state());
    }
}

// Data found at the save location, and a file of a stopped task changed
// behind its back: each start has the data checked first. The start that
// decides on the check, the check (its look at the files, the .torrent read
// again, its files finished and opened, all on the storage thread) and the
// run that follows it make no blocking call on the window's thread (counted
// from the owner's start to the check's request, from there to the run's
// request, and from the run's request on), no open of a file among them; the
// check still finds the data.
TEST_F(TaskOwnerWaitsTest, AStartThatChecksTheDataFirstMakesNoBlockingCallOnTheWindowThread) {
    const std::string torrent =
        make_torrent({{"a.bin", random_content(4 * 32768)}, {"b.bin", random_content(2 * 32768 + 100)}});
    fs::create_directories(dir_.file("save/content"));
    write_bytes(dir_.file("save/content/a.bin"), sources_["a.bin"]);
    ASSERT_TRUE(load(torrent));
    owner_->admit_at_once = true;
    struct segments_t {
        std::optional<BlockingCalls> start, check, run;
        std::uint64_t start_calls = 0;
        std::string start_labels;
        std::uint64_t check_calls = 0;
        std::string check_labels;
    };
    const auto run_checked_start = [&](segments_t& s) {
        owner_->on_request = [&] {
            const std::vector<int>& queue = task().request_queue();
            if (queue.empty()) return;
            if (queue.front() == task_state_hash && !s.check) {
                s.start_calls = s.start->counted();
                s.start_labels = s.start->labels();
                s.check.emplace();
            } else if (queue.front() == task_state_run && s.check && !s.run) {
                s.check_calls = s.check->counted();
                s.check_labels = s.check->labels();
                s.run.emplace();
            }
        };
        s.start.emplace();
        owner_->start();
        ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run && !task().stopping(); }));
        ASSERT_TRUE(pump_until([&] { return pieces().writes_settled(); }));
        owner_->on_request = nullptr;
        ASSERT_TRUE(s.check.has_value());
        ASSERT_TRUE(s.run.has_value());
    };
    {
        SCOPED_TRACE("data found");
        segments_t s;
        run_checked_start(s);
        EXPECT_EQ(1u, texts(event_hash_check_data_found).size());
        EXPECT_EQ(piece_verified, pieces().state_of(0));
        EXPECT_EQ(piece_missing, pieces().state_of(4));
        EXPECT_EQ(0u, s.start_calls) << s.start_labels;
        EXPECT_EQ(0u, s.run->counted()) << s.run->labels();
        EXPECT_EQ(0u, s.check_calls) << s.check_labels;
    }
    stop();
    ASSERT_EQ(task_state_stop, task().state());
    const fs::path a = dir_.file("save/content/a.bin");
    fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(10));
    {
        SCOPED_TRACE("files changed while stopped");
        segments_t s;
        run_checked_start(s);
        EXPECT_EQ(1u, texts(event_hash_check_files_changed).size());
        EXPECT_EQ(piece_verified, pieces().state_of(3));
        EXPECT_EQ(0u, s.start_calls) << s.start_labels;
        EXPECT_EQ(0u, s.run->counted()) << s.run->labels();
        EXPECT_EQ(0u, s.check_calls) << s.check_labels;
    }
}

// A stopped task with data asked for a check of it without a start (data
// found before a first run, its boundary pieces in a piece-part file; the
// files of a task that ran changed behind its back), and a stopped task with
// its files on disk whose save location changes before its start. What
// decides on the check is disk work of the storage thread, held here while
// it is asked for: the piece-part file's read, the look at the files (their
// survey, the .torrent read again, the save folder's volume) and, for the
// change, the look at the place left. Nothing is decided until that is
// back; then the check runs as before and finds the data, and the window's
// thread makes no blocking call from the ask to the check's end (and the
// run after it).
TEST_F(TaskOwnerWaitsTest, ACheckAskedForOrAChangeOfTheSaveLocationLooksAtNoFileOnTheWindowThread) {
    const std::wstring location_line = L"task directory/filename changed, hash check is scheduled before download.";
    struct look_case_t {
        const char* name;
        // a.bin's and b.bin's lengths; 50000 each share a piece, kept in
        // the piece-part file.
        std::size_t a_length;
        std::size_t b_length;
        bool ran;         // downloaded, stopped, a.bin changed since; else placed before a first run
        bool relocated;   // the save location changed, then the task started; else the check asked for
        int reason;       // the event that tells why the data is checked
    };
    const look_case_t cases[] = {
        {"a check asked for: data found before the first run", 50000, 50000, false, false,
         event_hash_check_data_found},
        {"a check asked for: the files of a stopped task changed", 3 * 32768, 5000, true, false,
         event_hash_check_files_changed},
        {"the save location changed with files at the place left", 3 * 32768, 5000, true, true,
         event_hash_check_location_changed},
    };
    for (const look_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        make_task();
        const std::string torrent =
            make_torrent({{"a.bin", random_content(c.a_length)}, {"b.bin", random_content(c.b_length)}});
        const std::wstring name = Core_Common::utf8_to_wide(std::string("look") + std::to_string(&c - cases));
        const std::string folder = "save/" + Core_Common::wide_to_utf8(name) + "/";
        if (!c.ran) {
            fs::create_directories(dir_.file(folder));
            for (const char* file : {"a.bin", "b.bin"}) write_bytes(dir_.file(folder + file), sources_[file]);
        }
        ASSERT_TRUE(load(torrent, name));
        // As the task pool admits a task it has room for.
        owner_->admit_at_once = true;
        if (c.ran) {
            start();
            deliver_all();
            ASSERT_TRUE(pump_until([&] { return task().piece_manage().files_in_place(); }));
            stop();
            ASSERT_EQ(task_state_stop, task().state());
            const fs::path a = dir_.file(folder + "a.bin");
            fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(10));
        } else {
            ASSERT_FALSE(pieces().piece_part_list().records().empty());
        }
        std::wstring moved_to;
        if (c.relocated) {
            // The files copied to the new place; they stay at the old one.
            moved_to = name + L"-moved";
            fs::copy(dir_.file(folder), dir_.file("save/" + Core_Common::wide_to_utf8(moved_to)),
                     fs::copy_options::recursive);
        }
        const std::size_t checks = texts(event_hash_check_ended).size();
        const BlockingCalls calls;
        {
            StorageGate gate(*thread_, held_at_most);
            if (c.relocated) {
                owner_->set_save_path({dir_.wfile("save"), moved_to, false});
            } else {
                ASSERT_TRUE(owner_->check_existing_data());
                EXPECT_TRUE(task().existing_data_decision_out());
            }
            run_posted();
            EXPECT_TRUE(task().request_queue().empty());
            EXPECT_EQ(hash_reason_none, task().hash_reason());
            EXPECT_TRUE(texts(c.reason).empty());
            gate.release();
        }
        if (c.relocated) {
            ASSERT_TRUE(pump_until([&] { return task().hash_reason() == hash_reason_location_changed; }));
            EXPECT_TRUE(has_line(location_line));
            EXPECT_EQ(dir_.wfile("save/") + moved_to, pieces().storage().save_path());
            owner_->start();
            ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run && !task().stopping(); }));
        } else {
            EXPECT_FALSE(has_line(location_line));
            ASSERT_TRUE(pump_until([&] {
                return !task().existing_data_decision_out() && task().state() == task_state_stop &&
                       task().request_queue().empty() && !task().stopping();
            }));
        }
        ASSERT_TRUE(pump_until([&] { return pieces().writes_settled(); }));
        EXPECT_EQ(1u, texts(c.reason).size());
        EXPECT_EQ(checks + 1, texts(event_hash_check_ended).size());
        EXPECT_TRUE(task().piece_manage().is_complete());
        EXPECT_EQ(0u, calls.counted()) << calls.labels();
        stop();
        ASSERT_EQ(task_state_stop, task().state());
        const std::string kept = c.relocated ? "save/" + Core_Common::wide_to_utf8(moved_to) + "/" : folder;
        for (const char* file : {"a.bin", "b.bin"}) {
            EXPECT_TRUE(read_bytes(dir_.file(kept + file)) == sources_[file]) << file;
        }
    }
}

// The boundary pieces of a skipped file are kept in the piece-part file: the
// copy made when the file is skipped, the copies of each block downloaded
// afterwards, the checks of such pieces (from the piece-part file, also at a
// stop) and their return to the files when the file is chosen again (the
// chosen file's open, and the check of the pieces restored, on the worker
// also when the cache holds them whole) all go off the window's thread,
// the storage thread held while they are asked for. The window's thread
// makes no disk call, waits for nothing and hashes nothing; the piece-part
// file then holds the pieces' bytes and every file its source's.
TEST_F(TaskOwnerWaitsTest, ThePiecePartFileIsWrittenReadAndCheckedOffTheWindowThread) {
    struct cache_case_t {
        const char* name;
        std::int32_t cache_min_mib;
    };
    // Three files over five 32 KiB pieces: pieces 1 and 3 are shared with
    // b.bin, piece 2 is b.bin's alone.
    const std::string torrent = make_torrent(
        {{"a.bin", random_content(50000)}, {"b.bin", random_content(50000)}, {"c.bin", random_content(50000)}});
    for (const cache_case_t& c : {cache_case_t{"cache-off", 0}, cache_case_t{"cache-on", 6}}) {
        SCOPED_TRACE(c.name);
        context_->disk.cache_min_mib = c.cache_min_mib;
        make_task();
        const std::wstring name = Core_Common::utf8_to_wide(c.name);
        ASSERT_TRUE(load(torrent, name));
        start();
        ASSERT_EQ(task_state_run, task().state());
        ASSERT_EQ(5u, pieces().piece_count());
        const std::string bytes = stream();
        const auto piece_bytes = [&](std::int32_t p) {
            return bytes.substr(pieces().piece_offset(p), pieces().piece_size(p));
        };
        deliver(0);
        deliver(1);
        settle();
        ASSERT_EQ(piece_verified, pieces().state_of(1));
        {
            SCOPED_TRACE("b.bin skipped: the verified piece 1 is copied");
            const BlockingCalls calls;
            StorageGate gate(*thread_, held_at_most);
            owner_->set_file_priorities({{1, 2, -1}});
            run_posted();
            gate.release();
            ASSERT_TRUE(pump_until([&] { return pieces().storage().file(1).priority() == -1; }));
            settle();
            EXPECT_EQ(0u, calls.counted()) << calls.last();
        }
        {
            SCOPED_TRACE("pieces 3 and 4 downloaded, their copies and checks behind the held storage thread");
            const BlockingCalls calls;
            {
                StorageGate gate(*thread_, held_at_most);
                deliver(3);
                deliver(4);
                tick(PieceManage::timer_interval_ms + 1);
                run_posted();
                gate.release();
                settle();
            }
            ASSERT_TRUE(pump_until([&] {
                return pieces().state_of(3) == piece_verified && pieces().state_of(4) == piece_verified;
            }));
            EXPECT_EQ(0u, calls.counted()) << calls.last();
        }
        {
            SCOPED_TRACE("stop");
            const BlockingCalls calls;
            StorageGate gate(*thread_, held_at_most);
            owner_->stop();
            run_posted();
            gate.release();
            ASSERT_TRUE(pump_until([&] { return task().state() == task_state_stop && !owner_->stopping(); }));
            EXPECT_EQ(0u, calls.counted()) << calls.last();
        }
        PiecePartList kept;
        kept.set_layout(32768, 5);
        std::uint32_t piece_length = 0;
        ASSERT_TRUE(load_piece_part_file(pieces().piece_part_path(), piece_length, kept));
        EXPECT_EQ(32768u, piece_length);
        for (const std::int32_t p : {1, 3}) {
            Core_Common::vector_buffer copy;
            ASSERT_TRUE(read_piece_from_piece_part_file(piece_part_view(kept, pieces().piece_part_path()), p, copy))
                << p;
            EXPECT_TRUE(std::string(copy.data(), copy.size()) == piece_bytes(p)) << p;
            EXPECT_TRUE(kept.holds_piece(p)) << p;
        }

        {
            SCOPED_TRACE("start: the piece-part file is read on the storage thread");
            // The start may still read the .torrent here (one read); the
            // piece-part file's header, tables and ranges are read there.
            const std::uint64_t reads_at = Core_Common::owner_blocking_calls("file_t::read_at");
            const BlockingCalls calls;
            StorageGate gate(*thread_, held_at_most);
            owner_->start();
            run_posted();
            // The start runs once the storage thread has opened the files.
            gate.release();
            ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run && pieces().writes_settled(); }));
            EXPECT_TRUE(pieces().piece_part_list().holds_piece(1));
            EXPECT_TRUE(pieces().piece_part_list().holds_piece(3));
            EXPECT_TRUE(pieces().piece_part_list().has_slot(1));
            EXPECT_LE(Core_Common::owner_blocking_calls("file_t::read_at"), reads_at + 1);
            EXPECT_EQ(0u, calls.waits()) << calls.last();
        }
        {
            SCOPED_TRACE("b.bin chosen again: pieces 1 and 3 go back to the files from the piece-part file");
            const BlockingCalls calls;
            const std::uint64_t hashed_here = Core_Common::sha1_bytes_hashed_here();
            StorageGate gate(*thread_, held_at_most);
            owner_->set_file_priorities({{1, 2, 0}});
            run_posted();
            gate.release();
            ASSERT_TRUE(pump_until([&] {
                return pieces().storage().file(1).priority() == 0 && pieces().state_of(1) == piece_verified &&
                       pieces().state_of(3) == piece_verified;
            }));
            settle();
            EXPECT_EQ(0u, calls.counted()) << calls.last();
            EXPECT_EQ(hashed_here, Core_Common::sha1_bytes_hashed_here());
            EXPECT_TRUE(pieces().storage().file(1).is_open());
        }
        deliver(2);
        settle();
        stop();
        for (const char* file : {"a.bin", "b.bin", "c.bin"}) {
            EXPECT_TRUE(read_bytes(dir_.file("save/" + std::string(c.name) + "/" + file)) == sources_[file]) << file;
        }
    }
}

// A transfer that fails on a file cut behind the task's back (here the check
// of a piece read back from the files, the cache off) has the file's length
// looked at on the storage thread: the pieces beyond what is left go missing
// and the fault is told (and stops the task) when that answer comes back as
// a message. Until the fault is told the window's thread makes no blocking
// call and hashes nothing; the stop makes no blocking call either.
// A task made again from its detail file, as the program makes it at its
// next start (the file read off the window's thread by its owner), reads
// its piece-part file on the storage thread: the window's thread makes no
// disk call, and the list holds the skipped file's boundary piece once the
// storage thread's message is back.
TEST_F(TaskOwnerWaitsTest, ATaskResumedFromItsDetailFileReadsThePiecePartFileOffTheWindowThread) {
    const std::string torrent = make_torrent(
        {{"a.bin", random_content(50000)}, {"b.bin", random_content(50000)}, {"c.bin", random_content(50000)}});
    ASSERT_TRUE(load(torrent));
    start();
    deliver(0);
    deliver(1);
    settle();
    ASSERT_EQ(piece_verified, pieces().state_of(1));
    // b.bin skipped: the verified piece 1 it shares with a.bin goes into
    // the piece-part file.
    owner_->set_file_priorities({{1, 2, -1}});
    run_posted();
    ASSERT_TRUE(pump_until([&] { return pieces().storage().file(1).priority() == -1; }));
    settle();
    stop();
    ASSERT_TRUE(pump_until([&] { return task().state() == task_state_stop && !owner_->stopping(); }));
    std::vector<char> detail;
    ASSERT_TRUE(Core_Common::read_file(Core_Common::to_path(dir_.wfile("detail.xml")), detail));

    make_task();
    owner_->set_torrent_path(Core_Common::utf8_to_wide(torrent));
    owner_->set_detail_file_path(dir_.wfile("detail.xml"));
    const BlockingCalls calls;
    StorageGate gate(*thread_, held_at_most);
    ASSERT_TRUE(owner_->task_detail_file_load_from(detail));
    EXPECT_EQ(-1, pieces().storage().file(1).priority());
    EXPECT_FALSE(pieces().piece_part_list().holds_piece(1));
    gate.release();
    ASSERT_TRUE(pump_until([&] { return pieces().piece_part_list().holds_piece(1); }));
    EXPECT_EQ(0u, calls.counted()) << calls.labels();
}

TEST_F(TaskOwnerWaitsTest, AFileCutUnderAFailedTransferIsMeasuredOffTheWindowThread) {
    context_->disk.cache_min_mib = 0;
    make_task();
    // a.bin ends half-way through piece 1, whose second slice is b.bin's.
    const std::string torrent =
        make_torrent({{"a.bin", random_content(32768 + 16384)}, {"b.bin", random_content(32768)}});
    ASSERT_TRUE(load(torrent));
    start();
    ASSERT_EQ(task_state_run, task().state());
    const std::string bytes = stream();
    deliver(0);
    ASSERT_TRUE(pieces().mark_range_requested(1, 0, 32768, false));
    bool still = false;
    task().piece_manage().save_block(9, 1, 0, 16384, bytes.data() + 32768, 0, still);
    settle();
    ASSERT_EQ(piece_verified, pieces().state_of(0));
    ASSERT_TRUE(owner_->faults.empty());

    const BlockingCalls calls;
    const std::uint64_t hashed_here = Core_Common::sha1_bytes_hashed_here();
    fs::resize_file(fs::path(pieces().storage().file(0).disk_path()), 100);
    // The stop the fault asks for waits until the fault is looked at.
    owner_->admit = false;
    // Piece 1 complete: its check reads a.bin's part and finds it gone.
    task().piece_manage().save_block(9, 1, 16384, 16384, bytes.data() + 49152, 0, still);
    ASSERT_TRUE(pump_until([&] { return !owner_->faults.empty(); }));
    EXPECT_EQ(hashed_here, Core_Common::sha1_bytes_hashed_here());
    EXPECT_EQ(0u, calls.counted()) << calls.last();
    owner_->admit = true;
    stop();
    ASSERT_EQ(task_state_stop, task().state());
    ASSERT_EQ(1u, owner_->faults.size());
    EXPECT_EQ(disk_fault_file_shortened, owner_->faults[0].reason);
    EXPECT_EQ(piece_missing, pieces().state_of(0));
    EXPECT_EQ(piece_missing, pieces().state_of(1));
    EXPECT_EQ(0u, pieces().storage().file(0).bytes_present());
    EXPECT_EQ(0u, calls.counted()) << calls.last();
}

// Data found at the save location is checked before the first run; the
// check's end is followed by its stop, which hands the closing of the files
// (and the detail file) to the storage thread, held here, instead of waiting
// for it; the task shows the check until that stop is done, then runs. A
// stop asked for while a second check runs ends that check (cancelled or
// just ended) the same way: the window's thread waits for neither the
// check's thread nor the storage thread.
TEST_F(TaskOwnerWaitsTest, AStopOfTheDataCheckWaitsForNothingOnTheWindowThread) {
    const std::string torrent =
        make_torrent({{"a.bin", random_content(20 * 32768)}, {"b.bin", random_content(20 * 32768 + 100)}});
    fs::create_directories(dir_.file("save/content"));
    for (const char* name : {"a.bin", "b.bin"}) {
        write_bytes(dir_.file(std::string("save/content/") + name), sources_[name]);
    }
    ASSERT_TRUE(load(torrent));
    {
        SCOPED_TRACE("the check before the first run, ended");
        const BlockingCalls calls;
        // The start's look at the files and the check's opens are handed
        // over first: the gate holds the storage thread from the stop's
        // request on, once the check is over.
        std::optional<StorageGate> gate;
        owner_->on_request = [&] {
            if (!gate && task().state() == task_state_hash && task().request_queue().front() == task_state_stop)
                gate.emplace(*thread_, held_at_most);
        };
        owner_->start();
        // Only the messages: the storage thread is held.
        const auto stopping_after_check = [&] { return task().stopping() && !task().piece_manage().hash_running(); };
        for (int i = 0; i < 2000 && !stopping_after_check(); ++i) {
            run_posted();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(stopping_after_check());
        owner_->on_request = nullptr;
        ASSERT_TRUE(gate.has_value());
        EXPECT_EQ(task_state_hash, task().state());
        EXPECT_EQ(0u, calls.waits()) << calls.last();
        gate->release();
        ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run && !task().stopping(); }));
        EXPECT_EQ(0u, calls.waits()) << calls.last();
        EXPECT_TRUE(task().piece_manage().is_complete());
    }
    stop();
    ASSERT_EQ(task_state_stop, task().state());
    {
        SCOPED_TRACE("a second check, stopped at once");
        const BlockingCalls calls;
        task().queue_state(task_state_hash);
        task().task_state_move_on();
        ASSERT_EQ(task_state_hash, task().state());
        owner_->stop();
        run_posted();
        ASSERT_TRUE(pump_until([&] { return task().state() == task_state_stop && !task().stopping(); }));
        EXPECT_FALSE(task().piece_manage().hash_running());
        EXPECT_EQ(0u, calls.waits()) << calls.last();
        EXPECT_EQ(0, pieces().prepare_count());
    }
    EXPECT_TRUE(fs::exists(dir_.file("detail.xml")));
    for (const char* name : {"a.bin", "b.bin"}) EXPECT_TRUE(save_file(name) == sources_[name]) << name;
}

// A check of data found before the first run that the task pool admits
// later, once its look at the disk is back (no room for it when asked): the
// check looks again on the storage thread, the task in its check meanwhile,
// so the admission reads and looks at nothing on the window's thread. A
// stop while that look is out waits for it as for the check, which then
// ends at once without opening the files.
TEST_F(TaskOwnerWaitsTest, ACheckAdmittedAfterItsLookCameBackLooksAgainOffTheWindowThread) {
    for (const bool stopped_during_look : {false, true}) {
        SCOPED_TRACE(stopped_during_look ? "stopped while its look is out" : "run to its end");
        make_task();
        const std::string torrent = make_torrent({{"a.bin", random_content(50000)}, {"b.bin", random_content(50000)}});
        const std::string folder = stopped_during_look ? "save/stopped/" : "save/checked/";
        fs::create_directories(dir_.file(folder));
        for (const char* file : {"a.bin", "b.bin"}) write_bytes(dir_.file(folder + file), sources_[file]);
        ASSERT_TRUE(load(torrent, stopped_during_look ? L"stopped" : L"checked"));
        // The pool has no room when the check is asked for.
        owner_->admit = false;
        const int requests = owner_->requests;
        ASSERT_TRUE(owner_->check_existing_data());
        ASSERT_TRUE(
            pump_until([&] { return owner_->requests > requests && !task().existing_data_decision_out(); }));
        ASSERT_EQ(task_state_stop, task().state());
        ASSERT_EQ(task_state_hash, task().request_queue().front());
        const std::size_t checks = texts(event_hash_check_ended).size();

        const BlockingCalls calls;
        {
            StorageGate gate(*thread_, held_at_most);
            owner_->admit = true;
            owner_->task_state_move_on();  // as the pool admits it later
            run_posted();
            EXPECT_EQ(task_state_hash, task().state());
            EXPECT_TRUE(task().check_running());
            EXPECT_FALSE(task().piece_manage().hash_running());
            if (stopped_during_look) {
                owner_->stop();
                run_posted();
                EXPECT_TRUE(task().stopping());
            }
            EXPECT_EQ(0u, calls.counted()) << calls.labels();
            gate.release();
        }
        ASSERT_TRUE(pump_until([&] {
            return task().state() == task_state_stop && task().request_queue().empty() && !task().stopping();
        }));
        EXPECT_EQ(checks + 1, texts(event_hash_check_ended).size());
        EXPECT_EQ(!stopped_during_look, task().piece_manage().is_complete());
        EXPECT_EQ(0, pieces().prepare_count());
        // A stop before the files opened has the stopped task's detail
        // file written on the storage thread too; nothing touches the disk
        // or waits here.
        EXPECT_EQ(0u, calls.waits()) << calls.labels();
        EXPECT_EQ(0u, calls.transfers()) << calls.labels();
        if (!stopped_during_look) {
            EXPECT_EQ(0u, calls.counted()) << calls.labels();
        }
    }
}

// A check of the data of a task whose skipped file's boundary pieces the
// piece-part file keeps: the check reads that file itself, on its own thread,
// so the window's thread reads nothing of it as the check starts and waits
// for nothing; the check still finds the kept pieces good (piece 3's part
// in b.bin lies in that file alone) and the list still holds them.
TEST_F(TaskOwnerWaitsTest, TheDataCheckReadsThePiecePartFileOffTheWindowThread) {
    const std::string torrent = make_torrent(
        {{"a.bin", random_content(50000)}, {"b.bin", random_content(50000)}, {"c.bin", random_content(50000)}});
    ASSERT_TRUE(load(torrent));
    start();
    ASSERT_EQ(task_state_run, task().state());
    deliver(0);
    deliver(1);
    settle();
    owner_->set_file_priorities({{1, 2, -1}});
    run_posted();
    ASSERT_TRUE(pump_until([&] { return pieces().storage().file(1).priority() == -1; }));
    deliver(3);
    deliver(4);
    settle();
    ASSERT_TRUE(pump_until([&] {
        return pieces().state_of(3) == piece_verified && pieces().state_of(4) == piece_verified;
    }));
    stop();
    ASSERT_EQ(task_state_stop, task().state());

    // The check's start may still read the .torrent here (one read); the
    // piece-part file's header, tables and ranges are read by the check.
    const std::uint64_t reads_at = Core_Common::owner_blocking_calls("file_t::read_at");
    const BlockingCalls calls;
    task().queue_state(task_state_hash);
    task().task_state_move_on();
    ASSERT_EQ(task_state_hash, task().state());
    ASSERT_TRUE(pump_until([&] { return !task().check_running(); }));
    EXPECT_TRUE(task().piece_manage().hash_completed());
    EXPECT_LE(Core_Common::owner_blocking_calls("file_t::read_at"), reads_at + 1);
    EXPECT_EQ(0u, calls.waits()) << calls.last();
    for (const std::int32_t p : {0, 1, 3, 4}) EXPECT_EQ(piece_verified, pieces().state_of(p)) << p;
    EXPECT_TRUE(pieces().piece_part_list().holds_piece(1));
    EXPECT_TRUE(pieces().piece_part_list().holds_piece(3));
    stop();
    EXPECT_EQ(task_state_stop, task().state());
}

// A check of the data asked for at the window's opening has its files
// finished and opened on the storage thread, held here from the check's
// request on while a start or a stop is asked: the task reads as in its
// check meanwhile, a start queues its run after the check and a stop ends
// it, as during a check. From the check's request to the end the window's
// thread makes no blocking call (no open of a file among them); the data
// is found and kept.
TEST_F(TaskOwnerWaitsTest, AStartOrAStopWhileTheChecksFilesOpenIsTakenAsDuringTheCheck) {
    const std::string torrent =
        make_torrent({{"a.bin", random_content(4 * 32768)}, {"b.bin", random_content(2 * 32768 + 100)}});
    const auto run_posted_until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 5000 && !done(); ++i) {
            run_posted();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    };
    for (const bool start_asked : {true, false}) {
        const std::string name = start_asked ? "started" : "stopped";
        SCOPED_TRACE(name);
        make_task();
        fs::create_directories(dir_.file("save/" + name));
        for (const char* file : {"a.bin", "b.bin"}) write_bytes(dir_.file("save/" + name + "/" + file), sources_[file]);
        ASSERT_TRUE(load(torrent, Core_Common::utf8_to_wide(name)));
        // As the task pool admits a check it has room for.
        owner_->admit_at_once = true;
        std::optional<StorageGate> gate;
        std::optional<BlockingCalls> calls;
        owner_->on_request = [&] {
            const std::vector<int>& queue = task().request_queue();
            if (gate || task().state() != task_state_stop || queue.empty() || queue.front() != task_state_hash) return;
            calls.emplace();
            gate.emplace(*thread_, held_at_most);
        };
        ASSERT_TRUE(owner_->check_existing_data());
        ASSERT_TRUE(run_posted_until([&] { return task().state() == task_state_hash; }));
        ASSERT_TRUE(gate.has_value());
        owner_->on_request = nullptr;
        EXPECT_TRUE(task().piece_manage().preparing_check());
        EXPECT_TRUE(task().piece_manage().hash_running());
        if (start_asked) {
            owner_->start();
            EXPECT_EQ((std::vector<int>{task_state_stop, task_state_run}), task().request_queue());
        } else {
            owner_->stop();
        }
        run_posted();
        EXPECT_EQ(task_state_hash, task().state());
        EXPECT_EQ(0u, calls->counted()) << calls->labels();
        gate->release();
        const task_run_state_enum end = start_asked ? task_state_run : task_state_stop;
        ASSERT_TRUE(pump_until([&] {
            return task().state() == end && !task().stopping() && !task().piece_manage().hash_running();
        }));
        ASSERT_TRUE(pump_until([&] { return pieces().writes_settled(); }));
        EXPECT_EQ(0u, calls->counted()) << calls->labels();
        EXPECT_EQ(1u, texts(event_hash_check_ended).size());
        if (start_asked) {
            EXPECT_TRUE(task().piece_manage().is_complete());
            stop();
        } else {
            EXPECT_FALSE(task().piece_manage().hash_completed());
            EXPECT_EQ(0, pieces().prepare_count());
        }
        ASSERT_EQ(task_state_stop, task().state());
        for (const char* file : {"a.bin", "b.bin"}) {
            EXPECT_TRUE(read_bytes(dir_.file("save/" + name + "/" + file)) == sources_[file]) << file;
        }
    }
}

// A start asked for while the look of a check of the data asked for is out
// (the storage thread held) decides for itself, as a start while the
// piece-part file is read does: the decision that comes back after it is
// dropped, and the start's own look finds the data, checked before the run.
// The start is not lost to the look under way, and the data is checked once.
TEST_F(TaskOwnerWaitsTest, AStartWhileTheChecksLookIsOutRunsAfterTheCheck) {
    // a.bin ends on a piece's end: no piece-part file to read first.
    const std::string torrent =
        make_torrent({{"a.bin", random_content(4 * 32768)}, {"b.bin", random_content(2 * 32768 + 100)}});
    fs::create_directories(dir_.file("save/content"));
    for (const char* file : {"a.bin", "b.bin"}) write_bytes(dir_.file(std::string("save/content/") + file), sources_[file]);
    ASSERT_TRUE(load(torrent));
    owner_->admit_at_once = true;
    {
        StorageGate gate(*thread_, held_at_most);
        ASSERT_TRUE(owner_->check_existing_data());
        EXPECT_TRUE(task().existing_data_decision_out());
        EXPECT_TRUE(thread_->has_queued_write(&pieces().storage(), -1));
        owner_->start();
        run_posted();
        EXPECT_TRUE(task().request_queue().empty());
        EXPECT_EQ(task_state_stop, task().state());
        gate.release();
    }
    ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run && !task().stopping(); }));
    EXPECT_FALSE(task().existing_data_decision_out());
    EXPECT_EQ(1u, texts(event_hash_check_data_found).size());
    EXPECT_EQ(1u, texts(event_hash_check_ended).size());
    EXPECT_TRUE(task().piece_manage().is_complete());
    stop();
    ASSERT_EQ(task_state_stop, task().state());
}

// The piece-part file's read that decides whether data found is checked
// before a first run is made on the storage thread, held here: the window's
// thread reads nothing of it and decides nothing until it is back. The task
// deleted while that read is queued drops it, and nothing of it runs against
// the task gone once the storage thread goes on (AddressSanitizer watches).
TEST_F(TaskOwnerWaitsTest, ATaskGoneWhileItsExistingDataReadIsOutLeavesNothingBehind) {
    const std::string torrent = make_torrent({{"a.bin", random_content(50000)}, {"b.bin", random_content(50000)}});
    fs::create_directories(dir_.file("save/content"));
    for (const char* file : {"a.bin", "b.bin"}) write_bytes(dir_.file(std::string("save/content/") + file), sources_[file]);
    ASSERT_TRUE(load(torrent));
    ASSERT_FALSE(pieces().piece_part_list().records().empty());
    const Storage* storage = &pieces().storage();
    {
        StorageGate gate(*thread_, held_at_most);
        const BlockingCalls calls;
        ASSERT_TRUE(owner_->check_existing_data());
        EXPECT_TRUE(task().existing_data_decision_out());
        EXPECT_TRUE(task().request_queue().empty());
        EXPECT_TRUE(thread_->has_queued_write(storage, -1));
        EXPECT_EQ(0u, calls.counted()) << calls.labels();
        owner_.reset();
        EXPECT_FALSE(thread_->has_queued_write(storage, -1));
        EXPECT_EQ(0u, calls.waits()) << calls.last();
        gate.release();
    }
    make_task();
    ASSERT_TRUE(load(torrent));
    pump();
    // The new task decides as the gone one would have.
    ASSERT_TRUE(owner_->check_existing_data());
    ASSERT_TRUE(pump_until([&] { return !task().existing_data_decision_out(); }));
    EXPECT_EQ(1u, texts(event_hash_check_data_found).size());
    ASSERT_TRUE(pump_until([&] { return task().state() == task_state_stop && task().request_queue().empty(); }));
    EXPECT_TRUE(task().piece_manage().is_complete());
}

// A stopped task of three files (a.bin and b.bin two pieces each, c.bin
// three) that ran with c.bin skipped and has the given pieces; c.bin, which
// holds no data, is gone from the disk.
class TaskFilesChangeTest : public TaskOwnerWaitsTest {
protected:
    void stopped_with_data(const std::vector<std::int32_t>& delivered, const std::wstring& name = L"content") {
        const std::string torrent = make_torrent({{"a.bin", random_content(2 * 32768)},
                                                  {"b.bin", random_content(2 * 32768)},
                                                  {"c.bin", random_content(70000)}});
        ASSERT_TRUE(load(torrent, name));
        start();
        owner_->set_file_priorities({{2, 3, -1}});
        ASSERT_TRUE(pump_until([&] { return pieces().storage().file(2).priority() == -1; }));
        for (const std::int32_t p : delivered) deliver(p);
        settle();
        stop();
        ASSERT_EQ(task_state_stop, task().state());
        const std::string folder = "save/" + Core_Common::wide_to_utf8(name) + "/";
        for (const char* file : {"c.bin", "c.bin.qm!"}) fs::remove(dir_.file(folder + file));
    }
    bool on_disk(const std::string& name) { return save_exists(name) || save_exists(name + ".qm!"); }
};

// A stopped task with data of its own has its files prepared for a change
// of its file priorities: the looks at them (the survey standing for the
// looks at changed and missing files), their opens and their closing are
// disk work of the storage thread, held here while the change is asked for.
// Until the outcome is back nothing changes; then the change applies with
// its notices as it did when the files were opened on the window's thread,
// which makes no blocking call and opens no file.
TEST_F(TaskFilesChangeTest, AChangeOfTheFilePrioritiesOfAStoppedTaskOpensItsFilesOffTheWindowThread) {
    stopped_with_data({0, 1, 2, 3});
    ASSERT_EQ(1000u, pieces().selection_permille());
    ASSERT_FALSE(on_disk("c.bin"));

    struct change_case_t {
        const char* name;
        const char* touched;  // changed behind the task's back first (or null)
        std::vector<file_priority_range_t> ranges;
        std::size_t file;
        std::int32_t priority;
        std::vector<int> notices;
        const char* kept;  // on disk afterwards (or null)
        bool files_changed;
    };
    const change_case_t cases[] = {
        {"the skipped file without data chosen again: made", nullptr, {{2, 3, 0}}, 2, 0,
         {task_notify_incomplete_again, task_notify_selection_reopened}, "c.bin", false},
        {"a file with data skipped: kept", nullptr, {{1, 2, -1}}, 1, -1, {}, "b.bin", false},
        {"the file without data skipped again", nullptr, {{2, 3, -1}}, 2, -1,
         {task_notify_complete_by_selection, task_notify_selection_finished}, "a.bin", false},
        {"a file changed behind the task's back: found by the survey", "a.bin", {{1, 2, 0}}, 1, 0, {}, "b.bin", true},
    };
    for (const change_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.touched) {
            const fs::path touched = dir_.file(std::string("save/content/") + c.touched);
            fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(10));
        }
        const std::int32_t before = pieces().storage().file(c.file).priority();
        const std::size_t changed_events = texts(event_files_changed).size();
        owner_->take_notices();
        const BlockingCalls calls;
        {
            StorageGate gate(*thread_, held_at_most);
            owner_->set_file_priorities(c.ranges);
            run_posted();
            EXPECT_EQ(before, pieces().storage().file(c.file).priority());
            EXPECT_TRUE(owner_->notices.empty());
            gate.release();
            ASSERT_TRUE(pump_until([&] {
                return pieces().storage().file(c.file).priority() == c.priority &&
                       !task().piece_manage().stopping();
            }));
        }
        EXPECT_EQ(c.notices, owner_->take_notices());
        EXPECT_EQ(0, pieces().prepare_count());
        EXPECT_EQ(task_state_stop, task().state());
        if (c.kept) {
            EXPECT_TRUE(on_disk(c.kept)) << c.kept;
        }
        EXPECT_EQ(c.files_changed ? changed_events + 1 : changed_events, texts(event_files_changed).size());
        EXPECT_EQ(c.files_changed ? piece_unchecked : piece_verified, pieces().state_of(0));
        EXPECT_EQ(0u, calls.opens()) << calls.labels();
        EXPECT_EQ(0u, calls.counted()) << calls.labels();
    }
    EXPECT_TRUE(save_file("b.bin") == sources_["b.bin"]);
}

// The opens of a stopped task's files for a change of its file priorities
// are out (queued behind the held storage thread) when a start, a stop or
// another change is asked for: each follows the change, in the order asked;
// the window's thread makes no blocking call meanwhile, nor in the start.
TEST_F(TaskFilesChangeTest, WhatIsAskedForWhileTheOpensForAChangeAreOutFollowsInOrder) {
    struct order_case_t {
        const char* name;
        bool stop_after_start;
        task_run_state_enum state;
    };
    for (const order_case_t& c : {order_case_t{"start", false, task_state_run},
                                  order_case_t{"start, then stop", true, task_state_stop}}) {
        SCOPED_TRACE(c.name);
        make_task();
        // As the task pool admits a task it has room for.
        owner_->admit_at_once = true;
        stopped_with_data({0}, c.stop_after_start ? L"order2" : L"order1");
        const std::size_t starts = texts(event_task_started).size();
        const BlockingCalls calls;
        {
            owner_->set_file_priorities({{2, 3, 0}});
            // Held once the look is done: its outcome hands the opens over.
            StorageGate gate(*thread_, held_at_most);
            run_posted();
            EXPECT_TRUE(thread_->has_queued_write(&pieces().storage(), -1));
            owner_->start();
            if (c.stop_after_start) owner_->stop();
            owner_->set_file_priorities({{1, 2, -1}});
            run_posted();
            EXPECT_EQ(-1, pieces().storage().file(2).priority());
            EXPECT_EQ(0, pieces().storage().file(1).priority());
            EXPECT_EQ(task_state_stop, task().state());
            gate.release();
            ASSERT_TRUE(pump_until([&] {
                return pieces().storage().file(1).priority() == -1 && task().state() == c.state &&
                       !task().piece_manage().stopping() && !task().starting_files();
            }));
        }
        EXPECT_EQ(0, pieces().storage().file(2).priority());
        EXPECT_TRUE(fs::exists(pieces().storage().file(2).disk_path()));
        EXPECT_EQ(c.stop_after_start ? 0u : 1u, texts(event_task_started).size() - starts);
        EXPECT_EQ(c.state == task_state_run ? 1 : 0, pieces().prepare_count());
        EXPECT_EQ(0u, calls.counted()) << calls.labels();
        stop();
        ASSERT_EQ(task_state_stop, task().state());
    }
}

// A step the task pool lets run while the files a stopped task opened for a
// change of its file priorities are still being closed waits for them: the
// start runs once they are closed, and only then.
TEST_F(TaskFilesChangeTest, AStepAdmittedWhileTheFilesOfAChangeCloseWaitsForThem) {
    stopped_with_data({0});
    const std::size_t starts = texts(event_task_started).size();
    owner_->set_file_priorities({{2, 3, 0}});
    // Up to the message that applied the change and began closing its files.
    ASSERT_TRUE(qv_test::step_messages_until([&] { return pieces().storage().file(2).priority() == 0; }));
    ASSERT_TRUE(task().piece_manage().stopping());
    task().queue_state(task_state_run);
    task().task_state_move_on();  // as the pool admits it
    EXPECT_EQ(task_state_stop, task().state());
    EXPECT_EQ(starts, texts(event_task_started).size());
    EXPECT_TRUE(task().disk_work_out());
    ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run && !task().starting_files(); }));
    EXPECT_EQ(starts + 1, texts(event_task_started).size());
    EXPECT_TRUE(task().request_queue().empty());
    EXPECT_EQ(1, pieces().prepare_count());
    stop();
    ASSERT_EQ(task_state_stop, task().state());
}

// A task deleted while the opens of its files for a change of its file
// priorities are queued: the opens are dropped with it, so no file of the
// change is made and nothing of the task is left on the storage thread.
TEST_F(TaskFilesChangeTest, ATaskDeletedWithTheOpensForAChangeQueuedLeavesNothingBehind) {
    stopped_with_data({0});
    ASSERT_FALSE(on_disk("c.bin"));
    const Core_BitTorrent::Storage* layout = &pieces().storage();
    {
        owner_->set_file_priorities({{2, 3, 0}});
        StorageGate gate(*thread_, held_at_most);
        run_posted();
        ASSERT_TRUE(thread_->has_queued_write(layout, -1));
        // As the window deletes a task: stopped, its stop's work done, gone.
        owner_->stop();
        owner_->finish_stopping();
        owner_->destroy_task();
        EXPECT_FALSE(thread_->has_queued_write(layout, -1));
        gate.release();
    }
    pump();
    EXPECT_FALSE(on_disk("c.bin"));
    EXPECT_FALSE(thread_->has_queued_write(layout, -1));
    EXPECT_TRUE(on_disk("a.bin"));
}

// A change of the file priorities whose opens went through on the storage
// thread, the worker in work of the task after them and a save of the
// detail file queued behind that, when the task goes: deleted, or stopped
// with its stop finished at once (then its files deleted, as the remote
// panel deletes a task). The window's thread waits for none of it (the
// work under way, the save, the closing of what the opens opened, the
// task's release); the change is called off, the work goes on with the
// task's layout, which outlives the task until the worker is past it, the
// files are closed there, the save reaches the disk, and nothing is
// written after the files are deleted.
TEST_F(TaskFilesChangeTest, ATaskGoingWhileTheOpensForAChangeAreUnderWayWaitsForNothing) {
    enum going_enum { going_deleted, going_stopped, going_files_deleted };
    struct going_case_t {
        const char* name;
        going_enum how;
    };
    for (const going_case_t& c : {going_case_t{"deleted", going_deleted}, going_case_t{"stopped", going_stopped},
                                  going_case_t{"stopped, its files deleted", going_files_deleted}}) {
        SCOPED_TRACE(c.name);
        make_task();
        const std::wstring name = L"going" + std::to_wstring(static_cast<int>(c.how));
        stopped_with_data({0}, name);
        const fs::path folder = dir_.file("save/" + Core_Common::wide_to_utf8(name));
        const fs::path detail = dir_.file("detail.xml");
        fs::remove(detail);
        Storage* layout = &pieces().storage();
        std::promise<void> entered;
        std::promise<void> go;
        std::shared_future<void> going = go.get_future().share();
        std::atomic<std::size_t> files_seen{0};
        {
            owner_->set_file_priorities({{2, 3, 0}});
            // Held once the look is done: its outcome hands the opens over.
            StorageGate gate(*thread_, held_at_most);
            run_posted();
            ASSERT_TRUE(thread_->has_queued_write(layout, -1));
            pieces().queue_file_work(
                [&entered, going, &files_seen, layout] {
                    entered.set_value();
                    going.wait_for(held_at_most);
                    files_seen = layout->file_count();
                },
                nullptr);
            task().set_comment(L"saved after the opens");
            owner_->task_detail_file_save();
            gate.release();
        }
        ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(std::chrono::seconds(10)));
        // The opens went through; their outcome is not taken yet.
        EXPECT_NE(0u, descriptors_under(folder));

        const BlockingCalls calls;
        if (c.how == going_deleted) {
            owner_->destroy_task();
        } else {
            owner_->stop();
            owner_->finish_stopping();
            ASSERT_EQ(task_state_stop, task().state());
            if (c.how == going_files_deleted) owner_->delete_files(true, true, true);
        }
        EXPECT_EQ(0u, calls.counted()) << calls.labels();
        EXPECT_FALSE(fs::exists(detail));

        go.set_value();
        pump_past_a_task_gone();
        EXPECT_EQ(0u, calls.counted()) << calls.labels();
        EXPECT_EQ(3u, files_seen.load());
        EXPECT_EQ(0u, descriptors_under(folder));
        if (c.how == going_files_deleted) {
            EXPECT_FALSE(fs::exists(detail));
            for (const char* file : {"a.bin", "b.bin"}) {
                EXPECT_FALSE(fs::exists(folder / file) || fs::exists(folder / (std::string(file) + ".qm!"))) << file;
            }
        } else {
            EXPECT_EQ(L"saved after the opens", saved_comment(*saved_detail(detail.wstring())));
            EXPECT_TRUE(fs::exists(folder / "a.bin") || fs::exists(folder / "a.bin.qm!"));
        }
        if (c.how == going_stopped) {
            // The change was called off with the opens' outcome.
            EXPECT_EQ(-1, pieces().storage().file(2).priority());
            EXPECT_EQ(0, pieces().prepare_count());
            EXPECT_FALSE(pieces().storage().file(2).is_open());
            EXPECT_TRUE(pieces().writes_settled());
        }
    }
}

// The files of a finished download moved by the owner: the task's save
// folder is the new one while its entries still lie under the old. The run
// that follows the move lays them out under the new folder and hands its
// looks at the disk and its opens to the storage thread like any start:
// the window's thread makes no blocking call from the run's request on.
TEST_F(TaskOwnerWaitsTest, TheRunAfterAMoveOfTheFilesLooksAndOpensOffTheWindowThread) {
    const std::string torrent = make_torrent({{"a.bin", random_content(3 * 32768)}, {"b.bin", random_content(5000)}});
    ASSERT_TRUE(load(torrent));
    owner_->admit_at_once = true;
    const std::wstring target = dir_.wfile("moved");
    fs::create_directories(dir_.file("moved"));
    owner_->on_selection_complete = [&] { task().set_move_target(Core_Common::path_t(target)); };
    std::optional<BlockingCalls> run;
    owner_->on_request = [&] {
        const std::vector<int>& queue = task().request_queue();
        if (!run && !queue.empty() && queue.front() == task_state_run && task().state() == task_state_stop &&
            task().save_folder() == target) {
            run.emplace();
        }
    };
    start();
    deliver_all();
    ASSERT_TRUE(pump_until([&] {
        return run.has_value() && task().state() == task_state_run && !task().starting_files() &&
               pieces().writes_settled();
    }));
    owner_->on_request = nullptr;
    EXPECT_EQ(0u, run->counted()) << run->labels();
    EXPECT_EQ(1u, texts(event_move_succeeded).size());
    EXPECT_EQ(dir_.wfile("moved/content"), pieces().storage().save_path());
    EXPECT_TRUE(read_bytes(dir_.file("moved/content/a.bin")) == sources_["a.bin"]);
    EXPECT_TRUE(pieces().storage().file(0).is_open());
    EXPECT_TRUE(task().piece_manage().is_complete());
}

// A stopped task's detail file (after its stop, at the exit, after a change
// of its save location) is written on the storage thread like a running
// task's: the window's thread builds the tree and touches no file, not even
// the place left by the change (its look goes with the save); the saves
// reach the disk in the order asked, each with the state at its request.
TEST_F(TaskOwnerWaitsTest, AStoppedTasksDetailSavesAreWrittenOnTheStorageThreadInTheOrderAsked) {
    const std::string torrent = make_torrent({{"a.bin", random_content(70000)}, {"b.bin", random_content(30000)}});
    ASSERT_TRUE(load(torrent, L"kept"));
    owner_->admit_at_once = true;
    start();
    deliver_all();
    ASSERT_TRUE(pump_until([&] { return task().piece_manage().files_in_place(); }));
    stop();
    ASSERT_EQ(task_state_stop, task().state());
    const fs::path detail = dir_.file("detail.xml");
    fs::remove(detail);
    const BlockingCalls calls;
    {
        StorageGate gate(*thread_, held_at_most);
        // The files stay at the place left: the next run checks the data.
        owner_->set_save_path({dir_.wfile("save"), L"moved", false});
        task().set_comment(L"first");
        owner_->task_detail_file_save();
        task().set_comment(L"second");
        owner_->task_detail_file_save();
        task().set_comment(L"not saved");
        EXPECT_EQ(0u, calls.counted()) << calls.labels();
        EXPECT_FALSE(fs::exists(detail));
        gate.release();
    }
    pump();
    EXPECT_EQ(hash_reason_location_changed, task().hash_reason());
    Core_Common::xml_node_t root;
    ASSERT_TRUE(root.load_file(dir_.wfile("detail.xml")));
    const Core_Common::xml_node_t* comment = root.find_child_const(L"Comment");
    ASSERT_NE(nullptr, comment);
    EXPECT_EQ(L"second", comment->text());
    bool hash_before = false;
    root.find_child_const(L"TorrentInfo")->get_attribute_bool(L"HashBeforeDl", hash_before);
    EXPECT_TRUE(hash_before);
}

// The last save asked for reaches the disk however the task's life ends
// right after it: the task deleted (the worker does the queued save after
// the deletion, which waits for nothing, instead of dropping it), or the
// storage thread stopped as at the exit (its worker does the queued work
// before it goes; a save after that is written at once).
TEST_F(TaskOwnerWaitsTest, ADetailSaveAskedForRightBeforeTheTaskGoesReachesTheDisk) {
    const std::string torrent = make_torrent({{"a.bin", random_content(70000)}});
    const auto saved_comment = [&] {
        Core_Common::xml_node_t root;
        if (!root.load_file(dir_.wfile("detail.xml"))) return std::wstring(L"no file");
        const Core_Common::xml_node_t* comment = root.find_child_const(L"Comment");
        return comment ? comment->text() : std::wstring(L"no comment");
    };
    ASSERT_TRUE(load(torrent));
    {
        StorageGate gate(*thread_, held_at_most);
        task().set_comment(L"before the deletion");
        owner_->task_detail_file_save();
        const BlockingCalls calls;
        make_task();
        EXPECT_EQ(0u, calls.waits()) << calls.labels();
    }
    // Past the work queued before (the save among it).
    StorageGate(*thread_).release();
    pump();
    EXPECT_EQ(L"before the deletion", saved_comment());

    ASSERT_TRUE(load(torrent));
    {
        StorageGate gate(*thread_, held_at_most);
        task().set_comment(L"before the stop");
        owner_->task_detail_file_save();
        // The stop waits for the worker, let go by another thread meanwhile.
        std::thread opener([&gate] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            gate.release();
        });
        thread_->stop();
        opener.join();
    }
    EXPECT_EQ(L"before the stop", saved_comment());
    task().set_comment(L"after the stop");
    owner_->task_detail_file_save();
    EXPECT_EQ(L"after the stop", saved_comment());
}

// A stopped task deleted while the storage thread works for it: the worker
// is in a work on the task's files, with block writes, a read and a save of
// the detail file of the task queued behind it. The deletion waits for none
// of it: the writes and the read are dropped, the work under way goes on with
// the task's layout, which outlives the task until the worker is past it (a
// layout freed under it is a fault AddressSanitizer shows), and what it
// reports finds nobody; the save still reaches the disk after it.
TEST_F(TaskOwnerWaitsTest, ATaskDeletedWhileTheStorageThreadWorksForItWaitsForNothing) {
    const std::string torrent = make_torrent({{"a.bin", random_content(70000)}, {"b.bin", random_content(30000)}});
    ASSERT_TRUE(load(torrent));
    owner_->admit_at_once = true;
    start();
    deliver(0);
    settle();
    stop();
    ASSERT_EQ(task_state_stop, task().state());
    const fs::path detail = dir_.file("detail.xml");
    fs::remove(detail);

    Storage* layout = &pieces().storage();
    std::promise<void> entered;
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<std::size_t> files_seen{0};
    bool reported = false;
    pieces().queue_file_work(
        [&entered, opened, &files_seen, &reported, layout] {
            entered.set_value();
            opened.wait_for(std::chrono::seconds(10));
            files_seen = layout->file_count();
            layout->report([&reported] { reported = true; });
        },
        nullptr);
    ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(std::chrono::seconds(10)));
    const std::string bytes = stream();
    for (std::int32_t piece = 0; piece < 2; ++piece) {
        storage_write_request_t write;
        write.storage = layout;
        write.piece = piece;
        write.offset = pieces().piece_offset(piece);
        write.length = pieces().piece_size(piece);
        write.data = Core_Common::shared_bytes::copy_of(bytes.data() + write.offset, write.length);
        thread_->post_write(std::move(write));
    }
    bool loaded = false;
    storage_read_request_t read;
    read.storage = layout;
    read.length = 16384;
    read.loaded = [&loaded](const boost::shared_ptr<Core_Common::vector_buffer>&) { loaded = true; };
    thread_->post_read(read);
    task().set_comment(L"saved after the deletion");
    owner_->task_detail_file_save();
    ASSERT_NE(0u, thread_->pending_write_bytes());
    ASSERT_NE(0u, thread_->pending_read_bytes());

    const BlockingCalls calls;
    owner_->destroy_task();
    EXPECT_EQ(0u, calls.counted()) << calls.labels();
    EXPECT_EQ(0u, thread_->pending_write_bytes());
    EXPECT_EQ(0u, thread_->pending_read_bytes());
    EXPECT_FALSE(thread_->has_queued_write(layout, 0));
    EXPECT_FALSE(fs::exists(detail));

    open.set_value();
    // Past the work of the task gone, and its release on this thread.
    StorageGate(*thread_).release();
    pump();
    EXPECT_EQ(2u, files_seen.load());
    EXPECT_FALSE(reported);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(0u, thread_->completed_write_count());
    Core_Common::xml_node_t root;
    ASSERT_TRUE(root.load_file(dir_.wfile("detail.xml")));
    const Core_Common::xml_node_t* comment = root.find_child_const(L"Comment");
    ASSERT_NE(nullptr, comment);
    EXPECT_EQ(L"saved after the deletion", comment->text());
}


// A running task deleted while the check worker is in a check of one of its
// pieces (held in its first chunk) and the check of another piece waits
// behind it: the stop's work on the storage thread, which lets the worker go
// of the task's layout, checks what waited and closes the files, and the
// save of the detail file after it, are the storage thread's; the window's
// thread waits for none of them. The check under way ends with the layout
// still there (AddressSanitizer watches), the cached piece's bytes and the
// detail file reach the disk, the file claiming the piece the stop found
// good as a stop waited for claims it, and no file stays open.
TEST_F(TaskOwnerWaitsTest, ATaskDeletedWhileTheCheckWorkerChecksOneOfItsPiecesWaitsForNothing) {
    const std::string torrent = make_torrent({{"a.bin", random_content(3 * 32768)}, {"b.bin", random_content(30000)}});
    ASSERT_TRUE(load(torrent));
    start();
    ASSERT_EQ(task_state_run, task().state());
    deliver(0);
    settle();
    ASSERT_EQ(piece_verified, pieces().state_of(0));
    const fs::path folder = dir_.file("save/content");
    const fs::path detail = dir_.file("detail.xml");
    const std::string bytes = stream();
    Storage* layout = &pieces().storage();

    std::promise<void> entered;
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    std::atomic<std::size_t> files_seen{0};
    PieceCheckWorker::job_t job;
    job.thread = thread_.get();
    job.storage = layout;
    job.offset = pieces().piece_offset(1);
    job.size = pieces().piece_size(1);
    job.bytes = Core_Common::shared_bytes::copy_of(bytes.data() + job.offset, job.size);
    job.inspect = [&entered, going](std::uint32_t, const char*, std::uint32_t) {
        entered.set_value();
        going.wait_for(held_at_most);
    };
    job.done = [layout, &files_seen](piece_check_result_t) { files_seen = layout->file_count(); };
    PieceCheckWorker::instance().post(std::move(job));
    ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(std::chrono::seconds(10)));
    deliver(2);
    EXPECT_EQ(1u, pieces().worker_checks());
    task().set_comment(L"deleted while checked");
    fs::remove(detail);

    const BlockingCalls calls;
    stop_and_delete();
    EXPECT_EQ(0u, calls.counted()) << calls.labels();

    go.set_value();
    pump_past_a_task_gone();
    EXPECT_EQ(0u, calls.counted()) << calls.labels();
    EXPECT_EQ(2u, files_seen.load());
    EXPECT_EQ(0u, descriptors_under(folder));
    const fs::path a = fs::exists(folder / "a.bin") ? folder / "a.bin" : folder / "a.bin.qm!";
    EXPECT_TRUE(read_bytes(a.string()).substr(2 * 32768, 32768) == bytes.substr(2 * 32768, 32768));
    const std::unique_ptr<Core_Common::xml_node_t> saved = saved_detail(detail.wstring());
    EXPECT_EQ(L"deleted while checked", saved_comment(*saved));
    const Core_Common::xml_node_t* status = saved->find_child_const(L"BitFieldStatus");
    ASSERT_NE(nullptr, status);
    const Core_Common::xml_node_t* field = status->find_child_const(L"BitField");
    ASSERT_NE(nullptr, field);
    // Pieces 0 and 2 of four, most significant bit first: the stop's check
    // of piece 2 on the storage thread found it good before the save.
    EXPECT_EQ('a', field->utf8_text.empty() ? '?' : field->utf8_text[0]) << field->utf8_text;
}

// A task deleted while the whole check of its data runs (its thread held
// reading the second piece, whose bytes b.bin holds a part of): the check
// is cancelled and its thread, not the window's, sees it out. Once the
// check is over that thread closes the files the check opened and saves
// the detail file with the table the check left, asking for the check
// again; the task hears nothing of it. The window's thread waits for
// nothing (no join, no wait for the storage thread), the manager outlives
// the task until both threads are past it (AddressSanitizer watches), and
// no file stays open.
TEST_F(TaskOwnerWaitsTest, ATaskDeletedWhileTheWholeCheckRunsWaitsForNothing) {
    ASSERT_NO_FATAL_FAILURE(download_two_files());
    stop();
    ASSERT_EQ(task_state_stop, task().state());
    const fs::path folder = dir_.file("save/content");
    const fs::path detail = dir_.file("detail.xml");
    std::optional<HeldEntryLock> held;
    ASSERT_NO_FATAL_FAILURE(hold_the_whole_check_in_its_second_piece(held));
    task().set_comment(L"deleted while its data was checked");
    fs::remove(detail);

    const BlockingCalls calls;
    stop_and_delete();
    EXPECT_EQ(0u, calls.counted()) << calls.labels();

    held->release();
    ASSERT_TRUE(pump_until([&] { return fs::exists(detail); }));
    pump_past_a_task_gone();
    EXPECT_EQ(0u, calls.counted()) << calls.labels();
    EXPECT_EQ(0u, descriptors_under(folder));
    const std::unique_ptr<Core_Common::xml_node_t> saved = saved_detail(detail.wstring());
    EXPECT_EQ(L"deleted while its data was checked", saved_comment(*saved));
    const Core_Common::xml_node_t* info = saved->find_child_const(L"TorrentInfo");
    ASSERT_NE(nullptr, info);
    bool hash_before = false;
    info->get_attribute_bool(L"HashBeforeDl", hash_before);
    EXPECT_TRUE(hash_before);
    const Core_Common::xml_node_t* status = saved->find_child_const(L"BitFieldStatus");
    ASSERT_NE(nullptr, status);
    unsigned piece_length = 0;
    Core_Common::xml_get_uint(*status, L"PieceLength", piece_length);
    EXPECT_EQ(32768u, piece_length);
    EXPECT_NE(nullptr, status->find_child_const(L"BitField"));
    for (const char* file : {"a.bin", "b.bin"}) {
        EXPECT_TRUE(read_bytes((folder / file).string()) == sources_[file]) << file;
    }
}

// A task deleted with all its files as the remote panel deletes one: its
// stop completed at once, its files deleted, then the task gone. Either
// while it stops (the storage thread held, the stop's work queued) or
// while its whole check runs (the check's thread held reading): the
// window's thread waits for nothing, the files go on the storage thread
// only after the stop's save or the check's end, so neither writes the
// detail file again, and nothing of the task is left on disk or open.
TEST_F(TaskOwnerWaitsTest, ATaskDeletedWithItsFilesWhileItStopsOrChecksWaitsForNothingAndLeavesNothing) {
    for (const bool checking : {false, true}) {
        SCOPED_TRACE(checking ? "checking" : "stopping");
        make_task();
        std::string torrent;
        ASSERT_NO_FATAL_FAILURE(download_two_files(&torrent));
        const fs::path folder = dir_.file("save/content");
        const fs::path detail = dir_.file("detail.xml");
        std::optional<StorageGate> gate;
        std::optional<HeldEntryLock> held;
        if (checking) {
            stop();
            ASSERT_NO_FATAL_FAILURE(hold_the_whole_check_in_its_second_piece(held));
        } else {
            ASSERT_EQ(task_state_run, task().state());
            gate.emplace(*thread_, held_at_most);
        }

        const BlockingCalls calls;
        owner_->stop();
        run_posted();
        owner_->finish_stopping_in_background();
        ASSERT_EQ(task_state_stop, owner_->get_state());
        EXPECT_TRUE(owner_->delete_files(true, true, true));
        owner_->destroy_task();
        EXPECT_EQ(0u, calls.counted()) << calls.labels();
        EXPECT_TRUE(fs::exists(folder / "a.bin")) << "removed behind the task's work, not before it";

        if (gate) gate->release();
        if (held) held->release();
        ASSERT_TRUE(pump_until([&] { return !fs::exists(folder); }));
        pump_past_a_task_gone();
        EXPECT_EQ(0u, calls.counted()) << calls.labels();
        EXPECT_FALSE(fs::exists(detail));
        EXPECT_FALSE(fs::exists(torrent));
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_EQ(0u, descriptors_under(dir_.file("save")));
    }
}

// A transfer holds its file's lock across its system calls (a write the
// kernel throttles for its dirty pages, a failing disk): what the window's
// thread does with the file meanwhile comes back while the lock is still
// held, without a blocking call, and shows the file as the transfers before
// left it: a start clearing the errors the last start met, the file list,
// detail saves of the running and the stopped task, a skip, the files
// cleared. What the skip and the clearing do to the files follows once the
// lock is let go.
TEST_F(TaskOwnerWaitsTest, TheWindowsThreadNeverWaitsForAFilesLockHeldByATransfer) {
    const std::string torrent = make_torrent({{"a.bin", random_content(3 * 32768)}, {"b.bin", random_content(70000)}});
    // A folder holds b.bin's place: the first start fails on it.
    const fs::path blocked = dir_.file("save/content/b.bin.qm!");
    fs::create_directories(blocked / "inside");
    ASSERT_TRUE(load(torrent));
    owner_->admit_at_once = true;
    start();
    ASSERT_EQ(task_state_stop, task().state());
    std::vector<task_file_t> rows;
    task().get_file_list(rows);
    ASSERT_EQ(2u, rows.size());
    ASSERT_EQ(file_closed_after_error, rows[1].open_state);
    ASSERT_TRUE(rows[1].last_error);
    fs::remove_all(blocked);
    Storage& layout = pieces().storage();
    const fs::path detail = dir_.file("detail.xml");

    {
        SCOPED_TRACE("a start clears the errors");
        HeldEntryLock held(layout.file(1));
        const BlockingCalls calls;
        owner_->start();
        // The start's look at the files comes back, then the errors are
        // cleared and the opens handed to the storage thread.
        for (int i = 0; i < 2000 && rows[1].last_error; ++i) {
            run_posted();
            task().get_file_list(rows);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(held.holding());
        EXPECT_FALSE(rows[1].last_error);
        EXPECT_EQ(file_closed, rows[1].open_state);
        EXPECT_EQ(0u, calls.counted()) << calls.labels();
        held.release();
        ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run; }));
        task().get_file_list(rows);
        EXPECT_FALSE(rows[1].last_error);
        EXPECT_NE(file_closed, rows[1].open_state);
    }
    deliver(0);
    settle();
    // A detail save asked for while a transfer holds the file: the saved
    // document once the lock is let go.
    const auto save_while_held = [&](const CFileEntry& entry, const std::wstring& comment) {
        HeldEntryLock held(entry);
        const BlockingCalls calls;
        fs::remove(detail);
        task().set_comment(comment);
        owner_->task_detail_file_save();
        run_posted();
        EXPECT_TRUE(held.holding());
        EXPECT_EQ(0u, calls.counted()) << calls.labels();
        held.release();
        EXPECT_TRUE(pump_until([&] { return fs::exists(detail); }));
        std::unique_ptr<Core_Common::xml_node_t> saved = saved_detail(detail.wstring());
        EXPECT_EQ(comment, saved_comment(*saved));
        return saved;
    };
    {
        SCOPED_TRACE("the file list and a detail save while a.bin is written");
        {
            HeldEntryLock held(layout.file(0));
            const BlockingCalls calls;
            task().get_file_list(rows);
            EXPECT_TRUE(held.holding());
            EXPECT_EQ(0u, calls.counted()) << calls.labels();
        }
        EXPECT_EQ(file_open_write, rows[0].open_state);
        EXPECT_FALSE(rows[0].last_error);
        save_while_held(layout.file(0), L"while a.bin was written");
    }
    {
        SCOPED_TRACE("b.bin skipped while it is read");
        const std::int32_t open_state = rows[1].open_state;
        HeldEntryLock held(layout.file(1));
        const BlockingCalls calls;
        owner_->set_file_priorities({{1, 2, -1}});
        for (int i = 0; i < 2000 && layout.file(1).priority() != -1; ++i) {
            run_posted();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        task().get_file_list(rows);
        EXPECT_TRUE(held.holding());
        EXPECT_EQ(-1, rows[1].priority);
        // Closed after the transfer, on the storage thread.
        EXPECT_EQ(open_state, rows[1].open_state);
        EXPECT_EQ(0u, calls.counted()) << calls.labels();
        held.release();
        ASSERT_TRUE(pump_until([&] {
            task().get_file_list(rows);
            return rows[1].open_state == file_closed;
        }));
        EXPECT_EQ(0u, calls.counted()) << calls.labels();
    }
    {
        SCOPED_TRACE("the files cleared (a task the service supervises) while a.bin is written");
        const fs::path a_bin(layout.file(0).disk_path());
        const std::uintmax_t length = fs::file_size(a_bin);
        ASSERT_NE(std::string(length, '\0'), read_bytes(a_bin.string()));
        HeldEntryLock held(layout.file(0));
        const BlockingCalls calls;
        task().clear_all_files();
        run_posted();
        EXPECT_TRUE(held.holding());
        EXPECT_EQ(0u, calls.counted()) << calls.labels();
        // The table goes with the data at once: no old progress over
        // zeroed files until a check.
        EXPECT_EQ(0u, task().piece_manage().downloaded_bytes());
        for (std::size_t i = 0; i < layout.file_count(); ++i) EXPECT_EQ(0u, layout.file(i).bytes_present()) << i;
        held.release();
        EXPECT_TRUE(pump_until([&] { return read_bytes(a_bin.string()) == std::string(length, '\0'); }));
    }
    stop();
    ASSERT_EQ(task_state_stop, task().state());
    {
        SCOPED_TRACE("a detail save of the stopped task while a.bin is read");
        const std::unique_ptr<Core_Common::xml_node_t> saved = save_while_held(layout.file(0), L"while a.bin was read");
        const Core_Common::xml_node_t* list = saved->find_child_const(L"FileList");
        ASSERT_NE(nullptr, list);
        ASSERT_FALSE(list->children.empty());
        // What the closed file looks like on disk.
        const Core_Common::file_stamp_t stamp =
            Core_Common::file_stamp_or_zero(Core_Common::to_path(layout.file(0).disk_path()));
        ASSERT_EQ(3u * 32768, stamp.size);
        std::uint64_t length = 0;
        std::uint64_t nanoseconds = 0;
        std::wstring seconds;
        EXPECT_TRUE(Core_Common::xml_get_uint64(*list->children[0], L"LastWriteLength", length));
        EXPECT_TRUE(Core_Common::xml_get_uint64(*list->children[0], L"LastWriteNanoseconds", nanoseconds));
        EXPECT_TRUE(list->children[0]->get_attribute(L"LastWriteTime", seconds));
        EXPECT_EQ(stamp.size, length);
        EXPECT_EQ(stamp.nanoseconds, nanoseconds);
        EXPECT_EQ(std::to_wstring(stamp.seconds), seconds);
    }
}

}  // namespace

}  // namespace qv_test

namespace qv_test {
namespace {

// Download Now! naming another folder while the check of the data found in
// the offered one runs: the check is stopped and the start asked for at
// once, but the files' paths change only once the check's thread and the
// stop's work on the storage thread are over (they read those paths, and a
// torn one would be opened). Until then the task keeps the folder it
// checks, nothing is made in the new one, and the start follows the new
// path there.
TEST_F(TaskOwnerWaitsTest, ANewFolderGivenWhileTheWholeCheckRunsIsTakenOnceTheCheckIsOver) {
    ASSERT_NO_FATAL_FAILURE(download_two_files());
    stop();
    ASSERT_EQ(task_state_stop, task().state());
    std::optional<HeldEntryLock> held;
    ASSERT_NO_FATAL_FAILURE(hold_the_whole_check_in_its_second_piece(held));
    const Storage& layout = pieces().storage();
    const std::wstring checked_a = layout.file(0).full_path();
    const fs::path other = dir_.file("other");

    owner_->stop();
    run_posted();
    owner_->set_save_path({other.wstring(), L"content", false});
    owner_->start();
    run_posted();
    Core_BitTorrent::task_info_t info;
    owner_->get_task_info(info);
    EXPECT_EQ(dir_.wfile("save"), info.save_folder);
    EXPECT_EQ(checked_a, layout.file(0).full_path());
    EXPECT_TRUE(held->holding());

    held->release();
    ASSERT_TRUE(pump_until([&] { return task().state() == task_state_run; }));
    owner_->get_task_info(info);
    EXPECT_EQ(other.wstring(), info.save_folder);
    EXPECT_EQ((other / "content" / "a.bin").wstring(), layout.file(0).full_path());
    EXPECT_EQ((other / "content" / "b.bin").wstring(), layout.file(1).full_path());
    // The check read the old folder's files, which stay as they were.
    for (const char* file : {"a.bin", "b.bin"}) {
        EXPECT_TRUE(read_bytes((fs::path(dir_.file("save/content")) / file).string()) == sources_[file]) << file;
    }
}

}  // namespace
}  // namespace qv_test
