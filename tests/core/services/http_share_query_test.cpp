// The HTTP share query against a scripted share service on 127.0.0.1: the two
// request kinds, the file records and the users' addresses it builds, the
// supervised torrents and its failures.
#include "core/services/interface_http_share_query.h"

#include "core/common/core_globals.h"
#include "tests/core/services/scripted_p2sp_service.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace qv_test;
using namespace Core_P2SPClient;

// Runs share queries through an owner that counts deliveries and keeps the newest result, then
// checks both ends: the XML the service was sent and the structure the owner was handed. A test
// sets `service.reply` first, sends through `call()`, which pumps until the count moves, and only
// then reads `service` or `owner.result`. The next delivery overwrites that result, so checks
// belong between two calls. The fixture pins the client version because the expected addresses
// contain it.
class recording_share_owner : public InterfaceHTTPShareQuery {
public:
    void on_http_share_query_result(const http_share_query_result_t& r) override {
        ++calls;
        result = r;
    }
    int calls = 0;
    http_share_query_result_t result;
};

// One repeated byte makes the expected hex easy to write: 0xAA gives forty times "a". The fill
// must not be 0 where a supervision question is wanted, since a zero hash counts as no info hash.
Core_Common::sha1_hash_t hash_of(std::uint8_t fill) {
    Core_Common::sha1_hash_t h;
    h.bytes.fill(fill);
    return h;
}

class HttpShareQuery : public P2spServiceFixture {
protected:
    HttpShareQuery() : P2spServiceFixture(p2sp_list_http_share) {
        auto& g = Core_Common::core_globals;
        // The version lives in process-wide globals, so the old values are kept for the tests that
        // run after this one.
        saved_major = g.client_version_major;
        saved_minor = g.client_version_minor;
        // 1 and 9 are the source of the `v=1.09` that ends the expected addresses below.
        g.client_version_major = 1;
        g.client_version_minor = 9;
    }
    // Restoring here rather than in the test bodies also covers a failed ASSERT, which leaves the
    // body early but still destroys the fixture.
    ~HttpShareQuery() override {
        Core_Common::core_globals.client_version_major = saved_major;
        Core_Common::core_globals.client_version_minor = saved_minor;
    }

    template <class Send>
    bool call(Send send) {
        // Taken before sending, so that a result delivered from inside `send` itself would count
        // too.
        const int before = owner.calls;
        send(owner.http_share_query());
        return stack.pump_until([&] { return owner.calls > before; });
    }

    std::uint8_t saved_major = 0, saved_minor = 0;
    recording_share_owner owner;
};

// Without the padding 1.9 would read as a later version than 1.11; as "1.09" and "1.11" the texts
// sort in the right order.
TEST(HttpShareVersion, MinorWrittenAsTwoDigits) {
    EXPECT_EQ("1.09", http_share_version_text(1, 9));
    EXPECT_EQ("1.05", http_share_version_text(1, 5));
    EXPECT_EQ("1.11", http_share_version_text(1, 11));
    EXPECT_EQ("0.00", http_share_version_text(0, 0));
}

