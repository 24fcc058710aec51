/*
 * Checks how the task controller configures the core, opens the listening sockets and takes one
 * download from creation to shutdown. The fixture starts a real core for the tests but swaps in
 * fake engines, whose calls land in a shared log that the tests compare with the expected order.
 * Settings, firewall store, port and engine factory are process-wide, so what a test changes there
 * has to be undone or replaced before the next one starts. Listener answers arrive through the
 * calling thread's event loop, so a test has to pump events before it can see them. The task pool,
 * not the controller, owns a created task, and restarting the core deletes it.
 */
#include "app/ctrl_task_manage.h"

#include "app/core_holder.h"
#include "app/ctrl_settings.h"
#include "app/ctrl_task_setting.h"
#include "app/settings_folders.h"
#include "app/torrent_info_hash.h"
#include "core/bittorrent/base/bt_global_context.h"
#include "core/common/path.h"
#include "core/common/random_source.h"
#include "core/common/string_utils.h"
#include "core/common/system_info.h"
#include "core/network/firewall_store.h"
#include "core/network/interface_socket.h"
#include "core/network/wire_counters.h"
#include "core/services/p2sp_service_table.h"
#include "core/services/tracker_settings.h"
#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/taskmanage/task_manage_fakes.h"
#include "tests/support/event_pump.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using Core_TaskManage::TaskBasic;

// A small single-file torrent; the name and length make each one different.
std::string make_torrent(const std::string& name, int length = 3) {
    // Bencoded strings carry their byte length, so the name's prefix is computed, and the
    // dictionary keys stand in sorted order. One 20-byte piece hash covers lengths up to 16384.
    // With "abc" and 3 the result is "d4:infod6:lengthi3e4:name3:abc12:piece
    // lengthi16384e6:pieces20:", twenty x and "ee", 85 bytes in total.
    const std::string info = "d6:lengthi" + std::to_string(length) + "e4:name" + std::to_string(name.size()) + ":" +
                             name + "12:piece lengthi16384e6:pieces20:" + std::string(20, 'x') + "e";
    return "d4:info" + info + "e";
}

