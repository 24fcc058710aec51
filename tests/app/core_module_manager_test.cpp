#include "app/core_module_manager.h"
#include "core/bittorrent/base/task_event_log.h"

#include "app/app_log.h"

#include "core/bittorrent/interface_bittorrent.h"
#include "core/bittorrent/protocol/interface_bittorrent_protocol.h"
#include "core/bittorrent/storage/interface_cached_file.h"
#include "core/bittorrent/sources/p2sp_udp_client_manage.h"
#include "core/common/byte_values.h"
#include "core/common/core_globals.h"
#include "core/common/core_host.h"
#include "core/common/crypto.h"
#include "core/common/interface_client_status.h"
#include "core/common/interface_log.h"
#include "core/common/interface_message.h"
#include "core/common/interface_test.h"
#include "core/common/interface_timer.h"
#include "core/common/message_queue.h"
#include "core/common/message_sender.h"
#include "core/common/timer_queue.h"
#include "core/network/interface_http_client_protocol.h"
#include "core/network/interface_http_client_simple.h"
#include "core/network/interface_http_server.h"
#include "core/network/interface_qmip_client.h"
#include "core/network/interface_qmip_client_handler.h"
#include "core/network/interface_soap_client.h"
#include "core/network/interface_soap_server.h"
#include "core/network/interface_socket.h"
#include "core/network/interface_upnp.h"
#include "core/network/interface_wire.h"
#include "core/network/interface_wire_callback_templates.h"
#include "core/network/socket_peer.h"
#include "core/network/udp_send_thread.h"
#include "core/network/wire_counters.h"
#include "core/network/wire_protocol_table.h"
#include "core/taskmanage/remote_access_http.h"
#include "core/services/interface_p2sp_client.h"
#include "core/services/interface_tracker_client.h"
#include "core/services/tracker_client_udp.h"
#include "core/taskmanage/interface_multi_download.h"
#include "core/taskmanage/interface_remote_access.h"
#include "core/taskmanage/interface_task_manage.h"
#include "tests/core/network/scripted_http_server.h"
#include "tests/core/network/udp_stack.h"
#include "tests/core/network/wire_test_protocol.h"
#include "tests/core/services/fake_tracker_owner.h"
#include "tests/support/event_pump.h"
#include "tests/support/fake_clock.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

using Core_Common::InterfaceModule;

// The qualified name of the object's dynamic class.
std::string class_name(const InterfaceModule& module) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(module).name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name ? name : "";
    std::free(name);
    return text;
}

// The instance pointer of every module class, in creation order.
std::vector<InterfaceModule*> module_instances() {
    using namespace Core_Common;
    return {
        InterfaceLog::instance(),
        InterfaceMessage::instance(),
        InterfaceTimer::instance(),
        InterfaceClientStatus::instance(),
        InterfaceTest::instance(),
        Crypto::instance(),
        Core_Socket::InterfaceSocket::instance(),
        Core_Wire::InterfaceWire::instance(),
        Core_BitTorrent::InterfaceBitTorrent::instance(),
        Core_BitTorrent::InterfaceBitTorrentProtocol::instance(),
        Core_TrackerClient::InterfaceTrackerClient::instance(),
        Core_P2SPClient::InterfaceP2SPClient::instance(),
        Core_SOAPClient::InterfaceSOAPClient::instance(),
        Core_QMIPClient::InterfaceQMIPClient::instance(),
        Core_SOAPServer::InterfaceSOAPServer::instance(),
        Core_MultiDownload::InterfaceMultiDownload::instance(),
        Core_HTTPClient::InterfaceHTTPClientProtocol::instance(),
        Core_CachedFile::InterfaceCachedFile::instance(),
        Core_HTTPServer::InterfaceHTTPServer::instance(),
        Core_TaskManage::InterfaceTaskManage::instance(),
        Core_RemoteAccess::InterfaceRemoteAccess::instance(),
        Core_UPNP::InterfaceUPNP::instance(),
    };
}

