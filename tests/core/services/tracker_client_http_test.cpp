// The HTTP announce: the announce URL, the reply parsing, and whole
// announces against a scripted tracker on 127.0.0.1 (compact and dictionary
// peer lists, refusals, hostile replies, an event sent while a reply is
// still outstanding).
#include "core/services/tracker_client_http.h"

#include "core/common/byte_values.h"
#include "core/common/compression.h"
#include "core/common/string_utils.h"
#include "core/common/vector_buffer.h"
#include "core/common/url_value.h"
#include "core/services/interface_tracker_client.h"
#include "core/services/tracker_client.h"
#include "core/services/tracker_fixed_urls.h"
#include "core/services/tracker_reply.h"
#include "core/services/tracker_reply_reader.h"
#include "core/services/tracker_settings.h"
#include "tests/core/network/http_client_stack.h"
#include "tests/core/network/scripted_http_server.h"
#include "tests/core/services/fake_tracker_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Core_TrackerClient;
using namespace qv_test;
using Core_Common::be16_string;
using Core_Common::be32_string;

// The length is that of the std::string, so bodies with zero bytes are counted in full;
// "d5:peers0:e" gives 11.
std::string http_reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Fixture that drives a tier at three depths: url_for builds an announce URL without sending it,
// reply hands a body straight to the tier, and the scripted server tests run the whole exchange.
// Deliveries and log lines end up in owner_, where the tests check them.
class HTTPAnnounce : public ::testing::Test {
protected:
    HTTPAnnounce() {
        module_.initialize();
        TrackerSettings::instance()->announce_key = 4242;
        for (int i = 0; i < 20; ++i) {
            // The cast wraps the hash bytes: i = 15 gives 0xFF, i = 16 gives 0x00 and the last is
            // 0x03. The hash thus has both high bytes and zeros, while the peer ids run through
            // plain letters, "a" to "t" and "A" to "T".
            owner_.params.info_hash[i] = static_cast<std::uint8_t>(0xF0 + i);
            owner_.params.peer_id[i] = static_cast<std::uint8_t>('a' + i);
            owner_.params.alternate_peer_id[i] = static_cast<std::uint8_t>('A' + i);
        }
        owner_.params.tcp_port = 7001;
        owner_.params.numwant = 200;
        owner_.params.uploaded = 1;
        owner_.params.downloaded = 2;
        // More than 32 bits can hold, so a truncated counter would show in the URL.
        owner_.params.left = 5000000000ull;
    }
    ~HTTPAnnounce() override {
        // Members are destroyed after this body has run, so without the reset the tier would still
        // exist while the module is shut down.
        tier_.reset();
        module_.uninitialize();
    }

    TrackerClient& tier(const std::vector<std::string>& urls) { return make_tier(tier_, owner_, urls); }
    // Sets the event on the tier directly instead of through set_event, which would start an
    // announce. The current owner_.params are used, so a test changes those first and then calls
    // this.
    std::string url_for(const std::vector<std::string>& urls, int event = tracker_event_none, bool udp_form = false) {
        TrackerClient& t = tier(urls);
        t.event = event;
        std::string url;
        t.build_url(owner_.params, url, udp_form);
        return url;
    }
    // Parses and applies the body in one synchronous step, with neither socket nor reader thread,
    // so the tier's state can be checked right after the call.
    void reply(TrackerClient& t, const std::string& body) {
        t.on_announce_reply(read_announce_reply(body.data(), body.size()));
    }

    HTTPClientStack stack_;
    InterfaceTrackerClient module_;
    FakeTrackerOwner owner_;
    std::unique_ptr<TrackerClient> tier_;
};

