// Announces to Debian's opentracker on 127.0.0.1, over HTTP and over UDP: two
// clients of the same torrent learn of each other, and "completed" and
// "stopped" change the tracker's counts. Skipped with a message when
// opentracker is not installed.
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
#include "tests/core/network/http_client_stack.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/udp_stack.h"
#include "tests/core/services/fake_tracker_owner.h"
#include "tests/core/services/fake_tracker_task.h"
#include "tests/core/services/open_tracker.h"
#include "tests/support/fake_clock.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace Core_TrackerClient;
using namespace qv_test;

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
        ASSERT_TRUE(adapter.tracker_list()->set_trackers_from_text(text, false, false, L";\r\n"));
        list.announce_event(tracker_event_started);
        ASSERT_TRUE(stack.pump_until([&] { return list.tiers()[1]->active_in_tracker && list.tiers()[0]->entries[0].attempts == 1; }));
        EXPECT_TRUE(adapter.tracker_list()->is_active_in_tracker());
        ASSERT_FALSE(task.log.events().empty());
        EXPECT_EQ(task.log.events().back().code, Core_BitTorrent::Tracker::event_peers_from_tracker);
        list.announce_event(tracker_event_stopped);
        ASSERT_TRUE(stack.pump_until([&] { return !list.tiers()[1]->active_in_tracker; }));
    }

    FakeTask task;
    Core_BitTorrent::Tracker adapter(&task);
    TrackerClientList& list = *adapter.tracker_list();
    ASSERT_TRUE(adapter.tracker_list()->set_trackers_from_text(text, true, true, L";\r\n"));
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
    EXPECT_EQ(task.calls, "close;redial;");
    EXPECT_FALSE(dead.timer.is_armed());  // the task has moved on

    list.announce_event(tracker_event_stopped);
    ASSERT_TRUE(stack.pump_until([&] { return !live.active_in_tracker; }));
    module.uninitialize();
}

}  // namespace
