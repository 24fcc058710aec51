#include "core/bittorrent/pieces/piece_cache.h"

#include "core/bittorrent/pieces/piece_check_worker.h"
#include "core/bittorrent/pieces/piece_part_file.h"
#include "core/common/digest.h"
#include "core/common/interface_message.h"
#include "core/common/owner_thread_waits.h"
#include "core/common/pool_block.h"
#include "tests/core/bittorrent/pieces/piece_manage_fixture.h"
#include "tests/core/bittorrent/storage_gate.h"
#include "tests/support/file_contents.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;

constexpr std::uint32_t piece_length = 262144;
constexpr std::uint64_t mib = 1048576;

// The real cache over a 2 MiB single-file download of eight 256 KiB pieces,
// with a budget of 1 MiB (four pieces) and plenty of free memory unless a
// test says otherwise.
class PieceCacheTest : public qv_test::PieceManageTest {
protected:
    void SetUp() override {
        PieceManageTest::SetUp();
        context_->disk.cache_min_mib = 1;
        context_->disk.cache_max_mib = 1;
        context_->disk.memory_reserve_mib = 50;
        cache_ = &cache;
        cache.set_memory_source([this] { return memory; });
        memory.available_physical = 1ull << 40;
        memory.available_virtual = 1ull << 40;
    }
    void load_file() {
        load({{"f", qv_test::random_content(8 * piece_length)}}, piece_length);
        ASSERT_TRUE(manage_->prepare(false));
    }
    // One slice of the piece arrives from a source of that rank.
    // With `from_peer` the source (7) is a peer the blame may convict.
    int receive(std::int32_t piece, std::uint32_t slice, std::int32_t rank, bool corrupt = false,
                bool from_peer = false) {
        d().mark_slice_requested(piece, slice);
        const std::string bytes = slice_bytes(piece, slice, corrupt);
        bool still = false;
        return d().save_block(7, piece, slice * 16384, 16384, bytes.data(), rank, still, from_peer);
    }
    // Until the piece's verdict is taken and every queued write is done and
    // taken, as the window's thread takes their messages.
    bool wait_for_verdict_and_writes(std::int32_t piece) {
        return qv_test::wait_until([&] {
            drain_messages();
            manage_->take_performed_writes();
            return d().worker_checks() == 0 && !(d().state_byte(piece) & piece_verify_pending_bit) &&
                   !thread_->has_queued_write(&d().storage(), -1);
        });
    }
    std::uint8_t slice_state(std::int32_t piece, std::uint32_t slice) {
        return d().slice_record(piece)->state_of(slice);
    }
    std::string on_disk(std::int32_t piece, std::uint32_t slice) {
        const std::string file = qv_test::read_bytes(data_file());
        const std::uint64_t at = d().piece_offset(piece) + slice * 16384ull;
        return file.size() >= at + 16384 ? file.substr(at, 16384) : std::string();
    }
    // The download's file, with its unfinished suffix while it has one.
    std::string data_file() const {
        return fs::exists(dir_.file("save.qm!")) ? dir_.file("save.qm!") : dir_.file("save");
    }
    void wait_for_writes() {
        ASSERT_TRUE(qv_test::wait_until([&] { return !thread_->has_queued_write(&d().storage(), -1); }));
    }
    void advance_seconds(std::uint32_t s) { clock_.advance(s * 1000); }
    std::vector<std::int32_t> cached_pieces() {
        std::vector<std::int32_t> pieces;
        for (const piece_cache_entry_t& e : cache.entries()) pieces.push_back(e.piece);
        std::sort(pieces.begin(), pieces.end());
        return pieces;
    }

    Core_Common::memory_status_t memory;
    PieceCache cache{*thread_};
};

TEST_F(PieceCacheTest, WithoutAMinimumNothingIsCachedAndBlocksGoStraightToTheFiles) {
    context_->disk.cache_min_mib = 0;
    load_file();
    EXPECT_EQ(save_block_stored, receive(0, 3, 1000));
    EXPECT_EQ(0u, cache.entry_count());
    EXPECT_FALSE(d().state_byte(0) & piece_cached_bit);
    EXPECT_EQ(PieceSliceManage::slice_written, slice_state(0, 3));
    // The slice counts as written once queued; the storage thread writes it.
    wait_for_writes();
    EXPECT_EQ(slice_bytes(0, 3), on_disk(0, 3));
    // Every request and every disk access counts one slice on its meter.
    EXPECT_EQ(16384, cache.meters().write_requests.get_total());
    EXPECT_EQ(16384, cache.meters().disk_writes.get_total());

    context_->disk.cache_min_mib = 1;
    EXPECT_EQ(save_block_stored, receive(0, 4, 1000));
    EXPECT_EQ(2 * 16384, cache.meters().write_requests.get_total());
    EXPECT_EQ(16384, cache.meters().disk_writes.get_total());
}

// Blocks that go straight to the files are copied for their queued writes
// many to a shared slab: with the writes held back, every block of the
// download (two slabs' worth) waits in the queue at once, each from the
// caller's buffer that is gone after the call, and every byte reaches the
// files as it was received; every piece passes its check.
TEST_F(PieceCacheTest, BlocksQueuedStraightForTheFilesKeepTheirBytesUntilWritten) {
    context_->disk.cache_min_mib = 0;
    load_file();
    {
        qv_test::StorageGate gate(*thread_);
        for (std::int32_t p = 0; p < 8; ++p) {
            for (std::uint32_t s = 0; s < 16; ++s) receive(p, s, 1000);
        }
        EXPECT_TRUE(thread_->has_queued_write(&d().storage(), 0));
    }
    std::string received;
    for (std::int32_t p = 0; p < 8; ++p) {
        ASSERT_TRUE(wait_for_verdict_and_writes(p));
        EXPECT_EQ(piece_verified, d().state_of(p)) << "piece " << p;
        for (std::uint32_t s = 0; s < 16; ++s) received += slice_bytes(p, s);
    }
    EXPECT_TRUE(qv_test::read_bytes(data_file()) == received);
    EXPECT_EQ(0u, cache.entry_count());
}