TEST(CoreModuleManagerTest, CreatesNamesAndStartsTheModulesInOrder) {
    auto manager = std::make_unique<CoreModuleManager>(false);
    const auto& modules = manager->host().modules();
    ASSERT_EQ(modules.size(), Core_Common::core_module_order.size());
    for (std::size_t i = 0; i < modules.size(); ++i) {
        EXPECT_EQ(modules[i]->name(), Core_Common::core_module_order[i]);
        // The name is the qualified name of the object's own class.
        EXPECT_EQ(class_name(*modules[i]), modules[i]->name());
        EXPECT_EQ(modules[i]->state(), InterfaceModule::state_running) << modules[i]->name();
    }
    // Each module is also its class's one instance.
    EXPECT_EQ(module_instances(), modules);
    ASSERT_NE(Core_MultiDownload::InterfaceMultiDownload::instance(), nullptr);
    const Core_MultiDownload::multi_download_settings_t* settings =
        Core_MultiDownload::InterfaceMultiDownload::instance()->settings();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->value1, 5);
    EXPECT_EQ(settings->value2, 10);
    EXPECT_EQ(Core_Common::MessageQueue::wake_callback(), manager.get());
    EXPECT_TRUE(manager->timer().IsRunning());
    EXPECT_GE(manager->timer().GetInterval(), CoreModuleManager::tick_period_ms);
    EXPECT_LE(manager->timer().GetInterval(), CoreModuleManager::idle_tick_period_ms);
    EXPECT_TRUE(Core_Common::core_debug_enabled);
    EXPECT_EQ(Core_Common::core_globals.client_version, L"1.9");
    EXPECT_EQ(Core_Common::core_globals.language, L"en_US");

    manager.reset();
    // Every instance pointer is cleared and the wake-up removed, so a second
    // host in the same process starts from nothing.
    EXPECT_EQ(module_instances(), std::vector<InterfaceModule*>(22, nullptr));
    EXPECT_EQ(Core_Common::MessageQueue::wake_callback(), nullptr);
    EXPECT_EQ(Core_Common::MessageQueue::current(), nullptr);

    CoreModuleManager second(false);
    EXPECT_EQ(second.host().modules().size(), 22u);
    EXPECT_EQ(second.host().modules().back()->state(), InterfaceModule::state_running);
}

// A module that records the lifecycle calls of all modules of its table.
struct recorder_t {
    std::vector<std::string> calls;
};

class RecordingModule : public InterfaceModule {
public:
    RecordingModule(recorder_t& log, std::string tag) : log_(log), tag_(std::move(tag)) {}
    ~RecordingModule() override { log_.calls.push_back("delete " + tag_); }
    void initialize() override { log_.calls.push_back("init " + tag_); }
    void start() override { log_.calls.push_back("start " + tag_); }
    void prepare_stop() override { log_.calls.push_back("prepare " + tag_); }
    void stop() override { log_.calls.push_back("stop " + tag_); }
    void uninitialize() override { log_.calls.push_back("uninit " + tag_); }

private:
    recorder_t& log_;
    std::string tag_;
};

TEST(CoreModuleManagerTest, ShutsDownInTheFixedOrder) {
    recorder_t log;
    auto table = [&log](Core_Common::CoreHost& host) {
        host.register_module<Core_Common::InterfaceMessage>("Core_Common::InterfaceMessage");
        host.register_module<Core_Common::InterfaceTimer>("Core_Common::InterfaceTimer");
        for (const char* name : {"A", "Core_Socket::InterfaceSocket", "Core_Wire::InterfaceWire", "B",
                                 "Core_TaskManage::InterfaceTaskManage"})
            host.register_module(name, [&log, name] { return new RecordingModule(log, name); });
    };
    {
        CoreModuleManager manager(false, table);
        const std::vector<std::string> started = {
            "init A", "init Core_Socket::InterfaceSocket", "init Core_Wire::InterfaceWire", "init B",
            "init Core_TaskManage::InterfaceTaskManage",
            "start A", "start Core_Socket::InterfaceSocket", "start Core_Wire::InterfaceWire", "start B",
            "start Core_TaskManage::InterfaceTaskManage",
        };
        EXPECT_EQ(log.calls, started);
        log.calls.clear();
    }
    const std::vector<std::string> expected = {
        "prepare A", "prepare Core_Socket::InterfaceSocket", "prepare Core_Wire::InterfaceWire", "prepare B",
        "prepare Core_TaskManage::InterfaceTaskManage",
        "stop Core_TaskManage::InterfaceTaskManage", "stop Core_Socket::InterfaceSocket",
        "stop Core_Wire::InterfaceWire", "stop A", "stop B",
        "uninit Core_TaskManage::InterfaceTaskManage", "uninit B", "uninit Core_Wire::InterfaceWire",
        "uninit Core_Socket::InterfaceSocket", "uninit A",
        "delete A", "delete Core_Socket::InterfaceSocket", "delete Core_Wire::InterfaceWire", "delete B",
        "delete Core_TaskManage::InterfaceTaskManage",
    };
    EXPECT_EQ(log.calls, expected);
}

