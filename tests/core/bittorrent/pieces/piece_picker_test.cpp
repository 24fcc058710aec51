/*
 * Runs the piece picker against a piece table described in a few lines of text, so each choice can
 * be checked without a torrent, peers or a disk. TextPieceTable parses the text, builds the slice
 * records and files the wanted pieces into real buckets. PiecePicker reads all this through the
 * PiecePickerTable interface and edits the first and resume lists in place, which the tests then
 * read back. Where one test picks several times in a row, it calls take_whole_piece after each
 * pick so that the table reflects the request before the next one.
 */
#include "core/bittorrent/pieces/piece_picker.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Core_BitTorrent::BitField;
using Core_BitTorrent::PieceBuckets;
using Core_BitTorrent::PiecePicker;
using Core_BitTorrent::PiecePickerTable;
using Core_BitTorrent::PieceSliceManage;
using Core_BitTorrent::slice_pick_t;
using Core_BitTorrent::slice_requester_t;

// With four slices, a piece marked f has slice 0 requested and slices 1 to 3 free, so a pick
// inside it is expected at slice 1.
constexpr std::uint32_t picker_slices_per_piece = 4;
constexpr std::uint32_t picker_piece_bytes = picker_slices_per_piece * PieceSliceManage::default_slice_size;

// Character i stands for piece i and the text's length is the field's size: "0101" gives a field
// of 4 with pieces 1 and 3 set.
BitField bits_of(const std::string& text) {
    BitField field(static_cast<std::uint32_t>(text.size()));
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '1') field.set(static_cast<std::uint32_t>(i));
    }
    return field;
}

// Reads on from wherever the stream stands, here just after the key, and stops at the end of the
// line or at the first word that is no number.
std::vector<int> numbers_of(std::istringstream& line) {
    std::vector<int> out;
    for (int n; line >> n;) out.push_back(n);
    return out;
}

