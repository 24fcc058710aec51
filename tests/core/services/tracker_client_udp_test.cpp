// The UDP announce against a scripted tracker on 127.0.0.1: the connect and
// announce datagrams byte for byte, replies routed by transaction id and
// sender, short, malformed and oversized replies, error replies, time-outs
// and the retry schedule on the fake clock, and the connection id's lifetime.
#include "core/services/tracker_client_udp.h"

#include "core/common/byte_values.h"
#include "core/common/interface_client_status.h"
#include "core/network/interface_socket.h"
#include "core/network/interface_udp_callback.h"
#include "core/network/udp_pool.h"
#include "core/services/interface_tracker_client.h"
#include "core/services/tracker_client.h"
#include "core/services/tracker_client_udp_manage.h"
#include "core/services/tracker_settings.h"
#include "tests/core/network/udp_stack.h"
#include "tests/core/services/fake_tracker_owner.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace Core_TrackerClient;
using namespace qv_test;
using Core_Common::be16_string;
using Core_Common::be32_string;
using Core_Common::be64_string;

constexpr std::uint32_t loopback_address = 0x0100007F;  // 127.0.0.1 in network order

std::uint32_t be32_at(const std::string& bytes, std::size_t at) {
    return Core_Common::read_be32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}
std::uint64_t be64_at(const std::string& bytes, std::size_t at) {
    return Core_Common::read_be64(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}

std::string announce_reply(std::uint32_t transaction, std::uint32_t interval, std::uint32_t leechers,
                           std::uint32_t seeders, const std::string& peers = "") {
    return be32_string(1) + be32_string(transaction) + be32_string(interval) + be32_string(leechers) +
           be32_string(seeders) + peers;
}

std::string peer_record(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)} +
           be16_string(port);
}

class UDPAnnounce : public ::testing::Test {
protected:
    UDPAnnounce() {
        Core_Wire::register_udp_callback(&adaptor_);
        Core_Socket::set_udp_send_interval(0);
        module_.initialize();
        TrackerSettings::instance()->announce_key = 0xBEEF;
        for (int i = 0; i < 20; ++i) {
            owner_.params.info_hash[i] = static_cast<std::uint8_t>(0xA0 + i);
            owner_.params.peer_id[i] = static_cast<std::uint8_t>('a' + i);
            owner_.params.alternate_peer_id[i] = static_cast<std::uint8_t>('A' + i);
        }
        owner_.params.local_ip = htonl(0x0A000005);
        owner_.params.tcp_port = 7001;
        owner_.params.numwant = 200;
        owner_.params.uploaded = 11;
        owner_.params.downloaded = 22;
        owner_.params.left = 5000000000ull;
        udp_port_ = unused_udp_port();
        listening_ = Core_Socket::open_udp_listener(udp_port_);
    }
    ~UDPAnnounce() override {
        tier_.reset();
        module_.uninitialize();
        stack_.shutdown();
    }

    std::string url() const { return "udp://127.0.0.1:" + std::to_string(tracker_.port) + "/announce"; }
    TrackerClient& tier(const std::vector<std::string>& urls = {}) {
        return make_tier(tier_, owner_, urls.empty() ? std::vector<std::string>{url()} : urls);
    }

    // The next request the scripted tracker receives, pumping the core
    // meanwhile (replies reach the tier through the core's thread).
    std::optional<std::string> request(int limit_ms = 5000) {
        std::optional<std::string> got;
        stack_.pump_until([&] { return (got = tracker_.receive(0)).has_value(); },
                          std::chrono::milliseconds(limit_ms));
        return got;
    }
    // Through the network: the tracker's socket to ours.
    void reply(const std::string& payload) { ASSERT_TRUE(tracker_.send_to(udp_port_, payload)); }

    // What the routing does with a datagram from the tracker's address.
    bool offer(const std::string& payload, std::uint16_t from_port = 0, std::uint32_t from = loopback_address) {
        return InterfaceTrackerClient::on_udp_received(
            make_datagram(payload, from_port != 0 ? from_port : tracker_.port, from));
    }