// A socket bound to a free port of 127.0.0.1 that it keeps busy.
class BusyPort {
public:
    explicit BusyPort(int type) : fd_(::socket(AF_INET, type, 0)) {
        // The zeroed address leaves the port at 0, which makes bind pick a free one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Only a stream socket can listen; a datagram socket holds its port from bind alone.
        if (type == SOCK_STREAM) ::listen(fd_, 1);
        // The port that bind picked is known only to the system, so it is read back here and
        // converted from network byte order.
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~BusyPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Remembers what the program registers with the firewall.
class RecordingFirewall : public Core_UPNP::FirewallStore {
public:
    entry_t lookup(const std::wstring&) override { return {}; }
    // Path and name are joined by one space, the same form in which the configuration test builds
    // its expected entry.
    void add(const std::wstring& path, const std::wstring& name) override { added.push_back(path + L" " + name); }
    std::vector<std::wstring> added;
};

std::uint32_t send_limit() { return Core_Wire::WireCounters::instance()->send_limiter().limit(); }
std::uint32_t receive_limit() { return Core_Wire::WireCounters::instance()->receive_limiter().limit(); }

// The running core with the application's settings, a task controller and
// an engine factory that makes fake engines.
class CtrlTaskManageTest : public ::testing::Test {
protected:
    // The settings objects exist before the core and the controller are made.
    // RefusedTasksLeaveNothingBehind calls this a second time within one test: the context then
    // exists already, so own_context keeps the value from the first call and TearDown still
    // destroys a context made there.
    void SetUp() override {
        CtrlSettings::create();
        CtrlTaskSetting::create()->set_info_hash(torrent_info_hash_text(torrent));
        CoreHolder::create()->create_manager(false);
        // The BitTorrent options live in the module's context.
        if (Core_BitTorrent::global_context() == nullptr) {
            Core_BitTorrent::create_global_context();
            own_context = true;
        }
        install_fake_engines();
        controller = CtrlTaskManage::create();
    }

    // Takes things down roughly in reverse: the controller goes before the core, and the core
    // before the settings. Some tests have destroyed the controller themselves, so the first call
    // here may find none.
    void TearDown() override {
        CtrlTaskManage::destroy();
        CoreHolder::destroy();
        if (own_context) Core_BitTorrent::destroy_global_context();
        // The installed factory holds a pointer to this fixture; the empty one replaces it before
        // the fixture is gone.
        Core_BitTorrent::BitTorrentTaskWrapper::set_engine_factory({});
        // The configured port is not part of any object destroyed here, so without this reset one
        // test's port would carry over to the next.
        Core_Socket::set_configured_listen_port(0);
        CtrlTaskSetting::destroy();
        CtrlSettings::destroy();
        // With an error code remove_all reports failure instead of throwing, and a folder that no
        // test step created is no error.
        std::error_code ec;
        std::filesystem::remove_all(Core_Common::path_to_system(downloads_folder()), ec);
    }

    // The BitTorrent module installs the real engines when it initialises:
    // tests put their fakes in place after every start of the core.
    void install_fake_engines() {
        // The fixture's fields are read when an engine is made, not when the factory is installed.
        // A test therefore sets torrent_loads or detail_loads before create_task; later changes do
        // not reach an existing engine.
        Core_BitTorrent::BitTorrentTaskWrapper::set_engine_factory([this](Core_BitTorrent::BitTorrentTaskWrapper& w) {
            auto e = std::make_unique<qv_test::FakeEngine>(w, log);
            // Ownership moves to the wrapper on return, so this is only an observing pointer. The
            // slot set next ties it to the engine's life: the refusal test relies on it being null
            // again after the engine is gone.
            engine = e.get();
            e->slot = &engine;
            e->info.torrent_name = torrent_name;
            e->info.save_name = torrent_name;
            e->torrent_loads = torrent_loads;
            e->detail_loads = detail_loads;
            e->status.progress_all = progress_all;
            return std::unique_ptr<Core_BitTorrent::BitTorrentTaskWrapper::Engine>(std::move(e));
        });
    }

    // Stops the core (its pool deletes the task) and starts it again.
    void restart_core() {
        // Deleting the manager also deletes the task a controller still points to, so tests make a
        // new controller before they create another task.
        CoreHolder::instance()->delete_manager();
        CoreHolder::instance()->create_manager(false);
        install_fake_engines();
    }

    // The name is derived from the torrent's info hash, so another torrent would get another
    // detail file.
    std::wstring detail_file() const {
        return Core_Common::path_native_string(download_file_path(torrent_info_hash_text(torrent), L"_detail.xml"));
    }

    std::string torrent = make_torrent("abc");
    std::wstring torrent_name = L"abc";
    bool torrent_loads = true;
    bool detail_loads = true;
    // In parts per thousand, copied into an engine when it is made. To move the progress of a
    // running engine, a test writes engine->status instead.
    std::int32_t progress_all = 0;
    // Shared by the engines made during a test, so tests clear it before the step they want to
    // examine.
    qv_test::call_log log;
    qv_test::FakeEngine* engine = nullptr;
    CtrlTaskManage* controller = nullptr;
    // True only if SetUp created the BitTorrent context, so that TearDown leaves alone one that
    // existed before.
    bool own_context = false;
    qv_test::TempDir save;
};

TEST_F(CtrlTaskManageTest, ConfiguresTheCoreOnceWithTheApplicationsSettings) {
    CtrlSettings::instance()->set_int64(CtrlSettings::key_connection_type, 1);
    CtrlSettings::instance()->set_int64(CtrlSettings::key_download_speed, 51200);
    // Set to true beforehand so that the later check for false shows that configure_core clears
    // it.
    Core_TrackerClient::TrackerSettings::instance()->p2pcache_supported = true;
    RecordingFirewall firewall;
    // The store is a local object, so the global pointer to it is taken back right after the call
    // that uses it.
    Core_UPNP::set_firewall_store(&firewall);
    controller->configure_core();
    Core_UPNP::set_firewall_store(nullptr);

    const Core_Common::path_t program = Core_Common::get_module_path();
    // Comparing the whole vector also shows that the program is registered just once.
    EXPECT_EQ(firewall.added, std::vector<std::wstring>{Core_Common::path_native_string(program) + L" " +
                                                        Core_Common::path_file_name(program)});

    EXPECT_TRUE(controller->configured());
    EXPECT_EQ(Core_TaskManage::task_manage_callback(), controller);
    EXPECT_EQ(send_limit(), CtrlTaskManage::adsl_upload_limit);
    EXPECT_EQ(receive_limit(), 51200u);

    const Core_BitTorrent::bt_global_context_t& c = *Core_BitTorrent::global_context();
    EXPECT_EQ(c.disk.cache_min_mib, 6);
    EXPECT_EQ(c.disk.cache_max_mib, 50);
    EXPECT_FALSE(c.disk.buffered_io);
    EXPECT_EQ(c.disk.write_resume_mib, 10);
    // The order here must match expected_bytes, since the loop compares by position; a failure
    // message with option byte 3, for instance, means verify_after_download.
    const bool bytes[7] = {c.keep_files,          c.unfinished_suffix,   c.hash_check_below_normal,
                           c.verify_after_download, c.hash_check_existing, c.mark_downloaded_files,
                           c.ask_before_hash};
    const bool expected_bytes[7] = {false, true, true, false, true, true, false};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(bytes[i], expected_bytes[i]) << "option byte " << i;
    const Core_BitTorrent::bt_options_t& o = c.bt;
    EXPECT_EQ((std::vector<int>{o.encryption, o.encryption_out, o.p2sp_source_kinds, o.peer_filter}),
              (std::vector<int>{1, 0, 0, 0}));
    const std::vector<bool> flags = {o.sequential_download, o.choke_switch_a, o.choke_switch_b, o.choke_switch_c,
                                     o.choke_switch_d,      o.no_choke_round, o.passive,        o.reserved_a,
                                     o.mirror_query,        o.p2sp_enabled,   o.reserved_b,     o.torrent_share_query,
                                     o.reserved_c,          o.use_alt_peer_id};
    // Also matched by position: the ones at 3, 5, 8 and 9 are choke_switch_c, no_choke_round,
    // mirror_query and p2sp_enabled.
    EXPECT_EQ(flags, (std::vector<bool>{0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ((std::vector<int>{o.slow_peer_seconds, o.slow_peer_bytes, o.pool_limit, o.upload_rate_max,
                                o.upload_rate_min}),
              (std::vector<int>{60, 1024, 0, 0, 0}));
    EXPECT_TRUE(c.refused_clients.empty());

    const auto* tracker = Core_TrackerClient::TrackerSettings::instance();
    EXPECT_FALSE(tracker->options.p2pcache_enabled);
    EXPECT_TRUE(tracker->options.group_tracker_enabled);
    EXPECT_FALSE(tracker->p2pcache_supported);
    for (auto list : {Core_P2SPClient::p2sp_list_mirror_query, Core_P2SPClient::p2sp_list_mirror_submit,
                      Core_P2SPClient::p2sp_list_mirror_file, Core_P2SPClient::p2sp_list_user_mirror,
                      Core_P2SPClient::p2sp_list_http_share}) {
        const auto servers = Core_P2SPClient::get_p2sp_servers(list);
        // A fatal check, because an empty list would make the access to servers[0] invalid.
        ASSERT_EQ(servers.size(), 1u) << list;
        // The test main points the maker's services at this machine.
        EXPECT_EQ(servers[0], "127.0.0.1:8080");
    }

    // A second configuration changes nothing.
    CtrlSettings::instance()->set_int64(CtrlSettings::key_connection_type, 0);
    // Connection type 0 would lift the upload limit if it were applied, so the unchanged ADSL
    // limit shows that the second call did not read the settings again.
    controller->configure_core();
    EXPECT_EQ(send_limit(), CtrlTaskManage::adsl_upload_limit);
}

// Neither connection type nor download speed is set here, so the defaults apply; a limit of 0
// means unlimited.
TEST_F(CtrlTaskManageTest, ALanConnectionLeavesTheUploadUnlimited) {
    controller->configure_core();
    EXPECT_EQ(send_limit(), 0u);
    EXPECT_EQ(receive_limit(), 0u);
}

// Values 0 to 3 pass through unchanged, and those outside that range, such as 4 and -1, fall back
// to mode 1. The outgoing mode stays 0 whatever is stored.
TEST_F(CtrlTaskManageTest, TheEncryptionModeComesFromTheSettings) {
    // stored value, mode the peer connections get
    const std::pair<std::int64_t, std::int32_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 1}, {-1, 1}};
    for (const auto& [stored, mode] : cases) {
        CtrlSettings::instance()->set_int64(CtrlSettings::key_encryption, stored);
        // A controller applies the settings only once, so each stored value needs a new one.
        controller = CtrlTaskManage::create();
        controller->configure_core();
        EXPECT_EQ(Core_BitTorrent::global_context()->bt.encryption, mode) << stored;
        EXPECT_EQ(Core_BitTorrent::global_context()->bt.encryption_out, 0) << stored;
    }
}

TEST_F(CtrlTaskManageTest, AChosenPortIsFreeInItsRangeStoredAndListenedOn) {
    // A fixed seed makes the random choice repeatable, though the port finally taken can still
    // depend on which ones are free.
    Core_Common::seed_thread_rand(12345);
    // What the continuation finds: the listeners are open by then.
    std::uint16_t tcp_seen = 0;
    std::uint16_t udp_seen = 0;
    int continued = 0;
    controller->configure_core([&] {
        tcp_seen = Core_Socket::get_listen_port();
        udp_seen = Core_Socket::get_udp_port();
        ++continued;
    });
    // Read before any events are pumped: the port is chosen and stored inside configure_core
    // itself, and only the opening of the listeners is left for later.
    const std::uint16_t port = listen_port();
    EXPECT_GE(port, 7000);
    EXPECT_LE(port, 27766);
    EXPECT_EQ(CtrlTaskSetting::instance()->get_int64(CtrlTaskSetting::key_listen_port), port);
    // The window's thread did not wait: the answer comes through its loop.
    ASSERT_TRUE(qv_test::pump_until([this] { return controller->listeners_pending() == 0; }, 10000));
    EXPECT_EQ(continued, 1);
    EXPECT_EQ(tcp_seen, port);
    EXPECT_EQ(udp_seen, port);
    EXPECT_EQ(Core_Socket::get_listen_port(), port);
    // Configured already: the continuation runs at once.
    controller->configure_core([&] { ++continued; });
    EXPECT_EQ(continued, 2);
}

TEST_F(CtrlTaskManageTest, AStoredPortIsUsedAsItIsWithoutATestBind) {
    // TCP and UDP have separate port spaces, so holding the TCP port makes one listener fail while
    // the other opens on the same number.
    BusyPort busy(SOCK_STREAM);  // the TCP listener cannot open there; UDP can
    set_listen_port(busy.port());
    controller->configure_core();
    // The pending count falls to 0 even though the TCP listener fails, so a failed opening is
    // answered too.
    ASSERT_TRUE(qv_test::pump_until([this] { return controller->listeners_pending() == 0; }, 10000));
    EXPECT_EQ(listen_port(), busy.port());
    // Port 0 means that no TCP listener is open. The stored port stays as it was, with no other
    // port chosen in its place.
    EXPECT_EQ(Core_Socket::get_listen_port(), 0);
    EXPECT_EQ(Core_Socket::get_udp_port(), busy.port());
    EXPECT_EQ(CtrlTaskSetting::instance()->get_int64(CtrlTaskSetting::key_listen_port), busy.port());
}

// Reopenings asked one after the other run in that order on the socket
// thread and are answered in that order, each once its own port listens;
// the last one's ports stay. A controller that goes with an answer still
// out hears nothing of it.
TEST_F(CtrlTaskManageTest, ReopeningsAreAnsweredInTheOrderAskedAndDroppedWithTheController) {
    const std::uint16_t ports[2] = {qv_test::unused_port(), qv_test::unused_port()};
    std::vector<std::uint16_t> answered;
    std::vector<std::uint16_t> tcp_seen;
    controller->configure_core();
    // The opening started by configure_core is finished first, so that the count of 2 below covers
    // only the two reopenings.
    ASSERT_TRUE(qv_test::pump_until([this] { return controller->listeners_pending() == 0; }, 10000));
    for (const std::uint16_t port : ports) {
        set_listen_port(port);
        // The port is captured by value because the loop variable changes; the vectors are
        // captured by reference and outlive the answers pumped below.
        controller->open_listeners([&answered, &tcp_seen, port] {
            answered.push_back(port);
            tcp_seen.push_back(Core_Socket::get_listen_port());
        });
    }
    // Answers are counted off by this thread's event loop, which has not run since the requests,
    // so both are still pending however fast the socket thread was.
    EXPECT_EQ(controller->listeners_pending(), 2);
    ASSERT_TRUE(qv_test::pump_until([this] { return controller->listeners_pending() == 0; }, 10000));
    EXPECT_EQ(answered, (std::vector<std::uint16_t>{ports[0], ports[1]}));
    // The first answer may come after the second reopening ran.
    ASSERT_EQ(tcp_seen.size(), 2u);
    EXPECT_EQ(tcp_seen[1], ports[1]);
    EXPECT_EQ(Core_Socket::get_listen_port(), ports[1]);
    EXPECT_EQ(Core_Socket::get_udp_port(), ports[1]);

    int late = 0;
    controller->open_listeners([&late] { ++late; });
    CtrlTaskManage::destroy();
    controller = nullptr;
    // Events have to be pumped here: without that a late answer could not arrive anyway and the
    // check would prove nothing.
    qv_test::pump_for(200);
    EXPECT_EQ(late, 0);
}

// Each case spoils one condition and keeps the others good, so the refusal can be put down to that
// one.
TEST_F(CtrlTaskManageTest, RefusedTasksLeaveNothingBehind) {
    struct refusal_t {
        const char* what;
        std::string bytes;
        bool folder;
        bool engine;
        bool loads;
    };
    const refusal_t cases[] = {
        {"empty bytes", "", true, true, true},
        {"empty folder", torrent, false, true, true},
        {"no engine", torrent, true, false, true},
        {"torrent does not load", torrent, true, true, false},
    };
    controller->configure_core();
    for (const refusal_t& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.engine) Core_BitTorrent::BitTorrentTaskWrapper::set_engine_factory({});
        // Has to be set before create_task, because the factory copies it into the engine it makes
        // during that call.
        torrent_loads = c.loads;
        EXPECT_FALSE(controller->create_task(c.bytes, c.folder ? save.wfile("") : std::wstring()));
        EXPECT_EQ(controller->record(), nullptr);
        EXPECT_EQ(Core_TaskManage::task_count(), 0u);
        EXPECT_EQ(engine, nullptr);  // an engine that was made is gone again
        // The new controller is not configured, so the last case runs without configure_core;
        // create_task does not depend on it.
        if (!c.engine) SetUp();      // restores the factory (and a fresh controller)
    }
}

TEST_F(CtrlTaskManageTest, ATaskIsMadeFromTheTorrentAndHandedToThePool) {
    struct case_t {
        std::wstring torrent_name;
        std::string save_name;
    };
    // The second case covers a torrent without a name, which is saved as "unknown".
    for (const case_t& c : {case_t{L"abc", "abc"}, case_t{L"", "unknown"}}) {
        torrent_name = c.torrent_name;
        controller = CtrlTaskManage::create();
        log.clear();
        ASSERT_TRUE(controller->create_task(torrent, save.wfile("x")));
        EXPECT_FALSE(controller->resumed());
        ASSERT_NE(controller->record(), nullptr);
        EXPECT_EQ(Core_TaskManage::task_at(0), controller->record());
        EXPECT_EQ(engine->torrent_data, torrent);
        // The order matters as well as the calls: the data is handed over before load_torrent, and
        // the save path comes last. For "abc" the first entry is "set_torrent_data 85" and the
        // last ends in "|abc|false".
        const qv_test::call_log expected = {"set_torrent_data " + std::to_string(torrent.size()),
                                            "set_detail_file_path " + Core_Common::wide_to_utf8(detail_file()),
                                            "load_torrent", "set_save_path " + save.file("x") + "|" + c.save_name + "|false"};
        // Only the last four entries are compared, so calls logged earlier while the engine was
        // being made do not matter.
        EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()), expected);
        EXPECT_TRUE(std::filesystem::is_directory(Core_Common::path_to_system(downloads_folder())));
        EXPECT_TRUE(Core_Common::wide_to_utf8(detail_file()).find(
                        Core_Common::wide_to_utf8(torrent_info_hash_text(torrent)) + "_detail.xml") !=
                    std::string::npos);
        // One task per controller.
        EXPECT_FALSE(controller->create_task(make_torrent("other"), save.wfile("x")));
        EXPECT_TRUE(controller->is_fresh_download());
        Core_TaskManage::stop_all_tasks();
        restart_core();  // the pool and its task go
    }
}

