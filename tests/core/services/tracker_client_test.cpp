// A tracker tier without a tracker: events, the unsupported-scheme path,
// rotation of failing URLs, retry delays and the private-torrent switch.
#include "core/services/tracker_client.h"

#include "core/services/interface_tracker_client.h"
#include "core/services/tracker_fixed_urls.h"
#include "tests/core/network/http_client_stack.h"
#include "tests/core/services/fake_tracker_owner.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Core_TrackerClient;
using namespace qv_test;

// Drives one tracker tier at a time against a fake owner whose logs and list record what the tier
// does. Most URLs use ftp, which the client cannot announce to, so set_event shows its outcome
// before it returns and no test has to pump the network. Other failures are injected by calling
// on_failure directly. The owner outlives the tiers built on it, so log lines and the switch count
// add up within a test.
class TrackerTier : public ::testing::Test {
protected:
    TrackerTier() { module_.initialize(); }
    // Members are destroyed only after this body has run, so without the explicit reset the tier
    // would still exist while the module is uninitialized.
    ~TrackerTier() override {
        tier_.reset();
        module_.uninitialize();
    }

    // Each call refills tier_, so treat a reference from an earlier call as dead.
    TrackerClient& tier(const std::vector<std::string>& urls) { return make_tier(tier_, owner_, urls); }
    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (const tracker_entry_t& e : tier_->entries) out.push_back(e.url);
        return out;
    }

    FakeClock clock_;  // timers read exact delays
    HTTPClientStack stack_;
    InterfaceTrackerClient module_;
    // Declared before tier_, so it is destroyed after the tier that refers to it.
    FakeTrackerOwner owner_;
    std::unique_ptr<TrackerClient> tier_;
};

TEST_F(TrackerTier, EntriesAreUniqueAndNumbered) {
    TrackerClient& t = tier({"ftp://a/", "ftp://b/"});
    // A duplicate URL is refused and leaves the list at two entries.
    EXPECT_FALSE(t.add_entry("ftp://a/"));
    ASSERT_EQ(t.entries.size(), 2u);
    EXPECT_EQ(t.entries[1].id, t.entries[0].id + 1);
    // -1 means that no count is known yet, as distinct from a reported 0.
    EXPECT_EQ(t.entries[0].seeders, -1);
    EXPECT_EQ(t.entry_url(1), "ftp://b/");
    // An index past the end gives an empty string, not a failure.
    EXPECT_EQ(t.entry_url(2), "");
    t.remove_entry("ftp://a/");
    EXPECT_FALSE(t.has_url("ftp://a/"));
    EXPECT_TRUE(t.has_url("ftp://b/"));
}

TEST_F(TrackerTier, UnsupportedSchemeIsMarkedAndLeftSilent) {
    TrackerClient& t = tier({"ftp://tracker.example/announce", "ftp://backup/"});
    t.set_event(tracker_event_started);
    EXPECT_EQ(t.entries[0].fail_count, TrackerClient::unusable);
    EXPECT_NE(t.entries[0].status_text.find(L": Unsupported Tracker URL."), std::wstring::npos);
    EXPECT_TRUE(owner_.logged(owner_.errors, L"Unsupported Tracker URL."));
    // No retry is armed and the usable-looking backup is not moved up: the started event simply
    // stays pending.
    EXPECT_FALSE(t.timer.is_armed());
    EXPECT_EQ(t.event, tracker_event_started);
    EXPECT_EQ(order(), (std::vector<std::string>{"ftp://tracker.example/announce", "ftp://backup/"}));
}

TEST_F(TrackerTier, EventsOnRegisteredAndUnregisteredTiers) {
    // The ftp URL serves as a probe: an attempted announce sets fail_count to unusable, so a count
    // still at 0 proves that nothing was sent.
    TrackerClient& t = tier({"ftp://a/"});
    // "started" on a registered tier sends nothing.
    t.active_in_tracker = true;
    t.set_event(tracker_event_started);
    EXPECT_TRUE(owner_.logged(owner_.debug, L"EVENT_START but Already active_in_tracker"));
    EXPECT_EQ(t.entries[0].fail_count, 0);
    EXPECT_EQ(t.event, tracker_event_none);

    // "stopped" on a registered tier clears the counts and goes out.
    t.entries[0].seeders = 5;
    t.set_event(tracker_event_stopped);
    EXPECT_EQ(t.event, tracker_event_stopped);
    EXPECT_EQ(t.entries[0].seeders, -1);
    EXPECT_EQ(t.entries[0].fail_count, TrackerClient::unusable);  // the ftp announce was attempted

    // "started" while that stop is unanswered replaces it: the stop's reply
    // would unregister the tier and leave it silent.
    t.entries[0].fail_count = 0;
    // The first "started" above logged the same line, so the log must be emptied for the next
    // check to mean anything.
    owner_.debug.clear();
    t.set_event(tracker_event_started);
    EXPECT_FALSE(owner_.logged(owner_.debug, L"EVENT_START but Already active_in_tracker"));
    EXPECT_EQ(t.event, tracker_event_started);
    EXPECT_EQ(t.entries[0].fail_count, TrackerClient::unusable);  // the ftp announce was attempted

    // "stopped" on a tier never registered resets it and sends nothing.
    TrackerClient& u = tier({"ftp://b/"});
    // Failure count, pending event and timer are all set first, so that the reset has something
    // visible to undo.
    u.entries[0].fail_count = 3;
    u.event = tracker_event_completed;
    u.schedule_announce(100);
    u.set_event(tracker_event_stopped);
    EXPECT_TRUE(owner_.logged(owner_.debug, L"EVENT_STOP but never active_in_tracker"));
    EXPECT_EQ(u.event, tracker_event_none);
    EXPECT_EQ(u.entries[0].fail_count, 0);
    EXPECT_FALSE(u.timer.is_armed());
}