    // Connects the tier: the connect request is answered and the announce
    // request that follows is returned.
    std::string connect(TrackerClient& t, std::uint64_t connection_id = 0x1122334455667788ull) {
        std::optional<std::string> c = request();
        EXPECT_TRUE(c.has_value());
        if (!c) return {};
        EXPECT_EQ(c->size(), 16u);
        reply(be32_string(0) + c->substr(12, 4) + be64_string(connection_id));
        std::optional<std::string> a = request();
        EXPECT_TRUE(a.has_value());
        EXPECT_NE(t.udp_client(), nullptr);
        return a.value_or(std::string());
    }
    template <class Predicate>
    bool pump_until(Predicate done) {
        return stack_.pump_until(done, std::chrono::seconds(5));
    }
    // Advances the fake clock and lets the due timers run (a timer runs once
    // the clock is past its due time, hence the extra millisecond).
    void advance_seconds(unsigned seconds) {
        clock_.advance(seconds * 1000 + 1);
        stack_.tick();
    }

    FakeClock clock_;
    // Declared before the stack, so that it outlives the UDP pool.
    Core_Wire::InterfaceUDPCallbackTemplate<InterfaceTrackerClient> adaptor_;
    WireStack stack_;
    InterfaceTrackerClient module_;
    TestUdpSocket tracker_;
    FakeTrackerOwner owner_;
    std::unique_ptr<TrackerClient> tier_;
    std::uint16_t udp_port_ = 0;
    bool listening_ = false;
};