TEST_F(PieceCacheTest, CachedBlocksReachTheFilesOnlyWhenFlushedOrStopped) {
    load_file();
    EXPECT_EQ(save_block_stored, receive(2, 0, 1000));
    EXPECT_EQ(save_block_stored, receive(2, 5, 1000));
    EXPECT_EQ(PieceSliceManage::slice_cached, slice_state(2, 0));
    EXPECT_TRUE(d().state_byte(2) & piece_cached_bit);
    EXPECT_EQ(piece_length, cache.cached_bytes());
    EXPECT_GE(PieceCacheBuffer::total_bytes(), piece_length);
    EXPECT_NE(slice_bytes(2, 0), on_disk(2, 0));

    // A verified piece is written out and counted once its writes are done;
    // its entry stays and serves reads for uploading at once.
    for (std::uint32_t s = 0; s < 16; ++s) {
        EXPECT_EQ(s == 15 ? save_block_verified : save_block_stored, receive(1, s, 1000));
    }
    EXPECT_EQ(piece_verified, d().state_of(1));
    EXPECT_TRUE(callback_.take().empty());
    wait_for_writes();
    tick();
    EXPECT_EQ((std::vector<std::string>{"have 1 full", "progress"}), callback_.take());
    EXPECT_EQ(slice_bytes(1, 7), on_disk(1, 7));
    boost::shared_ptr<Core_Common::vector_buffer> data;
    EXPECT_EQ(read_block_ok, manage_->read_block(1, 16384 * 4 + 10, 3000, data, 0));
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(slice_bytes(1, 4).substr(10, 3000), std::string(data->data(), data->size()));

    // Stopping writes the partial piece's cached slices and empties the cache.
    manage_->stop();
    EXPECT_EQ(0u, cache.entry_count());
    EXPECT_EQ(0u, cache.cached_bytes());
    EXPECT_EQ(slice_bytes(2, 0), on_disk(2, 0));
    EXPECT_EQ(slice_bytes(2, 5), on_disk(2, 5));
    EXPECT_EQ(PieceSliceManage::slice_written, slice_state(2, 0));
    EXPECT_EQ(0, d().slice_record(2)->state_of(1));
}

// A piece is hashed while its slices arrive in order, so its check at the
// end hashes what came last; a bad piece fetched again into the same entry
// is checked on its new bytes, whatever was hashed ahead of the old ones.
TEST_F(PieceCacheTest, PiecesAreHashedAheadAndABadPieceFetchedAgainIsCheckedOnItsNewBytes) {
    load_file();
    for (std::uint32_t s = 0; s < 15; ++s) EXPECT_EQ(save_block_stored, receive(1, s, 1000));
    ASSERT_EQ(1u, cache.entry_count());
    EXPECT_EQ(15u * 16384, cache.entries()[0].hashing.handed_on());
    EXPECT_EQ(save_block_verified, receive(1, 15, 1000));

    // Piece 2's slice 9 arrives bad: the piece fails; it comes again, good,
    // in the same order into the same entry.
    for (std::uint32_t s = 0; s < 16; ++s) {
        EXPECT_EQ(s == 15 ? save_block_hash_failed : save_block_stored, receive(2, s, 1000, s == 9));
    }
    ASSERT_TRUE(cache.has_entry(d(), 2));
    for (std::uint32_t s = 0; s < 16; ++s) {
        EXPECT_EQ(s == 15 ? save_block_verified : save_block_stored, receive(2, s, 1000));
    }
    wait_for_writes();
    tick();
    EXPECT_EQ(slice_bytes(2, 9), on_disk(2, 9));
}

// The budget of four pieces is full; new pieces make room from the end of
// the order (idle > 120 s, then idle > 20 s, lowest rank last), reusing the
// evicted buffer, and a recent entry of a faster source is never evicted
// for a slower one.
TEST_F(PieceCacheTest, EvictionFollowsIdlenessAndRank) {
    load_file();
    EXPECT_EQ(save_block_stored, receive(0, 0, 100));
    advance_seconds(130);
    EXPECT_EQ(save_block_stored, receive(1, 0, 50));
    advance_seconds(25);
    EXPECT_EQ(save_block_stored, receive(2, 0, 10));
    EXPECT_EQ(save_block_stored, receive(3, 0, 200));
    EXPECT_EQ(4 * piece_length, cache.cached_bytes());

    const std::uint64_t blocks = PieceCacheBuffer::total_bytes();
    EXPECT_EQ(save_block_stored, receive(4, 0, 20));
    EXPECT_EQ((std::vector<std::int32_t>{1, 2, 3, 4}), cached_pieces());  // idle over 120 s went first
    EXPECT_EQ(blocks, PieceCacheBuffer::total_bytes());                   // its buffer was reused
    EXPECT_FALSE(d().state_byte(0) & piece_cached_bit);
    wait_for_writes();
    EXPECT_EQ(slice_bytes(0, 0), on_disk(0, 0));
    EXPECT_EQ(PieceSliceManage::slice_written, slice_state(0, 0));

    EXPECT_EQ(save_block_stored, receive(5, 0, 5));
    EXPECT_EQ((std::vector<std::int32_t>{2, 3, 4, 5}), cached_pieces());  // then idle over 20 s

    // The end of the order is piece 5, recent and ranked 5: a source ranked
    // 1 gets no entry and its block is written at once.
    EXPECT_EQ(save_block_stored, receive(6, 0, 1));
    EXPECT_EQ((std::vector<std::int32_t>{2, 3, 4, 5}), cached_pieces());
    EXPECT_EQ(PieceSliceManage::slice_written, slice_state(6, 0));
    wait_for_writes();
    EXPECT_EQ(slice_bytes(6, 0), on_disk(6, 0));
    // Ranked 15 it may evict the lowest-ranked recent entry.
    EXPECT_EQ(save_block_stored, receive(7, 0, 15));
    EXPECT_EQ((std::vector<std::int32_t>{2, 3, 4, 7}), cached_pieces());
    wait_for_writes();
    EXPECT_EQ(slice_bytes(5, 0), on_disk(5, 0));
}

