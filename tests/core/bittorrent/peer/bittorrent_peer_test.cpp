// Peer objects of our own over real links on 127.0.0.1: two pools exchange a
// torrent, and a scripted remote peer drives the edge cases of the messages,
// the request pipeline and serving.
#include "core/bittorrent/protocol/peer_extension_messages.h"
#include "core/bittorrent/protocol/peer_wire_messages.h"
#include "core/common/byte_values.h"
#include "core/common/ip_address.h"
#include "core/common/bencode.h"
#include "tests/core/bittorrent/peer/peer_pool_fixture.h"
#include "tests/support/file_contents.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <set>

// The machine's interface list is read through the C library's
// getifaddrs; this binary's own definition comes first for every caller in
// the process, so each read is counted, then handed on.
namespace {
std::atomic<int> interface_reads{0};
}  // namespace

extern "C" int getifaddrs(struct ifaddrs** list) noexcept {
    using real_t = int (*)(struct ifaddrs**);
    static const auto real = reinterpret_cast<real_t>(::dlsym(RTLD_NEXT, "getifaddrs"));
    ++interface_reads;
    return real(list);
}

namespace {

using namespace qv_test;

std::string bits(std::initializer_list<std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// A torrent of one file of 9 pieces of 64 KiB, the last one 1000 bytes short.
std::vector<torrent_content_t> nine_pieces() {
    static const std::string content = random_content(9 * 65536 - 1000);
    return {{"nine.bin", content}};
}

std::string block_of(const std::vector<torrent_content_t>& files, std::uint32_t piece_length, std::uint32_t index,
                     std::uint32_t begin, std::uint32_t length) {
    return files[0].bytes.substr(std::size_t{index} * piece_length + begin, length);
}

// The piece message that answers a request's fields (index, begin, length).
std::string answer(const std::vector<torrent_content_t>& files, std::uint32_t piece_length, const std::string& fields) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(fields.data());
    return peer_message(msg_piece, fields.substr(0, 8) + block_of(files, piece_length, Core_Common::read_be32(bytes),
                                                                    Core_Common::read_be32(bytes + 4),
                                                                    Core_Common::read_be32(bytes + 8)));
}

// The requests the remote receives within the time, whole messages.
std::vector<std::string> requests_within(ScriptedRemote& r, std::chrono::milliseconds time) {
    std::vector<std::string> out;
    for (const std::string& m : r.drain(time))
        if (message_id(m) == msg_request) out.push_back(m);
    return out;
}

// A piece message of junk that answers the request message.
std::string junk_for(const std::string& request) {
    return peer_message(msg_piece, request.substr(5, 8) + std::string(message_field(request, 2), 'j'));
}

// The remote dials our listener and sends its bit field and unchoke; the
// requests it is asked within half a second (none without a handshake).
std::vector<std::string> dial_in(ScriptedRemote& r, std::uint16_t port, const std::string& field) {
    if (!r.connect_to(port)) return {};
    r.send(peer_message(msg_bitfield, field));
    r.send(peer_message(msg_unchoke, ""));
    return requests_within(r, std::chrono::milliseconds(500));
}

// A sender's first dial, with four pieces: junk for the first piece it is
// asked for, its strike for that, and it hangs up. pump: the fixture's
// pump_until.
template <class Pump>
void dial_in_struck_once(ScriptedRemote& junk, std::uint16_t port, const PeerTestTask& task, Pump pump) {
    const std::vector<std::string> asked = dial_in(junk, port, std::string(1, '\xf0'));
    ASSERT_FALSE(asked.empty());
    for (const std::string& m : asked)
        if (message_field(m, 0) == message_field(asked[0], 0)) junk.send(junk_for(m));
    ASSERT_TRUE(pump([&] { return !task.pool->strike_book().records().empty(); }));
    junk.close();
    ASSERT_TRUE(pump([&] { return task.pool->connected().empty(); }));
}

// The next extended message the remote receives on its own extended id.
std::optional<std::string> next_extended(ScriptedRemote& r, char their_id,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (int i = 0; i < 5; ++i) {
        auto m = r.next_of(msg_extended, limit);
        if (!m) return std::nullopt;
        if ((*m)[5] == their_id) return m;
    }
    return std::nullopt;
}

TEST_F(PeerLinks, TwoPoolsExchangeATorrentAndPartAsBothCompleteBanningEachOtherForTenMinutes) {
    options().no_choke_round = true;  // as the application runs: unchoked at connect
    const std::vector<torrent_content_t> files = {{"a.bin", random_content(100000)}, {"b.bin", random_content(70001)}};
    PeerTestTask& seed = make_task(files, 32768, true, true);
    PeerTestTask& leech = make_task(files, 32768, false, false);
    seed.pool->disguise_peer_id = true;

    BitTorrentPeer* out = leech.pool->peer_connect(loopback_ip(), listen_port, peer_source_manual, -1, 0);
    ASSERT_TRUE(out->connect());
    ASSERT_TRUE(pump_until([&] { return leech.counted_pieces == leech.manage->piece_count(); },
                           std::chrono::seconds(30)));
    // Our haves wait for the next flushed write: the keep-alive at the latest.
    advance_seconds(BitTorrentProtocolHandshake::keepalive_seconds + 1);
    // Both complete: the seed drops the leech, which files the seed as seen.
    ASSERT_TRUE(pump_until([&] { return seed.pool->connected().empty() && leech.pool->connected().empty(); }))
;

    EXPECT_EQ(leech.pool->downloaded(), 170001u);
    EXPECT_EQ(seed.pool->uploaded(), 170001u);
    ASSERT_EQ(seed.pool->banned_peers().size(), 1u);
    const std::int64_t ban = seed.pool->banned_peers()[0].expires_at - Core_Common::timestamp_auto::now();
    EXPECT_GT(ban, 590 * 1000);
    EXPECT_LE(ban, 600 * 1000);
    ASSERT_EQ(leech.pool->seen_peers().size(), 1u);
    EXPECT_EQ(leech.pool->seen_peers()[0].downloaded, 170001u);
    EXPECT_EQ(seed.pool->complete_peers(), 0u);
    EXPECT_EQ(leech.pool->unchoking_us(), 0u);
    // Last, as waiting moves the replaced clock on: the storage thread gives the files their final
    // names after the last write, and the connections may close before it has.
    const auto final_files_hold_the_data = [&] {
        for (std::size_t i = 0; i < files.size(); ++i)
            if (read_bytes(Core_Common::wide_to_utf8(leech.manage->get_file(i)->full_path())) != files[i].bytes)
                return false;
        return true;
    };
    EXPECT_TRUE(pump_until(final_files_hold_the_data));
}

struct validation_case_t {
    const char* name;
    std::vector<std::string> messages;  // what the remote sends after the handshakes
    bool closes;
};

std::string request(std::uint32_t index, std::uint32_t begin, std::uint32_t length) {
    return peer_message(msg_request, Core_Common::be32_string(index) + Core_Common::be32_string(begin) +
                                         Core_Common::be32_string(length));
}

// Piece messages of 16 KiB that nobody asked for.
std::vector<std::string> unrequested_blocks(std::uint32_t count) {
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < count; ++i)
        out.push_back(peer_message(msg_piece, Core_Common::be32_string(i % 8) + Core_Common::be32_string(0) +
                                                  std::string(16384, 'u')));
    return out;
}

