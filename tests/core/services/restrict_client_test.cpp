// The P2SP services module and its restriction client: the restriction
// switch, the start rule, policy queries against a scripted restriction
// service on 127.0.0.1 and the enciphered policy file.
#include "core/services/restrict_client.h"

#include "core/common/core_globals.h"
#include "core/common/file_system.h"
#include "core/services/interface_p2sp_client.h"
#include "core/services/restrict_client_wrapper.h"
#include "tests/core/services/scripted_p2sp_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace qv_test;
using namespace Core_P2SPClient;

// Exercises the restriction client through the services module that creates and destroys it. A
// query goes from the client's wrapper to the scripted service; the reply comes back to the
// client, which replaces or keeps its signature lists, saves a new policy, tells its observer and
// arms the timer for the next query. Malformed replies go to a separate recording owner, so that
// their messages can be read without touching the client. The language and the policy file path
// are global, so both are saved before a test changes them and put back afterwards. A fake clock
// lets the timer tests check delays to the second.
const std::string kPolicy =
    "<Policy>"
    "<Item><Type>restrict_bt_signature</Type><ID>1</ID><Data>t1</Data></Item>"
    "<Item><Type>restrict_bt_signature</Type><ID>2</ID><Data>t2</Data></Item>"
    "<Other><Type>restrict_bt_signature</Type><Data>skipped</Data></Other>"
    "<Item><Type>restrict_res_signature</Type><ID>3</ID><Data>r1</Data></Item>"
    "<Item><Type>restrict_ed2k_signature</Type><ID>4</ID><Data>e1</Data></Item>"
    "</Policy>";

// Forty lower-case digits for the 20 bytes of an id; the tests compare it as text, so the case
// matters.
const std::string kPolicyId = "00112233445566778899aabbccddeeff00112233";

// The policy travels as the text of an element and not as child elements, so its markup has to be
// escaped: "<Item>" becomes "&lt;Item&gt;". Quotes can stay, because the text is not put into an
// attribute.
std::string xml_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

// An empty argument leaves its element out altogether, which is how the rows with a missing node
// are made.
std::string policy_reply(const std::string& id, const std::string& policy, const std::string& interval) {
    std::string body = "<?xml version=\"1.0\"?><Quillmar><Restrict><Response>";
    if (!id.empty()) body += "<PolicyID>" + id + "</PolicyID>";
    if (!policy.empty()) body += "<Policy>" + xml_escaped(policy) + "</Policy>";
    if (!interval.empty()) body += "<UpdateInterval>" + interval + "</UpdateInterval>";
    return body + "</Response></Restrict></Quillmar>";
}

struct counting_observer : InterfaceRestrictObserver {
    int changes = 0;
    void on_restrict_policy_changed() override { ++changes; }
};

// Keeps the core language and the policy file as they were.
class saved_settings {
public:
    saved_settings() : language_(Core_Common::core_globals.language), file_(restrict_policy_file()) {}
    // Runs after a failed ASSERT too, so one failing test does not pass its language or path on to
    // the next.
    ~saved_settings() {
        Core_Common::core_globals.language = language_;
        set_restrict_policy_file(file_);
    }

private:
    std::wstring language_;
    std::wstring file_;
};

TEST(RestrictSwitch, OnOnlyWhileTheClientExistsAndTheLanguageIsChinese) {
    saved_settings saved;
    // Constructing the module is not enough: the client exists only between do_initialize and
    // do_uninitialize.
    InterfaceP2SPClient module;
    EXPECT_EQ(nullptr, restrict_client());
    module.do_initialize();
    ASSERT_NE(nullptr, restrict_client());
    Core_Common::core_globals.language = L"en_US";
    EXPECT_FALSE(is_restrict_enabled());
    Core_Common::core_globals.language = L"zh_CN";
    EXPECT_TRUE(is_restrict_enabled());
    module.do_uninitialize();
    EXPECT_EQ(nullptr, restrict_client());
    // The language is still Chinese here, so it is the missing client that turns the switch off.
    EXPECT_FALSE(is_restrict_enabled());
}

