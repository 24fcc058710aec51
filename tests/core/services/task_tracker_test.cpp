// A real BitTorrent task on a real torrent announces through its tracker
// part, which the tracker client module gives every task: "started" when the
// task starts and "stopped" when it stops, to Debian's opentracker and to a
// scripted tracker on 127.0.0.1, and the announced peers reach the task's
// peer pool.
#include "core/services/task_tracker.h"

#include "core/bittorrent/task/bittorrent_task_impl.h"
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/pieces/piece_cache.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "core/bittorrent/peer/bittorrent_peer.h"
#include "core/bittorrent/peer/bittorrent_peer_pool.h"
#include "core/bittorrent/protocol/interface_bittorrent_protocol.h"
#include "core/bittorrent/task/task_peer_pool.h"
#include "core/common/byte_values.h"
#include "core/common/ip_address.h"
#include "core/common/string_utils.h"
#include "core/common/url_value.h"
#include "core/network/interface_socket.h"
#include "core/network/interface_wire_callback_templates.h"
#include "core/network/wire_protocol_table.h"
#include "core/services/interface_tracker_client.h"
#include "core/services/tracker_client.h"
#include "core/services/tracker_client_list.h"
#include "core/services/tracker_fixed_urls.h"
#include "core/services/tracker_reply_reader.h"
#include "core/services/tracker_settings.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"
#include "tests/core/network/http_client_stack.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/scripted_http_server.h"
#include "tests/core/services/fake_tracker_owner.h"
#include "tests/core/services/open_tracker.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace qv_test;
using Core_BitTorrent::TaskTracker;
using Core_TrackerClient::TrackerClient;

class TaskTrackerTest : public ::testing::Test {
protected:
    TaskTrackerTest() {
        context_ = Core_BitTorrent::create_global_context();
        context_->disk.buffered_io = true;
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_bittorrent_peer, &peer_adaptor_);
        listening_ = Core_Socket::open_tcp_listeners({listen_port_});
        // After the fakes: the module's factory replaces their tracker.
        module_.initialize();
        // No announce leaves this machine.
        Core_TrackerClient::TrackerSettings::instance()->options.group_tracker_enabled = false;
        storage_->start();
        Core_BitTorrent::BitTorrentTaskImpl::install_engine_factory(*storage_, cache_);
    }
    ~TaskTrackerTest() override {
        if (owner_ && owner_->engine() && task().state() != Core_BitTorrent::task_state_stop) {
            owner_->stop();
            stack_.pump_until([&] { return task().state() == Core_BitTorrent::task_state_stop; });
        }
        owner_.reset();
        Core_BitTorrent::BitTorrentTaskWrapper::set_engine_factory({});
        storage_.reset();
        module_.uninitialize();
        Core_BitTorrent::destroy_global_context();
    }

    // A task on a torrent of one 40000-byte file made by mktorrent with the
    // announce URL; true once it is loaded.
    bool make_task(const std::string& announce) {
        const std::string source = dir_.file("content.bin");
        std::ofstream(source, std::ios::binary) << std::string(40000, 'q');
        const std::string torrent = dir_.file("content.torrent");
        const auto made = run_command("mktorrent -l 15 -a " + shell_quote(announce) + " -o " + shell_quote(torrent) +
                                      " " + shell_quote(source) + " 2>&1");
        EXPECT_EQ(0, made.status) << made.output;
        owner_ = std::make_unique<RecordingOwner>();
        owner_->create_task();
        owner_->set_torrent_path(Core_Common::utf8_to_wide(torrent));
        owner_->set_detail_file_path(dir_.wfile("detail.xml"));
        owner_->set_save_path({dir_.wfile("save"), L"content.bin", false});
        return made.status == 0 && owner_->load_torrent();
    }
    Core_BitTorrent::BitTorrentTaskImpl& task() {
        return dynamic_cast<Core_BitTorrent::BitTorrentTaskImpl&>(*owner_->engine());
    }
    TaskTracker* tracker() { return dynamic_cast<TaskTracker*>(task().tracker()); }
    // The task's first tier that is a tracker (the list may open with the
    // "DHT Network" tier).
    TrackerClient& tier() {
        for (TrackerClient* t : tracker()->tracker().tracker_list()->tiers())
            if (t->entries[0].url.rfind("http", 0) == 0) return *t;
        throw std::runtime_error("no tracker tier");
    }
    bool start() {
        owner_->start();
        return stack_.pump_until([&] { return task().state() == Core_BitTorrent::task_state_run; });
    }
    bool stop() {
        owner_->stop();
        return stack_.pump_until([&] { return task().state() == Core_BitTorrent::task_state_stop; });
    }

    // The task's pool connects to the peers a reply names: its links reach
    // the real peer protocol, not the stack's fake one. Declared first, so it
    // outlives the stack that clears the callback table.
    Core_Wire::InterfaceWireCallbackPeerTemplate<Core_BitTorrent::InterfaceBitTorrentProtocol> peer_adaptor_;
    HTTPClientStack stack_;
    TempDir dir_;
    Core_BitTorrent::bt_global_context_t* context_ = nullptr;
    std::uint16_t listen_port_ = unused_port();
    bool listening_ = false;
    TaskPartFakes parts_;
    Core_TrackerClient::InterfaceTrackerClient module_;
    std::unique_ptr<Core_BitTorrent::StorageThread> storage_ = std::make_unique<Core_BitTorrent::StorageThread>();
    Core_BitTorrent::PieceCache cache_{*storage_};
    std::unique_ptr<RecordingOwner> owner_;
};

