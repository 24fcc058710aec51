// Boundary pieces moving between the files and the piece-part file when a
// file is skipped and selected again, through the real piece cache.
#include "core/bittorrent/pieces/piece_cache.h"
#include "core/bittorrent/pieces/piece_part_file.h"
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/common/owner_thread_waits.h"
#include "tests/core/bittorrent/pieces/piece_manage_fixture.h"
#include "tests/support/file_contents.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;

// Files a, b and c of 100000, 200000 and 50000 bytes in 65536-byte pieces:
// piece 4 [262144, 327680) is shared by b and c.
class PiecePartMovesTest : public qv_test::PieceManageTest {
protected:
    void SetUp() override {
        PieceManageTest::SetUp();
        context_->disk.cache_min_mib = 6;
        cache_ = &cache;
        load({{"a", qv_test::random_content(100000)},
              {"b", qv_test::random_content(200000)},
              {"c", qv_test::random_content(50000)}},
             65536);
        ASSERT_TRUE(manage_->prepare(false));
        path_ = dir_.file("top.piece_part.qm!");
        manage_->set_piece_part_path(dir_.wfile("top.piece_part.qm!"));
    }
    PiecePartList& list() { return d().piece_part_list(); }
    void wait_for_writes() {
        ASSERT_TRUE(qv_test::wait_until([&] { return !thread_->has_queued_write(&d().storage(), -1); }));
        tick();
    }
    // The piece-part file's disk work is done on the storage thread; what
    // it reads comes back as messages, and so do the verdicts of the pieces
    // it gives back, checked on the worker.
    void wait_for_piece_part_work() {
        ASSERT_TRUE(qv_test::wait_until([&] {
            drain_messages();
            return !thread_->has_queued_write(&d().storage(), -1) && d().worker_checks() == 0 &&
                   Core_Common::InterfaceMessage::queue()->size() == 0;
        }));
        wait_for_writes();
        drain_messages();
    }
    // The list's records as text, to compare two lists.
    std::string records_text() {
        std::string out = list().in_use() ? "in use" : "not in use";
        for (const piece_part_record_t& r : list().records()) {
            out += "; " + std::to_string(r.piece) + " size " + std::to_string(r.piece_size) + " slot " +
                   std::to_string(r.slot);
            for (const Core_Common::range_t& held : r.held) {
                out += " [" + std::to_string(held.begin) + "," + std::to_string(held.end) + ")";
            }
        }
        return out;
    }
    std::string file_c() const {
        return fs::exists(dir_.file("save/c.qm!")) ? dir_.file("save/c.qm!") : dir_.file("save/c");
    }
    // Piece 4 downloaded, then file c skipped: the piece goes into the
    // piece-part file.
    void download_and_skip_c() {
        ASSERT_EQ(save_block_verified, download(4));
        wait_for_writes();
        d().move_into_piece_part_file(-1);
        d().storage().set_file_priority(2, -1);
        d().apply_priorities();
        d().rebuild_piece_part_list();
        wait_for_piece_part_work();
    }
    std::string piece4() const { return content_.substr(262144, 65536); }
    // c loses its part of piece 4 on disk and is selected again.
    void cut_and_choose_c_again() {
        std::string c = qv_test::read_bytes(file_c());
        c.replace(0, 327680 - 300000, std::string(327680 - 300000, '\0'));
        qv_test::write_bytes(file_c(), c);
        d().storage().set_file_priority(2, 0);
        d().apply_priorities();
        d().restore_from_piece_part_file({2});
    }
    // c's part of piece 4 is back on disk.
    bool c_has_its_part() const {
        return content_.substr(300000, 327680 - 300000) == qv_test::read_bytes(file_c()).substr(0, 327680 - 300000);
    }

    PieceCache cache{*thread_};
    std::string path_;
};

