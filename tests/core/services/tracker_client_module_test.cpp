// The tracker client module's working objects, the retry policy, the peer id
// choice and the P2P-cache probe reply.
#include "core/services/interface_tracker_client.h"
#include "core/services/tracker_policy.h"
#include "core/services/tracker_settings.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Core_TrackerClient;

// Each test gets its own module_, initialized before the body and uninitialized after it, so what
// one test writes through TrackerPolicy::instance() or TrackerSettings::instance() does not reach
// the next.
class TrackerModule : public ::testing::Test {
protected:
    void SetUp() override { module_.initialize(); }
    void TearDown() override { module_.uninitialize(); }
    InterfaceTrackerClient module_;
};

// Only the body is filled in; the other fields keep their defaults, so a test that wants a
// transport failure sets the error on the returned result.
Core_HTTPClient::http_result_t reply(const std::string& body) {
    Core_HTTPClient::http_result_t result;
    result.body.data = std::make_shared<std::string>(body);
    return result;
}

TEST_F(TrackerModule, WorkingObjectsLiveFromInitializeToUninitialize) {
    ASSERT_NE(TrackerPolicy::instance(), nullptr);
    ASSERT_NE(TrackerSettings::instance(), nullptr);
    // The key must fit in 16 bits: 0xFFFF is the largest value that passes.
    EXPECT_LT(TrackerSettings::instance()->announce_key, 0x10000u);
    const tracker_options_t options;
    EXPECT_FALSE(options.p2pcache_enabled);
    EXPECT_TRUE(options.group_tracker_enabled);
    EXPECT_FALSE(options.always_alternate_peer_id);

    // A second initialize replaces the objects; uninitialize clears both.
    TrackerSettings::instance()->options.user_agent = "changed";
    // The changed user_agent is the marker here: finding it empty afterwards shows that fresh
    // settings took over. Call instance() again after this, as a pointer taken earlier belongs to
    // the replaced object.
    module_.initialize();
    EXPECT_TRUE(TrackerSettings::instance()->options.user_agent.empty());
    // Initialize calls are not counted: after two of them, this single uninitialize already leaves
    // both instances null.
    module_.uninitialize();
    EXPECT_EQ(TrackerPolicy::instance(), nullptr);
    EXPECT_EQ(TrackerSettings::instance(), nullptr);
    // With neither policy nor settings to consult, the answer falls back to false.
    EXPECT_FALSE(uses_alternate_peer_id("http://anything/"));

    // A datagram after uninitialize is not taken.
    auto package = boost::make_shared<Core_Socket::udp_package_t>();
    EXPECT_FALSE(InterfaceTrackerClient::on_udp_received(package));
    // Brings the module up again so that TearDown has an initialized one to shut down.
    module_.initialize();
}

TEST_F(TrackerModule, RetryDelaysFollowTheTableAndStayAtItsEnd) {
    const TrackerPolicy& policy = *TrackerPolicy::instance();
    ASSERT_EQ(policy.retry_delays.size(), 24u);
    // Pairs of fail count and expected delay. The count is the index into the 24 delays, so 23
    // reads the last one, 1800, and 24 and 30 are held at that same entry.
    const std::vector<std::pair<int, int>> cases = {{0, 10}, {1, 20}, {2, 20}, {3, 30}, {4, 40},
                                                    {11, 120}, {22, 1500}, {23, 1800}, {24, 1800}, {30, 1800}};
    for (const auto& [fails, delay] : cases) EXPECT_EQ(policy.retry_delay(fails), delay) << fails;
}

TEST_F(TrackerModule, PeerIdChoice) {
    announce_params_t params;
    // Different first bytes let the comparisons tell which id was chosen.
    params.peer_id[0] = 'P';
    params.alternate_peer_id[0] = 'A';
    // Empty lists and the option off: every tracker gets the primary id.
    EXPECT_EQ(choose_peer_id(params, "http://tracker.example/announce"), params.peer_id);
    EXPECT_EQ(choose_peer_id(params, "udp://x:1/"), params.peer_id);

    TrackerPolicy::instance()->alternate_prefixes = {"HTTP://Alt.Example/"};
    EXPECT_EQ(choose_peer_id(params, "http://alt.example/announce"), params.alternate_peer_id);
    EXPECT_EQ(choose_peer_id(params, "http://other.example/announce"), params.peer_id);

    // The option overrides the prefix list: other.example, given the primary id just above, now
    // gets the alternate.
    TrackerSettings::instance()->options.always_alternate_peer_id = true;
    EXPECT_EQ(choose_peer_id(params, "http://other.example/announce"), params.alternate_peer_id);
}

TEST_F(TrackerModule, CompanionTrackersJoinAsBackupsOfTheFirstMatchingEntry) {
    TrackerPolicy& policy = *TrackerPolicy::instance();
    policy.companions = {{"http://A.example/", {"http://c1/", "http://c2/"}}, {"http://a.example/x", {"http://c3/"}}};
    std::vector<std::pair<std::string, std::string>> added;
    // Records each call instead of changing a tracker list. The second argument is the full
    // tracker URL, not the prefix that matched.
    const TrackerPolicy::add_backup_t add = [&](const std::string& url, const std::string& backup_of) {
        added.emplace_back(url, backup_of);
        return true;
    };
    policy.add_companion_trackers(add, "http://a.example/xyz");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"http://c1/", "http://a.example/xyz"}, {"http://c2/", "http://a.example/xyz"}};
    EXPECT_EQ(added, expected);
    added.clear();
    policy.add_companion_trackers(add, "http://b.example/");
    EXPECT_TRUE(added.empty());
}

TEST_F(TrackerModule, ProbeReply) {
    TrackerSettings& settings = *TrackerSettings::instance();
    // While the P2P-cache tracker is off nothing changes.
    settings.httpclient_visit_finished(reply("d8:p2pcache9:supportede"));
    EXPECT_FALSE(settings.p2pcache_supported);

    settings.options.p2pcache_enabled = true;
    struct step_t {
        std::string body;
        bool error;
        bool supported_after;
    };
    // The steps share one flag, so their order matters: a row marked unchanged keeps the true left
    // by the row before it. The last row shows that support can return after a "no".
    const std::vector<step_t> steps = {
        {"d8:p2pcache9:supportede", false, true},
        {"not bencode", false, true},        // decode error: unchanged
        {"d3:fooi1ee", false, true},         // no record: unchanged
        {"d8:p2pcache9:supportede", true, true},  // transport error: unchanged
        {"d8:p2pcache2:noe", false, false},
        {"d8:p2pcache9:supportede", false, true},
    };
    settings.p2pcache_supported = false;
    for (const step_t& step : steps) {
        Core_HTTPClient::http_result_t result = reply(step.body);
        if (step.error) result.error = boost::system::error_code(111, boost::system::system_category());
        // Starts the "no" step from true, so the false expected after it can only come from the
        // reply.
        if (step.body == "d8:p2pcache2:noe") settings.p2pcache_supported = true;
        settings.httpclient_visit_finished(result);
        EXPECT_EQ(settings.p2pcache_supported, step.supported_after) << step.body;
    }
}

}  // namespace
