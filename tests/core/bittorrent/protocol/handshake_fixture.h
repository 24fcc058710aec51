#pragma once
// Peer connections of our own over real wire links on 127.0.0.1: the network
// core driven on the test thread with the BitTorrent peer adaptor in the
// protocol table, a listening port, a task map with recording tasks and
// peers, and helpers for a hand-driven remote side on a plain socket.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/protocol/bittorrent_protocol_handshake.h"
#include "core/bittorrent/protocol/dhe_info_hash_table.h"
#include "core/bittorrent/protocol/handshake_task_handler.h"
#include "core/bittorrent/protocol/interface_bittorrent_protocol.h"
#include "core/common/byte_values.h"
#include "core/network/interface_socket.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/wire_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv_test {

using Core_Common::bytes_of;

// What our side sends: the peer id the fixture installs, and the reserved
// bytes of a plain peer and of one of the product's family.
inline const std::string own_peer_id(20, 'P');
inline const std::string plain_reserved("\0\0\0\0\0\x10\0\x01", 8);
inline const std::string family_reserved("ex\0\0\0\x10\0\x01", 8);

// A peer object that records what the handshake layer tells it and takes
// every message byte.
struct RecordingPeer : Core_BitTorrent::HandshakePeerHandler {
    std::string info_hash;
    Core_BitTorrent::BitTorrentProtocolHandshake* connection = nullptr;
    bool tcp_connected = false, connect_failed = false, complete = false, closed = false;
    std::string remote_peer_id;
    int encryption_level = -1;
    std::string messages;
    int message_calls = 0;
    bool drop_on_message = false;  // the peer drops the connection while reading a message
    int drained = 0;

    explicit RecordingPeer(std::string hash) : info_hash(std::move(hash)) {}
    const std::uint8_t* task_info_hash() const override {
        return reinterpret_cast<const std::uint8_t*>(info_hash.data());
    }
    void on_tcp_connected() override { tcp_connected = true; }
    void on_connect_failed(const boost::system::error_code&) override { connect_failed = true; }
    void on_handshake_complete(const std::uint8_t* peer_id, std::uint8_t level) override {
        complete = true;
        remote_peer_id = bytes_of(peer_id, 20);
        encryption_level = level;
    }
    std::uint32_t wire_group_id() const override { return 0; }
    // Like the message framing: at most one whole length-prefixed message
    // per call, nothing while it is incomplete.
    std::int32_t on_message_bytes(const char* data, std::uint32_t length) override {
        if (length < 4) return 0;
        const auto* p = reinterpret_cast<const std::uint8_t*>(data);
        const std::uint32_t size = 4 + (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                         std::uint32_t{p[2]} << 8 | p[3]);
        if (length < size) return 0;
        messages.append(data, size);
        ++message_calls;
        if (drop_on_message && connection) connection->close();
        return static_cast<std::int32_t>(size);
    }
    void on_send_drained() override { ++drained; }
    void on_link_closed() override {
        closed = true;
        connection = nullptr;
    }
};

struct RecordingTask : Core_BitTorrent::HandshakeTaskHandler {
    std::string info_hash;
    bool running = true;
    bool accept = true;
    int asked = 0;
    bool last_long_padding = false;
    std::vector<std::unique_ptr<RecordingPeer>> peers;

    explicit RecordingTask(std::string hash) : info_hash(std::move(hash)) {}
    bool is_running() const override { return running; }
    Core_BitTorrent::HandshakePeerHandler* accept_incoming_peer(Core_BitTorrent::BitTorrentProtocolHandshake& c,
                                                                const std::uint8_t*, std::uint32_t, std::uint16_t,
                                                                bool long_padding) override {
        ++asked;
        last_long_padding = long_padding;
        if (!accept) return nullptr;
        peers.push_back(std::make_unique<RecordingPeer>(info_hash));
        peers.back()->connection = &c;
        return peers.back().get();
    }
};

