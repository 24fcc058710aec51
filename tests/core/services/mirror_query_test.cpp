// The mirror query against a scripted mirror service on 127.0.0.1: the file
// keys it asks for, the mirrors it reads back, its failures and the turns it
// takes through the server list.
#include "core/services/interface_mirror_query.h"

#include "tests/core/services/scripted_p2sp_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace qv_test;
using namespace Core_P2SPClient;

// Drives a mirror query end to end: a test puts a sealed XML reply into the scripted service,
// sends the query through the owner below and pumps the stack until the owner's callback has run.
// The owner keeps only the latest result, so a test has to look at it before sending the next
// query. Its running count of calls tells the waiting code that an answer came, and lets the
// failure test show that each query was reported once. The file key test needs neither the service
// nor the owner.
class recording_mirror_owner : public InterfaceMirrorQuery {
public:
    void on_mirror_query_result(const mirror_query_result_t& r) override {
        ++calls;
        result = r;
    }
    int calls = 0;
    mirror_query_result_t result;
};

// Fills all 20 hash bytes with one value, so ids built with different fills differ whatever their
// sizes.
p2sp_file_id_t file_id(std::uint8_t fill, std::uint64_t size) {
    std::uint8_t sha1[20];
    std::fill(std::begin(sha1), std::end(sha1), fill);
    return p2sp_file_id_t(sha1, size);
}

std::string mirror_reply(const std::string& response) {
    return sealed("<?xml version=\"1.0\"?><Quillmar><P2SP>" + response + "</P2SP></Quillmar>");
}

class MirrorQuery : public P2spServiceFixture {
protected:
    MirrorQuery() : P2spServiceFixture(p2sp_list_mirror_query) {}

    bool query(const std::vector<p2sp_file_id_t>& files) {
        // Taken before the query goes out, so that a callback run inside query() itself would
        // still count as the answer.
        const int before = owner.calls;
        owner.mirror_query().query(files);
        return stack.pump_until([&] { return owner.calls > before; });
    }

    recording_mirror_owner owner;
};

TEST(P2spFileId, HashThenBigEndianSizeAsFiftySixDigits) {
    const p2sp_file_id_t id = file_id(0xAB, 1000000);
    std::string hash_digits;
    for (int i = 0; i < 20; ++i) hash_digits += "ab";
    EXPECT_EQ(hash_digits, id.to_hex().substr(0, 40));
    // 1000000 is 0xF4240, padded to 16 digits with the most significant first; with the 40 hash
    // digits that makes 56.
    EXPECT_EQ("00000000000f4240", id.to_hex().substr(40));
    p2sp_file_id_t back;
    EXPECT_TRUE(back.from_hex(id.to_hex()));
    EXPECT_EQ(id, back);
    // The bad texts are 40 digits without a size, 58 digits with one byte too many, and the right
    // length with two characters that are not hex. A refused text must leave the id zero.
    for (const std::string& bad : {id.to_hex().substr(0, 40), id.to_hex() + "00", "zz" + id.to_hex().substr(2)}) {
        p2sp_file_id_t untouched;
        EXPECT_FALSE(untouched.from_hex(bad)) << bad;
        EXPECT_TRUE(untouched.is_zero());
    }
    // The hash decides before the size: size 5 sorts before size 1 here because 0x01 is below
    // 0x02.
    EXPECT_LT(file_id(0x01, 5), file_id(0x02, 1));
}

