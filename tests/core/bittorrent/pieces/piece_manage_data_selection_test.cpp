#include "core/bittorrent/pieces/piece_manage_data.h"

#include "core/common/random_source.h"
#include "tests/core/bittorrent/pieces/piece_manage_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace Core_BitTorrent;
using qv_test::torrent_file_size_t;

constexpr std::uint32_t MiB = 1048576;

struct picked_t {
    std::int32_t piece = -1;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t slice() const { return offset / 16384; }
};

class PieceSelectionTest : public qv_test::PieceManageTest {
protected:
    BitField field(std::initializer_list<std::int32_t> pieces) {
        BitField f(d().piece_count());
        for (const std::int32_t p : pieces) f.set(static_cast<std::uint32_t>(p));
        return f;
    }
    BitField all() {
        BitField f(d().piece_count());
        f.set_all();
        return f;
    }
    // A connected peer announcing the field.
    const BitField& peer(const BitField& f) {
        peers_.push_back(f);
        d().add_peer_bitfield(peers_.back());
        return peers_.back();
    }
    void availability(std::int32_t piece, int sources) {
        for (int i = 0; i < sources; ++i) d().availability_inc(piece);
    }
    picked_t pick(const BitField& have, std::int32_t current = -1,
                  const is_slice_requested_p2sp_conv_func_type& skip = {}, std::uint32_t source = 1) {
        picked_t p;
        if (!manage_->pick_block_for_peer(have, current, skip, source, p.piece, p.offset, p.length)) p.piece = -1;
        return p;
    }
    void present(std::initializer_list<std::int32_t> pieces) {
        for (const std::int32_t p : pieces) {
            d().delete_slice_record(p);
            d().set_state(p, piece_verified);
        }
        d().recompute_present_bytes();
    }
    void priorities(const std::vector<std::int32_t>& files) {
        for (std::size_t i = 0; i < files.size(); ++i) d().storage().file(i).set_priority(files[i]);
        d().apply_priorities();
    }
    void reload(const std::vector<torrent_file_size_t>& files, std::uint32_t piece_length) {
        if (manage_ && d().prepare_count() > 0) manage_->stop();
        peers_.clear();
        load_sizes(files, piece_length);
    }

    std::deque<BitField> peers_;
};

// One-slice pieces: every pick starts a new piece.
TEST_F(PieceSelectionTest, RarestPiecesAreTakenFirst) {
    reload({{"f", 12 * 16384}}, 16384);
    ASSERT_TRUE(manage_->prepare(false));
    present({0, 1, 2});  // past the first pieces of the download
    const BitField& seeder = peer(all());
    peer(field({3, 4, 5, 6, 7, 8, 9}));  // 10 and 11: only the seeder has them

    const picked_t a = pick(seeder), b = pick(seeder);
    EXPECT_EQ((std::set<std::int32_t>{10, 11}), (std::set<std::int32_t>{a.piece, b.piece}));
    const picked_t c = pick(seeder);
    EXPECT_GE(c.piece, 3);
    EXPECT_LE(c.piece, 9);
}

// Files of one piece each; priorities are file priorities (-1 skipped).
TEST_F(PieceSelectionTest, HighestPriorityBeatsRarityAndRarityDecidesBelowIt) {
    struct row_t {
        const char* what;
        std::vector<std::int32_t> priority;
        std::vector<int> sources;
        std::vector<std::int32_t> requester;
        std::int32_t expected;
    };
    const std::vector<row_t> rows = {
        {"priority 2 with 5 sources beats priority 0 with 1", {0, 2}, {1, 5}, {0, 1}, 1},
        {"below priority 2 the rarest wins", {0, 1}, {1, 5}, {0, 1}, 0},
        {"equally rare: the higher priority", {1, 0}, {3, 3}, {0, 1}, 0},
        {"priority 2 the requester lacks: rarest of the rest", {0, 1, 2}, {2, 1, 1}, {0, 1}, 1},
        {"skipped never", {-1, 0}, {1, 4}, {0, 1}, 1},
        {"nothing wanted the requester has", {0, -1}, {1, 1}, {1}, -1},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<torrent_file_size_t> files;
        for (std::size_t i = 0; i < r.priority.size(); ++i) files.push_back({"f" + std::to_string(i), 16384});
        reload(files, 16384);
        priorities(r.priority);
        ASSERT_TRUE(manage_->prepare(false));
        for (std::size_t i = 0; i < r.sources.size(); ++i) availability(static_cast<std::int32_t>(i), r.sources[i]);
        BitField have(d().piece_count());
        for (const std::int32_t p : r.requester) have.set(static_cast<std::uint32_t>(p));
        EXPECT_EQ(r.expected, pick(have).piece);
    }
}