TEST_F(PieceCacheTest, AFinishedPieceCountsAsIdleSooner) {
    load_file();
    EXPECT_EQ(save_block_stored, receive(0, 0, 100));
    advance_seconds(10);
    bool final_queued = false;
    ASSERT_TRUE(cache.flush_piece(d(), 0, true, final_queued));
    EXPECT_TRUE(final_queued);
    advance_seconds(11);
    std::unique_ptr<PieceCacheBuffer> reusable;
    EXPECT_TRUE(cache.update_limit(0, 0, reusable));
    ASSERT_EQ(1u, cache.entries().size());
    EXPECT_TRUE(cache.entries()[0].idle_20);
    EXPECT_FALSE(cache.entries()[0].idle_120);
}

// A full budget at full speed: the pieces finished in the same second are
// the ones that make room, so every new piece of the same source still gets
// an entry (its blocks are not written one by one, nor read back to be
// verified).
TEST_F(PieceCacheTest, PiecesFinishedJustNowMakeRoomForTheNextOnes) {
    load_file();
    for (std::int32_t piece = 0; piece < 4; ++piece) {
        for (std::uint32_t slice = 0; slice < piece_length / 16384; ++slice) {
            const int expected = slice + 1 < piece_length / 16384 ? save_block_stored : save_block_verified;
            ASSERT_EQ(expected, receive(piece, slice, 100));
        }
    }
    EXPECT_EQ(4 * piece_length, cache.cached_bytes());
    // The same source, measured slower now.
    EXPECT_EQ(save_block_stored, receive(4, 0, 50));
    EXPECT_EQ(PieceSliceManage::slice_cached, slice_state(4, 0));
    EXPECT_EQ(4u, cache.entry_count());
    EXPECT_TRUE(cache.has_entry(d(), 4));
}

// The limit: the maximum, shrunk by a shortage of free memory (never below
// the minimum) and by a shortage of address space below 512 MiB.
TEST_F(PieceCacheTest, TheLimitFollowsFreeMemoryAndAddressSpace) {
    load_file();
    context_->disk.cache_max_mib = 8;
    for (std::int32_t p = 0; p < 8; ++p) EXPECT_EQ(save_block_stored, receive(p, 0, 100));
    ASSERT_EQ(2 * mib, cache.cached_bytes());
    struct limit_case_t {
        const char* name;
        std::uint64_t physical;
        std::uint64_t address_space;
        std::uint64_t limit;
    };
    const std::vector<limit_case_t> cases = {
        {"plenty", 1ull << 40, 1ull << 40, 8 * mib},
        {"exactly the reserve free", 50 * mib, 1ull << 40, 8 * mib},
        {"half a MiB below the reserve: cached + free - reserve", 49 * mib + mib / 2, 1ull << 40, mib + mib / 2},
        {"far below the reserve: the minimum", 10 * mib, 1ull << 40, mib},
        {"address space 256 KiB short of 512 MiB", 1ull << 40, 512 * mib - 262144, 2 * mib - 262144},
        {"address space far too short", 1ull << 40, 100 * mib, 0},
    };
    for (const limit_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        memory.available_physical = c.physical;
        memory.available_virtual = c.address_space;
        std::unique_ptr<PieceCacheBuffer> reusable;
        // A requester ranked 0 never evicts these recent entries.
        EXPECT_EQ(c.limit >= 2 * mib, cache.update_limit(0, 0, reusable));
        EXPECT_EQ(c.limit, cache.limit());
        EXPECT_EQ(8u, cache.entry_count());
    }
}

// The buffer handed over for the new piece is part of the cache again once
// used, so room is made for it even after one same-size entry was evicted.
TEST_F(PieceCacheTest, AShrunkenLimitIsMetWhenABufferIsReused) {
    load_file();
    for (std::int32_t p = 0; p < 4; ++p) EXPECT_EQ(save_block_stored, receive(p, 0, 100));
    advance_seconds(30);
    memory.available_virtual = 512 * mib - 512 * 1024;  // the limit becomes 512 KiB
    EXPECT_EQ(save_block_stored, receive(4, 0, 100));
    EXPECT_EQ(512 * 1024u, cache.limit());
    EXPECT_EQ(512 * 1024u, cache.cached_bytes());
    EXPECT_TRUE(cache.has_entry(d(), 4));
}

TEST_F(PieceCacheTest, ReapplyingSettingsEvictsDownToTheNewLimitAndIdleEntries) {
    load_file();
    context_->disk.cache_max_mib = 8;
    for (std::int32_t p = 0; p < 4; ++p) EXPECT_EQ(save_block_stored, receive(p, 0, 100));
    advance_seconds(121);
    EXPECT_EQ(save_block_stored, receive(4, 0, 100));
    EXPECT_EQ(save_block_stored, receive(5, 0, 100));
    std::unique_ptr<PieceCacheBuffer> reusable;
    // Idle entries go while the total is at least the minimum (1 MiB).
    EXPECT_TRUE(update_piece_cache_limit(0, PieceCache::settings_rank, reusable));
    EXPECT_EQ(3 * piece_length, cache.cached_bytes());
    const std::vector<std::int32_t> left = cached_pieces();
    EXPECT_EQ(3u, left.size());
    EXPECT_TRUE(std::count(left.begin(), left.end(), 4) && std::count(left.begin(), left.end(), 5));
    EXPECT_EQ(nullptr, reusable);
    // A smaller maximum evicts recent entries of any rank.
    context_->disk.cache_max_mib = 0;
    context_->disk.cache_min_mib = 0;
    EXPECT_TRUE(update_piece_cache_limit(0, PieceCache::settings_rank, reusable));
    EXPECT_EQ(0u, cache.entry_count());
    wait_for_writes();
    for (std::int32_t p = 0; p < 6; ++p) EXPECT_EQ(slice_bytes(p, 0), on_disk(p, 0));
}