TEST(CoreModuleManagerTest, LowerLayerSettingsAreMadeBeforeAnyModuleInitialises) {
    // A module that reads the settings while it initialises: the peer
    // sockets' idle time-out and the UDP send pacing.
    class ReadingModule : public InterfaceModule {
    public:
        ReadingModule(std::uint32_t& idle, std::uint32_t& pacing) : idle_(idle), pacing_(pacing) {}
        void initialize() override {
            idle_ = Core_Socket::default_idle_timeout();
            pacing_ = Core_Socket::udp_send_interval();
        }
        void start() override {}
        void stop() override {}
        void uninitialize() override {}

    private:
        std::uint32_t& idle_;
        std::uint32_t& pacing_;
    };
    std::uint32_t idle = 0;
    std::uint32_t pacing = 0;
    Core_Socket::set_default_idle_timeout(5);
    Core_Socket::set_udp_send_interval(0);
    {
        CoreModuleManager manager(false, [&](Core_Common::CoreHost& host) {
            host.register_module("Core_Common::InterfaceTest", [&] { return new ReadingModule(idle, pacing); });
        });
        EXPECT_EQ(idle, 60u);
        EXPECT_EQ(pacing, 10u);
    }
    EXPECT_EQ(Core_Socket::default_idle_timeout(), 60u);
}

// The program's own modules carry a connection from the wire layer through
// the socket thread to its own listener and back.
TEST(CoreModuleManagerTest, TheSocketAndWireLayersAreJoined) {
    auto manager = std::make_unique<CoreModuleManager>(false);
    ASSERT_NE(Core_Socket::socket_callback(), nullptr);
    ASSERT_NE(Core_Wire::socket_func(), nullptr);
    Core_Wire::InterfaceWireCallbackPeerTemplate<qv_test::FakeWireModule<20>> peer;
    Core_Wire::set_wire_callback(Core_Wire::wire_protocol_bittorrent_peer, &peer);

    // A port nobody uses, for the program's listener.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    const std::uint16_t port = ntohs(address.sin_port);
    ASSERT_TRUE(Core_Socket::open_tcp_listeners({port}));

    {
        qv_test::FakeWireConnection client;
        EXPECT_FALSE(Core_Wire::wire_stopped.load());
        client.connect(Core_Wire::wire_protocol_bittorrent_peer, "127.0.0.1", port);
        Core_Wire::wire_connection_count_t counts;
        EXPECT_TRUE(qv_test::pump_until(
            [&] {
                Core_Wire::get_connection_counts(counts);
                return client.log->has("connected") && counts.connected_incoming == 1;
            },
            10000));
        EXPECT_EQ(counts.connected, 2u);  // both ends are the program's
    }
    qv_test::FakeWireModule<20>::reset();
    manager.reset();
    EXPECT_EQ(Core_Socket::socket_callback(), nullptr);
    EXPECT_EQ(Core_Wire::socket_func(), nullptr);
    EXPECT_TRUE(Core_Wire::wire_stopped.load());
}

// The HTTP client's adaptor stands in the wire layer's protocol table: a
// one-shot fetch through the program's own modules reaches a server.
TEST(CoreModuleManagerTest, TheHttpClientServesItsWireSlot) {
    qv_test::ScriptedHTTPServer server([](int fd, const std::string&) {
        qv_test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        return false;
    });
    struct Fetch : Core_HTTPClient::InterfaceHTTPClientSimple {
        std::vector<Core_HTTPClient::http_result_t> results;
        void httpclient_visit_finished(Core_HTTPClient::http_result_t result) override {
            results.push_back(std::move(result));
        }
    };
    auto manager = std::make_unique<CoreModuleManager>(false);
    {
        Fetch fetch;
        ASSERT_TRUE(fetch.visit_url(server.url("/")));
        ASSERT_TRUE(qv_test::pump_until([&] { return !fetch.results.empty(); }, 10000));
        EXPECT_FALSE(fetch.results[0].error);
        ASSERT_TRUE(fetch.results[0].body.data);
        EXPECT_EQ(*fetch.results[0].body.data, "hello");
    }
    manager.reset();
    EXPECT_EQ(Core_Wire::wire_callback(Core_Wire::wire_protocol_http_client), nullptr);
}

