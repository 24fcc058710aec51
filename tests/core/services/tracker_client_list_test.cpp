// A task's tracker list: tiers from a torrent and from the text form, the
// add and move rules, the pseudo-trackers, events to all tiers or to the
// current tier of a private torrent, the tier switch, peer sources, and the
// list, copy and export forms. Tiers use "ftp" URLs where an announce must
// not reach the network: they take the unsupported-scheme path.
#include "core/services/tracker_client_list.h"

#include "core/common/bencode.h"
#include "core/common/core_globals.h"
#include "core/services/interface_tracker_client.h"
#include "core/services/tracker_client.h"
#include "core/services/tracker_fixed_urls.h"
#include "core/services/tracker_policy.h"
#include "core/services/tracker_settings.h"
#include "tests/core/network/http_client_stack.h"
#include "tests/core/services/fake_tracker_owner.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace Core_TrackerClient;
using namespace qv_test;
using Core_Common::bencode_dict;
using Core_Common::bencode_int;
using Core_Common::bencode_list;
using Core_Common::bencode_string;

class TrackerList : public ::testing::Test {
protected:
    TrackerList() : owner_(FakeTrackerOwner::real_list_t{}), list_(*owner_.tracker_list()) {
        module_.initialize();
        debug_was_ = Core_Common::core_debug_enabled.load();
        Core_Common::core_debug_enabled = true;
    }
    ~TrackerList() override {
        list_.clear();
        module_.uninitialize();
        Core_Common::core_debug_enabled = debug_was_;
    }

    // The tiers as URL lists, in list order.
    tracker_tiers_t tiers() const {
        tracker_tiers_t out;
        for (const TrackerClient* t : list_.tiers()) {
            out.emplace_back();
            for (const tracker_entry_t& e : t->entries) out.back().push_back(e.url);
        }
        return out;
    }
    bool import(const std::map<std::string, std::string>& top) {
        const std::string text = bencode_dict(top);
        Core_Common::bencode_tree_t tree;
        EXPECT_TRUE(tree.parse(text.data(), text.size()));
        return list_.import_torrent_trackers(tree);
    }
    static std::string announce_list(const tracker_tiers_t& tiers) {
        std::vector<std::string> encoded;
        for (const std::vector<std::string>& tier : tiers) {
            std::vector<std::string> urls;
            for (const std::string& url : tier) urls.push_back(bencode_string(url));
            encoded.push_back(bencode_list(urls));
        }
        return bencode_list(encoded);
    }

    FakeClock clock_;
    HTTPClientStack stack_;
    InterfaceTrackerClient module_;
    FakeTrackerOwner owner_;
    TrackerClientList& list_;
    bool debug_was_ = true;
    const tracker_fixed_urls_t& fixed_ = tracker_fixed_urls();
};

TEST_F(TrackerList, ImportFromATorrent) {
    const std::string A = "http://a.example/announce", B = "udp://b.example:80/announce",
                      C = "http://c.example/announce", D = "http://d.example/announce";
    ASSERT_TRUE(import({{"announce", bencode_string(A)}, {"announce-list", announce_list({{A, B}, {C}})}}));
    EXPECT_EQ(tiers(), (tracker_tiers_t{{A, B}, {C}, {fixed_.dht}}));
    EXPECT_TRUE(list_.dht_enabled());
    EXPECT_FALSE(list_.is_private());

    // Another announce gets a tier of its own; nodes join the DHT tier;
    // URLs are trimmed and normalised.
    list_.clear();
    ASSERT_TRUE(import({{"announce", bencode_string(" " + D + "\r\n")},
                        {"announce-list", announce_list({{A, B}, {C}})},
                        {"nodes", bencode_list({bencode_list({bencode_string("10.0.0.1"), bencode_int(6881)}),
                                                bencode_list({bencode_string("router.example"), bencode_int(1)})})}}));
    EXPECT_EQ(tiers(), (tracker_tiers_t{{A, B},
                                        {C},
                                        {D},
                                        {fixed_.dht, "node://10.0.0.1:6881/", "node://router.example:1/"}}));

    // A private torrent: no DHT tier, and no pseudo-trackers at the start.
    list_.clear();
    ASSERT_TRUE(import({{"announce", bencode_string(A)},
                        {"info", bencode_dict({{"private", bencode_int(1)}})}}));
    EXPECT_TRUE(list_.is_private());
    EXPECT_FALSE(list_.dht_enabled());
    TrackerSettings::instance()->options.p2pcache_enabled = true;
    TrackerSettings::instance()->p2pcache_supported = true;
    list_.update_pseudo_trackers();
    EXPECT_EQ(tiers(), (tracker_tiers_t{{A}}));

    // Not private: the DHT tier, the P2P-cache tracker and the hidden group
    // tracker come (and go again when switched off).
    list_.set_trackers(true, false, {{A}});
    list_.update_pseudo_trackers();
    EXPECT_EQ(tiers(), (tracker_tiers_t{{A}, {fixed_.dht}, {fixed_.p2pcache}, {fixed_.group}}));
    EXPECT_TRUE(list_.tiers()[1]->is_system);
    EXPECT_FALSE(list_.tiers()[2]->is_hidden);
    EXPECT_TRUE(list_.tiers()[3]->is_system && list_.tiers()[3]->is_hidden);
    TrackerSettings::instance()->options.group_tracker_enabled = false;
    TrackerSettings::instance()->p2pcache_supported = false;
    list_.update_pseudo_trackers();
    EXPECT_EQ(tiers(), (tracker_tiers_t{{A}, {fixed_.dht}}));
}