TEST_F(PieceCacheTest, ReadCachingLoadsTheWholePieceAndAFailedLoadDropsTheEntry) {
    load_file();
    for (std::uint32_t s = 0; s < 16; ++s) receive(3, s, 100);
    wait_for_writes();
    tick();
    cache.drop_piece(d(), 3);
    ASSERT_EQ(0u, cache.entry_count());
    // The first read queues the load of the whole piece on the storage
    // thread; the piece comes back to the task's peers and stays as an
    // entry, which answers the next read at once.
    boost::shared_ptr<Core_Common::vector_buffer> data;
    EXPECT_EQ(read_block_ok, manage_->read_block(3, 16384 * 9, 16384, data, 0));
    EXPECT_EQ(nullptr, data);
    EXPECT_FALSE(cache.has_entry(d(), 3));
    ASSERT_TRUE(qv_test::wait_until([&] {
        drain_messages();
        std::lock_guard<std::mutex> guard(task_.lock);
        return !task_.blocks.empty();
    }));
    ASSERT_EQ(1u, task_.blocks.size());
    EXPECT_EQ(0u, task_.blocks[0].begin);
    EXPECT_EQ(piece_length, task_.blocks[0].length);
    ASSERT_TRUE(task_.blocks[0].has_data);
    EXPECT_EQ(slice_bytes(3, 9), task_.blocks[0].bytes.substr(16384 * 9, 16384));
    EXPECT_TRUE(cache.has_entry(d(), 3));
    EXPECT_EQ(read_block_ok, manage_->read_block(3, 16384 * 9, 16384, data, 0));
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(slice_bytes(3, 9), std::string(data->data(), data->size()));

    // With read caching off a piece without an entry is read through the
    // storage thread.
    cache.drop_piece(d(), 3);
    context_->disk.read_cache = false;
    EXPECT_EQ(read_block_ok, manage_->read_block(3, 0, 16384, data, 0));
    EXPECT_EQ(nullptr, data);
    EXPECT_FALSE(cache.has_entry(d(), 3));
    context_->disk.read_cache = true;
    ASSERT_TRUE(qv_test::wait_until([] { return Core_Common::InterfaceMessage::queue()->size() > 0; }));
    drain_messages();

    // The files gone: loading fails, the entry is dropped and the read fails.
    manage_->stop();
    fs::remove(data_file());
    EXPECT_FALSE(cache.read(d(), 3, 0, 16384, 0, false, data));
    EXPECT_EQ(0u, cache.entry_count());
    EXPECT_FALSE(d().state_byte(3) & piece_cached_bit);
}

// A verified piece whose entry is evicted while its write still waits in the
// storage thread's queue: every read of it, queued on the worker behind
// another piece's write (a block, or the whole piece loaded for the cache),
// gives the piece's bytes, and what the cache keeps of it stays right once
// the write lands.
TEST_F(PieceCacheTest, APieceReadWhileItsWriteIsQueuedGivesItsBytes) {
    struct case_t {
        bool read_cache;
        std::uint32_t slice;
    };
    for (const case_t c : {case_t{true, 0}, case_t{true, 9}, case_t{false, 15}}) {
        SCOPED_TRACE(c.read_cache);
        context_->disk.read_cache = c.read_cache;
        task_.blocks.clear();
        load_file();
        qv_test::StorageGate gate(*thread_);
        for (std::uint32_t s = 0; s < 16; ++s) receive(0, s, 100);
        for (std::uint32_t s = 0; s < 16; ++s) receive(1, s, 100);
        ASSERT_EQ(piece_verified, d().state_of(1));
        ASSERT_TRUE(thread_->has_queued_write(&d().storage(), 1));
        // Four new pieces fill the budget; the finished ones go first.
        advance_seconds(1);
        for (std::int32_t p = 2; p < 6; ++p) receive(p, 0, 100);
        ASSERT_FALSE(cache.has_entry(d(), 1));
        ASSERT_TRUE(thread_->has_queued_write(&d().storage(), 1));

        boost::shared_ptr<Core_Common::vector_buffer> data;
        ASSERT_EQ(read_block_ok, manage_->read_block(1, c.slice * 16384, 16384, data, 1000));
        // Queued behind piece 0's write: the worker reads it while piece 1's
        // write still waits.
        ASSERT_EQ(nullptr, data);
        gate.release();
        ASSERT_TRUE(qv_test::wait_until([&] {
            drain_messages();
            std::lock_guard<std::mutex> guard(task_.lock);
            return !task_.blocks.empty();
        }));
        ASSERT_TRUE(task_.blocks[0].has_data);
        const std::uint32_t at = c.slice * 16384 - task_.blocks[0].begin;
        EXPECT_EQ(slice_bytes(1, c.slice), task_.blocks[0].bytes.substr(at, 16384));
        EXPECT_EQ(c.read_cache, cache.has_entry(d(), 1));
        wait_for_writes();
        tick();
        EXPECT_EQ(slice_bytes(1, c.slice), on_disk(1, c.slice));
        ASSERT_EQ(read_block_ok, manage_->read_block(1, c.slice * 16384, 16384, data, 1000));
        if (data) {
            EXPECT_EQ(slice_bytes(1, c.slice), std::string(data->data(), data->size()));
        }
        manage_->stop();
        manage_.reset();
        fs::remove(data_file());
    }
}

