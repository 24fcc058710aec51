/*
 * Checks the datagrams of UDP sources at three levels: the bytes alone, the dispatcher fed with
 * hand-made packages, and the dispatcher behind a real UDP socket. Replies are made with the same
 * build_datagram that makes requests, so a test can play the remote side. Hash, value, address and
 * port together choose the registered sources that get a reply. RecordingSource keeps what arrived
 * under a lock, because the socket tests deliver on another thread than the one that checks.
 */
#include "core/bittorrent/sources/p2sp_udp_client_manage.h"

#include "core/common/byte_values.h"
#include "core/common/digest.h"
#include "core/common/thread_helper.h"
#include "core/network/interface_socket.h"
#include "core/network/udp_send_thread.h"
#include "tests/core/network/udp_stack.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace Core_BitTorrent;

// A UDP source that records the replies handed to it.
class RecordingSource : public P2spUDPClientHandler {
public:
    // data has its own copy of the bytes, so the checks do not depend on how long reply.data stays
    // readable after the callback.
    struct seen_t {
        p2sp_udp_reply_t reply;
        std::string data;
        std::string thread;
    };
    void on_response(const p2sp_udp_reply_t& reply) override {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back({reply, std::string(reinterpret_cast<const char*>(reply.data), reply.data_length),
                        Core_Common::thread_helper::current_thread_name()});
    }
    // Polled while the receiving thread may be adding a reply. The tests read seen without the
    // lock only after this count has shown that the expected reply is there.
    std::size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return seen.size();
    }
    std::mutex lock;
    std::vector<seen_t> seen;
};