class RestrictQueries : public P2spServiceFixture {
protected:
    // The fake clock makes the armed timers' delays exact.
    RestrictQueries() : P2spServiceFixture(p2sp_list_restrict, true) {
        // Set before the client exists, so the tests work on a file in the temporary directory.
        set_restrict_policy_file(dir.wfile("policy.dat"));
        module.do_initialize();
        restrict_client()->set_observer(&observer);
    }
    // The module is shut down here because the members go in reverse order: the observer would
    // otherwise be destroyed while the client still points to it.
    ~RestrictQueries() override { module.do_uninitialize(); }

    // Fetched again for each use, since the round-trip test shuts the module down and gets a new
    // client.
    RestrictClient& client() { return *restrict_client(); }

    // One query answered with `reply`; true once the next query was armed.
    bool query(const std::string& reply) {
        service.reply = reply;
        const std::size_t before = service.seen.size();
        // Sent directly through the wrapper, so a test need not wait for the timer; it passes the
        // id held, which is what the request must name.
        client().restrict_wrapper().restrict_query(client().policy_id());
        // Both conditions are needed. The service sees the request before the client has handled
        // the reply, and the mode returns to 0 only once the call is over.
        const bool answered = stack.pump_until([&] {
            return service.seen.size() > before && client().restrict_wrapper().request_mode() == 0;
        });
        return answered && client().query_timer().is_armed();
    }

    // Declared first and so destroyed last, after the module and the temporary directory.
    saved_settings saved;
    TempDir dir;
    InterfaceP2SPClient module;
    counting_observer observer;
};

TEST_F(RestrictQueries, AnswersTakeANewPolicyOrKeepTheOldOneAndArmTheNextQuery) {
    ASSERT_TRUE(listening);
    // The request names the policy we hold, under the restriction key.
    ASSERT_TRUE(query(sealed("OK", true, p2sp_restrict_key)));
    EXPECT_EQ(0u, service.seen.back().method_id);
    Core_Common::xml_node_t* request = service.last_request(L"Restrict/Request/Query", p2sp_restrict_key);
    ASSERT_NE(nullptr, request);
    const Core_Common::xml_node_t* id = request->find_child(L"PolicyID");
    ASSERT_NE(nullptr, id);
    // A client that holds no policy sends the zero id, written as forty zeros.
    EXPECT_EQ(std::string(40, '0'), id->utf8_text);
    EXPECT_EQ(600u, client().query_interval());
    // Exact because the fake clock has not moved since the timer was armed.
    EXPECT_EQ(600, client().query_timer().remaining_seconds());
    EXPECT_EQ(0, observer.changes);

    // A new policy: lists replaced by type, id taken, file saved, observer told.
    ASSERT_TRUE(query(sealed(policy_reply(kPolicyId, kPolicy, "3600"), true, p2sp_restrict_key)));
    EXPECT_EQ(kPolicyId, client().policy_id().to_hex(false));
    // Items are sorted by their type and keep their order. The entry in the "Other" element has a
    // matching type but is not an "Item", so its data must not appear.
    EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), client().torrent_signatures());
    EXPECT_EQ((std::vector<std::string>{"r1"}), client().resource_signatures());
    EXPECT_EQ((std::vector<std::string>{"e1"}), client().ed2k_signatures());
    EXPECT_EQ(1, observer.changes);
    EXPECT_EQ(3600u, client().query_interval());
    EXPECT_EQ(3600, client().query_timer().remaining_seconds());
    std::vector<char> file;
    ASSERT_TRUE(Core_Common::read_file(Core_Common::path_t(dir.wfile("policy.dat")), file));
    // The type name is part of the policy text, so finding it would mean that the file was written
    // unenciphered.
    EXPECT_EQ(std::string::npos, std::string(file.begin(), file.end()).find("restrict_bt_signature"));

    // The next query names the id we now hold.
    ASSERT_TRUE(query(sealed(policy_reply(kPolicyId, kPolicy, "60"), true, p2sp_restrict_key)));
    EXPECT_EQ(kPolicyId, service.last_request(L"Restrict/Request/Query", p2sp_restrict_key)
                             ->find_child(L"PolicyID")
                             ->utf8_text);
    // The 60 s of the reply become 600, while the 3600 before and the 900 after are taken as
    // given.
    EXPECT_EQ(600u, client().query_interval());

    // A policy text that is not XML keeps the policy held.
    ASSERT_TRUE(query(sealed(policy_reply(std::string(40, 'f'), "<broken", "900"), true, p2sp_restrict_key)));
    EXPECT_EQ(kPolicyId, client().policy_id().to_hex(false));
    EXPECT_EQ(2u, client().torrent_signatures().size());
    // The second change came from the repeated policy above: a reply with the id already held
    // still counts as a new policy. The broken one adds nothing, though its interval is taken.
    EXPECT_EQ(2, observer.changes);
    EXPECT_EQ(900u, client().query_interval());
}