TEST_F(PeerLinks, EachMessageIsCheckedAgainstWhatThePeerSaidBefore) {
    options().no_choke_round = true;
    PeerTestTask& task = make_task(nine_pieces(), 65536, true, false);
    // Everything but the last piece: the task is not complete, so complete
    // remote bit fields do not end the connection.
    task.manage->data().set_state(8, piece_missing);
    const std::string interested = peer_message(msg_interested, "");
    const std::string bitfield = peer_message(msg_bitfield, bits({0x00, 0x00}));
    const validation_case_t cases[] = {
        {"have, then bitfield (aria2 restates its field)",
         {peer_message(msg_have, Core_Common::be32_string(0)), bitfield}, false},
        {"bitfield one byte short", {peer_message(msg_bitfield, bits({0x00}))}, true},
        {"bitfield one byte long", {peer_message(msg_bitfield, bits({0xff, 0x80, 0xff}))}, false},
        {"extended handshake before the bitfield",
         {peer_message(msg_extended, std::string(1, '\0') + "d1:pi6881ee"), bitfield}, false},
        {"interested before the bitfield (as aria2 sends them)", {interested, bitfield}, false},
        {"a second bitfield", {bitfield, bitfield}, false},
        {"a second bitfield one byte short", {bitfield, peer_message(msg_bitfield, bits({0x00}))}, true},
        {"keep-alive and port before the bitfield",
         {std::string(4, '\0'), peer_message(msg_port, bits({0x1a, 0xe1})), bitfield}, false},
        {"have beyond the last piece", {peer_message(msg_have, Core_Common::be32_string(9))}, true},
        {"request without interested", {request(0, 0, 16384)}, true},
        {"request of 65537 bytes", {interested, request(0, 0, 65537)}, true},
        {"request of 65536 bytes", {interested, request(0, 0, 65536)}, false},
        {"request of 0 bytes", {interested, request(0, 0, 0)}, true},
        {"request beyond the piece's end", {interested, request(7, 65536 - 16383, 16384)}, true},
        {"request for a piece the peer has",
         {peer_message(msg_bitfield, bits({0x80, 0x00})), interested, request(0, 0, 16384)}, true},
        {"cancel beyond the last piece", {peer_message(msg_cancel, request(9, 0, 16384).substr(5))}, true},
        {"as many unrequested blocks as allowed", unrequested_blocks(BitTorrentPeer::unrequested_block_allowance),
         false},
        {"one unrequested block more", unrequested_blocks(BitTorrentPeer::unrequested_block_allowance + 1), true},
    };
    for (const validation_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRemote r = remote(task);
        ASSERT_NE(connect_to(task, r), nullptr);
        ASSERT_TRUE(r.accept());
        for (const std::string& m : c.messages) r.send(m);
        EXPECT_EQ(r.closed_by_us(std::chrono::milliseconds(c.closes ? 5000 : 400)), c.closes);
        r.close();
        ASSERT_TRUE(pump_until([&] { return task.pool->connected().empty() && task.pool->connecting().empty(); }));
    }
}