TEST_F(MirrorQuery, AsksForEveryFileAndReadsTheMirrorsInReplyOrder) {
    ASSERT_TRUE(listening);
    const p2sp_file_id_t a = file_id(0x11, 1000000), b = file_id(0x22, 5);
    // One good entry stands beside three that must be dropped: a 40-digit key, an all-zero key and
    // an element not named "file". The result therefore has one map entry although two files were
    // asked for.
    service.reply = mirror_reply(
        "<Response result=\"OK\"><Complex>"
        "<file file_hash=\"" + a.to_hex() + "\"><urls>"
        "<url refer=\"http://ref.example/page\" cookies=\"k=v; x=y\">http://m1.example/dir/setup.exe</url>"
        "<url>http://m2.example/a b.exe</url>"
        "</urls></file>"
        "<file file_hash=\"" + a.to_hex().substr(0, 40) + "\"><urls><url>http://short.example/</url></urls></file>"
        "<file file_hash=\"" + std::string(56, '0') + "\"><urls><url>http://zero.example/</url></urls></file>"
        "<other file_hash=\"" + b.to_hex() + "\"/>"
        "</Complex></Response>");
    ASSERT_TRUE(query({a, b}));

    // The request: one "file" per key, in list order, with the mirror method.
    EXPECT_EQ(1u, service.seen.back().method_id);
    Core_Common::xml_node_t* request = service.last_request(L"P2SP/ComplexQuery");
    ASSERT_NE(nullptr, request);
    const Core_Common::xml_node_t* files = request->find_child(L"Files");
    ASSERT_NE(nullptr, files);
    ASSERT_EQ(2u, files->children.size());
    EXPECT_EQ(a.to_hex(), files->children[0]->utf8_text);
    EXPECT_EQ(b.to_hex(), files->children[1]->utf8_text);
    EXPECT_EQ("00000000000f4240", files->children[0]->utf8_text.substr(40));

    EXPECT_FALSE(owner.result.head.failed());
    ASSERT_EQ(1u, owner.result.mirrors.size());
    // Looked up by the id that was sent, so the key read from the reply has to compare equal to
    // it.
    const auto& list = owner.result.mirrors.at(a);
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("http://m1.example/dir/setup.exe", list[0].url);
    EXPECT_EQ("http://ref.example/page", list[0].refer);
    EXPECT_EQ("k=v; x=y", list[0].cookies);
    // The space of the reply's "a b.exe" comes back percent-encoded.
    EXPECT_EQ("http://m2.example/a%20b.exe", list[1].url);
    EXPECT_EQ("", list[1].refer);
}

TEST_F(MirrorQuery, FailuresReachTheOwnerWithAnEmptyMap) {
    ASSERT_TRUE(listening);
    const p2sp_file_id_t a = file_id(0x11, 7);
    // A usable mirror list, put into the BUSY row to show that the result name alone is enough to
    // keep the map empty.
    const std::string complex = "<Complex><file file_hash=\"" + a.to_hex() + "\"><urls><url>http://m/</url></urls>"
                                "</file></Complex>";
    struct row {
        const char* name;
        std::string reply;
        int code;
        std::wstring message;
    };
    // The last three rows fail at successive steps of opening a reply: deciphering, decompressing
    // and finding the node. Each step has its own message, while the code is 4 for all three.
    const row rows[] = {
        {"OK without Complex", mirror_reply("<Response result=\"OK\"/>"), 4, L"Invalid Mirror information node."},
        {"BUSY", mirror_reply("<Response result=\"BUSY\">" + complex + "</Response>"), 2, L""},
        {"SUPERVISE", mirror_reply("<Response result=\"SUPERVISE\" result_message=\"no\"/>"), 22, L"no"},
        {"too short to open", std::string(25, 'x'), 4, L"AESDecrypt Failed."},
        {"not compressed", sealed("<Quillmar/>", false), 4, L"GUNZIP Failed."},
        {"another service's node", sealed("<Quillmar><HTTPShares><Response/></HTTPShares></Quillmar>"), 4,
         L"Invalid XML node."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        service.reply = r.reply;
        ASSERT_TRUE(query({a}));
        EXPECT_EQ(r.code, owner.result.head.error.code);
        EXPECT_EQ(r.message, owner.result.head.error.message);
        EXPECT_TRUE(owner.result.mirrors.empty());
    }
    EXPECT_EQ(static_cast<int>(std::size(rows)), owner.calls);
}

TEST_F(MirrorQuery, SuccessiveQueriesTakeTheServersInTurn) {
    ASSERT_TRUE(listening);
    // No result attribute counts as success, so a failure below can only come from the connection.
    service.reply = mirror_reply("<Response><Complex/></Response>");
    // The second server has nothing listening: every other call fails.
    set_p2sp_servers(p2sp_list_mirror_query, {server_text(), "127.0.0.1:" + std::to_string(unused_port())});
    std::vector<bool> failed;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(query({file_id(1, 1)}));
        failed.push_back(owner.result.head.failed());
        if (failed.back()) {
            EXPECT_EQ(Core_Common::SERVICE_CONNECT_FAILED, owner.result.head.error.code);
            EXPECT_TRUE(owner.result.head.transport);
        }
    }
    // The first server is not fixed, so the test accepts either order: fail, pass, fail, pass or
    // the reverse. Four calls over two servers make two full rounds, hence call i must end like
    // call i + 2.
    EXPECT_NE(failed[0], failed[1]);
    EXPECT_EQ(failed[0], failed[2]);
    EXPECT_EQ(failed[1], failed[3]);
    EXPECT_EQ(2u, service.seen.size());
}

}  // namespace
