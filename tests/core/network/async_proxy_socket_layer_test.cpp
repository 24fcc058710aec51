// Connections through SOCKS4, SOCKS4A, SOCKS5 and HTTP proxies: a scripted
// proxy on 127.0.0.1 checks every request byte for byte and gives the
// replies real servers will not (refusals, odd and hostile replies); the real
// proxy programs carry whole connections.
#include "core/network/async_proxy_socket_layer.h"
#include "core/network/proxy_settings.h"
#include "core/network/socket_async.h"
#include "tests/core/network/message_pump.h"
#include "tests/core/network/proxy_programs.h"
#include "tests/core/network/scripted_proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace Core_Socket;
using qv_test::proxy_end_enum;
using qv_test::proxy_exchange_t;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// A name that does not resolve here and asks no name server: a label longer
// than 63 bytes cannot be put into a query.
const std::string remote_name = std::string(64, 'r') + ".example";

constexpr std::uint16_t target_port = 4242;  // 0x10 0x92
const std::string target_port_bytes = bytes({0x10, 0x92});
const std::string loopback_bytes = bytes({127, 0, 0, 1});

// A socket that records what it is told and echoes nothing: the test reads
// what arrived from `received`.
class ProxyClient : public SocketAsync {
public:
    struct report_t {
        int code;
        long value;
        std::string text;
    };
    int connects = 0;
    int connect_error = -1;
    int readables = 0;
    int writables = 0;
    int closes = 0;
    int close_error = -1;
    std::vector<report_t> reports;
    std::vector<int> states;
    std::string received;
    std::string outgoing;

    ProxyClient() { set_proxy_allowed(true); }
    ~ProxyClient() override { close(); }

    void on_connected(int error) override {
        ++connects;
        connect_error = error;
    }
    void on_readable(int error) override {
        ++readables;
        if (error != 0) return;
        char buf[65536];
        for (;;) {
            const int n = receive(buf, sizeof buf, 0);
            if (n <= 0) break;
            received.append(buf, static_cast<std::size_t>(n));
        }
    }
    void on_writable(int) override {
        ++writables;
        flush();
    }
    void on_closed(int error) override {
        ++closes;
        close_error = error;
    }
    int on_layer_event(CAsyncSocketExLayer*, int kind, int code, long value, const char* text) override {
        if (kind == layer_event_specific) {
            reports.push_back({code, value, text ? text : ""});
        } else {
            states.push_back(code);
        }
        return 1;
    }
    void write(const std::string& data) {
        outgoing += data;
        flush();
    }
    void flush() {
        while (!outgoing.empty()) {
            const int n = send(outgoing.data(), static_cast<int>(std::min<std::size_t>(outgoing.size(), 65536)), 0);
            if (n <= 0) return;
            outgoing.erase(0, static_cast<std::size_t>(n));
        }
    }
};

proxy_settings settings_for(proxy_settings_type_enum type, std::uint16_t port, const std::string& host = "127.0.0.1") {
    proxy_settings s;
    s.type = type;
    s.host = host;
    s.port = port;
    return s;
}

proxy_settings with_credentials(proxy_settings s, const std::string& user, const std::string& password) {
    s.use_authentication = true;
    s.user_name = user;
    s.password = password;
    return s;
}

class ProxyLayer : public ::testing::Test {
protected:
    void SetUp() override {
        platform::attach_message_queue();
        platform::set_thread_timer(5);
    }
    void TearDown() override {
        set_proxy_settings(proxy_settings{});
        platform::detach_message_queue();
    }

    // Starts the connect through the settings' proxy and pumps until the
    // socket hears how it ended.
    static void connect_through(ProxyClient& c, const proxy_settings& settings, const std::string& host,
                                std::uint16_t port) {
        set_proxy_settings(settings);
        const bool started = c.connect_proxied(host, port, true);
        ASSERT_TRUE(started || errno == EWOULDBLOCK) << "errno " << errno;
        ASSERT_TRUE(qv_test::pump_messages_until([&] { return c.connects > 0; }, 10s));
    }