// Every protocol the core serves has its entry in the wire layer's table
// while the host lives, and none is left pointing at it afterwards.
TEST(CoreModuleManagerTest, TheProtocolTableIsFilledAndReleased) {
    using namespace Core_Wire;
    const wire_protocol_enum served[] = {wire_protocol_bittorrent_peer, wire_protocol_soap_client,
                                         wire_protocol_soap_server,     wire_protocol_http_client,
                                         wire_protocol_ftp_control,     wire_protocol_ftp_data,
                                         wire_protocol_http_server};
    auto manager = std::make_unique<CoreModuleManager>(false);
    std::set<InterfaceWireCallback*> adaptors;
    for (const wire_protocol_enum protocol : served) {
        EXPECT_NE(wire_callback(protocol), nullptr) << int(protocol);
        adaptors.insert(wire_callback(protocol));
    }
    EXPECT_EQ(adaptors.size(), std::size(served));
    manager.reset();
    for (const wire_protocol_enum protocol : served) EXPECT_EQ(wire_callback(protocol), nullptr) << int(protocol);
}

// The tracker client is a receiver of the UDP socket: a UDP announce through
// the program's own modules gets the tracker's connect reply.
TEST(CoreModuleManagerTest, TheTrackerClientReceivesItsDatagrams) {
    auto manager = std::make_unique<CoreModuleManager>(false);
    qv_test::TestUdpSocket tracker;
    ASSERT_TRUE(Core_Socket::open_udp_listener(qv_test::unused_udp_port()));
    {
        qv_test::FakeTrackerOwner owner;
        std::unique_ptr<Core_TrackerClient::TrackerClient> holder;
        Core_TrackerClient::TrackerClient& tier = qv_test::make_tier(
            holder, owner, {"udp://127.0.0.1:" + std::to_string(tracker.port) + "/announce"});
        tier.set_event(Core_TrackerClient::tracker_event_started);
        std::optional<std::string> connect;
        std::uint16_t from = 0;
        ASSERT_TRUE(qv_test::pump_until([&] { return (connect = tracker.receive(0, &from)).has_value(); }, 10000));
        ASSERT_EQ(connect->size(), 16u);
        ASSERT_TRUE(tracker.send_to(from, Core_Common::be32_string(0) + connect->substr(12, 4) +
                                              Core_Common::be64_string(42)));
        EXPECT_TRUE(qv_test::pump_until([&] { return tier.udp_client()->connection_id == 42; }, 10000));
    }
    manager.reset();
}

// The extra UDP sources and the IP helper stand after the tracker client among
// the UDP socket's receivers: a P2SP datagram reaches the sources' dispatcher,
// and the helper's probe reaches a detector of the program's IP helper client.
TEST(CoreModuleManagerTest, TheExtraSourcesAndTheIpHelperReceiveTheirDatagrams) {
    class ProbeHeard : public Core_QMIPClient::InterfaceQMIPClientHandler {
    public:
        void qmip_callback_finished() override {}
    };
    auto manager = std::make_unique<CoreModuleManager>(false);
    const std::uint16_t port = qv_test::unused_udp_port();
    ASSERT_TRUE(Core_Socket::open_udp_listener(port));
    const auto p2sp_received = [] {
        Core_BitTorrent::p2sp_udp_statistics_t s;
        Core_BitTorrent::get_p2sp_udp_statistics(s);
        return s.datagrams_received;
    };
    qv_test::TestUdpSocket peer;
    {
        const std::uint8_t hash[20] = {1, 2, 3};
        const std::vector<std::uint8_t> d = Core_BitTorrent::P2spUDPClientManage::build_datagram(
            hash, 7, 200, {}, 0, reinterpret_cast<const std::uint8_t*>("data"), 4);
        ASSERT_TRUE(peer.send_to(port, std::string(d.begin(), d.end())));
        EXPECT_TRUE(qv_test::pump_until([&] { return p2sp_received() == 1; }, 10000));
    }
    {
        ProbeHeard helper_owner;
        ASSERT_FALSE(helper_owner.get_result().udp_reachable);
        ASSERT_TRUE(peer.send_to(port, std::string("\xF5\x2C\x7A\x46\xE8\x30\x31\xBB", 8)));
        EXPECT_TRUE(qv_test::pump_until([&] { return helper_owner.get_result().udp_reachable; }, 10000));
    }
    EXPECT_EQ(p2sp_received(), 1u);
    manager.reset();
}

