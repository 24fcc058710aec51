/*
 * Runs UPNPManage against a fake router on loopback and judges it by the ordered list of actions
 * that router received. A FakeGateway publishes its description address when built, so a test
 * builds it before it starts a mapping. The mapping then runs on a worker: requests reach
 * answer(), which records the action and replies, while the test polls through finished() before
 * it reads the state, the external address or the list. The firewall test needs no router; it
 * swaps in a store that records its calls.
 */
#include "core/network/upnp_manage.h"

#include "core/network/firewall_store.h"
#include "tests/core/network/scripted_http_server.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Core_UPNP;
using namespace std::chrono_literals;

// An Internet gateway on 127.0.0.1: it serves its root description (one WAN
// IP and, optionally, one WAN PPP connection service) and answers the
// GetExternalIPAddress, DeletePortMapping and AddPortMapping actions,
// recording each as "<service> <action> <arguments>".
class FakeGateway {
public:
    // The lambda holds this, so the object must stay where it was built while the server can still
    // call it.
    explicit FakeGateway(bool two_services = false)
        : two_services_(two_services), server_([this](int fd, const std::string& r) { return answer(fd, r); }) {
        // The address comes from server_, so it can be published only after the server exists.
        set_gateway_description_url(server_.url("/rootDesc.xml"));
    }
    ~FakeGateway() {
        // Members are destroyed after this body, so an answer still looping on hold_answers is let
        // go first; otherwise it would never return.
        hold_answers = false;
        // The address is shared by the whole process, so the next test must not inherit the one of
        // this vanishing server.
        set_gateway_description_url("");
    }

    // Returns a copy made under the lock, because a test may look while answers are still being
    // recorded.
    std::vector<std::string> actions() const {
        std::lock_guard<std::mutex> guard(lock_);
        return actions_;
    }

    // answer() reads external_address and accept_add without the lock, so tests set them before a
    // run starts. The delay and the hold flag are atomic and may change during a run.
    std::string external_address = "198.51.100.7";
    // Whether an AddPortMapping (port, protocol, internal client) is taken.
    std::function<bool(const std::string&, const std::string&, const std::string&)> accept_add =
        [](const std::string&, const std::string&, const std::string&) { return true; };
    // Held before the first answer, for a router that hangs.
    std::atomic<int> first_answer_delay_ms{0};
    // While set, every answer waits: a router that hangs until let go.
    std::atomic<bool> hold_answers{false};

private:
    // Returns the text between the named tags, so "<NewProtocol>TCP</NewProtocol>" gives "TCP". A
    // missing element gives an empty string, just as an empty element does. The name goes into the
    // pattern unescaped and must hold no regex characters.
    static std::string argument(const std::string& body, const std::string& name) {
        std::smatch m;
        return std::regex_search(body, m, std::regex("<" + name + ">([^<]*)</" + name + ">")) ? m[1].str()
                                                                                            : std::string();
    }

    // Content-Length is the byte count of the body, so the 404 answer with its empty body
    // announces 0.
    static void reply(int fd, const std::string& status, const std::string& type, const std::string& body) {
        qv_test::send_all(fd, "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                                  "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body);
    }