// Three present pieces (file "done"), piece 3 of priority 0 and piece 4 of
// priority 2, two slices each.
class RequestedPriorityTest : public PieceSelectionTest {
protected:
    void SetUp() override {
        PieceSelectionTest::SetUp();
        reload({{"done", 3 * 32768}, {"low", 32768}, {"high", 32768}}, 32768);
        priorities({0, 0, 2});
        ASSERT_TRUE(manage_->prepare(false));
        present({0, 1, 2});
        peer(all());
        other_ = &peer(field({4}));
    }
    const BitField* other_ = nullptr;
};

TEST_F(RequestedPriorityTest, PriorityPieceBeingFetchedOutranksANewLowerPiece) {
    EXPECT_EQ(4, pick(*other_).piece);
    const picked_t next = pick(all());
    EXPECT_EQ(4, next.piece);  // its free slice, not the new piece 3
    EXPECT_EQ(1u, next.slice());
}

TEST_F(RequestedPriorityTest, PriorityPieceFullyRequestedGetsDuplicatesOnlyWhereAllowed) {
    ASSERT_EQ(4, pick(*other_).piece);
    ASSERT_EQ(4, pick(*other_).piece);  // both slices requested
    // The skip test lets slice 1 go out again: end game for the urgent piece.
    std::vector<std::string> asked;
    const picked_t duplicate = pick(all(), -1, [&](std::int32_t piece, std::uint32_t offset, std::uint32_t length) {
        asked.push_back(std::to_string(piece) + ":" + std::to_string(offset) + "+" + std::to_string(length));
        return offset == 0;
    });
    EXPECT_EQ(4, duplicate.piece);
    EXPECT_EQ(1u, duplicate.slice());
    EXPECT_EQ((std::vector<std::string>{"4:0+16384", "4:16384+16384"}), asked);
    EXPECT_EQ(2, d().slice_record(4)->request_count_of(1));
    // Without a duplicate allowed the requester is not left idle: it takes
    // the new lower piece instead.
    const picked_t fresh = pick(all(), -1, [](std::int32_t, std::uint32_t, std::uint32_t) { return true; });
    EXPECT_EQ(3, fresh.piece);
    EXPECT_EQ(3, pick(all()).piece);
    EXPECT_EQ(-1, pick(all()).piece);  // nothing new left, no test: no duplicates
}