// Task events keep their texts while the host lives (the remote panel's Log
// tab shows them), and none after it.
TEST(CoreModuleManagerTest, TaskEventsGetTheirTextsWhileTheHostLives) {
    {
        CoreModuleManager manager(false);
        Core_BitTorrent::TaskEventLog log;
        log.add_event_param(Core_BitTorrent::event_file_completed, L"FILE_NAME", L"a.bin");
        ASSERT_EQ(log.events().size(), 1u);
        EXPECT_EQ(log.events()[0].text, L"Finished the file a.bin.");
    }
    EXPECT_EQ(Core_BitTorrent::TaskEventLog::event_text(Core_BitTorrent::event_task_started), L"");
}

TEST(CoreModuleManagerTest, DebugModeSwitchesOnTheRemotePanelAndItsLogin) {
    {
        CoreModuleManager manager(true);
        EXPECT_TRUE(Core_Common::core_globals.remote_panel_enabled);
        EXPECT_EQ(Core_Common::core_globals.panel_user, "qpmvrtlkaxnbzhecuy");
        EXPECT_EQ(Core_Common::core_globals.panel_password, "nbqxleprtvkzmohag");
        EXPECT_TRUE(Core_Common::core_globals.http_request_bodies_allowed);
    }
    CoreModuleManager manager(false);
    EXPECT_FALSE(Core_Common::core_globals.remote_panel_enabled);
    EXPECT_TRUE(Core_Common::core_globals.panel_user.empty());
    EXPECT_TRUE(Core_Common::core_globals.panel_password.empty());
}

TEST(CoreModuleManagerTest, ManualTicksRunDueTimersThenMessages) {
    qv_test::FakeClock clock;
    CoreModuleManager manager(false);
    manager.stop_timer();
    std::vector<std::string> order;
    Core_Common::timer_handle timer;
    timer.set_timer(0, false, "test::timer", [&order] { order.push_back("timer"); });
    Core_Common::message_sender sender;
    sender.post([&order] { order.push_back("message"); }, "test::message");
    manager.core_tick();
    EXPECT_EQ(order, (std::vector<std::string>{"message"}));  // a timer runs 1 ms after its time at the earliest
    clock.advance(1);
    manager.core_tick();
    EXPECT_EQ(order, (std::vector<std::string>{"message", "timer"}));
    sender.post([&order] { order.push_back("second message"); }, "test::message");
    timer.set_timer(0, false, "test::timer", [&order] { order.push_back("second timer"); });
    clock.advance(1);
    manager.core_tick();
    EXPECT_EQ(order.back(), "second message");
    EXPECT_EQ(order[order.size() - 2], "second timer");
}

