// Announces to Debian's opentracker on 127.0.0.1, over HTTP and over UDP: two
// clients of the same torrent learn of each other, and "completed" and
// "stopped" change the tracker's counts. Skipped with a message when
// opentracker is not installed.
#include "core/common/byte_values.h"
#include "core/common/string_utils.h"
#include "core/network/interface_socket.h"
#include "core/network/interface_udp_callback.h"
#include "core/network/udp_pool.h"
#include "core/services/interface_tracker_client.h"
#include "core/services/tracker.h"
#include "core/services/tracker_client.h"
#include "core/services/tracker_client_list.h"
#include "core/services/tracker_client_udp.h"
#include "core/services/tracker_client_udp_manage.h"
#include "core/services/tracker_settings.h"
#include "platform/process_spawn.h"
#include "tests/core/network/http_client_stack.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/udp_stack.h"
#include "tests/core/services/fake_tracker_owner.h"
#include "tests/core/services/fake_tracker_task.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Core_TrackerClient;
using namespace qv_test;

constexpr const char* opentracker_path = "/usr/bin/opentracker";
constexpr const char* tracker_ip = "127.0.0.1";

// True once the tracker answers an announce of the test's torrent with a
// peer interval: it listens and has loaded its whitelist (which it may do
// after it starts listening). The probe says "stopped", so it never shows
// up as a peer.
bool answers_announces(std::uint16_t port, const std::string& hash_hex) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    fd_guard guard(fd);
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, tracker_ip, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    std::string hash;
    for (std::size_t i = 0; i + 1 < hash_hex.size(); i += 2) hash += "%" + hash_hex.substr(i, 2);
    const std::string request = "GET /announce?info_hash=" + hash +
                                "&peer_id=probeprobeprobeprobe&port=1&event=stopped HTTP/1.0\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string reply;
    char buffer[1024];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    return reply.find("8:interval") != std::string::npos;
}

// True once the tracker answers a UDP announce of the test's torrent with
// its counts (at least 20 bytes): it serves UDP and knows the torrent. The
// probe says "stopped", so it never shows up as a peer.
bool answers_udp_announces(std::uint16_t port, const std::string& hash_hex) {
    TestUdpSocket probe;
    const std::string connect = Core_Common::be64_string(0x41727101980ull) + Core_Common::be32_string(0) +
                                Core_Common::be32_string(0x1234);
    if (!probe.send_to(port, connect)) return false;
    const std::optional<std::string> connected = probe.receive(200);
    if (!connected || connected->size() < 16 || connected->substr(0, 8) != connect.substr(8, 8)) return false;
    std::string announce = connected->substr(8, 8) + Core_Common::be32_string(1) + Core_Common::be32_string(0x5678);
    announce += Core_Common::hex_decode(hash_hex) + "probeprobeprobeprobe";
    announce += std::string(24, '\0') + Core_Common::be32_string(3) + std::string(12, '\0');
    announce += Core_Common::be16_string(1) + std::string(2, '\0');
    if (!probe.send_to(port, announce)) return false;
    const std::optional<std::string> reply = probe.receive(200);
    return reply && reply->size() >= 20 && reply->substr(0, 8) == announce.substr(8, 8);
}

// opentracker with a whitelist that holds the test's info hash (Debian
// builds it to serve whitelisted torrents only), ended by its process id.
class OpenTracker {
public:
    OpenTracker(const std::string& hash_hex) : port_(unused_port()) {
        ::chmod(dir_.path().c_str(), 0755);  // it drops to an unprivileged user
        std::ofstream(dir_.file("whitelist.txt")) << hash_hex << "\n";
        std::ofstream(dir_.file("opentracker.conf")) << "access.whitelist /whitelist.txt\n";
        ::chmod(dir_.file("whitelist.txt").c_str(), 0644);
        ::chmod(dir_.file("opentracker.conf").c_str(), 0644);
        const std::string port = std::to_string(port_);
        pid_ = platform::spawn_process({opentracker_path, "-f", dir_.file("opentracker.conf"), "-i", tracker_ip, "-p",
                                        port, "-P", port, "-d", dir_.path()},
                                       dir_.path());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && !ready_ && std::chrono::steady_clock::now() < deadline) {
            ready_ = answers_announces(port_, hash_hex) && answers_udp_announces(port_, hash_hex);
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~OpenTracker() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int code = 0;
        platform::wait_process(pid_, 5000, code);
    }
    OpenTracker(const OpenTracker&) = delete;
    OpenTracker& operator=(const OpenTracker&) = delete;

