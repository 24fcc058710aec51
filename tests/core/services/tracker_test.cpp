// The task tracker adapter over a fake task: the announce figures, the
// interval cap by running time, announced peers into the peer pool, the
// private tier switch, and the log routing.
#include "core/services/tracker.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/base/task_event_log.h"
#include "core/common/core_globals.h"
#include "core/common/interface_client_status.h"
#include "core/services/interface_tracker_client.h"
#include "core/services/tracker_client.h"
#include "core/services/tracker_client_list.h"
#include "core/services/tracker_fixed_urls.h"
#include "core/services/tracker_task_handler.h"
#include "tests/core/network/http_client_stack.h"
#include "tests/core/services/fake_tracker_task.h"
#include "tests/support/fake_clock.h"

#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace Core_BitTorrent;
using namespace Core_TrackerClient;
using qv_test::FakeTask;

// Takes the address in host order and stores it in network order, as the readers do; the port
// needs no conversion.
tracker_peer_t peer(std::uint32_t host_order_ip, std::uint16_t port, bool group = false) {
    tracker_peer_t p;
    p.ip = htonl(host_order_ip);
    p.port = port;
    p.from_group_tracker = group;
    return p;
}

class TrackerAdapter : public ::testing::Test {
protected:
    // task_ and tracker_ are members, so they are built before this body runs and destroyed after
    // the destructor's body: the Tracker has to come and go without the context created here. The
    // debug flag is shared by the process, so its old value is kept for the destructor to restore.
    TrackerAdapter() {
        create_global_context();
        debug_was_ = Core_Common::core_debug_enabled.load();
        Core_Common::core_debug_enabled = true;
    }
    ~TrackerAdapter() override {
        destroy_global_context();
        Core_Common::core_debug_enabled = debug_was_;
    }

    FakeTask task_;
    Tracker tracker_{&task_};
    bool debug_was_ = true;
};

TEST_F(TrackerAdapter, AnnounceFigures) {
    bt_global_context_t& context = *global_context();
    // Different fills for the two ids show which one ends up in peer_id and which in
    // alternate_peer_id.
    std::memset(context.peer_id, 'p', 20);
    std::memset(context.alt_peer_id, 'q', 20);
    task_.uploaded = 7;
    task_.pool_downloaded = 900;
    task_.pieces_downloaded = 800;
    task_.left = 12345;
    struct case_t {
        std::size_t known;
        std::uint16_t numwant;
    };
    // The number of peers asked for falls as the pool fills: 200 below 100 known peers, 100 from
    // 100 to 499, and 50 at 500. The cases sit on both sides of each step.
    for (const case_t& c : {case_t{0, 200}, case_t{99, 200}, case_t{100, 100}, case_t{499, 100}, case_t{500, 50}}) {
        task_.known = c.known;
        announce_params_t params;
        tracker_.get_announce_params(params);
        EXPECT_EQ(params.numwant, c.numwant) << c.known;
        EXPECT_EQ(params.info_hash[19], 0x5A);
        EXPECT_EQ(params.peer_id[0], 'p');
        EXPECT_EQ(params.alternate_peer_id[19], 'q');
        EXPECT_EQ(params.udp_port, 0);
        EXPECT_FALSE(params.want_udp);
        EXPECT_EQ(params.uploaded, 7u);
        EXPECT_EQ(params.downloaded, 800u);  // the smaller of the two counts
        EXPECT_EQ(params.left, 12345u);
    }
    // Now the pool's count is the smaller, 900 against 1000, which rules out an adapter that just
    // reports the pieces count.
    task_.pieces_downloaded = 1000;
    announce_params_t params;
    tracker_.get_announce_params(params);
    EXPECT_EQ(params.downloaded, 900u);
}

TEST_F(TrackerAdapter, IntervalCapFollowsTheRunningTime) {
    struct case_t {
        std::int64_t ran;
        unsigned asked;
        unsigned given;
    };
    // The cap is 1200 seconds until the task has run for 1800, then 1800, and 3600 from 7200 on;
    // the floor is 60. So 1800 asked after 1799 seconds gives 1200, and one second later 1800. A
    // request within the range, such as 600 after 10 seconds, is left alone.
    const std::vector<case_t> cases = {
        {1799, 1800, 1200}, {1800, 1800, 1800}, {1800, 5000, 1800}, {7199, 3000, 1800},
        {7200, 5000, 3600}, {0, 30, 60},        {0, 0, 60},          {10, 600, 600},
    };
    for (const case_t& c : cases) {
        task_.elapsed = c.ran;
        unsigned seconds = c.asked;
        tracker_.adjust_announce_interval(seconds);
        EXPECT_EQ(seconds, c.given) << c.ran << " " << c.asked;
    }
}

