// Two real tasks of the BitTorrent module in one process exchange a torrent
// over 127.0.0.1: each task's peer pool is the one the module's factory
// makes, the seed finds its incoming peer through the task map, and the
// empty task, given the seed's address, downloads every file.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/base/peer_addr.h"
#include "core/bittorrent/interface_bittorrent.h"
#include "core/bittorrent/peer/bittorrent_peer_pool.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/protocol/handshake_task_handler.h"
#include "core/bittorrent/protocol/interface_bittorrent_protocol.h"
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/task/bittorrent_task_map.h"
#include "core/bittorrent/task/task_peer_pool.h"
#include "core/bittorrent/task/task_peer_pool_handler.h"
#include "core/common/ip_address.h"
#include "core/network/interface_socket.h"
#include "tests/core/bittorrent/hashed_torrent.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/wire_stack.h"
#include "tests/support/file_contents.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

using namespace qv_test;
using namespace Core_BitTorrent;
namespace fs = std::filesystem;

// Both tasks announce the process's peer id, which a pool refuses as its
// own: the seed sees the incoming one slightly changed. Everything else goes
// to the module's own lookup.
class DisguisingLookup : public HandshakeTaskLookup, public HandshakeTaskHandler {
public:
    explicit DisguisingLookup(HandshakeTaskLookup* real) : real_(real) {}
    HandshakeTaskHandler* find_task(const std::uint8_t* info_hash) override {
        found_ = real_ ? real_->find_task(info_hash) : nullptr;
        return found_ ? this : nullptr;
    }
    bool is_running() const override { return found_->is_running(); }
    HandshakePeerHandler* accept_incoming_peer(BitTorrentProtocolHandshake& connection, const std::uint8_t* peer_id,
                                               std::uint32_t ip, std::uint16_t port, bool long_padding) override {
        std::uint8_t id[20];
        std::memcpy(id, peer_id, 20);
        id[19] ^= 0x5a;
        return found_->accept_incoming_peer(connection, id, ip, port, long_padding);
    }

private:
    HandshakeTaskLookup* real_;
    HandshakeTaskHandler* found_ = nullptr;
};

class TaskPeerPoolExchange : public ::testing::Test {
protected:
    TaskPeerPoolExchange() {
        Core_Socket::set_default_idle_timeout(0);
        bittorrent_.do_initialize();
        bt_global_context_t* context = global_context();
        context->disk.buffered_io = true;
        context->disk.cache_min_mib = 6;
        context->bt.no_choke_round = true;  // as the application runs: unchoked at connect
        // Both tasks share the process's peer id: the alternate one keeps
        // them out of the client family's own exchanges.
        context->bt.use_alt_peer_id = true;
        bittorrent_.do_start();
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_bittorrent_peer, &adaptor_);
        listen_port_ = unused_port();
        Core_Socket::set_configured_listen_port(listen_port_);
        EXPECT_TRUE(Core_Socket::open_tcp_listeners({listen_port_}));
    }
    ~TaskPeerPoolExchange() override {
        for (auto& owner : owners_) {
            if (owner->engine() && owner->get_state() != task_state_stop) {
                owner->stop();
                pump_until([&] { return owner->get_state() == task_state_stop; });
            }
        }
        owners_.clear();
        set_handshake_task_lookup(module_lookup_);
        Core_Socket::close_tcp_listeners();
        bittorrent_.do_prepare_stop();  // the module stops only from its stopping state
        bittorrent_.do_stop();
        bittorrent_.do_uninitialize();
        stack_.shutdown();
        Core_Socket::set_configured_listen_port(0);
        Core_Socket::set_default_idle_timeout(60);
    }

    // Files a.bin and b.bin (their sizes not multiples of the 32 KiB
    // pieces) under <folder>/content, and their torrent made by mktorrent.
    std::string make_torrent(const std::string& folder) {
        const fs::path top = fs::path(dir_.file(folder)) / "content";
        fs::create_directories(top);
        write_bytes(top / "a.bin", a_);
        write_bytes(top / "b.bin", b_);
        const std::string torrent = dir_.file(folder + ".torrent");
        const auto made = run_command("mktorrent -l 15 -a http://127.0.0.1:1/announce -o " + shell_quote(torrent) +
                                      " " + shell_quote(top.string()) + " 2>&1");
        EXPECT_EQ(0, made.status) << made.output;
        return torrent;
    }
    // A task as the application makes one, saving under <folder>/content,
    // and its engine.
    BitTorrentTask& add(const std::string& torrent, const std::string& folder) {
        owners_.push_back(std::make_unique<RecordingOwner>());
        RecordingOwner& owner = *owners_.back();
        owner.create_task();
        owner.set_torrent_path(Core_Common::utf8_to_wide(torrent));
        owner.set_detail_file_path(Core_Common::utf8_to_wide(torrent + ".xml"));
        owner.set_save_path({Core_Common::utf8_to_wide(dir_.file(folder)), L"content", false});
        EXPECT_TRUE(owner.load_torrent());
        return *dynamic_cast<BitTorrentTask*>(owner.engine());
    }
    template <class Predicate>
    bool pump_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return stack_.pump_until_advancing(clock_, done, limit);
    }
    void advance_seconds(std::uint32_t seconds) {
        clock_.advance(seconds * 1000);
        stack_.tick();
    }

    FakeClock clock_;
    WireStack stack_;
    Core_Wire::InterfaceWireCallbackPeerTemplate<InterfaceBitTorrentProtocol> adaptor_;
    InterfaceBitTorrent bittorrent_;
    TempDir dir_;
    std::uint16_t listen_port_ = 0;
    HandshakeTaskLookup* module_lookup_ = handshake_task_lookup();
    std::vector<std::unique_ptr<RecordingOwner>> owners_;
    std::string a_ = random_content(100000);
    std::string b_ = random_content(70001);
};