TEST_F(PieceSelectionTest, StartedPiecesAreContinuedBeforeRarerOnes) {
    reload({{"f", 8 * 32768}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    present({0, 1, 2});
    const BitField& seeder = peer(all());
    peer(field({3, 4, 5, 6}));  // 7 is the rarest
    d().mark_slice_requested(3, 0);
    d().mark_slice_requested(4, 0);
    d().mark_slice_requested(4, 1);

    // The requester's current piece first.
    const picked_t own = pick(seeder, 3);
    EXPECT_EQ(3, own.piece);
    EXPECT_EQ(1u, own.slice());
    EXPECT_EQ(7, pick(seeder).piece);  // no current piece: the rarest

    // A piece that lost its last request is continued first.
    const std::string data(16384, 'x');
    bool still = false;
    ASSERT_EQ(save_block_stored, d().save_block(1, 4, 0, 16384, data.data(), 0, still));
    ASSERT_TRUE(d().release_slice_request(4, 16384, 16384));
    ASSERT_EQ(std::vector<std::int32_t>{4}, d().resume_list());
    const picked_t resumed = pick(seeder);
    EXPECT_EQ(4, resumed.piece);
    EXPECT_EQ(1u, resumed.slice());
    // Once it is no longer wanted it leaves the list.
    present({4});
    const std::int32_t next = pick(seeder).piece;
    EXPECT_TRUE(next == 5 || next == 6) << next;  // 7 is being fetched already
    EXPECT_TRUE(d().resume_list().empty());
}

TEST_F(PieceSelectionTest, FirstThreePiecesAreFinishedBeforeNewOnesStart) {
    reload({{"f", 10 * 32768}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    const BitField& seeder = peer(all());
    std::vector<std::int32_t> started;
    for (int i = 0; i < 3; ++i) {
        const picked_t first = pick(seeder);
        ASSERT_NE(-1, first.piece);
        EXPECT_EQ(0u, first.slice());
        started.push_back(first.piece);
        // Made the least rare: only the first-pieces rule brings it back.
        availability(first.piece, 3);
        const picked_t second = pick(seeder);
        EXPECT_EQ(first.piece, second.piece);
        EXPECT_EQ(1u, second.slice());
    }
    EXPECT_EQ(started, d().first_pieces());
    // All three fully requested: a duplicate where the skip test allows.
    const picked_t duplicate = pick(seeder, -1, [](std::int32_t, std::uint32_t, std::uint32_t) { return false; });
    EXPECT_NE(started.end(), std::find(started.begin(), started.end(), duplicate.piece));
    const picked_t fresh = pick(seeder);  // without a test: a new piece
    EXPECT_EQ(started.end(), std::find(started.begin(), started.end(), fresh.piece));
    EXPECT_EQ(started, d().first_pieces());  // the list holds three at most
}

TEST_F(PieceSelectionTest, FirstPiecesPreferenceStopsOnceThreePiecesArePresent) {
    reload({{"f", 10 * 32768}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    const BitField& seeder = peer(all());
    const std::int32_t first = pick(seeder).piece;
    ASSERT_NE(-1, first);
    availability(first, 3);
    EXPECT_EQ(first, pick(seeder).piece);
    ASSERT_TRUE(d().release_slice_request(first, 16384, 16384));  // a slice of it free again
    std::vector<std::int32_t> others;
    for (std::int32_t p = 0; p < 10 && others.size() < 3; ++p) {
        if (p != first) others.push_back(p);
    }
    for (const std::int32_t p : others) present({p});
    const picked_t next = pick(seeder);
    EXPECT_NE(first, next.piece);  // the rarer pieces now
    EXPECT_TRUE(d().first_pieces().empty());
}

TEST_F(PieceSelectionTest, DuplicateRequestsNeedASkipTestThatAllowsThem) {
    reload({{"f", 32768}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    const BitField& seeder = peer(all());
    ASSERT_EQ(0u, pick(seeder).slice());
    ASSERT_EQ(1u, pick(seeder).slice());
    struct row_t {
        const char* what;
        is_slice_requested_p2sp_conv_func_type skip;
        std::int32_t expected_slice;
    };
    const std::vector<row_t> rows = {
        {"no skip test", {}, -1},
        {"everything fetched elsewhere", [](std::int32_t, std::uint32_t, std::uint32_t) { return true; }, -1},
        {"slice 0 fetched elsewhere", [](std::int32_t, std::uint32_t offset, std::uint32_t) { return offset == 0; }, 1},
        {"nothing fetched elsewhere", [](std::int32_t, std::uint32_t, std::uint32_t) { return false; }, 0},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.what);
        const picked_t p = pick(seeder, -1, r.skip);
        EXPECT_EQ(r.expected_slice, p.piece == -1 ? -1 : std::int32_t(p.slice()));
    }
}

// A source whose data must stay apart (a peer with a strike) continues its
// own piece only while no one else takes part in it, else starts a piece
// nobody touched, and is never given a duplicate: with every piece started
// by others it gets nothing, where any other peer gets a duplicate.
TEST_F(PieceSelectionTest, APeerKeptApartGetsOnlyPiecesNoOtherSourceTookPartIn) {
    reload({{"f", 3 * 32768}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    present({0});  // past the first pieces of the download
    const BitField& seeder = peer(all());
    const auto pick_alone = [&](std::uint32_t source, std::int32_t current) {
        picked_t p;
        if (!manage_->pick_block_alone_for_peer(seeder, current, source, p.piece, p.offset, p.length)) p.piece = -1;
        return p;
    };
    const is_slice_requested_p2sp_conv_func_type allow_all = [](std::int32_t, std::uint32_t, std::uint32_t) {
        return false;
    };

    const picked_t own = pick_alone(7, -1);
    ASSERT_NE(own.piece, -1);
    EXPECT_EQ(own.slice(), 0u);
    const picked_t continued = pick_alone(7, own.piece);
    EXPECT_EQ(continued.piece, own.piece);
    EXPECT_EQ(continued.slice(), 1u);

    // Another peer starts the last piece; the kept-apart one may not join it.
    const picked_t other = pick(seeder, -1, allow_all, 8);
    ASSERT_NE(other.piece, -1);
    ASSERT_NE(other.piece, own.piece);
    EXPECT_EQ(pick_alone(9, other.piece).piece, -1);
    EXPECT_EQ(pick_alone(7, own.piece).piece, -1) << "its own piece is fully asked for";
    EXPECT_NE(pick(seeder, other.piece, allow_all, 10).piece, -1) << "any other peer gets a slice";
}

TEST_F(PieceSelectionTest, PickedSliceLeavesTrailingPaddingOut) {
    // a (100 bytes) padded to 65536: piece 0 holds a and padding, piece 1
    // only padding; b fills piece 2.
    reload({{"a", 100}, {"_____padding_file_0", 65436, true}, {"b", 32768}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    const BitField& have = peer(field({0, 1}));
    const picked_t p = pick(have);
    EXPECT_EQ(0, p.piece);
    EXPECT_EQ(0u, p.offset);
    EXPECT_EQ(100u, p.length);
    EXPECT_EQ(-1, pick(have).piece);  // slice 1 is padding, piece 1 all padding
}

TEST_F(PieceSelectionTest, PickedBoundaryPieceJoinsTheResumeList) {
    reload({{"a", 40000}, {"b", 30000}}, 32768);  // piece 1 is shared
    ASSERT_TRUE(manage_->prepare(false));
    EXPECT_EQ(1, pick(peer(field({1}))).piece);
    EXPECT_EQ(std::vector<std::int32_t>{1}, d().resume_list());
}

// A bad piece blames its sender at once only when every slice of it came
// from that one peer in this run.
TEST_F(PieceSelectionTest, BadPieceBlamesItsSenderAtOnceOnlyWhenOnePeerDeliveredItAll) {
    struct row_t {
        const char* what;
        std::uint32_t first_source, second_source;
        bool second_leaves_first;  // the second slice's first requester gave it up
        bool restart;              // the task stops and starts between the two slices
        bool blamed;
    };
    const std::vector<row_t> rows = {
        {"one peer delivered it all", 1, 1, false, false, true},
        {"two peers", 1, 2, false, false, false},
        {"the other peer left before delivering", 1, 1, true, false, true},
        {"data from before a stop is of unknown origin", 1, 1, false, true, false},
    };
    const auto blames = [](const std::vector<std::string>& calls) {
        std::vector<std::string> out;
        for (const std::string& c : calls)
            if (c.rfind("blamed", 0) == 0) out.push_back(c);
        return out;
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.what);
        if (manage_ && d().prepare_count() > 0) manage_->stop();
        peers_.clear();
        load({{"f", qv_test::random_content(32768)}}, 32768);
        ASSERT_TRUE(manage_->prepare(false));
        const BitField& have = peer(all());
        ASSERT_EQ(0u, pick(have, -1, {}, r.first_source).slice());
        if (r.second_leaves_first) {
            ASSERT_EQ(1u, pick(have, -1, {}, 2).slice());
            d().drop_piece_source(0, 2);
            ASSERT_TRUE(d().release_slice_request(0, 16384, 16384));
        }
        bool still = true;
        const std::string good = slice_bytes(0, 0), bad = slice_bytes(0, 1, true);
        callback_.take();
        EXPECT_TRUE(manage_->save_block(r.first_source, 0, 0, 16384, good.data(), 0, still));
        if (r.restart) {
            manage_->stop();
            ASSERT_TRUE(manage_->prepare(false));
            d().add_peer_bitfield(have);
        }
        ASSERT_EQ(1u, pick(have, -1, {}, r.second_source).slice());
        // Checked once the queued writes of its blocks are done (or at once
        // when they are done already).
        manage_->save_block(r.second_source, 0, 16384, 16384, bad.data(), 0, still);
        EXPECT_EQ(save_block_hash_failed, settle_piece(0));
        EXPECT_EQ(blames(callback_.take()),
                  r.blamed ? std::vector<std::string>{"blamed 0 " + std::to_string(r.first_source)}
                           : std::vector<std::string>{});
        EXPECT_EQ(piece_missing, d().state_of(0));
    }
    // The good piece shows whose slice of the last, mixed, attempt was bad:
    // peer 1's, although it delivers a good one now; peer 2 is not blamed.
    ASSERT_EQ(0u, pick(all()).slice());
    ASSERT_EQ(1u, pick(all(), -1, {}, 2).slice());
    bool still = true;
    const std::string first = slice_bytes(0, 0), second = slice_bytes(0, 1);
    EXPECT_TRUE(manage_->save_block(1, 0, 0, 16384, first.data(), 0, still));
    manage_->save_block(2, 0, 16384, 16384, second.data(), 0, still);
    EXPECT_EQ(save_block_verified, settle_piece(0));
    EXPECT_EQ(blames(callback_.take()), std::vector<std::string>{"blamed 0 1"});
    EXPECT_EQ(piece_verified, d().state_of(0));
}

// Two peers mixing their data in a piece that fails go on parole, twice; the
// piece is then fetched by one peer alone: the next peer to take it gets all
// its slices, every other is passed over (no slice, no duplicate) while it
// fetches, and its pass vouches for it alone.
TEST_F(PieceSelectionTest, APieceThatFailedTwiceIsFetchedByOnePeerAlone) {
    load({{"f", qv_test::random_content(32768)}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    const BitField& have = peer(all());
    const is_slice_requested_p2sp_conv_func_type allow_all = [](std::int32_t, std::uint32_t, std::uint32_t) {
        return false;
    };
    const auto of_kind = [](const std::vector<std::string>& calls, const std::string& kind) {
        std::vector<std::string> out;
        for (const std::string& c : calls)
            if (c.rfind(kind, 0) == 0) out.push_back(c);
        return out;
    };
    bool still = true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        EXPECT_FALSE(d().blame().fetch_alone(0));
        ASSERT_EQ(0u, pick(have, -1, {}, 1).slice());
        ASSERT_EQ(1u, pick(have, -1, {}, 2).slice());
        EXPECT_FALSE(d().lone_piece(0));
        callback_.take();
        callback_.verdicts.clear();
        const std::string good = slice_bytes(0, 0), bad = slice_bytes(0, 1, true);
        manage_->save_block(1, 0, 0, 16384, good.data(), 0, still);
        manage_->save_block(2, 0, 16384, 16384, bad.data(), 0, still);
        ASSERT_EQ(save_block_hash_failed, settle_piece(0));
        EXPECT_EQ(callback_.verdicts, std::vector<std::string>{"paroled 0 1 2"});
        EXPECT_TRUE(of_kind(callback_.take(), "blamed").empty());
    }
    EXPECT_TRUE(d().blame().fetch_alone(0));

    const picked_t first = pick(have, -1, allow_all, 3);
    ASSERT_EQ(0, first.piece);
    EXPECT_TRUE(d().lone_piece(0));
    EXPECT_EQ(-1, pick(have, 0, allow_all, 4).piece) << "another peer joined the piece kept for one";
    const picked_t second = pick(have, 0, allow_all, 3);
    ASSERT_EQ(0, second.piece);
    EXPECT_EQ(1u, second.slice());
    callback_.take();
    callback_.verdicts.clear();
    const std::string a = slice_bytes(0, 0), b = slice_bytes(0, 1);
    manage_->save_block(3, 0, 0, 16384, a.data(), 0, still);
    manage_->save_block(3, 0, 16384, 16384, b.data(), 0, still);
    ASSERT_EQ(save_block_verified, settle_piece(0));
    EXPECT_EQ(callback_.verdicts, std::vector<std::string>{"vouched 0 3"});
    // Both earlier attempts had peer 2's bad slice.
    EXPECT_EQ(of_kind(callback_.take(), "blamed"), (std::vector<std::string>{"blamed 0 2", "blamed 0 2"}));
    EXPECT_FALSE(d().lone_piece(0));
    EXPECT_FALSE(d().blame().fetch_alone(0));
}

// Random tables, requesters, requests, releases and deliveries: every pick
// is a slice the requester has, the task wants and that has no data; a
// duplicate only where the skip test allowed it; and a pick without a skip
// test fails only when no wanted piece the requester has has a slice left
// to ask for.
TEST_F(PieceSelectionTest, RandomPicksAreAlwaysWantedSlicesTheRequesterHas) {
    Core_Common::seed_thread_rand(20240611);
    const auto below = [](unsigned n) { return static_cast<std::int32_t>(Core_Common::random_below(n)); };
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // 24 pieces of three slices (the last one short) over four files.
        reload({{"a", 200000}, {"b", 500000}, {"c", 300000}, {"d", 171000}}, 49152);
        priorities({below(4) - 1, below(4) - 1, below(3), below(4) - 1});
        ASSERT_TRUE(manage_->prepare(false));
        const std::uint32_t count = d().piece_count();
        std::vector<BitField> requesters;
        for (int i = 0; i < 5; ++i) {
            BitField f(count);
            for (std::uint32_t p = 0; p < count; ++p) {
                if (below(3) != 0) f.set(p);
            }
            requesters.push_back(f);
            peer(f);
        }
        struct request_t {
            std::int32_t piece;
            std::uint32_t offset, length;
        };
        std::vector<request_t> outstanding;
        const std::string data(16384, 'r');
        for (int step = 0; step < 600; ++step) {
            const int op = below(10);
            if (op < 6) {
                const BitField& have = requesters[below(5)];
                const std::int32_t current = below(2) ? below(count) : -1;
                const bool with_skip = below(2) != 0;
                const is_slice_requested_p2sp_conv_func_type skip =
                    with_skip ? is_slice_requested_p2sp_conv_func_type(
                                    [&](std::int32_t, std::uint32_t, std::uint32_t) { return below(2) != 0; })
                              : is_slice_requested_p2sp_conv_func_type();
                // What each slice looked like before the pick.
                std::map<std::pair<std::int32_t, std::uint32_t>, std::uint8_t> before;
                for (const std::int32_t piece : d().partial_pieces()) {
                    const PieceSliceManage* record = d().slice_record(piece);
                    for (std::uint32_t s = 0; s < record->slice_count(); ++s) before[{piece, s}] = record->state_of(s);
                }
                const picked_t p = pick(have, current, skip);
                if (p.piece == -1) {
                    if (with_skip) continue;
                    for (std::uint32_t q = 0; q < count; ++q) {
                        const auto piece = static_cast<std::int32_t>(q);
                        if (!have.get(q) || !d().has_piece(piece)) continue;
                        const PieceSliceManage* record = d().slice_record(piece);
                        ASSERT_NE(nullptr, record) << "untouched piece " << piece << " left at step " << step;
                        ASSERT_EQ(-1, record->first_free_slice()) << "piece " << piece << " at step " << step;
                    }
                    continue;
                }
                ASSERT_TRUE(have.get(static_cast<std::uint32_t>(p.piece))) << "step " << step;
                ASSERT_TRUE(d().has_piece(p.piece)) << "step " << step;
                ASSERT_LT(p.offset, d().piece_size(p.piece));
                ASSERT_EQ(d().slice_data_length(p.piece, p.slice()), p.length);
                const auto it = before.find({p.piece, p.slice()});
                const std::uint8_t state = it == before.end() ? 0 : it->second;
                ASSERT_FALSE(PieceSliceManage::has_data(state)) << "step " << step;
                if (!with_skip) {
                    ASSERT_TRUE(PieceSliceManage::is_free(state)) << "duplicate without a test at step " << step;
                }
                outstanding.push_back({p.piece, p.offset, p.length});
            } else if (op < 8 && !outstanding.empty()) {
                const std::size_t i = static_cast<std::size_t>(below(static_cast<unsigned>(outstanding.size())));
                const request_t r = outstanding[i];
                outstanding.erase(outstanding.begin() + static_cast<std::ptrdiff_t>(i));
                bool still = false;
                if (op == 6) {
                    d().save_block(1, r.piece, r.offset, r.length, data.data(), 0, still);  // fails its hash when complete
                } else {
                    d().release_slice_request(r.piece, r.offset, r.length);
                }
            } else if (op == 8) {
                const auto piece = below(count);
                if (d().has_piece(piece)) present({piece});
            } else {
                priorities({below(4) - 1, below(4) - 1, below(3), below(4) - 1});
            }
        }
    }
}

// A counted piece evaluates sequential mode again: here the only video is
// its own preview and, once complete, leaves nothing to play in order.
TEST_F(PieceSelectionTest, CountingAPieceEvaluatesSequentialModeAgain) {
    load({{"a.avi", qv_test::random_content(65536)}, {"c.txt", qv_test::random_content(32768)}}, 32768);
    manage_->set_sequential_enabled(true);
    ASSERT_TRUE(manage_->prepare(false));
    ASSERT_EQ(save_block_verified, download(0));
    EXPECT_TRUE(d().preview_checked());
    EXPECT_EQ((std::set<std::int32_t>{0, 1}), d().preview_pieces());
    EXPECT_FALSE(d().preview_done());
    ASSERT_EQ(save_block_verified, download(1));
    EXPECT_TRUE(d().preview_done());
    EXPECT_TRUE(d().sequential_decided());
    EXPECT_TRUE(has_line(L"task sequential download mode disabled"));
}

// Sequential download over two videos of ten 4 MiB pieces each and a text.
class SequentialTest : public PieceSelectionTest {
protected:
    void SetUp() override {
        PieceSelectionTest::SetUp();
        CFileEntry::set_fast_allocation(false);  // sparse files
        reload({{"a.avi", 40 * MiB}, {"b.mkv", 40 * MiB}, {"c.txt", 4 * MiB}, {"e.avi", 0}}, 4 * MiB);
    }
    void TearDown() override {
        PieceSelectionTest::TearDown();
        CFileEntry::set_fast_allocation(true);
    }
    // Evaluates again, as after a change of priorities.
    void evaluate() {
        d().reevaluate_sequential_mode();
    }
    void previews_present() { present({0, 1, 2, 9, 10, 11, 12, 19}); }
};

TEST_F(SequentialTest, PreviewPiecesAreTheHeadAndTailOfEachFile) {
    struct row_t {
        std::uint64_t size;
        std::uint32_t piece_length;
        std::uint32_t tail;
        std::set<std::int32_t> pieces;
    };
    const std::vector<row_t> rows = {
        {40 * MiB, 4 * MiB, 1 * MiB, {0, 1, 2, 9}},       // head ceil(10 MiB / 4 MiB) = 3, tail at least 1 MiB
        {600 * MiB, 4 * MiB, 5 * MiB, {0, 1, 2, 148, 149}},  // tail size / 120
        {2400 * MiB, 4 * MiB, 10 * MiB, {0, 1, 2, 597, 598, 599}},  // tail at most 10 MiB
        {12 * MiB, 4 * MiB, 1 * MiB, {0, 1, 2}},              // head stops where the tail starts
        {40 * MiB, 16 * MiB, 1 * MiB, {0, 2}},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.size);
        reload({{"v.avi", r.size}}, r.piece_length);
        std::set<std::int32_t> pieces;
        EXPECT_EQ(r.tail, d().add_preview_pieces(0, pieces));
        EXPECT_EQ(r.pieces, pieces);
    }
}

TEST_F(SequentialTest, PreviewPercentCountsPresentHeadAndTailPieces) {
    present({0, 1});
    EXPECT_EQ(50u, manage_->preview_percent(0));
    present({2, 9});
    EXPECT_EQ(100u, manage_->preview_percent(0));
    EXPECT_EQ(0u, manage_->preview_percent(1));
    EXPECT_EQ(100u, manage_->preview_percent(3));  // empty
    EXPECT_EQ(0u, manage_->preview_percent(4));    // no such file
}

TEST_F(SequentialTest, NothingIsDecidedBeforeEnoughOfTheSelectionIsPresent) {
    manage_->set_sequential_enabled(true);
    ASSERT_TRUE(manage_->prepare(false));
    present({20});  // 4 MiB: 47 per mille
    evaluate();
    EXPECT_FALSE(d().preview_checked());
    EXPECT_TRUE(d().preview_pieces().empty());
    present({0, 1});  // 12 MiB
    evaluate();
    EXPECT_TRUE(d().preview_checked());
    EXPECT_EQ((std::set<std::int32_t>{0, 1, 2, 9, 10, 11, 12, 19}), d().preview_pieces());
    EXPECT_FALSE(d().preview_done());
    EXPECT_EQ(-1, d().sequential_file());
}

TEST_F(SequentialTest, SequentialFileIsTheFirstUnfinishedVideoOfTheHighestPriority) {
    struct row_t {
        const char* what;
        std::vector<std::int32_t> priority;
        std::vector<std::int32_t> also_present;
        std::int32_t expected;
        const wchar_t* line;
    };
    const std::vector<row_t> rows = {
        {"all priority 0: the first", {0, 0, 0, 0}, {}, 0, L"task enter sequential download mode, file_index = 0"},
        {"priority 1 before 0", {0, 1, 0, 0}, {}, 1, L"task enter sequential download mode, file_index = 1"},
        {"priority 2 before 1", {1, 2, 2, 0}, {}, 1, L"task enter sequential download mode, file_index = 1"},
        {"a finished file is passed over", {2, 0, 0, 0}, {3, 4, 5, 6, 7, 8}, 1,
         L"task enter sequential download mode, file_index = 1"},
        {"a skipped file is passed over", {-1, 0, 0, 0}, {}, 1, L"task enter sequential download mode, file_index = 1"},
        {"every video finished", {0, 0, 0, 0}, {3, 4, 5, 6, 7, 8, 13, 14, 15, 16, 17, 18}, -1,
         L"task sequential download mode disabled"},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.what);
        reload({{"a.avi", 40 * MiB}, {"b.mkv", 40 * MiB}, {"c.txt", 4 * MiB}, {"e.avi", 0}}, 4 * MiB);
        const std::size_t lines_before = debug_lines().size();
        priorities(r.priority);
        manage_->set_sequential_enabled(true);
        ASSERT_TRUE(manage_->prepare(false));
        previews_present();
        for (const std::int32_t p : r.also_present) present({p});
        evaluate();
        EXPECT_TRUE(d().preview_done());
        EXPECT_EQ(r.expected, d().sequential_file());
        EXPECT_EQ(r.expected == -1, d().sequential_decided());
        const std::vector<std::wstring> lines = debug_lines();
        EXPECT_NE(lines.end(), std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end(),
                                            [&](const std::wstring& l) { return l.find(r.line) != l.npos; }));
    }
}

TEST_F(SequentialTest, SequentialFileIsFetchedInAscendingOrderRegardlessOfRarity) {
    ASSERT_TRUE(manage_->prepare(false));
    const BitField& seeder = peer(all());
    peer(field({3, 4, 5, 6, 7, 10, 11}));  // 8 is the rarest of a.avi
    for (std::int32_t p = 0; p < 21; ++p) {
        if (p != 8) availability(p, 2);
    }
    previews_present();
    manage_->set_sequential_enabled(true);  // applies the priorities: decided now
    ASSERT_EQ(0, d().sequential_file());
    for (std::int32_t expected = 3; expected <= 8; ++expected) {
        const picked_t p = pick(seeder);
        EXPECT_EQ(expected, p.piece);
        present({p.piece});
    }
    manage_->set_sequential_enabled(false);
    d().availability_dec(13);
    d().availability_dec(13);  // now the rarest
    EXPECT_EQ(13, pick(seeder).piece);
}

TEST_F(SequentialTest, WithoutSequentialDownloadTheRarestPieceComesFirst) {
    ASSERT_TRUE(manage_->prepare(false));
    const BitField& seeder = peer(all());
    for (std::int32_t p = 0; p < 21; ++p) {
        if (p != 8) availability(p, 2);
    }
    previews_present();
    evaluate();
    EXPECT_TRUE(d().preview_done());
    EXPECT_EQ(-1, d().sequential_file());  // never switched on
    EXPECT_EQ(8, pick(seeder).piece);
    // The global option off: no preview and no sequential file at all.
    context_->bt.sequential_download = false;
    reload({{"a.avi", 40 * MiB}, {"b.mkv", 40 * MiB}}, 4 * MiB);
    manage_->set_sequential_enabled(true);
    ASSERT_TRUE(manage_->prepare(false));
    present({0, 1, 2, 9, 10, 11, 12, 19});
    evaluate();
    EXPECT_FALSE(d().preview_checked());
    EXPECT_EQ(-1, d().sequential_file());
}

}  // namespace