TEST_F(CtrlTaskManageTest, ATaskResumesFromItsDetailFileWhenItLoads) {
    // create_task normally makes this folder, but the detail file has to be there before it runs.
    std::filesystem::create_directories(Core_Common::path_to_system(downloads_folder()));
    qv_test::write_bytes(Core_Common::wide_to_utf8(detail_file()), "<detail/>");

    ASSERT_TRUE(controller->create_task(torrent, save.wfile("")));
    EXPECT_TRUE(controller->resumed());
    // A successful resume replaces loading the torrent, so load_torrent must not appear in the log
    // at all.
    EXPECT_EQ(std::count(log.begin(), log.end(), "load_torrent"), 0);
    EXPECT_FALSE(controller->is_fresh_download());  // even at 0 per mille

    // A detail file that does not load: the task starts from the torrent.
    restart_core();
    // The file on disk stays the same; only the fake's answer changes, and the engine made below
    // picks it up.
    detail_loads = false;
    controller = CtrlTaskManage::create();
    log.clear();
    ASSERT_TRUE(controller->create_task(torrent, save.wfile("")));
    EXPECT_FALSE(controller->resumed());
    EXPECT_EQ(std::count(log.begin(), log.end(), "load_torrent"), 1);
    EXPECT_TRUE(controller->is_fresh_download());
    // One part per thousand is enough to end the fresh state, even for a task that was not
    // resumed.
    engine->status.progress_all = 1;
    EXPECT_FALSE(controller->is_fresh_download());
}