// A new longest tick of 10 ms or more reaches the application log in debug
// mode only (the core's own log has no output in the program).
TEST(CoreModuleManagerTest, ANewLongestTickIsWrittenToTheApplicationLogInDebugMode) {
    struct case_t {
        bool debug_mode;
        std::vector<int> tick_ms;
        std::size_t lines;
    };
    const case_t cases[] = {
        {true, {30, 0, 12, 60}, 2},  // the 12 ms tick is no new longest
        {true, {2}, 0},              // below the floor
        {false, {25}, 0},
    };
    for (const case_t& c : cases) {
        qv_test::TempDir folder;
        set_app_log(c.debug_mode, folder.path());
        {
            // The ticks last what the replaced clock says, whatever the
            // machine's load.
            qv_test::FakeClock clock;
            CoreModuleManager manager(c.debug_mode);
            manager.stop_timer();
            Core_Common::message_sender sender;
            for (int ms : c.tick_ms) {
                sender.post([&clock, ms] { clock.advance(static_cast<std::uint32_t>(ms)); }, "test::slow");
                manager.core_tick();
            }
        }
        set_app_log(false, "");
        const std::string log = std::filesystem::exists(folder.file("QuillmarVuru.log"))
                                    ? qv_test::read_bytes(folder.file("QuillmarVuru.log"))
                                    : std::string();
        std::vector<long> reported;
        const std::string marker = "longest core tick so far: ";
        for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
            reported.push_back(std::stol(log.substr(at + marker.size())));
        ASSERT_EQ(reported.size(), c.lines) << log;
        for (std::size_t i = 0; i < reported.size(); ++i) {
            EXPECT_GE(reported[i], 10000) << log;
            if (i > 0) {
                EXPECT_GT(reported[i], reported[i - 1]) << log;
            }
        }
        if (c.lines == 2) {
            EXPECT_GE(reported[1], 25000) << log;
        }
    }
}

// A core timer due every 10 ms is run by timer ticks, each of which plans
// the next one 10 ms ahead (never sooner), not the idle second ahead, and no
// tick comes before the one planned: a busy machine makes ticks later, never
// more.
TEST(CoreModuleManagerTest, TicksEveryTenMilliseconds) {
    CoreModuleManager manager(false);
    int fired = 0;
    Core_Common::timer_handle timer;
    timer.set_timer(10, true, "test::periodic", [&fired] { ++fired; });
    int ticks_seen = 0, planned_late = 0, before_plan = 0;
    std::optional<std::chrono::steady_clock::time_point> previous_plan;
    manager.set_tick_observer([&] {
        ++ticks_seen;
        const auto now = std::chrono::steady_clock::now();
        // The observer runs after the tick, so its clock reading is no
        // earlier than the tick's start (one millisecond for the toolkit's
        // timer rounding).
        if (previous_plan && now + std::chrono::milliseconds(1) < *previous_plan) ++before_plan;
        if (manager.planned_tick() > now + std::chrono::milliseconds(CoreModuleManager::tick_period_ms))
            ++planned_late;
        previous_plan = manager.planned_tick();
    });
    ASSERT_TRUE(qv_test::pump_until([&] { return fired >= 20; }, 60000)) << fired;
    manager.set_tick_observer({});
    EXPECT_EQ(planned_late, 0) << "of " << ticks_seen << " ticks";
    EXPECT_EQ(before_plan, 0) << "of " << ticks_seen << " ticks";
    EXPECT_GE(manager.timer_ticks(), 20u);
    EXPECT_EQ(manager.wakeup_ticks(), 0u);
}

// Without a core timer due soon the pump ticks a few times a second, not a
// hundred; a timer armed between ticks brings the next tick forward.
TEST(CoreModuleManagerTest, AnIdleCoreTicksRarelyAndATimerArmedBetweenTicksRunsOnTime) {
    CoreModuleManager manager(false);
    // Every idle tick plans the next within the idle period, so the core
    // keeps ticking without any wake-up.
    int ticks_seen = 0, planned_beyond_idle = 0;
    manager.set_tick_observer([&] {
        ++ticks_seen;
        if (manager.planned_tick() > std::chrono::steady_clock::now() +
                                         std::chrono::milliseconds(CoreModuleManager::idle_tick_period_ms))
            ++planned_beyond_idle;
    });
    qv_test::pump_for(1000);
    manager.set_tick_observer({});
    EXPECT_EQ(planned_beyond_idle, 0) << "of " << ticks_seen << " ticks";
    // About 4 to 10 (the modules' own timers); a hundred at a fixed 10 ms.
    // A busy machine only makes them fewer; that the core goes on ticking
    // is waited for below.
    EXPECT_LE(manager.timer_ticks(), 30u);

    // Armed outside a tick, as the window arms core timers.
    const unsigned before = manager.timer_ticks();
    ASSERT_TRUE(qv_test::pump_until([&] { return manager.timer_ticks() > before; }, 5000));
    std::optional<std::chrono::steady_clock::time_point> ran;
    Core_Common::timer_handle timer;
    const auto armed = std::chrono::steady_clock::now();
    timer.set_timer(20, false, "test::soon", [&ran] { ran = std::chrono::steady_clock::now(); });
    EXPECT_TRUE(manager.timer().IsRunning());
    EXPECT_LE(manager.planned_tick(), std::chrono::steady_clock::now() + std::chrono::milliseconds(21));
    ASSERT_TRUE(qv_test::pump_until([&] { return ran.has_value(); }, 5000));
    EXPECT_GE(*ran - armed, std::chrono::milliseconds(20));
}

