// The whole-torrent hash check over real files in a temporary folder.
#include "core/bittorrent/pieces/piece_part_file.h"
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/common/digest.h"
#include "core/common/sampled_file_digest.h"
#include "tests/core/bittorrent/pieces/piece_manage_fixture.h"
#include "tests/support/file_contents.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;

class HashCheckTest : public qv_test::PieceManageTest {
protected:
    // Files a, b and c of 100000, 200000 and 50000 bytes in 65536-byte
    // pieces: piece 1 [65536, 131072) is shared by a and b, piece 4
    // [262144, 327680) by b and c, piece 5 is c's alone (22320 bytes).
    void load_abc() {
        files_ = {{"a", qv_test::random_content(100000)},
                  {"b", qv_test::random_content(200000)},
                  {"c", qv_test::random_content(50000)}};
        load(files_, 65536);
    }
    void write_files() {
        fs::create_directories(dir_.file("save"));
        for (const auto& f : files_) qv_test::write_bytes(path_of(f.name), f.bytes);
    }
    std::string path_of(const std::string& name) const { return dir_.file("save/" + name); }
    // Runs the check on its own thread and takes its notices.
    void check() {
        ASSERT_TRUE(manage_->start_hash_check());
        manage_->wait_hash_check();
        drain_messages();
    }
    std::vector<std::uint8_t> states() const {
        std::vector<std::uint8_t> out;
        for (std::uint32_t i = 0; i < manage_->piece_count(); ++i) {
            out.push_back(manage_->data().state_of(static_cast<std::int32_t>(i)));
        }
        return out;
    }
    // What a missing or bad piece leaves of an all-present table.
    std::vector<std::uint8_t> all_present_but(const std::vector<int>& missing) const {
        std::vector<std::uint8_t> out(manage_->piece_count(), piece_verified);
        for (int p : missing) out[p] = piece_missing;
        return out;
    }
    static std::array<std::uint8_t, 20> sha1_of(const std::string& bytes) {
        std::array<std::uint8_t, 20> out{};
        Core_Common::sha1_digest(bytes.data(), bytes.size(), out.data(), false);
        return out;
    }

    std::vector<qv_test::torrent_content_t> files_;
};

TEST_F(HashCheckTest, ACompleteDownloadChecksAsAllPresentOnItsOwnThread) {
    load_abc();
    write_files();
    const int info_changed = task_.info_changed;
    check();
    EXPECT_EQ(all_present_but({}), states());
    EXPECT_EQ(350000u, manage_->recovered_bytes());
    EXPECT_EQ(0u, manage_->dropped_bytes());
    EXPECT_EQ(0u, d().missing_count());
    EXPECT_TRUE(manage_->is_complete());
    EXPECT_EQ(1000u, manage_->hash_progress());
    EXPECT_FALSE(manage_->hash_running());
    EXPECT_EQ((std::vector<std::string>{"hash check finished"}), callback_.take());
    EXPECT_EQ(std::string(PieceManage::hash_thread_name), callback_.hash_thread_name);

    // Whole-file digests (small files are hashed whole) and the task told
    // that its file information changed.
    ASSERT_TRUE(manage_->has_file_digests());
    for (std::size_t i = 0; i < files_.size(); ++i)
        EXPECT_EQ(sha1_of(files_[i].bytes), d().storage().file(i).file_hash());
    EXPECT_EQ(info_changed + 1, task_.info_changed);
    for (std::size_t i = 0; i < files_.size(); ++i)
        EXPECT_EQ(files_[i].bytes.size(), d().storage().file(i).bytes_present());
    EXPECT_TRUE(has_line(L"recovered piece: #0, size = 65536"));
    EXPECT_TRUE(has_line(L"recovered piece: #5, size = 22320"));
    // Recovered pieces are warnings.
    EXPECT_EQ(6u, task_.event_texts(event_debug_warning).size());

    // A second check finds nothing new to recover.
    check();
    EXPECT_EQ(all_present_but({}), states());
    EXPECT_EQ(0u, manage_->recovered_bytes());
}

// A large file's digest samples it (Core_Common::sampled_file_digest) and
// is fed piece by piece, though the file starts inside a piece.
TEST_F(HashCheckTest, ALargeFilesDigestIsSampledAcrossPieces) {
    files_ = {{"a", qv_test::random_content(1000)}, {"b", qv_test::random_content(11 * 1048576 + 5)}};
    load(files_, 262144);
    write_files();
    check();
    EXPECT_EQ(std::vector<std::uint8_t>(manage_->piece_count(), piece_verified), states());
    Core_Common::sampled_file_digest expected(files_[1].bytes.size());
    expected.update(files_[1].bytes.data(), files_[1].bytes.size());
    std::array<std::uint8_t, 20> digest{};
    expected.digest.final(digest.data());
    EXPECT_EQ(digest, d().storage().file(1).file_hash());
    EXPECT_NE(sha1_of(files_[1].bytes), digest);
    EXPECT_EQ(sha1_of(files_[0].bytes), d().storage().file(0).file_hash());
}