TEST_F(HttpShareQuery, RequestsByTorrentOrByFiles) {
    ASSERT_TRUE(listening);
    service.reply = share_reply("<Response result=\"BUSY\"/>");
    const auto info_hash = hash_of(0xAA);
    // The size is above 4294967295, so a cut to 32 bits anywhere on the way to the request would
    // show in the text compared below.
    ASSERT_TRUE(call([&](HTTPShareQueryWrapper& w) { w.query_torrent(info_hash, 123456789012ull); }));
    EXPECT_EQ(65536u, service.seen.back().method_id);
    Core_Common::xml_node_t* query = service.last_request(L"HTTPShares/ComplexQuery");
    ASSERT_NE(nullptr, query);
    ASSERT_NE(nullptr, query->find_path(L"Shares/Share"));
    std::string text;
    EXPECT_TRUE(query->find_path(L"Shares/Share")->get_attribute_ansi(L"torrent_hash", text));
    EXPECT_EQ(info_hash.to_hex(false), text);
    EXPECT_TRUE(query->find_path(L"Shares/Share")->get_attribute_ansi(L"torrent_size", text));
    EXPECT_EQ("123456789012", text);
    // A query by torrent carries its hash in the share record itself and adds no supervision
    // question.
    EXPECT_EQ(nullptr, query->find_child(L"Superviser"));
    // A failed head reaches the owner as it is.
    EXPECT_EQ(Core_Common::SERVICE_BUSY, owner.result.head.error.code);
    EXPECT_TRUE(owner.result.files.empty());

    std::uint8_t sha1[20];
    std::fill(std::begin(sha1), std::end(sha1), 0x11);
    const p2sp_file_id_t first(sha1, 1000);
    // The buffer is refilled after `first` was built; the request must still show ones for the
    // first file, which holds only if the id keeps its own copy of the bytes.
    std::fill(std::begin(sha1), std::end(sha1), 0x22);
    const p2sp_file_id_t second(sha1, 7);
    ASSERT_TRUE(call([&](HTTPShareQueryWrapper& w) { w.query_files({first, second}, info_hash); }));
    // Fetched again because the second call made a new request; the earlier pointer belongs to the
    // first one.
    query = service.last_request(L"HTTPShares/ComplexQuery");
    ASSERT_NE(nullptr, query);
    const Core_Common::xml_node_t* shares = query->find_child(L"Shares");
    ASSERT_NE(nullptr, shares);
    ASSERT_EQ(2u, shares->children.size());
    shares->children[0]->get_attribute_ansi(L"file_hash", text);
    EXPECT_EQ(std::string(40, '1'), text);
    shares->children[0]->get_attribute_ansi(L"file_size", text);
    EXPECT_EQ("1000", text);
    shares->children[1]->get_attribute_ansi(L"file_hash", text);
    EXPECT_EQ(std::string(40, '2'), text);
    // With files, the info hash travels apart from the share records, as the torrent to ask
    // supervision for.
    const Core_Common::xml_node_t* torrent = query->find_path(L"Superviser/Torrent");
    ASSERT_NE(nullptr, torrent);
    torrent->get_attribute_ansi(L"torrent_hash", text);
    EXPECT_EQ(info_hash.to_hex(false), text);

    // No supervision question without an info hash.
    ASSERT_TRUE(call([&](HTTPShareQueryWrapper& w) { w.query_files({first}, Core_Common::sha1_hash_t()); }));
    EXPECT_EQ(nullptr, service.last_request(L"HTTPShares/ComplexQuery")->find_child(L"Superviser"));
}

