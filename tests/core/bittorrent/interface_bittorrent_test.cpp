/*
 * Checks how the BitTorrent module creates, starts, stops and releases the objects its accessors
 * hand out, and what it reports from them. The fixture sets up timers and messages, while each
 * test drives the module through its own sequence of initialize, start, stop and uninitialize.
 * Those objects are reached through global accessors, so whatever one test left behind would be
 * visible to the next. Tests that depend on time advance a fake clock instead of sleeping.
 */
#include "core/bittorrent/interface_bittorrent.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/sources/p2sp_udp_client_manage.h"
#include "core/bittorrent/sources/p2sp_udp_packet_meter.h"
#include "core/bittorrent/pieces/piece_cache.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "core/bittorrent/task/bittorrent_task_wrapper.h"
#include "core/common/interface_message.h"
#include "core/common/interface_timer.h"
#include "core/common/thread_helper.h"
#include "core/common/timer_queue.h"
#include "tests/support/fake_clock.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <sstream>
#include <string>

namespace {

using namespace Core_BitTorrent;

class InterfaceBitTorrentTest : public ::testing::Test {
protected:
    InterfaceBitTorrentTest() {
        timers_.do_initialize();
        messages_.do_initialize();
    }
    // Runs the whole shutdown whatever the test body did, so these calls must also work on a
    // module that was never started or is already uninitialized. Messages and timers go last, in
    // the reverse order of their setup.
    ~InterfaceBitTorrentTest() override {
        module_.do_prepare_stop();
        module_.do_stop();
        module_.do_uninitialize();
        // The choke round is static and may hold a lambda that refers to a local of the finished
        // test body, so an empty function replaces it.
        InterfaceBitTorrent::set_choke_round(boost::function<void()>());
        messages_.do_uninitialize();
        timers_.do_uninitialize();
    }

    std::string dump() {
        std::ostringstream out;
        module_.dump_status(out);
        return out.str();
    }
    // The explicit length keeps zero bytes in a random tail, and the returned copy stays unchanged
    // when a later start rewrites the id.
    static std::string id_text(const std::uint8_t* id, std::size_t n) {
        return std::string(reinterpret_cast<const char*>(id), n);
    }