// While work arrives the pump keeps its 10 ms cadence; a drain that spent its
// budget leaves messages that no wake-up announces, so they too get the next
// short tick.
TEST(CoreModuleManagerTest, WhileWorkArrivesOrWaitsTheNextTickComesAfterTenMilliseconds) {
    CoreModuleManager manager(false);
    qv_test::pump_for(50);
    Core_Common::message_sender sender;
    const auto next_tick_is_short = [&manager] {
        return manager.timer().IsRunning() &&
               manager.planned_tick() <= std::chrono::steady_clock::now() +
                                             std::chrono::milliseconds(CoreModuleManager::tick_period_ms);
    };

    bool ran = false;
    std::thread([&] { sender.post([&ran] { ran = true; }, "test::work"); }).join();
    manager.core_tick();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(next_tick_is_short());

    bool second_ran = false;
    sender.post([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(CoreModuleManager::tick_drain_budget_ms + 20));
    }, "test::slow");
    sender.post([&second_ran] { second_ran = true; }, "test::after");
    manager.core_tick();
    EXPECT_FALSE(second_ran);
    EXPECT_TRUE(next_tick_is_short());
    ASSERT_TRUE(qv_test::pump_until([&] { return second_ran; }, 5000));
}

// A backlog that outlasts many drain budgets (a download at full speed on a
// slow machine) is worked off tick by tick with the toolkit's own events in
// between: a toolkit event already due when the backlog starts is handled
// after a tick or two, not once the backlog is gone (the ticks once queued
// each other's wake-up events, which the toolkit ran back to back, and the
// window answered no ping for over a second). Every message still runs, in
// order.
TEST(CoreModuleManagerTest, TheToolkitsOwnEventsComeBetweenTheTicksOfABacklog) {
    CoreModuleManager manager(false);
    qv_test::pump_for(50);
    // Each message spends a whole drain budget on the clock the drain reads.
    qv_test::FakeClock clock;
    Core_Common::message_sender sender;
    constexpr int backlog = 40;
    std::vector<int> ran;
    std::function<void()> step = [&] {
        clock.advance(static_cast<std::uint32_t>(CoreModuleManager::tick_drain_budget_ms + 1));
        ran.push_back(static_cast<int>(ran.size()));
        if (ran.size() < backlog) sender.post(step, "test::backlog");
    };
    wxEvtHandler toolkit_side;
    wxTimer toolkit_event(&toolkit_side);
    std::optional<std::size_t> ran_before_toolkit_event;
    toolkit_side.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { ran_before_toolkit_event = ran.size(); });
    toolkit_event.StartOnce(1);
    // Due before the backlog starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.post(step, "test::backlog");
    ASSERT_TRUE(qv_test::pump_until([&] { return ran.size() == backlog && ran_before_toolkit_event; }, 20000))
        << ran.size();
    EXPECT_LE(*ran_before_toolkit_event, 3u);
    EXPECT_GT(manager.idle_ticks(), 0u);
    for (int i = 0; i < backlog; ++i) ASSERT_EQ(ran[i], i);
}

