#pragma once
// Peer pools of test tasks over real wire links on 127.0.0.1: the network
// core on the test thread (WireStack) with the peer protocol in the wire
// layer's table, a listening port, a running storage thread, and tasks whose
// piece managers lay their torrent out in a temporary folder. A scripted
// remote peer on a plain socket plays the other side of protocol edge cases.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/base/task_event_log.h"
#include "core/bittorrent/peer/bittorrent_peer.h"
#include "core/bittorrent/peer/bittorrent_peer_pool.h"
#include "core/bittorrent/peer/peer_task_handler.h"
#include "core/bittorrent/pieces/piece_cache.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/pieces/piece_manage_callback.h"
#include "core/bittorrent/protocol/bittorrent_protocol_handshake.h"
#include "core/bittorrent/protocol/dhe_info_hash_table.h"
#include "core/bittorrent/protocol/handshake_task_handler.h"
#include "core/bittorrent/protocol/interface_bittorrent_protocol.h"
#include "core/bittorrent/protocol/peer_wire_messages.h"
#include "core/bittorrent/storage/storage_callback.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "core/common/byte_values.h"
#include "core/common/ip_address.h"
#include "core/common/string_utils.h"
#include "core/network/interface_socket.h"
#include "core/network/socket_peer.h"
#include "tests/core/bittorrent/hashed_torrent.h"
#include "tests/core/bittorrent/protocol/peer_message_fakes.h"
#include "tests/core/bittorrent/torrent_builder.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/wire_stack.h"
#include "tests/support/fake_clock.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv_test {

using namespace Core_BitTorrent;

inline std::uint32_t loopback_ip() { return Core_Common::ip_from_string("127.0.0.1"); }

// Both ends of a test share the process's peer id; the accepting pool sees
// the remote one as another client's.
class TestPeerPool : public BitTorrentPeerPool {
public:
    using BitTorrentPeerPool::BitTorrentPeerPool;
    bool disguise_peer_id = false;
    bool accept_incoming(const std::uint8_t* peer_id, std::uint32_t ip, std::uint16_t port) override {
        std::uint8_t id[20];
        std::memcpy(id, peer_id, 20);
        if (disguise_peer_id) id[19] ^= 0x5a;
        return BitTorrentPeerPool::accept_incoming(id, ip, port);
    }
};

// A task as the peer side sees it, with a real piece manager.
struct PeerTestTask : PeerTaskHandler, StorageCallback, PieceManageCallback, HandshakeTaskHandler {
    Core_Common::sha1_hash_t hash;
    std::string info;
    std::uint64_t total = 0;
    bool running = true, fetching = false, is_private_task = false, pex = true, anonymous = false,
         restricted = false, super_seeding = false, over_limit = false, below_resume = true;
    std::int64_t elapsed = 0;
    std::unique_ptr<PieceManage> manage;
    std::unique_ptr<TestPeerPool> pool;
    std::vector<std::wstring> debug_lines;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> p2sp_cancels;
    std::vector<std::string> metadata_received;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> torrent_requests;
    std::vector<std::int32_t> failed_pieces;
    std::uint32_t counted_pieces = 0;
    bool encrypted_flag = false;
    TaskEventLog log;

    PeerTestTask() { pool = std::make_unique<TestPeerPool>(*this); }
    ~PeerTestTask() override {
        pool.reset();
        if (manage && manage->prepare_count() > 0) manage->stop();
    }

    // --- PeerTaskHandler ---
    const Core_Common::sha1_hash_t& info_hash() const override { return hash; }
    bool is_running() const override { return running; }
    PieceManage* piece_manage() override { return manage.get(); }
    bool is_fetching_metadata() const override { return fetching; }
    const std::string& metadata() const override { return info; }
    std::uint64_t total_size() const override { return total; }
    bool is_private() const override { return is_private_task; }
    bool peer_exchange_enabled() const override { return pex; }
    bool is_anonymous() const override { return anonymous; }
    bool is_restricted() const override { return restricted; }
    bool is_super_seeding() const override { return super_seeding; }
    bool cache_over_limit() const override { return over_limit; }
    bool cache_below_resume() const override { return below_resume; }
    std::int64_t elapsed_seconds() const override { return elapsed; }
    void debug_info(const std::wstring& text) override { debug_lines.push_back(text); }
    void on_metadata_received(const std::string& bytes) override { metadata_received.push_back(bytes); }
    void request_torrent_from_peer(std::uint32_t ip, std::uint16_t port) override {
        torrent_requests.emplace_back(ip, port);
    }
    void cancel_slice_at_p2sp_sources(std::uint64_t offset, std::uint32_t length) override {
        p2sp_cancels.emplace_back(offset, length);
    }