// Bytes changed on disk make exactly the pieces holding them missing; their
// sizes are dropped and no file digest is kept.
TEST_F(HashCheckTest, CorruptedBytesMakeExactlyThosePiecesMissing) {
    load_abc();
    files_[0].bytes[70000] ^= 0x01;  // piece 1 (a's part)
    files_[2].bytes[49999] ^= 0x80;  // piece 5, the last byte of the torrent
    write_files();
    manage_->mark_all_present();
    const int info_changed = task_.info_changed;
    check();
    EXPECT_EQ(all_present_but({1, 5}), states());
    EXPECT_EQ(65536u + 22320u, manage_->dropped_bytes());
    EXPECT_EQ(0u, manage_->recovered_bytes());
    EXPECT_EQ(2u, d().missing_count());
    EXPECT_FALSE(manage_->has_file_digests());
    EXPECT_EQ(info_changed, task_.info_changed);
    EXPECT_TRUE(has_line(L"drop failed piece: #1, size = 65536"));
    EXPECT_TRUE(has_line(L"drop failed piece: #5, size = 22320"));
    EXPECT_EQ(65536u, d().storage().file(0).bytes_present());  // piece 0 alone
}

// Many small pieces are checked a batch at a time on several threads: the
// bad ones, wherever they fall in their batches, are exactly the ones
// dropped, and the drop lines come in piece order.
TEST_F(HashCheckTest, ManyPiecesAreCheckedInBatchesWithResultsInPieceOrder) {
    files_ = {{"a", qv_test::random_content(700 * 16384)}, {"b", qv_test::random_content(100)}};
    load(files_, 16384);
    const std::vector<int> bad = {0, 31, 32, 33, 250, 511, 699, 700};
    for (int p : bad) {
        std::string& bytes = p < 700 ? files_[0].bytes : files_[1].bytes;
        bytes[std::size_t(p % 700) * 16384 + 7] ^= 0x10;
    }
    write_files();
    manage_->mark_all_present();
    check();
    EXPECT_EQ(all_present_but(bad), states());
    EXPECT_EQ(bad.size(), d().missing_count());
    std::vector<std::wstring> drops;
    for (const std::wstring& line : task_.event_texts(event_debug_warning)) {
        const std::size_t at = line.find(L"drop failed piece: #");
        if (at != std::wstring::npos) drops.push_back(line.substr(at));
    }
    ASSERT_EQ(bad.size(), drops.size());
    for (std::size_t i = 0; i < bad.size(); ++i) {
        EXPECT_EQ(L"drop failed piece: #" + std::to_wstring(bad[i]) + L", size = " +
                      std::to_wstring(d().piece_size(bad[i])),
                  drops[i]);
    }
}

// A selected file that is gone or cut short fails every piece it should
// hold; the other pieces stay present.
TEST_F(HashCheckTest, MissingAndShortFilesFailTheirPieces) {
    struct case_t {
        const char* name;
        std::string file;
        std::size_t keep;  // bytes left; npos: the file is removed
        std::vector<int> missing;
        std::uint64_t dropped;
    };
    const std::vector<case_t> cases = {
        {"b removed", "b", std::string::npos, {1, 2, 3, 4}, 4 * 65536},
        {"c cut to 30000 bytes", "c", 30000, {5}, 22320},
        {"a emptied", "a", 0, {0, 1}, 2 * 65536},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        manage_.reset();
        fs::remove_all(dir_.file("save"));
        load_abc();
        write_files();
        if (c.keep == std::string::npos) {
            fs::remove(path_of(c.file));
        } else {
            fs::resize_file(path_of(c.file), c.keep);
        }
        manage_->mark_all_present();
        check();
        EXPECT_EQ(all_present_but(c.missing), states());
        EXPECT_EQ(c.dropped, manage_->dropped_bytes());
        EXPECT_FALSE(manage_->has_file_digests());
        // The check never creates a missing file.
        EXPECT_EQ(c.keep != std::string::npos, fs::exists(path_of(c.file)));
    }
}

// A skipped file's pieces keep their states; the others are checked.
TEST_F(HashCheckTest, PiecesWhollyInSkippedFilesKeepTheirStates) {
    load_abc();
    write_files();
    fs::remove(path_of("c"));
    d().storage().set_file_priority(2, -1);
    d().apply_priorities();
    d().set_state(5, piece_unchecked);
    check();
    // Piece 4 is b's too: checked (and bad, c's part is missing).
    EXPECT_EQ((std::vector<std::uint8_t>{2, 2, 2, 2, 0, piece_unchecked}), states());
    EXPECT_FALSE(manage_->has_file_digests());
}