TEST_F(HTTPAnnounce, AnnounceUrlNormalForm) {
    const std::string hash = "%F0%F1%F2%F3%F4%F5%F6%F7%F8%F9%FA%FB%FC%FD%FE%FF%00%01%02%03";
    EXPECT_EQ(url_for({"http://t.example/announce"}, tracker_event_started),
              "http://t.example/announce?info_hash=" + hash +
                  "&peer_id=abcdefghijklmnopqrst&port=7001&port_type=lan&uploaded=1&downloaded=2&left=5000000000"
                  "&numwant=200&compact=1&no_peer_id=1&key=4242&event=started");

    // A query already there gets "&"; "{hash}" takes the hex info hash.
    const std::string with_query = url_for({"http://t.example/a?x=1"});
    // rfind with position 0 can match at the start only, which makes it a prefix test.
    EXPECT_EQ(with_query.rfind("http://t.example/a?x=1&info_hash=" + hash, 0), 0u) << with_query;
    const std::string templated = url_for({"http://t.example/{hash}/a"});
    EXPECT_EQ(templated.rfind("http://t.example/f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00010203/a?info_hash=", 0), 0u);

    // Port 0 hides; a local address is announced with a real port.
    owner_.params.tcp_port = 0;
    owner_.params.local_ip = htonl(0x0A000005);
    owner_.params.is_wan = true;
    owner_.params.numwant = 0;
    const std::string hidden = url_for({"http://t.example/"}, tracker_event_stopped);
    // With port 0 the URL still names a port, 6881, and adds hide=1. The local address is set but
    // left out, and a numwant of 0 drops that parameter.
    EXPECT_NE(hidden.find("&port=6881&hide=1&port_type=wan&uploaded"), std::string::npos) << hidden;
    EXPECT_EQ(hidden.find("localip"), std::string::npos);
    EXPECT_EQ(hidden.find("numwant"), std::string::npos);
    EXPECT_NE(hidden.find("&event=stopped"), std::string::npos);
    owner_.params.tcp_port = 7001;
    const std::string mapped = url_for({"http://t.example/"}, tracker_event_completed);
    // The same parameters with a real port now bring in natmapped and localip. The address was
    // stored in network order, so 0x0A000005 reads 10.0.0.5.
    EXPECT_NE(mapped.find("&port=7001&natmapped=1&localip=10.0.0.5&port_type=wan"), std::string::npos) << mapped;
    EXPECT_NE(mapped.find("&event=completed"), std::string::npos);

    // The alternate peer id when the settings always want it.
    TrackerSettings::instance()->options.always_alternate_peer_id = true;
    EXPECT_NE(url_for({"http://t.example/"}).find("&peer_id=ABCDEFGHIJKLMNOPQRST&"), std::string::npos);
}

TEST_F(HTTPAnnounce, AnnounceUrlOfTheSystemsOwnTrackers) {
    const tracker_fixed_urls_t& fixed = tracker_fixed_urls();
    // The whole URL is compared: this tracker gets the hash in hex and none of the usual announce
    // parameters.
    EXPECT_EQ(url_for({fixed.p2pcache}), fixed.p2pcache + "hash=f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00010203");

    struct group_case_t {
        std::uint8_t first_byte;
        const char* group;
    };
    // The group comes from the first hash byte and is written with two digits. 0x3F gives 32, and
    // 0x40 wraps round to 01, the same group as 0x00.
    for (const group_case_t& c : {group_case_t{0x3F, "32"}, group_case_t{0x40, "01"}, group_case_t{0x00, "01"}}) {
        owner_.params.info_hash[0] = c.first_byte;
        const std::string url = url_for({fixed.group});
        std::string expected_host = fixed.group;
        // The fixed URL holds its {GROUP} placeholder in percent-escaped form, so that is the text
        // to replace.
        Core_Common::replace_all(expected_host, "%7BGROUP%7D", c.group);
        EXPECT_EQ(url.rfind(expected_host + "?info_hash=", 0), 0u) << url;
        EXPECT_NE(url.find("&ca="), std::string::npos);
    }
    EXPECT_TRUE(owner_.logged(owner_.debug_lines, L"group tracker"));

    // The UDP-port form: the primary id with its last two bytes changed.
    owner_.params.udp_port = 9000;
    owner_.params.want_udp = true;
    const std::string udp = url_for({fixed.group}, tracker_event_none, true);
    // The primary id ends in "st"; here those two bytes are "K" and ":", the colon escaped as %3A.
    // The port is the UDP one, 9000 rather than 7001, and numwant drops from 200 to 1.
    EXPECT_NE(udp.find("&want_udp=1&peer_id=abcdefghijklmnopqrK%3A&port=9000&port_type=udp&uploaded"),
              std::string::npos)
        << udp;
    EXPECT_NE(udp.find("&numwant=1&"), std::string::npos);

    // The partner tracker gets its key.
    EXPECT_NE(url_for({"http://" + fixed.partner_host + "/announce"}).find("&qm_key="), std::string::npos);
    EXPECT_EQ(url_for({"http://t.example/"}).find("qm_key"), std::string::npos);
}

