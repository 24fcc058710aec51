/*
 * Checks a buffer that gathers downloaded bytes as ordered runs, first on one piece entry, then
 * through the whole buffer with its piece count and piece length. Test bytes are computed from
 * their file offset, so the layout can be written as a short string of runs while the content of
 * each run is recomputed and compared. The last test swaps the hand-made cases for random writes
 * and compares the buffer with a plain model of one flag per byte.
 */
#include "core/bittorrent/sources/p2sp_piece_buffer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace Core_BitTorrent;

// Bytes whose value tells their offset, so a misplaced copy shows.
std::vector<std::uint8_t> bytes_at(std::uint64_t offset, std::uint32_t length) {
    std::vector<std::uint8_t> out(length);
    // 7 is odd, so 256 consecutive offsets give 256 different bytes before the pattern repeats:
    // offset 0 gives 3, offset 36 gives 255, and offset 37 wraps to 6.
    for (std::uint32_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>((offset + i) * 7 + 3);
    return out;
}

void insert(p2sp_piece_entry_t& entry, std::uint64_t offset, std::uint32_t length) {
    const auto data = bytes_at(offset, length);
    entry.insert_bytes(data.data(), offset, length);
}

// "[first,end)" of every run, after checking each run's bytes.
std::string runs(const p2sp_piece_entry_t& entry) {
    std::string out;
    for (const p2sp_chunk_t& chunk : entry.chunks) {
        const auto expected = bytes_at(chunk.offset, static_cast<std::uint32_t>(chunk.data.size()));
        // An ASSERT macro returns without a value and cannot stand in a function that returns a
        // string, so a mismatch is recorded here and the remaining runs are still listed.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reinterpret_cast<const std::uint8_t*>(chunk.data.data())))
            << "bytes of the run at " << chunk.offset;
        out += "[" + std::to_string(chunk.offset) + "," + std::to_string(chunk.end()) + ")";
    }
    return out;
}

TEST(P2spPieceEntry, InsertPlacesAndExtendsRuns) {
    struct step {
        std::uint64_t offset;
        std::uint32_t length;
    };
    struct row {
        const char* name;
        std::vector<step> steps;
        std::string after_insert;
        std::string after_merge;
    };
    // after_insert and after_merge differ only in the exact gap row: the bytes for [50,100) extend
    // the run before them, but the run at 100 is joined by merge_adjacent alone. The last row
    // would show an offset cut to 32 bits, since its second step starts at 4294967296, which would
    // become 0.
    const std::vector<row> rows = {
        {"into an empty entry", {{500, 100}}, "[500,600)", "[500,600)"},
        {"ending where a run starts", {{600, 100}, {500, 100}}, "[500,700)", "[500,700)"},
        {"starting where a run ends", {{500, 100}, {600, 50}}, "[500,650)", "[500,650)"},
        {"in front of a run", {{400, 100}, {100, 100}}, "[100,200)[400,500)", "[100,200)[400,500)"},
        {"after a run", {{400, 100}, {700, 100}}, "[400,500)[700,800)", "[400,500)[700,800)"},
        {"filling a gap exactly", {{0, 50}, {100, 50}, {50, 50}}, "[0,100)[100,150)", "[0,150)"},
        {"a one-byte gap stays", {{0, 10}, {11, 9}}, "[0,10)[11,20)", "[0,10)[11,20)"},
        {"across 4 GiB", {{0xFFFFFF00ull, 0x100}, {0x100000000ull, 0x10}},
         "[4294967040,4294967312)", "[4294967040,4294967312)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        p2sp_piece_entry_t entry(0, 1000);
        for (const step& s : r.steps) insert(entry, s.offset, s.length);
        EXPECT_EQ(runs(entry), r.after_insert);
        entry.merge_adjacent();
        EXPECT_EQ(runs(entry), r.after_merge);
    }
}

TEST(P2spPieceEntry, MergeJoinsEveryTouchingRunInOnePass) {
    p2sp_piece_entry_t entry(0, 100);
    // The chunks are pushed by hand because insert_bytes would extend a run at once and leave
    // nothing to merge. One call has to join the four touching runs into [0,40), while the gap
    // from 40 to 60 keeps the last one apart.
    for (std::uint64_t offset : {0, 10, 20, 30, 60}) {
        p2sp_chunk_t chunk;
        chunk.offset = offset;
        const auto data = bytes_at(offset, 10);
        chunk.data.assign(data.begin(), data.end());
        entry.chunks.push_back(chunk);
    }
    entry.merge_adjacent();
    EXPECT_EQ(runs(entry), "[0,40)[60,70)");

    p2sp_piece_entry_t gapped(0, 100);
    insert(gapped, 0, 10);
    insert(gapped, 10, 10);  // appended to the first run at once
    insert(gapped, 30, 10);
    gapped.merge_adjacent();
    EXPECT_EQ(runs(gapped), "[0,20)[30,40)");
}

TEST(P2spPieceBuffer, EntriesExistOnlyForPiecesBelowTheCount) {
    p2sp_piece_buffer_t buffer(4, 100);
    EXPECT_FALSE(buffer.has_entry(0));
    EXPECT_FALSE(buffer.add_piece(4, 100));
    // The largest index catches a bounds check that adds one to it, which would wrap to 0 and let
    // the piece in.
    EXPECT_FALSE(buffer.add_piece(0xFFFFFFFFu, 100));
    EXPECT_TRUE(buffer.add_piece(3, 40));
    // Adding a piece again succeeds but must not make a second entry.
    EXPECT_TRUE(buffer.add_piece(3, 40));
    EXPECT_EQ(buffer.entries.size(), 1u);
    EXPECT_TRUE(buffer.has_entry(3));
    EXPECT_FALSE(buffer.has_entry(4));

    // Writes to unknown pieces are dropped; the last piece is clipped to its size.
    const auto data = bytes_at(250, 100);
    buffer.write(2, data.data(), 250, 100);
    EXPECT_FALSE(buffer.has_entry(2));
    // The data covers [250,350), while piece 3 starts at 3 * 100 = 300 and was added with 40
    // bytes. The first 50 source bytes have to be skipped too, which the byte check in runs would
    // notice.
    buffer.write(3, data.data(), 250, 100);
    EXPECT_EQ(runs(buffer.entries[0]), "[300,340)");
    buffer.clear();
    EXPECT_TRUE(buffer.entries.empty());
}

TEST(P2spPieceBuffer, OverlappingRepliesFillThePieceAndReadWaitsForOneRun) {
    p2sp_piece_buffer_t buffer(3, 1000);
    ASSERT_TRUE(buffer.add_piece(1, 1000));
    const auto write = [&](std::uint64_t offset, std::uint32_t length) {
        const auto data = bytes_at(offset, length);
        buffer.write(1, data.data(), offset, length);
    };
    write(1100, 100);
    write(1300, 100);
    write(1150, 200);  // overlaps both runs: only [1200,1300) is new
    // A single run shows that write merges as well: insertion alone would leave the run at 1300
    // separate. The index 0 is the place in entries, not the piece number.
    EXPECT_EQ(runs(buffer.entries[0]), "[1100,1400)");
    write(900, 250);  // starts in piece 0: clipped to the piece
    write(1900, 300);  // runs into piece 2
    EXPECT_EQ(runs(buffer.entries[0]), "[1000,1400)[1900,2000)");

    std::vector<p2sp_byte_range_t> missing;
    buffer.missing_ranges(1, 1000, 1000, missing);
    // The call takes an offset and a length, but the answer holds pairs of first and end.
    EXPECT_EQ(missing, (std::vector<p2sp_byte_range_t>{{1400, 1900}}));
    EXPECT_TRUE(buffer.is_range_held(1, 1050, 300));
    EXPECT_FALSE(buffer.is_range_held(1, 1350, 100));
    Core_Common::vector_buffer out;
    // The bytes [1000,1100) are all held, yet read refuses until the entry is one run, unlike
    // is_range_held above.
    EXPECT_FALSE(buffer.read(1, 1000, 100, out)) << "two runs: nothing is served yet";

    write(1400, 500);
    EXPECT_EQ(runs(buffer.entries[0]), "[1000,2000)");
    ASSERT_TRUE(buffer.read(1, 1200, 300, out));
    const auto expected = bytes_at(1200, 300);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reinterpret_cast<const std::uint8_t*>(out.data())));
    EXPECT_FALSE(buffer.read(1, 1900, 200, out)) << "beyond the run";
    // missing still holds the range from the earlier call, so the single expected range also shows
    // that the call replaces the old content.
    buffer.missing_ranges(2, 2000, 10, missing);
    EXPECT_EQ(missing, (std::vector<p2sp_byte_range_t>{{2000, 2010}})) << "a piece without entry misses all";
}