TEST_F(UDPAnnounce, ConnectThenAnnounceByteForByteAndPeersDelivered) {
    ASSERT_TRUE(listening_);
    TrackerClient& t = tier();
    t.set_event(tracker_event_started);
    EXPECT_NE(t.entries[0].status_text.find(L": Connecting..."), std::wstring::npos);
    const std::string announce_url = url();
    EXPECT_TRUE(owner_.logged(owner_.normal, L"START: " + std::wstring(announce_url.begin(), announce_url.end())));

    std::uint16_t from = 0;
    std::optional<std::string> c;
    ASSERT_TRUE(pump_until([&] { return (c = tracker_.receive(0, &from)).has_value(); }));
    EXPECT_EQ(from, udp_port_);
    ASSERT_EQ(c->size(), 16u);
    EXPECT_EQ(be64_at(*c, 0), 0x41727101980ull);
    EXPECT_EQ(be32_at(*c, 8), 0u);
    const std::uint32_t connect_tx = be32_at(*c, 12);
    EXPECT_TRUE(t.timer.remaining_seconds() == -1);
    ASSERT_TRUE(t.udp_client()->reply_timer.is_armed());
    EXPECT_EQ(t.udp_client()->reply_timer.remaining_seconds(), 20);
    EXPECT_TRUE(owner_.logged(owner_.debug, L"UDP Tracker connect: 127.0.0.1:" + std::to_wstring(tracker_.port)));

    // A 16-byte connect reply: the announce goes out at once, with a new
    // transaction id and the connection id.
    reply(be32_string(0) + be32_string(connect_tx) + be64_string(0x0102030405060708ull));
    std::optional<std::string> a = request();
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->size(), 100u);
    EXPECT_EQ(be64_at(*a, 0), 0x0102030405060708ull);
    EXPECT_EQ(be32_at(*a, 8), 1u);
    const std::uint32_t announce_tx = be32_at(*a, 12);
    EXPECT_NE(announce_tx, connect_tx);
    EXPECT_EQ(a->substr(16, 20), std::string(reinterpret_cast<const char*>(owner_.params.info_hash), 20));
    EXPECT_EQ(a->substr(36, 20), "abcdefghijklmnopqrst");  // never the alternate id
    EXPECT_EQ(be64_at(*a, 56), 22u);
    EXPECT_EQ(be64_at(*a, 64), 5000000000ull);
    EXPECT_EQ(be64_at(*a, 72), 11u);
    EXPECT_EQ(be32_at(*a, 80), 2u);  // started
    EXPECT_EQ(be32_at(*a, 84), 0u);  // a private local address is not told to a public tracker
    EXPECT_EQ(be32_at(*a, 88), 0xBEEFu);
    EXPECT_EQ(be32_at(*a, 92), 200u);
    EXPECT_EQ(a->substr(96, 4), be16_string(7001) + be16_string(0));
    EXPECT_TRUE(owner_.logged(owner_.debug, L"session_id = 72623859790382856"));

    reply(announce_reply(announce_tx, 1800, 3, 2,
                         peer_record(10, 0, 0, 1, 6881) + peer_record(127, 0, 0, 9, 51413)));
    ASSERT_TRUE(pump_until([&] { return !owner_.list->deliveries.empty(); }));
    const auto& [peers, from_url] = owner_.list->deliveries[0];
    EXPECT_EQ(from_url, url());
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].ip, htonl(0x0A000001));
    EXPECT_EQ(peers[0].port, 6881);
    EXPECT_EQ(peers[1].ip, htonl(0x7F000009));
    EXPECT_EQ(peers[1].port, 51413);
    EXPECT_FALSE(peers[0].from_group_tracker);
    EXPECT_TRUE(t.active_in_tracker);
    EXPECT_EQ(t.event, tracker_event_none);
    EXPECT_EQ(t.entries[0].leechers, 3);
    EXPECT_EQ(t.entries[0].seeders, 2);
    EXPECT_EQ(t.timer.remaining_seconds(), 1800);
    EXPECT_FALSE(t.udp_client()->reply_timer.is_armed());
    EXPECT_TRUE(TrackerClientUDPManage::instance()->transactions().empty());
    EXPECT_NE(t.entries[0].status_text.find(L": Tracker returned 2 peers"), std::wstring::npos);
    EXPECT_TRUE(owner_.logged(owner_.normal, L"Tracker returned info: interval = 30:00, leechers = 3, seeders = 2"));

    // The stop goes out on the same connection and any announce reply
    // confirms it.
    t.set_event(tracker_event_stopped);
    std::optional<std::string> s = request();
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->size(), 100u);
    EXPECT_EQ(be32_at(*s, 80), 3u);
    EXPECT_TRUE(offer(be32_string(1) + s->substr(12, 4)));
    EXPECT_FALSE(t.active_in_tracker);
    EXPECT_FALSE(t.timer.is_armed());
    EXPECT_FALSE(t.udp_client()->reply_timer.is_armed());
    EXPECT_TRUE(owner_.logged(owner_.normal, L"Tracker returned OK."));
}

TEST_F(UDPAnnounce, RoutingTakesOnlyRepliesToAPendingTransactionFromTheTracker) {
    TrackerClient& t = tier();
    t.set_event(tracker_event_started);
    std::optional<std::string> c = request();
    ASSERT_TRUE(c.has_value());
    const std::string tx = c->substr(12, 4);
    const std::string good = be32_string(0) + tx + be64_string(5);

    EXPECT_FALSE(offer(good.substr(0, 7)));                                      // shorter than 8 bytes
    EXPECT_FALSE(offer(be32_string(0) + be32_string(be32_at(tx, 0) + 1) + be64_string(5)));  // other transaction
    EXPECT_FALSE(offer(good, static_cast<std::uint16_t>(tracker_.port + 1)));    // other port
    EXPECT_FALSE(offer(good, 0, 0x0200007F));                                    // other address
    EXPECT_EQ(t.udp_client()->connection_id, 0u);
    EXPECT_TRUE(offer(good));
    EXPECT_EQ(t.udp_client()->connection_id, 5u);
    // Answered: a second copy of the same reply is left for others.
    EXPECT_FALSE(offer(good));
    // One row per client, however often it sends.
    EXPECT_EQ(TrackerClientUDPManage::instance()->transactions().size(), 1u);
    t.set_event(tracker_event_completed);
    t.set_event(tracker_event_completed);
    EXPECT_EQ(TrackerClientUDPManage::instance()->transactions().size(), 1u);
    tier_.reset();
    EXPECT_TRUE(TrackerClientUDPManage::instance()->transactions().empty());
}