TEST_F(TrackerAdapter, AnnouncedPeersGoIntoThePool) {
    const std::vector<tracker_peer_t> from_tracker = {peer(0x0A000001, 6881), peer(0, 6881), peer(0x0A000002, 0),
                                                      peer(0xE0000001, 1), peer(0xFFFFFFFF, 1)};
    tracker_.on_peers_received(from_tracker, tracker_source_udp);
    // Unreachable entries are not offered; the event counts the whole list.
    ASSERT_EQ(task_.candidates.size(), 1u);
    EXPECT_EQ(task_.candidates[0], std::make_tuple(std::string("10.0.0.1"), std::uint16_t{6881}, 1, false));
    ASSERT_EQ(task_.log.events().size(), 1u);
    EXPECT_EQ(task_.log.events()[0].code, Tracker::event_peers_from_tracker);

    // The group tracker: no event, the flag goes with every peer.
    tracker_.on_peers_received({peer(0x0A000003, 1000, true)}, tracker_source_group);
    ASSERT_EQ(task_.candidates.size(), 2u);
    EXPECT_EQ(task_.candidates[1], std::make_tuple(std::string("10.0.0.3"), std::uint16_t{1000}, 2, true));
    EXPECT_EQ(task_.log.events().size(), 1u);
    // Any other URL: the pool's "unknown" source.
    tracker_.on_peers_received({peer(0x0A000004, 1000)}, tracker_source_other);
    EXPECT_EQ(std::get<2>(task_.candidates.back()), Tracker::peer_source_unknown);

    // Dropped while the task is stopped, or passive.
    task_.candidates.clear();
    task_.running = false;
    tracker_.on_peers_received(from_tracker, tracker_source_http);
    // Running is restored before passive is set, so each condition must drop the list on its own.
    // The log is not cleared, so the one event expected below is still that of the first call.
    task_.running = true;
    global_context()->bt.passive = true;
    tracker_.on_peers_received(from_tracker, tracker_source_http);
    EXPECT_TRUE(task_.candidates.empty());
    EXPECT_EQ(task_.log.events().size(), 1u);

    // Without a task nothing happens at all.
    Tracker bare(nullptr);
    bare.on_peers_received(from_tracker, tracker_source_http);
    bare.on_announce_done();
    unsigned seconds = 5000;
    bare.adjust_announce_interval(seconds);
    // The interval is limited even without a task: 5000 becomes 1200, the same cap as for a task
    // that has run for less than 1800 seconds.
    EXPECT_EQ(seconds, 1200u);
}

TEST_F(TrackerAdapter, LogsGoToTheTask) {
    tracker_.log_normal(4, L"n");
    tracker_.log_warning(4, L"w");
    tracker_.log_error(4, L"e");
    tracker_.log_debug(4, L"d");
    // With the flag off both debug calls are dropped, the per-tracker one and the general one, so
    // four tracker records and one event remain.
    Core_Common::core_debug_enabled = false;
    tracker_.log_debug(4, L"hidden");
    tracker_.debug_log(L"hidden too");
    Core_Common::core_debug_enabled = true;
    tracker_.debug_log(L"line");
    const auto& logs = task_.log.tracker_logs();
    ASSERT_EQ(logs.count(4), 1u);
    const std::vector<task_event_t>& entry = logs.at(4);
    ASSERT_EQ(entry.size(), 4u);
    // The codes are 0 for normal, 1 for debug, 2 for warning and 3 for error; the records stand in
    // the order of the calls, not of the codes.
    const std::vector<std::pair<int, std::wstring>> expected = {{0, L"n"}, {2, L"w"}, {3, L"e"}, {1, L"d"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entry[i].code, expected[i].first);
        EXPECT_EQ(entry[i].text, expected[i].second);
    }
    ASSERT_EQ(task_.log.events().size(), 1u);
    EXPECT_EQ(task_.log.events()[0].code, event_debug_info);
}

// The new tier was reset for the switch, which its per-URL log shows.
bool owner_logged_switch(const FakeTask& task) {
    // Searches the logs of every id, so the caller need not know which one belongs to the new
    // tier's URL. The text has to match as a whole.
    for (const auto& [id, records] : task.log.tracker_logs())
        for (const task_event_t& record : records)
            if (record.text == L"Tracker Reset for switch.") return true;
    return false;
}

// Through a real tier list: a private task whose tier fails twice on every
// URL switches tiers, and the switch closes its connections and dials the
// peers it knows again.
TEST(TrackerAdapterList, PrivateTierSwitchClosesAndRedialsThePeers) {
    qv_test::FakeClock clock;
    qv_test::HTTPClientStack stack;
    InterfaceTrackerClient module;
    module.initialize();
    const bool debug_was = Core_Common::core_debug_enabled.exchange(true);
    {
        // The inner block ends the tracker first and then the task it points to, both before the
        // module is uninitialised.
        FakeTask task;
        Tracker tracker(&task);
        TrackerClientList& list = *tracker.tracker_list();
        // A bar separates tiers and a semicolon the URLs within one, so this text gives {a, b} and
        // {c}.
        ASSERT_TRUE(
            tracker.tracker_list()->set_trackers_from_text(L"ftp://a/;|ftp://b/;ftp://c/", true, true, L";\r\n"));
        TrackerClient& first = *list.tiers()[0];
        // Two URLs with two failures each take four calls, after which current_tier is 1.
        for (int i = 0; i < 4; ++i) first.on_failure(L"boom");  // a, b, a, b
        EXPECT_EQ(list.current_tier(), 1u);
        // The fake task joins its calls into one string, so this checks that closing comes before
        // redialling and that each happens once.
        EXPECT_EQ(task.calls, "close;redial;");
        ASSERT_FALSE(task.log.events().empty());
        EXPECT_EQ(task.log.events().back().code, Tracker::event_tier_switched);
        EXPECT_TRUE(owner_logged_switch(task));

        std::vector<std::vector<std::string>> tiers;
        tracker.get_tracker_tiers(tiers);
        ASSERT_EQ(tiers.size(), 2u);
        std::sort(tiers[0].begin(), tiers[0].end());  // the failures rotated the first tier
        EXPECT_EQ(tiers, (std::vector<std::vector<std::string>>{{"ftp://a/", "ftp://b/"}, {"ftp://c/"}}));
        EXPECT_FALSE(tracker.tracker_list()->is_active_in_tracker());
        // The flag is set on the tier that is current since the switch, and the list then reports
        // itself active.
        list.tiers()[1]->active_in_tracker = true;
        EXPECT_TRUE(tracker.tracker_list()->is_active_in_tracker());
    }
    Core_Common::core_debug_enabled = debug_was;
    module.uninitialize();
}

}  // namespace