    // --- StorageCallback ---
    const bool* file_encrypted_flag() const override { return &encrypted_flag; }
    bool simple_file_name() const override { return false; }
    TaskEventLog& event_log() override { return log; }
    void on_file_info_changed() override {}
    void on_writes_done() override {
        if (manage) manage->take_performed_writes();
    }
    void on_block_read(std::int32_t piece, std::uint32_t begin, std::uint32_t length,
                       const boost::shared_ptr<Core_Common::vector_buffer>& data) override {
        if (pool) pool->on_block_read(static_cast<std::uint32_t>(piece), begin, length, data);
    }

    // --- PieceManageCallback ---
    void on_me_have_piece(std::int32_t piece, bool fully_selected) override {
        ++counted_pieces;
        if (pool) pool->announce_have(piece, fully_selected);
    }
    // As the task does: the piece goes to the idle peers that have it.
    void on_piece_failed(std::int32_t piece) override {
        failed_pieces.push_back(piece);
        if (pool && piece >= 0) pool->request_piece_from_idle_peers(static_cast<std::uint32_t>(piece));
    }
    // As the task does: the pool finds the sender among its peers.
    void on_sender_blamed(std::int32_t piece, std::uint32_t serial) override {
        if (pool && piece >= 0) pool->blame_sender(static_cast<std::uint32_t>(piece), serial);
    }
    void on_piece_verdict(std::int32_t, const Core_BitTorrent::piece_verdict_t& verdict) override {
        if (pool) pool->on_piece_verdict(verdict);
    }
    void on_data_discarded(std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) override {}
    void on_task_event(int) override {}
    void on_progress_changed() override {}
    void on_file_error(const Core_BitTorrent::disk_fault_t&) override {}
    void on_file_event(const std::vector<std::int32_t>&) override {}
    void on_hash_check_finished() override {}

    // --- HandshakeTaskHandler ---
    HandshakePeerHandler* accept_incoming_peer(BitTorrentProtocolHandshake& connection, const std::uint8_t* peer_id,
                                               std::uint32_t ip, std::uint16_t port, bool long_padding) override {
        return pool->create_incoming_peer(connection, peer_id, ip, port, long_padding);
    }

    // Lays the torrent out under folder and prepares the piece manager;
    // seed: every piece present (the files are written first).
    void load(const std::vector<torrent_content_t>& files, std::uint32_t piece_length, const std::string& folder,
              bool seed, StorageThread& thread, PieceCacheHandler& cache) {
        const std::string torrent = hashed_torrent(files, piece_length);
        const Core_Common::bencode_tree_t tree = decode(torrent);
        std::string hash_bytes;
        ASSERT_TRUE(tree.get_string("__InfoHash__", hash_bytes));
        hash.assign(reinterpret_cast<const std::uint8_t*>(hash_bytes.data()));
        info = info_dictionary(torrent);
        total = 0;
        for (const auto& f : files) total += f.bytes.size();
        manage = std::make_unique<PieceManage>(this, this, thread, cache);
        ASSERT_TRUE(manage->load_torrent_pieces(tree, true));
        manage->storage().set_save_path(Core_Common::utf8_to_wide(folder));
        if (seed) {
            manage->mark_all_present();
            for (std::size_t i = 0; i < files.size(); ++i) {
                const std::filesystem::path path(Core_Common::wide_to_utf8(manage->get_file(i)->full_path()));
                std::filesystem::create_directories(path.parent_path());
                write_bytes(path.string(), files[i].bytes);
            }
        }
        ASSERT_TRUE(manage->prepare(false));
    }

    // The "info" value of a bencoded torrent.
    static std::string info_dictionary(const std::string& torrent) {
        const std::size_t at = torrent.find("4:infod");
        return at == std::string::npos ? std::string() : torrent.substr(at + 6, torrent.size() - at - 6 - 1);
    }
};

// The remote side of a connection, driven by hand from the test thread
// while the core is pumped.
class ScriptedRemote {
public:
    ScriptedRemote(std::function<void()> tick, const Core_Common::sha1_hash_t& hash)
        : tick_(std::move(tick)), hash_(hash.to_bytes()) {
        std::memset(peer_id_, 'R', 20);
        std::memcpy(peer_id_, "-RM0001-", 8);
    }

    std::uint16_t port() const { return listener_.port; }
    std::string peer_id() const { return std::string(reinterpret_cast<const char*>(peer_id_), 20); }
    void set_peer_id(const std::string& id) { std::memcpy(peer_id_, id.data(), 20); }