// An unchecked piece (its file changed behind the task's back) that the
// read cache holds is read for upload: its copy is hashed on the check
// worker, the read waiting for the verdict, and the window's thread neither
// hashes nor reads. A copy that fails in a complete download has the files
// checked alone (the copy may be what is bad); a piece bad in both is
// dropped, told, and its read refused.
TEST_F(PieceCacheTest, AnUncheckedCachedPieceReadForUploadWaitsForTheWorkersVerdict) {
    struct case_t {
        const char* what;
        bool copy_bad;   // the file was bad when the copy was loaded
        bool files_bad;  // and when the piece is checked
        bool served;
    };
    const case_t cases[] = {
        {"good copy", false, false, true},
        {"bad copy, good files", true, false, true},
        {"bad copy, bad files", true, true, false},
    };
    const std::int32_t piece = 3;
    const std::uint32_t slice = 9;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        task_.blocks.clear();
        load({{"f", qv_test::random_content(8 * piece_length)}}, piece_length);
        std::string bad = content_;
        bad[d().piece_offset(piece) + 5] = static_cast<char>(bad[d().piece_offset(piece) + 5] ^ 1);
        fs::create_directories(dir_.path());
        qv_test::write_bytes(dir_.file("save"), c.copy_bad ? bad : content_);
        context_->unfinished_suffix = false;
        d().mark_all_present();
        ASSERT_TRUE(manage_->prepare(false));
        // The first read loads the whole piece into the cache.
        boost::shared_ptr<Core_Common::vector_buffer> data;
        ASSERT_EQ(read_block_ok, manage_->read_block(piece, 0, 16384, data, 0));
        ASSERT_TRUE(qv_test::wait_until([&] {
            drain_messages();
            return cache.has_entry(d(), piece);
        }));
        qv_test::write_bytes(dir_.file("save"), c.files_bad ? bad : content_);
        d().set_state(piece, piece_unchecked);
        {
            std::lock_guard<std::mutex> guard(task_.lock);
            task_.blocks.clear();
        }
        callback_.take();

        const std::uint64_t hashed_here = Core_Common::sha1_bytes_hashed_here();
        const std::uint64_t calls = Core_Common::owner_blocking_calls();
        ASSERT_EQ(read_block_ok, manage_->read_block(piece, slice * 16384, 16384, data, 0));
        EXPECT_EQ(nullptr, data);
        EXPECT_EQ(piece_unchecked, d().state_of(piece));
        EXPECT_EQ(1u, d().worker_checks());
        ASSERT_TRUE(qv_test::wait_until([&] {
            drain_messages();
            std::lock_guard<std::mutex> guard(task_.lock);
            return !task_.blocks.empty();
        }));
        EXPECT_EQ(0u, Core_Common::sha1_bytes_hashed_here() - hashed_here);
        const char* last = Core_Common::last_owner_blocking_call();
        EXPECT_EQ(calls, Core_Common::owner_blocking_calls()) << (last ? last : "");
        ASSERT_EQ(1u, task_.blocks.size());
        EXPECT_EQ(c.served, task_.blocks[0].has_data);
        if (c.served) {
            const std::uint32_t at = slice * 16384 - task_.blocks[0].begin;
            EXPECT_EQ(slice_bytes(piece, slice), task_.blocks[0].bytes.substr(at, 16384));
            EXPECT_EQ(piece_verified, d().state_of(piece));
            EXPECT_TRUE(callback_.take().empty());
        } else {
            EXPECT_EQ(piece_missing, d().state_of(piece));
            EXPECT_EQ((std::vector<std::string>{"failed 3"}), callback_.take());
        }
        manage_->stop();
        manage_.reset();
        fs::remove(data_file());
    }
}

// A piece whose blocks all arrive from a peer while the task stops lies
// whole in its cache entry, its check on the worker when the stop's round
// comes back: the stop's next round hashes the copy on the storage thread
// (the worker's check called off), and the copy goes to the files only once
// it passed. The window's thread neither hashes nor reads, and the stop
// completes after the verdict: a good piece counted and on disk, a bad one
// failed and never written.
TEST_F(PieceCacheTest, APieceCompletedWhileTheTaskStopsIsCheckedOffTheWindowsThread) {
    const std::int32_t piece = 2;
    for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt);
        load_file();
        wait_for_writes();
        drain_messages();
        bool stopped = false;
        {
            qv_test::StorageGate gate(*thread_);
            manage_->begin_stop([&] { stopped = true; }, nullptr);
        }
        // The stop's round is done and its message waits.
        ASSERT_TRUE(qv_test::wait_until([&] {
            return !thread_->has_queued_write(&d().storage(), -1) &&
                   Core_Common::InterfaceMessage::queue()->size() > 0;
        }));
        callback_.take();
        const std::uint64_t hashed_here = Core_Common::sha1_bytes_hashed_here();
        const std::uint64_t calls = Core_Common::owner_blocking_calls();
        for (std::uint32_t s = 0; s < 16; ++s) {
            ASSERT_EQ(s < 15 ? save_block_stored : save_block_verify_later,
                      receive(piece, s, 100, corrupt && s == 15, true));
        }
        EXPECT_TRUE(cache.has_entry(d(), piece));
        EXPECT_EQ(1u, d().worker_checks());
        ASSERT_TRUE(qv_test::wait_until([&] {
            drain_messages();
            return stopped;
        }));
        EXPECT_EQ(0u, Core_Common::sha1_bytes_hashed_here() - hashed_here);
        const char* last = Core_Common::last_owner_blocking_call();
        EXPECT_EQ(calls, Core_Common::owner_blocking_calls()) << (last ? last : "");
        const std::vector<std::string> told = callback_.take();
        const auto was_told = [&](const std::string& call) {
            return std::find(told.begin(), told.end(), call) != told.end();
        };
        if (!corrupt) {
            EXPECT_EQ(piece_verified, d().state_of(piece));
            EXPECT_TRUE(was_told("have 2 full"));
            for (std::uint32_t s = 0; s < 16; ++s) EXPECT_EQ(slice_bytes(piece, s), on_disk(piece, s)) << s;
        } else {
            EXPECT_EQ(piece_missing, d().state_of(piece));
            EXPECT_TRUE(was_told("failed 2"));
            EXPECT_FALSE(was_told("have 2 full"));
            EXPECT_NE(slice_bytes(piece, 0), on_disk(piece, 0));
        }
        manage_.reset();
        fs::remove(data_file());
    }
}

