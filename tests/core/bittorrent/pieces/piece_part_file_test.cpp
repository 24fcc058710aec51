#include "core/bittorrent/pieces/piece_part_file.h"

#include "core/common/byte_values.h"
#include "tests/core/bittorrent/pieces/piece_manage_fixture.h"
#include "tests/support/file_contents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;

std::string be32(std::uint32_t v) { return Core_Common::be32_string(v); }
std::string be64(std::uint64_t v) { return Core_Common::be64_string(v); }

// Three files of 100000, 200000 and 50000 bytes in 65536-byte pieces: the
// boundary pieces are 1 (holding byte 100000) and 4 (holding byte 300000).
class PiecePartFileTest : public qv_test::PieceManageTest {
protected:
    void SetUp() override {
        PieceManageTest::SetUp();
        load_sizes({{"a", 100000}, {"b", 200000}, {"c", 50000}}, 65536);
        list().put_in_use();
        path_ = dir_.file("top.piece_part.qm!");
        wpath_ = dir_.wfile("top.piece_part.qm!");
    }
    PiecePartList& list() { return d().piece_part_list(); }
    bool save(std::int32_t piece, const std::string& bytes, std::uint32_t offset) {
        return save_piece_part_file(wpath_, list(), piece, bytes.data(), offset,
                                    static_cast<std::uint32_t>(bytes.size()));
    }
    // A file with piece 1's first slice in slot 0 and its range held.
    std::string valid_file() {
        list().add_range(1, 65536, 16384);
        EXPECT_TRUE(save(1, std::string(16384, 'x'), 0));
        return qv_test::read_bytes(path_);
    }

    std::string path_;
    std::wstring wpath_;
};

TEST_F(PiecePartFileTest, WritesTheExactLayoutAndReadsItBack) {
    ASSERT_EQ(std::vector<std::int32_t>({1, 4}), (std::vector<std::int32_t>{list().records()[0].piece, list().records()[1].piece}));
    // Tables only: 60 + 2 x 12 bytes.
    ASSERT_TRUE(save_piece_part_file(wpath_, list(), -1, nullptr, 0, 0));
    const std::string tables = std::string("QM.PiecePart") + be32(275) + be32(2) + be64(0) + be32(0) + be32(65536) +
                               be32(1) + be32(65536) + be32(0xFFFFFFFF) + be32(4) + be32(65536) + be32(0xFFFFFFFF) +
                               be32(0x5A5A5A5A) + be64(0) + be32(0xA5A5A5A5) + be64(0);
    EXPECT_EQ(tables, qv_test::read_bytes(path_));

    // The first data of a record gives it slot 0.
    const std::string slice(16384, 'x');
    list().add_range(1, 65536, 16384);
    ASSERT_TRUE(save(1, slice, 0));
    EXPECT_EQ(0, list().find(1)->slot);
    std::string file = qv_test::read_bytes(path_);
    ASSERT_EQ(65636u, file.size());
    EXPECT_EQ(be64(65536), file.substr(20, 8));
    EXPECT_EQ(be32(1), file.substr(28, 4));
    EXPECT_EQ(be32(0), file.substr(44, 4));
    EXPECT_EQ(slice, file.substr(72, 16384));
    EXPECT_EQ(std::string(65536 - 16384, '\0'), file.substr(72 + 16384, 65536 - 16384));
    EXPECT_EQ(be32(0xA5A5A5A5) + be64(16) + be32(1) + be64(65536) + be32(16384), file.substr(65608));

    // A second record's data takes slot 1; the file grows by one piece.
    const std::string tail(4000, 'y');
    list().add_range(4, 262144 + 100, 4000);
    ASSERT_TRUE(save(4, tail, 100));
    EXPECT_EQ(1, list().find(4)->slot);
    file = qv_test::read_bytes(path_);
    ASSERT_EQ(65636u + 65536 + 16, file.size());
    EXPECT_EQ(tail, file.substr(72 + 65536 + 100, 4000));

    // Loading replaces the list by the file's records.
    list().rebuild({}, false);
    std::uint32_t piece_length = 0;
    ASSERT_TRUE(load_piece_part_file(wpath_, piece_length, list()));
    EXPECT_EQ(65536u, piece_length);
    ASSERT_EQ(2u, list().records().size());
    EXPECT_EQ(0, list().find(1)->slot);
    EXPECT_EQ(1, list().find(4)->slot);
    EXPECT_TRUE(list().holds_range(1, 0, 16384));
    EXPECT_FALSE(list().holds_range(1, 0, 16385));
    EXPECT_TRUE(list().holds_range(4, 100, 4000));

    Core_Common::vector_buffer piece;
    ASSERT_TRUE(read_piece_from_piece_part_file(list(), wpath_, 4, piece));
    ASSERT_EQ(65536u, piece.size());
    EXPECT_EQ(tail, std::string(piece.data() + 100, 4000));
}