// The decoded value of a query item of a request line.
std::string query_value(const std::string& line, const std::string& name) {
    const std::size_t at = line.find("&" + name + "=") != std::string::npos ? line.find("&" + name + "=")
                                                                             : line.find("?" + name + "=");
    if (at == std::string::npos) return "";
    const std::size_t begin = at + name.size() + 2;
    const std::size_t end = line.find_first_of("& ", begin);
    return Core_Common::url_decode(line.substr(begin, end - begin), false);
}

bool has_peer(const std::vector<Core_TrackerClient::tracker_peer_t>& peers, std::uint16_t port) {
    return std::any_of(peers.begin(), peers.end(),
                       [&](const auto& p) { return p.port == port && p.ip == htonl(INADDR_LOOPBACK); });
}

// The module's factory gives a task its tracker part only while the module
// is initialised.
TEST_F(TaskTrackerTest, TasksGetTheirTrackerPartFromTheTrackerClientModule) {
    ASSERT_TRUE(make_task("http://127.0.0.1:1/announce"));
    ASSERT_NE(tracker(), nullptr);
    EXPECT_EQ(&tracker()->tracker().task()->event_log(), &task().event_log());
    Core_BitTorrent::tracker_tiers_t tiers;
    task().tracker()->get_tracker_tiers(tiers);
    EXPECT_NE(std::find(tiers.begin(), tiers.end(), std::vector<std::string>{"http://127.0.0.1:1/announce"}),
              tiers.end());
    module_.uninitialize();
    owner_ = std::make_unique<RecordingOwner>();
    owner_->create_task();
    EXPECT_EQ(task().tracker(), nullptr);
    module_.initialize();
}

// opentracker counts the running task, tells another client of it, and
// forgets it once the task has stopped; the other client reaches the
// task's peer pool.
TEST_F(TaskTrackerTest, ARunningTaskIsKnownToOpentrackerUntilItStops) {
    if (::access(opentracker_path, X_OK) != 0) GTEST_SKIP() << "opentracker is not installed (scripts/install_deps.sh)";
    ASSERT_TRUE(listening_);
    ASSERT_TRUE(make_task("http://127.0.0.1:1/announce"));
    OpenTracker opentracker(task().info_hash().to_hex());
    ASSERT_TRUE(opentracker.ready());
    ASSERT_TRUE(task().tracker()->set_trackers_from_text(opentracker.url() + ";", false, false));

    ASSERT_TRUE(start());
    TrackerClient& ours = tier();
    ASSERT_TRUE(stack_.pump_until([&] { return ours.active_in_tracker; }))
        << Core_Common::wide_to_utf8(ours.entries[0].status_text);
    EXPECT_EQ(ours.entries[0].leechers, 1);
    EXPECT_TRUE(task().tracker()->is_active_in_tracker());

    // Another client of the torrent hears of the task at its listening port.
    FakeTrackerOwner other;
    std::copy(task().info_hash().bytes.begin(), task().info_hash().bytes.end(), other.params.info_hash);
    std::fill(std::begin(other.params.peer_id), std::end(other.params.peer_id), 'O');
    other.params.tcp_port = 7002;
    other.params.numwant = 50;
    other.params.left = 1;
    std::unique_ptr<TrackerClient> holder;
    TrackerClient& theirs = make_tier(holder, other, {opentracker.url()});
    theirs.set_event(Core_TrackerClient::tracker_event_started);
    ASSERT_TRUE(stack_.pump_until([&] { return other.list->deliveries.size() == 1; }));
    EXPECT_TRUE(has_peer(other.list->deliveries[0].first, listen_port_));

    // The task's next announce brings the other client into its pool.
    ours.announce();
    ASSERT_TRUE(stack_.pump_until([&] {
        return std::count(parts_.pool->candidates.begin(), parts_.pool->candidates.end(),
                          "127.0.0.1:7002 source 0") == 1;
    }));

    ASSERT_TRUE(stop());
    ASSERT_TRUE(stack_.pump_until([&] { return !ours.active_in_tracker; }))
        << Core_Common::wide_to_utf8(ours.entries[0].status_text);
    EXPECT_FALSE(task().tracker()->is_active_in_tracker());
    theirs.announce();
    ASSERT_TRUE(stack_.pump_until([&] { return other.list->deliveries.size() == 2; }));
    EXPECT_FALSE(has_peer(other.list->deliveries[1].first, listen_port_));
    theirs.set_event(Core_TrackerClient::tracker_event_stopped);
    stack_.pump_until([&] { return !theirs.active_in_tracker; });
}