TEST_F(HttpShareQuery, ReplyGivesFilesByIndexUsersAddressesAndSupervisedTorrents) {
    ASSERT_TRUE(listening);
    const std::string ones(40, '1');
    // The records come in the order 2, 0, 1, 0, so neither their position nor their number matches
    // the resulting list.
    service.reply = share_reply(
        "<Response result=\"OK\"><ComplexQuery update_interval=\"3600\"><Shares>"
        "<Share torrent_file_index=\"2\" file_hash=\"" + std::string(40, '3') + "\" file_size=\"3\"/>"
        "<Share torrent_file_index=\"0\" file_hash=\"" + ones + "\" file_size=\"1000\" torrent_hash=\"" +
        std::string(40, 'a') + "\" torrent_size=\"5000\" ed2k=\"" + std::string(32, 'e') + "\"><URLs>"
        "<url ip=\"10.1.2.3\" port=\"8080\" version_major=\"1\" version_minor=\"9\" type=\"http\"/>"
        "<url ip=\"10.1.2.4\" port=\"80\" version_major=\"1\" version_minor=\"5\" type=\"t\"/>"
        "<url ip=\"10.1.2.5\" port=\"81\" version_major=\"1\" version_minor=\"11\"/>"
        "</URLs></Share>"
        "<Share torrent_file_index=\"1\" result=\"SUPERVISE\" result_message=\"held\" file_hash=\"abc\"/>"
        "<Share torrent_file_index=\"0\" file_hash=\"" + std::string(40, '4') + "\"/>"
        "</Shares><Superviser><Torrent torrent_hash=\"" + std::string(40, 'b') + "\"/><Torrent/></Superviser>"
        "</ComplexQuery></Response>");
    ASSERT_TRUE(call([&](HTTPShareQueryWrapper& w) { w.query_torrent(hash_of(0xAA), 5000); }));
    const auto& r = owner.result;
    EXPECT_FALSE(r.head.failed());
    EXPECT_EQ(3600u, r.update_interval);
    // Four records name three different indexes, 0 to 2, and each file lands at its own index.
    ASSERT_EQ(3u, r.files.size());

    const http_share_file_t& f0 = r.files[0];
    EXPECT_EQ(ones, f0.file_sha1.to_hex(false));  // the first record of index 0 is kept
    EXPECT_EQ(1000u, f0.file_size);
    EXPECT_EQ(std::string(40, 'a'), f0.torrent_hash.to_hex(false));
    EXPECT_EQ(5000u, f0.torrent_size);
    // 32 hex digits make 16 bytes; the first and the last are checked.
    EXPECT_EQ(0xEE, f0.ed2k[0]);
    EXPECT_EQ(0xEE, f0.ed2k[15]);
    ASSERT_EQ(3u, f0.users.size());
    // `fid` and `size` come from the file's record, host and port from the user's `url` node, and
    // `v` is this client's version, not the user's 1.9.
    EXPECT_EQ("http://10.1.2.3:8080/data?fid=" + ones + "&size=1000&v=1.09", f0.users[0].url);
    EXPECT_EQ(9, f0.users[0].version_minor);
    EXPECT_EQ("http", f0.users[0].type);
    // Port 80 is left out of the address. Of the three users only this one, of type "t" and
    // version 1.05, gets an `sv`, which holds the user's own version.
    EXPECT_EQ("http://10.1.2.4/data?fid=" + ones + "&size=1000&sv=1.05&v=1.09", f0.users[1].url);
    EXPECT_EQ("t", f0.users[1].type);
    EXPECT_EQ("http://10.1.2.5:81/data?fid=" + ones + "&size=1000&v=1.09", f0.users[2].url);

    const http_share_file_t& f1 = r.files[1];
    // A result on one share stays with that file: the head of the whole answer, checked above, has
    // not failed.
    EXPECT_EQ(Core_Common::SERVICE_SUPERVISE, f1.head.code);
    EXPECT_EQ(L"held", f1.head.message);
    EXPECT_TRUE(f1.file_sha1.is_zero());  // a hash of another length leaves zeros
    EXPECT_EQ(std::string(40, '3'), r.files[2].file_sha1.to_hex(false));

    // The `Torrent` node without a hash keeps its place as a zero hash, so the list is as long as
    // the node list.
    ASSERT_EQ(2u, r.supervised.size());
    EXPECT_EQ(std::string(40, 'b'), r.supervised[0].to_hex(false));
    EXPECT_TRUE(r.supervised[1].is_zero());
}

TEST_F(HttpShareQuery, RepliesWithoutTheQueryNodesFail) {
    ASSERT_TRUE(listening);
    struct row {
        const char* name;
        std::string reply;
        int code;
        std::wstring message;
    };
    // A missing node is an error, but a `Shares` node with nothing in it is a valid answer that
    // names no files, hence code 0.
    const row rows[] = {
        {"no ComplexQuery", share_reply("<Response result=\"OK\"/>"), 4, L"Invalid Protocol."},
        {"no Shares", share_reply("<Response><ComplexQuery update_interval=\"60\"/></Response>"), 4,
         L"Invalid Protocol."},
        {"an empty share list", share_reply("<Response><ComplexQuery><Shares/></ComplexQuery></Response>"), 0, L""},
        {"a body that is not gzip", sealed("<Quillmar/>", false), 4, L"GUNZIP Failed."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        service.reply = row.reply;
        // A failed answer must still reach the owner; if it were dropped, the count would not move
        // and the call would return false.
        ASSERT_TRUE(call([&](HTTPShareQueryWrapper& w) { w.query_torrent(hash_of(1), 1); }));
        EXPECT_EQ(row.code, owner.result.head.error.code);
        EXPECT_EQ(row.message, owner.result.head.error.message);
        EXPECT_TRUE(owner.result.files.empty());
        // The second row does send an interval of 60, yet 0 is expected: a failed answer hands
        // over none of its values.
        EXPECT_EQ(0u, owner.result.update_interval);
    }
}

}  // namespace