// aria2 sends a whole bit field in place of its haves whenever that is
// shorter, at any point of the connection: each one says again what the peer
// has, and the seed goes on serving it.
TEST_F(PeerLinks, ALaterBitfieldRestatesWhatThePeerHasAndTheConnectionGoesOn) {
    options().no_choke_round = true;
    const auto files = nine_pieces();
    PeerTestTask& task = make_task(files, 65536, true, false);
    ScriptedRemote r = remote(task);
    ASSERT_NE(connect_to(task, r), nullptr);
    ASSERT_TRUE(r.accept());
    const auto availability = [&] {
        std::vector<int> out;
        for (std::int32_t i = 0; i < 9; ++i) out.push_back(task.manage->get_availability(i));
        return out;
    };
    const auto served = [&](std::uint32_t index) {
        r.send(request(index, 0, 16384));
        const auto block = r.next_of(msg_piece);
        return block && message_field(*block, 0) == index && block->substr(13) == block_of(files, 65536, index, 0, 16384);
    };
    r.send(peer_message(msg_interested, ""));
    ASSERT_TRUE(served(5));
    r.send(peer_message(msg_have, Core_Common::be32_string(0)));
    r.send(peer_message(msg_have, Core_Common::be32_string(1)));
    r.send(peer_message(msg_bitfield, bits({0xe0, 0x00})));
    ASSERT_TRUE(pump_until([&] { return task.manage->get_availability(2) == 1; }));
    EXPECT_EQ(availability(), (std::vector<int>{1, 1, 1, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(served(6));
    // A field without a piece it had before: the piece is gone.
    r.send(peer_message(msg_bitfield, bits({0xa0, 0x00})));
    ASSERT_TRUE(pump_until([&] { return task.manage->get_availability(1) == 0; }));
    EXPECT_EQ(availability(), (std::vector<int>{1, 0, 1, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(served(7));
    // Complete as we are: the two part and the seed forgets it for ten minutes.
    r.send(peer_message(msg_bitfield, bits({0xff, 0x80})));
    EXPECT_TRUE(r.closed_by_us());
    ASSERT_TRUE(pump_until([&] { return task.pool->connected().empty(); }));
    EXPECT_EQ(availability(), std::vector<int>(9, 0));
    EXPECT_EQ(task.pool->complete_peers(), 0u);
    ASSERT_EQ(task.pool->banned_peers().size(), 1u);
    EXPECT_GT(task.pool->banned_peers()[0].expires_at - Core_Common::timestamp_auto::now(), 590 * 1000);
}

TEST_F(PeerLinks, RequestsAreServedFromTheFilesAndOnlyTheFamilyHearsOfMissingPieces) {
    options().no_choke_round = true;
    const auto files = nine_pieces();
    PeerTestTask& task = make_task(files, 65536, true, false);
    task.manage->data().set_state(8, piece_missing);
    for (const bool family : {false, true}) {
        SCOPED_TRACE(family ? "own family" : "other client");
        ScriptedRemote r = remote(task);
        ASSERT_NE(connect_to(task, r), nullptr);
        ASSERT_TRUE(r.accept(family ? std::string("ex\0\0\0\x10\0\0", 8) : std::string("\0\0\0\0\0\x10\0\0", 8)));
        r.send(peer_message(msg_interested, ""));
        r.send(request(8, 0, 16384));
        r.send(request(1, 16384, 16384));
        const auto first = r.next_of(msg_piece);
        ASSERT_TRUE(first);
        if (family) {
            // The refusal: index, begin 0, no block.
            EXPECT_EQ(first->size(), 13u);
            EXPECT_EQ(message_field(*first, 0), 8u);
        }
        const auto block = family ? r.next_of(msg_piece) : first;
        ASSERT_TRUE(block);
        EXPECT_EQ(message_field(*block, 0), 1u);
        EXPECT_EQ(message_field(*block, 1), 16384u);
        EXPECT_EQ(block->substr(13), block_of(files, 65536, 1, 16384, 16384));
        r.close();
        ASSERT_TRUE(pump_until([&] { return task.pool->connected().empty(); }));
    }
    EXPECT_EQ(task.pool->uploaded(), 2u * 16384);
}

// Reads for uploading come back from the storage thread in their own time
// (held here behind a gate): the blocks still leave in the order the peer
// asked for them and a cancelled one never does, whether the pieces are
// read block by block or loaded whole into the cache.
TEST_F(PeerLinks, BlocksLeaveInTheOrderAskedWhateverTheReadsDoAndACancelHolds) {
    options().no_choke_round = true;
    const auto files = nine_pieces();
    for (const bool read_cache : {false, true}) {
        SCOPED_TRACE(read_cache ? "whole pieces loaded into the cache" : "no cache");
        context_->disk.cache_min_mib = read_cache ? 5 : 0;
        context_->disk.read_cache = read_cache;
        PeerTestTask& task = make_task(files, 65536, true, false);
        ScriptedRemote r = remote(task);
        BitTorrentPeer* peer = connect_to(task, r);
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE(r.accept());
        // A first block of piece 0: with the read cache the piece stays in
        // memory, and its blocks below are ready at once, behind the head.
        r.send(peer_message(msg_interested, ""));
        r.send(request(0, 0, 16384));
        ASSERT_TRUE(r.next_of(msg_piece));
        EXPECT_EQ(cache_->has_entry(task.manage->data(), 0), read_cache);
        std::promise<void> open;
        std::shared_future<void> gate = open.get_future().share();
        storage_->post([gate] { gate.wait(); });
        const std::vector<block_request_t> asked = {{2, 16384, 16384}, {0, 16384, 16384}, {5, 32768, 16384},
                                                    {0, 49152, 16384}, {7, 0, 16384},     {2, 0, 16384}};
        for (const block_request_t& b : asked) r.send(request(b.index, b.begin, b.length));
        ASSERT_TRUE(pump_until([&] { return peer->queued_requests().size() == asked.size(); }));
        r.send(peer_message(msg_cancel, request(5, 32768, 16384).substr(5)));
        ASSERT_TRUE(pump_until([&] { return peer->queued_requests().size() == asked.size() - 1; }));
        EXPECT_EQ(task.pool->uploaded(), 16384u);
        open.set_value();
        std::vector<block_request_t> sent;
        while (sent.size() < asked.size() - 1) {
            const auto block = r.next_of(msg_piece);
            ASSERT_TRUE(block);
            const block_request_t b{message_field(*block, 0), message_field(*block, 1),
                                    static_cast<std::uint32_t>(block->size() - 13)};
            EXPECT_EQ(block->substr(13), block_of(files, 65536, b.index, b.begin, b.length));
            sent.push_back(b);
        }
        std::vector<block_request_t> expected = asked;
        expected.erase(expected.begin() + 2);
        EXPECT_EQ(sent, expected);
        EXPECT_FALSE(r.next_of(msg_piece, std::chrono::milliseconds(300)));
        r.close();
        ASSERT_TRUE(pump_until([&] { return task.pool->connected().empty(); }));
    }
}

// The queue we announce in "reqq" (2000) is what we keep: a fast downloader
// that keeps that many outstanding is served from a full queue.
TEST_F(PeerLinks, AQueueOfTwoThousandOneRequestsIsKeptCancelsRemoveAndAChokeEmptiesIt) {
    options().no_choke_round = true;
    context_->disk.cache_min_mib = 0;  // no cache: every read goes through the storage thread
    PeerTestTask& task = make_task(nine_pieces(), 65536, true, false);
    task.manage->data().set_state(8, piece_missing);
    ScriptedRemote r = remote(task);
    BitTorrentPeer* peer = connect_to(task, r);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(r.accept());
    // Holds the storage thread, so the first read stays pending at the head.
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    storage_->post([gate] { gate.wait(); });
    r.send(peer_message(msg_interested, ""));
    ASSERT_EQ(BitTorrentPeer::max_queued_requests, 2000u);
    // Distinct 256-byte blocks of pieces 0 to 7.
    for (std::uint32_t i = 0; i < 2003; ++i) r.send(request(i / 256, i % 256 * 256, 256));
    EXPECT_TRUE(pump_until([&] { return peer->queued_requests().size() == 2001; }));
    pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(peer->queued_requests().size(), 2001u);
    r.send(peer_message(msg_cancel, request(0, 10 * 256, 256).substr(5)));
    EXPECT_TRUE(pump_until([&] { return peer->queued_requests().size() == 2000; }));
    peer->set_choke(true);
    peer->update_state();
    EXPECT_TRUE(peer->queued_requests().empty());
    // Reads that finish after the choke send nothing.
    open.set_value();
    pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(task.pool->uploaded(), 0u);
    // The upload limit is the connection's own.
    EXPECT_EQ(peer->get_upload_limit(), 0u);
    peer->set_upload_limit(1024);
    EXPECT_EQ(peer->get_upload_limit(), 1024u);
}

TEST_F(PeerLinks, ATimedOutRequestIsCancelledAndAskedAgainSoItsLateBlockIsStored) {
    options().no_choke_round = true;
    const auto files = nine_pieces();
    PeerTestTask& task = make_task(files, 65536, false, false);
    ScriptedRemote r = remote(task);
    BitTorrentPeer* peer = connect_to(task, r);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(r.accept());
    r.send(peer_message(msg_bitfield, bits({0xff, 0x80})));
    r.send(peer_message(msg_unchoke, ""));
    std::vector<std::string> asked;
    for (std::uint32_t i = 0; i < BitTorrentPeer::min_request_depth; ++i) {
        const auto m = r.next_of(msg_request);
        ASSERT_TRUE(m);
        asked.push_back(m->substr(5));
    }
    EXPECT_FALSE(r.next_of(msg_request, std::chrono::milliseconds(200)));
    // 299 s: nothing yet.
    advance_seconds(299);
    EXPECT_FALSE(r.next_of(msg_cancel, std::chrono::milliseconds(100)));
    advance_seconds(31);
    std::vector<std::string> cancelled, asked_again;
    for (const std::string& m : r.drain(std::chrono::milliseconds(500))) {
        if (message_id(m) == msg_cancel) cancelled.push_back(m.substr(5));
        if (message_id(m) == msg_request) asked_again.push_back(m.substr(5));
    }
    std::sort(asked.begin(), asked.end());
    std::sort(cancelled.begin(), cancelled.end());
    EXPECT_EQ(cancelled, asked);
    // Asked again at once, and tracked.
    ASSERT_EQ(asked_again.size(), asked.size());
    ASSERT_EQ(peer->outstanding().size(), asked.size());
    // The answer to a request asked again is stored and counted.
    const auto* field = reinterpret_cast<const std::uint8_t*>(asked_again[0].data());
    const std::uint32_t index = Core_Common::read_be32(field), begin = Core_Common::read_be32(field + 4),
                        length = Core_Common::read_be32(field + 8);
    r.send(peer_message(msg_piece, asked_again[0].substr(0, 8) + block_of(files, 65536, index, begin, length)));
    ASSERT_TRUE(pump_until([&] { return peer->download_meter().get_total() == length; }));
    EXPECT_EQ(task.pool->downloaded(), length);
    // A block nobody asked for is neither stored nor counted.
    r.send(peer_message(msg_piece, asked_again[0].substr(0, 8) + block_of(files, 65536, index, begin, length)));
    pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(peer->download_meter().get_total(), length);
}

// A peer that answers at once is asked for more with every block, from the
// first one on, instead of being held to the first few requests until a
// later round has measured its rate.
TEST_F(PeerLinks, RequestsInFlightGrowWithEveryAnsweredBlockFromTheFirst) {
    options().no_choke_round = true;
    const std::vector<torrent_content_t> files = {{"many.bin", random_content(64 * 65536)}};
    PeerTestTask& task = make_task(files, 65536, false, false);
    ScriptedRemote r = remote(task);
    BitTorrentPeer* peer = unchoked_by(task, r, std::string(8, '\xff'));
    ASSERT_NE(peer, nullptr);
    constexpr int answered = 40;
    int asked = 0;
    for (int i = 0; i < answered; ++i) {
        const auto m = r.next_of(msg_request);
        ASSERT_TRUE(m);
        ++asked;
        r.send(answer(files, 65536, m->substr(5)));
    }
    for (const std::string& m : r.drain(std::chrono::milliseconds(500))) asked += message_id(m) == msg_request;
    // Each answer freed one place and added one: two new requests per block.
    EXPECT_GE(asked, answered + static_cast<int>(BitTorrentPeer::min_request_depth) + answered / 2);
    EXPECT_GT(peer->request_depth(), BitTorrentPeer::min_request_depth + answered / 2);
    EXPECT_LE(peer->request_depth(), BitTorrentPeer::max_request_depth);
}

// A remote that queues only what it announced in "reqq" and answers at once:
// the requests in flight never exceed it, and fill it. A remote that
// announces none is taken to queue 250; one that queues more than we ever
// keep in flight gets our most. Until a piece of its data passed, a peer is
// asked for at most unproven_request_depth blocks at a time, twice as many
// after each piece that passed.
TEST_F(PeerLinks, RequestsInFlightNeverExceedTheQueueThePeerAnnounced) {
    options().no_choke_round = true;
    // Room for the pipeline to double up to our most before the blocks run out.
    const std::vector<torrent_content_t> files = {{"many.bin", random_content(512 * 65536)}};
    struct row {
        const char* name;
        std::string handshake;  // extended handshake body, or none
        std::uint32_t most_in_flight;
    };
    const row rows[] = {
        {"reqq 3, under the least depth", "d4:reqqi3ee", 3},
        {"reqq 20", "d4:reqqi20ee", 20},
        {"no reqq", "de", BitTorrentPeer::unannounced_request_queue},
        {"reqq 2000, beyond our most", "d4:reqqi2000ee", BitTorrentPeer::max_request_depth},
    };
    for (const row& row : rows) {
        SCOPED_TRACE(row.name);
        PeerTestTask& task = make_task(files, 65536, false, false);
        ScriptedRemote r = remote(task);
        BitTorrentPeer* peer = unchoked_by(task, r, std::string(64, '\xff'), row.handshake);
        ASSERT_NE(peer, nullptr);
        // Answers every request in flight at once, as a fast seeder would:
        // each block lets the pipeline grow until the limit holds it.
        std::vector<std::string> in_flight;
        std::size_t most = 0;
        for (int round = 0; round < 12; ++round) {
            for (const std::string& m : r.drain(std::chrono::milliseconds(100))) {
                if (message_id(m) == msg_request) in_flight.push_back(m.substr(5));
            }
            // Pieces only pass in number: the count now bounds what was
            // asked before it.
            const std::uint64_t trusted = std::uint64_t{BitTorrentPeer::unproven_request_depth}
                                          << std::min<std::uint32_t>(peer->passed_pieces(), 16);
            EXPECT_LE(in_flight.size(), trusted) << "round " << round << ", " << peer->passed_pieces() << " passed";
            if (round == 0) {
                EXPECT_LE(in_flight.size(), BitTorrentPeer::unproven_request_depth);
            }
            most = std::max(most, in_flight.size());
            for (const std::string& field : in_flight) r.send(answer(files, 65536, field));
            in_flight.clear();
        }
        EXPECT_EQ(most, row.most_in_flight);
        EXPECT_LE(peer->request_depth(), row.most_in_flight);
        EXPECT_EQ(peer->requests_asked_again(), 0u);
        r.close();
        ASSERT_TRUE(pump_until([&] { return task.pool->connected().empty(); }));
    }
}

// A remote that drops a request without a word (its queue was full) but
// answers the later ones at once: the dropped one is cancelled and asked
// again once it is several round trips old (at least 1.5 s), long before the
// request time-out, and the block asked again is stored. One for a piece the
// remote has refused since is cancelled and left to other peers.
TEST_F(PeerLinks, ARequestThePeerPassedOverIsAskedAgainWithinSeconds) {
    options().no_choke_round = true;
    // A piece per block: a refusal concerns one request.
    const std::vector<torrent_content_t> files = {{"many.bin", random_content(256 * 16384)}};
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "its piece refused" : "dropped");
        PeerTestTask& task = make_task(files, 16384, false, false);
        ScriptedRemote r = remote(task);
        // A short queue keeps the blocks answered at a pace the test
        // follows; only our own family refuses pieces.
        BitTorrentPeer* peer = unchoked_by(task, r, std::string(32, '\xff'), "d4:reqqi4ee",
                                           refused ? std::string("ex\0\0\0\x10\0\0", 8) : std::string("\0\0\0\0\0\x10\0\0", 8));
        ASSERT_NE(peer, nullptr);
        const auto first = r.next_of(msg_request);
        ASSERT_TRUE(first);
        const std::string passed_over = first->substr(5);
        if (refused) r.send(peer_message(msg_piece, passed_over.substr(0, 4) + std::string(4, '\0')));
        const std::uint32_t passed_at = clock_.tick_count();
        std::vector<std::string> asked, cancelled, asked_again;
        while (cancelled.empty() && clock_.tick_count() - passed_at < 10000) {
            for (const std::string& field : asked) r.send(answer(files, 16384, field));
            asked.clear();
            for (const std::string& m : r.drain(std::chrono::milliseconds(20))) {
                if (message_id(m) == msg_cancel) cancelled.push_back(m.substr(5));
                if (message_id(m) != msg_request) continue;
                if (m.substr(5) == passed_over) asked_again.push_back(m.substr(5));
                else asked.push_back(m.substr(5));
            }
            clock_.advance(100);
        }
        for (const std::string& m : r.drain(std::chrono::milliseconds(200))) {
            if (message_id(m) == msg_request && m.substr(5) == passed_over) asked_again.push_back(m.substr(5));
        }
        EXPECT_EQ(cancelled, std::vector<std::string>{passed_over});
        // Passed over only briefly, a request is left alone.
        EXPECT_GE(clock_.tick_count() - passed_at, std::uint32_t{BitTorrentPeer::passed_over_min_ms});
        EXPECT_LT(clock_.tick_count() - passed_at, 3000u);
        if (refused) {
            EXPECT_TRUE(asked_again.empty());
            EXPECT_EQ(peer->requests_asked_again(), 0u);
            EXPECT_FALSE(peer->has_outstanding(message_field(*first, 0), 0, 16384));
        } else {
            ASSERT_EQ(asked_again, std::vector<std::string>{passed_over});
            EXPECT_EQ(peer->requests_asked_again(), 1u);
            const std::int64_t before = peer->download_meter().get_total();
            r.send(answer(files, 16384, passed_over));
            EXPECT_TRUE(pump_until([&] { return peer->download_meter().get_total() == before + 16384; }));
        }
        r.close();
        ASSERT_TRUE(pump_until([&] { return task.pool->connected().empty(); }));
    }
}

// The last requests of a download: nothing later arrives to show that one
// was passed over, so the pool's round finds it.
TEST_F(PeerLinks, APassedOverRequestWithNothingLeftToAskIsFoundByThePoolRound) {
    options().no_choke_round = true;
    const std::vector<torrent_content_t> files = {{"two.bin", random_content(2 * 16384)}};
    PeerTestTask& task = make_task(files, 32768, false, false);
    task.pool->start();
    ScriptedRemote r = remote(task);
    BitTorrentPeer* peer = unchoked_by(task, r, bits({0x80}));
    ASSERT_NE(peer, nullptr);
    const auto first = r.next_of(msg_request), second = r.next_of(msg_request);
    ASSERT_TRUE(first && second);
    r.send(answer(files, 32768, second->substr(5)));
    EXPECT_FALSE(r.next_of(msg_cancel, std::chrono::milliseconds(300)));
    advance_seconds(BitTorrentPeerPool::round_seconds);
    const auto cancel = r.next_of(msg_cancel, std::chrono::milliseconds(500));
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->substr(5), first->substr(5));
    const auto again = r.next_of(msg_request, std::chrono::milliseconds(500));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->substr(5), first->substr(5));
    EXPECT_EQ(peer->requests_asked_again(), 1u);
}

// A tracker tier switch closes the connections, as a new announce begins,
// but the task keeps what it knows: the working peer is dialled again at
// once (not after the usual rest of a closed address), and bans stay.
TEST_F(PeerLinks, ATierSwitchDialsTheKnownPeersAgainAtOnceAndKeepsTheBans) {
    options().no_choke_round = true;
    const std::vector<torrent_content_t> files = {{"two.bin", random_content(2 * 16384)}};
    PeerTestTask& task = make_task(files, 16384, false, false);
    task.pool->start();
    ScriptedRemote r = remote(task);
    ASSERT_NE(connect_to(task, r), nullptr);
    ASSERT_TRUE(r.accept());
    ASSERT_NE(wait_connected(task), nullptr);
    BitTorrentPeer* dropped = task.pool->peer_connect(Core_Common::ip_from_string("10.4.4.4"), 6881,
                                                      peer_source_manual, -1, 0);
    task.pool->peer_put_into_connected(dropped);
    dropped->forget_for(BitTorrentPeer::forget_dropped);
    task.pool->drop_peer(dropped);

    task.pool->close_all_peers();
    EXPECT_TRUE(r.closed_by_us());
    task.pool->redial_known_peers();
    EXPECT_TRUE(r.accept()) << "the known peer was not dialled again";
    ASSERT_EQ(task.pool->banned_peers().size(), 1u);
    EXPECT_EQ(task.pool->banned_peers()[0].addr.ip, Core_Common::ip_from_string("10.4.4.4"));
}

// Requests held back while too much waits to be written are asked shortly
// after the writes caught up, not at the pool's next round.
TEST_F(PeerLinks, AThrottledPeerAsksAgainShortlyOnceTheWritesCaughtUp) {
    options().no_choke_round = true;
    const auto files = nine_pieces();
    PeerTestTask& task = make_task(files, 65536, false, false);
    task.over_limit = true;
    task.below_resume = false;
    ScriptedRemote r = remote(task);
    BitTorrentPeer* peer = connect_to(task, r);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(r.accept());
    r.send(peer_message(msg_bitfield, bits({0xff, 0x80})));
    r.send(peer_message(msg_unchoke, ""));
    EXPECT_FALSE(r.next_of(msg_request, std::chrono::milliseconds(300)));
    EXPECT_TRUE(peer->cache_throttled());
    task.over_limit = false;
    task.below_resume = true;
    const std::uint32_t resumed_at = clock_.tick_count();
    ASSERT_TRUE(r.next_of(msg_request));
    EXPECT_LT(clock_.tick_count() - resumed_at, 1000u);  // the round is 8 s away
    EXPECT_FALSE(peer->cache_throttled());
}

TEST_F(PeerLinks, ASliceAskedOfTwoSeedsIsCancelledAtTheSecondOnceTheFirstDelivers) {
    options().no_choke_round = true;
    const std::vector<torrent_content_t> files = {{"one.bin", random_content(16384)}};
    PeerTestTask& task = make_task(files, 16384, false, false);
    ScriptedRemote first = remote(task), second = remote(task);
    ASSERT_NE(connect_to(task, first), nullptr);
    ASSERT_TRUE(first.accept());
    first.send(peer_message(msg_bitfield, bits({0x80})));
    first.send(peer_message(msg_unchoke, ""));
    const auto asked = first.next_of(msg_request);
    ASSERT_TRUE(asked);
    ASSERT_NE(connect_to(task, second), nullptr);
    ASSERT_TRUE(second.accept());
    second.send(peer_message(msg_bitfield, bits({0x80})));
    second.send(peer_message(msg_unchoke, ""));
    const auto again = second.next_of(msg_request);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->substr(5), asked->substr(5));

    first.send(peer_message(msg_piece, asked->substr(5, 8) + files[0].bytes));
    const auto cancel = second.next_of(msg_cancel);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->substr(5), asked->substr(5));
    ASSERT_TRUE(pump_until([&] { return task.manage->is_complete(); }));
    ASSERT_EQ(task.p2sp_cancels.size(), 1u);
    EXPECT_EQ(task.p2sp_cancels[0], std::make_pair(std::uint64_t{0}, std::uint32_t{16384}));
    EXPECT_EQ(task.debug_lines.back(), L"slice BT downloaded OK, cancel other peers. piece: 0(0k-16k)");
}

