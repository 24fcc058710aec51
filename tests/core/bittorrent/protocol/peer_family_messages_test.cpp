// The own family's private messages: capability list, peer lists, challenge
// and response, total size, rate report and texts.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/protocol/peer_family_messages.h"
#include "core/bittorrent/protocol/peer_wire_messages.h"
#include "core/common/byte_values.h"
#include "core/common/ip_address.h"
#include "core/common/password_cipher.h"
#include "tests/core/bittorrent/protocol/peer_message_fakes.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace qv_test;
using namespace Core_BitTorrent;
using Core_Common::be32_string;
using Core_Common::be64_string;

// Splits what was written into (id, payload) pairs.
std::vector<std::pair<std::uint8_t, std::string>> messages_of(const std::string& bytes) {
    // The input must be whole messages back to back, each with a length of at least 1 for its id.
    std::vector<std::pair<std::uint8_t, std::string>> out;
    std::size_t at = 0;
    while (bytes.size() - at >= 5) {
        const auto size = Core_Common::read_be32(reinterpret_cast<const std::uint8_t*>(bytes.data() + at));
        // The length field counts the id but not its own 4 bytes. A length of 13 therefore means
        // 12 payload bytes, and the next message starts 17 bytes further on.
        out.emplace_back(std::uint8_t(bytes[at + 4]), bytes.substr(at + 5, size - 1));
        at += 4 + size;
    }
    return out;
}

// The letters differ so that swapping the two ids changes the password built from them. The
// fixture puts the same values into the context and the connection.
const std::string our_id(20, 'P'), their_id(20, 'R'), hash(20, 'H');

class FamilyMessages : public ::testing::Test {
protected:
    // The context has to exist before its peer id can be set. GoogleTest builds a new fixture for
    // each test, so flags, nonce and encryption mode do not carry over from one test to the next.
    FamilyMessages() {
        create_global_context();
        std::memset(global_context()->peer_id, 'P', 20);
        // Without this the dispatch skips ids such as 0xA3 and keeps the connection open, so the
        // refusals tested below would not show.
        c.caps.same_family = true;
        std::memcpy(c.remote_id, their_id.data(), 20);
        std::memcpy(c.info_hash, hash.data(), 20);
    }
    ~FamilyMessages() override { destroy_global_context(); }

    // True while the connection stays open.
    bool read(std::uint8_t id, const std::string& payload) {
        const std::string m = peer_message(id, payload);
        // The framing returns the number of bytes it took, so only a message consumed to its last
        // byte counts; a refusal gives -1.
        return frame_peer_message(m.data(), std::uint32_t(m.size()), c, h) == std::int32_t(m.size());
    }
    std::vector<std::pair<std::uint8_t, std::string>> sent() const { return messages_of(c.bytes()); }

    RecordingConnection c;
    RecordingHandler h;
};

TEST_F(FamilyMessages, CapabilityListMustNameItselfAndOpensWhatBothSidesSupport) {
    EXPECT_FALSE(read(0xA0, "\xA1\xA2"));
    EXPECT_TRUE(c.writes.empty());

    // The size needs more than 32 bits, so a value cut to 32 bits on its way into the 0xAC message
    // would fail the comparison below.
    h.total_size = 0x123456789;
    // 0xA3 is named twice and still brings only one challenge. 0xAF is missing, which is why
    // message_af stays false below.
    ASSERT_TRUE(read(0xA0, "\xA0\xA1\xA2\xA3\xA4\xAC\xAD\xAE\xB0\xC0\xA3"));
    const auto out = sent();
    ASSERT_EQ(out.size(), 3u);
    // The challenge: two zero bytes and a kept nonce of 20 to 99 bytes.
    EXPECT_EQ(out[0].first, 0xA3);
    EXPECT_EQ(out[0].second.substr(0, 2), std::string(2, '\0'));
    EXPECT_GE(c.nonce.size(), 20u);
    EXPECT_LE(c.nonce.size(), 99u);
    // The nonce on the connection has to equal the one sent, because the answer in 0xA4 is checked
    // against it later.
    EXPECT_EQ(out[0].second.substr(2), std::string(c.nonce.begin(), c.nonce.end()));
    // The words are layout 0, an entry size of 28 and a wanted count of 0. The 28 bytes are id 20,
    // address 4, port 2 and two zero bytes.
    EXPECT_EQ(out[1], (std::pair<std::uint8_t, std::string>(0xA1, be32_string(0) + be32_string(28) + be32_string(0))));
    EXPECT_EQ(out[2], (std::pair<std::uint8_t, std::string>(0xAC, be64_string(0x123456789))));
    EXPECT_TRUE(c.writes.back().second);  // the request and the size wait for the next flush
    EXPECT_TRUE(c.family.challenge_sent && c.family.peer_list_exchange && c.family.total_size_check &&
                c.family.rate_report && c.family.text_message && c.family.message_b0 &&
                c.family.requests_survive_choke);
    EXPECT_FALSE(c.family.message_af);

    // A second list does not challenge again.
    c.writes.clear();
    // With the exchange disallowed, 0xA1 and 0xA2 in the second list bring no new peer request, so
    // an empty write list shows that 0xA3 brought no second challenge either.
    h.exchange_allowed = false;
    ASSERT_TRUE(read(0xA0, "\xA0\xA3\xA4\xA1\xA2"));
    EXPECT_TRUE(c.writes.empty());
}