TEST_F(CtrlTaskManageTest, StartAndStopTheTask) {
    EXPECT_FALSE(controller->start_task(save.wfile("")));  // no task yet
    controller->stop_task();                               // nothing to stop
    controller->configure_core();
    ASSERT_TRUE(controller->create_task(torrent, save.wfile("a")));

    log.clear();
    // The folder given at start replaces the one from create_task, so the engine is told the path
    // again before it runs.
    EXPECT_TRUE(controller->start_task(save.wfile("b")));
    EXPECT_TRUE(controller->record()->is_running());
    EXPECT_EQ(log.front(), "set_save_path " + save.file("b") + "|abc|false");
    log.clear();
    // Returns true because the task is running, but folder "c" is not taken over: the empty log
    // shows that no new save path was set.
    EXPECT_TRUE(controller->start_task(save.wfile("c")));  // already running: nothing more
    EXPECT_TRUE(log.empty());

    controller->stop_task();
    EXPECT_TRUE(controller->record()->is_stopped());
    log.clear();
    controller->stop_task();
    EXPECT_TRUE(log.empty());
}

TEST_F(CtrlTaskManageTest, ShutdownStopsTheTaskAndAGoneControllerIsNoLongerCalled) {
    controller->shutdown();  // not configured: nothing
    controller->configure_core();
    ASSERT_TRUE(controller->create_task(torrent, save.wfile("")));
    ASSERT_TRUE(controller->start_task(save.wfile("")));
    // Kept because shutdown clears the controller's record, while the task itself lives on in the
    // pool and is still used below.
    TaskBasic* task = controller->record();
    controller->shutdown();
    EXPECT_TRUE(task->is_stopped());
    EXPECT_EQ(controller->record(), nullptr);
    EXPECT_EQ(Core_TaskManage::task_count(), 1u);  // the pool still owns it

    CtrlTaskManage::destroy();
    // Destroying the controller also unregisters it as the callback, so that a later notice from
    // the surviving task cannot reach a deleted object.
    EXPECT_EQ(Core_TaskManage::task_manage_callback(), nullptr);
    // A report posted now finds no callback.
    task->torrent->on_task_notify(Core_BitTorrent::task_notify_files_in_place);
}

}  // namespace