TEST_F(TrackerTier, RotationPassesOverUnusableEntries) {
    struct case_t {
        std::vector<int> fails;  // of the entries a, b, c before the failure of a
        std::vector<std::string> order;
    };
    // The failed entry goes to the back, then unusable ones follow it: with 0, 10, 0 the list
    // becomes b c a, then c a b. A count of 5 is already enough to be passed over, as the last
    // case shows.
    const std::vector<case_t> cases = {
        {{0, 10, 0}, {"ftp://c/", "ftp://a/", "ftp://b/"}},
        {{0, 0, 0}, {"ftp://b/", "ftp://c/", "ftp://a/"}},
        {{0, 5, 10}, {"ftp://a/", "ftp://b/", "ftp://c/"}},  // no usable backup: back where it was
    };
    for (const case_t& c : cases) {
        TrackerClient& t = tier({"ftp://a/", "ftp://b/", "ftp://c/"});
        for (std::size_t i = 0; i < 3; ++i) t.entries[i].fail_count = c.fails[i];
        t.on_failure(L"boom");
        EXPECT_EQ(order(), c.order);
        EXPECT_TRUE(t.timer.is_armed());
    }
}

TEST_F(TrackerTier, RetryDelaysFollowTheFrontEntry) {
    TrackerClient& t = tier({"ftp://only/"});
    // The failures bring the count to 1, 2, 3 and 4; a lone entry rotates onto itself, so its own
    // count sets each delay.
    for (int expected : {20, 20, 30, 40}) {
        t.on_failure(L"boom");
        EXPECT_EQ(t.timer.remaining_seconds(), expected);
        EXPECT_EQ(order(), (std::vector<std::string>{"ftp://only/"}));
    }
    EXPECT_TRUE(owner_.logged(owner_.normal, L"schedule next announce in 00:40"));
    // The next failure is the 30th, which waits 1800 seconds.
    t.entries[0].fail_count = 29;
    t.on_failure(L"boom");
    EXPECT_EQ(t.timer.remaining_seconds(), 1800);

    // The group URL waits an hour after its very first failure, where an ordinary one waits 20
    // seconds.
    TrackerClient& g = tier({tracker_fixed_urls().group});
    g.on_failure(L"boom");
    EXPECT_EQ(g.timer.remaining_seconds(), 3600);
}

TEST_F(TrackerTier, PrivateTierSwitchesOnlyAfterEveryEntryFailedTwice) {
    owner_.list->private_torrent = true;
    TrackerClient& t = tier({"ftp://a/", "ftp://b/"});
    // Each failure is charged to the front entry and then rotates it away, so four calls alternate
    // a, b, a, b.
    t.on_failure(L"boom");  // a: 1 attempt
    t.on_failure(L"boom");  // b: 1 attempt
    t.on_failure(L"boom");  // a: 2
    EXPECT_EQ(owner_.list->switches, 0);
    t.on_failure(L"boom");  // b: 2, all at 2: asked to switch, none found: rotate
    EXPECT_EQ(owner_.list->switches, 1);
    EXPECT_TRUE(t.timer.is_armed());

    owner_.list->switch_result = true;
    // The previous failure armed the timer; cancelling it lets the last check show that a
    // successful switch does not arm it again.
    t.timer.cancel();
    const std::vector<std::string> before = order();
    t.on_failure(L"boom");
    EXPECT_EQ(owner_.list->switches, 2);
    EXPECT_EQ(order(), before);  // switched: this tier neither rotates nor waits
    EXPECT_FALSE(t.timer.is_armed());
}

TEST_F(TrackerTier, ResetForSwitchKeepsFailCounts) {
    TrackerClient& t = tier({"ftp://a/"});
    t.entries[0].fail_count = 4;
    t.entries[0].attempts = 4;
    t.active_in_tracker = true;
    t.reset_tracker(true);
    // Only the attempts and the registration are cleared for a switch; the plain reset below
    // clears the fail count too.
    EXPECT_EQ(t.entries[0].fail_count, 4);
    EXPECT_EQ(t.entries[0].attempts, 0);
    EXPECT_FALSE(t.active_in_tracker);
    EXPECT_TRUE(owner_.logged(owner_.debug, L"Tracker Reset for switch."));
    t.reset_tracker(false);
    EXPECT_EQ(t.entries[0].fail_count, 0);
}

TEST_F(TrackerTier, ShufflePutsUdpFirst) {
    // The scheme matches in either case, but "udp:" without the slashes does not count as UDP.
    TrackerClient& t = tier({"http://a/", "UDP://b:1/", "http://c/", "udp://d:2/", "udp:"});
    t.shuffle_udp_first();
    ASSERT_EQ(t.entries.size(), 5u);
    // The order within the UDP group is random, so only membership of the first two places is
    // checked.
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string& url = t.entries[i].url;
        EXPECT_TRUE(url == "UDP://b:1/" || url == "udp://d:2/") << url;
    }
    // The fixed dht entry keeps the front place even when a UDP tracker is present.
    TrackerClient& dht = tier({tracker_fixed_urls().dht, "udp://x:1/"});
    dht.shuffle_udp_first();
    EXPECT_EQ(dht.entries[0].url, tracker_fixed_urls().dht);
}

}  // namespace
