// The torrent share query and submit against a scripted torrent share
// service on 127.0.0.1.
#include "core/services/interface_torrent_share_query.h"
#include "core/services/interface_torrent_share_submit.h"

#include "core/common/base_n.h"
#include "tests/core/services/scripted_p2sp_service.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace qv_test;
using namespace Core_P2SPClient;

// Receives the callbacks of both client interfaces, counting them and keeping the latest result of
// each kind. The counts let a test wait for its n-th answer and notice one too many; a later
// result overwrites the earlier, so check it before starting the next call.
class recording_torrent_owner : public InterfaceTorrentShareQuery, public InterfaceTorrentShareSubmit {
public:
    void on_torrent_share_query_result(const torrent_share_query_result_t& r) override {
        ++queries;
        query = r;
    }
    void on_torrent_share_submit_result(const p2sp_result_t& r) override {
        ++submits;
        submit = r;
    }
    int queries = 0, submits = 0;
    torrent_share_query_result_t query;
    p2sp_result_t submit;
};

// The attribute text is pasted directly after "<Response", so it has to begin with a space.
// Nothing is escaped here: a value with a quote in it would break the XML.
std::string torrent_reply(const std::string& attributes) {
    return sealed("<?xml version=\"1.0\"?><Quillmar><TorrentShare><Response" + attributes +
                  "/></TorrentShare></Quillmar>");
}

Core_Common::sha1_hash_t info_hash() {
    Core_Common::sha1_hash_t h;
    h.bytes.fill(0x5A);
    return h;
}

class TorrentShare : public P2spServiceFixture {
protected:
    TorrentShare() : P2spServiceFixture(p2sp_list_torrent_share) {}

    // The counter is taken by reference so that the lambda sees the callbacks that arrive during
    // pumping. Passed by value it would stay at its old number and the wait could not succeed.
    bool wait_for(const int& counter, int target) {
        return stack.pump_until([&] { return counter >= target; });
    }

    recording_torrent_owner owner;
};

TEST_F(TorrentShare, ExistenceAndTorrentQueries) {
    ASSERT_TRUE(listening);
    // A minimal bencoded torrent of 19 bytes: an info dictionary whose name is "x". Its base64
    // form is 28 characters, two of them padding.
    std::string torrent_text = "d4:infod4:name1:xee";
    std::string encoded;
    Core_Common::base64_encode(encoded, torrent_text.data(), torrent_text.size());
    struct row {
        const char* name;
        bool exists_only;
        std::string reply;
        int code;
        std::wstring message;
        std::string torrent;
    };
    // The same OK reply without a torrent_file is success (0) for an existence query but a
    // protocol error (4) for a query that asked for the bytes. NO_RECORD gives 6 with an empty
    // message in both forms.
    const row rows[] = {
        {"held", true, torrent_reply(" result=\"OK\""), 0, L"", ""},
        {"not held", true, torrent_reply(" result=\"NO_RECORD\""), 6, L"", ""},
        {"the bytes", false, torrent_reply(" result=\"OK\" torrent_file=\"" + encoded + "\""), 0, L"", torrent_text},
        {"OK without the bytes", false, torrent_reply(" result=\"OK\""), 4, L"Invalid Protocol.", ""},
        {"bytes asked, not held", false, torrent_reply(" result=\"NO_RECORD\""), 6, L"", ""},
    };
    int expected = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        service.reply = r.reply;
        if (r.exists_only)
            owner.torrent_share_query().query_exists(info_hash(), 4096);
        else
            owner.torrent_share_query().query_torrent_file(info_hash(), 4096);
        // The owner is shared by all rows, so its counter keeps growing: the first row waits for
        // 1, the fifth for 5.
        ASSERT_TRUE(wait_for(owner.queries, ++expected));
        EXPECT_EQ(r.code, owner.query.head.error.code);
        EXPECT_EQ(r.message, owner.query.head.error.message);
        EXPECT_EQ(r.code != 0, owner.query.head.failed());
        EXPECT_EQ(r.torrent, std::string(owner.query.torrent.begin(), owner.query.torrent.end()));

        EXPECT_EQ(65536u, service.seen.back().method_id);
        Core_Common::xml_node_t* query = service.last_request(L"TorrentShare/Query");
        ASSERT_NE(nullptr, query);
        // Both kinds of query travel under the same TorrentShare/Query node and differ in the
        // child element, Exists or Query.
        const Core_Common::xml_node_t* item = query->find_child(r.exists_only ? L"Exists" : L"Query");
        ASSERT_NE(nullptr, item);
        std::string text;
        item->get_attribute_ansi(L"torrent_hash", text);
        EXPECT_EQ(info_hash().to_hex(false), text);
        item->get_attribute_ansi(L"torrent_size", text);
        EXPECT_EQ("4096", text);
    }
}