TEST_F(TaskPeerPoolExchange, TheModuleGivesEveryTaskAPeerPoolAndTheEmptyTaskDownloadsFromTheSeed) {
    module_lookup_ = handshake_task_lookup();
    ASSERT_NE(module_lookup_, nullptr) << "the module lets incoming handshakes find their task";
    DisguisingLookup lookup(module_lookup_);
    set_handshake_task_lookup(&lookup);

    // The seed's torrent is made over its own save folder: complete data.
    BitTorrentTask& seed = add(make_torrent("seed"), "seed");
    const std::string torrent = make_torrent("source");
    BitTorrentTask& leech = add(torrent, "empty");
    ASSERT_NE(dynamic_cast<TaskPeerPool*>(seed.peer_pool()), nullptr);
    ASSERT_NE(dynamic_cast<TaskPeerPool*>(leech.peer_pool()), nullptr);

    owners_[0]->start();
    ASSERT_TRUE(pump_until([&] { return seed.state() == task_state_run && seed.piece_manage().is_complete(); }));
    EXPECT_EQ(module_lookup_->find_task(seed.info_hash().data()), dynamic_cast<TaskPeerPool*>(seed.peer_pool()));
    owners_[1]->start();
    ASSERT_TRUE(pump_until([&] { return leech.state() == task_state_run; }));
    // Both tasks carry one torrent, and a process keeps one running task per
    // info hash: the seed answers incoming peers as a seed elsewhere would.
    task_map_insert(seed.info_hash(), &seed);
    EXPECT_FALSE(leech.piece_manage().is_complete());

    TaskPeerPoolHandler& pool = *leech.peer_pool();
    pool.peer_put_into_new({Core_Common::ip_from_string("127.0.0.1"), listen_port_, false, peer_source_manual});
    EXPECT_EQ(pool.peer_count(), 1u);
    // The candidate is connected at once, not by the pool's 8-second round:
    // the link comes up while the clock stands still.
    const auto& leech_pool = dynamic_cast<TaskPeerPool*>(leech.peer_pool())->pool();
    ASSERT_TRUE(stack_.pump_until([&] { return leech_pool.connected().size() == 1; }));
    ASSERT_TRUE(pump_until([&] { return leech.piece_manage().is_complete(); }, std::chrono::seconds(30)));

    const fs::path saved = fs::path(dir_.file("empty")) / "content";
    ASSERT_TRUE(pump_until([&] { return read_bytes(saved / "a.bin") == a_ && read_bytes(saved / "b.bin") == b_; }));
    EXPECT_EQ(leech.peer_pool()->run_counters().data_download, 170001u);
    EXPECT_EQ(seed.peer_pool()->run_counters().data_upload, 170001u);

    // Stopping closes every peer: the stopped seed is no longer found.
    owners_[0]->stop();
    ASSERT_TRUE(pump_until([&] { return seed.state() == task_state_stop; }));
    EXPECT_EQ(module_lookup_->find_task(seed.info_hash().data()), nullptr);
    EXPECT_EQ(dynamic_cast<TaskPeerPool*>(seed.peer_pool())->pool().connected().size(), 0u);
}