TEST_F(PeerLinks, ThreeBadPiecesOfOnePeersDataEndTheConnectionAndBanIt) {
    options().no_choke_round = true;
    const std::vector<torrent_content_t> files = {{"four.bin", random_content(4 * 16384)}};
    PeerTestTask& task = make_task(files, 16384, false, false);
    ScriptedRemote r = remote(task);
    BitTorrentPeer* peer = connect_to(task, r);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(r.accept());
    r.send(peer_message(msg_bitfield, bits({0xf0})));
    r.send(peer_message(msg_unchoke, ""));
    int answered = 0;
    while (!r.is_closed() && answered < 10) {
        const auto m = r.next_of(msg_request, std::chrono::seconds(5));
        if (!m) break;
        std::string block(16384, 'x');
        r.send(peer_message(msg_piece, m->substr(5, 8) + block));
        ++answered;
    }
    EXPECT_TRUE(r.closed_by_us());
    EXPECT_GE(answered, 3);
    ASSERT_TRUE(pump_until([&] { return task.pool->connected().empty(); }));
    EXPECT_TRUE(task.pool->seen_peers().empty());
    ASSERT_EQ(task.pool->banned_peers().size(), 1u);
    const banned_peer_t banned = task.pool->banned_peers()[0];
    EXPECT_EQ(banned.addr.port, r.port());
    const std::int64_t ban = banned.expires_at - Core_Common::timestamp_auto::now();
    EXPECT_GT(ban, (BitTorrentPeer::forget_struck_out - 10) * std::int64_t{1000});
    // It comes back: refused by its peer id (the address is loopback).
    EXPECT_FALSE(task.pool->accept_incoming(banned.peer_id, loopback_ip(), 6881));
}