TEST_F(TorrentShare, SubmitSendsTheTorrentAsOneBase64Line) {
    ASSERT_TRUE(listening);
    Core_Common::buffer_t torrent;
    // The cast keeps the low byte, so i = 37 gives 259 - 256 = 3. As 7 and 256 share no factor,
    // each run of 256 bytes holds every value, zero, CR and LF included.
    for (int i = 0; i < 6000; ++i) torrent.push_back(static_cast<char>(i * 7));
    service.reply = torrent_reply(" result=\"OK\"");
    owner.torrent_share_submit().submit(info_hash(), torrent.size(), torrent);
    ASSERT_TRUE(wait_for(owner.submits, 1));
    EXPECT_FALSE(owner.submit.failed());

    Core_Common::xml_node_t* node = service.last_request(L"TorrentShare/Submit");
    ASSERT_NE(nullptr, node);
    std::string text;
    ASSERT_TRUE(node->get_attribute_ansi(L"torrent_file", text));
    // The 6000 bytes become 8000 base64 characters, long enough for an encoder that wraps its
    // lines to show it here.
    EXPECT_EQ(std::string::npos, text.find_first_of("\r\n"));
    std::string decoded;
    Core_Common::base64_decode(decoded, text.data(), text.size());
    EXPECT_EQ(std::string(torrent.begin(), torrent.end()), decoded);
    node->get_attribute_ansi(L"torrent_size", text);
    EXPECT_EQ("6000", text);
    EXPECT_TRUE(node->get_attribute_ansi(L"torrent_hash", text));
    EXPECT_TRUE(node->get_attribute_ansi(L"version_major", text));

    // EXCEPTION is an answer from the service, not a transport failure, and its result_message has
    // to reach the owner as the error text.
    service.reply = torrent_reply(" result=\"EXCEPTION\" result_message=\"full\"");
    owner.torrent_share_submit().submit(info_hash(), torrent.size(), torrent);
    ASSERT_TRUE(wait_for(owner.submits, 2));
    EXPECT_EQ(Core_Common::SERVICE_EXCEPTION, owner.submit.error.code);
    EXPECT_EQ(L"full", owner.submit.error_text());
}

TEST_F(TorrentShare, WithoutServersEveryCallFailsOnce) {
    // An empty server list leaves the calls nowhere to go, yet each still owes its owner a
    // callback.
    set_p2sp_servers(p2sp_list_torrent_share, {});
    owner.torrent_share_query().query_exists(info_hash(), 1);
    owner.torrent_share_submit().submit(info_hash(), 1, Core_Common::buffer_t());
    ASSERT_TRUE(wait_for(owner.submits, 1));
    ASSERT_TRUE(wait_for(owner.queries, 1));
    // The waits above end at the first callback. The extra 100 ms give a second one time to arrive
    // and spoil the counts.
    stack.pump_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, owner.queries);
    EXPECT_EQ(1, owner.submits);
    EXPECT_TRUE(owner.query.head.failed());
    EXPECT_TRUE(owner.submit.failed());
    EXPECT_TRUE(service.seen.empty());
}

}  // namespace