    // The services sit at the usual depth of a gateway description: root device, WAN device, WAN
    // connection device. The IP service is listed before the PPP one, the order in which the
    // two-service test expects them to be asked.
    std::string description() const {
        // The path becomes the last part of the control address, and answer() reads it back from
        // the request line as the service name, so it must consist of word characters only.
        auto service = [](const char* type, const char* id, const char* path) {
            return std::string("<service><serviceType>") + type + "</serviceType><serviceId>" + id +
                   "</serviceId><controlURL>/ctl/" + path + "</controlURL><eventSubURL>/evt/" + path +
                   "</eventSubURL><SCPDURL>/" + path + ".xml</SCPDURL></service>";
        };
        std::string connections = service("urn:schemas-upnp-org:service:WANIPConnection:1",
                                          "urn:upnp-org:serviceId:WANIPConn1", "IPConn");
        if (two_services_) {
            connections += service("urn:schemas-upnp-org:service:WANPPPConnection:1",
                                   "urn:upnp-org:serviceId:WANPPPConn1", "PPPConn");
        }
        return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
               "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
               "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
               "<friendlyName>Test gateway</friendlyName><deviceList><device>"
               "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList>" +
               service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
                       "urn:upnp-org:serviceId:WANCommonIFC1", "CmnIfCfg") +
               "</serviceList><deviceList><device>"
               "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>" +
               connections + "</serviceList></device></deviceList></device></deviceList></device></root>";
    }

    bool answer(int fd, const std::string& request) {
        // The exchange takes the delay and clears it in one step, so only one request sleeps even
        // if several arrive together. Both waits come before any parsing, so a held request has
        // not been recorded yet.
        if (const int delay = first_answer_delay_ms.exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        while (hold_answers.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (request.rfind("GET /rootDesc.xml", 0) == 0) {
            reply(fd, "200 OK", "text/xml", description());
            return false;
        }
        std::smatch m;
        // Captures the service from the request line and the action from the quoted SOAPAction
        // value: "/ctl/IPConn" with "#AddPortMapping" gives "IPConn" and "AddPortMapping". The
        // class [^] also matches line breaks, which a dot would not, so the match can run on into
        // the headers.
        if (!std::regex_search(request, m, std::regex("POST /ctl/(\\w+) [^]*?#(\\w+)\""))) {
            reply(fd, "404 Not Found", "text/plain", "");
            return false;
        }
        const std::string service = m[1].str(), action = m[2].str();
        // The response element must carry the namespace of the service type that was called, not
        // the short path name.
        const std::string type = service == "PPPConn" ? "WANPPPConnection" : "WANIPConnection";
        std::string recorded = service + " " + action;
        std::string out;
        bool ok = true;
        if (action == "GetExternalIPAddress") {
            out = "<NewExternalIPAddress>" + external_address + "</NewExternalIPAddress>";
        } else if (action == "DeletePortMapping") {
            recorded += " " + argument(request, "NewExternalPort") + " " + argument(request, "NewProtocol");
        } else if (action == "AddPortMapping") {
            const std::string port = argument(request, "NewExternalPort"), protocol = argument(request, "NewProtocol"),
                              client = argument(request, "NewInternalClient");
            // Written as external port, ">", internal port, so "7001>7001 TCP" shows both sides of
            // the mapping.
            recorded += " " + port + ">" + argument(request, "NewInternalPort") + " " + protocol + " " + client + " \"" +
                        argument(request, "NewPortMappingDescription") + "\" enabled=" +
                        argument(request, "NewEnabled") + " lease=" + argument(request, "NewLeaseDuration");
            // Only the reply depends on this: a refused mapping is still recorded, and the other
            // actions succeed whatever accept_add says.
            ok = accept_add(port, protocol, client);
        }
        {
            // Recorded before the reply goes out, so a client that has its answer finds the action
            // already listed. The block ends the lock before the socket is written to.
            std::lock_guard<std::mutex> guard(lock_);
            actions_.push_back(recorded);
        }
        const std::string envelope_head =
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
        if (ok) {
            reply(fd, "200 OK", "text/xml", envelope_head + "<u:" + action + "Response xmlns:u=\"urn:schemas-upnp-org:service:" +
                                                type + ":1\">" + out + "</u:" + action + "Response></s:Body></s:Envelope>");
        } else {
            // Every refusal is reported as the same mapping conflict, sent with status 500 as SOAP
            // faults are.
            reply(fd, "500 Internal Server Error", "text/xml",
                  envelope_head +
                      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>718</errorCode>"
                      "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail>"
                      "</s:Fault></s:Body></s:Envelope>");
        }
        return false;
    }

    bool two_services_;
    mutable std::mutex lock_;
    std::vector<std::string> actions_;
    // Declared last, so it is built after the members that answer() uses and destroyed before
    // them.
    qv_test::ScriptedHTTPServer server_;
};

// The trailing numbers start at 0; a test that wants the ED2K mapping sets ed2k_udp_port on the
// result.
port_mapping_options_t options(const wchar_t* local) { return {L"QuillmarVuru", local, 0, 0}; }

// False means the run was still going after 20 seconds. It is also true at once when nothing was
// ever started, so callers check the state or the actions as well.
bool finished(UPNPManage& manage) {
    return qv_test::wait_until([&] { return !manage.is_running(); }, 20s);
}

TEST(UPNPManageTest, TheConnectedGatewayGetsBothPortsMapped) {
    FakeGateway gateway;
    UPNPManage manage;
    manage.start_port_mapping(7000, 7000, options(L"192.168.1.20"));
    ASSERT_TRUE(finished(manage));
    EXPECT_EQ(manage.operation_state(), upnp_state_mapped);
    EXPECT_EQ(manage.external_address(), "198.51.100.7");
    // Comparing the whole list fixes the order and rules out extra requests: for each protocol the
    // old mapping is deleted before the new one is added.
    EXPECT_EQ(gateway.actions(),
              (std::vector<std::string>{
                  "IPConn DeletePortMapping 7000 TCP",
                  "IPConn AddPortMapping 7000>7000 TCP 192.168.1.20 \"QuillmarVuru TCP\" enabled=1 lease=0",
                  "IPConn GetExternalIPAddress",
                  "IPConn DeletePortMapping 7000 UDP",
                  "IPConn AddPortMapping 7000>7000 UDP 192.168.1.20 \"QuillmarVuru UDP\" enabled=1 lease=0",
                  "IPConn GetExternalIPAddress",
              }));
}

TEST(UPNPManageTest, EveryServiceIsAskedWhenTheLastMappingFailsAndOurOwnAddressMapsToLoopback) {
    // The router calls our own address external and refuses every mapping
    // that does not go to loopback, so the first method fails on its last
    // mapping and the second one maps through 127.0.0.1.
    FakeGateway gateway(true);
    gateway.external_address = "192.168.1.20";
    gateway.accept_add = [](const std::string&, const std::string& protocol, const std::string& client) {
        return protocol == "TCP" || client == "127.0.0.1";
    };
    UPNPManage manage;
    port_mapping_options_t o = options(L"192.168.1.20");
    o.ed2k_udp_port = 4672;
    manage.start_port_mapping(7001, 7002, o);
    ASSERT_TRUE(finished(manage));
    EXPECT_EQ(manage.operation_state(), upnp_state_mapped);

    std::vector<std::string> second_method(gateway.actions());
    // Drops the seven actions of the first method, so that only the second is compared.
    second_method.erase(second_method.begin(), second_method.begin() + 7);
    std::vector<std::string> expected;
    // Each service gets one address query, three deletes and three adds, so the second method
    // makes 14 entries for the two services.
    for (const std::string service : {"IPConn", "PPPConn"}) {
        expected.push_back(service + " GetExternalIPAddress");
        for (const char* d : {" DeletePortMapping 7001 TCP", " DeletePortMapping 7002 UDP", " DeletePortMapping 4672 UDP"})
            expected.push_back(service + d);
        expected.push_back(service + " AddPortMapping 7001>7001 TCP 127.0.0.1 \"QuillmarVuru TCP\" enabled=1 lease=0");
        expected.push_back(service + " AddPortMapping 7002>7002 UDP 127.0.0.1 \"QuillmarVuru UDP\" enabled=1 lease=0");
        expected.push_back(service +
                           " AddPortMapping 4672>4672 UDP 127.0.0.1 \"QuillmarVuru UDP(ED2K)\" enabled=1 lease=0");
    }
    EXPECT_EQ(second_method, expected);
}

TEST(UPNPManageTest, ARouterThatRefusesEveryMappingLeavesTheRunFailed) {
    FakeGateway gateway;
    // Only AddPortMapping is refused; GetExternalIPAddress still succeeds, which is how a failed
    // run can know the address.
    gateway.accept_add = [](const std::string&, const std::string&, const std::string&) { return false; };
    UPNPManage manage;
    manage.start_port_mapping(7000, 0, options(L"192.168.1.20"));
    ASSERT_TRUE(finished(manage));
    EXPECT_EQ(manage.operation_state(), upnp_state_failed);
    // The external address that the second method learnt is still kept.
    EXPECT_EQ(manage.external_address(), "198.51.100.7");
}

TEST(UPNPManageTest, TheWorkerRunsOnceAndOnlyForANewLocalAddress) {
    FakeGateway gateway;
    UPNPManage manage;
    manage.start_port_mapping(7000, 7000, options(L""));  // no local address: nothing
    manage.start_port_mapping(0, 0, options(L"192.168.1.20"));  // no port: stored, nothing started
    EXPECT_FALSE(manage.is_running());
    EXPECT_EQ(manage.local_address(), L"192.168.1.20");
    manage.start_port_mapping(7000, 7000, options(L"192.168.1.20"));  // the same address: nothing
    EXPECT_FALSE(manage.is_running());

    // Only now do a new address and usable ports come together, so this call starts the one run
    // this object makes.
    manage.start_port_mapping(7000, 7000, options(L"192.168.1.21"));
    ASSERT_TRUE(finished(manage));
    const std::size_t after_first_run = gateway.actions().size();
    manage.start_port_mapping(7005, 7005, options(L"192.168.1.22"));  // stored, never mapped
    EXPECT_FALSE(manage.is_running());
    // Gives a worker started by mistake time to reach the router before the count is compared.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(gateway.actions().size(), after_first_run);
    EXPECT_EQ(manage.local_address(), L"192.168.1.22");
}

TEST(UPNPManageTest, WaitingForAHangingRouterEndsAtItsTimeAndCountsAsFailed) {
    FakeGateway gateway;
    // Set before the start, so that even the request for the description hangs.
    gateway.hold_answers = true;
    UPNPManage manage;
    manage.wait_result(10ms);  // nothing runs: returns at once
    EXPECT_EQ(manage.operation_state(), upnp_state_none);
    manage.start_port_mapping(7000, 7000, options(L"192.168.1.20"));
    // The router answers nothing until let go: the wait returns on its own
    // time, with the run still going and no action answered.
    manage.wait_result(200ms);
    EXPECT_TRUE(manage.is_running());
    // The state turns to failed when the wait expires, although the worker is still running; the
    // two are reported independently.
    EXPECT_EQ(manage.operation_state(), upnp_state_failed);
    EXPECT_TRUE(gateway.actions().empty());
    // Must come before finished(), which would otherwise poll until its own limit and fail.
    gateway.hold_answers = false;
    ASSERT_TRUE(finished(manage));  // the router answers in the end
    EXPECT_FALSE(gateway.actions().empty());
}

TEST(UPNPManageTest, TheWorkerOutlivesItsDeletedWorkingObjectSafely) {
    FakeGateway gateway;
    // Keeps the first request waiting, so the object is deleted while the worker is still in its
    // exchange with the router.
    gateway.first_answer_delay_ms = 300;
    auto* manage = new UPNPManage();
    manage->start_port_mapping(7000, 7000, options(L"192.168.1.20"));
    delete manage;  // does not wait; the run finishes on its own state
    // Six actions make up a full successful run, as in the first test, so reaching six shows the
    // worker went on to the end without the object.
    EXPECT_TRUE(qv_test::wait_until([&] { return gateway.actions().size() == 6; }, 20s));
}

// Keeps its calls without a lock and is read as soon as add_firewall_exception returns, so it
// relies on that call doing its work on the caller's thread.
class RecordingFirewall : public FirewallStore {
public:
    entry_t lookup(const std::wstring& path) override {
        calls.push_back(L"lookup " + path);
        return entry;
    }
    void add(const std::wstring& path, const std::wstring& name) override { calls.push_back(L"add " + path + L" " + name); }

    entry_t entry;
    std::vector<std::wstring> calls;
};

TEST(UPNPManageTest, TheProgramIsRegisteredWithTheFirewallOnlyWhenNotAlreadyEnabled) {
    // The entry's flags are present, then enabled. An add is expected unless both are set or the
    // name is empty.
    struct case_t {
        FirewallStore::entry_t entry;
        const wchar_t* name;
        bool added;
    };
    const case_t cases[] = {
        {{true, true}, L"QuillmarVuru", false},   // registered and enabled
        {{true, false}, L"QuillmarVuru", true},   // registered but disabled
        {{false, false}, L"QuillmarVuru", true},  // not registered
        {{false, false}, L"", false},             // no name
    };
    for (const case_t& c : cases) {
        RecordingFirewall firewall;
        firewall.entry = c.entry;
        set_firewall_store(&firewall);
        UPNPManage manage;
        manage.add_firewall_exception(c.name, L"/opt/qv/QuillmarVuru");
        // The store lives on this loop's stack, so it is unhooked before it goes out of scope;
        // this also brings back the program's own store for the last check.
        set_firewall_store(nullptr);
        EXPECT_EQ(manage.application_name(), c.name);
        EXPECT_EQ(manage.application_path(), L"/opt/qv/QuillmarVuru");
        // The lookup is expected in every case, even for the empty name, where no add follows.
        std::vector<std::wstring> expected{L"lookup /opt/qv/QuillmarVuru"};
        if (c.added) expected.push_back(L"add /opt/qv/QuillmarVuru " + std::wstring(c.name));
        EXPECT_EQ(firewall.calls, expected);
    }
    // The program's own store registers nothing and reports nothing.
    EXPECT_FALSE(firewall_store().lookup(L"/opt/qv/QuillmarVuru").present);
}

}  // namespace