TEST_F(FamilyMessages, LongPaddingIsAskedForOnlyOnOutgoingConnectionsWithoutIt) {
    struct row {
        int mode;
        bool incoming;
        std::uint8_t level;
        bool wanted;
    };
    // Mode 1, an outgoing connection and a level below 2 are needed together. The rows share one
    // connection, and the first two both expect the call, so a repeated list asks again.
    for (const row& r : {row{1, false, 0, true}, row{1, false, 1, true}, row{1, false, 2, false},
                         row{1, true, 0, false}, row{0, false, 0, false}}) {
        SCOPED_TRACE(testing::Message() << r.mode << r.incoming << int(r.level));
        global_context()->bt.encryption = r.mode;
        c.incoming = r.incoming;
        c.level = r.level;
        h.calls.clear();
        ASSERT_TRUE(read(0xA0, "\xA0\xAF"));
        EXPECT_EQ(h.calls == std::vector<std::string>{"long_padding"}, r.wanted);
    }
}

TEST_F(FamilyMessages, OurCapabilityListNamesLongPaddingAndSizeOnlyWhenTheyApply) {
    send_capability_list(c, true);
    // Both conditions change before the second list: the encryption mode becomes 0 and the second
    // argument false. The first nine ids keep their order, and 0xAF and 0xAC drop off the end.
    global_context()->bt.encryption = 0;
    send_capability_list(c, false);
    const auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].second, "\xA0\xA1\xA2\xAD\xAE\xB0\xC0\xA3\xA4\xAF\xAC");
    EXPECT_EQ(out[1].second, "\xA0\xA1\xA2\xAD\xAE\xB0\xC0\xA3\xA4");
}

TEST_F(FamilyMessages, ChallengeAndResponseAuthenticateOnlyTheRightAnswer) {
    // Their answer to our challenge is made with our id first.
    const auto answer = [&](const std::string& first, const std::string& second, std::string nonce) {
        // Encryption works in place on the by-value copy, so the caller's nonce stays as it was.
        // The order of the two ids matters: the same ids swapped give another password.
        Core_Common::encrypt_with_password(
            family_challenge_password(reinterpret_cast<const std::uint8_t*>(first.data()),
                                      reinterpret_cast<const std::uint8_t*>(hash.data()),
                                      reinterpret_cast<const std::uint8_t*>(second.data())),
            nonce);
        return std::string(2, '\0') + nonce;
    };
    // Before our challenge, a response closes.
    EXPECT_FALSE(read(0xA4, answer(our_id, their_id, "x")));

    struct row {
        const char* name;
        std::string first, second;
        bool change_nonce;
        bool authenticated;
    };
    for (const row& r : {row{"right", our_id, their_id, false, true}, row{"ids swapped", their_id, our_id, false, false},
                         row{"another nonce", our_id, their_id, true, false}}) {
        SCOPED_TRACE(r.name);
        // Resetting the flags lets each row send its own challenge and have one response read;
        // otherwise the response of the row before would still count.
        c.family = {};
        h.calls.clear();
        send_challenge(c);
        std::string nonce(c.nonce.begin(), c.nonce.end());
        // One flipped bit keeps the length right, so the row tests the comparison of the nonce and
        // not a length check.
        if (r.change_nonce) nonce[0] ^= 1;
        const std::string response = answer(r.first, r.second, nonce);
        // A wrong answer leaves the connection open but unauthenticated. It still uses up the
        // single response, so the repeat below closes even after a failed attempt.
        EXPECT_TRUE(read(0xA4, response));
        EXPECT_EQ(c.family.authenticated, r.authenticated);
        EXPECT_EQ(h.calls == std::vector<std::string>{"authenticated"}, r.authenticated);
        // Only one response is read.
        EXPECT_FALSE(read(0xA4, response));
    }

    // Their challenge: answered once, with our answer readable by them.
    c.family = {};
    EXPECT_FALSE(read(0xA3, std::string(2, '\0') + "their nonce"));  // we have not challenged yet
    // Setting the flag directly meets the condition for answering without writing a challenge of
    // our own.
    c.family.challenge_sent = true;
    EXPECT_FALSE(read(0xA3, std::string(2, '\0')));                 // 2 bytes: no nonce
    EXPECT_FALSE(read(0xA3, std::string(201, 'n')));                // over 200
    // This drops the three challenges written by the rows above, so that sent() holds the answer
    // alone. The two refused sizes did not use up the one answer we give.
    c.writes.clear();
    ASSERT_TRUE(read(0xA3, std::string(2, '\0') + "their nonce"));
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, 0xA4);
    std::string back = out[0].second.substr(2);
    // Here the remote id comes first and ours second, the mirror image of the answer to our own
    // challenge. Decryption replaces the contents of back with the plain nonce.
    ASSERT_TRUE(Core_Common::decrypt_with_password(
        family_challenge_password(reinterpret_cast<const std::uint8_t*>(their_id.data()),
                                  reinterpret_cast<const std::uint8_t*>(hash.data()),
                                  reinterpret_cast<const std::uint8_t*>(our_id.data())),
        back));
    EXPECT_EQ(back, "their nonce");
    EXPECT_FALSE(read(0xA3, std::string(2, '\0') + "again"));
}

