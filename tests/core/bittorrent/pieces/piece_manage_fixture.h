#pragma once
// A task's piece manager over a torrent laid out in a temporary folder, with
// the timer and message modules, a running storage thread and a recording
// task: the fixture the piece manager's tests share.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/pieces/piece_cache_direct.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/pieces/piece_manage_callback.h"
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "core/common/core_globals.h"
#include "core/common/interface_message.h"
#include "core/common/interface_timer.h"
#include "core/common/message_queue.h"
#include "core/common/thread_helper.h"
#include "tests/core/bittorrent/core_on_test_thread.h"
#include "tests/core/bittorrent/fake_storage_task.h"
#include "tests/core/bittorrent/hashed_torrent.h"
#include "tests/core/bittorrent/storage_gate.h"
#include "tests/core/bittorrent/torrent_builder.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv_test {

using namespace Core_BitTorrent;

class RecordingCallback : public PieceManageCallback {
public:
    void on_me_have_piece(std::int32_t piece, bool fully_selected) override {
        calls.push_back("have " + std::to_string(piece) + (fully_selected ? " full" : " part"));
    }
    void on_piece_failed(std::int32_t piece) override { calls.push_back("failed " + std::to_string(piece)); }
    void on_data_discarded(std::int32_t piece, std::int32_t slice, std::uint32_t length,
                           std::uint32_t source) override {
        calls.push_back("discarded " + std::to_string(piece) + "-" + std::to_string(slice) + " " +
                        std::to_string(length) + " from " + std::to_string(source));
    }
    void on_task_event(int code) override { calls.push_back("event " + std::to_string(code)); }
    void on_progress_changed() override { calls.push_back("progress"); }
    void on_file_error(const Core_BitTorrent::disk_fault_t&) override { calls.push_back("file error"); }
    void on_file_event(const std::vector<std::int32_t>& files) override {
        std::string text = "files";
        for (std::int32_t f : files) text += " " + std::to_string(f);
        calls.push_back(text);
    }
    // Comes on the check's own thread: its name is kept.
    void on_hash_check_finished() override {
        calls.push_back("hash check finished");
        hash_thread_name = Core_Common::thread_helper::current_thread_name();
    }

    void on_sender_blamed(std::int32_t piece, std::uint32_t serial) override {
        calls.push_back("blamed " + std::to_string(piece) + " " + std::to_string(serial));
    }
    void on_piece_verdict(std::int32_t piece, const Core_BitTorrent::piece_verdict_t& verdict) override {
        const auto line = [piece](const char* what, const std::vector<std::uint32_t>& serials) {
            std::string text = what + std::string(" ") + std::to_string(piece);
            for (const std::uint32_t s : serials) text += " " + std::to_string(s);
            return text;
        };
        if (!verdict.paroled.empty()) verdicts.push_back(line("paroled", verdict.paroled));
        if (!verdict.vouched.empty()) verdicts.push_back(line("vouched", verdict.vouched));
    }
    // What the verdicts said of the peers, apart from the calls.
    std::vector<std::string> verdicts;

    // The calls since the last take.
    std::vector<std::string> take() { return std::exchange(calls, {}); }

    std::vector<std::string> calls;
    std::string hash_thread_name;
};

// A piece cache that keeps every block in memory and writes a piece out only
// when it is flushed, through the storage thread: the write-behind road of a
// real cache, without its budget.
class WriteBehindCache : public PieceCacheHandler {
public:
    explicit WriteBehindCache(StorageThread& thread) : thread_(thread) {}

    bool store_block(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset, const char* data,
                     std::uint32_t length, std::int32_t) override {
        std::string& buffer = pieces[piece];
        buffer.resize(owner.piece_size(piece));
        buffer.replace(offset, length, data, length);
        owner.set_piece_cached(piece, true);
        owner.mark_slice_stored(piece, offset, length, slice_store_cache);
        return true;
    }
    bool read(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset, std::uint32_t length, std::int32_t,
              bool, boost::shared_ptr<Core_Common::vector_buffer>& data) override {
        const auto it = pieces.find(piece);
        data = boost::make_shared<Core_Common::vector_buffer>(length);
        if (it != pieces.end()) {
            std::copy_n(it->second.data() + offset, length, data->data());
            return true;
        }
        bool all_skipped = false;
        return owner.storage().read_range(data->data(), owner.piece_offset(piece) + offset, length, false,
                                          all_skipped);
    }
    bool flush_piece(PieceCacheOwner& owner, std::int32_t piece, bool final_flush, bool& final_queued) override {
        final_queued = false;
        std::vector<slice_range_t> dirty;
        if (!owner.piece_cached(piece) || !owner.stored_ranges(piece, slice_store_cache, dirty)) return true;
        for (std::size_t i = 0; i < dirty.size(); ++i) {
            storage_write_request_t write;
            write.storage = &owner.storage();
            write.offset = owner.piece_offset(piece) + dirty[i].offset;
            write.length = dirty[i].length;
            write.data =
                Core_Common::shared_bytes::copy_of(pieces[piece].data() + dirty[i].offset, dirty[i].length);
            write.piece = piece;
            write.final_write = final_flush && i + 1 == dirty.size();
            final_queued = final_queued || write.final_write;
            thread_.post_write(std::move(write));
        }
        owner.mark_stored_slices(piece, slice_store_files);
        return true;
    }
    void drop_piece(PieceCacheOwner& owner, std::int32_t piece) override {
        owner.forget_cached_copy(piece);
        pieces.erase(piece);
    }

    std::map<std::int32_t, std::string> pieces;

private:
    StorageThread& thread_;
};

class PieceManageTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = core_.start();
        thread_->start();
        saved_debug_ = Core_Common::core_debug_enabled.load();
        Core_Common::core_debug_enabled = true;  // as the program runs: debug lines kept
        set_event_text_function([](int code) -> std::wstring {
            return code == event_piece_verify_failed ? L"${PIECE_INDEX}|${DROP_SIZE}" : L"${CONTENT}";
        });
    }
    void TearDown() override {
        if (manage_ && manage_->data().prepare_count() > 0) manage_->stop();
        manage_.reset();
        thread_.reset();
        set_event_text_function({});
        Core_Common::core_debug_enabled = saved_debug_;
        core_.stop();
    }

    void load(const std::vector<torrent_content_t>& files, std::uint32_t piece_length) {
        content_.clear();
        for (const auto& f : files) content_ += f.bytes;
        manage_ = std::make_unique<PieceManage>(&task_, &callback_, *thread_, *cache_);
        ASSERT_TRUE(manage_->load_torrent_pieces(qv_test::decode(qv_test::hashed_torrent(files, piece_length)), true));
        d().storage().set_save_path(dir_.wfile("save"));
    }
    // Files of these sizes without content or real digests.
    void load_sizes(const std::vector<torrent_file_size_t>& files, std::uint32_t piece_length) {
        content_.clear();
        manage_ = std::make_unique<PieceManage>(&task_, &callback_, *thread_, *cache_);
        ASSERT_TRUE(manage_->load_torrent_pieces(qv_test::decode(qv_test::unhashed_torrent(files, piece_length)), true));
        d().storage().set_save_path(dir_.wfile("save"));
    }
    PieceManageData& d() { return manage_->data(); }

    // The slice's bytes from the content, with one byte flipped when asked.
    std::string slice_bytes(std::int32_t piece, std::uint32_t slice, bool corrupt = false) {
        const std::uint32_t length = d().slice_data_length(piece, slice);
        std::string bytes = content_.substr(d().piece_offset(piece) + slice * 16384ull, length);
        if (corrupt) bytes[0] = static_cast<char>(bytes[0] ^ 0x5a);
        return bytes;
    }
    // As the peers' road does: a boundary piece's copy covers the block
    // before it is stored. Without the cache every block is a queued write,
    // so a complete piece is verified once its writes are done: with
    // `settle` they are waited for and taken as the storage thread's
    // message would, and the result tells what became of the piece.
    int save(std::int32_t piece, std::uint32_t slice, bool corrupt = false, std::uint32_t source = 7,
             bool settle = true) {
        const std::string bytes = slice_bytes(piece, slice, corrupt);
        bool still_requested = false;
        if (d().piece_part_wanted(piece)) {
            d().piece_part_list().add_range(piece, d().piece_offset(piece) + slice * 16384ull,
                                           static_cast<std::uint32_t>(bytes.size()));
        }
        const int result = d().save_block(source, piece, slice * 16384, static_cast<std::uint32_t>(bytes.size()),
                                          bytes.data(), 0, still_requested);
        if (result != save_block_verify_later || !settle || cache_ != &direct_) return result;
        return settle_piece(piece);
    }
    // The task's writes done and taken; what became of the piece. (A piece
    // whose writes were done before its last block was stored is checked
    // at once: its failure is among the calls not yet taken.)
    int settle_piece(std::int32_t piece) {
        d().wait_for_writes();
        manage_->take_performed_writes();
        settle_checks();
        if (d().state_of(piece) == piece_verified) return save_block_verified;
        const std::string failed = "failed " + std::to_string(piece);
        for (const std::string& call : callback_.calls) {
            if (call == failed) return save_block_hash_failed;
        }
        return save_block_storage_failed;
    }
    // The checks on the check worker done, their verdicts taken as the
    // window's thread takes their messages.
    void settle_checks() {
        EXPECT_TRUE(qv_test::wait_until([&] {
            drain_messages();
            return d().worker_checks() == 0;
        }));
    }
    // Requests the whole piece and delivers every slice; the last result.
    int download(std::int32_t piece, int corrupt_slice = -1) {
        EXPECT_TRUE(d().mark_range_requested(piece, 0, d().piece_size(piece), false));
        int result = -1;
        const std::uint32_t slices = PieceSliceManage::slice_count_of(d().piece_size(piece));
        for (std::uint32_t s = 0; s < slices; ++s) {
            if (PieceSliceManage::has_data(d().slice_record(piece)->state_of(s))) continue;  // padding
            result = save(piece, s, static_cast<int>(s) == corrupt_slice);
        }
        return result;
    }
    // One period of the 1-second timer passes.
    void tick() {
        clock_.advance(PieceManage::timer_interval_ms + 1);
        Core_Common::InterfaceTimer::main_queue()->tick();
    }
    static void drain_messages() { Core_Common::InterfaceMessage::queue()->dispatch(); }
    std::vector<std::wstring> debug_lines() const {
        std::vector<std::wstring> lines;
        for (const auto& e : task_.log.events()) {
            if (e.code <= 2) lines.push_back(e.text);
        }
        return lines;
    }
    bool has_line(const std::wstring& line) const {
        for (const auto& l : debug_lines()) {
            if (l.find(line) != std::wstring::npos) return true;
        }
        return false;
    }

    qv_test::FakeClock clock_;
    qv_test::CoreOnTestThread core_;
    qv_test::TempDir dir_;
    bt_global_context_t* context_ = nullptr;
    bool saved_debug_ = false;
    qv_test::FakeStorageTask task_;
    RecordingCallback callback_;
    std::unique_ptr<StorageThread> thread_ = std::make_unique<StorageThread>();
    PieceCacheDirect direct_{*thread_};
    WriteBehindCache write_behind_{*thread_};
    PieceCacheHandler* cache_ = &direct_;
    std::unique_ptr<PieceManage> manage_;
    std::string content_;
};

}  // namespace qv_test