p2sp_udp_key_t make_key(std::uint16_t port, std::uint64_t value = 123456789) {
    p2sp_udp_key_t key;
    // Products above 255 lose their high bits: byte 14 is 0xFF and byte 15 is 0x10. All 20 bytes
    // still differ, so a shifted or swapped hash would show.
    for (int i = 0; i < 20; ++i) key.hash[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
    key.value = value;
    key.address = htonl(INADDR_LOOPBACK);
    key.port = port;
    return key;
}

std::vector<std::uint8_t> reply_bytes(const p2sp_udp_key_t& key, std::uint16_t command, const std::string& data,
                                      std::uint64_t data_offset = 4096, std::vector<p2sp_udp_range_t> ranges = {}) {
    return P2spUDPClientManage::build_datagram(key.hash, key.value, command, ranges, data_offset,
                                               reinterpret_cast<const std::uint8_t*>(data.data()),
                                               static_cast<std::uint16_t>(data.size()));
}

// The datagram carries the hash and the value, but the sender's address and port come from the
// package, so both are needed to find the source.
Core_Socket::udp_package_ptr package_of(const std::vector<std::uint8_t>& bytes, const p2sp_udp_key_t& key) {
    auto p = boost::make_shared<Core_Socket::udp_package_t>();
    p->address = key.address;
    p->port = key.port;
    p->payload.assign(bytes.begin(), bytes.end());
    return p;
}

std::uint64_t received_count(P2spUDPClientManage& manage) {
    p2sp_udp_statistics_t s;
    manage.get_statistics(s);
    return s.datagrams_received;
}

TEST(P2spUDPDatagram, ScramblingTwiceRestoresAndLeavesTheHeadAndDigestPlain) {
    const p2sp_udp_key_t key = make_key(7000);
    std::vector<std::uint8_t> d = reply_bytes(key, 200, "some data", 0, {{1, 2}, {3, 4}});
    // The fixed part is 49 bytes in front of the data and 16 of digest behind it, 65 together;
    // each range adds 8 and the text 9, which makes 90.
    ASSERT_EQ(65u + 16 + 9, d.size());
    std::vector<std::uint8_t> plain = d;
    P2spUDPClientManage::scramble(plain.data(), plain.size());
    // The plain form: the digest covers it, and the fields read back.
    std::uint8_t md5[16];
    // The digest is taken over the plain bytes, so a receiver has to undo the scrambling before it
    // can compare.
    Core_Common::md5_digest(md5, plain.data(), plain.size() - 16);
    EXPECT_EQ(0, std::memcmp(md5, plain.data() + plain.size() - 16, 16));
    EXPECT_EQ(key.value, Core_Common::read_be64(plain.data() + 28));
    EXPECT_EQ(2, plain[38]);
    // Ranges start at byte 39 with 8 bytes each, a 6-byte offset and a 2-byte length, so 47 is the
    // offset of the second one.
    EXPECT_EQ(3u, Core_Common::read_be48(plain.data() + 47));
    EXPECT_EQ(std::string("some data"), std::string(plain.begin() + 49 + 16, plain.end() - 16));
    // The first 28 bytes, which end with the 20 hash bytes, and the digest at the end are the same
    // in both forms; only what lies between changes.
    EXPECT_TRUE(std::equal(d.begin(), d.begin() + 28, plain.begin()));
    EXPECT_TRUE(std::equal(d.end() - 16, d.end(), plain.end() - 16));
    EXPECT_NE(d, plain);
    P2spUDPClientManage::scramble(plain.data(), plain.size());
    EXPECT_EQ(d, plain);
}

TEST(P2spUDPDatagram, CheckWordsFollowTheHashWords) {
    std::uint8_t hash[20] = {};
    hash[0] = 1;   // h0 = 1
    hash[4] = 2;   // h1 = 2
    hash[9] = 1;   // h2 = 0x100
    hash[15] = 8;  // h3 = 0x08000000
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    // The hash is read as little-endian words: byte 9 is the second byte of h2 and counts 0x100.
    // The first result mixes h1 and h3, the second h0 and h2, and each word has a different bit
    // set so that a mix-up shows. The last four hash bytes stay zero and are not tested here.
    P2spUDPClientManage::check_words(hash, a, b);
    EXPECT_EQ(0x82750295u ^ 2u ^ 0x08000000u, a);
    EXPECT_EQ(0x3A85C98Eu ^ 1u ^ 0x100u, b);
}

TEST(P2spUDPDatagram, RequestCarriesAtMost175Ranges) {
    std::vector<p2sp_udp_range_t> ranges(200, p2sp_udp_range_t{1407, 1407});
    const p2sp_udp_key_t key = make_key(1);
    std::vector<std::uint8_t> d =
        P2spUDPClientManage::build_datagram(key.hash, key.value, 204, ranges, 0, nullptr, 0);
    // Of the 200 ranges given, 25 are left out, and the datagram ends at 65 + 1400 = 1465 bytes.
    EXPECT_EQ(65u + 8 * 175, d.size());
}

// Calls the dispatcher directly on the test's thread, with one source registered, so results can
// be checked right after the call.
class P2spUDPDispatch : public ::testing::Test {
protected:
    P2spUDPDispatch() : key(make_key(6881)) { manage.add_client(key, &source); }

    // True means the dispatcher took the datagram, false that it left it for another receiver.
    bool offer(const std::vector<std::uint8_t>& bytes) { return manage.on_datagram(package_of(bytes, key)); }

    P2spUDPClientManage manage;
    RecordingSource source;
    p2sp_udp_key_t key;
};

TEST_F(P2spUDPDispatch, ValidReplyReachesItsSourceWithItsFields) {
    // The data offset needs more than 32 bits, so a field cut short on the way would show.
    EXPECT_TRUE(offer(reply_bytes(key, 200, "abcdef", 0x123456789AULL, {{5, 6}})));
    ASSERT_EQ(1u, source.count());
    const RecordingSource::seen_t& s = source.seen[0];
    EXPECT_EQ(200, s.reply.command);
    EXPECT_EQ(0x123456789AULL, s.reply.data_offset);
    EXPECT_EQ(6, s.reply.data_length);
    EXPECT_EQ("abcdef", s.data);
    EXPECT_EQ(key.address, s.reply.address);
    EXPECT_EQ(key.port, s.reply.port);
    EXPECT_EQ(1u, received_count(manage));
}

TEST_F(P2spUDPDispatch, RejectedDatagramsAreNeitherTakenNorCounted) {
    const std::vector<std::uint8_t> good = reply_bytes(key, 200, "0123456789", 0, {{1, 1}});
    std::vector<std::vector<std::uint8_t>> bad;
    bad.emplace_back(good.begin(), good.begin() + 64);               // shorter than any datagram
    bad.push_back(reply_bytes(key, 204, ""));                         // a 65-byte request
    bad.push_back(reply_bytes(key, 205, ""));                         // a cancel
    bad.push_back(reply_bytes(make_key(6881, 0), 200, "x"));          // value 0
    std::vector<std::uint8_t> longer = good;
    longer.push_back(0);
    bad.push_back(longer);                                            // length mismatch
    // The good reply has 65 + 8 + 10 = 83 bytes, and one changed bit in any of them, digest
    // included, must be enough to refuse it.
    for (std::size_t i = 0; i < good.size(); ++i) {                   // every single flipped byte
        std::vector<std::uint8_t> flipped = good;
        flipped[i] ^= 0x01;
        bad.push_back(flipped);
    }
    std::vector<std::uint8_t> other_hash = good;                     // a hash the check words do not fit
    other_hash[8] ^= 0x80;
    bad.push_back(other_hash);
    // Confirms that the request has exactly the smallest valid length, so it is its command and
    // not its size that gets it refused.
    ASSERT_EQ(65u, bad[1].size());
    for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(offer(bad[i])) << "case " << i;
    EXPECT_EQ(0u, source.count());
    EXPECT_EQ(0u, received_count(manage));
    EXPECT_TRUE(offer(good));  // the unflipped one still passes
}

TEST_F(P2spUDPDispatch, UnknownSourceIsTakenAndCounted) {
    // Only the port differs. The reply is well formed, so it is taken and counted although no
    // source is there to receive it.
    p2sp_udp_key_t stranger = key;
    stranger.port = 6882;
    EXPECT_TRUE(manage.on_datagram(package_of(reply_bytes(stranger, 200, "zz"), stranger)));
    EXPECT_EQ(0u, source.count());
    EXPECT_EQ(1u, received_count(manage));
}

TEST_F(P2spUDPDispatch, RegistryKeepsOneEntryPerKeyAndSourceAndFindsAllOfAKey) {
    RecordingSource second;
    manage.add_client(key, &source);  // already there
    manage.add_client(key, &second);
    std::vector<P2spUDPClientHandler*> found;
    EXPECT_TRUE(manage.find_clients(key, found));
    ASSERT_EQ(2u, found.size());
    // Sources are found in the order in which they were added, and the repeated add of the first
    // has left no second entry.
    EXPECT_EQ(&source, found[0]);
    EXPECT_EQ(&second, found[1]);
    // One datagram goes to each source registered under its key.
    EXPECT_TRUE(offer(reply_bytes(key, 503, "")));
    EXPECT_EQ(1u, source.count());
    EXPECT_EQ(1u, second.count());
    EXPECT_EQ(503, second.seen[0].reply.command);

    // Removal names only the source, not the key. Once the last source of a key is gone,
    // find_clients reports false.
    manage.remove_client(&source);
    found.clear();
    EXPECT_TRUE(manage.find_clients(key, found));
    EXPECT_EQ(std::vector<P2spUDPClientHandler*>{&second}, found);
    manage.remove_client(&second);
    EXPECT_FALSE(manage.find_clients(key, found));
}

// The dispatcher on the process's real UDP socket, with a receiver after it
// that takes on the core's thread whatever the dispatcher declined.
class P2spUDPOnTheSocket : public ::testing::Test {
protected:
    // The offer log and the receiver's settings are shared by the whole process, so they are reset
    // before each test. p2sp_ is registered before declined_, which therefore sees only what the
    // dispatcher left. The key uses the port of peer, so that replies sent from that socket match
    // the registered source.
    P2spUDPOnTheSocket() : udp_port(qv_test::unused_udp_port()) {
        qv_test::UdpOfferLog::get().clear();
        qv_test::TrackerLikeReceiver::accepts = "";
        qv_test::TrackerLikeReceiver::after_offer = nullptr;
        Core_Socket::set_udp_send_interval(0);
        Core_Wire::register_udp_callback(&p2sp_);
        Core_Wire::register_udp_callback(&declined_);
        listening = Core_Socket::open_udp_listener(udp_port);
        P2spUDPClientManage::set_instance(&manage);
        key = make_key(peer.port);
        manage.add_client(key, &source);
    }
    // Members are destroyed in reverse order, which would end source and manage before stack.
    // Detaching the instance and shutting the stack down here stops deliveries while both still
    // exist.
    ~P2spUDPOnTheSocket() override {
        P2spUDPClientManage::set_instance(nullptr);
        stack.shutdown();
    }

    bool send(const std::vector<std::uint8_t>& bytes) {
        return peer.send_to(udp_port, std::string(bytes.begin(), bytes.end()));
    }
    // n is the total since the fixture began, not the number of new datagrams. Pumping is needed
    // because the declined ones are logged on the thread that the test itself drives.
    bool wait_declined(std::size_t n) {
        return stack.pump_until([n] { return qv_test::UdpOfferLog::get().count() >= n; });
    }

    Core_Wire::InterfaceUDPCallbackTemplate<p2sp_udp_client_interface> p2sp_;
    Core_Wire::InterfaceUDPCallbackTemplate<qv_test::TrackerLikeReceiver> declined_;
    qv_test::WireStack stack;
    std::uint16_t udp_port;
    bool listening = false;
    qv_test::TestUdpSocket peer;
    P2spUDPClientManage manage;
    RecordingSource source;
    p2sp_udp_key_t key;
};

TEST_F(P2spUDPOnTheSocket, RepliesReachTheirSourceOnTheReceiveThreadAndOthersPassOn) {
    ASSERT_TRUE(listening);
    ASSERT_NE(0, peer.port);
    const std::string test_thread = Core_Common::thread_helper::current_thread_name();

    // Declined: too short, then a hash whose check words do not fit.
    std::vector<std::uint8_t> short_one(40, 'P');
    std::vector<std::uint8_t> wrong_key = reply_bytes(key, 200, "data");
    // The hash starts at byte 8, so this changes hash byte 12, which belongs to h3 and so to the
    // first check word.
    wrong_key[20] ^= 0x40;
    ASSERT_TRUE(send(short_one));
    ASSERT_TRUE(wait_declined(1));
    ASSERT_TRUE(send(wrong_key));
    ASSERT_TRUE(wait_declined(2));

    // Taken: a reply from another port of the same host, then the source's.
    qv_test::TestUdpSocket stranger;
    p2sp_udp_key_t stranger_key = key;
    stranger_key.port = stranger.port;
    ASSERT_TRUE(stranger.send_to(udp_port, [&] {
        const std::vector<std::uint8_t> b = reply_bytes(stranger_key, 200, "elsewhere");
        return std::string(b.begin(), b.end());
    }()));
    ASSERT_TRUE(send(reply_bytes(key, 200, "payload bytes", 65536)));
    // Both conditions are needed: the stranger's reply raises only the statistics, while the
    // source's own also reaches the recorder, and UDP promises no order between them.
    ASSERT_TRUE(stack.pump_until([&] { return source.count() >= 1 && received_count(manage) >= 2; }));
    // The extra time lets a datagram that was passed on by mistake reach the log before the exact
    // count is checked.
    stack.pump_for(std::chrono::milliseconds(50));

    EXPECT_EQ(2u, qv_test::UdpOfferLog::get().count());  // only the two declined ones passed on
    ASSERT_EQ(1u, source.count());
    EXPECT_EQ("payload bytes", source.seen[0].data);
    EXPECT_EQ(65536u, source.seen[0].reply.data_offset);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), source.seen[0].reply.address);
    EXPECT_EQ(peer.port, source.seen[0].reply.port);
    // Delivery does not happen on the test's thread, so a real source has to guard what it shares
    // with other threads.
    EXPECT_NE(test_thread, source.seen[0].thread);
    EXPECT_EQ(2u, received_count(manage));
}

