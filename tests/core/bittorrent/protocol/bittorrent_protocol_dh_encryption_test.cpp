// The message stream encryption of peer connections over real wire links on
// 127.0.0.1: our two roles against a remote side driven by hand from the
// published exchange, split at every byte, and the exchange's refusals.
#include "core/common/dh_key_exchange.h"
#include "core/common/digest.h"
#include "core/common/rc4_cipher.h"
#include "tests/core/bittorrent/protocol/handshake_fixture.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cerrno>

namespace {

using namespace qv_test;
using Core_BitTorrent::BitTorrentProtocolHandshake;

// 20 bytes, the fixed size of a peer id in the handshake; a different length would shift the
// 68-byte counts used below.
const std::string encrypted_remote_id = "-LT2080-abcdefghijkl";
const std::string closed = "closed";

std::string sha1(const std::string& s) {
    std::uint8_t d[20];
    Core_Common::sha1_digest(s.data(), s.size(), d, false);
    return bytes_of(d, 20);
}
// Both inputs must hold at least 20 bytes; the callers pass SHA-1 digests.
std::string xor20(const std::string& a, const std::string& b) {
    std::string out(20, '\0');
    for (int i = 0; i < 20; ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
    return out;
}
// Writes the low `bytes` bytes of v, highest first: be(513, 2) gives 02 01 and be(2, 4) gives 00
// 00 00 02.
std::string be(std::uint32_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
    return out;
}

// One direction of the RC4 stream. The cipher moves on with each byte it processes, so calls must
// follow the order of the bytes on the wire, and each direction needs an object of its own. The
// same call encrypts and decrypts.
struct rc4_t {
    Core_Common::RC4Cipher cipher;
    explicit rc4_t(const std::string& key) {
        cipher.set_key(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    }
    std::string operator()(std::string s) {
        cipher.process(reinterpret_cast<std::uint8_t*>(s.data()), s.size());
        return s;
    }
};

// Reads a connection's bytes as the remote side needs them.
struct reader_t {
    int fd;
    // Holds everything received since the connection began and is never trimmed, so offsets into
    // it count from the start of the stream.
    std::string buf;
    // n is the total wanted from the start of the stream, not a number of further bytes. False
    // means that recv reported the end or an error before that many had come.
    bool need(std::size_t n) {
        char chunk[8192];
        while (buf.size() < n) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) return false;
            buf.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    }
    // Where the pattern starts at or after `from`; npos at the end of the stream.
    std::size_t find(const std::string& pattern, std::size_t from) {
        for (;;) {
            const std::size_t at = buf.find(pattern, from);
            if (at != std::string::npos) return at;
            // Asks for just one byte more than is held, then searches the whole buffer again from
            // `from`, so a pattern cut across two reads is still found.
            if (!need(buf.size() + 1)) return std::string::npos;
        }
    }
};

// Sends a stream in two writes cut at `split` (none when 0 or past its end).
void send_split(int fd, const std::string& stream, std::size_t split) {
    if (split == 0 || split >= stream.size()) {
        send_all(fd, stream);
        return;
    }
    send_all(fd, stream.substr(0, split));
    // The pause gives the first part time to arrive by itself; two writes in quick succession
    // could be delivered as one.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    send_all(fd, stream.substr(split));
}

// What the connecting side sends. The defaults make an exchange that is expected to succeed, and a
// test changes the one field it is about.
struct initiator_t {
    // Names the task in the key exchange. It is kept apart from info_hash so that a test can make
    // the two disagree.
    std::string skey;
    std::string info_hash;  // in the BitTorrent handshake
    std::size_t pad_a = 3;
    // A bit set of the methods offered: 1 is plain text, 2 is RC4, and 3 offers both.
    std::uint32_t provide = 2;
    std::uint16_t pad_c = 0;
    // When true, the handshake travels inside the counted initial payload; otherwise that payload
    // is empty and the handshake follows it in the same RC4 stream.
    bool handshake_as_payload = false;
    std::size_t split = 0;  // within the whole stream this side sends
};

// The connecting side (A) against our listener: the responder's decrypted
// BitTorrent handshake, or "closed".
std::string run_initiator(std::uint16_t port, const initiator_t& o) {
    Core_Common::DHKeyExchange dh;
    dh.generate_keys();
    fd_guard fd(connect_to(port));
    reader_t in{fd.fd, {}};
    const std::string first = dh.public_key + std::string(o.pad_a, '\x77');
    send_split(fd.fd, first, o.split);
    // The other side's public key is the first 96 bytes; the secret, and with it both RC4 keys,
    // can't be computed before it is complete.
    if (!in.need(96)) return closed;
    dh.compute_secret(reinterpret_cast<const std::uint8_t*>(in.buf.data()));
    const std::string& s = dh.secret;
    // The names follow the direction: "keyA" covers what the connecting side sends and "keyB" what
    // it receives. run_responder uses them the other way round.
    rc4_t send_a(sha1("keyA" + s + o.skey)), receive_b(sha1("keyB" + s + o.skey));
    const std::string hs = bytes_of(BitTorrentProtocolHandshake::protocol_header, 20) + plain_reserved +
                           o.info_hash + encrypted_remote_id;
    const std::string payload = o.handshake_as_payload ? hs : "";
    // The first hash marks where the padding ends. The second 20 bytes hide the key of the task:
    // whoever knows the secret can remove the "req3" part and is left with the "req2" hash to look
    // up.
    std::string second = sha1("req1" + s) + xor20(sha1("req2" + o.skey), sha1("req3" + s));
    // Encrypted from here on: 8 zero bytes, the offer, the length of padding C and the padding
    // itself, then the length of the payload and the payload.
    second += send_a(std::string(8, '\0') + be(o.provide, 4) + be(o.pad_c, 2) + std::string(o.pad_c, '\x55') +
                     be(static_cast<std::uint32_t>(payload.size()), 2) + payload);
    // Encrypted by a second call, which carries on where the request left the cipher.
    if (!o.handshake_as_payload) second += send_a(hs);
    // The split counts over both writes. With 99 bytes in the first, a split of 120 cuts this one
    // after 21 bytes; a split of 99 falls between the two and needs no cut here.
    send_split(fd.fd, second, o.split > first.size() ? o.split - first.size() : 0);

    // Running 8 zero bytes through the receiving cipher gives the bytes they have on the wire,
    // which is the pattern to search for after the unknown padding. It also moves the cipher past
    // them, so the next call decrypts what follows.
    const std::string vc = receive_b(std::string(8, '\0'));
    const std::size_t at = in.find(vc, 96);
    // Behind the 8 marker bytes come 4 of selection, 2 of padding length and the 68 of the
    // handshake.
    if (at == std::string::npos || !in.need(at + 8 + 6 + 68)) return closed;
    const std::string reply = receive_b(in.buf.substr(at + 8, 6 + 68));
    // Only RC4 with an empty padding D is accepted here. Padding would shift the handshake, which
    // is read at a fixed offset.
    if (reply.substr(0, 6) != be(2, 4) + be(0, 2)) return "bad selection";
    return reply.substr(6);
}

// What the accepting side sends. Its skey serves both as the key and as the info hash in its
// handshake.
struct responder_t {
    std::string skey;
    std::size_t pad_b = 3;
    std::uint32_t select = 2;
    std::uint16_t pad_d = 0;
    std::size_t split = 0;
};

// The accepting side (B) against our outgoing connection: the initiator's
// decrypted BitTorrent handshake, "closed", or what was wrong in its request.
std::string run_responder(TestListener& listener, const responder_t& o) {
    fd_guard fd(listener.accept_one());
    reader_t in{fd.fd, {}};
    // Waits for the initiator's key first, as nothing after our own key and padding can be
    // encrypted without the shared secret.
    if (!in.need(96)) return closed;
    Core_Common::DHKeyExchange dh;
    dh.generate_keys();
    dh.compute_secret(reinterpret_cast<const std::uint8_t*>(in.buf.data()));
    const std::string& s = dh.secret;
    rc4_t send_b(sha1("keyB" + s + o.skey)), receive_a(sha1("keyA" + s + o.skey));
    // Everything this side says can go at once: the initiator buffers it.
    std::string stream = dh.public_key + std::string(o.pad_b, '\x66');
    // The 8 zero bytes, the selected method and the length of padding D, followed by that padding;
    // the handshake is encrypted next in the same stream.
    stream += send_b(std::string(8, '\0') + be(o.select, 4) + be(o.pad_d, 2) + std::string(o.pad_d, '\x44'));
    stream += send_b(bytes_of(BitTorrentProtocolHandshake::protocol_header, 20) + plain_reserved + o.skey +
                     encrypted_remote_id);
    send_split(fd.fd, stream, o.split);

    // Padding A has no stated length, so the request is located by its first hash, searched for
    // behind the 96 bytes of the key.
    const std::size_t at = in.find(sha1("req1" + s), 96);
    // Two hashes of 20 bytes, 16 bytes of fixed fields and the handshake of 68. The 16 are 8 zero
    // bytes, 4 of offer, 2 for the length of padding C and 2 for that of the payload.
    if (at == std::string::npos || !in.need(at + 20 + 20 + 16 + 68)) return closed;
    if (in.buf.substr(at + 20, 20) != xor20(sha1("req2" + o.skey), sha1("req3" + s))) return "bad skey";
    const std::string request = receive_a(in.buf.substr(at + 40, 16 + 68));
    // Our side is expected to offer RC4 alone, with no padding C and an empty initial payload, so
    // that its handshake starts right after the 16 bytes.
    if (request.substr(0, 16) != std::string(8, '\0') + be(2, 4) + be(0, 2) + be(0, 2)) return "bad offer";
    // The connection stays until the initiator has read our handshake.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return request.substr(16);
}

class EncryptedLinks : public HandshakeLinks {
protected:
    initiator_t initiator() const {
        initiator_t o;
        o.skey = o.info_hash = task.info_hash;
        return o;
    }
    // The remote side here sends plain_reserved, and the answer is expected to carry the same; an
    // outgoing handshake goes first and carries family_reserved.
    std::string our_reply() const { return handshake(task.info_hash, own_peer_id, plain_reserved); }
    std::string our_handshake() const { return handshake(task.info_hash, own_peer_id, family_reserved); }
};

TEST_F(EncryptedLinks, TheResponderCompletesWithTheInitiatorsBytesSplitAtEveryByte) {
    // Key, padding A, two hashes, fixed fields and handshake make 223 bytes, so the loop cuts
    // after byte 1 up to byte 222.
    const std::size_t stream_length = 96 + 3 + 40 + 16 + 68;
    for (std::size_t split = 1; split < stream_length; ++split) {
        SCOPED_TRACE(split);
        // Peers of earlier rounds stay in the list, so the next one to arrive has the index that
        // is the size now.
        const std::size_t base = task.peers.size();
        initiator_t o = initiator();
        o.split = split;
        std::string reply;
        ASSERT_TRUE(run_remote([&] { reply = run_initiator(listen_port, o); }));
        ASSERT_EQ(reply, our_reply());
        ASSERT_TRUE(stack.pump_until([&] { return task.peers.size() > base && task.peers[base]->complete; }));
        EXPECT_EQ(task.peers[base]->remote_peer_id, encrypted_remote_id);
        EXPECT_EQ(task.peers[base]->encryption_level, 1);
        // Waits for this round's connection to end before the next one starts.
        ASSERT_TRUE(stack.pump_until([&] { return task.peers[base]->closed; }));
    }
}

TEST_F(EncryptedLinks, TheInitiatorCompletesWithTheRespondersBytesSplitAtEveryByte) {
    // Key, padding B, 14 bytes of marker, selection and padding length, and the handshake: 181
    // bytes, cut after byte 1 up to byte 180.
    const std::size_t stream_length = 96 + 3 + 14 + 68;
    TestListener listener;
    for (std::size_t split = 1; split < stream_length; ++split) {
        SCOPED_TRACE(split);
        RecordingPeer& out = connect_out(listener.port, 1);
        responder_t o{task.info_hash};
        o.split = split;
        std::string request;
        ASSERT_TRUE(run_remote([&] { request = run_responder(listener, o); }));
        ASSERT_EQ(request, our_handshake());
        // Waiting for either outcome lets a refused exchange fail at the assertion below instead
        // of running into the time limit.
        ASSERT_TRUE(stack.pump_until([&] { return out.complete || out.closed; }));
        ASSERT_TRUE(out.complete);
        EXPECT_EQ(out.remote_peer_id, encrypted_remote_id);
        EXPECT_EQ(out.encryption_level, 1);
        if (out.connection) out.connection->close();
    }
}

// Each row changes one thing in a good exchange. A refused one must end without an answer and
// without a peer in either task.
TEST_F(EncryptedLinks, TheResponderChecksOfferPaddingAndKeyAndMarksLongPadding) {
    RecordingTask other(std::string(20, '\x22'));
    map.tasks[other.info_hash] = &other;
    const std::uint8_t* other_hash = reinterpret_cast<const std::uint8_t*>(other.info_hash.data());
    // Being in the map is not enough: the exchange finds a task by its key, so the hash has to be
    // registered as well. That makes the last row fail on the mismatch, not on an unknown task.
    Core_BitTorrent::dhe_register_info_hash(other_hash);
    struct row {
        const char* name;
        std::function<void(initiator_t&)> change;
        bool completes;
        bool long_padding;
    };
    // The rows sit on both sides of the limits: padding C passes at 512 and fails at 513, while
    // padding A passes at 3072 and fails at 5200.
    const row rows[] = {
        {"511 bytes of padding", [](initiator_t& o) { o.pad_a = 511; }, true, false},
        {"3072 bytes of padding: a long-padding peer", [](initiator_t& o) { o.pad_a = 3072; }, true, true},
        {"more than 5120 bytes before the hash", [](initiator_t& o) { o.pad_a = 5200; }, false, false},
        {"offers plain text only", [](initiator_t& o) { o.provide = 1; }, false, false},
        {"offers plain text and RC4", [](initiator_t& o) { o.provide = 3; }, true, false},
        {"padding C of 512", [](initiator_t& o) { o.pad_c = 512; }, true, false},
        {"padding C of 513", [](initiator_t& o) { o.pad_c = 513; }, false, false},
        {"handshake as initial payload", [](initiator_t& o) { o.handshake_as_payload = true; }, true, false},
        {"key of a task that is not running", [](initiator_t& o) { o.skey = o.info_hash = std::string(20, '\x33'); },
         false, false},
        {"handshake names another task than the key",
         [&](initiator_t& o) { o.info_hash = other.info_hash; }, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::size_t base = task.peers.size();
        initiator_t o = initiator();
        r.change(o);
        std::string reply;
        ASSERT_TRUE(run_remote([&] { reply = run_initiator(listen_port, o); }));
        EXPECT_EQ(reply, r.completes ? our_reply() : closed);
        if (!r.completes) {
            EXPECT_EQ(task.peers.size(), base);
            EXPECT_TRUE(other.peers.empty());
            continue;
        }
        ASSERT_TRUE(stack.pump_until([&] { return task.peers.size() > base && task.peers[base]->complete; }));
        EXPECT_EQ(task.last_long_padding, r.long_padding);
        // Long padding alone raises the level: 511 bytes give level 1 and 3072 give level 2.
        EXPECT_EQ(task.peers[base]->encryption_level, r.long_padding ? 2 : 1);
    }

    // A task that stops is no longer found by its key; once started again it is.
    const std::uint8_t* hash = reinterpret_cast<const std::uint8_t*>(task.info_hash.data());
    // The order matters: the first pass takes the hash out and expects a refusal, the second
    // enters it again and expects the usual answer.
    for (const bool running : {false, true}) {
        if (running) Core_BitTorrent::dhe_register_info_hash(hash);
        else EXPECT_TRUE(Core_BitTorrent::dhe_unregister_info_hash(hash));
        std::string reply;
        ASSERT_TRUE(run_remote([&] { reply = run_initiator(listen_port, initiator()); }));
        EXPECT_EQ(reply, running ? our_reply() : closed);
    }
    EXPECT_TRUE(Core_BitTorrent::dhe_unregister_info_hash(other_hash));
    // The second removal finds nothing, which shows that the first one really took the entry out.
    EXPECT_FALSE(Core_BitTorrent::dhe_unregister_info_hash(other_hash));
}

TEST_F(EncryptedLinks, TheInitiatorChecksSelectionAndPadding) {
    struct row {
        const char* name;
        std::uint32_t select;
        std::uint16_t pad_d;
        bool completes;
    };
    // Plain text is refused because our side offered only RC4. Padding D has the same limit as
    // padding C, 512 bytes.
    const row rows[] = {
        {"RC4 with padding D of 512", 2, 512, true},
        {"plain text selected", 1, 0, false},
        {"padding D of 513", 2, 513, false},
    };
    TestListener listener;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        RecordingPeer& out = connect_out(listener.port, 1);
        responder_t o{task.info_hash};
        o.select = r.select;
        o.pad_d = r.pad_d;
        // The remote side's result is ignored, since a refusal shows in the state of our own peer.
        ASSERT_TRUE(run_remote([&] { run_responder(listener, o); }));
        ASSERT_TRUE(stack.pump_until([&] { return out.complete || out.closed; }));
        EXPECT_EQ(out.complete, r.completes);
        if (out.connection) out.connection->close();
    }
}

TEST_F(EncryptedLinks, HostileKeyExchangeBytesCloseTheConnection) {
    struct row {
        const char* name;
        std::string bytes;
        bool key_answered;
    };
    // Zero and one keep their value when raised to any power, so they would lead to a secret known
    // beforehand. The third row is a usable key followed by 6000 bytes in which the expected hash
    // does not turn up.
    const row rows[] = {
        {"a public key of zero", std::string(96, '\0'), false},
        {"a public key of one", std::string(95, '\0') + "\x01", false},
        {"a key and then endless padding", std::string(96, '\x5a') + std::string(6000, '\x01'), true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string reply;
        bool closed_by_us = false;
        ASSERT_TRUE(run_remote([&] {
            fd_guard fd(connect_to(listen_port));
            send_all(fd.fd, r.bytes);
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(fd.fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
            // The end of the stream or a reset, not the reader's own time-out
            // (which the idle time-out of 60 s would come after).
            closed_by_us = n == 0 || errno == ECONNRESET;
        }));
        EXPECT_TRUE(closed_by_us) << "the reader timed out before the connection ended";
        // A key that gives no secret is never answered; a padding that
        // runs on may have seen our key (or lost it to the close).
        if (r.key_answered) {
            // At most the 96 bytes of our key and 511 of padding; nothing that belongs to a
            // completed exchange may follow. An empty reply passes too.
            EXPECT_LT(reply.size(), 96u + 512u);
        }
        else EXPECT_EQ(reply, "");
    }
}

TEST(DheInfoHashTable, AnAllZeroHashIsNeverEntered) {
    const std::string zero(20, '\0');
    const auto* z = reinterpret_cast<const std::uint8_t*>(zero.data());
    Core_BitTorrent::dhe_register_info_hash(z);
    std::uint8_t found[20];
    // The key is computed from the hash alone, without the table, so it exists even for a hash
    // that was not entered; the last check compares it with a digest made here.
    const auto key = Core_BitTorrent::dhe_req2_key(z);
    EXPECT_FALSE(Core_BitTorrent::dhe_lookup_info_hash(key.data(), found));
    // False here shows that registering left no entry behind, not merely that the lookup hides it.
    EXPECT_FALSE(Core_BitTorrent::dhe_unregister_info_hash(z));
    EXPECT_EQ(bytes_of(key.data(), 20), sha1("req2" + zero));
}

}  // namespace