// A sender that dials in, sends one piece of junk and hangs up before (or
// while) it is checked starts no new count when it dials again: its third
// piece bans it, and the next dial is refused.
TEST_F(PeerLinks, ASenderThatRedialsAfterEachBadPieceIsBannedAtItsThird) {
    options().no_choke_round = true;
    const std::vector<torrent_content_t> files = {{"six.bin", random_content(6 * 16384)}};
    PeerTestTask& task = make_task(files, 16384, false, true);
    int sent = 0;
    for (int dial = 0; dial < 6; ++dial) {
        ScriptedRemote r = remote(task);
        if (!r.connect_to(listen_port)) break;
        r.send(peer_message(msg_bitfield, bits({0xfc})));
        r.send(peer_message(msg_unchoke, ""));
        const auto m = r.next_of(msg_request, std::chrono::seconds(5));
        ASSERT_TRUE(m) << "dial " << dial;
        r.send(peer_message(msg_piece, m->substr(5, 8) + std::string(16384, 'j')));
        ++sent;
        const std::size_t failed = task.failed_pieces.size();
        r.close();
        // Checked once the link has gone, or just before.
        ASSERT_TRUE(pump_until([&] { return task.failed_pieces.size() > failed && task.pool->connected().empty(); }));
    }
    EXPECT_EQ(sent, 3);
    ASSERT_EQ(task.pool->strike_book().records().size(), 1u);
    EXPECT_EQ(task.pool->strike_book().records()[0].strikes, 3);
    ASSERT_EQ(task.pool->banned_peers().size(), 1u);
    EXPECT_GT(task.pool->banned_peers()[0].expires_at - Core_Common::timestamp_auto::now(),
              (BitTorrentPeer::forget_struck_out - 10) * std::int64_t{1000});
}