TEST_F(PieceCacheTest, APieceManagerGoneTakesItsEntriesWithIt) {
    load_file();
    EXPECT_EQ(save_block_stored, receive(0, 0, 100));
    manage_->stop();
    EXPECT_EQ(save_block_stored, receive(1, 0, 100));  // stored after the stop
    EXPECT_EQ(1u, cache.entry_count());
    manage_.reset();
    EXPECT_EQ(0u, cache.entry_count());
    EXPECT_EQ(0u, cache.cached_bytes());
}

// A buffer taken over from another piece reads as zeros wherever nothing was
// written since, however the writes cut its units (whole, in part, across
// two, the short last one), and whether its bytes are read whole, shared in
// part or changed while a write holds them.
TEST(PieceCacheBufferTest, ABufferTakenOverReadsAsZeroWhereverNothingWasWrittenSince) {
    constexpr std::uint32_t unit = PieceCacheBuffer::stale_unit;
    constexpr std::uint32_t size = 4 * unit + 1000;
    PieceCacheBuffer buffer(size);
    ASSERT_TRUE(buffer.allocated());
    std::string expected(size, '\0');
    EXPECT_EQ(expected, std::string(buffer.data(), size));  // a new block starts zeroed

    const auto write = [&](std::uint32_t offset, std::uint32_t length, char value) {
        char* bytes = buffer.writable_range(offset, length);
        ASSERT_NE(nullptr, bytes);
        std::memset(bytes + offset, value, length);
        expected.replace(offset, length, length, value);
    };
    const auto take_over = [&] {
        std::memset(buffer.writable_data(), 0x5A, size);  // the previous piece's bytes
        buffer.clear();
        expected.assign(size, '\0');
    };

    take_over();
    write(unit, unit, 'a');                  // one whole unit
    write(2 * unit + 100, 50, 'b');          // inside a unit
    write(3 * unit - 10, 20, 'c');           // across two units
    write(4 * unit + 500, 500, 'd');         // the short last unit, to its end
    // A part shared for a write reads settled before the rest is looked at.
    const Core_Common::shared_bytes part = buffer.share(2 * unit, unit);
    EXPECT_EQ(expected.substr(2 * unit, unit), std::string(part.data(), part.size()));
    EXPECT_EQ(expected, std::string(buffer.data(), size));

    // Taken over while a queued write still holds the block: the write keeps
    // its bytes, the buffer reads as zeros again.
    take_over();
    write(0, unit, 'e');
    const Core_Common::shared_bytes held = buffer.share(0, size);
    buffer.clear();
    EXPECT_EQ(std::string(unit, 'e'), std::string(held.data(), unit));
    EXPECT_EQ(std::string(unit, '\0'), std::string(held.data() + unit, unit));  // settled when shared
    expected.assign(size, '\0');
    EXPECT_EQ(expected, std::string(buffer.data(), size));

    // Changed while a write holds it: the copy keeps which units are stale.
    take_over();
    write(unit, unit, 'f');
    {
        const Core_Common::shared_bytes queued = buffer.share(unit, unit);
        write(unit + 10, 10, 'g');
        EXPECT_EQ(std::string(unit, 'f'), std::string(queued.data(), queued.size()));
    }
    write(3 * unit + 1, 1, 'h');
    EXPECT_EQ(expected, std::string(buffer.data(), size));
}

// A new buffer may get the block another one freed, as it was left: it
// reads as zeros wherever nothing was written all the same, and what is
// written reads back.
TEST(PieceCacheBufferTest, ABufferOnAFreedBlockReadsAsZeroWhereverNothingWasWritten) {
    constexpr std::uint32_t unit = PieceCacheBuffer::stale_unit;
    constexpr std::uint32_t size = 8 * unit;
    Core_Common::pool_block::trim();
    const char* freed = nullptr;
    {
        PieceCacheBuffer first(size);
        std::memset(first.writable_data(), 0x5A, size);
        freed = first.data();
    }
    PieceCacheBuffer second(size);
    ASSERT_TRUE(second.allocated());
    std::string expected(size, '\0');
    char* bytes = second.writable_range(unit, 2 * unit);
    EXPECT_EQ(freed, bytes);  // the same block, not zeroed when handed out
    std::memset(bytes + unit, 'a', 2 * unit);
    expected.replace(unit, 2 * unit, 2 * unit, 'a');
    bytes = second.writable_range(5 * unit + 7, 100);
    std::memset(bytes + 5 * unit + 7, 'b', 100);
    expected.replace(5 * unit + 7, 100, 100, 'b');
    EXPECT_EQ(expected, std::string(second.data(), size));
}