TEST_F(UDPAnnounce, ShortMalformedAndOversizedReplies) {
    struct case_t {
        const char* name;
        bool connected;           // the reply answers the announce (else the connect)
        std::string body;         // after action and transaction id
        std::uint32_t action;
        bool reply_timer_armed;   // still waiting for a good reply
        int fail_count;
        std::size_t deliveries;   // peer lists delivered
        std::size_t peers;        // in the last one
        const wchar_t* debug_line;
    };
    std::string many;
    for (int i = 0; i < 1000; ++i) many += peer_record(10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 1000);
    // The largest datagram holds 10,908 records: only the first 1000 are read.
    std::string datagram_full;
    for (int i = 0; i < 10908; ++i)
        datagram_full += peer_record(10, 2, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 1000);
    const std::vector<case_t> cases = {
        {"connect reply of 12 bytes", false, "1234", 0, true, 0, 0, 0, L"size < 16, ignoring"},
        {"error reply", false, "Connection ID missmatch.", 3, true, 0, 0, 0, L"Connection ID missmatch."},
        {"unknown action", false, be64_string(1), 7, true, 0, 0, 0, nullptr},
        {"announce reply of 10 bytes", true, "12", 1, true, 0, 0, 0, L"size < 12, ignoring"},
        {"announce reply of 15 bytes", true, be32_string(60) + "abc", 1, false, 1, 0, 0, nullptr},
        {"announce reply of 20 bytes", true, be32_string(60) + be32_string(0) + be32_string(0), 1, false, 0, 1, 0,
         nullptr},
        {"trailing bytes", true, be32_string(60) + be32_string(0) + be32_string(1) + peer_record(1, 2, 3, 4, 5) + "xyz",
         1, false, 0, 1, 1, nullptr},
        {"a thousand peers", true, be32_string(60) + be32_string(0) + be32_string(1) + many, 1, false, 0, 1, 1000,
         nullptr},
        {"a datagram full of peers", true, be32_string(60) + be32_string(0) + be32_string(1) + datagram_full, 1, false,
         0, 1, 1000, nullptr},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        owner_.list->deliveries.clear();
        owner_.debug.clear();
        TrackerClient& t = tier();
        t.set_event(tracker_event_started);
        std::optional<std::string> sent = request();
        ASSERT_TRUE(sent.has_value());
        if (c.connected) {
            ASSERT_TRUE(offer(be32_string(0) + sent->substr(12, 4) + be64_string(77)));
            sent = request();
            ASSERT_TRUE(sent.has_value());
            ASSERT_EQ(sent->size(), 100u);
        }
        EXPECT_TRUE(offer(be32_string(c.action) + sent->substr(12, 4) + c.body));
        EXPECT_EQ(t.udp_client()->reply_timer.is_armed(), c.reply_timer_armed);
        EXPECT_EQ(t.entries[0].fail_count, c.fail_count);
        EXPECT_EQ(owner_.list->deliveries.size(), c.deliveries);
        if (c.deliveries != 0) {
            EXPECT_EQ(owner_.list->deliveries.back().first.size(), c.peers);
        }
        if (c.debug_line != nullptr) {
            EXPECT_TRUE(owner_.logged(owner_.debug, c.debug_line));
        }
        // Never left silent: waiting for a reply, or the next announce armed.
        EXPECT_TRUE(t.udp_client()->reply_timer.is_armed() || t.timer.is_armed());
    }
}

