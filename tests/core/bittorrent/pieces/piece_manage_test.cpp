#include "core/bittorrent/pieces/piece_manage.h"

#include "core/common/owner_thread_waits.h"
#include "core/common/xml_node.h"
#include "tests/core/bittorrent/pieces/piece_manage_fixture.h"
#include "tests/support/file_contents.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;
using qv_test::torrent_content_t;

using qv_test::PieceManageTest;
using qv_test::StorageGate;

TEST_F(PieceManageTest, PieceAndSliceGeometry) {
    PieceManageData table(&task_, &callback_, *thread_, direct_);
    table.size_table(2500000, 262144);
    EXPECT_EQ(10u, table.piece_count());
    EXPECT_EQ(262144u, table.piece_size(8));
    EXPECT_EQ(140704u, table.piece_size(9));
    EXPECT_EQ(9u, PieceSliceManage::slice_count_of(table.piece_size(9)));
    EXPECT_EQ(9632u, table.slice_length(9, 8));
    EXPECT_EQ(9, table.piece_of_offset(2499999));
    EXPECT_EQ(1000u, table.selection_permille());  // nothing selected

    table.size_table(0, 262144);
    EXPECT_EQ(1u, table.piece_count());
    EXPECT_EQ(1000u, table.torrent_permille());
    table.size_table(100, 0);
    EXPECT_EQ(1u, table.piece_count());
    EXPECT_EQ(0, table.piece_of_offset(99));
}

TEST_F(PieceManageTest, SelectingOnlyTheShortLastPieceCountsItsSize) {
    load({{"a", std::string(9 * 262144, 'a')}, {"b", std::string(140704, 'b')}}, 262144);
    EXPECT_EQ(2500000u, d().selected_bytes());
    EXPECT_EQ(10u, d().missing_count());
    d().storage().file(0).set_priority(-1);
    d().apply_priorities();
    EXPECT_EQ(1u, d().selected_count());
    EXPECT_EQ(140704u, d().selected_bytes());
    EXPECT_EQ(140704u, d().bytes_left());
    EXPECT_EQ(0u, d().selection_permille());
    EXPECT_FALSE(d().has_piece(0));
    EXPECT_TRUE(d().has_piece(9));
}

// The main road: requested slices arrive, each piece verifies, is counted,
// completes its files, and is then served to peers through the storage
// thread.
TEST_F(PieceManageTest, DownloadVerifiesCountsAndServesPieces) {
    const std::string a = qv_test::random_content(40000), b = qv_test::random_content(30000);
    load({{"a", a}, {"b", b}}, 32768);  // pieces [0,32768) [32768,65536) [65536,70000)
    ASSERT_TRUE(manage_->prepare(false));
    EXPECT_TRUE(fs::exists(dir_.file("save/a.qm!")));
    EXPECT_EQ(3u, d().buckets().bucket_size(0));

    EXPECT_EQ(save_block_verified, download(0));
    EXPECT_EQ((std::vector<std::string>{"have 0 full", "progress"}), callback_.take());
    EXPECT_EQ(save_block_verified, download(2));
    EXPECT_EQ((std::vector<std::string>{"have 2 full", "progress"}), callback_.take());
    EXPECT_EQ(save_block_verified, download(1));
    EXPECT_EQ((std::vector<std::string>{"have 1 full", "files 0 1", "progress"}), callback_.take());
    EXPECT_TRUE(manage_->is_complete());
    EXPECT_EQ(70000u, manage_->downloaded_bytes());
    EXPECT_EQ(0u, d().missing_count());
    EXPECT_TRUE(d().partial_pieces().empty());
    EXPECT_TRUE(has_line(L"downloaded_inc: piece = 1, size = 32768"));

    std::vector<std::uint8_t> bits;
    manage_->get_bitfield_bytes(bits, false);
    EXPECT_EQ((std::vector<std::uint8_t>{0xe0}), bits);
    manage_->get_bitfield_bytes(bits, true);
    EXPECT_EQ((std::vector<std::uint8_t>{0x00}), bits);

    // A read for uploading is queued and reaches the task's peers later.
    boost::shared_ptr<Core_Common::vector_buffer> data;
    EXPECT_EQ(read_block_ok, manage_->read_block(1, 100, 5000, data, 0));
    EXPECT_EQ(nullptr, data);
    // Other messages (finished files, performed writes) may come first.
    ASSERT_TRUE(qv_test::wait_until([&] {
        drain_messages();
        std::lock_guard<std::mutex> guard(task_.lock);
        return !task_.blocks.empty();
    }));
    ASSERT_EQ(1u, task_.blocks.size());
    EXPECT_EQ((a + b).substr(32768 + 100, 5000), task_.blocks[0].bytes);

    manage_->finish_files();
    manage_->stop();
    EXPECT_EQ(a, qv_test::read_bytes(dir_.file("save/a")));
    EXPECT_EQ(b, qv_test::read_bytes(dir_.file("save/b")));
}