TEST_F(HTTPAnnounce, UserAgentFollowsTheFailureParity) {
    TrackerClient& t = tier({"http://t.example/"});
    // The agent is picked from the failure count: 0 gives the browser string, 1 the BitTorrent
    // one. A user agent from the settings takes the place of either.
    EXPECT_NE(announce_user_agent(t.entries[0].fail_count).find("MSIE 6.0; Windows NT 5.1; SV1"), std::string::npos);
    t.entries[0].fail_count = 1;
    EXPECT_EQ(announce_user_agent(t.entries[0].fail_count), "BitTorrent/3.4.2");
    TrackerSettings::instance()->options.user_agent = "Own/1.0";
    EXPECT_EQ(announce_user_agent(t.entries[0].fail_count), "Own/1.0");
}

TEST_F(HTTPAnnounce, GoodRepliesDeliverPeersAndScheduleTheNextAnnounce) {
    struct case_t {
        std::string body;
        std::size_t peers;
        unsigned interval;  // next announce, seconds
    };
    const std::string compact13 = std::string("\x7F\x00\x00\x02\x1A\xE1\x0A\x00\x00\x01\x00\x50\xFF", 13);
    // The interval is held between 20 seconds and an hour: 5 becomes 20, 100000 becomes 3600, and
    // 100 or 1800 pass unchanged. In the last row the entry with the address "bad" still counts as
    // a peer, which is why two are expected.
    const std::vector<case_t> cases = {
        {"d8:intervali1800e5:peers13:" + compact13 + "e", 2, 1800},
        {"d8:intervali5e5:peers0:e", 0, 20},
        {"d8:intervali100000e5:peers0:e", 0, 3600},
        {"d5:peers0:e", 0, 60},                                     // missing: the adapter's floor
        {"d8:intervali0e12:min intervali300e5:peers0:e", 0, 300},  // raised to the min interval
        {"d8:intervali-5e5:peers0:e", 0, 3600},                     // hostile: no longer than an hour
        {"d8:intervali100e5:peersld2:ip9:127.0.0.34:porti6881eed2:ip3:bad4:porti1eed2:ip8:10.0.0.1ee"
         "e",
         2, 100},  // the list ends at the entry without a port
    };
    for (const case_t& c : cases) {
        // The list outlives the tiers of the loop, so it is emptied for the check that each reply
        // delivers once.
        owner_.list->deliveries.clear();
        TrackerClient& t = tier({"http://t.example/announce"});
        t.event = tracker_event_started;
        // A pending event and earlier failures are set up so that the checks below prove a good
        // reply clears both.
        t.entries[0].fail_count = 3;
        reply(t, c.body);
        ASSERT_EQ(owner_.list->deliveries.size(), 1u) << c.body;
        EXPECT_EQ(owner_.list->deliveries[0].first.size(), c.peers) << c.body;
        EXPECT_EQ(owner_.list->deliveries[0].second, "http://t.example/announce");
        EXPECT_TRUE(t.active_in_tracker);
        EXPECT_EQ(t.event, tracker_event_none);
        EXPECT_EQ(t.entries[0].fail_count, 0);
        // One second of tolerance, as time passes between arming the timer and reading it.
        EXPECT_NEAR(t.timer.remaining_seconds(), static_cast<int>(c.interval), 1) << c.body;
    }
    // Compact records keep the address bytes as sent; the port is big-endian.
    reply(tier({"http://t.example/"}), "d8:intervali60e5:peers13:" + compact13 + "e");
    const tracker_peer_t& first = owner_.list->deliveries.back().first.at(0);
    // Comparing memory rather than a number keeps this check independent of the machine's byte
    // order. The port is a number: bytes 1A E1 read as 0x1AE1, that is 6881.
    EXPECT_EQ(std::memcmp(&first.ip, "\x7F\x00\x00\x02", 4), 0);
    EXPECT_EQ(first.port, 0x1AE1);
    EXPECT_FALSE(first.from_group_tracker);
    // The dictionary form converts dotted text; invalid text gives 0.
    reply(tier({"http://t.example/"}), "d5:peersld2:ip9:127.0.0.34:porti6881eed2:ip3:bad4:porti1eeee");
    const auto& listed = owner_.list->deliveries.back().first;
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].ip, htonl(0x7F000003));
    EXPECT_EQ(listed[0].port, 6881);
    EXPECT_EQ(listed[1].ip, 0u);
    // Peers of the group tracker carry its flag, and it waits an hour.
    TrackerClient& g = tier({tracker_fixed_urls().group});
    // The first six bytes of the sample are one whole record. The reply asks for 60 seconds, but
    // the group tracker's own interval wins.
    reply(g, "d8:intervali60e5:peers6:" + compact13.substr(0, 6) + "e");
    EXPECT_TRUE(owner_.list->deliveries.back().first.at(0).from_group_tracker);
    EXPECT_NEAR(g.timer.remaining_seconds(), 3600, 1);
}