family_peer_entry_t entry(char id, const char* ip, std::uint16_t port) {
    family_peer_entry_t e;
    std::memset(e.peer_id, id, 20);
    e.ip = Core_Common::ip_from_string(ip);
    e.port = port;
    return e;
}

std::string entry_bytes(char id, const char* ip, std::uint16_t port) {
    // The layout adds up to 20 + 4 + 2 + 2 = 28 bytes, the entry size named in the requests; port
    // 10 is written as 00 0A.
    return std::string(20, id) + Core_Common::ip_to_bytes(Core_Common::ip_from_string(ip)) +
           Core_Common::be16_string(port) + std::string(2, '\0');
}

TEST_F(FamilyMessages, PeerListsAreAnsweredAndReadByTheirEntrySize) {
    const std::string request = be32_string(0) + be32_string(28) + be32_string(2);
    EXPECT_FALSE(read(0xA1, request));  // the exchange was not agreed
    c.family.peer_list_exchange = true;
    EXPECT_FALSE(read(0xA1, request.substr(0, 11)));
    h.port = 7001;
    h.connected = {entry('A', "1.1.1.1", 10), entry('B', "2.2.2.2", 20)};
    // Authenticated: limited by the request; our own entry first.
    c.family.authenticated = true;
    ASSERT_TRUE(read(0xA1, request));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].second, be32_string(0) + be32_string(28) + entry_bytes('P', "0.0.0.0", 7001) +
                                 entry_bytes('A', "1.1.1.1", 10));
    // Another layout is ignored; no list for a task that does not exchange peers.
    c.writes.clear();
    ASSERT_TRUE(read(0xA1, be32_string(0) + be32_string(30) + be32_string(0)));
    h.exchange_allowed = false;
    ASSERT_TRUE(read(0xA1, request));
    EXPECT_TRUE(c.writes.empty());
    // Not authenticated while authentication is on: 1 to 4 entries whatever was asked.
    h.exchange_allowed = true;
    c.family.authenticated = false;
    // Ten candidates are more than the upper bound, so the limit of 4 is what holds the list down
    // and not a lack of peers.
    h.connected.assign(10, entry('C', "3.3.3.3", 30));
    for (int i = 0; i < 20; ++i) {
        c.writes.clear();
        ASSERT_TRUE(read(0xA1, be32_string(0) + be32_string(28) + be32_string(0)));
        // The 8 bytes taken off are the layout and entry size words in front of the entries; a
        // payload of 92 bytes gives (92 - 8) / 28 = 3.
        const std::size_t entries = (sent().at(0).second.size() - 8) / 28;
        EXPECT_GE(entries, 1u);
        EXPECT_LE(entries, 4u);
    }

    // Reading: a partial entry at the end is left out; another layout is ignored.
    const std::string list = be32_string(0) + be32_string(28) + entry_bytes('X', "9.8.7.6", 6881) +
                             entry_bytes('Y', "5.4.3.2", 80) + "partial";
    // The flag authenticated is still false here, so reading a list depends on the agreed exchange
    // alone. The 7 trailing bytes are less than one entry and are dropped without closing.
    ASSERT_TRUE(read(0xA2, list));
    ASSERT_EQ(h.family_list.size(), 2u);
    EXPECT_EQ(h.family_list[1].ip, Core_Common::ip_from_string("5.4.3.2"));
    EXPECT_EQ(h.family_list[1].port, 80);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.family_list[0].peer_id), 20), std::string(20, 'X'));
    h.calls.clear();
    EXPECT_TRUE(read(0xA2, be32_string(1) + be32_string(28) + entry_bytes('X', "9.8.7.6", 1)));
    EXPECT_TRUE(h.calls.empty());
    // Seven bytes cannot hold the two leading words. That closes, while an unknown layout in a
    // complete header is only ignored.
    EXPECT_FALSE(read(0xA2, "1234567"));
    c.family.peer_list_exchange = false;
    EXPECT_FALSE(read(0xA2, list));
}