    qv_test::FakeClock clock_;
    Core_Common::InterfaceTimer timers_;
    Core_Common::InterfaceMessage messages_;
    InterfaceBitTorrent module_;
};

TEST_F(InterfaceBitTorrentTest, LifecycleMakesStartsStopsAndReleasesTheSharedObjects) {
    EXPECT_EQ(nullptr, storage_thread());
    EXPECT_EQ(nullptr, PieceCache::instance());
    EXPECT_EQ(nullptr, P2spUDPClientManage::instance());
    EXPECT_EQ(nullptr, p2sp_udp_packet_meter());
    EXPECT_EQ(nullptr, global_context());

    module_.do_initialize();
    ASSERT_NE(nullptr, storage_thread());
    ASSERT_NE(nullptr, PieceCache::instance());
    ASSERT_NE(nullptr, P2spUDPClientManage::instance());
    ASSERT_NE(nullptr, p2sp_udp_packet_meter());
    ASSERT_NE(nullptr, global_context());
    EXPECT_EQ(40, p2sp_udp_packet_meter()->sent.limit);
    EXPECT_FALSE(peer_picker_timer()->is_armed());

    module_.do_start();
    std::promise<std::string> name;
    // get() blocks until the lambda has run, so a storage thread that never starts makes this test
    // hang rather than fail.
    storage_thread()->post([&name] { name.set_value(Core_Common::thread_helper::current_thread_name()); });
    EXPECT_EQ("Storage_ThreadProc", name.get_future().get());
    EXPECT_TRUE(peer_picker_timer()->is_armed());
    EXPECT_EQ(10, peer_picker_timer()->remaining_seconds());

    module_.do_prepare_stop();
    module_.do_stop();
    EXPECT_FALSE(peer_picker_timer()->is_armed());

    module_.do_uninitialize();
    EXPECT_EQ(nullptr, storage_thread());
    EXPECT_EQ(nullptr, PieceCache::instance());
    EXPECT_EQ(nullptr, P2spUDPClientManage::instance());
    EXPECT_EQ(nullptr, p2sp_udp_packet_meter());
    EXPECT_EQ(nullptr, peer_picker_timer());
    EXPECT_EQ(nullptr, global_context());
}

TEST_F(InterfaceBitTorrentTest, SecondInitializeReplacesEveryObject) {
    module_.do_initialize();
    // The context, the meter and the client manager each get a mark that a new object would not
    // carry. Comparing pointers would prove little, since a replacement may be allocated at the
    // old address.
    global_context()->disk.write_stop_mib = 7;
    p2sp_udp_packet_meter()->sent.add(3);
    p2sp_udp_statistics_t stats;
    P2spUDPClientManage::instance()->count_and_send(boost::make_shared<Core_Socket::udp_package_t>());
    get_p2sp_udp_statistics(stats);
    EXPECT_EQ(1u, stats.datagrams_sent);

    module_.initialize();
    EXPECT_EQ(50, global_context()->disk.write_stop_mib);
    EXPECT_EQ(0, p2sp_udp_packet_meter()->sent.get_total());
    get_p2sp_udp_statistics(stats);
    EXPECT_EQ(0u, stats.datagrams_sent);
    ASSERT_NE(nullptr, storage_thread());
    ASSERT_NE(nullptr, PieceCache::instance());
}

TEST_F(InterfaceBitTorrentTest, TasksGetTheirEnginesOnlyWhileTheSharedObjectsExist) {
    module_.do_initialize();
    {
        BitTorrentTaskWrapper wrapper;
        wrapper.create_task();
        EXPECT_TRUE(wrapper.has_engine());
    }
    module_.do_uninitialize();
    BitTorrentTaskWrapper orphan;
    orphan.create_task();
    EXPECT_FALSE(orphan.has_engine());
}

TEST_F(InterfaceBitTorrentTest, StartFixesBothPeerIdsWithFreshRandomTails) {
    module_.do_initialize();
    module_.do_start();
    // This reference is read again after the stop and restart, which relies on both keeping the
    // same context object.
    const bt_global_context_t& c = *global_context();
    EXPECT_EQ("-QM0000-", id_text(c.peer_id, 8));
    EXPECT_EQ("-ZO3200-", id_text(c.alt_peer_id, 8));
    const std::string first_tail = id_text(c.peer_id + 8, 12);
    const std::string first_alt_tail = id_text(c.alt_peer_id + 8, 12);
    EXPECT_NE(first_tail, first_alt_tail);

    module_.do_prepare_stop();
    module_.do_stop();
    module_.do_start();
    EXPECT_EQ("-QM0000-", id_text(c.peer_id, 8));
    EXPECT_NE(first_tail, id_text(c.peer_id + 8, 12));
    EXPECT_NE(first_alt_tail, id_text(c.alt_peer_id + 8, 12));
}

TEST_F(InterfaceBitTorrentTest, PeerPickerRunsTheInstalledChokeRoundEveryTenSeconds) {
    int rounds = 0;
    InterfaceBitTorrent::set_choke_round([&rounds] { ++rounds; });
    module_.do_initialize();
    module_.do_start();
    Core_Common::TimerQueue& queue = *Core_Common::InterfaceTimer::main_queue();
    clock_.advance(10000);  // a timer runs once its due time has passed
    queue.tick();
    EXPECT_EQ(0, rounds);
    clock_.advance(1);
    queue.tick();
    EXPECT_EQ(1, rounds);
    // The clock is now 20001 ms past the start. The second round is due at 20000, counted from the
    // first due time; counted from the tick at 10001 it would be due at 20001, which has not
    // passed yet, and rounds would stay at 1.
    clock_.advance(10000);
    queue.tick();
    EXPECT_EQ(2, rounds);
    module_.do_prepare_stop();
    module_.do_stop();
    clock_.advance(10000);
    queue.tick();
    EXPECT_EQ(2, rounds);
}

TEST_F(InterfaceBitTorrentTest, DumpOfAnIdleModule) {
    // Before initialize there is no context to read the limit from, and the dump shows 50, the
    // same value a new context starts with.
    EXPECT_EQ(
        "BitTorrent cache size = 0 KB\n"
        "StorageThread pending write data size = 0 kB, max 50 MB\n"
        "StorageThread pending read data size = 0 kB\n",
        dump());
    module_.do_initialize();
    module_.do_start();
    global_context()->disk.write_stop_mib = 12;
    EXPECT_EQ(
        "BitTorrent cache size = 0 KB\n"
        "StorageThread pending write data size = 0 kB, max 12 MB\n"
        "StorageThread pending read data size = 0 kB\n",
        dump());
}

TEST_F(InterfaceBitTorrentTest, PieceCacheStatisticsFromItsMeters) {
    piece_cache_statistics_t s;
    s.read_requests = 9;
    get_piece_cache_statistics(s);  // no cache: all zero
    EXPECT_EQ(0u, s.read_requests);

    module_.do_initialize();
    piece_cache_meters_t& m = PieceCache::instance()->meters();
    // The meters take bytes while the statistics count slices of 16384 bytes, so this reads back
    // as 100 requests.
    m.read_requests.add(100 * 16384);
    m.disk_reads.add(25 * 16384);
    m.write_requests.add(8 * 16384);
    clock_.advance(2000);
    get_piece_cache_statistics(s);
    EXPECT_EQ(100u, s.read_requests);
    EXPECT_EQ(25u, s.disk_reads);
    // Hit ratios are in thousandths: (100 - 25) / 100 gives 750, and 8 write requests with no disk
    // write give 1000.
    EXPECT_EQ(750, s.read_hit_ratio);
    EXPECT_EQ(8u, s.write_requests);
    EXPECT_EQ(0u, s.disk_writes);
    EXPECT_EQ(1000, s.write_hit_ratio);
    EXPECT_FLOAT_EQ(50.0f, s.read_request_rate);  // 100 slices over two seconds
    EXPECT_EQ(0u, s.cache_bytes);
    EXPECT_EQ(0u, s.pending_write_bytes);
}

}  // namespace