TEST_F(HTTPAnnounce, CountsAndAliases) {
    TrackerClient& t = tier({"http://h.example:8000/announce"});
    // The first alias has no host and takes the one of the announcing URL, h.example. The second
    // equals the URL the tier already has and is not added again, so the tier ends with two
    // entries. The reply has no "downloaded" count, which leaves that field at -1.
    reply(t, "d8:completei7e10:incompletei3e8:intervali60e5:peers0:17:tracker_alias_urll20:udp://:6969/announce"
             "30:http://h.example:8000/announceee");
    EXPECT_EQ(t.entries[0].seeders, 7);
    EXPECT_EQ(t.entries[0].leechers, 3);
    EXPECT_EQ(t.entries[0].downloaded, -1);
    EXPECT_TRUE(owner_.logged(owner_.normal, L"Tracker returned info: complete = 7, incomplete = 3"));
    ASSERT_EQ(t.entries.size(), 2u);
    EXPECT_EQ(t.entries[1].url, "udp://h.example:6969/announce");
    EXPECT_NE(t.entries[0].status_text.find(L": Tracker returned 0 peers"), std::wstring::npos);
}

TEST_F(HTTPAnnounce, FailingReplies) {
    struct case_t {
        std::string body;
        std::wstring message;
    };
    // A body that can't be decoded is quoted in the message if it is short and printable, as the
    // nine characters of "not bence" are. The 21 digits are too long for that, and the bytes 0x01
    // and 0x7F keep the last two bodies out of the status text.
    const std::vector<case_t> cases = {
        {"", L"Tracker returned zero length response."},
        {"not bence", L"Failed to decode tracker response. (not bence)"},
        {"123456789012345678901", L"Failed to decode tracker response."},
        {std::string("bad\x01", 4), L"Failed to decode tracker response."},
        {"bad\x7F", L"Failed to decode tracker response."},
    };
    for (const case_t& c : cases) {
        TrackerClient& t = tier({"http://t.example/"});
        t.event = tracker_event_started;
        reply(t, c.body);
        const std::wstring& status = t.entries[0].status_text;
        ASSERT_GE(status.size(), c.message.size());
        // The message is compared from the end because the status text begins with a prefix of 19
        // characters and ": ", so the message itself starts at index 21.
        EXPECT_EQ(status.substr(status.size() - c.message.size()), c.message);
        EXPECT_EQ(status.find(L": "), 19u);
        EXPECT_EQ(t.entries[0].fail_count, 1);
        EXPECT_EQ(t.event, tracker_event_started);  // the retry repeats the event
        EXPECT_NEAR(t.timer.remaining_seconds(), 20, 1);
        EXPECT_FALSE(t.active_in_tracker);
    }
    // A reply to a stop is its confirmation, whatever it holds.
    TrackerClient& s = tier({"http://t.example/"});
    // The tier is made to look active with an armed timer, so that the checks can see the reply
    // clear both. The same kind of body counted as a failure in the loop above; the stopped event
    // makes the difference.
    s.active_in_tracker = true;
    s.event = tracker_event_stopped;
    s.schedule_announce(100);
    reply(s, "garbage");
    EXPECT_FALSE(s.active_in_tracker);
    EXPECT_EQ(s.event, tracker_event_none);
    EXPECT_FALSE(s.timer.is_armed());
    EXPECT_TRUE(owner_.logged(owner_.normal, L"Tracker returned OK."));
}