// A scripted tracker sees "started" at every start and "stopped" at every
// stop, with the task's info hash and listening port, and the peer of its
// answer reaches the task's pool.
TEST_F(TaskTrackerTest, StartAndStopAnnounceToTheTorrentsTracker) {
    ASSERT_TRUE(listening_);
    // One peer, 127.0.0.1:6999, in the compact form.
    const std::string body = "d8:intervali1800e5:peers6:" + std::string("\x7F\x00\x00\x01\x1B\x57", 6) + "e";
    ScriptedHTTPServer scripted([&](int fd, const std::string&) {
        send_all(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return false;
    });
    ASSERT_TRUE(make_task(scripted.url("/announce")));
    const auto request = [&](std::size_t i) {
        const std::string r = scripted.requests()[i];
        return r.substr(0, r.find("\r\n"));
    };
    const auto says = [](const std::string& line, const std::string& part) {
        return line.find(part) != std::string::npos;
    };

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const std::size_t before = scripted.requests().size();
        ASSERT_TRUE(start());
        ASSERT_TRUE(stack_.pump_until([&] { return tier().active_in_tracker; }));
        ASSERT_EQ(scripted.requests().size(), before + 1);
        const std::string started = request(before);
        EXPECT_TRUE(says(started, "event=started")) << started;
        EXPECT_EQ(query_value(started, "info_hash"), task().info_hash().to_bytes()) << started;
        EXPECT_EQ(query_value(started, "port"), std::to_string(listen_port_)) << started;
        EXPECT_TRUE(stack_.pump_until([&] {
            return std::count(parts_.pool->candidates.begin(), parts_.pool->candidates.end(),
                              "127.0.0.1:6999 source 0") == run + 1;
        }));

        ASSERT_TRUE(stop());
        ASSERT_TRUE(stack_.pump_until([&] { return !tier().active_in_tracker; }));
        ASSERT_EQ(scripted.requests().size(), before + 2);
        EXPECT_TRUE(says(request(before + 1), "event=stopped")) << request(before + 1);
    }
}