// Records what reaches the callback while the wrapper of a real client sends.
class recording_restrict_owner : public InterfaceRestrictClientCallback {
public:
    // Stands in for the client as the receiver, with a wrapper of its own, so the failed replies
    // leave the client's policy and timer alone.
    void on_restrict_result(const restrict_result_t& r) override {
        ++calls;
        result = r;
    }
    int calls = 0;
    restrict_result_t result;
};

TEST_F(RestrictQueries, MalformedAnswersFailWithTheirReasons) {
    ASSERT_TRUE(listening);
    const std::string key = p2sp_restrict_key;
    struct row {
        const char* name;
        std::string reply;
        std::wstring message;
    };
    // The rows follow the order in which a reply is checked, from deciphering to the last node.
    // "OK!" shows that only the exact text "OK" is the short answer, and a 4-digit id is treated
    // like a missing one.
    const row rows[] = {
        {"too short to decipher", std::string(25, 'x'), L"Invalid Protocol Data. AESDecrypt Failed."},
        {"not compressed", sealed("OK", false, key), L"Invalid Protocol Data. Gunzip failed."},
        {"another key", sealed("OK", true, p2sp_services_key), L"Invalid Protocol Data. Gunzip failed."},
        {"not XML", sealed("OK!", true, key), L"Invalid Protocol Data. Assign XML failed."},
        {"another node", sealed("<Quillmar><P2SP><Response/></P2SP></Quillmar>", true, key),
         L"Invalid Protocol Data. Restrict Node Not Found."},
        {"no policy id", sealed(policy_reply("", kPolicy, "600"), true, key),
         L"Invalid Protocol Data. PolicyID Node Not Found."},
        {"a short policy id", sealed(policy_reply("0011", kPolicy, "600"), true, key),
         L"Invalid Protocol Data. PolicyID Node Not Found."},
        {"no policy", sealed(policy_reply(kPolicyId, "", "600"), true, key),
         L"Invalid Protocol Data. Policy Node Not Found."},
        {"no interval", sealed(policy_reply(kPolicyId, kPolicy, ""), true, key),
         L"Invalid Protocol Data. UpdateInterval Node Not Found."},
    };
    recording_restrict_owner owner;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        service.reply = r.reply;
        const int before = owner.calls;
        owner.restrict_wrapper().restrict_query(Core_Common::sha1_hash_t());
        ASSERT_TRUE(stack.pump_until([&] { return owner.calls > before; }));
        EXPECT_EQ(Core_Common::SERVICE_PROTOCOL_ERROR, owner.result.head.error.code);
        EXPECT_EQ(r.message, owner.result.head.error.message);
        EXPECT_FALSE(owner.result.has_policy);
    }
    // Taken by the client, a failure keeps the policy and waits 600 s.
    ASSERT_TRUE(query(sealed(policy_reply(kPolicyId, kPolicy, ""), true, key)));
    EXPECT_TRUE(client().policy_id().is_zero());
    EXPECT_TRUE(client().torrent_signatures().empty());
    EXPECT_EQ(0, observer.changes);
    EXPECT_EQ(600, client().query_timer().remaining_seconds());

    // Nothing listening: the connect failure reaches the client too.
    set_p2sp_servers(p2sp_list_restrict, {"127.0.0.1:" + std::to_string(unused_port())});
    owner.restrict_wrapper().restrict_query(Core_Common::sha1_hash_t());
    // One callback for each of the nine rows and one for this call, so ten in all.
    ASSERT_TRUE(stack.pump_until([&] { return owner.calls == static_cast<int>(std::size(rows)) + 1; }));
    EXPECT_EQ(Core_Common::SERVICE_CONNECT_FAILED, owner.result.head.error.code);
    EXPECT_TRUE(owner.result.head.transport);
}