// A piece table written as lines of plain fields, one entry per piece:
//   availability 1 2 0 3   sources announcing each piece (sets the count)
//   wanted 0111            selected and missing (default: every piece)
//   priority 1 1 3 2       priority bits (default: 1)
//   started .frl           no slice record; slice 0 requested, the rest
//                          free; every slice requested; a record that lost
//                          its requests (all free, not requested)
//   first 2 / resume 3     the picking lists
//   present 3              selected pieces present
//   sequential 0 3         the sequential file's pieces [first, end)
// The buckets are the production ones, filed from the availability.
class TextPieceTable final : public PiecePickerTable {
public:
    explicit TextPieceTable(const std::string& text) {
        std::istringstream lines(text);
        std::map<std::string, std::string> fields;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string key;
            if (!(words >> key)) continue;
            // Number rows are read to the end of their line. The wanted and started rows hold one
            // character per piece, so they are kept as single words in fields and looked up after
            // the loop.
            if (key == "availability") availability_ = numbers_of(words);
            else if (key == "priority") priority_ = numbers_of(words);
            else if (key == "first") first_ = numbers_of(words);
            else if (key == "resume") resume_ = numbers_of(words);
            else if (key == "present") words >> present_;
            else if (key == "sequential") words >> sequential_first_ >> sequential_end_;
            else words >> fields[key];
        }
        // The availability row fixes the piece count. Any wanted, priority or started row must
        // have at least that many entries, because the loops below index them by piece without a
        // bounds check.
        const std::size_t count = availability_.size();
        wanted_ = fields.count("wanted") ? fields["wanted"] : std::string(count, '1');
        const std::string started = fields.count("started") ? fields["started"] : std::string(count, '.');
        if (priority_.empty()) priority_.assign(count, 1);
        records_.resize(count);
        for (std::size_t p = 0; p < count; ++p) {
            if (started[p] == '.') continue;
            auto record = std::make_unique<PieceSliceManage>(picker_piece_bytes);
            // f gives 1 requested slice and r gives 4. Any other mark except the dot gives 0, so l
            // leaves a record that exists but has no request in it.
            const std::uint32_t requested = started[p] == 'f' ? 1 : started[p] == 'r' ? picker_slices_per_piece : 0;
            for (std::uint32_t i = 0; i < requested; ++i) {
                record->set_state(i, PieceSliceManage::slice_requested);
                record->count_slice_request(i);
            }
            // A piece counts as requested only if a slice is; an l piece has a record yet stays
            // out of the set, which is what tells an abandoned piece from one being fetched.
            if (requested != 0) requested_.insert(static_cast<std::int32_t>(p));
            records_[p] = std::move(record);
        }
        buckets_.reset(static_cast<std::uint32_t>(count));
        for (std::size_t p = 0; p < count; ++p) {
            // Unwanted pieces are never filed in the buckets. A wanted piece with availability 0
            // is filed all the same, and the picker has to leave it alone by itself.
            if (wanted_[p] != '1') continue;
            buckets_.add(static_cast<std::int32_t>(p), priority_[p], static_cast<std::uint16_t>(availability_[p]));
        }
    }

    // What the piece manager does with a pick, here for a requester that
    // asks for every slice of the piece at once.
    void take_whole_piece(const slice_pick_t& pick) {
        // An untouched piece gets its record here. The buckets are not changed, so a later pick
        // can tell that the piece is taken from its record and from requested_, not from its
        // absence in the buckets.
        auto& record = records_[pick.piece];
        if (!record) record = std::make_unique<PieceSliceManage>(picker_piece_bytes);
        for (std::uint32_t i = 0; i < picker_slices_per_piece; ++i) {
            record->set_state(i, PieceSliceManage::slice_requested);
            record->count_slice_request(i);
        }
        requested_.insert(pick.piece);
    }

    // Any number is accepted, and one outside the table is simply not wanted. priority() and
    // slice_record() index directly and need a valid piece.
    bool wanted(std::int32_t piece) const override {
        return piece >= 0 && static_cast<std::size_t>(piece) < wanted_.size() && wanted_[piece] == '1';
    }
    bool requested(std::int32_t piece) const override { return requested_.count(piece) != 0; }
    int priority(std::int32_t piece) const override { return priority_[piece]; }
    // Null means the piece was never started. The table keeps ownership, and the pointer holds
    // while the table lives because records are added but not replaced.
    PieceSliceManage* slice_record(std::int32_t piece) const override { return records_[piece].get(); }
    std::uint32_t slice_data_length(std::int32_t, std::uint32_t) const override {
        return PieceSliceManage::default_slice_size;
    }
    bool kept_from(std::int32_t, const slice_requester_t&) const override { return false; }
    bool in_piece_part_list(std::int32_t) const override { return false; }
    std::uint32_t selected_present() const override { return present_; }
    // Without a sequential row the result is false and both outputs are left untouched. Otherwise
    // end is one past the last piece, so "0 3" covers pieces 0, 1 and 2.
    bool sequential_pieces(std::int32_t& first, std::int32_t& end) const override {
        if (sequential_first_ < 0) return false;
        first = sequential_first_;
        end = sequential_end_;
        return true;
    }
    const PieceBuckets& buckets() const override { return buckets_; }
    std::vector<std::int32_t>& first_pieces() override { return first_; }
    std::vector<std::int32_t>& resume_list() override { return resume_; }

private:
    std::vector<int> availability_;
    std::vector<int> priority_;
    std::string wanted_;
    std::set<std::int32_t> requested_;
    std::vector<std::unique_ptr<PieceSliceManage>> records_;
    std::vector<std::int32_t> first_;
    std::vector<std::int32_t> resume_;
    std::uint32_t present_ = 0;
    std::int32_t sequential_first_ = -1;
    std::int32_t sequential_end_ = -1;
    PieceBuckets buckets_;
};