// Pieces larger than one check chunk and than the cache's budget go to the
// files; once complete (and written) they are read back and hashed on the
// check worker, a chunk at a time, while the window's thread goes on: the
// piece waits, and the worker's message gives the verdict (a good piece
// counted, a bad one fetched again). A stop checks what the worker had not
// finished.
TEST_F(PieceCacheTest, APieceLargerThanTheCacheIsCheckedOnTheWorkerAChunkAtATime) {
    const std::uint32_t big = 2 * PieceCheckWorker::chunk_bytes + 16384;
    load({{"f", qv_test::random_content(3 * std::size_t{big})}}, big);
    ASSERT_TRUE(manage_->prepare(false));
    const std::uint64_t done_before = PieceCheckWorker::instance().jobs_done();
    // As the task does when the storage thread says writes are done.
    const auto settle = [&](std::int32_t piece) {
        bool handed_on = false;
        const bool settled = qv_test::wait_until([&] {
            drain_messages();
            manage_->take_performed_writes();
            handed_on = handed_on || d().worker_checks() != 0;
            return (d().state_byte(piece) & piece_verify_pending_bit) == 0;
        });
        return settled && handed_on;
    };

    EXPECT_EQ(save_block_verify_later, download(0));
    EXPECT_EQ(0u, cache.entry_count());
    EXPECT_FALSE(piece_state_is_have(d().state_byte(0)));
    ASSERT_TRUE(settle(0));
    EXPECT_EQ(piece_verified, d().state_of(0));
    EXPECT_EQ(done_before + 1, PieceCheckWorker::instance().jobs_done());
    EXPECT_EQ(slice_bytes(0, 7), on_disk(0, 7));
    const std::vector<std::string> good = callback_.take();
    EXPECT_NE(std::find(good.begin(), good.end(), "have 0 full"), good.end()) << ::testing::PrintToString(good);

    // One bad slice: the piece is missing again, as when it is checked here.
    EXPECT_EQ(save_block_verify_later, download(1, 5));
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(piece_missing, d().state_of(1));
    const std::vector<std::string> bad = callback_.take();
    EXPECT_NE(std::find(bad.begin(), bad.end(), "failed 1"), bad.end()) << ::testing::PrintToString(bad);

    // Complete, then stopped before any verdict: the stop checks it here.
    EXPECT_EQ(save_block_verify_later, download(2));
    manage_->stop();
    EXPECT_EQ(0u, d().worker_checks());
    EXPECT_EQ(piece_verified, d().state_of(2));
    drain_messages();
    EXPECT_EQ(piece_verified, d().state_of(2));
}