TEST_F(TrackerList, TextForm) {
    struct case_t {
        std::wstring text;
        tracker_tiers_t tiers;
    };
    const std::vector<case_t> cases = {
        {L"ftp://a/;|ftp://b/;ftp://c/", {{"ftp://a/", "ftp://b/"}, {"ftp://c/"}}},
        {L"|ftp://b/", {{"ftp://b/"}}},
        // One URL per line: the empty pieces between "\r" and "\n" do not
        // take the backups away from their tier.
        {L"ftp://a/\r\n| ftp://b/\r\n\r\nftp://c/\r\n", {{"ftp://a/", "ftp://b/"}, {"ftp://c/"}}},
        {L"ftp://\u00e9t\u00e9/", {{"ftp://%C3%A9t%C3%A9/"}}},
    };
    for (const case_t& c : cases) {
        ASSERT_TRUE(owner_.tracker_list()->set_trackers_from_text(c.text, false, false, L";\r\n"));
        EXPECT_EQ(tiers(), c.tiers);
    }
}

TEST_F(TrackerList, AddMovesAndMergesUrls) {
    EXPECT_FALSE(list_.add_url("", "", false, false));
    EXPECT_FALSE(list_.add_url(fixed_.own_udp, "", false, false));
    EXPECT_TRUE(list_.tiers().empty());

    ASSERT_TRUE(list_.add_url("ftp://a/", "", false, false));
    ASSERT_TRUE(list_.add_url("ftp://b/", "ftp://a/", false, false));
    ASSERT_TRUE(list_.add_url("ftp://c/", "", false, false));
    ASSERT_TRUE(list_.add_url("ftp://d/", "ftp://nowhere/", false, false));  // no such tier: a new one
    EXPECT_EQ(tiers(), (tracker_tiers_t{{"ftp://a/", "ftp://b/"}, {"ftp://c/"}, {"ftp://d/"}}));
    const TrackerClient* c_tier = list_.tiers()[1];

    // Opening a tier with a URL that already has a tier of its own: nothing.
    ASSERT_TRUE(list_.add_url("ftp://c/", "", false, false));
    EXPECT_EQ(list_.tiers()[1], c_tier);
    EXPECT_EQ(list_.tiers().size(), 3u);
    // Opening a tier with a URL that is a backup elsewhere moves it.
    ASSERT_TRUE(list_.add_url("ftp://b/", "", false, false));
    EXPECT_EQ(tiers(), (tracker_tiers_t{{"ftp://a/"}, {"ftp://c/"}, {"ftp://d/"}, {"ftp://b/"}}));
    // As a backup of another tier's URL: moved there, its old tier deleted.
    ASSERT_TRUE(list_.add_url("ftp://c/", "ftp://a/", false, false));
    EXPECT_EQ(tiers(), (tracker_tiers_t{{"ftp://a/", "ftp://c/"}, {"ftp://d/"}, {"ftp://b/"}}));
    EXPECT_TRUE(list_.contains_url("ftp://c/"));

    EXPECT_TRUE(list_.remove_url("ftp://d/"));
    EXPECT_FALSE(list_.remove_url("ftp://d/"));
    EXPECT_EQ(tiers(), (tracker_tiers_t{{"ftp://a/", "ftp://c/"}, {"ftp://b/"}}));
}