TEST_F(HTTPAnnounce, FailureReasonIsRetriedOnceThenTheUrlIsGivenUp) {
    const std::string refusal = "d14:failure reason12:unregisterede";
    TrackerClient& t = tier({"http://t.example/"});
    // The first refusal only raises the count to 1 and retries after 20 seconds. That count also
    // switches the user agent, so the retry goes out under the other name.
    reply(t, refusal);
    EXPECT_EQ(t.entries[0].fail_count, 1);
    EXPECT_NEAR(t.timer.remaining_seconds(), 20, 1);
    EXPECT_EQ(announce_user_agent(t.entries[0].fail_count), "BitTorrent/3.4.2");
    EXPECT_TRUE(owner_.logged(owner_.errors, L"Tracker response error: unregistered"));
    // The second refusal in a row marks the URL unusable, and as the tier has no other URL its
    // timer is left unarmed.
    reply(t, refusal);
    EXPECT_EQ(t.entries[0].fail_count, TrackerClient::unusable);
    EXPECT_FALSE(t.timer.is_armed());

    // With a usable backup the tier moves on to it instead of falling silent.
    TrackerClient& b = tier({"http://t.example/", "http://backup.example/"});
    // Stands for a first refusal that has already happened, so the single reply below is the one
    // that gives the URL up.
    b.entries[0].fail_count = 1;
    reply(b, refusal);
    // The entries are reordered: the current URL is at index 0, and the one given up has moved
    // behind it with its mark.
    EXPECT_EQ(b.entries[0].url, "http://backup.example/");
    EXPECT_EQ(b.entries[1].fail_count, TrackerClient::unusable);
    EXPECT_TRUE(b.timer.is_armed());
}

// Whole announces against a scripted tracker.
TEST_F(HTTPAnnounce, AnnouncesToAScriptedTracker) {
    std::atomic<int> mode{0};
    ScriptedHTTPServer server([&](int fd, const std::string&) {
        switch (mode.load()) {
            case 0:
                // The length 6 is needed here too, or the text would end at the first zero byte of
                // the address.
                send_all(fd, http_reply("d8:intervali900e5:peers6:" + std::string("\x7F\x00\x00\x05\x1A\xE1", 6) + "e"));
                break;
            case 1:
                send_all(fd, http_reply("d14:failure reason4:nopee"));
                break;
            case 2:
                send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                break;
            default:
                return true;  // hold the reply back
        }
        return false;
    });
    TrackerClient& t = tier({server.url("/announce")});
    t.set_event(tracker_event_started);
    // set_event sends the announce at once, so the client is busy before the stack has been
    // pumped.
    ASSERT_TRUE(t.http_client() != nullptr && t.http_client()->busy);
    ASSERT_TRUE(stack_.pump_until([&] { return !owner_.list->deliveries.empty(); }));
    const std::string first = server.requests().at(0);
    EXPECT_EQ(first.rfind("GET /announce?info_hash=%F0%F1", 0), 0u) << first;
    EXPECT_NE(first.find("&event=started"), std::string::npos);
    EXPECT_NE(first.find("User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1;"), std::string::npos);
    EXPECT_NE(first.find("Accept-Encoding: gzip"), std::string::npos);
    ASSERT_EQ(owner_.list->deliveries[0].first.size(), 1u);
    EXPECT_EQ(owner_.list->deliveries[0].first[0].port, 0x1AE1);
    EXPECT_TRUE(t.active_in_tracker);
    EXPECT_NEAR(t.timer.remaining_seconds(), 900, 1);

    // A refusal is asked again with the other agent.
    mode = 1;
    // The timer is 900 seconds away, so the test starts the next announce by hand.
    t.announce();
    ASSERT_TRUE(stack_.pump_until([&] { return t.entries[0].fail_count == 1; }));
    mode = 0;
    t.announce();
    ASSERT_TRUE(stack_.pump_until([&] { return owner_.list->deliveries.size() == 2; }));
    // Request 0 was the started announce and request 1 the refused one, so index 2 is the retry
    // that follows the failure.
    EXPECT_NE(server.requests().at(2).find("User-Agent: BitTorrent/3.4.2"), std::string::npos);

    // A status failure carries the status in its message.
    mode = 2;
    t.announce();
    // The good reply before this set the count back to 0, so a count of 1 can only come from the
    // 404.
    ASSERT_TRUE(stack_.pump_until([&] { return t.entries[0].fail_count == 1; }));
    EXPECT_TRUE(owner_.logged(owner_.errors, L"[404 Not Found]"));

    // "completed" while a regular announce is outstanding is not lost.
    mode = 3;
    t.entries[0].fail_count = 0;
    t.announce();
    // Four announces have been answered so far; the fifth request is the one held back.
    ASSERT_TRUE(stack_.pump_until([&] { return server.requests().size() == 5; }));
    // Switched only after the held request has arrived. Done earlier, that request could be
    // answered as well, and no announce would be outstanding when the event is set.
    mode = 0;
    t.set_event(tracker_event_completed);
    // The held request gets no reply, so the third delivery has to come from a new request, the
    // one that carries the event.
    ASSERT_TRUE(stack_.pump_until([&] { return owner_.list->deliveries.size() == 3; }));
    EXPECT_NE(server.requests().back().find("&event=completed"), std::string::npos);
    EXPECT_EQ(t.event, tracker_event_none);
}