// A complete piece whose bytes lie in the files rather than whole in the
// cache, small as it is (the cache off, or part of it evicted to the files
// before it was complete), is read back and hashed on the check worker: the
// window's thread reads nothing of it (its count of blocking calls stays),
// the piece waits for the verdict, and the verdict is finished as a check
// here finishes it: a good piece counted, a bad one's only sender blamed
// and the piece fetched again.
TEST_F(PieceCacheTest, APieceNotHeldWholeInTheCacheIsCheckedOnTheWorkerWhateverItsSize) {
    struct case_t {
        const char* name;
        std::int32_t cache_min_mib;
        bool evicted_first;
        int corrupt_slice;
        std::vector<std::string> verdict;
    };
    const std::vector<std::string> counted = {"have 0 full", "progress"};
    const case_t cases[] = {
        {"cache off, a good piece", 0, false, -1, counted},
        {"cache off, a bad piece from one peer", 0, false, 3, {"blamed 0 7", "failed 0"}},
        {"cache on, part of a good piece evicted before", 1, true, -1, counted},
        {"cache on, part of a bad piece evicted before", 1, true, 9, {"blamed 0 7", "failed 0"}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        context_->disk.cache_min_mib = c.cache_min_mib;
        load_file();
        std::uint32_t first = 0;
        if (c.evicted_first) {
            // Of the slowest source, piece 0's entry goes for the fourth new
            // one: its first slice lies in the files alone.
            EXPECT_EQ(save_block_stored, receive(0, 0, 1, false, true));
            for (std::int32_t p = 1; p <= 4; ++p) EXPECT_EQ(save_block_stored, receive(p, 0, 50));
            EXPECT_FALSE(d().state_byte(0) & piece_cached_bit);
            first = 1;
        }
        const std::uint64_t calls = Core_Common::owner_blocking_calls();
        int last = -1;
        for (std::uint32_t s = first; s < piece_length / 16384; ++s) {
            last = receive(0, s, 100, static_cast<int>(s) == c.corrupt_slice, true);
        }
        EXPECT_EQ(save_block_verify_later, last);
        // Checked once its writes are done (with the cache, once the rest
        // of it is written out as well): the window's thread takes them as
        // the storage thread's notice would.
        ASSERT_TRUE(qv_test::wait_until([&] {
            wait_for_writes();
            manage_->take_performed_writes();
            return d().worker_checks() == 1;
        }));
        EXPECT_FALSE(d().state_byte(0) & piece_cached_bit);
        EXPECT_FALSE(piece_state_is_have(d().state_byte(0)));
        EXPECT_TRUE(callback_.take().empty());
        settle_checks();
        EXPECT_EQ(c.verdict, callback_.take());
        EXPECT_EQ(c.corrupt_slice < 0 ? piece_verified : piece_missing, d().state_of(0));
        const char* last_call = Core_Common::last_owner_blocking_call();
        EXPECT_EQ(calls, Core_Common::owner_blocking_calls()) << (last_call ? last_call : "");
        manage_->stop();
    }
}

// A piece held whole in its cache entry is hashed on the check worker, where
// its block lies (finishing what was hashed ahead): the window's thread
// hashes none of it, the piece waits for the verdict, and the verdict is
// finished as a check here finished it (a good piece written out and
// counted once its write is done, a bad one's only sender blamed and the
// piece fetched again). An entry evicted to the files before its verdict is
// taken is counted only once those writes are done, checked again from the
// files then; a stop before the verdict checks the piece from the files.
TEST_F(PieceCacheTest, APieceHeldWholeInTheCacheIsHashedOnTheWorkerNotTheWindowsThread) {
    enum before_verdict_enum { nothing, evicted, stopped };
    struct case_t {
        const char* name;
        before_verdict_enum before;
        int corrupt_slice;
        std::vector<std::string> verdict;
    };
    const std::vector<std::string> counted = {"have 1 full", "progress"};
    const std::vector<std::string> failed = {"blamed 1 7", "failed 1"};
    const case_t cases[] = {
        {"a good piece", nothing, -1, counted},
        {"a bad piece from one peer", nothing, 6, failed},
        {"a good piece evicted before its verdict", evicted, -1, counted},
        {"a bad piece evicted before its verdict", evicted, 12, failed},
        {"a good piece stopped before its verdict", stopped, -1, {}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        load_file();
        const std::uint64_t hashed_here = Core_Common::sha1_bytes_hashed_here();
        const std::uint64_t jobs = PieceCheckWorker::instance().jobs_done();
        int last = -1;
        for (std::uint32_t s = 0; s < piece_length / 16384; ++s) {
            last = receive(1, s, 1, static_cast<int>(s) == c.corrupt_slice, true);
        }
        EXPECT_EQ(save_block_verify_later, last);
        EXPECT_EQ(1u, d().worker_checks());
        EXPECT_TRUE(d().state_byte(1) & piece_cached_bit);
        EXPECT_TRUE(d().state_byte(1) & piece_verify_pending_bit);
        EXPECT_FALSE(piece_state_is_have(d().state_byte(1)));

        if (c.before == stopped) {
            manage_->stop();
            EXPECT_EQ(piece_verified, d().state_of(1));
            EXPECT_EQ(slice_bytes(1, 9), on_disk(1, 9));
            continue;
        }
        if (c.before == evicted) {
            qv_test::StorageGate gate(*thread_);
            // Four entries of a faster source: piece 1's goes to the files.
            for (std::int32_t p = 2; p <= 5; ++p) EXPECT_EQ(save_block_stored, receive(p, 0, 100));
            EXPECT_FALSE(d().state_byte(1) & piece_cached_bit);
            // Its verdict comes while the writes wait: not counted.
            settle_checks();
            EXPECT_TRUE(d().state_byte(1) & piece_verify_pending_bit);
            EXPECT_TRUE(callback_.take().empty());
        }
        // The verdict and the writes taken as their messages would be.
        ASSERT_TRUE(wait_for_verdict_and_writes(1));
        manage_->take_performed_writes();
        EXPECT_EQ(c.verdict, callback_.take());
        EXPECT_EQ(c.corrupt_slice < 0 ? piece_verified : piece_missing, d().state_of(1));
        if (c.corrupt_slice < 0) {
            EXPECT_EQ(slice_bytes(1, 9), on_disk(1, 9));
        }
        EXPECT_EQ(hashed_here, Core_Common::sha1_bytes_hashed_here());
        EXPECT_LE(jobs + 1, PieceCheckWorker::instance().jobs_done());
        manage_->stop();
    }
}

// A cached piece some of whose slices count as in the files cannot hand its
// block on whole: here the padding at its end (never fetched, marked
// written). The bytes the entry lacks are read and the piece is hashed on
// the storage thread, after the task's queued writes; the verdict comes as
// a message. The window's
// thread reads and hashes nothing of it, a good piece is counted and its
// bytes reach the file, a bad one is fetched again.
TEST_F(PieceCacheTest, ACachedPieceWithSlicesInTheFilesIsReadAndHashedOnTheStorageThread) {
    struct case_t {
        const char* name;
        bool corrupt;
        std::vector<std::string> verdict;
    };
    const case_t cases[] = {
        {"a good piece", false, {"have 0 full", "files 0", "progress"}},
        {"a bad piece", true, {"failed 0"}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // a (20000 bytes) padded to the piece's end: piece 0 holds a's two
        // slices and padding; b fills piece 1.
        const std::string a = qv_test::random_content(20000);
        load({{"a", a},
              {"_____padding_file_0", std::string(piece_length - 20000, '\0'), true},
              {"b", qv_test::random_content(piece_length)}},
             piece_length);
        ASSERT_TRUE(manage_->prepare(false));
        callback_.take();
        const std::uint64_t hashed_here = Core_Common::sha1_bytes_hashed_here();
        const std::uint64_t blocking = Core_Common::owner_blocking_calls();
        ASSERT_TRUE(d().mark_range_requested(0, 0, 2 * 16384, false));
        int last = -1;
        for (std::uint32_t s = 0; s < 2; ++s) {
            const std::string bytes = slice_bytes(0, s, c.corrupt && s == 1);
            bool still = false;
            last = d().save_block(7, 0, s * 16384, static_cast<std::uint32_t>(bytes.size()), bytes.data(), 0, still,
                                  true);
        }
        EXPECT_EQ(save_block_verify_later, last);
        EXPECT_TRUE(d().state_byte(0) & piece_cached_bit);
        EXPECT_EQ(PieceSliceManage::slice_written, slice_state(0, 2));
        ASSERT_TRUE(wait_for_verdict_and_writes(0));
        manage_->take_performed_writes();
        EXPECT_EQ(c.verdict, callback_.take());
        EXPECT_EQ(c.corrupt ? piece_missing : piece_verified, d().state_of(0));
        EXPECT_EQ(hashed_here, Core_Common::sha1_bytes_hashed_here());
        EXPECT_EQ(blocking, Core_Common::owner_blocking_calls()) << Core_Common::last_owner_blocking_call();
        manage_->stop();
        if (!c.corrupt) {
            EXPECT_TRUE(qv_test::read_bytes(dir_.file("save/a")) == a);
        }
    }
}

}  // namespace