// A sender with a strike that dials again while a slow seed fetches most of
// the pieces is not asked for duplicates of the seed's requests, as a new
// peer in the end game is: junk mixed with the seed's good data would convict
// no one until the piece passed. It gets the piece nobody touched, and its
// junk there is its next strike at once.
TEST_F(PeerLinks, ASenderWithAStrikeIsAskedOnlyForPiecesNoOtherPeerTookPartIn) {
    options().no_choke_round = true;
    // Four pieces of two slices: the seed's first requests cover three.
    const std::vector<torrent_content_t> files = {{"four.bin", random_content(4 * 32768)}};
    PeerTestTask& task = make_task(files, 32768, false, true);
    const auto strikes = [&] {
        const auto& records = task.pool->strike_book().records();
        return records.empty() ? 0 : static_cast<int>(records[0].strikes);
    };

    {
        // Its first dial: one piece of junk, then it hangs up.
        ScriptedRemote junk = remote(task);
        ASSERT_NO_FATAL_FAILURE(
            dial_in_struck_once(junk, listen_port, task, [&](auto done) { return pump_until(done); }));
        ASSERT_EQ(strikes(), 1);
    }

    ScriptedRemote seed = remote(task);
    seed.set_peer_id("-SD0001-seedseedseed");
    ASSERT_NE(connect_to(task, seed), nullptr);
    ASSERT_TRUE(seed.accept());
    seed.send(peer_message(msg_bitfield, bits({0xf0})));
    seed.send(peer_message(msg_unchoke, ""));
    const std::vector<std::string> seed_asked = requests_within(seed, std::chrono::milliseconds(500));
    std::set<std::uint32_t> seed_pieces;
    for (const std::string& m : seed_asked) seed_pieces.insert(message_field(m, 0));
    ASSERT_EQ(seed_pieces.size(), 3u);

    ScriptedRemote junk = remote(task);
    const std::vector<std::string> asked = dial_in(junk, listen_port, bits({0xf0}));
    EXPECT_EQ(asked.size(), 2u) << "the piece nobody touched, both of its slices";
    for (const std::string& m : asked) {
        EXPECT_EQ(seed_pieces.count(message_field(m, 0)), 0u) << "asked for piece " << message_field(m, 0);
        junk.send(junk_for(m));
    }
    ASSERT_TRUE(pump_until([&] { return strikes() == 2; })) << "its junk piece was not blamed on it";
    EXPECT_EQ(task.pool->connected().size(), 2u);
}

// A sender with a strike fetches a piece alone: no other peer is asked into
// it while it holds requests on it. When it lets them go, the seed that
// found nothing else to ask for is asked for that piece at once; no block or
// have of its own is coming to make it ask again, and its timer comes round
// only every half minute.
TEST_F(PeerLinks, APieceHeldByALoneSenderIsAskedOfTheIdleSeedOnceTheSenderLetsItGo) {
    options().no_choke_round = true;
    struct case_t {
        const char* how;
        void (*let_go)(ScriptedRemote&);
    };
    const case_t cases[] = {
        {"it hangs up", [](ScriptedRemote& r) { r.close(); }},
        {"it chokes us", [](ScriptedRemote& r) { r.send(peer_message(msg_choke, "")); }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.how);
        // Four pieces of two slices: the seed's first requests cover three.
        const std::vector<torrent_content_t> files = {{"four.bin", random_content(4 * 32768)}};
        PeerTestTask& task = make_task(files, 32768, false, true);
        ScriptedRemote junk = remote(task);
        // Its first dial: one piece of junk, a strike, and it hangs up.
        ASSERT_NO_FATAL_FAILURE(
            dial_in_struck_once(junk, listen_port, task, [&](auto done) { return pump_until(done); }));

        ScriptedRemote seed = remote(task);
        seed.set_peer_id("-SD0001-seedseedseed");
        BitTorrentPeer* seed_peer = unchoked_by(task, seed, bits({0xf0}));
        ASSERT_NE(seed_peer, nullptr);
        const std::vector<std::string> seed_asked = requests_within(seed, std::chrono::milliseconds(500));
        ASSERT_EQ(seed_asked.size(), BitTorrentPeer::min_request_depth);
        // Dialling again, it is asked for the piece nobody touched, alone.
        const std::vector<std::string> held = dial_in(junk, listen_port, bits({0xf0}));
        ASSERT_EQ(held.size(), 2u);
        const std::uint32_t piece = message_field(held[0], 0);

        // The seed delivers all it was asked; the held piece is kept from it.
        for (const std::string& m : seed_asked) seed.send(answer(files, 32768, m.substr(5)));
        ASSERT_TRUE(pump_until([&] { return task.counted_pieces == 3 && seed_peer->outstanding().empty(); }));
        ASSERT_TRUE(requests_within(seed, std::chrono::milliseconds(200)).empty())
            << "the seed was asked into the piece held for the sender alone";

        c.let_go(junk);
        const std::optional<std::string> asked = seed.next_of(msg_request);
        ASSERT_TRUE(asked) << "the piece let go was not asked of the seed";
        EXPECT_EQ(message_field(*asked, 0), piece);
        EXPECT_LT(seed_peer->connected_time().elapsed_milliseconds(), BitTorrentPeer::timer_seconds * 1000)
            << "asked only when the seed's timer came round";
        seed.send(answer(files, 32768, asked->substr(5)));
        for (const std::string& m : requests_within(seed, std::chrono::milliseconds(200)))
            seed.send(answer(files, 32768, m.substr(5)));
        ASSERT_TRUE(pump_until([&] { return task.manage->is_complete(); }));
    }
}

// An extra source holds a piece that a peer fetching alone (it has a strike)
// may not join. When the source gives its range back, the peer, idle by
// then, is asked for the piece at once.
TEST_F(PeerLinks, ARangeAnExtraSourceGivesBackIsAskedOfTheIdlePeerAtOnce) {
    options().no_choke_round = true;
    const std::vector<torrent_content_t> files = {{"four.bin", random_content(4 * 32768)}};
    PeerTestTask& task = make_task(files, 32768, false, true);
    ScriptedRemote sender = remote(task);
    ASSERT_NO_FATAL_FAILURE(
        dial_in_struck_once(sender, listen_port, task, [&](auto done) { return pump_until(done); }));

    const std::uint32_t source = 7;
    BitField everything(4);
    for (std::uint32_t p = 0; p < 4; ++p) everything.set(p);
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::int32_t piece = -1;
    ASSERT_TRUE(task.pool->pick_p2sp_range(*task.manage->get_file(0), source, everything, false, {}, offset, length,
                                           piece));
    // Dialling again it gets the other pieces, and delivers them.
    const std::vector<std::string> asked = dial_in(sender, listen_port, bits({0xf0}));
    ASSERT_EQ(asked.size(), 6u);
    for (const std::string& m : asked) {
        EXPECT_NE(message_field(m, 0), static_cast<std::uint32_t>(piece)) << "asked into the source's piece";
        sender.send(answer(files, 32768, m.substr(5)));
    }
    ASSERT_TRUE(pump_until([&] {
        return task.counted_pieces == 3 && task.pool->connected().size() == 1 &&
               task.pool->connected()[0]->outstanding().empty();
    }));
    BitTorrentPeer* peer = task.pool->connected()[0];
    ASSERT_TRUE(requests_within(sender, std::chrono::milliseconds(200)).empty());

    task.pool->cancel_p2sp_range(offset, length, source);
    const std::optional<std::string> again = sender.next_of(msg_request);
    ASSERT_TRUE(again) << "the range given back was not asked of the idle peer";
    EXPECT_EQ(message_field(*again, 0), static_cast<std::uint32_t>(piece));
    EXPECT_LT(peer->connected_time().elapsed_milliseconds(), BitTorrentPeer::timer_seconds * 1000)
        << "asked only when the peer's timer came round";
}

}  // namespace

