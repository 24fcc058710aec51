#pragma once
// A BitTorrent task as its owner drives it: a wrapper that records what the
// task asks of it and admits queued states from the message queue (as the
// task pool does), the task's parts replaced by recording fakes, a running
// storage thread, the fake clock, and real torrents over real files made by
// mktorrent in a temporary folder.
#include "core/bittorrent/pieces/piece_cache.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "core/bittorrent/task/bittorrent_task_impl.h"
#include "core/bittorrent/task/bittorrent_task_wrapper.h"
#include "core/common/core_globals.h"
#include "core/common/interface_message.h"
#include "core/common/interface_timer.h"
#include "core/common/message_queue.h"
#include "core/common/message_sender.h"
#include "core/common/string_utils.h"
#include "tests/core/bittorrent/core_on_test_thread.h"
#include "tests/core/bittorrent/storage_gate.h"
#include "tests/core/bittorrent/task/task_part_fakes.h"
#include "tests/support/fake_clock.h"
#include "tests/support/shell.h"
#include "tests/support/step_messages.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv_test {

// The task's owner: records every request, notice and queue clearing; while
// `admit` is on it runs each requested state from a posted message.
class RecordingOwner : public Core_BitTorrent::BitTorrentTaskWrapper {
public:
    void on_run_next_action() override {
        ++requests;
        if (on_request) on_request();
        if (!admit) return;
        if (admit_at_once) {
            task_state_move_on();
            if (after_admission) after_admission();
            return;
        }
        sender_.post([this] { task_state_move_on(); }, "admit");
    }
    void on_action_done() override { ++queue_clears; }
    void on_task_notify(std::int32_t code) override {
        notices.push_back(code);
        if (code == Core_BitTorrent::task_notify_selection_complete && on_selection_complete) on_selection_complete();
    }
    // The fault comes with its notice (task_notify_file_error).
    void on_disk_fault(const Core_BitTorrent::disk_fault_t& fault) override {
        notices.push_back(Core_BitTorrent::task_notify_file_error);
        faults.push_back(fault);
        states_at_faults.push_back(get_state());
    }
    void on_start_completed() override { states_at_start_ends.push_back(get_state()); }
    bool query_task_flag(const Core_Common::sha1_hash_t&) override { return restricted; }
    std::uint64_t get_extra_uploaded() override { return extra_uploaded; }

    std::vector<int> take_notices() { return std::exchange(notices, {}); }

    bool admit = true;
    // Admitted within the request, as the task pool admits a task it has
    // room for; else from a posted message.
    bool admit_at_once = false;
    int requests = 0;
    int queue_clears = 0;
    std::vector<int> notices;
    std::vector<Core_BitTorrent::disk_fault_t> faults;
    // The task's state as each fault was told.
    std::vector<Core_BitTorrent::task_run_state_enum> states_at_faults;
    // The task's state as each start that opened its files on the storage
    // thread was told complete.
    std::vector<Core_BitTorrent::task_run_state_enum> states_at_start_ends;
    bool restricted = false;
    std::uint64_t extra_uploaded = 0;
    std::function<void()> on_selection_complete;
    // Called with every request, before it is admitted.
    std::function<void()> on_request;
    // Called after each admission at once.
    std::function<void()> after_admission;

private:
    Core_Common::message_sender sender_;
};

class BitTorrentTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = core_.start();
        context_->disk.cache_min_mib = 6;  // as the application sets it
        if (start_storage_worker_) thread_->start();
        saved_debug_ = Core_Common::core_debug_enabled.load();
        Core_Common::core_debug_enabled = true;
        Core_BitTorrent::set_event_text_function([](int code) -> std::wstring {
            if (code <= 2) return L"${CONTENT}";
            return L"FILE_NAME=${FILE_NAME}|ERROR_MSG=${ERROR_MSG}|FOLDER_NAME=${FOLDER_NAME}|PATH=${PATH}|"
                   L"RECOVERED_BYTE=${RECOVERED_BYTE}|DROPPED_BYTE=${DROPPED_BYTE}|FILE_NUM=${FILE_NUM}";
        });
        Core_BitTorrent::BitTorrentTaskImpl::install_engine_factory(*thread_, cache_);
        make_task();
    }
    void TearDown() override {
        if (owner_->engine() && task().state() != Core_BitTorrent::task_state_stop) {
            owner_->admit = true;
            owner_->stop();
            pump();
        }
        owner_.reset();
        Core_BitTorrent::BitTorrentTaskWrapper::set_engine_factory({});
        thread_.reset();
        Core_BitTorrent::set_event_text_function({});
        Core_Common::core_debug_enabled = saved_debug_;
        core_.stop();
    }

    // A fresh owner with a fresh task (the earlier one must be stopped).
    void make_task() {
        owner_.reset();
        owner_ = std::make_unique<RecordingOwner>();
        owner_->create_task();
    }
    Core_BitTorrent::BitTorrentTaskImpl& task() {
        return dynamic_cast<Core_BitTorrent::BitTorrentTaskImpl&>(*owner_->engine());
    }
    Core_BitTorrent::PieceManageData& pieces() { return task().piece_manage().data(); }
    // Changes the task's options the way its owner does: all at once.
    template <class Change>
    void change_options(Change change) {
        Core_BitTorrent::task_options_t options = task().options();
        change(options);
        task().set_options(options);
    }

    // Source files under "src<n>/<top>" (one file and no top: "src<n>/<name>") and their
    // torrent made by mktorrent with 32 KiB pieces; the torrent's path.
    std::string make_torrent(const std::vector<std::pair<std::string, std::string>>& files,
                             const std::string& top = "content", const std::string& extra = "") {
        namespace fs = std::filesystem;
        const fs::path src = fs::path(dir_.path()) / ("src" + std::to_string(++torrents_));
        fs::create_directories(src / top);
        fs::path target;
        if (files.size() == 1 && top.empty()) {
            target = src / files[0].first;
            write_bytes(target, files[0].second);
        } else {
            target = src / top;
            for (const auto& [name, bytes] : files) {
                fs::create_directories((target / name).parent_path());
                write_bytes(target / name, bytes);
            }
        }
        sources_.clear();
        for (const auto& [name, bytes] : files) sources_[name] = bytes;
        const std::string torrent = dir_.file("t" + std::to_string(torrents_) + ".torrent");
        const auto made = run_command("mktorrent -l 15 -a http://127.0.0.1:1/announce " + extra + " -o " +
                                      shell_quote(torrent) + " " + shell_quote(target.string()) + " 2>&1");
        EXPECT_EQ(0, made.status) << made.output;
        return torrent;
    }
    // Torrent path, save location (save/<name>) and the first load.
    bool load(const std::string& torrent, const std::wstring& name = L"content") {
        owner_->set_torrent_path(Core_Common::utf8_to_wide(torrent));
        owner_->set_detail_file_path(dir_.wfile("detail.xml"));
        owner_->set_save_path({dir_.wfile("save"), name, false});
        return owner_->load_torrent();
    }
    // The torrent's stream in piece order, from the source files.
    std::string stream() {
        std::string out;
        for (std::size_t i = 0; i < pieces().storage().file_count(); ++i) {
            out += sources_[Core_Common::wide_to_utf8(pieces().storage().file(i).relative_path())];
        }
        return out;
    }
    // A stand-in source delivers every slice of the piece.
    void deliver(std::int32_t piece) {
        const std::string bytes = stream();
        Core_BitTorrent::PieceManageData& d = pieces();
        ASSERT_TRUE(d.mark_range_requested(piece, 0, d.piece_size(piece), false));
        const std::uint32_t size = d.piece_size(piece);
        for (std::uint32_t offset = 0; offset < size; offset += 16384) {
            const std::uint32_t length = std::min<std::uint32_t>(16384, size - offset);
            bool still = false;
            task().piece_manage().save_block(9, piece, offset, length, bytes.data() + d.piece_offset(piece) + offset,
                                             0, still);
        }
    }
    // Every wanted piece, and the writes counted.
    void deliver_all() {
        for (std::uint32_t p = 0; p < pieces().piece_count(); ++p) {
            if (pieces().has_piece(static_cast<std::int32_t>(p))) deliver(static_cast<std::int32_t>(p));
        }
        settle();
    }
    // Waits for the task's queued writes and lets the 1-second timer count
    // them.
    void settle() {
        EXPECT_TRUE(pump_until([&] { return !thread_->has_queued_write(&pieces().storage(), -1); }));
        tick(Core_BitTorrent::PieceManage::timer_interval_ms + 1);
        pump();
    }
    // The owner's start and stop, run to their end.
    void start() {
        owner_->start();
        pump();
    }
    void stop() {
        owner_->stop();
        pump();
    }
    // Runs the posted messages until none is left. The storage thread's
    // queued work for the task (writes, finishing its files, a stop's work
    // on them) and the check worker's piece checks are waited for in between
    // (at most 10 s), since their ends are posted as messages too.
    void pump() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            for (int i = 0; i < 100 && Core_Common::InterfaceMessage::queue()->size() > 0; ++i) {
                Core_Common::InterfaceMessage::queue()->dispatch();
            }
            if (!start_storage_worker_ || !owner_ || !owner_->engine() ||
                (!thread_->has_queued_write(&pieces().storage(), -1) && pieces().worker_checks() == 0 &&
                 !owner_->stopping() && Core_Common::InterfaceMessage::queue()->size() == 0) ||
                std::chrono::steady_clock::now() > deadline) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The check worker's verdicts on the pieces delivered, taken as the
    // window's thread takes their messages (a verified piece's write is
    // queued then), without waiting for the storage thread.
    void take_verdicts() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pieces().worker_checks() != 0 && std::chrono::steady_clock::now() < deadline) {
            run_posted();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(0u, pieces().worker_checks());
    }
    // As the owner deletes a task that runs or checks: its stop admitted
    // from the message queue, then the task gone.
    void stop_and_delete() {
        owner_->stop();
        run_posted();
        owner_->destroy_task();
    }
    // Once the storage thread is past the work of a task gone (the gate
    // queued behind it), its release on this thread and the rest posted.
    void pump_past_a_task_gone() {
        StorageGate(*thread_).release();
        pump();
    }
    // Runs the posted messages there are, without waiting for other threads.
    void run_posted() {
        for (int i = 0; i < 100 && Core_Common::InterfaceMessage::queue()->size() > 0; ++i) {
            Core_Common::InterfaceMessage::queue()->dispatch();
        }
    }
    // Pumps until the condition holds (work on other threads), at most 10 s.
    bool pump_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pump();
        return true;
    }
    void tick(std::uint32_t ms) {
        clock_.advance(ms);
        Core_Common::InterfaceTimer::main_queue()->tick();
    }
    std::vector<int> event_codes(bool with_debug = false) {
        std::vector<int> codes;
        for (const auto& e : task().event_log().events()) {
            if (with_debug || e.code > 2) codes.push_back(e.code);
        }
        return codes;
    }
    // Event codes added since the last call (debug lines left out).
    std::vector<int> new_events() {
        std::vector<int> all = event_codes();
        std::vector<int> fresh(all.begin() + std::min(seen_events_, all.size()), all.end());
        seen_events_ = all.size();
        return fresh;
    }
    std::vector<std::wstring> texts(int code) {
        std::vector<std::wstring> out;
        for (const auto& e : task().event_log().events()) {
            if (e.code == code) out.push_back(e.text);
        }
        return out;
    }
    bool has_line(const std::wstring& line) {
        for (const auto& e : task().event_log().events()) {
            if (e.code <= 2 && e.text.find(line) != std::wstring::npos) return true;
        }
        return false;
    }
    std::string save_file(const std::string& name) { return read_bytes(dir_.file("save/content/" + name)); }
    bool save_exists(const std::string& name) { return std::filesystem::exists(dir_.file("save/content/" + name)); }

    FakeClock clock_;
    CoreOnTestThread core_;
    TempDir dir_;
    Core_BitTorrent::bt_global_context_t* context_ = nullptr;
    bool saved_debug_ = false;
    // Off: writes stay queued (pending) for good.
    bool start_storage_worker_ = true;
    std::unique_ptr<Core_BitTorrent::StorageThread> thread_ = std::make_unique<Core_BitTorrent::StorageThread>();
    Core_BitTorrent::PieceCache cache_{*thread_};
    TaskPartFakes parts_;
    std::unique_ptr<RecordingOwner> owner_;
    std::map<std::string, std::string> sources_;
    int torrents_ = 0;
    std::size_t seen_events_ = 0;
};

}  // namespace qv_test