    // Waits for our pool's connection and exchanges handshakes; reserved:
    // the remote's reserved bytes.
    bool accept(std::string reserved = std::string("\0\0\0\0\0\x10\0\0", 8)) {
        fd_.reset(-1);
        buffer_.clear();
        closed_ = false;
        int fd = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
            tick_();
            pollfd p{listener_.fd.fd, POLLIN, 0};
            if (::poll(&p, 1, 1) == 1) fd = ::accept(listener_.fd.fd, nullptr, nullptr);
        }
        if (fd < 0) return false;
        fd_.reset(fd);
        const std::string ours = read_exact(68);
        if (ours.size() != 68 || ours.substr(28, 20) != hash_) return false;
        send(std::string(reinterpret_cast<const char*>(BitTorrentProtocolHandshake::protocol_header), 20) + reserved +
             hash_ + peer_id());
        return true;
    }
    // Connects to our listener as an incoming peer.
    bool connect_to(std::uint16_t port, std::string reserved = std::string("\0\0\0\0\0\x10\0\0", 8)) {
        fd_.reset(::socket(AF_INET, SOCK_STREAM, 0));
        buffer_.clear();
        closed_ = false;
        sockaddr_in a = loopback(port);
        if (::connect(fd_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        send(std::string(reinterpret_cast<const char*>(BitTorrentProtocolHandshake::protocol_header), 20) + reserved +
             hash_ + peer_id());
        const std::string theirs = read_exact(68);
        return theirs.size() == 68 && theirs.substr(28, 20) == hash_;
    }

    void send(const std::string& bytes) { ::send(fd_.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void send_message(std::uint8_t id, const std::string& payload = {}) { send(peer_message(id, payload)); }
    void send_block_message(std::uint8_t id, std::uint32_t index, std::uint32_t begin, std::uint32_t length) {
        send_message(id, Core_Common::be32_string(index) + Core_Common::be32_string(begin) +
                             Core_Common::be32_string(length));
    }

    // The next whole message (length prefix included; a keep-alive is
    // skipped), pumping the core meanwhile; nullopt after the time limit or
    // when the connection closed.
    std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (buffer_.size() >= 4) {
                const std::uint32_t size = Core_Common::read_be32(reinterpret_cast<const std::uint8_t*>(buffer_.data()));
                if (buffer_.size() < 4 + size) break;
                std::string message = buffer_.substr(0, 4 + size);
                buffer_.erase(0, 4 + size);
                if (size != 0) return message;
            }
            if (closed_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            pull();
        }
    }
    // The next message with that id, skipping others.
    std::optional<std::string> next_of(std::uint8_t id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now()));
            if (!m) return std::nullopt;
            if ((*m)[4] == static_cast<char>(id)) return m;
        }
        return std::nullopt;
    }
    // Every message that arrives within the time, in order.
    std::vector<std::string> drain(std::chrono::milliseconds time) {
        std::vector<std::string> out;
        const auto deadline = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now()));
            if (!m) break;
            out.push_back(*m);
        }
        return out;
    }
    // The connection was closed by our side within the time.
    bool closed_by_us(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!closed_ && std::chrono::steady_clock::now() < deadline) pull();
        return closed_;
    }
    bool is_closed() const { return closed_; }
    void close() { fd_.reset(-1); }