TEST_F(TaskPeerPoolExchange, StatusCountsAndPeerRowsShowThePeerEachSideIsConnectedTo) {
    module_lookup_ = handshake_task_lookup();
    DisguisingLookup lookup(module_lookup_);
    set_handshake_task_lookup(&lookup);
    BitTorrentTask& seed = add(make_torrent("seed"), "seed");
    BitTorrentTask& leech = add(make_torrent("source"), "empty");
    // The leech wants only the first file: it never completes the torrent,
    // so neither side drops the other once the transfer is over.
    owners_[1]->set_file_priorities({{1, 2, -1}});
    owners_[0]->start();
    ASSERT_TRUE(pump_until([&] { return seed.state() == task_state_run && seed.piece_manage().is_complete(); }));
    owners_[1]->start();
    ASSERT_TRUE(pump_until([&] { return leech.state() == task_state_run; }));
    task_map_insert(seed.info_hash(), &seed);
    task_status_t status;
    owners_[1]->get_task_status(status);
    EXPECT_EQ(0, status.connected_peers);

    leech.peer_pool()->peer_put_into_new(
        {Core_Common::ip_from_string("127.0.0.1"), listen_port_, false, peer_source_manual});
    owners_[1]->get_task_status(status);
    EXPECT_EQ(1, status.known_peers);
    advance_seconds(BitTorrentPeerPool::round_seconds);
    ASSERT_TRUE(pump_until([&] { return read_bytes(fs::path(dir_.file("empty")) / "content" / "a.bin") == a_; },
                           std::chrono::seconds(30)));

    std::vector<peer_info_t> rows;
    task_status_t seed_status;
    owners_[0]->get_task_status(seed_status);
    owners_[1]->get_task_status(status);
    EXPECT_EQ(1, status.connected_peers);
    EXPECT_EQ(1, status.connected_seeds);
    EXPECT_EQ(0, status.connecting_peers);
    EXPECT_EQ(1, seed_status.connected_peers) << "the seed counts the same link";
    EXPECT_EQ(0, seed_status.connected_seeds);

    owners_[1]->get_connected_peers(rows);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("127.0.0.1", Core_Common::ip_to_string(rows[0].ip));
    EXPECT_EQ(listen_port_, rows[0].port);
    EXPECT_FALSE(rows[0].remote_initiated);
    EXPECT_EQ(1000, rows[0].progress_permille);
    EXPECT_GE(rows[0].downloaded, a_.size());
    EXPECT_EQ(40u, rows[0].peer_id.size());
    EXPECT_FALSE(rows[0].client.empty());
    owners_[0]->get_connected_peers(rows);
    ASSERT_EQ(1u, rows.size());
    EXPECT_TRUE(rows[0].remote_initiated);
    EXPECT_LT(rows[0].progress_permille, 1000);
    EXPECT_GE(rows[0].uploaded, a_.size());
    owners_[1]->get_connecting_peers(rows);
    EXPECT_TRUE(rows.empty());

    // Stopped, the leech has no peer left to count.
    owners_[1]->stop();
    ASSERT_TRUE(pump_until([&] { return leech.state() == task_state_stop; }));
    owners_[1]->get_task_status(status);
    EXPECT_EQ(0, status.connected_peers);
    EXPECT_EQ(0, status.connected_seeds);
}

}  // namespace