TEST_F(RestrictQueries, StartLoadsThePolicyAndArmsTheFirstQueryOnlyWithChineseAndAnObserver) {
    ASSERT_TRUE(listening);
    // A policy file saved by an earlier run.
    ASSERT_TRUE(client().save_policy_file(kPolicy));
    Core_Common::core_globals.language = L"zh_CN";

    // The language is right and only the observer is missing; the next start has it the other way
    // round.
    client().set_observer(nullptr);
    module.do_start();
    EXPECT_FALSE(client().query_timer().is_armed());
    EXPECT_TRUE(client().torrent_signatures().empty());
    // Each start is stopped again in this order, so that the next one begins from a stopped
    // module.
    module.do_prepare_stop();
    module.do_stop();

    Core_Common::core_globals.language = L"en_US";
    client().set_observer(&observer);
    module.do_start();
    EXPECT_FALSE(client().query_timer().is_armed());
    module.do_prepare_stop();
    module.do_stop();

    Core_Common::core_globals.language = L"zh_CN";
    {
        module.do_start();
        EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), client().torrent_signatures());
        // The first query after a start is due in 540 s, not after the 600 s used between queries.
        EXPECT_EQ(540, client().query_timer().remaining_seconds());
        // The first query goes out when the timer expires.
        service.reply = sealed("OK", true, p2sp_restrict_key);
        // One second short of the delay; the pumping that follows gives a query sent too early the
        // chance to arrive.
        clock->advance(539 * 1000);
        stack.pump_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(service.seen.empty());
        // Brings the total to 540.001 s, just past the expiry.
        clock->advance(1001);
        // Ends as soon as the service has seen the request, so the client may not have handled the
        // reply yet when the module is stopped.
        ASSERT_TRUE(stack.pump_until([&] { return !service.seen.empty(); }));
        // Stopping drops the pending call and the armed timer.
        module.do_prepare_stop();
        module.do_stop();
        EXPECT_FALSE(client().query_timer().is_armed());
        EXPECT_FALSE(client().restrict_wrapper().soap_client().is_pending());
    }
}

TEST_F(RestrictQueries, PolicyFileRoundTripAndDamagedFiles) {
    ASSERT_TRUE(client().save_policy_file(kPolicy));
    // The new client starts with empty lists, so what it holds after loading can only come from
    // the file.
    module.do_uninitialize();
    module.do_initialize();
    ASSERT_TRUE(client().load_policy_file());
    EXPECT_EQ((std::vector<std::string>{"r1"}), client().resource_signatures());

    // Damaged or missing files leave the lists as they are.
    const std::string path = dir.file("policy.dat");
    {
        // The inner scope closes the stream, so the bytes are on disk before the file is loaded.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "short";
    }
    EXPECT_FALSE(client().load_policy_file());
    {
        std::string text = "<not closed";
        // Enciphers the text in place with the right key, so the file deciphers and is refused
        // only because it is not XML.
        ASSERT_TRUE(Core_Common::encrypt_with_password(p2sp_restrict_key, text));
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    EXPECT_FALSE(client().load_policy_file());
    // Still the list from the good load above: a failed load must not clear it.
    EXPECT_EQ((std::vector<std::string>{"r1"}), client().resource_signatures());
    // The directory does not exist, so there is no file to open.
    set_restrict_policy_file(dir.wfile("missing/policy.dat"));
    EXPECT_FALSE(client().load_policy_file());
    set_restrict_policy_file(L"");
    EXPECT_FALSE(client().save_policy_file(kPolicy));
}

}  // namespace
