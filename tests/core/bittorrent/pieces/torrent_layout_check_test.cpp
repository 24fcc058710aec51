/*
 * Builds torrents with known piece tables and checks which layout fault each one gets. Two
 * builders start from a torrent whose "pieces" string is empty and splice in 20 bytes per piece,
 * so a case reaches the rule it is about and is not stopped by the piece count. One table test
 * decodes each torrent, compares the fault with the expected one, and asks for a text for that
 * fault. Cases meant to fail on the piece count use the unpatched torrents.
 */
#include "core/bittorrent/pieces/torrent_layout_check.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "tests/core/bittorrent/torrent_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Core_BitTorrent;
using qv_test::torrent_file_spec_t;

// A multi-file torrent whose "pieces" match its length (16 KiB pieces).
std::string matching(const std::vector<torrent_file_spec_t>& files) {
    std::string torrent = qv_test::multi_file_torrent("t", files);
    std::int64_t total = 0;
    for (const auto& f : files) total += f.length.value_or(0);
    // Rounds up to whole 16384-byte pieces: 20005 bytes give (20005 + 16383) / 16384 = 2. A
    // torrent of zero bytes still gets one hash.
    const std::int64_t count = total == 0 ? 1 : (total + 16383) / 16384;
    const std::string hashes(static_cast<std::size_t>(count) * 20, 'h');
    const std::string empty = "6:pieces0:";
    // The placeholder must be present exactly as written: if find returns npos, replace throws
    // std::out_of_range.
    torrent.replace(torrent.find(empty), empty.size(), "6:pieces" + std::to_string(hashes.size()) + ":" + hashes);
    return torrent;
}

// A 3 GiB single-file torrent with that piece length, its "pieces" matching
// the length.
std::string with_piece_length(std::int64_t piece_length) {
    const std::int64_t total = std::int64_t{3} << 30;
    std::string torrent = qv_test::single_file_torrent("big", total);
    const std::string length = "12:piece lengthi16384e";
    torrent.replace(torrent.find(length), length.size(), "12:piece lengthi" + std::to_string(piece_length) + "e");
    // The guard keeps a piece length of 0 from dividing by zero. For 1 GiB the count is 3, for 2
    // GiB it rounds up to 2, so those torrents stay consistent apart from the length under test.
    const std::int64_t count = piece_length <= 0 ? 1 : (total + piece_length - 1) / piece_length;
    const std::string hashes(static_cast<std::size_t>(count) * 20, 'h');
    const std::string empty = "6:pieces0:";
    torrent.replace(torrent.find(empty), empty.size(), "6:pieces" + std::to_string(hashes.size()) + ":" + hashes);
    return torrent;
}

TEST(TorrentLayoutCheck, LayoutsThatCanNeverBeStoredAreNamed) {
    create_global_context();
    const std::string deep_element(200, 'd');
    // 30 elements of 200 characters plus "x" come to 6031 characters with their separators, so the
    // whole path is too long although each element is of moderate length.
    std::vector<std::string> deep_path(30, deep_element);
    deep_path.push_back("x");
    struct case_t {
        const char* what;
        std::string torrent;
        torrent_layout_fault_enum fault;
    };
    const std::vector<case_t> cases = {
        {"an ordinary torrent", matching({{{"a"}, 20000}, {{"d", "b"}, 5}}), layout_fine},
        {"no files at all", qv_test::multi_file_torrent("t", {}), layout_no_files},
        {"pieces that do not cover the length", qv_test::multi_file_torrent("t", {{{"a"}, 20000}}),
         layout_piece_count_mismatch},
        {"a single file whose pieces do not match", qv_test::single_file_torrent("one", 100000),
         layout_piece_count_mismatch},
        {"a path ending in an empty element", matching({{{"a", ""}, 100}}), layout_empty_last_element},
        {"an empty folder entry holds no bytes", matching({{{"a"}, 100}, {{"e", ""}, 0}}), layout_fine},
        {"a path longer than the system takes", matching({{deep_path, 10}}), layout_path_too_long},
        // A piece is held, checked and counted in 32-bit sizes.
        {"pieces of 1 GiB", with_piece_length(std::int64_t{1} << 30), layout_fine},
        {"pieces of 1 GiB and a byte", with_piece_length((std::int64_t{1} << 30) + 1), layout_piece_length_refused},
        {"pieces of 2 GiB", with_piece_length(std::int64_t{1} << 31), layout_piece_length_refused},
        {"pieces of no length", with_piece_length(0), layout_piece_length_refused},
        {"pieces of a negative length", with_piece_length(-16384), layout_piece_length_refused},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(c.fault, torrent_layout_fault(qv_test::decode(c.torrent), L"/tmp/save")) << c.what;
        // A text is expected for layout_fine too, not just for the faults.
        EXPECT_NE(std::string(), torrent_layout_fault_text(c.fault)) << c.what;
    }
    // Without a save folder the path length is left to the open.
    EXPECT_EQ(layout_fine, torrent_layout_fault(qv_test::decode(matching({{deep_path, 10}}))));
    destroy_global_context();
}

}  // namespace