// While work keeps arriving the ticks are paced: what other threads post then
// is taken by the next planned tick, without a wake-up event (a download at
// full speed woke the window's thread for every few blocks). Once a tick finds
// nothing new the pacing stops and a post wakes the pump again. Nothing is
// lost or reordered on the way. The GUI thread does not pump while the worker
// posts, so no tick can end the pacing in between.
TEST(CoreModuleManagerTest, WhileWorkKeepsArrivingPostsQueueNoWakeUpEvents) {
    CoreModuleManager manager(false);
    qv_test::pump_for(50);
    Core_Common::message_sender sender;
    // Work arriving: each tick that takes some plans the next one paced (the
    // loop may run a tick that ends the pacing after the condition held, so
    // it is looked at again once the pump is left).
    for (int attempt = 0; attempt < 50 && !manager.paced(); ++attempt) {
        qv_test::pump_until(
            [&] {
                if (manager.paced()) return true;
                if (sender.pending_count() == 0) sender.post([] {}, "test::arriving");
                return false;
            },
            5000);
    }
    ASSERT_TRUE(manager.paced());
    constexpr int posts = 100;
    std::vector<int> ran;
    const unsigned events_before = manager.wakeup_events();
    const unsigned requests_before = manager.wakeups_requested();
    std::thread([&] {
        for (int i = 0; i < posts; ++i) sender.post([&ran, i] { ran.push_back(i); }, "test::stream");
    }).join();
    EXPECT_EQ(manager.wakeup_events(), events_before);
    EXPECT_GE(manager.wakeups_requested(), requests_before);
    ASSERT_TRUE(qv_test::pump_until([&] { return ran.size() == posts; }, 5000)) << ran.size();
    for (int i = 0; i < posts; ++i) ASSERT_EQ(ran[i], i);

    // The work ended: the pacing stops, and a post wakes the pump.
    ASSERT_TRUE(qv_test::pump_until([&] { return !manager.paced(); }, 5000));
    const unsigned before_single = manager.wakeup_events();
    bool single_ran = false;
    std::thread([&] { sender.post([&single_ran] { single_ran = true; }, "test::single"); }).join();
    EXPECT_GT(manager.wakeup_events(), before_single);
    ASSERT_TRUE(qv_test::pump_until([&] { return single_ran; }, 5000));
}

TEST(CoreModuleManagerTest, WorkerPostsRunOnTheGuiThreadThroughOneWakeUp) {
    CoreModuleManager manager(false);
    manager.stop_timer();  // only the wake-up can run the messages now
    const std::thread::id gui = std::this_thread::get_id();
    Core_Common::message_sender sender;
    std::vector<int> ran;
    std::atomic<bool> off_thread{false};
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i)
            sender.post([&, i] {
                if (std::this_thread::get_id() != gui) off_thread = true;
                ran.push_back(i);
            }, "test::post");
    });
    worker.join();
    EXPECT_TRUE(qv_test::pump_until([&] { return ran.size() == 100; }, 5000));
    EXPECT_FALSE(off_thread);
    for (int i = 0; i < static_cast<int>(ran.size()); ++i) ASSERT_EQ(ran[i], i);
    EXPECT_GE(manager.wakeups_requested(), 1u);
    EXPECT_LE(manager.wakeups_requested(), 2u);
    EXPECT_EQ(manager.timer_ticks(), 0u);
}

TEST(CoreModuleManagerTest, TickFromAnotherThreadIsFatal) {
    CoreModuleManager manager(false);
    std::string what;
    std::thread other([&] {
        try {
            manager.core_tick();
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
    });
    other.join();
    EXPECT_EQ(what, "crash");
}

TEST(CoreModuleManagerTest, HttpServerHandlerList) {
    struct handler_t : Core_HTTPServer::InterfaceHTTPServerHandler {
        bool on_http_request(Core_HTTPServer::http_server_request_t&,
                             Core_HTTPServer::http_server_response_t&) override {
            return false;
        }
    } a, b;
    CoreModuleManager manager(false);
    auto* server = Core_HTTPServer::InterfaceHTTPServer::instance();
    ASSERT_NE(server, nullptr);
    // The remote panel's handler registered itself when the modules started.
    Core_HTTPServer::InterfaceHTTPServerHandler* panel = Core_RemoteAccess::RemoteAccessHTTP::instance();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(server->handlers(), (std::vector<Core_HTTPServer::InterfaceHTTPServerHandler*>{panel}));
    Core_HTTPServer::add_handler(&a);
    Core_HTTPServer::add_handler(&b);
    Core_HTTPServer::add_handler(&a);
    Core_HTTPServer::add_handler(nullptr);
    EXPECT_EQ(server->handlers(), (std::vector<Core_HTTPServer::InterfaceHTTPServerHandler*>{panel, &a, &b}));
    Core_HTTPServer::remove_handler(&a);
    Core_HTTPServer::remove_handler(&a);
    EXPECT_EQ(server->handlers(), (std::vector<Core_HTTPServer::InterfaceHTTPServerHandler*>{panel, &b}));
}

}  // namespace