TEST_F(PiecePartMovesTest, SkippingCopiesTheVerifiedBoundaryPieceOnceAndSelectingRestoresIt) {
    download_and_skip_c();
    EXPECT_TRUE(list().in_use());
    EXPECT_TRUE(list().holds_piece(4));
    EXPECT_EQ(0, list().find(4)->slot);
    const std::string file = qv_test::read_bytes(path_);
    ASSERT_EQ(60u + 24 + 65536 + 16, file.size());
    EXPECT_EQ(piece4(), file.substr(72, 65536));
    EXPECT_FALSE(d().state_byte(4) & piece_fully_selected_bit);

    // Skipping another file copies nothing again.
    d().move_into_piece_part_file(-1);
    wait_for_piece_part_work();
    EXPECT_EQ(file, qv_test::read_bytes(path_));

    // c loses its part of the piece on disk, is selected again and gets it
    // back from the piece-part file.
    cut_and_choose_c_again();
    wait_for_piece_part_work();
    EXPECT_EQ(piece_verified, d().state_of(4));
    wait_for_writes();
    EXPECT_TRUE(c_has_its_part());
    // Counted once: b and c hold just their parts of piece 4.
    EXPECT_EQ(300000u - 262144, d().storage().file(1).bytes_present());
    EXPECT_EQ(327680u - 300000, d().storage().file(2).bytes_present());
    EXPECT_TRUE(has_line(L"save_piece_from_piece_part_file: 4(0k-64k)"));
    EXPECT_TRUE(has_line(L"PiecePartList save piece 4(0k-64k)"));
}

TEST_F(PiecePartMovesTest, ABadCopyIsDroppedWhenRestored) {
    download_and_skip_c();
    std::string file = qv_test::read_bytes(path_);
    file[72 + 40000] ^= 0x5a;
    qv_test::write_bytes(path_, file);
    d().storage().set_file_priority(2, 0);
    d().apply_priorities();
    d().restore_from_piece_part_file({2});
    wait_for_piece_part_work();
    EXPECT_TRUE(has_line(L"PiecePartList dropped hash_failed piece: #4"));
    EXPECT_FALSE(list().holds_range(4, 0, 1));
    EXPECT_EQ(piece_missing, d().state_of(4));
}

// With c skipped first, piece 4 is still fetched whole; its cached slices
// reach b on disk and the piece-part file, which keeps c's part.
TEST_F(PiecePartMovesTest, ABoundaryPieceOfASkippedFileIsWrittenIntoThePiecePartFile) {
    d().move_into_piece_part_file(-1);
    d().storage().set_file_priority(2, -1);
    d().apply_priorities();
    d().rebuild_piece_part_list();
    EXPECT_TRUE(list().in_use());
    ASSERT_TRUE(d().piece_part_wanted(4));
    ASSERT_EQ(save_block_verified, download(4));
    wait_for_writes();
    EXPECT_EQ((std::vector<std::string>{"have 4 part", "progress"}), callback_.take());
    // Nothing is written into the skipped file.
    const std::string c = fs::exists(file_c()) ? qv_test::read_bytes(file_c()) : std::string();
    EXPECT_EQ(std::string::npos, c.find_first_not_of('\0'));
    ASSERT_TRUE(list().holds_piece(4));
    Core_Common::vector_buffer copy;
    ASSERT_TRUE(read_piece_from_piece_part_file(list(), dir_.wfile("top.piece_part.qm!"), 4, copy));
    EXPECT_EQ(piece4(), std::string(copy.data(), copy.size()));

    // Without a cache entry the piece is read back from its copy, which
    // holds the bytes no file has.
    manage_->stop();
    ASSERT_TRUE(manage_->prepare(false));
    context_->disk.read_cache = false;
    d().set_state(4, piece_unchecked);
    EXPECT_EQ(0, d().verify_piece(4, 0));
    EXPECT_EQ(piece_verified, d().state_of(4));
}