TEST_F(FamilyMessages, SizeRatesAndTextsCheckTheirFlagsAndLengths) {
    h.total_size = 1000;
    EXPECT_FALSE(read(0xAC, be64_string(1000)));  // not agreed
    c.family.total_size_check = true;
    EXPECT_FALSE(read(0xAC, be64_string(1000).substr(1)));
    EXPECT_TRUE(read(0xAC, be64_string(1000)));
    EXPECT_TRUE(h.calls.empty());
    // A different size does two things: the handler is told and the connection closes. An equal
    // size passes without a call.
    EXPECT_FALSE(read(0xAC, be64_string(1001)));
    EXPECT_EQ(h.calls, std::vector<std::string>{"size_mismatch"});

    // The four values differ so that swapped fields would show. The full report is 4 + 4 + 8 + 8 =
    // 24 bytes.
    const std::string report = be32_string(1) + be32_string(2) + be64_string(3) + be64_string(4);
    h.calls.clear();
    EXPECT_FALSE(read(0xAD, report));
    c.family.rate_report = true;
    EXPECT_TRUE(read(0xAD, report));  // not authenticated: ignored
    c.family.authenticated = true;
    // A report one byte short is ignored and the connection stays open, unlike the short 0xAC
    // above, which closes.
    EXPECT_TRUE(read(0xAD, report.substr(0, 23)));
    EXPECT_TRUE(h.calls.empty());
    EXPECT_TRUE(read(0xAD, report));
    EXPECT_EQ(h.report.upload_rate, 1u);
    EXPECT_EQ(h.report.download_rate, 2u);
    EXPECT_EQ(h.report.uploaded, 3u);
    EXPECT_EQ(h.report.downloaded, 4u);

    // The explicit length of 6 is needed because the literal starts with zero bytes, at which a
    // plain C string would end.
    EXPECT_FALSE(read(0xAE, std::string("\0\0\0\x02hi", 6)));
    c.family.text_message = true;
    EXPECT_TRUE(read(0xAE, std::string("\0\0\0\x02hi", 6)));
    // The length field promises 3 characters but 2 follow, so the text is refused and not read
    // past its end.
    EXPECT_FALSE(read(0xAE, std::string("\0\0\0\x03hi", 6)));
    EXPECT_FALSE(read(0xAE, std::string("\0\0\0", 3)));
    EXPECT_FALSE(read(0xB0, std::string("\0\x01", 2)));
    c.family.message_b0 = true;
    EXPECT_TRUE(read(0xB0, std::string("\0\x03garbage", 9)));
    EXPECT_FALSE(read(0xB0, "\x01"));
    // 0xAF is accepted with this payload although the test has not set message_af.
    EXPECT_TRUE(read(0xAF, "anything"));

    // The figures we report.
    const family_rate_report_t ours = make_rate_report(5000, 1000, 70000, 100);
    EXPECT_EQ(ours.download_rate, 5000u);
    // The reported upload rate is not the measured one: 1000 becomes 2 * 1000 + 102400 = 104400.
    // The download rate passes through unchanged.
    EXPECT_EQ(ours.upload_rate, 2u * 1000 + 102400);
    EXPECT_EQ(ours.downloaded, 70000u);
    // The total is raised in the same way: 100 becomes 2 * (100 + 52428800) = 104857800.
    EXPECT_EQ(ours.uploaded, 2u * (100 + 52428800));
    c.writes.clear();
    send_rate_report(c, ours);
    // On the wire upload comes before download in both pairs, whereas make_rate_report takes the
    // download figure first.
    EXPECT_EQ(sent().at(0).second, be32_string(ours.upload_rate) + be32_string(5000) + be64_string(ours.uploaded) +
                                       be64_string(70000));
}

}  // namespace