// A large reply, gzipped as trackers send it, is decompressed and read on
// the reply reader's thread and its record applied to the tier.
TEST_F(HTTPAnnounce, RepliesAreReadOnTheReadersThread) {
    std::string compact;
    for (std::uint32_t i = 0; i < 200000; ++i) compact += be32_string(0x0A000000u + i) + be16_string(6881);
    Core_Common::vector_buffer zipped;
    Core_Common::buffer_assign_string(zipped,
                                      "d8:intervali900e5:peers" + std::to_string(compact.size()) + ":" + compact + "e");
    ASSERT_TRUE(Core_Common::gzip_buffer(zipped));
    const std::string gzipped(reinterpret_cast<const char*>(zipped.data()), zipped.size());
    ScriptedHTTPServer server([&](int fd, const std::string&) {
        // The length is that of the compressed bytes, which are what goes over the wire.
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gzipped.size()) +
                         "\r\nConnection: close\r\n\r\n" + gzipped);
        return false;
    });
    TrackerReplyReader* reader = TrackerReplyReader::instance();
    ASSERT_NE(reader, nullptr);
    // The reader is shared and its counter may already hold earlier bodies, so the test compares
    // the difference and not the total.
    const std::uint64_t read_before = reader->bodies_read();
    TrackerClient& t = tier({server.url("/announce")});
    t.set_event(tracker_event_started);
    ASSERT_TRUE(stack_.pump_until([&] { return !owner_.list->deliveries.empty(); }));
    EXPECT_EQ(reader->bodies_read(), read_before + 1);
    const std::vector<tracker_peer_t>& peers = owner_.list->deliveries[0].first;
    ASSERT_EQ(peers.size(), tracker_reply_peers_max);
    EXPECT_EQ(ntohl(peers[0].ip), 0x0A000000u);
    EXPECT_EQ(ntohl(peers.back().ip), 0x0A000000u + tracker_reply_peers_max - 1);
    EXPECT_NEAR(t.timer.remaining_seconds(), 900, 1);
    EXPECT_FALSE(t.http_client()->busy);
    EXPECT_EQ(t.event, tracker_event_none);
}

// Records come back in the order the bodies were queued; a record read for
// a request its tier abandoned meanwhile is dropped, the next one applied.
TEST_F(HTTPAnnounce, ReadRepliesComeBackInOrderAndAbandonedOnesAreDropped) {
    TrackerReplyReader* reader = TrackerReplyReader::instance();
    ASSERT_NE(reader, nullptr);
    std::vector<std::int64_t> order;
    for (int i = 0; i < 20; ++i) {
        // The intervals run from 100 to 119 and serve as sequence numbers. A body whose interval
        // was not read would show up as -1.
        reader->read(std::make_shared<const std::string>("d8:intervali" + std::to_string(100 + i) + "ee"), false,
                     [&order](const announce_reply_t& r) { order.push_back(r.interval.value_or(-1)); });
    }
    ASSERT_TRUE(stack_.pump_until([&] { return order.size() == 20; }));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], 100 + i);

    TrackerClient& t = tier({"http://t.example/announce"});
    t.event = tracker_event_started;
    // A client of its own, built on the tier but driven by hand: finish hands it a completed visit
    // without any network.
    TrackerClientHTTP http(&t);
    const auto finish = [&http](const std::string& body) {
        Core_HTTPClient::http_result_t result;
        result.body.data = std::make_shared<std::string>(body);
        // No request was sent, so the flag that marks one as outstanding is set here before the
        // visit is reported.
        http.busy = true;
        http.httpclient_visit_finished(result);
    };
    finish("d8:intervali900e5:peers6:" + std::string("\x0A\x00\x00\x01\x1A\xE1", 6) + "e");
    EXPECT_TRUE(http.busy);  // until the record is applied
    // The first body is queued by now, but its record has not been applied, as nothing has been
    // pumped since. Abandoning at this point is what the record must not survive.
    http.abandon();
    // No peers and 600 seconds, against one peer and 900 before, so the checks can tell which of
    // the two records was applied.
    finish("d8:intervali600e5:peers0:e");
    ASSERT_TRUE(stack_.pump_until([&] { return !owner_.list->deliveries.empty(); }));
    // Time for a late delivery of the abandoned record, which would make the count 2.
    stack_.pump_for(std::chrono::milliseconds(50));
    ASSERT_EQ(owner_.list->deliveries.size(), 1u);
    EXPECT_TRUE(owner_.list->deliveries[0].first.empty());
    EXPECT_NEAR(t.timer.remaining_seconds(), 600, 1);
    EXPECT_FALSE(http.busy);
}