namespace {

std::uint32_t have_index(const std::string& m) { return message_field(m, 0); }

// Junk mixed with a seed's good data in one piece: its failure convicts no
// one, but both peers go on parole and are asked only for pieces no other
// peer is in. So the junk sender's next pieces are its own and strike it
// until it is banned, while the seed's first piece of its own that passes
// ends its parole; the download finishes from the seed, never struck.
TEST_F(PeerLinks, PeersOfAFailedMixedPieceAreParoledSoOnlyTheJunkSenderIsStruck) {
    options().no_choke_round = true;
    // Eight pieces of two slices.
    const std::vector<torrent_content_t> files = {{"eight.bin", random_content(8 * 32768)}};
    PeerTestTask& task = make_task(files, 32768, false, true);
    const auto strikes_of = [&](const char* peer_id) {
        for (const struck_sender_t& s : task.pool->strike_book().records())
            if (std::memcmp(s.peer_id, peer_id, 20) == 0) return static_cast<int>(s.strikes);
        return 0;
    };

    ScriptedRemote seed = remote(task);
    seed.set_peer_id("-SD0001-seedseedseed");
    BitTorrentPeer* seed_peer = unchoked_by(task, seed, bits({0xff}));
    ASSERT_NE(seed_peer, nullptr);
    const std::vector<std::string> seed_asked = requests_within(seed, std::chrono::milliseconds(500));
    ASSERT_EQ(seed_asked.size(), BitTorrentPeer::min_request_depth);
    // The junk sender has only the pieces the seed was asked for: it is
    // asked for duplicates of the seed's slices.
    std::string field(1, '\0');
    for (const std::string& m : seed_asked) field[0] = static_cast<char>(field[0] | (0x80 >> message_field(m, 0)));
    ScriptedRemote junk = remote(task);
    junk.set_peer_id("-JK0001-junkjunkjunk");
    BitTorrentPeer* junk_peer = unchoked_by(task, junk, field);
    ASSERT_NE(junk_peer, nullptr);
    std::vector<std::string> junk_asked = requests_within(junk, std::chrono::milliseconds(500));
    ASSERT_FALSE(junk_asked.empty());
    const std::string mixed_junk = junk_asked[0];
    std::string mixed_good;
    for (const std::string& m : seed_asked) {
        if (message_field(m, 0) == message_field(mixed_junk, 0) && m.substr(5) != mixed_junk.substr(5)) mixed_good = m;
    }
    ASSERT_FALSE(mixed_good.empty()) << "the junk sender was not asked for a duplicate of the seed's";
    junk.send(junk_for(mixed_junk));
    seed.send(answer(files, 32768, mixed_good.substr(5)));
    ASSERT_TRUE(pump_until([&] { return seed_peer->on_parole() && junk_peer->on_parole(); }))
        << "the peers of the failed mixed piece were not paroled";
    EXPECT_TRUE(task.pool->strike_book().records().empty()) << "a mixed failure struck someone";

    // Junk for what it was asked before its parole; then it has every piece.
    for (const std::string& m : requests_within(junk, std::chrono::milliseconds(200))) junk_asked.push_back(m);
    for (std::size_t i = 1; i < junk_asked.size(); ++i) junk.send(junk_for(junk_asked[i]));
    for (std::uint32_t p = 0; p < 8; ++p) junk.send(peer_message(msg_have, Core_Common::be32_string(p)));
    // The seed answers one request a round, the junk sender every one.
    std::deque<std::string> seed_waiting;
    for (const std::string& m : seed_asked)
        if (m != mixed_good) seed_waiting.push_back(m);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!task.manage->is_complete() && std::chrono::steady_clock::now() < deadline) {
        for (const std::string& m : requests_within(seed, std::chrono::milliseconds(10))) seed_waiting.push_back(m);
        if (!seed_waiting.empty()) {
            seed.send(answer(files, 32768, seed_waiting.front().substr(5)));
            seed_waiting.pop_front();
        }
        if (junk.is_closed()) continue;
        for (const std::string& m : requests_within(junk, std::chrono::milliseconds(10))) {
            // A paroled or struck peer is asked only into a piece no other
            // peer is in.
            for (const outstanding_request_t& r : seed_peer->outstanding())
                EXPECT_NE(r.block.index, message_field(m, 0)) << "the junk sender was asked into the seed's piece";
            junk.send(junk_for(m));
        }
    }
    ASSERT_TRUE(task.manage->is_complete());
    EXPECT_TRUE(junk.closed_by_us()) << "the junk sender was not banned";
    // A piece of its still on the way when it struck out may add one.
    EXPECT_GE(strikes_of("-JK0001-junkjunkjunk"), BitTorrentPeer::max_strikes);
    EXPECT_EQ(strikes_of("-SD0001-seedseedseed"), 0) << "the seed was struck";
    EXPECT_FALSE(seed_peer->on_parole()) << "the seed's own pieces passed, but it is still on parole";
}

TEST_F(PeerLinks, ASuperSeedHidesItsPiecesAndOffersTheNextOnlyOnceTheLastHasSpread) {
    options().no_choke_round = true;
    PeerTestTask& task = make_task({{"four.bin", random_content(4 * 16384)}}, 16384, true, false);
    task.super_seeding = true;
    ScriptedRemote first = remote(task), second = remote(task);
    ASSERT_NE(connect_to(task, first), nullptr);
    ASSERT_TRUE(first.accept());
    const auto bitfield = first.next_of(msg_bitfield);
    ASSERT_TRUE(bitfield);
    EXPECT_EQ(bitfield->substr(5), bits({0x00}));
    const auto all_counted = [&] {
        for (const BitTorrentPeer* p : task.pool->connected())
            if (!p->bitfield_counted()) return false;
        return true;
    };
    first.send(peer_message(msg_bitfield, bits({0x00})));
    ASSERT_TRUE(pump_until(all_counted));
    EXPECT_FALSE(first.next_of(msg_have, std::chrono::milliseconds(100)));
    advance_seconds(7);
    const auto offer = first.next_of(msg_have);
    ASSERT_TRUE(offer);
    const std::uint32_t a = have_index(*offer);

    ASSERT_NE(connect_to(task, second), nullptr);
    ASSERT_TRUE(second.accept());
    second.send(peer_message(msg_bitfield, bits({0x00})));
    ASSERT_TRUE(second.next_of(msg_bitfield));
    ASSERT_TRUE(pump_until([&] { return task.pool->connected().size() == 2 && all_counted(); }));
    // The next round: the first peer's offer has not spread yet.
    advance_seconds(7);
    ASSERT_TRUE(second.next_of(msg_have));
    EXPECT_FALSE(first.next_of(msg_have, std::chrono::milliseconds(100)));

    // Two holders: spread. A have brings the round forward to one second.
    first.send(peer_message(msg_have, Core_Common::be32_string(a)));
    second.send(peer_message(msg_have, Core_Common::be32_string(a)));
    pump_until([&] { return task.manage->get_availability(static_cast<std::int32_t>(a)) == 2; });
    advance_seconds(1);
    const auto next = first.next_of(msg_have);
    ASSERT_TRUE(next);
    EXPECT_NE(have_index(*next), a);
}

TEST_F(PeerLinks, PeerExchangeGoesOutOnTheTimerAndAddressesFromIt) {
    options().no_choke_round = true;
    PeerTestTask& task = make_task(nine_pieces(), 65536, true, false);
    task.manage->data().set_state(8, piece_missing);
    ScriptedRemote r = remote(task);
    ASSERT_TRUE(connect_pex_remote(task, r));
    task.pool->round();
    advance_seconds(BitTorrentPeer::timer_seconds);
    const auto pex = next_extended(r, 3);
    ASSERT_TRUE(pex);
    Core_Common::bencode_tree_t tree;
    ASSERT_TRUE(tree.parse(pex->data() + 6, pex->size() - 6));
    std::string added;
    ASSERT_TRUE(tree.get_string("added", added));
    EXPECT_EQ(added, Core_Common::ip_to_bytes(loopback_ip()) + Core_Common::be16_string(r.port()));

    // Theirs: a message with only drops keeps the connection; added
    // addresses become candidates from peer exchange.
    r.send(peer_message(msg_extended, std::string(1, '\2') + "d7:dropped6:" + std::string("\x0a\x01\x02\x03\x1a\xe1", 6) + "e"));
    r.send(peer_message(msg_extended, std::string(1, '\2') + "d5:added6:" + std::string("\x0a\x01\x02\x04\x1a\xe1", 6) + "e"));
    ASSERT_TRUE(pump_until([&] { return !task.pool->new_peers().empty(); }));
    const peer_addr_t candidate = task.pool->new_peers()[0].addr;
    const std::uint16_t port = candidate.port;
    const std::uint32_t address = candidate.ip;
    EXPECT_EQ(address, Core_Common::ip_from_string("10.1.2.4"));
    EXPECT_EQ(port, 6881);
    EXPECT_EQ(candidate.source, peer_source_pex);
    // A private task ignores them, and stays connected.
    task.is_private_task = true;
    r.send(peer_message(msg_extended, std::string(1, '\2') + "d5:added6:" + std::string("\x0a\x01\x02\x05\x1a\xe1", 6) + "e"));
    EXPECT_FALSE(r.closed_by_us(std::chrono::milliseconds(300)));
    EXPECT_EQ(task.pool->new_peers().size(), 1u);
}