private:
    void pull() {
        tick_();
        pollfd p{fd_.fd, POLLIN, 0};
        if (::poll(&p, 1, 1) != 1) return;
        char chunk[65536];
        const ssize_t n = ::recv(fd_.fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string read_exact(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (buffer_.size() < n && !closed_ && std::chrono::steady_clock::now() < deadline) pull();
        if (buffer_.size() < n) return {};
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }

    std::function<void()> tick_;
    std::string hash_;
    std::uint8_t peer_id_[20];
    TestListener listener_;
    fd_guard fd_;
    std::string buffer_;
    bool closed_ = false;
};

// A message's id and its 32-bit fields.
inline std::uint8_t message_id(const std::string& m) { return static_cast<std::uint8_t>(m[4]); }
inline std::uint32_t message_field(const std::string& m, std::size_t n) {
    return Core_Common::read_be32(reinterpret_cast<const std::uint8_t*>(m.data()) + 5 + 4 * n);
}

class PeerLinks : public ::testing::Test, public HandshakeTaskLookup {
protected:
    PeerLinks() {
        // Quiet links are not the point: the sockets' idle time-out stays off.
        Core_Socket::set_default_idle_timeout(0);
        context_ = create_global_context();
        context_->disk.buffered_io = true;
        std::memset(context_->peer_id, 'P', 20);
        std::memset(context_->alt_peer_id, 'Q', 20);
        // The tests' own peers are not of the client family.
        context_->bt.use_alt_peer_id = true;
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_bittorrent_peer, &adaptor_);
        set_handshake_task_lookup(this);
        listen_port = unused_port();
        Core_Socket::set_configured_listen_port(listen_port);
        EXPECT_TRUE(Core_Socket::open_tcp_listeners({listen_port}));
        storage_->start();
    }
    ~PeerLinks() override {
        tasks_.clear();
        Core_Socket::close_tcp_listeners();
        stack.shutdown();
        cache_.reset();
        storage_.reset();
        set_handshake_task_lookup(nullptr);
        destroy_global_context();
        Core_Socket::set_configured_listen_port(0);
        Core_Socket::set_default_idle_timeout(60);
    }

    HandshakeTaskHandler* find_task(const std::uint8_t* info_hash) override {
        for (PeerTestTask* t : listed_) {
            if (std::memcmp(t->hash.bytes.data(), info_hash, 20) == 0) return t;
        }
        return nullptr;
    }

    bt_options_t& options() { return context_->bt; }

    // A task over files of these sizes (random content, shared by every task
    // made with the same content), seed or empty; listed: found by incoming
    // handshakes.
    PeerTestTask& make_task(const std::vector<torrent_content_t>& files, std::uint32_t piece_length, bool seed,
                            bool listed) {
        tasks_.push_back(std::make_unique<PeerTestTask>());
        PeerTestTask& task = *tasks_.back();
        task.load(files, piece_length, dir_.path() + "/task" + std::to_string(tasks_.size()), seed, *storage_, *cache_);
        if (listed) listed_.push_back(&task);
        return task;
    }
    // One core tick; the fake clock moves on a little with each.
    void tick() {
        clock_.advance(2);
        stack.tick();
    }
    // Ticks until done() or the (real) time limit.
    template <class Predicate>
    bool pump_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return stack.pump_until_advancing(clock_, done, limit);
    }
    void pump_for(std::chrono::milliseconds time) { pump_until([] { return false; }, time); }
    // Lets the clock jump ahead and the timers that fall due run.
    void advance_seconds(std::uint32_t seconds) {
        clock_.advance(seconds * 1000);
        tick();
    }
    ScriptedRemote remote(const PeerTestTask& task) { return ScriptedRemote([this] { tick(); }, task.hash); }
    // Our pool connects out to a scripted remote that offers peer exchange
    // (its id 3) and is interested; false when that fails.
    bool connect_pex_remote(PeerTestTask& task, ScriptedRemote& r) {
        if (connect_to(task, r) == nullptr || !r.accept()) return false;
        r.send(peer_message(Core_BitTorrent::msg_extended, std::string(1, '\0') + "d1:md6:ut_pexi3eee"));
        // Taken in order: once the interest is seen, so is the handshake.
        r.send(peer_message(Core_BitTorrent::msg_interested, ""));
        return pump_until([&] {
            return !task.pool->connected().empty() && task.pool->connected()[0]->peer_interested();
        });
    }
    // Our pool connects out to the remote.
    BitTorrentPeer* connect_to(PeerTestTask& task, ScriptedRemote& remote) {
        task.pool->peer_put_into_new(loopback_ip(), remote.port(), peer_source_manual, -1, 0);
        BitTorrentPeer* peer = task.pool->peer_connect(loopback_ip(), remote.port(), peer_source_manual, -1, 0);
        if (!peer->connect()) return nullptr;
        return peer;
    }
    // Our pool connects out to the remote (with those reserved bytes),
    // which sends its extended handshake (a body given), its bit field and
    // unchoke; null on failure.
    BitTorrentPeer* unchoked_by(PeerTestTask& task, ScriptedRemote& remote, const std::string& bitfield,
                                const std::string& extended_handshake = {},
                                const std::string& reserved = std::string("\0\0\0\0\0\x10\0\0", 8)) {
        BitTorrentPeer* peer = connect_to(task, remote);
        if (peer == nullptr || !remote.accept(reserved)) return nullptr;
        if (!extended_handshake.empty())
            remote.send(peer_message(Core_BitTorrent::msg_extended, std::string(1, '\0') + extended_handshake));
        remote.send(peer_message(Core_BitTorrent::msg_bitfield, bitfield));
        remote.send(peer_message(Core_BitTorrent::msg_unchoke, ""));
        return peer;
    }
    // The connected peer of the task, once there is one.
    BitTorrentPeer* wait_connected(PeerTestTask& task) {
        pump_until([&] { return !task.pool->connected().empty(); });
        return task.pool->connected().empty() ? nullptr : task.pool->connected().front();
    }

    FakeClock clock_;
    WireStack stack;
    Core_Wire::InterfaceWireCallbackPeerTemplate<InterfaceBitTorrentProtocol> adaptor_;
    bt_global_context_t* context_ = nullptr;
    std::uint16_t listen_port = 0;
    TempDir dir_;
    std::unique_ptr<StorageThread> storage_ = std::make_unique<StorageThread>();
    // The real cache: a completed piece is verified as its last block is
    // stored, so a bad piece is blamed on the peer that sent it.
    std::unique_ptr<PieceCache> cache_ = std::make_unique<PieceCache>(*storage_);
    std::vector<std::unique_ptr<PeerTestTask>> tasks_;
    std::vector<PeerTestTask*> listed_;
};

}  // namespace qv_test