    // Sends the data and pumps until it has come back (after `before`, bytes
    // that arrived first).
    static void echo_round_trip(ProxyClient& c, const std::string& data, const std::string& before = {}) {
        c.write(data);
        ASSERT_TRUE(qv_test::pump_messages_until([&] { return c.received.size() >= before.size() + data.size(); }, 20s))
            << c.received.size();
        EXPECT_TRUE(c.received == before + data) << "bytes differ";
    }

    static void expect_failure(const ProxyClient& c, int error, int code, const std::string& text) {
        EXPECT_EQ(c.connect_error, error);
        ASSERT_FALSE(c.reports.empty());
        EXPECT_EQ(c.reports.back().code, code);
        EXPECT_EQ(c.reports.back().text, text);
        EXPECT_EQ(c.reports.back().value, error);
        EXPECT_EQ(c.readables + c.writables + c.closes, 0);  // never handed over
    }
};

// --- the scripted proxy ------------------------------------------------------------

struct scripted_case_t {
    const char* name;
    proxy_settings settings;  // host and port are the scripted proxy's
    proxy_type_enum layer_type;  // other than none: a layer set up by hand instead
    std::string target;
    std::vector<proxy_exchange_t> script;
    proxy_end_enum end;
    int error;                 // 0: connected, then an echo round trip
    int code;                  // report of a failure
    std::string text;          // its text
    std::string speaks_first;  // bytes the target sent behind the proxy's reply
};

const std::string socks4_request = bytes({4, 1}) + target_port_bytes + loopback_bytes + bytes({0});
const std::string socks4_granted = bytes({0, 90, 0, 0, 0, 0, 0, 0});
const std::string socks5_greeting = bytes({5, 1, 0});
const std::string socks5_auth_greeting = bytes({5, 2, 2, 0});
const std::string socks5_request = bytes({5, 1, 0, 1}) + loopback_bytes + target_port_bytes;
const std::string socks5_granted = bytes({5, 0, 0, 1, 10, 0, 0, 7, 0x30, 0x39});
const std::string http_request = "CONNECT 127.0.0.1:4242 HTTP/1.1\r\nHost: 127.0.0.1:4242\r\n\r\n";
const std::string long_user = "proxy-user-with-a-rather-long-name";
const std::string long_password = "and-an-even-longer-password-0123456789";
const std::string long_credentials_base64 =
    "cHJveHktdXNlci13aXRoLWEtcmF0aGVyLWxvbmctbmFtZTphbmQtYW4tZXZlbi1sb25nZXItcGFzc3dvcmQtMDEyMzQ1Njc4OQ==";
const std::string long_name_256 = std::string(64, 'n') + "." + std::string(191, 'n');