TEST_F(TrackerList, EventsReachEveryTierOrTheCurrentTierOfAPrivateTorrent) {
    list_.set_trackers(true, false, {{"ftp://a/"}, {"ftp://b/"}});
    list_.announce_event(tracker_event_started);
    EXPECT_TRUE(owner_.logged(owner_.debug_lines, L"Connecting Tracker to say Start, waiting for response"));
    ASSERT_EQ(list_.tiers().size(), 3u);
    for (const TrackerClient* t : list_.tiers()) {
        EXPECT_EQ(t->event, tracker_event_started);
        EXPECT_EQ(t->entries[0].fail_count, TrackerClient::unusable);  // announced: no scheme it can use
    }
    // The DHT tier makes no request and shows why.
    EXPECT_NE(list_.tiers()[0]->entries[0].status_text.find(L"Unsupported Tracker URL."), std::wstring::npos);
    EXPECT_EQ(list_.tiers()[0]->entries[0].url, fixed_.dht);

    list_.set_trackers(false, true, {{"ftp://a/"}, {"ftp://b/"}});
    for (TrackerClient* t : list_.tiers()) t->reset_tracker(false);
    list_.announce_event(tracker_event_completed);
    EXPECT_TRUE(owner_.logged(owner_.debug_lines, L"Connecting Tracker to say Complete, waiting for response"));
    EXPECT_EQ(tiers(), (tracker_tiers_t{{"ftp://a/"}, {"ftp://b/"}}));
    EXPECT_EQ(list_.tiers()[0]->event, tracker_event_completed);
    EXPECT_EQ(list_.tiers()[1]->event, tracker_event_none);
    EXPECT_EQ(list_.tiers()[1]->entries[0].fail_count, 0);
}

TEST_F(TrackerList, CompanionTrackersJoinAtTheStart) {
    TrackerPolicy::instance()->companions = {{"FTP://A/", {"ftp://a2/", "ftp://a3/"}}};
    list_.set_trackers(false, false, {{"ftp://a/x"}, {"ftp://b/"}});
    list_.announce_event(tracker_event_started);
    ASSERT_EQ(list_.tiers().size(), 2u);
    const TrackerClient* first = list_.tiers()[0];
    EXPECT_EQ(first->entries.size(), 3u);
    EXPECT_TRUE(first->has_url("ftp://a2/") && first->has_url("ftp://a3/"));
}

TEST_F(TrackerList, PrivateTierSwitchSkipsThePseudoTrackers) {
    list_.set_trackers(false, true, {{"ftp://t0/"}});
    list_.add_url(fixed_.group, "", true, true);
    list_.add_url("ftp://t2/", "", false, false);
    list_.announce_event(tracker_event_started);
    ASSERT_EQ(list_.current_tier(), 0u);
    EXPECT_TRUE(list_.switch_to_next_tier());
    EXPECT_EQ(list_.current_tier(), 2u);
    EXPECT_EQ(owner_.announce_done, 1);
    EXPECT_EQ(list_.tiers()[2]->event, tracker_event_started);
    EXPECT_TRUE(owner_.logged(owner_.debug, L"Tracker Reset for switch."));
    // Round again to t0.
    EXPECT_TRUE(list_.switch_to_next_tier());
    EXPECT_EQ(list_.current_tier(), 0u);

    // [t0 current, group]: no other tier to go to; t0 stays current.
    list_.remove_url("ftp://t2/");
    EXPECT_FALSE(list_.switch_to_next_tier());
    EXPECT_EQ(list_.current_tier(), 0u);
    EXPECT_EQ(owner_.announce_done, 2);

    // Only pseudo-trackers: none to switch to.
    list_.remove_url("ftp://t0/");
    EXPECT_FALSE(list_.switch_to_next_tier());
    EXPECT_EQ(list_.current_tier(), TrackerClientList::no_tier);
    list_.clear();
    EXPECT_FALSE(list_.switch_to_next_tier());
}

TEST_F(TrackerList, PeersCarryTheirSource) {
    const std::vector<tracker_peer_t> peers(2);
    const std::vector<std::pair<std::string, tracker_source_enum>> cases = {
        {"http://t/", tracker_source_http},      {"HTTPS://t/", tracker_source_http},
        {"udp://t:1/", tracker_source_udp},      {fixed_.group, tracker_source_group},
        {fixed_.own_udp, tracker_source_own_udp}, {"wss://t/", tracker_source_other},
    };
    for (const auto& [url, source] : cases) {
        list_.deliver_peers(peers, url);
        ASSERT_FALSE(owner_.received.empty());
        EXPECT_EQ(owner_.received.back().second, source) << url;
        EXPECT_EQ(owner_.received.back().first.size(), 2u);
    }
    EXPECT_TRUE(list_.last_peers_time.is_started());
}