TEST_F(UDPAnnounce, TimeOutsCountAsFailuresAndRetryAlongTheDelaysWithAFreshConnect) {
    TrackerClient& t = tier();
    t.set_event(tracker_event_started);
    std::optional<std::string> last = request();
    ASSERT_TRUE(last.has_value());
    // No answer: after 20 s the failure, then the retry delays 20, 20, 30 s.
    for (int delay : {20, 20, 30}) {
        advance_seconds(19);
        EXPECT_FALSE(t.timer.is_armed());
        advance_seconds(1);
        ASSERT_TRUE(t.timer.is_armed());
        EXPECT_EQ(t.timer.remaining_seconds(), delay);
        EXPECT_NE(t.entries[0].status_text.find(L": UDP Tracker no response."), std::wstring::npos);
        advance_seconds(static_cast<unsigned>(delay));
        last = request();
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->size(), 16u);
    }
    EXPECT_EQ(t.entries[0].fail_count, 3);
    EXPECT_TRUE(owner_.logged(owner_.errors, L"UDP Tracker no response."));

    // An error reply to an announce: the time-out still ends the exchange,
    // and the retry connects again instead of reusing the refused id.
    ASSERT_TRUE(offer(be32_string(0) + last->substr(12, 4) + be64_string(9)));
    const std::optional<std::string> a = request();
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->size(), 100u);
    EXPECT_TRUE(offer(be32_string(3) + a->substr(12, 4) + "Connection ID missmatch."));
    advance_seconds(20);
    EXPECT_EQ(t.entries[0].fail_count, 4);
    advance_seconds(40);
    std::optional<std::string> retry = request();
    ASSERT_TRUE(retry.has_value());
    EXPECT_EQ(retry->size(), 16u);
}

TEST_F(UDPAnnounce, ConnectionIdIsUsedForAMinuteOnly) {
    TrackerClient& t = tier();
    t.set_event(tracker_event_started);
    std::string a = connect(t, 99);
    ASSERT_EQ(a.size(), 100u);
    ASSERT_TRUE(offer(announce_reply(be32_at(a, 12), 30, 0, 0)));
    EXPECT_EQ(t.timer.remaining_seconds(), 30);
    advance_seconds(30);  // 30 s after the connect: announced with the same id
    std::optional<std::string> second = request();
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->size(), 100u);
    EXPECT_EQ(be64_at(*second, 0), 99u);
    EXPECT_EQ(be32_at(*second, 80), 0u);  // regular re-announce
    ASSERT_TRUE(offer(announce_reply(be32_at(*second, 12), 30, 0, 0)));
    advance_seconds(30);  // 60 s after the connect: connect again
    std::optional<std::string> third = request();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->size(), 16u);
}

TEST_F(UDPAnnounce, IntervalsAndTheExternalAddress) {
    struct case_t {
        std::uint32_t interval;
        int scheduled;
    };
    for (const case_t& c : {case_t{0, 600}, case_t{19, 600}, case_t{20, 20}, case_t{7200, 3600}}) {
        SCOPED_TRACE(c.interval);
        TrackerClient& t = tier();
        t.set_event(tracker_event_started);
        const std::string a = connect(t);
        ASSERT_EQ(a.size(), 100u);
        ASSERT_TRUE(offer(announce_reply(be32_at(a, 12), c.interval, 0, 0)));
        EXPECT_EQ(t.timer.remaining_seconds(), c.scheduled);
    }
    EXPECT_EQ(owner_.adjust_calls, 2);

    // A 22-byte connect reply reports how the tracker sees us.
    TrackerClient& t = tier();
    t.set_event(tracker_event_started);
    std::optional<std::string> c = request();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(offer(be32_string(0) + c->substr(12, 4) + be64_string(1) + peer_record(8, 8, 4, 4, 6881)));
    EXPECT_EQ(Core_Common::InterfaceClientStatus::status()->tracker_ip, htonl(0x08080404));
}

}  // namespace