std::vector<scripted_case_t> scripted_cases() {
    const proxy_settings socks4 = settings_for(proxy_settings_socks4, 0);
    const proxy_settings socks4a = settings_for(proxy_settings_socks4a, 0);
    const proxy_settings socks5 = settings_for(proxy_settings_socks5, 0);
    const proxy_settings socks5_auth = with_credentials(socks5, "user", "secret");
    const proxy_settings http = settings_for(proxy_settings_http, 0);
    const proxy_settings none;
    const std::string auth_request = bytes({1, 4}) + "user" + bytes({6}) + "secret";
    const std::string abort_text;
    const int aborted = ECONNABORTED;
    const int failed = proxy_error_request_failed;
    return {
        // SOCKS4 and SOCKS4A
        {"socks4 reply in pieces of 3 and 5", socks4, proxy_type_none, "127.0.0.1",
         {{socks4_request, {socks4_granted.substr(0, 3), socks4_granted.substr(3)}}}, proxy_end_enum::echo, 0, 0, "", ""},
        {"socks4 refused", socks4, proxy_type_none, "127.0.0.1",
         {{socks4_request, {bytes({0, 91, 0, 0, 0, 0, 0, 0})}}}, proxy_end_enum::close, aborted, failed,
         "Request rejected or failed", ""},
        {"socks4 reply of another protocol", socks4, proxy_type_none, "127.0.0.1",
         {{socks4_request, {bytes({4, 90, 0, 0, 0, 0, 0, 0})}}}, proxy_end_enum::close, aborted, failed,
         "Unknown protocol version: 4", ""},
        {"socks4a hands the proxy a name it cannot resolve here", socks4a, proxy_type_none, remote_name,
         {{bytes({4, 1}) + target_port_bytes + bytes({0, 0, 0, 1, 0}) + remote_name + bytes({0}), {socks4_granted}}},
         proxy_end_enum::echo, 0, 0, "", ""},
        {"socks4a sends the address of a name that resolves here", socks4a, proxy_type_none, "localhost",
         {{socks4_request, {socks4_granted}}}, proxy_end_enum::echo, 0, 0, "", ""},
        // SOCKS5
        {"socks5 without authentication", socks5, proxy_type_none, "127.0.0.1",
         {{socks5_greeting, {bytes({5, 0})}}, {socks5_request, {socks5_granted}}}, proxy_end_enum::echo, 0, 0, "", ""},
        {"socks5 name, reply with a name in pieces and the target speaking first", socks5, proxy_type_none, remote_name,
         {{socks5_greeting, {bytes({5, 0})}},
          {bytes({5, 1, 0, 3, static_cast<int>(remote_name.size())}) + remote_name + target_port_bytes,
           {bytes({5, 0, 0}), bytes({3, 9}) + "loc", "alhost" + target_port_bytes + "220 ready\r\n"}}},
         proxy_end_enum::echo, 0, 0, "", "220 ready\r\n"},
        {"socks5 reply with an IPv6 address", socks5, proxy_type_none, "127.0.0.1",
         {{socks5_greeting, {bytes({5, 0})}},
          {socks5_request, {bytes({5, 0, 0, 4}) + std::string(16, '\x01') + target_port_bytes + "hello"}}},
         proxy_end_enum::echo, 0, 0, "", "hello"},
        {"socks5 user name and password", socks5_auth, proxy_type_none, "127.0.0.1",
         {{socks5_auth_greeting, {bytes({5, 2})}}, {auth_request, {bytes({1, 0})}}, {socks5_request, {socks5_granted}}},
         proxy_end_enum::echo, 0, 0, "", ""},
        {"socks5 password refused", socks5_auth, proxy_type_none, "127.0.0.1",
         {{socks5_auth_greeting, {bytes({5, 2})}}, {auth_request, {bytes({1, 1})}}}, proxy_end_enum::hold, aborted,
         proxy_error_auth_failed, "", ""},
        {"socks5 wants a password and none is configured", socks5, proxy_type_none, "127.0.0.1",
         {{socks5_greeting, {bytes({5, 2})}}}, proxy_end_enum::hold, aborted, proxy_error_auth_no_credentials, "", ""},
        {"socks5 accepts no method offered", socks5_auth, proxy_type_none, "127.0.0.1",
         {{socks5_auth_greeting, {bytes({5, 0xFF})}}}, proxy_end_enum::hold, aborted, proxy_error_auth_type_unknown, "",
         ""},
        {"socks5 method reply of another protocol", socks5, proxy_type_none, "127.0.0.1",
         {{socks5_greeting, {bytes({4, 0})}}}, proxy_end_enum::hold, aborted, failed, "", ""},
        {"socks5 connection refused", socks5, proxy_type_none, "127.0.0.1",
         {{socks5_greeting, {bytes({5, 0})}}, {socks5_request, {bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}}},
         proxy_end_enum::hold, aborted, failed, "Connection refused", ""},
        {"socks5 reply with an unknown address type", socks5, proxy_type_none, "127.0.0.1",
         {{socks5_greeting, {bytes({5, 0})}}, {socks5_request, {bytes({5, 0, 0, 7, 0, 0, 0, 0, 0, 0})}}},
         proxy_end_enum::hold, aborted, failed, "Address type not supported", ""},
        {"socks5 reply cut short by a close", socks5, proxy_type_none, "127.0.0.1",
         {{socks5_greeting, {bytes({5, 0})}}, {socks5_request, {bytes({5, 0, 0})}}}, proxy_end_enum::close, aborted,
         failed, "", ""},
        {"socks5 host name longer than its length byte", socks5, proxy_type_none, long_name_256,
         {{socks5_greeting, {bytes({5, 0})}}}, proxy_end_enum::hold, aborted, failed, "Host name longer than 255 bytes",
         ""},
        {"socks5 user name longer than its length byte", with_credentials(socks5, std::string(256, 'u'), "p"),
         proxy_type_none, "127.0.0.1", {{socks5_auth_greeting, {bytes({5, 2})}}}, proxy_end_enum::hold, aborted, failed,
         "User name or password longer than 255 bytes", ""},
        // HTTP
        {"http with the target speaking first", http, proxy_type_none, "127.0.0.1",
         {{http_request, {"HTTP/1.1 200 Connection established\r\n", "Proxy-agent: x\r\n\r\n220 ready\r\n"}}},
         proxy_end_enum::echo, 0, 0, "", "220 ready\r\n"},
        {"http keeps the target's name", http, proxy_type_none, "localhost",
         {{"CONNECT localhost:4242 HTTP/1.1\r\nHost: localhost:4242\r\n\r\n", {"HTTP/1.0 200 OK\r\n\r\n"}}},
         proxy_end_enum::echo, 0, 0, "", ""},
        {"http long credentials stay on their header lines", with_credentials(http, long_user, long_password),
         proxy_type_none, "127.0.0.1",
         {{"CONNECT 127.0.0.1:4242 HTTP/1.1\r\nHost: 127.0.0.1:4242\r\nAuthorization: Basic " + long_credentials_base64 +
               "\r\nProxy-Authorization: Basic " + long_credentials_base64 + "\r\n\r\n",
           {"HTTP/1.1 200 OK\r\n\r\n"}}},
         proxy_end_enum::echo, 0, 0, "", ""},
        {"http/1.0 form with credentials", with_credentials(none, "user", "secret"), proxy_type_http10, "127.0.0.1",
         {{"CONNECT 127.0.0.1:4242 HTTP/1.0\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n"
           "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n",
           {"HTTP/1.0 200 OK\r\n\r\n"}}},
         proxy_end_enum::echo, 0, 0, "", ""},
        {"http/1.0 form", none, proxy_type_http10, "127.0.0.1",
         {{"CONNECT 127.0.0.1:4242 HTTP/1.0\r\n\r\n", {"HTTP/1.0 200 OK\r\n\r\n"}}}, proxy_end_enum::echo, 0, 0, "", ""},
        {"http authentication required", http, proxy_type_none, "127.0.0.1",
         {{http_request, {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"}}}, proxy_end_enum::hold, aborted,
         proxy_error_auth_required, "", ""},
        {"http refusal gives its status line", http, proxy_type_none, "127.0.0.1",
         {{http_request, {"HTTP/1.1 403 Forbidden\r\nServer: x\r\n\r\n"}}}, proxy_end_enum::hold, aborted, failed,
         "HTTP/1.1 403 Forbidden", ""},
        {"http reply of another protocol", http, proxy_type_none, "127.0.0.1",
         {{http_request, {"SSH-2.0-server\r\n\r\n"}}}, proxy_end_enum::hold, aborted, failed, "Invalid HTTP response",
         ""},
        {"http reply head without end", http, proxy_type_none, "127.0.0.1",
         {{http_request, {"HTTP/1.1 200 OK\r\n" + std::string(5000, 'x')}}}, proxy_end_enum::hold, aborted, failed,
         "Invalid HTTP response - Header size exceeds limit", ""},
        {"http proxy closes without answering", http, proxy_type_none, "127.0.0.1", {{http_request, {}}},
         proxy_end_enum::close, aborted, failed, "", ""},
    };
}

TEST_F(ProxyLayer, RequestsRepliesAndRefusalsOfEveryProxyType) {
    for (const scripted_case_t& row : scripted_cases()) {
        SCOPED_TRACE(row.name);
        qv_test::ScriptedProxy proxy(row.script, row.end);
        CAsyncProxySocketLayer manual;  // outlives the socket
        ProxyClient c;
        proxy_settings settings = row.settings;
        settings.host = "127.0.0.1";
        settings.port = proxy.port();
        if (row.layer_type == proxy_type_none) {
            connect_through(c, settings, row.target, target_port);
        } else {
            if (settings.use_authentication) {
                manual.set_proxy(row.layer_type, settings.host, settings.port, settings.user_name, settings.password);
            } else {
                manual.set_proxy(row.layer_type, settings.host, settings.port);
            }
            c.add_layer(&manual);
            ASSERT_TRUE(c.create(0, SOCK_STREAM, platform::fd_all_events));
            ASSERT_FALSE(c.connect_host(row.target, target_port));
            ASSERT_EQ(errno, EWOULDBLOCK);
            ASSERT_TRUE(qv_test::pump_messages_until([&] { return c.connects > 0; }));
        }
        EXPECT_EQ(proxy.mismatch(), "");
        if (row.error != 0) {
            expect_failure(c, row.error, row.code, row.text);
            continue;
        }
        ASSERT_EQ(c.connect_error, 0);
        EXPECT_TRUE(c.reports.empty());
        ASSERT_TRUE(qv_test::pump_messages_until([&] { return c.received.size() >= row.speaks_first.size(); }));
        echo_round_trip(c, "ping through the proxy", row.speaks_first);
    }
}

TEST_F(ProxyLayer, TheSocketSeesNothingOfTheConnectionUntilTheProxyGrantsIt) {
    qv_test::ScriptedProxy proxy({{socks5_greeting, {bytes({5, 0})}}, {socks5_request, {socks5_granted}, true}},
                                 proxy_end_enum::echo);
    ProxyClient c;
    set_proxy_settings(settings_for(proxy_settings_socks5, proxy.port()));
    c.connect_proxied("127.0.0.1", target_port, true);
    ASSERT_TRUE(qv_test::pump_messages_until([&] { return proxy.connections() == 1; }));
    qv_test::pump_messages_for(200ms);  // the greeting is answered, the request waits
    char buf[16];
    EXPECT_EQ(c.receive(buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(c.send("x", 1, 0), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    std::string address;
    std::uint16_t port = 0;
    EXPECT_FALSE(c.get_peer_name(address, port));
    EXPECT_EQ(c.connects + c.readables + c.writables + c.closes, 0);
    ASSERT_NE(c.proxy_layer(), nullptr);
    EXPECT_TRUE(c.proxy_layer()->is_connecting());

    proxy.release();
    ASSERT_TRUE(qv_test::pump_messages_until([&] { return c.connects == 1 && c.writables == 1; }));
    EXPECT_EQ(c.connect_error, 0);
    // The socket sees the target, not the proxy.
    ASSERT_TRUE(c.get_peer_name(address, port));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, target_port);
    EXPECT_EQ(c.states, (std::vector<int>{layer_created, layer_connecting, layer_connected}));
    echo_round_trip(c, qv_test::pattern(1 << 20, 3));
    EXPECT_EQ(proxy.mismatch(), "");
}

TEST_F(ProxyLayer, ConnectsThatCannotReachTheProxyOrCannotBeAskedOfIt) {
    struct row {
        const char* name;
        proxy_settings_type_enum type;
        std::string proxy_host;
        bool proxy_listens;
        std::string target;
        bool started;  // false: connect_proxied fails with `error` at once
        int error;
        int code;
    };
    const row rows[] = {
        {"socks4 cannot carry a name", proxy_settings_socks4, "127.0.0.1", true, remote_name, false, EINVAL,
         proxy_error_host_unresolved},
        {"a line end in the target name", proxy_settings_http, "127.0.0.1", true, "a\r\nX-Injected: 1", false, EINVAL,
         proxy_error_host_unresolved},
        {"a blank in the target name", proxy_settings_socks5, "127.0.0.1", true, "two words", false, EINVAL,
         proxy_error_host_unresolved},
        {"nothing listens at the proxy", proxy_settings_socks5, "127.0.0.1", false, "127.0.0.1", true, ECONNREFUSED,
         proxy_error_connection_failed},
        {"the proxy's name does not resolve", proxy_settings_http, remote_name, true, "127.0.0.1", false, EINVAL,
         proxy_error_connection_failed},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        qv_test::ScriptedProxy proxy({}, proxy_end_enum::close);
        ProxyClient c;
        set_proxy_settings(settings_for(r.type, r.proxy_listens ? proxy.port() : qv_test::unused_port(), r.proxy_host));
        const bool started = c.connect_proxied(r.target, target_port, true);
        const int error = errno;
        if (r.started) {
            EXPECT_TRUE(started || error == EWOULDBLOCK) << error;
            ASSERT_TRUE(qv_test::pump_messages_until([&] { return c.connects > 0; }));
            EXPECT_EQ(c.connect_error, r.error);
        } else {
            EXPECT_FALSE(started);
            EXPECT_EQ(error, r.error);
            qv_test::pump_messages_for(50ms);
            EXPECT_EQ(c.connects, 0);
        }
        ASSERT_EQ(c.reports.size(), 1u);
        EXPECT_EQ(c.reports[0].code, r.code);
        EXPECT_EQ(c.reports[0].value, r.error);
        EXPECT_EQ(proxy.connections(), 0);
    }
}

TEST_F(ProxyLayer, SettingsChooseTheLayerAndOnlyConnectsThatAllowItUseTheProxy) {
    struct row {
        proxy_settings settings;
        proxy_type_enum type;  // none: no layer
        bool auth;
    };
    const proxy_settings http_auth = with_credentials(settings_for(proxy_settings_http, 8080), "u", "p");
    const row rows[] = {
        {proxy_settings{}, proxy_type_none, false},
        {settings_for(proxy_settings_socks5, 0), proxy_type_none, false},
        {settings_for(proxy_settings_socks5, 1080, ""), proxy_type_none, false},
        {settings_for(proxy_settings_socks4, 1080), proxy_type_socks4, false},
        {with_credentials(settings_for(proxy_settings_socks4a, 1080), "u", "p"), proxy_type_socks4a, false},
        {settings_for(proxy_settings_socks5, 1080), proxy_type_socks5, false},
        {with_credentials(settings_for(proxy_settings_socks5, 1080), "u", "p"), proxy_type_socks5, true},
        {settings_for(proxy_settings_http, 8080), proxy_type_http11, false},
        {http_auth, proxy_type_http11, true},
    };
    for (const row& r : rows) {
        const auto layer = CAsyncProxySocketLayer::from_settings(r.settings);
        ASSERT_EQ(layer != nullptr, r.type != proxy_type_none) << r.settings.type;
        if (!layer) continue;
        EXPECT_EQ(layer->proxy_type(), r.type);
        EXPECT_EQ(layer->proxy_host(), r.settings.host);
        EXPECT_EQ(layer->proxy_port(), r.settings.port);
        EXPECT_EQ(layer->uses_authentication(), r.auth);
        EXPECT_EQ(layer->user_name(), r.auth ? "u" : "");
        EXPECT_EQ(layer->password(), r.auth ? "p" : "");
    }

    // A connection that may not use the proxy goes straight to its target.
    qv_test::TestListener target;
    set_proxy_settings(settings_for(proxy_settings_socks5, qv_test::unused_port()));
    for (const bool socket_allows : {false, true}) {
        ProxyClient c;
        c.set_proxy_allowed(socket_allows);
        c.connect_proxied("127.0.0.1", target.port, !socket_allows);
        EXPECT_EQ(c.proxy_layer(), nullptr);
        qv_test::fd_guard accepted(target.accept_one());
        ASSERT_GE(accepted.fd, 0);
        ASSERT_TRUE(qv_test::pump_messages_until([&] { return c.connects > 0; }));
        EXPECT_EQ(c.connect_error, 0);
    }
}

TEST_F(ProxyLayer, ReplyTexts) {
    const std::pair<std::string, std::string> socks4[] = {
        {socks4_reply_text(0, 90), ""},
        {socks4_reply_text(0, 91), "Request rejected or failed"},
        {socks4_reply_text(0, 92), "Failed to connect to 'identd'"},
        {socks4_reply_text(0, 93), "'identd' user-id error"},
        {socks4_reply_text(0, 94), "Unknown command: 94"},
        {socks4_reply_text(5, 90), "Unknown protocol version: 5"},
    };
    for (const auto& [got, want] : socks4) EXPECT_EQ(got, want);
    const char* socks5[] = {"",
                            "General SOCKS server failure",
                            "Connection not allowed by ruleset",
                            "Network unreachable",
                            "Host unreachable",
                            "Connection refused",
                            "TTL expired",
                            "Command not supported",
                            "Address type not supported",
                            "Unknown reply: 9"};
    for (std::uint8_t code = 0; code < 10; ++code) EXPECT_EQ(socks5_reply_text(code), socks5[code]);
}

// --- real proxy programs -----------------------------------------------------------

struct real_case_t {
    const char* name;
    proxy_settings settings;  // host and port are the program's
    std::string target;       // empty: the echo server at 127.0.0.1
    bool closed_target;       // a port where nothing listens instead
    int error;                // 0: connected, then 1 MiB each way
    int code;
    std::string text;
};

class RealProxy : public ProxyLayer {
protected:
    void run(qv_test::ProxyProgram& program, const std::vector<real_case_t>& rows) {
        for (const real_case_t& row : rows) {
            SCOPED_TRACE(row.name);
            ProxyClient c;
            proxy_settings settings = row.settings;
            settings.host = program.address();
            settings.port = program.port();
            const std::uint16_t port = row.closed_target ? closed_port : echo.port();
            connect_through(c, settings, row.target.empty() ? "127.0.0.1" : row.target, port);
            if (row.error != 0) {
                expect_failure(c, row.error, row.code, row.text);
                continue;
            }
            ASSERT_EQ(c.connect_error, 0);
            std::string address;
            std::uint16_t peer_port = 0;
            ASSERT_TRUE(c.get_peer_name(address, peer_port));
            EXPECT_EQ(address, "127.0.0.1");
            EXPECT_EQ(peer_port, echo.port());
            echo_round_trip(c, qv_test::pattern(1 << 20, 7));
        }
    }

    qv_test::EchoServer echo;
    const std::uint16_t closed_port = qv_test::unused_port();
};

TEST_F(RealProxy, DanteCarriesSocks4AndSocks5) {
    const std::string program = qv_test::ProxyProgram::find({"/usr/sbin/danted"});
    if (program.empty()) GTEST_SKIP() << "danted is not installed (Debian package dante-server)";
    qv_test::ProxyProgram dante("127.0.0.1");
    const std::string config = dante.write_config(
        "danted.conf", "logoutput: " + dante.dir().file("danted.log") + "\ninternal: 127.0.0.1 port = " +
                           std::to_string(dante.port()) +
                           "\nexternal: lo\nsocksmethod: none\nclientmethod: none\n"
                           "user.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                           "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
    ASSERT_TRUE(dante.start({program, "-f", config, "-p", dante.dir().file("danted.pid")}));
    const proxy_settings socks4 = settings_for(proxy_settings_socks4, 0);
    const proxy_settings socks5 = settings_for(proxy_settings_socks5, 0);
    run(dante, {
                   {"socks4", socks4, "", false, 0, 0, ""},
                   {"socks5", socks5, "", false, 0, 0, ""},
                   {"socks5 to a name", socks5, "localhost", false, 0, 0, ""},
                   {"socks4 to a closed port", socks4, "", true, ECONNABORTED, proxy_error_request_failed,
                    "Request rejected or failed"},
                   {"socks5 to a closed port", socks5, "", true, ECONNABORTED, proxy_error_request_failed,
                    "Connection refused"},
               });
}

TEST_F(RealProxy, TinyproxyCarriesHttpConnectWithAndWithoutBasicAuthorisation) {
    const std::string program = qv_test::ProxyProgram::find({"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"});
    if (program.empty()) GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy)";
    const proxy_settings http = settings_for(proxy_settings_http, 0);
    for (const bool auth : {false, true}) {
        qv_test::ProxyProgram tinyproxy("127.0.0.1");
        const std::string config = tinyproxy.write_config(
            "tinyproxy.conf", "Port " + std::to_string(tinyproxy.port()) + "\nListen 127.0.0.1\nTimeout 60\n" +
                                  "LogFile \"" + tinyproxy.dir().file("tinyproxy.log") +
                                  "\"\nMaxClients 10\nAllow 127.0.0.0/8\nConnectPort " + std::to_string(echo.port()) +
                                  "\n" + (auth ? "BasicAuth " + long_user + " " + long_password + "\n" : ""));
        ASSERT_TRUE(tinyproxy.start({program, "-d", "-c", config}));
        if (!auth) {
            run(tinyproxy, {
                               {"http", http, "", false, 0, 0, ""},
                               {"http to a name", http, "localhost", false, 0, 0, ""},
                               {"http to a port it may not connect to", http, "", true, ECONNABORTED,
                                proxy_error_request_failed, "HTTP/1.1 403 Access violation"},
                           });
        } else {
            run(tinyproxy, {
                               {"http with long credentials", with_credentials(http, long_user, long_password), "",
                                false, 0, 0, ""},
                               {"http without credentials", http, "", false, ECONNABORTED, proxy_error_auth_required,
                                ""},
                           });
        }
    }
}

TEST_F(RealProxy, MicrosocksCarriesSocks5WithUserNameAndPassword) {
    const std::string program = qv_test::ProxyProgram::find({"/usr/bin/microsocks"});
    if (program.empty()) GTEST_SKIP() << "microsocks is not installed (Debian package microsocks)";
    qv_test::ProxyProgram microsocks("127.0.0.1");
    ASSERT_TRUE(microsocks.start(
        {program, "-i", "127.0.0.1", "-p", std::to_string(microsocks.port()), "-u", "user", "-P", "secret"}));
    const proxy_settings socks5 = settings_for(proxy_settings_socks5, 0);
    run(microsocks, {
                        {"right password", with_credentials(socks5, "user", "secret"), "", false, 0, 0, ""},
                        {"wrong password", with_credentials(socks5, "user", "wrong"), "", false, ECONNABORTED,
                         proxy_error_auth_failed, ""},
                        {"no credentials", socks5, "", false, ECONNABORTED, proxy_error_auth_type_unknown, ""},
                    });
}

}  // namespace