// Every way a damaged or truncated file disagrees with itself: it is
// refused whole and leaves the list empty, never read as data.
TEST_F(PiecePartFileTest, DamagedOrTruncatedFilesAreRefused) {
    const std::string good = valid_file();
    ASSERT_EQ(65636u, good.size());
    const std::size_t ranges = 48 + 24 + 65536;  // the A5 marker
    const std::vector<std::pair<const char*, std::function<void(std::string&)>>> cases = {
        {"magic", [](std::string& f) { f[2] = '_'; }},
        {"version 274", [](std::string& f) { f.replace(12, 4, be32(274)); }},
        {"piece length 0", [](std::string& f) { f.replace(32, 4, be32(0)); }},
        {"one byte more", [](std::string& f) { f += '\0'; }},
        {"one byte less", [](std::string& f) { f.pop_back(); }},
        {"cut in the header", [](std::string& f) { f.resize(20); }},
        {"cut in the data area", [](std::string& f) { f.resize(30000); }},
        {"data marker", [](std::string& f) { f[60] = 0x5B; }},
        {"repeated D differs", [](std::string& f) { f.replace(64, 8, be64(65535)); }},
        {"D without a slot for it", [](std::string& f) { f.replace(44, 4, be32(0xFFFFFFFF)); }},
        {"range marker", [=](std::string& f) { f[ranges] = 0x00; }},
        {"range length word", [=](std::string& f) { f.replace(ranges + 4, 8, be64(32)); }},
        {"slot outside the data area", [](std::string& f) { f.replace(44, 4, be32(1)); }},
        {"piece longer than a piece", [](std::string& f) { f.replace(40, 4, be32(65537)); }},
        {"piece of size 0", [](std::string& f) { f.replace(40, 4, be32(0)); }},
        {"empty file", [](std::string& f) { f.clear(); }},
    };
    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        std::string file = good;
        damage(file);
        qv_test::write_bytes(path_, file);
        d().rebuild_piece_part_list();
        std::uint32_t piece_length = 99;
        EXPECT_FALSE(load_piece_part_file(wpath_, piece_length, list()));
        EXPECT_TRUE(list().records().empty());
        EXPECT_EQ(0u, piece_length);
        d().rebuild_piece_part_list();
        Core_Common::vector_buffer piece;
        list().set_slot(1, 0);
        EXPECT_FALSE(read_piece_from_piece_part_file(list(), wpath_, 1, piece));
        EXPECT_FALSE(restore_piece_part_list(wpath_, list()));
        EXPECT_EQ(-1, list().find(1)->slot);
        EXPECT_FALSE(list().holds_range(1, 0, 1));
    }
    // Two records naming one slot.
    std::string file = good;
    file.replace(56, 4, be32(0));
    qv_test::write_bytes(path_, file);
    std::uint32_t piece_length = 0;
    EXPECT_FALSE(load_piece_part_file(wpath_, piece_length, list()));
}

TEST_F(PiecePartFileTest, SavesThatCannotFitAreRefusedWithoutWriting) {
    const std::string bytes(100, 'z');
    // Beyond the piece's end, in a file that exists and in none.
    EXPECT_FALSE(save(1, bytes, 65536 - 99));
    EXPECT_FALSE(fs::exists(path_));
    const std::string good = valid_file();
    EXPECT_FALSE(save(4, bytes, 65500));
    EXPECT_EQ(good, qv_test::read_bytes(path_));
    // A piece the list does not know, an empty path, a list not in use.
    EXPECT_FALSE(save(2, bytes, 0));
    EXPECT_FALSE(save_piece_part_file(L"", list(), 1, bytes.data(), 0, 100));
    PiecePartList unused;
    unused.set_layout(65536, 6);
    unused.rebuild(list().records(), false);
    EXPECT_FALSE(save_piece_part_file(wpath_, unused, 1, bytes.data(), 0, 100));
    EXPECT_EQ(good, qv_test::read_bytes(path_));
    // A list without records removes the file.
    list().rebuild({}, false);
    EXPECT_TRUE(save(-1, "", 0));
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_TRUE(save(-1, "", 0));
}

TEST_F(PiecePartFileTest, AFileThatNoLongerMatchesStartsAfresh) {
    valid_file();
    list().add_range(4, 262144, 65536);
    ASSERT_TRUE(save(4, std::string(65536, 'q'), 0));
    ASSERT_EQ(1, list().find(4)->slot);
    // The file no longer matches the list: its slots mean nothing now.
    std::string file = qv_test::read_bytes(path_);
    file.replace(44, 4, be32(1));
    file.replace(56, 4, be32(0));
    qv_test::write_bytes(path_, file);
    const std::string part(1000, 'n');
    ASSERT_TRUE(save(4, part, 2000));
    EXPECT_EQ(-1, list().find(1)->slot);
    EXPECT_FALSE(list().holds_range(1, 0, 1));
    EXPECT_EQ(0, list().find(4)->slot);
    EXPECT_TRUE(list().holds_range(4, 2000, 1000));
    EXPECT_FALSE(list().holds_range(4, 0, 1));
    file = qv_test::read_bytes(path_);
    EXPECT_EQ(60u + 24 + 65536 + 16, file.size());

    // A restore takes slot and ranges from the file for the pieces it knows.
    list().set_slot(4, 5);
    list().add_range(1, 65536, 64);
    EXPECT_TRUE(restore_piece_part_list(wpath_, list()));
    EXPECT_EQ(0, list().find(4)->slot);
    EXPECT_EQ(-1, list().find(1)->slot);
    EXPECT_TRUE(list().find(1)->held.empty());
    Core_Common::vector_buffer piece;
    ASSERT_TRUE(read_piece_from_piece_part_file(list(), wpath_, 4, piece));
    EXPECT_EQ(part, std::string(piece.data() + 2000, 1000));
    EXPECT_FALSE(read_piece_from_piece_part_file(list(), wpath_, 1, piece));  // no slot

    // The file gone while the list names a slot: starts afresh as well.
    fs::remove(path_);
    ASSERT_TRUE(save(1, std::string(10, 'b'), 0));
    EXPECT_EQ(-1, list().find(4)->slot);
    EXPECT_EQ(0, list().find(1)->slot);
    EXPECT_EQ(60u + 24 + 65536 + 16, qv_test::read_bytes(path_).size());
}

}  // namespace