// Cancelled while a piece is being read: that piece is finished, the ones
// after it keep their states, and no digest is stored.
TEST_F(HashCheckTest, CancelStopsBeforeTheNextPiece) {
    files_ = {{"a", qv_test::random_content(200000)}, {"b", qv_test::random_content(200000)}};
    load(files_, 20000);  // 20 pieces, b from piece 10 on
    write_files();
    for (std::int32_t p = 10; p < 20; ++p) d().set_state(p, piece_unchecked);
    {
        // The check waits at b's file while the test holds b's lock.
        auto hold = d().storage().file(1).hold();
        ASSERT_TRUE(manage_->start_hash_check());
        EXPECT_TRUE(manage_->hash_running());
        ASSERT_TRUE(qv_test::wait_until([&] { return manage_->hash_progress() == 550; }));
        EXPECT_FALSE(manage_->start_hash_check());  // one check at a time
        manage_->cancel_hash_check();
    }
    manage_->wait_hash_check();
    drain_messages();
    EXPECT_EQ(600u, manage_->hash_progress());
    std::vector<std::uint8_t> expected(20, piece_unchecked);
    for (int p = 0; p <= 10; ++p) expected[p] = piece_verified;
    EXPECT_EQ(expected, states());
    // Piece 10 was present (unchecked) before: not recovered.
    EXPECT_EQ(10u * 20000, manage_->recovered_bytes());
    EXPECT_FALSE(manage_->has_file_digests());
    EXPECT_EQ((std::vector<std::string>{"hash check finished"}), callback_.take());
    EXPECT_FALSE(manage_->hash_running());

    // A cancel given right after the start is not lost (b's lock keeps the
    // check from going past piece 10 meanwhile), and the check returns
    // false.
    {
        auto hold = d().storage().file(1).hold();
        ASSERT_TRUE(manage_->start_hash_check());
        manage_->cancel_hash_check();
    }
    manage_->wait_hash_check();
    EXPECT_EQ(expected, states());
    EXPECT_FALSE(manage_->run_hash_check());
    EXPECT_EQ(expected, states());
    // A check started again is not cancelled.
    ASSERT_TRUE(manage_->start_hash_check());
    manage_->wait_hash_check();
    EXPECT_TRUE(manage_->hash_completed());
    EXPECT_EQ(std::vector<std::uint8_t>(20, piece_verified), states());
}

// Slices received before the check are forgotten: a piece whose bytes are
// all in the files is recovered, one whose bytes are not is missing.
TEST_F(HashCheckTest, PartialPiecesAreRecoveredFromTheFilesOrMissing) {
    load_abc();
    files_[1].bytes[200000 - 1] ^= 0x01;  // piece 4 is bad on disk
    write_files();
    ASSERT_TRUE(d().mark_range_requested(2, 0, 16384, false));
    ASSERT_TRUE(d().mark_range_requested(4, 16384, 16384, false));
    d().add_resume_piece(2);
    d().add_resume_piece(4);
    ASSERT_TRUE(d().state_byte(2) & piece_partial_bit);
    check();
    EXPECT_EQ(all_present_but({4}), states());
    EXPECT_TRUE(d().partial_pieces().empty());
    EXPECT_TRUE(d().resume_list().empty());
    EXPECT_FALSE(d().state_byte(2) & piece_partial_bit);
    EXPECT_FALSE(d().state_byte(4) & piece_partial_bit);
    // Every piece but 4 was missing before: recovered; nothing was present,
    // so nothing is dropped.
    EXPECT_EQ(350000u - 65536, manage_->recovered_bytes());
    EXPECT_EQ(0u, manage_->dropped_bytes());
    EXPECT_EQ(1u, d().missing_count());
}