TEST_F(TrackerList, ListCopySetAndExport) {
    list_.set_trackers(true, false, {{"ftp://a/", "ftp://b/"}, {"ftp://c/", "node://n:1/"}});
    list_.add_url(fixed_.group, "", true, true);
    list_.tiers()[1]->schedule_announce(90);
    // Node URLs of the given lists join the DHT tier, which lists first with
    // its name only.
    EXPECT_EQ(tiers(), (tracker_tiers_t{{fixed_.dht, "node://n:1/"}, {"ftp://a/", "ftp://b/"}, {"ftp://c/"}, {fixed_.group}}));
    std::vector<tracker_tier_info_t> listed;
    bool dht = false;
    list_.list_trackers(listed, dht);
    EXPECT_TRUE(dht);
    ASSERT_EQ(listed.size(), 4u);
    ASSERT_EQ(listed[0].entries.size(), 1u);
    EXPECT_EQ(listed[0].entries[0].url, fixed_.dht);
    EXPECT_EQ(listed[1].entries.size(), 2u);
    EXPECT_EQ(listed[1].seconds_to_announce, 90);
    EXPECT_EQ(listed[2].seconds_to_announce, -1);
    Core_Common::core_debug_enabled = false;  // the group tracker is not shown
    list_.list_trackers(listed, dht);
    EXPECT_EQ(listed.size(), 3u);

    // The DHT tier listed first even when added last.
    FakeTrackerOwner other_owner(FakeTrackerOwner::real_list_t{});
    TrackerClientList& other = *other_owner.tracker_list();
    other.add_url("ftp://x/", "", false, false);
    other.add_url(fixed_.dht, "", true, false);
    other.list_trackers(listed, dht);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].entries[0].url, fixed_.dht);

    // Copy: the user's tiers only.
    other.clear();
    ASSERT_TRUE(list_.copy_trackers_to(other));
    std::vector<std::vector<std::string>> copied;
    for (const TrackerClient* t : other.tiers()) {
        copied.emplace_back();
        for (const tracker_entry_t& e : t->entries) copied.back().push_back(e.url);
    }
    EXPECT_EQ(copied, (tracker_tiers_t{{"ftp://a/", "ftp://b/"}, {"ftp://c/"}}));

    // A new user list: URLs not in it leave, the hidden group tier stays.
    list_.set_trackers(true, false, {{"ftp://c/"}, {"ftp://d/"}});
    EXPECT_EQ(tiers(), (tracker_tiers_t{{fixed_.dht, "node://n:1/"}, {"ftp://c/"}, {fixed_.group}, {"ftp://d/"}}));
    list_.add_tiers({{fixed_.dht, "ftp://e/"}, {"ftp://f/", "ftp://g/"}});
    EXPECT_EQ(tiers(), (tracker_tiers_t{{fixed_.dht, "node://n:1/", "ftp://e/"},
                                        {"ftp://c/"},
                                        {fixed_.group},
                                        {"ftp://d/"},
                                        {"ftp://f/", "ftp://g/"}}));

    // Export in display form, read back by the bencode reader.
    list_.clear();
    list_.set_trackers(true, false, {{"http://h%C3%A9/a", "udp://u:1/a"}, {"http://k/a"}});
    list_.add_url(fixed_.group, "", true, true);
    std::map<std::string, std::string> top;
    ASSERT_TRUE(list_.export_torrent_trackers(top));
    const std::string torrent = bencode_dict(top);
    Core_Common::bencode_tree_t tree;
    ASSERT_TRUE(tree.parse(torrent.data(), torrent.size()));
    std::string value;
    ASSERT_TRUE(tree.get_string("announce", value));
    EXPECT_EQ(value, "http://h\xC3\xA9/a");
    ASSERT_TRUE(tree.get_string("announce-list-0-1", value));
    EXPECT_EQ(value, "udp://u:1/a");
    ASSERT_TRUE(tree.get_string("announce-list-1-0", value));
    EXPECT_EQ(value, "http://k/a");
    EXPECT_FALSE(tree.get_string("announce-list-2-0", value));

    // One URL: "announce" only.
    list_.set_trackers(false, false, {{"http://k/a"}});
    top.clear();
    list_.export_torrent_trackers(top);
    EXPECT_EQ(top.count("announce"), 1u);
    EXPECT_EQ(top.count("announce-list"), 0u);
}

}  // namespace