struct TaskMap : Core_BitTorrent::HandshakeTaskLookup {
    std::map<std::string, RecordingTask*> tasks;
    int lookups = 0;
    Core_BitTorrent::HandshakeTaskHandler* find_task(const std::uint8_t* info_hash) override {
        ++lookups;
        const auto it = tasks.find(bytes_of(info_hash, 20));
        return it == tasks.end() ? nullptr : it->second;
    }
};

class HandshakeLinks : public ::testing::Test {
protected:
    HandshakeLinks() : task(std::string(20, '\x11')) {
        Core_BitTorrent::create_global_context();
        std::memset(Core_BitTorrent::global_context()->peer_id, 'P', 20);
        std::memset(Core_BitTorrent::global_context()->alt_peer_id, 'Q', 20);
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_bittorrent_peer, &adaptor_);
        map.tasks[task.info_hash] = &task;
        Core_BitTorrent::set_handshake_task_lookup(&map);
        Core_BitTorrent::dhe_register_info_hash(reinterpret_cast<const std::uint8_t*>(task.info_hash.data()));
        listen_port = unused_port();
        EXPECT_TRUE(Core_Socket::open_tcp_listeners({listen_port}));
    }
    ~HandshakeLinks() override {
        Core_Socket::close_tcp_listeners();
        stack.shutdown();
        Core_BitTorrent::set_handshake_task_lookup(nullptr);
        Core_BitTorrent::dhe_unregister_info_hash(reinterpret_cast<const std::uint8_t*>(task.info_hash.data()));
        Core_BitTorrent::destroy_global_context();
    }

    Core_BitTorrent::bt_options_t& options() { return Core_BitTorrent::global_context()->bt; }

    // Runs body on another thread (a blocking remote side) while the core
    // runs here; false when it did not end in time.
    template <class Body>
    bool run_remote(Body body) {
        std::atomic<bool> done{false};
        std::thread remote([&] {
            body();
            done = true;
        });
        const bool ended = stack.pump_until([&] { return done.load(); }, std::chrono::seconds(15));
        remote.join();
        return ended;
    }
    // An outgoing connection of a peer that lives until the core is shut down.
    RecordingPeer& connect_out(std::uint16_t port, std::uint8_t encryption_level) {
        outgoing.push_back(std::make_unique<RecordingPeer>(task.info_hash));
        RecordingPeer& peer = *outgoing.back();
        peer.connection =
            Core_BitTorrent::BitTorrentProtocolHandshake::connect(&peer, "127.0.0.1", port, encryption_level);
        EXPECT_NE(peer.connection, nullptr);
        return peer;
    }

    // An outgoing connection to our own listener; both ends once both
    // handshakes are through (false when that did not happen in time).
    bool connect_pair(std::uint8_t encryption_level, RecordingPeer*& out, RecordingPeer*& in) {
        const std::size_t base = task.peers.size();
        out = &connect_out(listen_port, encryption_level);
        RecordingPeer* o = out;
        if (!stack.pump_until([&] { return o->complete && task.peers.size() > base && task.peers[base]->complete; }))
            return false;
        in = task.peers[base].get();
        return true;
    }

    // The 68 bytes of a handshake.
    static std::string handshake(const std::string& info_hash, const std::string& peer_id,
                                 const std::string& reserved = plain_reserved) {
        return bytes_of(Core_BitTorrent::BitTorrentProtocolHandshake::protocol_header, 20) + reserved + info_hash +
               peer_id;
    }

    WireStack stack;
    Core_Wire::InterfaceWireCallbackPeerTemplate<Core_BitTorrent::InterfaceBitTorrentProtocol> adaptor_;
    RecordingTask task;
    TaskMap map;
    std::vector<std::unique_ptr<RecordingPeer>> outgoing;
    std::uint16_t listen_port = 0;
};

}  // namespace qv_test