    bool ready() const { return ready_; }
    std::string url() const { return "http://" + std::string(tracker_ip) + ":" + std::to_string(port_) + "/announce"; }
    // The same tracker over UDP, on the same port number.
    std::string udp_url() const { return "udp://" + std::string(tracker_ip) + ":" + std::to_string(port_) + "/announce"; }

private:
    TempDir dir_;
    std::uint16_t port_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Two clients of the test's torrent announce to the tracker at the URL:
// each learns of the other, "completed" makes the first a seed, and after
// "stopped" the second no longer hears of it. after_completed adds the
// protocol's own checks on the first tier.
void two_clients_meet(HTTPClientStack& stack, const std::string& url, std::uint8_t hash_base,
                      const std::function<void(TrackerClient& first)>& after_completed) {
    FakeTrackerOwner first, second;
    for (FakeTrackerOwner* owner : {&first, &second}) {
        for (int i = 0; i < 20; ++i) {
            owner->params.info_hash[i] = static_cast<std::uint8_t>(hash_base + i);
            owner->params.peer_id[i] = static_cast<std::uint8_t>((owner == &first ? 'a' : 'A') + i);
        }
        owner->params.numwant = 50;
        owner->params.left = 1000;
    }
    first.params.tcp_port = 7001;
    second.params.tcp_port = 7002;
    std::unique_ptr<TrackerClient> first_tier, second_tier;
    TrackerClient& a = make_tier(first_tier, first, {url});
    TrackerClient& b = make_tier(second_tier, second, {url});
    // The list may hold the asking client too.
    const auto has_first = [](const std::vector<tracker_peer_t>& list) {
        for (const tracker_peer_t& p : list)
            if (p.port == 7001 && p.ip == htonl(0x7F000001)) return true;
        return false;
    };

    // What a tier went through, for a failure message.
    const auto story = [](const TrackerClient& tier, const FakeTrackerOwner& owner) {
        std::wstring text = tier.entries[0].status_text;
        for (const std::wstring& line : owner.debug) text += L" | " + line;
        for (const std::wstring& line : owner.errors) text += L" | " + line;
        return Core_Common::wide_to_utf8(text);
    };

    a.set_event(tracker_event_started);
    ASSERT_TRUE(stack.pump_until([&] { return a.active_in_tracker; })) << story(a, first);
    EXPECT_EQ(a.entries[0].leechers, 1);
    EXPECT_EQ(a.entries[0].seeders, 0);
    EXPECT_TRUE(a.timer.is_armed());

    b.set_event(tracker_event_started);
    ASSERT_TRUE(stack.pump_until([&] { return b.active_in_tracker; })) << story(b, second);
    ASSERT_EQ(second.list->deliveries.size(), 1u);
    EXPECT_EQ(second.list->deliveries[0].second, url);
    EXPECT_TRUE(has_first(second.list->deliveries[0].first));
    EXPECT_EQ(b.entries[0].leechers, 2);

    first.params.left = 0;
    a.set_event(tracker_event_completed);
    ASSERT_TRUE(stack.pump_until([&] { return a.event == tracker_event_none; })) << story(a, first);
    EXPECT_EQ(a.entries[0].seeders, 1);
    EXPECT_EQ(a.entries[0].leechers, 1);
    after_completed(a);

    a.set_event(tracker_event_stopped);
    ASSERT_TRUE(stack.pump_until([&] { return !a.active_in_tracker; })) << story(a, first);
    EXPECT_FALSE(a.timer.is_armed());
    b.announce();
    const std::size_t before = second.list->deliveries.size();
    ASSERT_TRUE(stack.pump_until([&] { return second.list->deliveries.size() > before; })) << story(b, second);
    EXPECT_FALSE(has_first(second.list->deliveries.back().first));
    EXPECT_EQ(b.entries[0].seeders, 0);
}

TEST(OpenTrackerAnnounce, TwoClientsMeetAndTheEventsChangeTheCounts) {
    if (::access(opentracker_path, X_OK) != 0) GTEST_SKIP() << "opentracker is not installed (scripts/install_deps.sh)";
    HTTPClientStack stack;
    InterfaceTrackerClient module;
    module.initialize();
    OpenTracker tracker("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00010203");
    ASSERT_TRUE(tracker.ready());
    two_clients_meet(stack, tracker.url(), 0xF0, [](TrackerClient& first) {
        EXPECT_EQ(first.entries[0].downloaded, 1);  // the scrape figure the HTTP reply carries
    });
    module.uninitialize();
}

TEST(OpenTrackerAnnounce, TwoClientsMeetOverUdp) {
    if (::access(opentracker_path, X_OK) != 0) GTEST_SKIP() << "opentracker is not installed (scripts/install_deps.sh)";
    // Declared before the stack, so that it outlives the UDP pool.
    Core_Wire::InterfaceUDPCallbackTemplate<InterfaceTrackerClient> adaptor;
    HTTPClientStack stack;
    Core_Wire::register_udp_callback(&adaptor);
    ASSERT_TRUE(Core_Socket::open_udp_listener(unused_udp_port()));
    InterfaceTrackerClient module;
    module.initialize();
    OpenTracker tracker("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
    ASSERT_TRUE(tracker.ready());
    two_clients_meet(stack, tracker.udp_url(), 0xA0, [](TrackerClient& first) {
        // "completed" went out on the connection the start made.
        ASSERT_NE(first.udp_client(), nullptr);
        EXPECT_NE(first.udp_client()->connection_id, 0u);
    });
    EXPECT_TRUE(TrackerClientUDPManage::instance()->transactions().empty());
    module.uninitialize();
}

// A task's tracker list through its adapter, with a tier whose tracker is
// down (nothing listens on its port) before the tier of opentracker: a
// public torrent announces to both tiers at once; a private one announces
// to its first tier only, and after that tier's URL failed twice it moves
// on to opentracker's tier, dropping the task's peers.
TEST(OpenTrackerAnnounce, TiersOfAPublicAndOfAPrivateTask) {
    if (::access(opentracker_path, X_OK) != 0) GTEST_SKIP() << "opentracker is not installed (scripts/install_deps.sh)";
    FakeClock clock;  // the retry delay passes at once
    HTTPClientStack stack;
    InterfaceTrackerClient module;
    module.initialize();
    std::string hash_hex;
    for (int i = 0; i < 20; ++i) hash_hex += "5a";  // the fake task's info hash
    OpenTracker tracker(hash_hex);
    ASSERT_TRUE(tracker.ready());
    const std::wstring text = L"http://127.0.0.1:" + std::to_wstring(unused_port()) + L"/announce;" +
                              Core_Common::utf8_to_wide(tracker.url());

    {
        FakeTask task;
        Core_BitTorrent::Tracker adapter(&task);
        TrackerClientList& list = *adapter.tracker_list();
        ASSERT_TRUE(adapter.set_trackers_from_text(text, false, false, L";\r\n"));
        list.announce_event(tracker_event_started);
        ASSERT_TRUE(stack.pump_until([&] { return list.tiers()[1]->active_in_tracker && list.tiers()[0]->entries[0].attempts == 1; }));
        EXPECT_TRUE(adapter.is_active_in_tracker());
        ASSERT_FALSE(task.log.events().empty());
        EXPECT_EQ(task.log.events().back().code, Core_BitTorrent::Tracker::event_peers_from_tracker);
        list.announce_event(tracker_event_stopped);
        ASSERT_TRUE(stack.pump_until([&] { return !list.tiers()[1]->active_in_tracker; }));
    }

    FakeTask task;
    Core_BitTorrent::Tracker adapter(&task);
    TrackerClientList& list = *adapter.tracker_list();
    ASSERT_TRUE(adapter.set_trackers_from_text(text, true, true, L";\r\n"));
    ASSERT_EQ(list.tiers().size(), 2u);
    TrackerClient& dead = *list.tiers()[0];
    TrackerClient& live = *list.tiers()[1];
    list.announce_event(tracker_event_started);
    ASSERT_TRUE(stack.pump_until([&] { return dead.entries[0].attempts == 1; }));
    EXPECT_EQ(live.event, tracker_event_none);  // not asked
    ASSERT_EQ(dead.timer.remaining_seconds(), 20);
    clock.advance(20001);
    ASSERT_TRUE(stack.pump_until([&] { return live.active_in_tracker; }))
        << Core_Common::wide_to_utf8(live.entries[0].status_text);
    EXPECT_EQ(list.current_tier(), 1u);
    EXPECT_EQ(task.calls, "close;clear;");
    EXPECT_FALSE(dead.timer.is_armed());  // the task has moved on

    list.announce_event(tracker_event_stopped);
    ASSERT_TRUE(stack.pump_until([&] { return !live.active_in_tracker; }));
    module.uninitialize();
}

}  // namespace