// A peer a tracker's reply names reaches the task's real peer pool as the
// reply's reader read it: a group tracker's peer is filed there with its
// source and marked for the own family's long padding, any other tracker's
// peer with the plain start the options choose. The peer listens but never
// answers, so the pool's attempt stays in its lists to be looked at.
TEST_F(TaskTrackerTest, AGroupTrackersPeerReachesThePoolMarkedForLongPadding) {
    ASSERT_TRUE(listening_);
    Core_BitTorrent::TaskPeerPool::install_factory(true);
    const Core_TrackerClient::tracker_fixed_urls_t fixed = Core_TrackerClient::tracker_fixed_urls();
    Core_TrackerClient::TrackerSettings& settings = *Core_TrackerClient::TrackerSettings::instance();
    struct restore_t {
        Core_TrackerClient::tracker_fixed_urls_t fixed;
        Core_TrackerClient::TrackerSettings& settings;
        ~restore_t() {
            Core_BitTorrent::TaskPeerPool::install_factory(false);
            Core_TrackerClient::set_tracker_fixed_urls(fixed);
            settings.options.group_tracker_enabled = false;
        }
    } restore{fixed, settings};

    TestListener peer;
    const std::string body = "d8:intervali1800e5:peers6:" + Core_Common::ip_to_bytes(htonl(INADDR_LOOPBACK)) +
                             Core_Common::be16_string(peer.port) + "e";
    ScriptedHTTPServer scripted([&](int fd, const std::string&) {
        send_all(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return false;
    });
    const struct {
        bool group;
        Core_BitTorrent::peer_source_enum source;
        Core_BitTorrent::peer_reach_enum reach;
    } cases[] = {{false, Core_BitTorrent::peer_source_tracker_tcp, Core_BitTorrent::peer_reach_default},
                 {true, Core_BitTorrent::peer_source_tracker_qm, Core_BitTorrent::peer_reach_long_padding}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group ? "group tracker" : "torrent's tracker");
        Core_TrackerClient::tracker_fixed_urls_t urls = fixed;
        if (c.group) urls.group = scripted.url("/announce");
        Core_TrackerClient::set_tracker_fixed_urls(urls);
        settings.options.group_tracker_enabled = c.group;
        ASSERT_TRUE(make_task(c.group ? "http://127.0.0.1:1/announce" : scripted.url("/announce")));
        auto* pool = dynamic_cast<Core_BitTorrent::TaskPeerPool*>(task().peer_pool());
        ASSERT_NE(pool, nullptr);
        ASSERT_TRUE(start());
        // The address as the pool keeps it, in whichever list it is now.
        const auto filed = [&]() -> const Core_BitTorrent::peer_addr_t* {
            const Core_BitTorrent::BitTorrentPeerPool& p = pool->pool();
            for (const auto* list : {&p.connecting(), &p.connected()})
                for (const Core_BitTorrent::BitTorrentPeer* live : *list)
                    if (live->addr().port == peer.port) return &live->addr();
            for (const Core_BitTorrent::new_peer_t& a : p.new_peers())
                if (a.addr.port == peer.port) return &a.addr;
            return nullptr;
        };
        ASSERT_TRUE(stack_.pump_until([&] { return filed() != nullptr; }));
        EXPECT_EQ(filed()->ip, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(static_cast<int>(filed()->source), c.source);
        EXPECT_EQ(static_cast<int>(filed()->flags), c.reach);
        ASSERT_TRUE(stop());
        owner_.reset();
        for (const char* made : {"content.torrent", "detail.xml"}) std::remove(dir_.file(made).c_str());
    }
}

// Trackers may answer with any number of peers, in the compact form or as a
// list of dictionaries, and with any number of alias URLs: a reply of 80,000
// peers is read once, on the reply reader's thread, and only a bounded part
// of it reaches the task's real peer pool and its tier.
TEST_F(TaskTrackerTest, AHugeTrackerReplyIsReadOnceAndOnlyInPart) {
    ASSERT_TRUE(listening_);
    Core_BitTorrent::TaskPeerPool::install_factory(true);
    struct restore_t {
        ~restore_t() { Core_BitTorrent::TaskPeerPool::install_factory(false); }
    } restore;
    constexpr std::uint32_t count = 80000;
    // Loopback addresses on a port nobody listens at: the pool's attempts to
    // connect stay on this machine and fail at once.
    const std::uint16_t closed_port = unused_port();
    const auto address = [](std::uint32_t i) { return htonl(0x7F000000u | (i + 1) << 1); };
    std::string compact;
    std::string listed = "l";
    for (std::uint32_t i = 0; i < count; ++i) {
        compact += Core_Common::ip_to_bytes(address(i)) + Core_Common::be16_string(closed_port);
        const std::string ip = Core_Common::ip_to_string(address(i));
        listed += "d2:ip" + std::to_string(ip.size()) + ":" + ip + "4:porti" + std::to_string(closed_port) + "ee";
    }
    listed += "e";
    std::string aliases;
    for (int i = 0; i < 1000; ++i) {
        const std::string url = "http://127.0.0.1:1/alias" + std::to_string(i);
        aliases += std::to_string(url.size()) + ":" + url;
    }
    struct case_t {
        const char* form;
        std::string peers;
    };
    for (const case_t& c : {case_t{"compact", std::to_string(compact.size()) + ":" + compact}, case_t{"listed", listed}}) {
        SCOPED_TRACE(c.form);
        const std::string body =
            "d8:intervali1800e5:peers" + c.peers + "17:tracker_alias_urll" + aliases + "ee";
        ScriptedHTTPServer scripted([&](int fd, const std::string&) {
            send_all(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            return false;
        });
        ASSERT_TRUE(make_task(scripted.url("/announce")));
        auto* pool = dynamic_cast<Core_BitTorrent::TaskPeerPool*>(task().peer_pool());
        ASSERT_NE(pool, nullptr);
        Core_TrackerClient::TrackerReplyReader* reader = Core_TrackerClient::TrackerReplyReader::instance();
        ASSERT_NE(reader, nullptr);
        const std::uint64_t read_before = reader->bodies_read();
        ASSERT_TRUE(start());
        ASSERT_TRUE(stack_.pump_until([&] { return pool->pool().peer_count() != 0; }, std::chrono::seconds(60)));
        EXPECT_EQ(reader->bodies_read(), read_before + 1);
        EXPECT_EQ(pool->pool().peer_count(), Core_TrackerClient::tracker_reply_peers_max);
        EXPECT_LE(pool->pool().new_peers().size(), Core_BitTorrent::PeerPoolBase::candidates_max);
        EXPECT_LE(tier().entries.size(), Core_TrackerClient::tracker_tier_alias_limit);
        EXPECT_GT(tier().entries.size(), 1u);
        ASSERT_TRUE(stop());
        owner_.reset();
        for (const char* made : {"content.torrent", "detail.xml"}) std::remove(dir_.file(made).c_str());
    }
}

}  // namespace