// A flood of peer-exchange messages, each listing a thousand addresses on
// our own listening port (so that each is asked whether it is ours): the
// pool takes 50 from a message and 100 a minute, the machine's interfaces
// are read only by the client status's timer (counted at the C library's
// door, not once per address), and the fifth message within a minute ends
// the connection and keeps the peer away.
TEST_F(PeerLinks, APeerExchangeFloodIsTakenInBoundedAmountWithoutASystemCallPerAddress) {
    options().no_choke_round = true;
    PeerTestTask& task = make_task(nine_pieces(), 65536, true, false);
    task.manage->data().set_state(8, piece_missing);
    ScriptedRemote r = remote(task);
    ASSERT_TRUE(connect_pex_remote(task, r));
    const std::size_t before = task.pool->peer_count();
    const int reads_before = interface_reads.load();

    std::uint32_t sent = 0;
    const auto flood_message = [&] {
        std::string added;
        for (std::uint32_t i = 0; i < 1000; ++i, ++sent) {
            const std::uint32_t host = 0x0A000000u | sent;  // 10.x.y.z: not ours, but on our port
            added += Core_Common::ip_to_bytes(htonl(host)) + Core_Common::be16_string(listen_port);
        }
        r.send(peer_message(msg_extended, std::string(1, '\2') + "d5:added" + std::to_string(added.size()) + ":" +
                                              added + "e"));
    };
    // Three at once: two messages' worth fill the minute.
    for (int i = 0; i < 3; ++i) flood_message();
    const std::size_t minute = PeerExchangeBudget::addresses_per_minute;
    ASSERT_TRUE(pump_until([&] { return task.pool->peer_count() >= before + minute; })) << task.pool->peer_count();
    pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(task.pool->peer_count(), before + minute);
    EXPECT_FALSE(r.is_closed());
    EXPECT_EQ(interface_reads.load(), reads_before) << "the interfaces were read for listed addresses";

    // A minute on: the timer reads the interfaces once, and the next
    // minute's addresses are taken; the fourth message of this minute is
    // still taken in, the fifth floods.
    advance_seconds(61);
    EXPECT_EQ(interface_reads.load(), reads_before + 1);
    for (std::size_t i = 0; i < PeerExchangeBudget::messages_per_minute; ++i) flood_message();
    ASSERT_TRUE(pump_until([&] { return task.pool->peer_count() >= before + 2 * minute; }))
        << task.pool->peer_count();
    pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(task.pool->peer_count(), before + 2 * minute);
    EXPECT_FALSE(r.is_closed());
    flood_message();
    EXPECT_TRUE(r.closed_by_us());
    ASSERT_EQ(task.pool->banned_peers().size(), 1u);
    EXPECT_EQ(task.pool->banned_peers()[0].addr.port, r.port());
    EXPECT_EQ(interface_reads.load(), reads_before + 1) << "addresses asked about: " << sent;
}

}  // namespace

namespace {

// A task without its torrent fetches from one peer at a time, so it holds
// one buffer however many peers announce the dictionary, and never for a
// size fewer peers announce than another; when the fetching peer goes, the
// next one that announced the agreed size takes over.
TEST_F(PeerLinks, TheInfoDictionaryIsFetchedFromOnePeerAtATimeAndOnlyAtTheAgreedSize) {
    PeerTestTask& task = make_task(nine_pieces(), 65536, false, false);
    task.fetching = true;
    const std::string info = task.info;
    const auto announce = [&](ScriptedRemote& r, const std::string& size) {
        ASSERT_NE(connect_to(task, r), nullptr);
        ASSERT_TRUE(r.accept());
        r.send(peer_message(msg_extended,
                            std::string(1, '\0') + "d1:md11:ut_metadatai3ee13:metadata_sizei" + size + "ee"));
    };
    const std::string size = std::to_string(info.size());
    ScriptedRemote first = remote(task), second = remote(task), liar = remote(task);
    announce(first, size);
    ASSERT_TRUE(next_extended(first, 3));
    announce(second, size);
    announce(liar, "9000000");
    ASSERT_TRUE(pump_until([&] { return task.pool->connected().size() == 3; }));
    pump_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(next_extended(second, 3, std::chrono::milliseconds(100)));
    EXPECT_FALSE(next_extended(liar, 3, std::chrono::milliseconds(100)));

    first.close();
    const auto ask = next_extended(second, 3);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->substr(6), "d8:msg_typei0e5:piecei0ee");
    EXPECT_FALSE(next_extended(liar, 3, std::chrono::milliseconds(100)));
    second.send(peer_message(msg_extended, std::string(1, '\1') + "d8:msg_typei1e5:piecei0e10:total_sizei" + size +
                                               "ee" + info));
    ASSERT_TRUE(pump_until([&] { return !task.metadata_received.empty(); }));
    EXPECT_TRUE(task.metadata_received[0] == info);
}

TEST_F(PeerLinks, ATaskWithoutItsTorrentFetchesTheInfoDictionaryFromAPeerAndServesItOnceKnown) {
    PeerTestTask& task = make_task(nine_pieces(), 65536, false, false);
    const std::string info = task.info;
    const std::string size = std::to_string(info.size());
    for (const bool fetching : {true, false}) {
        SCOPED_TRACE(fetching ? "fetching" : "serving");
        task.fetching = fetching;
        ScriptedRemote r = remote(task);
        ASSERT_NE(connect_to(task, r), nullptr);
        ASSERT_TRUE(r.accept());
        r.send(peer_message(msg_extended, std::string(1, '\0') + "d1:md11:ut_metadatai3ee13:metadata_sizei" + size +
                                              "ee"));
        if (fetching) {
            const auto ask = next_extended(r, 3);
            ASSERT_TRUE(ask);
            EXPECT_EQ(ask->substr(6), "d8:msg_typei0e5:piecei0ee");
            r.send(peer_message(msg_extended, std::string(1, '\1') + "d8:msg_typei1e5:piecei0e10:total_sizei" + size +
                                                  "ee" + info));
            ASSERT_TRUE(pump_until([&] { return !task.metadata_received.empty(); }));
            EXPECT_TRUE(task.metadata_received[0] == info);
        } else {
            r.send(peer_message(msg_extended, std::string(1, '\1') + "d8:msg_typei0e5:piecei0ee"));
            const auto data = next_extended(r, 3);
            ASSERT_TRUE(data);
            const std::string head = "d8:msg_typei1e5:piecei0e10:total_sizei" + size + "ee";
            EXPECT_EQ(data->substr(6, head.size()), head);
            EXPECT_TRUE(data->substr(6 + head.size()) == info);
        }
        r.close();
        ASSERT_TRUE(pump_until([&] { return task.pool->connected().empty(); }));
    }
}

}  // namespace