struct pick_case_t {
    const char* name;
    const char* table;
    const char* have;
    int current;
    bool duplicates;  // the requester's skip test lets every duplicate go out
    std::set<int> pieces;  // any of these may be picked; none: the pick fails
    int slice;             // the slice picked (-1: not checked)
};

TEST(PiecePicker, PicksFromPlainBitFields) {
    // The priority rows fix where rarity stops counting. With availability 1 1 2 and priorities 1
    // 2 3, piece 2 wins although it is the most common. With availability 1 2 and priorities 1 2,
    // piece 0 wins because it is rarer. Priority 2 decides only between equally rare pieces, as in
    // availability 1 1 1.
    const pick_case_t cases[] = {
        {"rarest first", "availability 3 1 2 2", "1111", -1, false, {1}, 0},
        {"only what the requester has", "availability 1 2 0 3", "0101", -1, false, {1}, 0},
        {"unannounced pieces wait", "availability 0 0 4", "1111", -1, false, {2}, 0},
        {"not wanted is never picked", "availability 1 2 0 3\nwanted 0111", "1111", -1, false, {1}, 0},
        {"nothing it has is wanted", "availability 1 2 0 3\nwanted 0110", "1001", -1, false, {}, -1},
        {"a requester with nothing", "availability 1 1 1", "000", -1, false, {}, -1},
        {"the highest priority outranks rarity", "availability 1 5 1\npriority 1 3 1", "111", -1, false, {1}, 0},
        {"priority 3 outranks a rarer priority 2", "availability 1 1 2\npriority 1 2 3", "111", -1, false, {2}, 0},
        {"priority 2 does not outrank rarity", "availability 1 2\npriority 1 2", "11", -1, false, {0}, 0},
        {"among equals the higher group", "availability 1 1 1\npriority 1 2 1", "111", -1, false, {1}, 0},
        {"its own piece first", "availability 1 2 3 4\nstarted ..f.", "1111", 2, false, {2}, 1},
        {"a foreign current piece is passed over", "availability 1 2 3 4\nstarted ..f.", "1101", 2, false, {0}, 0},
        {"first pieces before new ones", "availability 1 2 3 4\nstarted ...f\nfirst 3", "1111", -1, false, {3}, 1},
        {"pieces that lost their requests", "availability 1 2 3 4\nstarted ..l.\nresume 2", "1111", -1, false, {2}, 0},
        {"a fetched piece's free slice when nothing is new", "availability 1 1\nstarted ff", "11", -1, false, {0, 1}, 1},
        {"no duplicate without a skip test", "availability 1 1\nstarted rr", "11", -1, false, {}, -1},
        {"duplicates the skip test allows", "availability 1 1\nstarted rr", "11", -1, true, {0, 1}, 0},
        {"new pieces before duplicates", "availability 1 1 2\nstarted rr.", "111", -1, true, {2}, 0},
        {"sequential ignores rarity", "availability 3 1 2\nsequential 0 3", "111", -1, false, {0}, 0},
        {"sequential skips what it lacks", "availability 3 1 2\nsequential 0 3", "011", -1, false, {1}, 0},
    };
    for (const pick_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Table and picker are built anew for each row, since a pick may change the first and
        // resume lists.
        TextPieceTable table(c.table);
        PiecePicker picker(table);
        const auto skip = [](std::int32_t, std::uint32_t, std::uint32_t) { return false; };
        slice_pick_t pick;
        // The null function stands for a requester without a skip test, for which a piece with
        // every slice requested offers nothing. With the test given, the same table yields slice 0
        // as a duplicate.
        const bool picked = picker.pick(bits_of(c.have), c.current,
                                        c.duplicates ? Core_BitTorrent::is_slice_requested_p2sp_conv_func_type(skip)
                                                     : nullptr,
                                        slice_requester_t{}, pick);
        // An empty set of pieces means the pick must fail. A mismatch ends the whole test, so the
        // rows after it are not run.
        ASSERT_EQ(picked, !c.pieces.empty());
        if (!picked) continue;
        EXPECT_EQ(c.pieces.count(pick.piece), 1u) << "picked " << pick.piece;
        // For a piece nobody has started both sides are null: the pick hands over the table's
        // record and does not create one.
        EXPECT_EQ(pick.record, table.slice_record(pick.piece));
        if (c.slice != -1) {
            EXPECT_EQ(pick.slice, c.slice);
        }
    }
}