// Piece 4 is shared by b and the skipped c; its copy in the piece-part file
// holds what no file has.
class HashCheckPiecePartTest : public HashCheckTest {
protected:
    void SetUp() override {
        HashCheckTest::SetUp();
        load_abc();
        write_files();
        fs::remove(path_of("c"));
        list().put_in_use();
        d().storage().set_file_priority(2, -1);
        d().apply_priorities();
        // Skipping c queues the removal of an empty c on the storage thread;
        // it is waited for here, or it could remove the c a case writes again
        // between the file's creation and its bytes (the program's own writes
        // are queued behind it).
        d().wait_for_writes();
        part_path_ = dir_.file("top.piece_part.qm!");
        list().add_range(4, 262144, 65536);
        ASSERT_TRUE(save_piece_part_file(dir_.wfile("top.piece_part.qm!"), list(), 4, piece4().data(), 0, 65536));
        manage_->set_piece_part_path(dir_.wfile("top.piece_part.qm!"));
        ASSERT_TRUE(list().holds_piece(4));
    }
    PiecePartList& list() { return d().piece_part_list(); }
    std::string piece4() const { return content_.substr(262144, 65536); }
    std::string copy_of_piece4() {
        Core_Common::vector_buffer copy;
        EXPECT_TRUE(read_piece_from_piece_part_file(list(), dir_.wfile("top.piece_part.qm!"), 4, copy));
        return std::string(copy.data(), copy.size());
    }

    std::string part_path_;
};

TEST_F(HashCheckPiecePartTest, ABoundaryPieceVerifiesWithThePartOnlyTheCopyHolds) {
    check();
    EXPECT_EQ((std::vector<std::uint8_t>{2, 2, 2, 2, 2, 0}), states());
    EXPECT_FALSE(fs::exists(path_of("c")));
    EXPECT_FALSE(has_line(L"recovery data"));
}

TEST_F(HashCheckPiecePartTest, BadBytesInTheFilesAreRepairedFromTheCopy) {
    std::string b = qv_test::read_bytes(path_of("b"));
    b[190000] ^= 0x10;  // piece 4
    qv_test::write_bytes(path_of("b"), b);
    manage_->mark_all_present();
    check();
    EXPECT_EQ(piece_verified, d().state_of(4));
    EXPECT_EQ(0u, manage_->dropped_bytes());
    EXPECT_EQ(files_[1].bytes, qv_test::read_bytes(path_of("b")));
    EXPECT_TRUE(has_line(L"recovery data from piece_part ok: piece = 4"));
    // The skipped file is not created by the repair.
    EXPECT_FALSE(fs::exists(path_of("c")));
}

// A file cut short inside the boundary piece cannot be read there, but the
// good copy gives the piece back instead of being dropped with it.
TEST_F(HashCheckPiecePartTest, AFileCutShortIsRestoredFromTheCopy) {
    fs::resize_file(path_of("b"), 180000);
    manage_->mark_all_present();
    check();
    EXPECT_EQ((std::vector<std::uint8_t>{2, 2, 2, 2, 2, 2}), states());
    EXPECT_EQ(0u, manage_->dropped_bytes());
    EXPECT_EQ(files_[1].bytes, qv_test::read_bytes(path_of("b")));
    EXPECT_TRUE(has_line(L"recovery data from piece_part ok: piece = 4"));
    EXPECT_TRUE(list().holds_piece(4));
}

TEST_F(HashCheckPiecePartTest, ABadCopyIsRepairedFromTheFiles) {
    // c selected again with its bytes on disk: the files alone verify.
    write_files();
    d().storage().set_file_priority(2, 0);
    d().apply_priorities();
    std::string file = qv_test::read_bytes(part_path_);
    file[72 + 1000] ^= 0x5a;
    qv_test::write_bytes(part_path_, file);
    check();
    EXPECT_EQ(all_present_but({}), states());
    EXPECT_TRUE(has_line(L"recovery data to piece_part ok: piece = 4"));
    EXPECT_EQ(piece4(), copy_of_piece4());
}

TEST_F(HashCheckPiecePartTest, AGoodPieceFillsAMissingCopy) {
    write_files();
    d().storage().set_file_priority(2, 0);
    d().apply_priorities();
    fs::remove(part_path_);
    check();
    EXPECT_EQ(all_present_but({}), states());
    EXPECT_TRUE(has_line(L"copy data to piece_part ok: piece = 4"));
    EXPECT_TRUE(list().holds_piece(4));
    EXPECT_EQ(piece4(), copy_of_piece4());
}

TEST_F(HashCheckPiecePartTest, AFailedBoundaryPieceLeavesTheList) {
    // The copy's part of c is bad: the piece is missing and the copy no
    // longer claims it.
    std::string file = qv_test::read_bytes(part_path_);
    file[72 + 40000] ^= 0x5a;
    qv_test::write_bytes(part_path_, file);
    manage_->mark_all_present();
    check();
    EXPECT_EQ(piece_missing, d().state_of(4));
    EXPECT_TRUE(has_line(L"drop failed piece: #4, size = 65536"));
    EXPECT_FALSE(list().holds_range(4, 0, 1));
    // The file's tables say so too.
    manage_->set_piece_part_path(dir_.wfile("top.piece_part.qm!"));
    EXPECT_FALSE(list().holds_range(4, 0, 1));
}

}  // namespace