TEST_F(PieceManageTest, SaveBlockRefusesUnknownLateAndDuplicateBlocks) {
    load({{"f", qv_test::random_content(65536)}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    ASSERT_TRUE(d().mark_range_requested(0, 0, 32768, false));
    const std::string bytes(16384, 'x');
    bool still = false;
    struct row_t {
        std::int32_t piece;
        std::uint32_t offset, length;
    };
    for (const row_t& r : std::vector<row_t>{{0, 16000, 1000},  // crosses a slice boundary
                                            {0, 32000, 1000},   // beyond the piece
                                            {1, 0, 16384},      // not partial
                                            {2, 0, 16384},      // no such piece
                                            {0, 0, 0}}) {
        EXPECT_EQ(save_block_unknown, d().save_block(7, r.piece, r.offset, r.length, bytes.data(), 0, still))
            << r.piece << " " << r.offset;
    }
    EXPECT_EQ(save_block_stored, save(0, 0));
    EXPECT_TRUE(callback_.take().empty());
    EXPECT_EQ(save_block_duplicate, save(0, 0));
    EXPECT_EQ((std::vector<std::string>{"discarded 0-0 16384 from 7"}), callback_.take());

    // The other slice's request is given up: its late block is dropped.
    EXPECT_TRUE(d().release_slice_request(0, 16384, 16384));
    EXPECT_EQ(save_block_not_requested, save(0, 1));
    EXPECT_EQ((std::vector<std::string>{"discarded 0-1 16384 from 7"}), callback_.take());

    // Asked again, it completes the piece; the first block still counts.
    d().mark_slice_requested(0, 1);
    EXPECT_EQ(save_block_verified, save(0, 1));
    EXPECT_EQ((std::vector<std::string>{"have 0 full", "progress"}), callback_.take());
}

TEST_F(PieceManageTest, BoundaryCopyHoldsOnlyStoredBlocks) {
    load({{"a", qv_test::random_content(40000)}, {"b", qv_test::random_content(30000)}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    const PiecePartList& list = d().piece_part_list();
    ASSERT_TRUE(d().piece_part_wanted(1));
    const std::string first = slice_bytes(1, 0), second = slice_bytes(1, 1);
    bool still = false;
    d().mark_slice_requested(1, 0);
    d().mark_slice_requested(1, 1);
    EXPECT_TRUE(manage_->save_block(7, 1, 0, 16384, first.data(), 0, still));
    EXPECT_TRUE(list.holds_range(1, 0, 16384));
    EXPECT_TRUE(d().release_slice_request(1, 16384, 16384));
    EXPECT_TRUE(manage_->save_block(7, 1, 16384, 16384, second.data(), 0, still));  // dropped: not requested
    EXPECT_FALSE(list.holds_range(1, 16384, 16384));
    EXPECT_TRUE(list.holds_range(1, 0, 16384));
    d().mark_slice_requested(1, 1);
    manage_->save_block(7, 1, 16384, 16384, second.data(), 0, still);  // checked at once or once written
    EXPECT_EQ(save_block_verified, settle_piece(1));
    EXPECT_TRUE(list.holds_piece(1));
}

TEST_F(PieceManageTest, DuplicateRequestTellsTheOtherRequestRemains) {
    load({{"f", qv_test::random_content(32768)}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    d().mark_slice_requested(0, 0);
    d().mark_slice_requested(0, 0);
    d().mark_slice_requested(0, 1);
    const std::string bytes = slice_bytes(0, 0);
    bool still = false;
    EXPECT_EQ(save_block_stored, d().save_block(1, 0, 0, 16384, bytes.data(), 0, still));
    EXPECT_TRUE(still);
    EXPECT_EQ(save_block_duplicate, d().save_block(2, 0, 0, 16384, bytes.data(), 0, still));
    EXPECT_FALSE(still);

    // A departing source's requests are withdrawn; one too many is logged.
    d().count_source_request(0, 1, source_kind_bt);
    d().drop_piece_source(0, 1);
    EXPECT_FALSE(has_line(L"peer_del[ERROR]"));
    d().drop_piece_source(0, 1);
    EXPECT_TRUE(has_line(L"peer_del[ERROR]: piece #0 : peer_id=1(bt)"));
}

// Every block is a write queued on the storage thread: the failure shows
// once the worker has tried it, and the piece is lost (every slice free,
// asked for again).
TEST_F(PieceManageTest, StorageFailureFreesThePieceAndReportsTheErrorOnce) {
    load({{"f", qv_test::random_content(32768)}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    ASSERT_TRUE(d().mark_range_requested(0, 0, 32768, false));
    // The file's place is taken by a folder: it cannot be opened again.
    d().storage().close_all_files();
    const fs::path file = dir_.file("save.qm!");
    ASSERT_TRUE(fs::remove(file));
    fs::create_directory(file);

    EXPECT_EQ(save_block_stored, save(0, 0));
    EXPECT_EQ(save_block_storage_failed, settle_piece(0));
    EXPECT_EQ((std::vector<std::string>{"file error"}), callback_.take());
    EXPECT_TRUE(d().file_error());
    EXPECT_EQ(nullptr, d().slice_record(0));
    EXPECT_EQ(piece_missing, d().state_of(0));
    EXPECT_TRUE(d().has_piece(0));
    // The same error is reported once.
    ASSERT_TRUE(d().mark_range_requested(0, 0, 32768, false));
    EXPECT_EQ(save_block_stored, save(0, 1));
    EXPECT_EQ(save_block_storage_failed, settle_piece(0));
    EXPECT_TRUE(callback_.take().empty());
}

TEST_F(PieceManageTest, CorruptedPieceFailsVerificationAndIsWantedAgain) {
    load({{"f", qv_test::random_content(2 * 262144)}}, 262144);
    ASSERT_TRUE(manage_->prepare(false));
    ASSERT_TRUE(d().mark_range_requested(0, 0, 262144, false));
    for (std::uint32_t s = 0; s < 15; ++s) ASSERT_EQ(save_block_stored, save(0, s, s == 5));
    const std::string last = slice_bytes(0, 15);
    bool still = false;
    manage_->save_block(7, 0, 15 * 16384, 16384, last.data(), 0, still);  // checked at once or once written
    EXPECT_EQ(save_block_hash_failed, settle_piece(0));

    EXPECT_EQ((std::vector<std::string>{"failed 0"}), callback_.take());
    EXPECT_EQ(std::vector<std::wstring>{L"0|256 KB"}, task_.event_texts(event_piece_verify_failed));
    EXPECT_EQ(piece_missing, d().state_of(0));
    EXPECT_EQ(nullptr, d().slice_record(0));  // every slice free
    EXPECT_FALSE(d().state_byte(0) & piece_partial_bit);
    EXPECT_TRUE(d().has_piece(0));
    EXPECT_TRUE(d().buckets().contains(0));
    EXPECT_EQ(2u, d().missing_count());
    EXPECT_EQ(0u, manage_->downloaded_bytes());

    // Fetched again with good data it verifies.
    EXPECT_EQ(save_block_verified, download(0));
    EXPECT_EQ((std::vector<std::string>{"have 0 full", "progress"}), callback_.take());
}

// Peers fill a piece and one slice of it is bad: nobody can be blamed while
// the piece mixes senders, but once it passes, the sender of the slice that
// differs from the good data is, once for each attempt it spoiled. A piece
// of one peer's data alone that fails blames that peer at once.
TEST_F(PieceManageTest, TheSenderOfABadSliceIsFoundOnceTheMixedPiecePasses) {
    load({{"f", qv_test::random_content(2 * 65536)}}, 65536);  // 4 slices a piece
    ASSERT_TRUE(manage_->prepare(false));
    const auto deliver = [&](std::uint32_t serial, std::int32_t piece, std::uint32_t slice, bool corrupt) {
        const std::string bytes = slice_bytes(piece, slice, corrupt);
        bool still = false;
        return manage_->save_block(serial, piece, slice * 16384, 16384, bytes.data(), 0, still);
    };
    // Two attempts spoiled by peer 8, between honest peers 7 and 9.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_TRUE(d().mark_range_requested(0, 0, 65536, false));
        EXPECT_TRUE(deliver(7, 0, 0, false));
        EXPECT_TRUE(deliver(8, 0, 1 + attempt, true));
        EXPECT_TRUE(deliver(9, 0, 2 - attempt, false));
        deliver(7, 0, 3, false);  // checked at once or once written
        EXPECT_EQ(save_block_hash_failed, settle_piece(0));
        EXPECT_EQ((std::vector<std::string>{"failed 0"}), callback_.take());
    }
    EXPECT_EQ(d().blame().failed_pieces(), 1u);
    ASSERT_TRUE(d().mark_range_requested(0, 0, 65536, false));
    EXPECT_TRUE(deliver(9, 0, 0, false));
    EXPECT_TRUE(deliver(8, 0, 3, false));  // a good slice of the liar's counts for nothing
    EXPECT_TRUE(deliver(7, 0, 1, false));
    deliver(7, 0, 2, false);
    EXPECT_EQ(save_block_verified, settle_piece(0));
    EXPECT_EQ((std::vector<std::string>{"blamed 0 8", "blamed 0 8", "have 0 full", "progress"}), callback_.take());
    EXPECT_EQ(d().blame().failed_pieces(), 0u);

    ASSERT_TRUE(d().mark_range_requested(1, 0, 65536, false));
    for (std::uint32_t slice = 0; slice < 3; ++slice) EXPECT_TRUE(deliver(5, 1, slice, false));
    deliver(5, 1, 3, true);
    EXPECT_EQ(save_block_hash_failed, settle_piece(1));
    EXPECT_EQ((std::vector<std::string>{"blamed 1 5", "failed 1"}), callback_.take());
    EXPECT_EQ(d().blame().failed_pieces(), 0u);  // nothing to keep: the sender is known
}

// What the peers, the extra sources and the services ask of the piece
// manager itself, answered from the same table.
TEST_F(PieceManageTest, ThePieceManagerAnswersForItsTable) {
    const std::string a = qv_test::random_content(40000), b = qv_test::random_content(30000);
    load({{"a", a}, {"b", b}}, 32768);  // pieces [0,32768) [32768,65536) [65536,70000)
    ASSERT_TRUE(manage_->prepare(false));
    EXPECT_EQ(1, manage_->prepare_count());
    EXPECT_EQ(70000u, manage_->total_length());
    EXPECT_EQ(32768u, manage_->piece_length());
    EXPECT_TRUE(manage_->valid_piece(2));
    EXPECT_FALSE(manage_->valid_piece(3));
    EXPECT_EQ(4464u, manage_->piece_size(2));
    EXPECT_EQ(65536u, manage_->piece_offset(2));
    EXPECT_EQ(1, manage_->piece_of_offset(65535));
    EXPECT_EQ(&d().storage(), &manage_->storage());
    EXPECT_EQ(2u, manage_->storage().file_count());

    // A peer with pieces 0 and 2, then one more source of piece 1.
    BitField peer(3);
    peer.set(0);
    peer.set(2);
    EXPECT_TRUE(manage_->peer_has_needed_piece(peer));
    manage_->add_peer_bitfield(peer);
    manage_->availability_inc(1);
    EXPECT_EQ(1u, manage_->get_availability(0));
    EXPECT_EQ(1u, manage_->get_availability(1));
    EXPECT_EQ(3u, d().buckets().bucket_size(1));

    // Requested by peer 7: only that source is in the piece; released, it
    // leaves the requested state.
    std::int32_t piece = -1;
    std::uint32_t offset = 0, length = 0;
    const BitField only_zero = [] {
        BitField field(3);
        field.set(0);
        return field;
    }();
    ASSERT_TRUE(manage_->pick_block_for_peer(only_zero, -1, nullptr, 7, piece, offset, length));
    EXPECT_EQ(0, piece);
    EXPECT_TRUE(manage_->is_partial(0));
    EXPECT_FALSE(manage_->is_partial(1));
    EXPECT_TRUE(manage_->only_source_of(0, source_kind_bt, 7));
    EXPECT_FALSE(manage_->only_source_of(0, source_kind_bt, 8));
    EXPECT_FALSE(manage_->only_source_of(1, source_kind_bt, 7));  // no slice record
    manage_->drop_piece_source(0, 7);
    EXPECT_FALSE(manage_->only_source_of(0, source_kind_bt, 7));
    EXPECT_TRUE(manage_->release_slice_request(0, offset, length));
    EXPECT_EQ(piece_missing, d().state_of(0));

    EXPECT_TRUE(manage_->has_piece(0));
    EXPECT_FALSE(manage_->is_verified(0));
    EXPECT_EQ(save_block_verified, download(0));
    EXPECT_FALSE(manage_->has_piece(0));
    EXPECT_TRUE(manage_->is_verified(0));
    EXPECT_EQ(70000u - 32768u, manage_->bytes_left());
    EXPECT_EQ(d().selection_permille(), manage_->selection_permille());
    EXPECT_EQ(d().torrent_permille(), manage_->torrent_permille());
    EXPECT_EQ(d().availability_percent(), manage_->availability_percent());

    manage_->remove_peer_bitfield(peer);
    EXPECT_EQ(0u, manage_->get_availability(0));
    EXPECT_EQ(0u, manage_->get_availability(2));
    EXPECT_FALSE(manage_->peer_has_needed_piece(only_zero));
    manage_->availability_dec(1);
    EXPECT_EQ(0u, manage_->get_availability(1));
    EXPECT_EQ(0u, d().buckets().bucket_size(1));
    manage_->stop();
    EXPECT_EQ(0, manage_->prepare_count());
}

TEST_F(PieceManageTest, ReleasingRequests) {
    load({{"f", qv_test::random_content(4 * 49152)}}, 49152);  // 3 slices a piece
    ASSERT_TRUE(manage_->prepare(false));
    // Nothing of the piece left: its record goes.
    d().mark_slice_requested(0, 0);
    EXPECT_TRUE(d().release_slice_request(0, 0, 16384));
    EXPECT_EQ(nullptr, d().slice_record(0));
    EXPECT_EQ(piece_missing, d().state_of(0));
    EXPECT_FALSE(d().state_byte(0) & piece_partial_bit);
    // Another slice still being fetched: the piece stays requested.
    d().mark_slice_requested(1, 0);
    d().mark_slice_requested(1, 1);
    EXPECT_TRUE(d().release_slice_request(1, 0, 16384));
    EXPECT_EQ(piece_requested, d().state_of(1));
    // Data held and nothing requested: continued first.
    d().mark_slice_requested(2, 0);
    d().mark_slice_requested(2, 1);
    EXPECT_EQ(save_block_stored, save(2, 0));
    EXPECT_TRUE(d().release_slice_request(2, 16384, 16384));
    EXPECT_EQ(std::vector<std::int32_t>{2}, d().resume_list());
    EXPECT_EQ(piece_missing, d().state_of(2));
    ASSERT_NE(nullptr, d().slice_record(2));
    // A slice asked twice loses one request only; unknown slices are no-ops.
    d().mark_slice_requested(3, 2);
    d().mark_slice_requested(3, 2);
    EXPECT_FALSE(d().release_slice_request(3, 32768, 16384));
    EXPECT_EQ(1, d().slice_record(3)->request_count_of(2));
    EXPECT_FALSE(d().release_slice_request(0, 0, 16384));
    EXPECT_FALSE(d().release_slice_request(3, 16000, 1000));
    // The request count saturates.
    for (int i = 0; i < 300; ++i) d().mark_slice_requested(3, 1);
    EXPECT_EQ(255, d().slice_record(3)->request_count_of(1));
}

TEST_F(PieceManageTest, BitFieldOffersOnlyPresentFullySelectedPieces) {
    // Pieces: 0 in a, 1 shared by a and b, 2 shared by b and c, 3 in c.
    load({{"a", std::string(40000, 'a')}, {"b", std::string(30000, 'b')}, {"c", std::string(30000, 'c')}}, 32768);
    d().storage().file(1).set_priority(-1);
    d().storage().file(2).set_priority(2);
    d().apply_priorities();
    EXPECT_EQ(piece_priority_bits(0) | piece_fully_selected_bit, d().state_byte(0));
    EXPECT_EQ(piece_priority_bits(0), d().state_byte(1));  // a selected, b skipped
    EXPECT_EQ(piece_priority_bits(2), d().state_byte(2));
    manage_->mark_all_present();
    std::vector<std::uint8_t> bits;
    manage_->get_bitfield_bytes(bits, false);
    EXPECT_EQ((std::vector<std::uint8_t>{0x90}), bits);
    boost::shared_ptr<Core_Common::vector_buffer> data;
    EXPECT_EQ(read_block_refused, manage_->read_block(1, 0, 100, data, 0));
    EXPECT_EQ(30000u, d().storage().file(2).bytes_present());
}

TEST_F(PieceManageTest, AvailabilityFollowsPeerBitFields) {
    load({{"f", std::string(4 * 32768, 'f')}}, 32768);
    EXPECT_EQ(0, d().availability_percent());  // not prepared
    ASSERT_TRUE(manage_->prepare(false));
    BitField first(4), all(4);
    first.set(0);
    first.set(1);
    all.set_all();
    d().add_peer_bitfield(first);
    EXPECT_EQ(1, manage_->get_availability(0));
    EXPECT_EQ(0, manage_->get_availability(2));
    EXPECT_EQ(0, manage_->get_availability(9));
    EXPECT_EQ(2u, d().buckets().bucket_size(1));
    EXPECT_EQ(50, d().availability_percent());  // 2 of 4 pieces available
    d().add_peer_bitfield(all);
    EXPECT_EQ(150, d().availability_percent());  // 6 copies over 4 pieces
    EXPECT_EQ(2u, d().buckets().bucket_size(2));
    EXPECT_TRUE(d().peer_has_needed_piece(first));

    d().set_state(0, piece_verified);
    d().set_state(1, piece_verified);
    EXPECT_FALSE(d().peer_has_needed_piece(first));
    EXPECT_EQ(0u, d().buckets().bucket_size(2));
    d().remove_peer_bitfield(all);
    d().remove_peer_bitfield(first);
    EXPECT_EQ(0, manage_->get_availability(0));
    EXPECT_EQ(0, manage_->get_availability(3));
    EXPECT_EQ(0u, d().buckets().bucket_size(1));
}

TEST_F(PieceManageTest, UnusablePieceDataIsRefused) {
    using Core_Common::bencode_dict;
    using Core_Common::bencode_int;
    using Core_Common::bencode_string;
    const std::string good_pieces(40, 'h');
    struct row_t {
        const char* what;
        std::string torrent;
        std::string event;
    };
    const auto info = [](std::map<std::string, std::string> keys) {
        keys.emplace("name", bencode_string("f"));
        keys.emplace("length", bencode_int(40000));
        return bencode_dict({{"info", bencode_dict(keys)}});
    };
    const std::vector<row_t> rows = {
        {"no piece length", info({{"pieces", bencode_string(good_pieces)}}), "event 2"},
        {"negative piece length", info({{"piece length", bencode_int(-5)}, {"pieces", bencode_string(good_pieces)}}),
         "event 2"},
        {"no pieces", info({{"piece length", bencode_int(32768)}}), "event 1"},
        {"short pieces", info({{"piece length", bencode_int(32768)}, {"pieces", bencode_string(std::string(39, 'h'))}}),
         "event 2"},
        // A terabyte in one-byte pieces: refused before any table is made.
        {"huge table",
         bencode_dict({{"info", bencode_dict({{"name", bencode_string("f")},
                                              {"length", bencode_int(1ll << 40)},
                                              {"piece length", bencode_int(1)},
                                              {"pieces", bencode_string("")}})}}),
         "event 2"},
        {"no name", bencode_dict({{"info", bencode_dict({{"length", bencode_int(1)}})}}), "event 0"},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.what);
        PieceManage manage(&task_, &callback_, *thread_, direct_);
        EXPECT_FALSE(manage.load_torrent_pieces(qv_test::decode(r.torrent), true));
        EXPECT_EQ(std::vector<std::string>{r.event}, callback_.take());
        EXPECT_EQ(1u, manage.piece_count());
        EXPECT_FALSE(manage.status_loaded());
    }
    PieceManage manage(&task_, &callback_, *thread_, direct_);
    EXPECT_TRUE(manage.load_torrent_pieces(
        qv_test::decode(info({{"piece length", bencode_int(32768)}, {"pieces", bencode_string(good_pieces)}})), true));
    EXPECT_EQ(2u, manage.piece_count());
    EXPECT_EQ(2u, manage.data().missing_count());
}

TEST_F(PieceManageTest, UncheckedPiecesAreVerifiedBeforeServing) {
    const std::string content = qv_test::random_content(65536);
    std::string on_disk = content;
    on_disk[40000] = static_cast<char>(on_disk[40000] ^ 1);  // piece 1 is bad
    load({{"f", content}}, 32768);
    fs::create_directories(dir_.path());
    qv_test::write_bytes(dir_.file("save"), on_disk);
    d().set_state(0, piece_unchecked);
    d().set_state(1, piece_unchecked);
    d().recompute_present_bytes();
    context_->unfinished_suffix = false;
    ASSERT_TRUE(manage_->prepare(false));
    EXPECT_TRUE(manage_->is_complete());

    // Neither is in the cache: each check reads the files on the check
    // worker, the reads waiting for its verdict (one check a piece); the
    // window's thread reads nothing (its count of blocking calls stays).
    const std::uint64_t calls = Core_Common::owner_blocking_calls();
    boost::shared_ptr<Core_Common::vector_buffer> data;
    EXPECT_EQ(read_block_ok, manage_->read_block(0, 0, 100, data, 0));
    EXPECT_FALSE(data);
    EXPECT_EQ(read_block_ok, manage_->read_block(0, 100, 50, data, 0));
    EXPECT_EQ(read_block_ok, manage_->read_block(1, 0, 100, data, 0));
    EXPECT_FALSE(data);
    EXPECT_EQ(piece_unchecked, d().state_of(0));
    EXPECT_EQ(2u, d().worker_checks());
    const auto blocks = [&] {
        std::lock_guard<std::mutex> guard(task_.lock);
        return task_.blocks;
    };
    // The good piece's reads go to the storage thread as any read for
    // uploading; the bad piece's is refused.
    ASSERT_TRUE(qv_test::wait_until([&] {
        drain_messages();
        return blocks().size() == 3;
    }));
    EXPECT_EQ(piece_verified, d().state_of(0));
    for (const qv_test::FakeStorageTask::block_read_t& b : blocks()) {
        SCOPED_TRACE(std::to_string(b.piece) + " " + std::to_string(b.begin));
        EXPECT_EQ(b.piece == 0, b.has_data);
        if (b.piece == 0) {
            EXPECT_EQ(content.substr(b.begin, b.length), b.bytes);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"failed 1"}), callback_.take());
    const char* last = Core_Common::last_owner_blocking_call();
    EXPECT_EQ(calls, Core_Common::owner_blocking_calls()) << (last ? last : "");
    EXPECT_EQ(piece_missing, d().state_of(1));
    EXPECT_TRUE(d().has_piece(1));
    EXPECT_TRUE(has_line(L"downloaded_dec: piece = 1size = 32768"));
    EXPECT_EQ(32768u, d().storage().file(0).bytes_present());
    EXPECT_EQ(read_block_refused, manage_->read_block(1, 0, 100, data, 0));
}

TEST_F(PieceManageTest, DebugModeComparesWithReferenceCopies) {
    const std::string content = qv_test::random_content(65536);
    load({{"f", content}}, 32768);
    std::string reference = content;
    reference[32768 + 20000] = static_cast<char>(reference[32768 + 20000] ^ 1);
    fs::create_directories(dir_.path());
    qv_test::write_bytes(dir_.file("save.correct"), reference);
    ASSERT_TRUE(manage_->prepare(false));
    // The storage thread looks for the copies as the files start.
    ASSERT_TRUE(qv_test::wait_until([&] { return !thread_->has_queued_write(&d().storage(), -1); }));
    drain_messages();
    EXPECT_EQ(save_block_verified, download(0));
    EXPECT_EQ(save_block_verified, download(1));  // the copy only informs
    EXPECT_TRUE(has_line(L"Piece BinaryCompare Passed: 0"));
    EXPECT_TRUE(has_line(L"Piece BinaryCompare Failed: 1(16k-32k)"));
    EXPECT_FALSE(has_line(L"Piece BinaryCompare Passed: 1"));
}

TEST_F(PieceManageTest, PaddingIsNeverFetched) {
    // a (100 bytes) padded to 65536: piece 0 holds a and padding, piece 1
    // only padding; b fills piece 2.
    const std::string a = qv_test::random_content(100), b = qv_test::random_content(32768);
    load({{"a", a}, {"_____padding_file_0", std::string(65436, '\0'), true}, {"b", b}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    EXPECT_EQ(piece_verified, d().state_of(1));
    ASSERT_TRUE(d().mark_range_requested(0, 0, 32768, false));
    EXPECT_EQ(PieceSliceManage::slice_written, d().slice_record(0)->state_of(1));
    EXPECT_EQ(100u, d().slice_data_length(0, 0));
    EXPECT_EQ(save_block_verified, save(0, 0));
    EXPECT_EQ(save_block_verified, download(2));
    EXPECT_TRUE(manage_->is_complete());
    manage_->stop();
    EXPECT_EQ(a, qv_test::read_bytes(dir_.file("save/a")));
}

TEST_F(PieceManageTest, PreparesNestAndStopReleasesTables) {
    load({{"f", std::string(65536, 'f')}}, 32768);
    EXPECT_TRUE(manage_->prepare(false));
    EXPECT_FALSE(manage_->prepare(false));
    d().availability_inc(1);  // a peer holds piece 1
    EXPECT_EQ(2, d().prepare_count());
    manage_->stop();
    EXPECT_EQ(1, d().prepare_count());
    EXPECT_TRUE(d().buckets().active());
    EXPECT_EQ(1u, manage_->get_availability(1));
    manage_->stop();
    EXPECT_EQ(0, d().prepare_count());
    EXPECT_FALSE(d().buckets().active());
    EXPECT_EQ(0u, manage_->get_availability(1));
    EXPECT_FALSE(d().storage().file(0).is_open());
}

TEST_F(PieceManageTest, OpenFailureFailsPrepareUnlessTolerated) {
    load({{"f", std::string(65536, 'f')}}, 32768);
    fs::create_directories(dir_.path());
    fs::create_directory(dir_.file("save.qm!"));  // a folder where the file goes
    context_->unfinished_suffix = true;
    EXPECT_FALSE(manage_->prepare(false));
    EXPECT_TRUE(d().file_error());
    EXPECT_EQ(0, d().prepare_count());
    EXPECT_TRUE(manage_->prepare(true));
    EXPECT_EQ(1, d().prepare_count());
}

TEST_F(PieceManageTest, TimerRunsOnlyWhilePrepared) {
    load({{"f", std::string(65536, 'f')}}, 32768);
    const auto timers = [] {
        std::ostringstream out;
        Core_Common::InterfaceTimer::main_queue()->write_status(out);
        return out.str();
    };
    ASSERT_TRUE(manage_->prepare(false));
    EXPECT_NE(std::string::npos, timers().find("interval=1000ms, name=PieceManage"));
    manage_->stop();
    EXPECT_EQ(std::string::npos, timers().find("name=PieceManage"));
}

TEST_F(PieceManageTest, FinishingFilesReportsAFailedRename) {
    const std::string a = qv_test::random_content(40000), b = qv_test::random_content(30000);
    load({{"a", a}, {"b", b}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    fs::create_directories(dir_.file("save/b"));  // the final name is taken
    for (std::int32_t p = 0; p < 3; ++p) ASSERT_EQ(save_block_verified, download(p));
    manage_->finish_files();
    EXPECT_TRUE(manage_->finish_error());
    EXPECT_EQ(1u, task_.event_texts(event_finish_files_failed).size());
    EXPECT_TRUE(d().storage().file(0).is_read_only());
    EXPECT_EQ(a, qv_test::read_bytes(dir_.file("save/a")));
    EXPECT_EQ(b, qv_test::read_bytes(dir_.file("save/b.qm!")));  // kept under its unfinished name
}

TEST_F(PieceManageTest, ResettingMakesEveryPieceMissing) {
    load({{"f", qv_test::random_content(3 * 32768)}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    ASSERT_EQ(save_block_verified, download(0));
    d().mark_slice_requested(1, 0);
    manage_->reset_all_missing();
    EXPECT_EQ(3u, d().missing_count());
    EXPECT_EQ(3u, d().buckets().bucket_size(0));
    EXPECT_TRUE(d().partial_pieces().empty());
    for (std::int32_t p = 0; p < 3; ++p) EXPECT_EQ(piece_missing, d().state_of(p));
    EXPECT_EQ(0u, d().storage().file(0).bytes_present());
    manage_->mark_all_present();
    EXPECT_EQ(0u, d().missing_count());
    EXPECT_EQ(0u, d().buckets().bucket_size(0));
    EXPECT_TRUE(manage_->is_complete());
}

class PieceManageWriteBehindTest : public PieceManageTest {
protected:
    void SetUp() override {
        PieceManageTest::SetUp();
        cache_ = &write_behind_;
    }
    void wait_for_writes() {
        ASSERT_TRUE(qv_test::wait_until([&] { return !thread_->has_queued_write(&d().storage(), -1); }));
    }
};

TEST_F(PieceManageWriteBehindTest, VerifiedPieceCountsWhenItsLastWriteIsDone) {
    load({{"f", qv_test::random_content(65536)}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    StorageGate gate(*thread_);
    EXPECT_EQ(save_block_verified, download(0));
    EXPECT_EQ(piece_verified, d().state_of(0));
    EXPECT_TRUE(callback_.take().empty());  // not on disk yet
    tick();
    EXPECT_TRUE(callback_.take().empty());
    gate.release();
    wait_for_writes();
    tick();
    EXPECT_EQ((std::vector<std::string>{"have 0 full", "progress"}), callback_.take());
}

TEST_F(PieceManageWriteBehindTest, LastBlockWithWritesQueuedIsVerifiedOnATimerTick) {
    load({{"f", qv_test::random_content(65536)}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    StorageGate gate(*thread_);
    ASSERT_TRUE(d().mark_range_requested(0, 0, 32768, false));
    EXPECT_EQ(save_block_stored, save(0, 0));
    bool final_queued = false;
    ASSERT_TRUE(write_behind_.flush_piece(d(), 0, false, final_queued));  // evicted: slice 0 queued
    EXPECT_EQ(save_block_verify_later, save(0, 1));
    EXPECT_EQ(std::vector<std::int32_t>{0}, d().verify_pending());
    EXPECT_TRUE(d().state_byte(0) & piece_verify_pending_bit);
    tick();
    EXPECT_EQ(piece_missing, d().state_of(0));  // still waiting
    gate.release();
    wait_for_writes();
    tick();  // verified, the rest written out
    EXPECT_EQ(piece_verified, d().state_of(0));
    EXPECT_FALSE(d().state_byte(0) & piece_verify_pending_bit);
    EXPECT_TRUE(d().verify_pending().empty());
    wait_for_writes();
    tick();
    EXPECT_EQ((std::vector<std::string>{"have 0 full", "progress"}), callback_.take());
}

TEST_F(PieceManageWriteBehindTest, FailedWriteMakesThePieceMissing) {
    load({{"f", qv_test::random_content(65536)}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    StorageGate gate(*thread_);
    EXPECT_EQ(save_block_verified, download(0));
    // The file is gone before the write reaches the disk.
    d().storage().close_all_files();
    const fs::path file = dir_.file("save.qm!");
    ASSERT_TRUE(fs::remove(file));
    fs::create_directory(file);
    gate.release();
    wait_for_writes();
    tick();
    EXPECT_EQ((std::vector<std::string>{"file error"}), callback_.take());  // never counted
    EXPECT_EQ(piece_missing, d().state_of(0));
    EXPECT_TRUE(d().has_piece(0));
    EXPECT_EQ(0u, manage_->downloaded_bytes());
}

TEST_F(PieceManageWriteBehindTest, StopWritesCachedDataOut) {
    const std::string content = qv_test::random_content(65536);
    load({{"f", content}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    ASSERT_TRUE(d().mark_range_requested(1, 0, 32768, false));
    EXPECT_EQ(save_block_stored, save(1, 1));
    manage_->stop();
    EXPECT_FALSE(d().state_byte(1) & piece_cached_bit);
    EXPECT_EQ(content.substr(32768 + 16384), qv_test::read_bytes(dir_.file("save.qm!")).substr(32768 + 16384));
    EXPECT_EQ(PieceSliceManage::slice_written, d().slice_record(1)->state_of(1));
}

}  // namespace

namespace {

// A data file found shorter than its present pieces loses the pieces beyond
// its end, one found gone loses all of them, and the fault goes to the task
// once with its reason; a whole file is no fault.
TEST_F(PieceManageTest, DamagedDataFilesLoseTheirMissingPiecesAndReportTheFault) {
    load({{"f", qv_test::random_content(4 * 32768)}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    for (std::int32_t piece : {0, 1, 2}) ASSERT_EQ(save_block_verified, download(piece));
    d().wait_for_writes();
    manage_->take_performed_writes();
    callback_.take();
    EXPECT_FALSE(manage_->check_files_on_disk());
    EXPECT_TRUE(callback_.take().empty());

    const fs::path file = dir_.file("save.qm!");
    fs::resize_file(file, 32768 + 100);
    EXPECT_TRUE(manage_->check_files_on_disk());
    EXPECT_EQ((std::vector<std::string>{"file error"}), callback_.take());
    EXPECT_EQ(disk_fault_file_shortened, disk_fault_reason(d().file_error()));
    EXPECT_EQ(piece_verified, d().state_of(0));
    EXPECT_EQ(piece_missing, d().state_of(1));
    EXPECT_EQ(piece_missing, d().state_of(2));
    EXPECT_EQ(32768u, manage_->downloaded_bytes());
    EXPECT_FALSE(manage_->check_files_on_disk());

    d().clear_file_error();
    fs::remove(file);
    EXPECT_TRUE(manage_->check_files_on_disk());
    EXPECT_EQ(disk_fault_file_removed, disk_fault_reason(d().file_error()));
    EXPECT_EQ(piece_missing, d().state_of(0));
    EXPECT_EQ(0u, manage_->downloaded_bytes());
}

// Resume data claiming every piece of a file that still lies under its
// unfinished name does not fit it: the claims go (the check finds the rest).
TEST_F(PieceManageTest, ClaimsOfACompleteFileUnderItsUnfinishedNameAreDropped) {
    load({{"f", qv_test::random_content(2 * 32768)}}, 32768);
    ASSERT_TRUE(manage_->prepare(false));
    ASSERT_EQ(save_block_verified, download(0));
    d().wait_for_writes();
    manage_->take_performed_writes();
    manage_->stop();
    ASSERT_TRUE(fs::exists(dir_.file("save.qm!")));
    manage_->mark_all_present();
    EXPECT_TRUE(d().drop_unfitting_claims());
    EXPECT_EQ(piece_missing, d().state_of(0));
    EXPECT_EQ(piece_missing, d().state_of(1));
    EXPECT_FALSE(d().drop_unfitting_claims());
}

}  // namespace

#include "core/bittorrent/files/file_handle_pool.h"
#include "core/bittorrent/pieces/piece_cache.h"
#include "tests/core/bittorrent/pieces/peer_request_window.h"

namespace {

// Many small files behind a handle pool of a few descriptors, written
// through the real piece cache and storage thread: the files beyond the
// first batch opened come into being with the write of their first piece.
class PieceManageManyFilesTest : public qv_test::PieceManageTest {
protected:
    static constexpr std::size_t pool_capacity = 4;

    void SetUp() override {
        PieceManageTest::SetUp();
        capacity_was_ = FileHandlePool::instance().capacity();
        FileHandlePool::instance().set_capacity(pool_capacity);
        cache_ = &cache_under_test_;
    }
    void TearDown() override {
        PieceManageTest::TearDown();
        FileHandlePool::instance().set_capacity(capacity_was_);
    }
    // `count` files of `size` bytes in 16 KiB pieces (most span files);
    // with `videos`, files count/4, count/2 and 3*count/4 are videos.
    void load_files(int count, std::size_t size, bool videos = false) {
        std::vector<torrent_content_t> files;
        for (int i = 0; i < count; ++i) {
            const bool video = videos && i != 0 && i % (count / 4) == 0;
            files.push_back({"f" + std::to_string(i) + (video ? ".mkv" : ""), qv_test::random_content(size)});
        }
        load(files, 16384);
        ASSERT_TRUE(manage_->prepare(false));
        manage_->set_watch_files(true);
    }
    std::string on_disk(int index) const {
        const std::string name = dir_.file("save/f" + std::to_string(index));
        return fs::exists(name) ? name : name + ".qm!";
    }
    // Until the writes and the checks are settled: taking the performed
    // writes may queue more (a piece's write that waited for the one before
    // it), and so may a verdict of the check worker (a verified piece's).
    void wait_for_writes() {
        do {
            settle_checks();
            ASSERT_TRUE(qv_test::wait_until([&] { return !thread_->has_queued_write(&d().storage(), -1); }));
            manage_->take_performed_writes();
        } while (thread_->has_queued_write(&d().storage(), -1) || d().worker_checks() != 0);
    }

    std::size_t capacity_was_ = 0;
    PieceCache cache_under_test_{*thread_};
};

// A piece verified in the cache whose write still waits on the storage
// thread is not on disk yet: the file it creates is missing until then, and
// that is no fault. Once on disk, a file truly removed or cut among the
// many is found, whichever name it has by then.
TEST_F(PieceManageManyFilesTest, AFileItsQueuedWriteWillCreateIsNoFault) {
    load_files(120, 5000);  // prepare opens the first 50; the rest wait
    const std::int32_t piece = d().piece_of_offset(100 * 5000);
    ASSERT_FALSE(fs::exists(dir_.file("save/f100.qm!")));
    {
        StorageGate gate(*thread_);
        ASSERT_EQ(save_block_verified, download(piece));
        ASSERT_EQ(piece_verified, d().state_of(piece));
        EXPECT_FALSE(fs::exists(dir_.file("save/f100.qm!")));
        EXPECT_FALSE(manage_->check_files_on_disk());
        tick();
        EXPECT_TRUE(callback_.take().empty());
    }
    wait_for_writes();
    EXPECT_TRUE(fs::exists(on_disk(100)));
    EXPECT_FALSE(manage_->check_files_on_disk());

    // The whole download, then damage behind the task's back.
    for (std::int32_t p = 0; p < static_cast<std::int32_t>(d().piece_count()); ++p) {
        if (p == piece) continue;
        ASSERT_EQ(save_block_verified, download(p)) << p;
    }
    wait_for_writes();
    EXPECT_TRUE(manage_->is_complete());
    EXPECT_LE(FileHandlePool::instance().open_count(), pool_capacity);
    callback_.take();
    EXPECT_FALSE(manage_->check_files_on_disk());
    EXPECT_TRUE(callback_.take().empty());

    ASSERT_TRUE(fs::remove(on_disk(77)));
    EXPECT_TRUE(manage_->check_files_on_disk());
    EXPECT_EQ(disk_fault_file_removed, disk_fault_reason(d().file_error()));
    EXPECT_EQ(piece_missing, d().state_of(d().piece_of_offset(77 * 5000 + 4999)));
    EXPECT_FALSE(manage_->is_complete());

    d().clear_file_error();
    fs::resize_file(on_disk(110), 1000);
    EXPECT_TRUE(manage_->check_files_on_disk());
    EXPECT_EQ(disk_fault_file_shortened, disk_fault_reason(d().file_error()));
    EXPECT_EQ(piece_missing, d().state_of(d().piece_of_offset(110 * 5000 + 4999)));
    // The pieces of the files before it stay.
    EXPECT_EQ(piece_verified, d().state_of(d().piece_of_offset(110 * 5000) - 1));
}

// A peer with every piece asks for blocks with eight requests in flight:
// what receiving a block, counting its piece and picking the next costs in
// file entries looked at does not grow with the number of files (200 or 2,000, three of them
// videos for the preview and sequential walk that follows every piece
// finishing a file; the picks are shuffled, so the figures differ a little).
TEST_F(PieceManageManyFilesTest, ReceivingABlockLooksAtTheSameFewFilesWhateverTheirNumber) {
    context_->bt.sequential_download = true;
    std::uint64_t most_per_block[2] = {0, 0};
    for (const int count : {200, 2000}) {
        SCOPED_TRACE(count);
        load_files(count, 1000, true);  // about 16 files a piece
        manage_->set_sequential_enabled(true);
        BitField have(d().piece_count());
        have.set_all();
        d().add_peer_bitfield(have);
        qv_test::PeerRequestWindow peer(*manage_, have, 7, 8);
        std::uint64_t& most = most_per_block[count == 2000];
        for (;;) {
            const std::uint64_t before = d().storage().entries_visited();
            qv_test::PeerRequestWindow::request_t r{};
            if (!peer.next(r)) break;
            const std::string bytes = content_.substr(d().piece_offset(r.piece) + r.offset, r.length);
            bool still = false;
            ASSERT_NE(save_block_hash_failed, manage_->save_block(7, r.piece, r.offset, r.length, bytes.data(), 0, still));
            // The piece is counted once its write is done, in the same tick
            // here: a piece counted may finish files.
            wait_for_writes();
            most = std::max(most, d().storage().entries_visited() - before);
        }
        wait_for_writes();
        EXPECT_TRUE(manage_->is_complete());
        // The walk ran over the three videos: their heads and tails were
        // all present before the end.
        EXPECT_TRUE(d().preview_done());
        EXPECT_EQ((std::vector<std::uint32_t>{static_cast<std::uint32_t>(count / 4),
                                              static_cast<std::uint32_t>(count / 2),
                                              static_cast<std::uint32_t>(count / 4 * 3)}),
                  d().storage().video_files());
        d().remove_peer_bitfield(have);
        manage_->stop();
    }
    EXPECT_GT(most_per_block[0], 0u);
    EXPECT_LE(most_per_block[1], most_per_block[0] * 3 / 2) << most_per_block[0];
}

// The timer looks at a bounded number of files per round, going on where
// the last round stopped: a removed file is found within a sweep of
// rounds, and a sweep before completion takes steps of a bounded size. A
// round's sizes are looked at on the storage thread; its answer comes back
// as a message.
TEST_F(PieceManageManyFilesTest, EachLookAtTheFilesVisitsABoundedNumber) {
    const auto look_round = [&] {
        tick();
        wait_for_writes();
        drain_messages();
    };
    const int count = 700;
    load_files(count, 1000);
    for (std::int32_t p = 0; p < static_cast<std::int32_t>(d().piece_count()); ++p) {
        ASSERT_EQ(save_block_verified, download(p)) << p;
    }
    wait_for_writes();
    callback_.take();

    std::uint64_t before = d().files_checked();
    look_round();
    EXPECT_EQ(PieceManage::files_checked_per_round, d().files_checked() - before);
    EXPECT_TRUE(callback_.take().empty());

    ASSERT_TRUE(fs::remove(on_disk(count - 50)));
    int rounds = 0;
    while (!d().file_error() && rounds < 10) {
        before = d().files_checked();
        look_round();
        EXPECT_LE(d().files_checked() - before, PieceManage::files_checked_per_round);
        ++rounds;
    }
    EXPECT_EQ(disk_fault_file_removed, disk_fault_reason(d().file_error()));
    EXPECT_LE(rounds, (count + PieceManage::files_checked_per_round - 1) / PieceManage::files_checked_per_round);

    // A sweep: every file once, in steps.
    manage_->restart_files_sweep();
    int steps = 0;
    while (manage_->files_left_in_sweep() > 0) {
        before = d().files_checked();
        manage_->check_files_on_disk(PieceManage::files_checked_per_step);
        EXPECT_EQ(PieceManage::files_checked_per_step < count ? PieceManage::files_checked_per_step : count,
                  d().files_checked() - before);
        ++steps;
    }
    EXPECT_EQ((count + PieceManage::files_checked_per_step - 1) / PieceManage::files_checked_per_step,
              static_cast<std::size_t>(steps));
}

// Opening the files beyond the first batch is disk work of the storage
// thread: a timer tick of the GUI thread only hands a batch over, and the
// next batch is armed once the last one's outcome is back. A stop meanwhile
// waits for the batch, and its late outcome arms nothing.
TEST_F(PieceManageManyFilesTest, LaterBatchesOfFilesAreOpenedOnTheStorageThread) {
    const int count = 170;
    load_files(count, 100);
    const auto created = [&] {
        int n = 0;
        for (int i = 0; i < count; ++i) n += fs::exists(on_disk(i)) ? 1 : 0;
        return n;
    };
    EXPECT_EQ(static_cast<int>(Storage::open_batch_size), created());
    {
        StorageGate gate(*thread_);
        tick();  // the batch timer's time has come: the batch is handed over
        EXPECT_EQ(50, created());
        EXPECT_TRUE(thread_->has_queued_write(&d().storage(), -1));
        EXPECT_FALSE(d().storage().next_batch_armed());
        tick();  // one batch at a time
        EXPECT_EQ(50, created());
    }
    ASSERT_TRUE(qv_test::wait_until([&] { return created() == 100; }));
    ASSERT_TRUE(qv_test::wait_until([&] { return !thread_->has_queued_write(&d().storage(), -1); }));
    EXPECT_FALSE(d().storage().next_batch_armed());
    drain_messages();  // the outcome arms the next batch
    EXPECT_TRUE(d().storage().next_batch_armed());
    tick();
    ASSERT_TRUE(qv_test::wait_until([&] { return !thread_->has_queued_write(&d().storage(), -1); }));
    EXPECT_EQ(150, created());
    // Stopped with the next batch handed over: the stop waits for it, and
    // its outcome finds the set closed.
    drain_messages();
    {
        StorageGate gate(*thread_);
        tick();
        EXPECT_EQ(150, created());
        gate.release();
        manage_->stop();
    }
    EXPECT_EQ(count, created());
    drain_messages();
    EXPECT_FALSE(d().storage().next_batch_armed());
}

// The detail file's part that grows with the files (flushing them, looking
// at each closed one on disk, the list's entries) and its writing follow
// the queued writes on the storage thread while the task runs: the GUI
// thread returns before anything is written, the file holds what a save at
// once would, and the pieces it claims are on disk by then. A stopped
// piece manager's save goes there too.
TEST_F(PieceManageManyFilesTest, TheDetailFileIsWrittenOnTheStorageThreadAfterTheQueuedWrites) {
    const int count = 120;
    load_files(count, 5000);
    const std::int32_t piece = d().piece_of_offset(100 * 5000);
    const std::wstring path = dir_.wfile("detail.xml");
    const auto save = [&] {
        auto root = std::make_shared<Core_Common::xml_node_t>();
        root->name = L"Quillmar";
        Core_Common::xml_node_t* list = manage_->add_bitfield_status(*root);
        manage_->write_detail_file(root, list, path);
    };
    {
        StorageGate gate(*thread_);
        ASSERT_EQ(save_block_verified, download(piece));
        manage_->set_file_priorities(3, 3, 2);  // stands in the list as it was when saved
        save();
        manage_->set_file_priorities(3, 3, 0);
        EXPECT_FALSE(fs::exists(dir_.file("detail.xml")));
        EXPECT_FALSE(fs::exists(on_disk(100)));
    }
    wait_for_writes();
    ASSERT_TRUE(fs::exists(dir_.file("detail.xml")));
    EXPECT_TRUE(fs::exists(on_disk(100)));
    const auto written = [&] {
        Core_Common::xml_node_t root;
        EXPECT_TRUE(root.load_file(path));
        std::string text;
        root.to_string(text, true);
        return text;
    };
    Core_Common::xml_node_t first;
    ASSERT_TRUE(first.load_file(path));
    const Core_Common::xml_node_t* list = first.find_child_const(L"FileList");
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(static_cast<std::size_t>(count), list->children.size());
    int priority = 0;
    ASSERT_TRUE(Core_Common::xml_get_int(*list->children[3], L"Priority", priority));
    EXPECT_EQ(2, priority);

    // Once the counted piece's files are finished: the same as a save at once.
    save();
    wait_for_writes();
    Core_Common::xml_node_t at_once;
    at_once.name = L"Quillmar";
    manage_->save_bitfield_status(at_once);
    std::string expected;
    at_once.to_string(expected, true);
    EXPECT_EQ(expected, written());
    EXPECT_NE(std::string::npos, expected.find("RelativePathName=\"f100\" Size=\"5000\" StartAt=\"500000\" "
                                               "Priority=\"0\" LastWriteTime=\""));

    // Stopped, the save goes to the storage thread the same way.
    manage_->stop();
    ASSERT_TRUE(fs::remove(dir_.file("detail.xml")));
    {
        StorageGate gate(*thread_);
        save();
        EXPECT_FALSE(fs::exists(dir_.file("detail.xml")));
    }
    wait_for_writes();
    EXPECT_TRUE(fs::exists(dir_.file("detail.xml")));
}

}  // namespace