// A tracker that redirects: to another port of its own host the announce
// follows and the reply there counts; to "localhost" (another name for a
// service of this machine) nothing is sent there and the announce fails.
TEST_F(HTTPAnnounce, RedirectsStayOnTheTrackersHost) {
    ScriptedHTTPServer moved([&](int fd, const std::string&) {
        send_all(fd, http_reply("d8:intervali900e5:peers6:" + std::string("\x0A\x00\x00\x07\x1A\xE1", 6) + "e"));
        return false;
    });
    // Captured by reference and filled in below, once the port of the other server is known. The
    // second half of the test changes it while the same server keeps running.
    std::string location;
    ScriptedHTTPServer tracker([&](int fd, const std::string&) {
        send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
        return false;
    });
    location = "http://127.0.0.1:" + std::to_string(moved.port()) + "/announce";
    TrackerClient& t = tier({tracker.url("/announce")});
    t.set_event(tracker_event_started);
    ASSERT_TRUE(stack_.pump_until([&] { return !owner_.list->deliveries.empty(); }));
    EXPECT_EQ(owner_.list->deliveries[0].first.size(), 1u);
    // The redirect is logged with its target, which shows that the peer came by way of the second
    // server.
    EXPECT_TRUE(owner_.logged(owner_.normal, L"redirect to: http://127.0.0.1:" + std::to_wstring(moved.port())));
    ASSERT_EQ(moved.requests().size(), 1u);
    // The request line ends right after the path: the Location is used as given, without adding
    // the announce parameters again.
    EXPECT_EQ(moved.requests()[0].rfind("GET /announce HTTP/1.1", 0), 0u) << moved.requests()[0];

    // The port is that of the live server, so a followed redirect could reach it and raise its
    // request count. The count staying at 1 shows that nothing was sent.
    location = "http://localhost:" + std::to_string(moved.port()) + "/announce";
    TrackerClient& refused = tier({tracker.url("/announce")});
    refused.set_event(tracker_event_started);
    ASSERT_TRUE(stack_.pump_until([&] { return refused.entries[0].fail_count == 1; }));
    // The refused redirect is reported as a status failure, with the 302 itself in the message.
    EXPECT_TRUE(owner_.logged(owner_.errors, L"[302 Found]"));
    EXPECT_EQ(moved.requests().size(), 1u);
    EXPECT_EQ(owner_.list->deliveries.size(), 1u);
}

TEST_F(HTTPAnnounce, ConnectionFailureRotatesToTheBackup) {
    // Nothing is expected to listen on this port, so the connection fails without a tracker reply.
    const std::uint16_t dead = unused_port();
    const std::string dead_url = "http://127.0.0.1:" + std::to_string(dead) + "/announce";
    TrackerClient& t = tier({dead_url, "http://127.0.0.1:1/other"});
    t.set_event(tracker_event_started);
    // Index 1 starts as the backup, with no status text. Text appears there once the failed URL
    // has been moved behind the backup, so this waits for the failure and the rotation together.
    ASSERT_TRUE(stack_.pump_until([&] { return !t.entries[1].status_text.empty(); }));
    EXPECT_EQ(t.entries[0].url, "http://127.0.0.1:1/other");
    EXPECT_NE(t.entries[1].status_text.find(L"Tracker connection error: "), std::wstring::npos);
    EXPECT_EQ(t.entries[1].fail_count, 1);
    // With a backup at hand the next try comes after 10 seconds, not the 20 that a lone URL waits
    // after a bad reply.
    EXPECT_NEAR(t.timer.remaining_seconds(), 10, 1);
    // The event is kept, because no tracker has been told of the start yet and the announce to the
    // backup has to carry it.
    EXPECT_EQ(t.event, tracker_event_started);
}

}  // namespace