// Random writes against a byte model: the runs stay ordered, disjoint and
// never touching, hold exactly the bytes written, and the missing ranges are
// exactly the unwritten bytes.
TEST(P2spPieceBuffer, RandomWritesMatchAByteModel) {
    // A fixed seed gives the same writes on each run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 50; ++round) {
        const std::uint32_t piece_length = 64 + random() % 200;
        p2sp_piece_buffer_t buffer(2, piece_length);
        ASSERT_TRUE(buffer.add_piece(1, piece_length));
        const std::uint64_t start = piece_length;
        std::vector<bool> held(piece_length, false);
        for (int write = 0; write < 30; ++write) {
            // Offsets go from 20 bytes before the piece to its last byte, and lengths from 1 to
            // 40, so writes cross both ends and some miss the piece entirely. The piece has at
            // least 64 bytes and starts at its own length, so the subtraction cannot go below
            // zero.
            const std::uint64_t offset = start - 20 + random() % (piece_length + 20);
            const std::uint32_t length = 1 + random() % 40;
            const auto data = bytes_at(offset, length);
            buffer.write(1, data.data(), offset, length);
            for (std::uint64_t at = offset; at < offset + length; ++at)
                if (at >= start && at < start + piece_length) held[at - start] = true;

            const auto& chunks = buffer.entries[0].chunks;
            // The strict comparison also fails on runs that touch, which should have been merged.
            for (std::size_t i = 0; i + 1 < chunks.size(); ++i) ASSERT_LT(chunks[i].end(), chunks[i + 1].offset);
            // Called for its byte checks; the string is not needed.
            runs(buffer.entries[0]);
            std::vector<p2sp_byte_range_t> missing, model;
            buffer.missing_ranges(1, start, piece_length, missing);
            for (std::uint64_t i = 0; i < piece_length; ++i) {
                if (held[i]) continue;
                // An unwritten byte right after the last model range extends it, so the model
                // holds the longest possible ranges and can be compared directly.
                if (!model.empty() && model.back().second == start + i)
                    ++model.back().second;
                else
                    model.emplace_back(start + i, start + i + 1);
            }
            ASSERT_EQ(missing, model);
        }
    }
}

}  // namespace