TEST_F(P2spUDPOnTheSocket, RequestsGoOutScrambledToTheKeysAddress) {
    ASSERT_TRUE(listening);
    manage.send_request(key, P2spUDPClientManage::command_request, {{1000, 1407}, {2407, 93}});
    std::uint16_t from = 0;
    std::optional<std::string> got;
    // Each round tries a short receive between pumps, and got keeps the datagram that ended the
    // wait.
    ASSERT_TRUE(stack.pump_until([&] { return (got = peer.receive(1, &from)).has_value(); }));
    // Requests leave from the listening port, so an answer sent back to their sender arrives at
    // the dispatcher.
    EXPECT_EQ(udp_port, from);
    ASSERT_EQ(65u + 16, got->size());
    std::vector<std::uint8_t> d(got->begin(), got->end());
    P2spUDPClientManage::scramble(d.data(), d.size());
    EXPECT_EQ(0, std::memcmp(key.hash, d.data() + 8, 20));
    EXPECT_EQ(key.value, Core_Common::read_be64(d.data() + 28));
    EXPECT_EQ(2, d[38]);
    EXPECT_EQ(1000u, Core_Common::read_be48(d.data() + 39));
    // Skips the first range and the 6-byte offset of the second. The length is big-endian and 93
    // fits in one byte, so the low byte is enough; the command below is read the same way,
    // straight after the two ranges.
    EXPECT_EQ(93, d[39 + 8 + 7]);
    EXPECT_EQ(204, d[39 + 16 + 1]);
    std::uint8_t md5[16];
    Core_Common::md5_digest(md5, d.data(), d.size() - 16);
    EXPECT_EQ(0, std::memcmp(md5, d.data() + d.size() - 16, 16));
    p2sp_udp_statistics_t s;
    manage.get_statistics(s);
    EXPECT_EQ(1u, s.datagrams_sent);
    EXPECT_EQ(81u, s.bytes_sent);
}

}  // namespace