// Read on the storage thread as a task starts, the piece-part file gives the
// list what a read here gives it: the pieces it keeps with their slots and
// ranges, or, unreadable, what the pieces themselves hold. The window's
// thread reads nothing of the file; until the read's message comes the list
// records the boundary pieces as they were.
TEST_F(PiecePartMovesTest, AReadOfThePiecePartFileOnTheStorageThreadGivesTheListWhatAReadHereGives) {
    struct case_t {
        const char* name;
        bool unreadable;
    };
    download_and_skip_c();
    ASSERT_EQ(save_block_verified, download(1));
    wait_for_writes();
    for (const case_t& c : {case_t{"the file as written", false}, case_t{"an unreadable file", true}}) {
        SCOPED_TRACE(c.name);
        if (c.unreadable) qv_test::write_bytes(path_, "QM.PiecePart and nothing else");
        const std::uint64_t blocking = Core_Common::owner_blocking_calls();
        d().set_piece_part_path(dir_.wfile("top.piece_part.qm!"));
        EXPECT_LT(blocking, Core_Common::owner_blocking_calls()) << "a read here is counted";
        const std::string here = records_text();
        EXPECT_TRUE(list().holds_piece(c.unreadable ? 1 : 4));

        list().forget_copies();
        const std::string before = records_text();
        {
            qv_test::StorageGate gate(*thread_);
            const std::uint64_t later = Core_Common::owner_blocking_calls();
            manage_->set_piece_part_path_later(dir_.wfile("top.piece_part.qm!"));
            drain_messages();
            EXPECT_EQ(later, Core_Common::owner_blocking_calls()) << Core_Common::last_owner_blocking_call();
            EXPECT_EQ(before, records_text());
        }
        wait_for_piece_part_work();
        EXPECT_EQ(here, records_text());
    }
}

// The list is used before the start's read of the file comes back (a file
// chosen again in the first moments of a run): it reads the file then, so
// what the file holds is neither missed nor laid out afresh.
TEST_F(PiecePartMovesTest, AFileChosenAgainBeforeTheStartsReadComesBackGetsItsPieceFromTheFile) {
    download_and_skip_c();
    // A new run: the list knows nothing of the file's slots yet.
    list().forget_copies();
    {
        qv_test::StorageGate gate(*thread_);
        manage_->set_piece_part_path_later(dir_.wfile("top.piece_part.qm!"));
        drain_messages();
        cut_and_choose_c_again();
    }
    wait_for_piece_part_work();
    EXPECT_EQ(piece_verified, d().state_of(4));
    wait_for_writes();
    EXPECT_TRUE(c_has_its_part());
    EXPECT_TRUE(has_line(L"save_piece_from_piece_part_file: 4(0k-64k)"));
}

// A start turned into a check leaves the task without a stop: its read of
// the piece-part file may still be queued when the task goes.
TEST_F(PiecePartMovesTest, AManagerGoneWhileTheStartsReadIsQueuedLeavesNothingBehind) {
    download_and_skip_c();
    manage_->stop();
    {
        qv_test::StorageGate gate(*thread_, std::chrono::milliseconds(200));
        manage_->set_piece_part_path_later(dir_.wfile("top.piece_part.qm!"));
        manage_.reset();
    }
    // The read is done by now: no record of it waits to be handed to the
    // manager gone, and what the storage thread posts finds nothing of it.
    std::promise<void> idle;
    thread_->post([&idle] { idle.set_value(); });
    idle.get_future().wait();
    EXPECT_EQ(0u, thread_->completed_write_count());
    drain_messages();
}

TEST_F(PiecePartMovesTest, AnUnreadableFileIsReplacedByWhatThePiecesHold) {
    ASSERT_EQ(save_block_verified, download(1));
    wait_for_writes();
    qv_test::write_bytes(path_, "QM.PiecePart and nothing else");
    d().set_piece_part_path(dir_.wfile("top.piece_part.qm!"));
    EXPECT_TRUE(list().holds_piece(1));
    EXPECT_FALSE(list().holds_range(4, 0, 1));
    EXPECT_EQ(-1, list().find(1)->slot);
}

}  // namespace