TEST(PiecePicker, NewPicksJoinTheFirstPiecesUntilThreeArePresent) {
    TextPieceTable table("availability 1 2 3 4 5");
    PiecePicker picker(table);
    slice_pick_t pick;
    // Availability rises with the piece number, so the rarest remaining piece is the next one.
    // Each must be taken whole, because a first piece with a free slice is preferred to a new
    // piece and would be picked again.
    for (int expected : {0, 1, 2, 3}) {
        ASSERT_TRUE(picker.pick(bits_of("11111"), -1, nullptr, slice_requester_t{}, pick));
        EXPECT_EQ(pick.piece, expected);
        table.take_whole_piece(pick);
    }
    // Three at most: the fourth piece is not added.
    EXPECT_EQ(table.first_pieces(), (std::vector<std::int32_t>{0, 1, 2}));

    // With 3 selected pieces already present the first list has served its purpose: piece 1 is on
    // it, yet the rarer piece 0 is picked and the list is emptied.
    TextPieceTable later("availability 1 2\nfirst 1\npresent 3");
    PiecePicker late(later);
    ASSERT_TRUE(late.pick(bits_of("11"), -1, nullptr, slice_requester_t{}, pick));
    EXPECT_EQ(pick.piece, 0);
    EXPECT_TRUE(later.first_pieces().empty());
}

TEST(PiecePicker, ListedPiecesNoLongerWantedLeaveTheLists) {
    // Piece 0 stands in both lists but is not wanted, so the pick must remove it from each. Piece
    // 1 has lost its requests and is still wanted, so it is picked and remains in the resume list.
    TextPieceTable table("availability 1 2 3\nwanted 011\nstarted .l.\nfirst 0\nresume 0 1");
    PiecePicker picker(table);
    slice_pick_t pick;
    ASSERT_TRUE(picker.pick(bits_of("111"), -1, nullptr, slice_requester_t{}, pick));
    EXPECT_EQ(pick.piece, 1);  // the resume list's piece, before the rarer new piece
    EXPECT_TRUE(table.first_pieces().empty());
    EXPECT_EQ(table.resume_list(), (std::vector<std::int32_t>{1}));
}

TEST(PiecePicker, AloneTakesUntouchedPiecesThenIdleStartedOnes) {
    struct alone_case_t {
        const char* name;
        const char* table;
        const char* have;
        int expected;
    };
    // Picking alone is stricter than pick(): in "fr" piece 0 has three free slices and is still
    // refused because somebody is fetching it. In "rl" piece 1 qualifies, since its record holds
    // no request.
    const alone_case_t cases[] = {
        {"untouched rarest", "availability 1 2 3\nstarted f..", "111", 1},
        {"never a piece being fetched", "availability 1 2\nstarted fr", "11", -1},
        {"a started piece nobody fetches", "availability 1 2\nstarted rl", "11", 1},
    };
    for (const alone_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        TextPieceTable table(c.table);
        const PiecePicker picker(table);
        slice_pick_t pick;
        EXPECT_EQ(picker.pick_alone(bits_of(c.have), -1, 0, 7, pick), c.expected != -1);
        // Also checked when the pick fails: the piece must then read -1. A pick declared fresh for
        // each row keeps an earlier result from showing through.
        EXPECT_EQ(pick.piece, c.expected);
    }
}

}  // namespace
