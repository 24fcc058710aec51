// The HTTP server on the wire layer over real sockets on 127.0.0.1: curl as
// the real client for pages, forms and uploads, raw sockets for malformed and
// hostile requests. The core is pumped on the test thread.
#include "core/common/base_n.h"
#include "core/common/compression.h"
#include "core/common/core_globals.h"
#include "core/common/string_utils.h"
#include "core/network/http_form.h"
#include "core/network/http_request_head.h"
#include "core/network/http_server_impl.h"
#include "core/network/interface_http_server.h"
#include "core/network/interface_wire_callback_templates.h"
#include "core/network/wire_group_pool.h"
#include "core/network/wire_protocol_table.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/wire_stack.h"
#include "tests/support/fake_clock.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace qv_test;
using Core_HTTPServer::http_server_request_t;
using Core_HTTPServer::http_server_response_t;

std::string base64(const std::string& text) {
    std::string out;
    Core_Common::base64_encode(out, text.data(), text.size());
    return out;
}

void set_body(http_server_response_t& response, const std::string& text) {
    Core_Common::buffer_assign_string(response.body, text);
}

// Takes every request (unless told otherwise), keeps a copy of each and lets
// the test fill the response.
class RecordingHttpHandler : public Core_HTTPServer::InterfaceHTTPServerHandler {
public:
    std::function<bool(http_server_request_t&, http_server_response_t&)> respond =
        [](http_server_request_t&, http_server_response_t& r) {
            set_body(r, "hello");
            return true;
        };
    std::vector<http_server_request_t> requests;

    // Whether its pages take request bodies.
    bool takes_bodies = true;

    bool on_http_request(http_server_request_t& request, http_server_response_t& response) override {
        requests.push_back(request);
        return respond(request, response);
    }
    bool takes_request_body(const http_server_request_t&) override { return takes_bodies; }
};

// A body produced in pieces of the given texts; `fail_at` makes that call
// fail.
class PieceSource : public Core_HTTPServer::InterfaceHTTPBodySource {
public:
    PieceSource(std::vector<std::string> pieces, int fail_at = -1) : pieces_(std::move(pieces)), fail_at_(fail_at) {
        for (const std::string& p : pieces_) total_length += p.size();
    }
    bool read_next(const http_server_request_t&, const http_server_response_t&,
                   Core_Common::vector_buffer& out) override {
        if (call_ == fail_at_ || call_ >= static_cast<int>(pieces_.size())) return false;
        Core_Common::buffer_assign_string(out, pieces_[call_++]);
        return true;
    }

private:
    std::vector<std::string> pieces_;
    int fail_at_;
    int call_ = 0;
};

class HTTPServer : public ::testing::Test {
protected:
    // With a fake clock, installed before the core's timers exist.
    explicit HTTPServer(bool fake_clock = false)
        : clock(fake_clock ? std::optional<FakeClock>(std::in_place) : std::optional<FakeClock>()) {
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_http_server, &adaptor_);
        Core_HTTPServer::InterfaceHTTPServer::set_instance(&module_);
        Core_HTTPServer::add_handler(&handler);
        Core_Common::core_globals.http_request_bodies_allowed = true;
        port = unused_port();
        EXPECT_TRUE(Core_Socket::open_tcp_listeners({port}));
    }
    ~HTTPServer() override {
        stack.shutdown();
        Core_HTTPServer::InterfaceHTTPServer::set_instance(nullptr);
        Core_Common::core_globals.http_request_bodies_allowed = false;
    }

    command_result_t run_pumping(const std::string& command) { return stack.run_pumping(command); }
    // curl's response head and body ("-i"), the body decoded where asked.
    command_result_t curl(const std::string& arguments, const std::string& path = "/page?x=1") {
        return run_pumping("curl -s -S -i --max-time 20 " + arguments + " " +
                           shell_quote("http://127.0.0.1:" + std::to_string(port) + path) + " 2>&1");
    }
    // Sends the bytes and reads until the server closes (or the time-out).
    std::string exchange(const std::string& bytes, std::size_t limit = SIZE_MAX) {
        fd_guard remote(connect_to(port));
        EXPECT_GE(remote.fd, 0);
        std::string out;
        std::atomic<bool> done{false};
        std::thread client([&] {
            send_all(remote.fd, bytes);
            out = read_all(remote.fd, limit);
            done = true;
        });
        stack.pump_until([&] { return done.load(); }, 20s);
        client.join();
        return out;
    }

    std::optional<FakeClock> clock;
    WireStack stack;
    Core_Wire::InterfaceWireCallbackServerTemplate<Core_HTTPServer::InterfaceHTTPServer> adaptor_;
    Core_HTTPServer::InterfaceHTTPServer module_;
    RecordingHttpHandler handler;
    std::uint16_t port = 0;
};

const char* const plain_page =
    "HTTP/1.0 200 OK\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: close\r\n"
    "Content-Length: 5\r\n"
    "Content-Type: text/html\r\n"
    "Expires: -1\r\n"
    "Pragma: no-cache\r\n"
    "\r\n"
    "hello";

TEST_F(HTTPServer, CurlGetsAPageWithItsQueryLoginAndCookies) {
    const command_result_t r = curl("-u alice:s3cret -b 'sid=42; theme=dark' -A probe", "/page?x=1&name=%E4%BD%A0");
    EXPECT_EQ(r.output, plain_page);
    ASSERT_EQ(handler.requests.size(), 1u);
    const http_server_request_t& q = handler.requests[0];
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.version, "1.1");
    EXPECT_EQ(q.url, "http://127.0.0.1:" + std::to_string(port) + "/page?x=1&name=%E4%BD%A0");
    EXPECT_EQ(q.url_value.path, "/page");
    EXPECT_EQ(q.query.at("x"), "1");
    EXPECT_EQ(q.query_w.at(L"name"), L"\u4f60");
    EXPECT_EQ(q.user, "alice");
    EXPECT_EQ(q.password, "s3cret");
    EXPECT_EQ(q.cookies.at("theme"), "dark");
    EXPECT_EQ(q.user_agent, "probe");
    EXPECT_EQ(q.headers.at("user-agent"), "probe");
    EXPECT_EQ(q.peer_ip, htonl(INADDR_LOOPBACK));
    EXPECT_NE(q.peer_port, 0);
    EXPECT_EQ(q.local_port, port);
    EXPECT_FALSE(q.client_auth);
}

TEST_F(HTTPServer, ABodyIsCompressedOnlyForClientsThatAcceptGzip) {
    const std::string text(5000, 'z');
    handler.respond = [&](http_server_request_t&, http_server_response_t& r) {
        set_body(r, text);
        return true;
    };
    const command_result_t compressed = curl("--compressed");
    EXPECT_NE(compressed.output.find("Content-Encoding: gzip\r\n"), std::string::npos) << compressed.output;
    EXPECT_EQ(compressed.output.substr(compressed.output.find("\r\n\r\n") + 4), text);
    // The announced length is the compressed one: curl read exactly that.
    EXPECT_EQ(compressed.output.find("Content-Length: 5000"), std::string::npos);

    const command_result_t plain = curl("");
    EXPECT_EQ(plain.output.find("Content-Encoding"), std::string::npos);
    EXPECT_NE(plain.output.find("Content-Length: 5000\r\n"), std::string::npos);
    EXPECT_EQ(plain.output.substr(plain.output.find("\r\n\r\n") + 4), text);
}

TEST_F(HTTPServer, CurlPostsAUrlEncodedFormAndAMultipartUpload) {
    TempDir dir;
    std::string file_bytes = "d8:announce\r\n--not-a-boundary\r\n";
    file_bytes += std::string("\0\x01\xff\r\n", 5) + std::string(3000, 'b');
    write_bytes(dir.file("x.torrent"), file_bytes);

    EXPECT_EQ(curl("-d 'a=1&b=%E4%BD%A0&c=x+y'").output.substr(0, 15), "HTTP/1.0 200 OK");
    ASSERT_EQ(handler.requests.size(), 1u);
    EXPECT_EQ(handler.requests[0].method, "POST");
    EXPECT_EQ(handler.requests[0].body, "a=1&b=%E4%BD%A0&c=x+y");
    EXPECT_EQ(handler.requests[0].form.at("c"), "x y");
    EXPECT_EQ(handler.requests[0].form_w.at(L"b"), L"\u4f60");

    const command_result_t r = curl("-F field=value -F 'file=@" + dir.file("x.torrent") + "'");
    EXPECT_EQ(r.output.substr(0, 15), "HTTP/1.0 200 OK");
    ASSERT_EQ(handler.requests.size(), 2u);
    const http_server_request_t& q = handler.requests[1];
    EXPECT_TRUE(q.form.empty());  // multipart bodies are left to the handler
    Core_HTTPClient::http_form_t form;
    Core_HTTPClient::parse_post_form_data(form, q.content_type, q.body);
    EXPECT_EQ(form.fields.at("field"), "value");
    EXPECT_EQ(form.file_field_name, "file");
    EXPECT_EQ(form.file_name, "x.torrent");
    EXPECT_EQ(form.file_data, file_bytes);
}

// Requests the server refuses by closing the link without a word, next to
// near relatives it answers.
TEST_F(HTTPServer, MalformedAndRefusedRequestsCloseTheLinkUnanswered) {
    struct row {
        const char* name;
        std::string bytes;
        bool answered;
    };
    const std::string big_post = "POST / HTTP/1.0\r\nContent-Length: 1048577\r\n\r\n";
    const row rows[] = {
        {"LF LF ends a head", "GET / HTTP/1.0\n\n", true},
        {"CR CR ends a head", "GET / HTTP/1.0\r\r", true},
        {"doubled blanks", "GET  /   HTTP/1.1\r\n\r\n", true},
        {"another method beginning GET", "GETX / HTTP/1.0\r\n\r\n", false},
        {"version 2.0", "GET / HTTP/2.0\r\n\r\n", false},
        {"two pieces", "GET /\r\n\r\n", false},
        {"four pieces", "GET / HTTP/1.0 x\r\n\r\n", false},
        {"short version", "GET / HTTP/1.\r\n\r\n", false},
        {"POST without length", "POST / HTTP/1.0\r\n\r\n", false},
        {"POST above 1 MiB", big_post, false},
        {"negative length", "POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", false},
        {"host with a path", "GET /panel/ HTTP/1.1\r\nHost: a.b/elsewhere?\r\n\r\n", false},
        {"host with a login", "GET / HTTP/1.1\r\nHost: user@a.b\r\n\r\n", false},
        {"a bare method", "GET\r\n\r\n", false},
    };
    for (const row& r : rows) {
        const std::string out = exchange(r.bytes);
        EXPECT_EQ(out.rfind("HTTP/1.0 200 OK\r\n", 0) == 0, r.answered) << r.name << ": " << out;
        if (!r.answered) {
            EXPECT_EQ(out, "") << r.name;
        }
    }

    // Nobody takes the request.
    handler.respond = [](http_server_request_t&, http_server_response_t&) { return false; };
    EXPECT_EQ(exchange("GET / HTTP/1.0\r\n\r\n"), "");
    // Bodies are switched off.
    handler.respond = [](http_server_request_t&, http_server_response_t& r) {
        set_body(r, "ok");
        return true;
    };
    Core_Common::core_globals.http_request_bodies_allowed = false;
    EXPECT_EQ(exchange("POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nab"), "");
}

TEST_F(HTTPServer, HeadsAreBoundedByEightKibibytes) {
    // 8192 bytes without an end wait for more; one more byte closes.
    fd_guard remote(connect_to(port));
    const std::string open_head = "GET / HTTP/1.0\r\nX: " + std::string(8192 - 19, 'a');
    ASSERT_EQ(open_head.size(), 8192u);
    ASSERT_TRUE(send_all(remote.fd, open_head));
    stack.pump_for(200ms);
    pollfd p{remote.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "closed while within the limit";
    std::string out;
    std::atomic<bool> done{false};
    std::thread client([&] {
        send_all(remote.fd, "a");
        out = read_all(remote.fd);
        done = true;
    });
    stack.pump_until([&] { return done.load(); });
    client.join();
    EXPECT_EQ(out, "");

    // A whole head that arrives at once but ends beyond the limit is refused
    // as well; one that ends exactly at it is read.
    const std::string tail = "\r\n\r\n";
    EXPECT_EQ(exchange("GET / HTTP/1.0\r\nX: " + std::string(8192, 'a') + tail), "");
    const std::string fits = "GET / HTTP/1.0\r\nX: " + std::string(8192 - 19 - 4, 'a') + tail;
    ASSERT_EQ(fits.size(), 8192u);
    EXPECT_EQ(exchange(fits).rfind("HTTP/1.0 200 OK", 0), 0u);
    EXPECT_EQ(handler.requests.size(), 1u);
}

// A POST whose body no handler takes is closed after its head: its bytes
// are never read, however much it announces.
TEST_F(HTTPServer, ABodyIsReadOnlyWhenAHandlerTakesIt) {
    handler.takes_bodies = false;
    EXPECT_EQ(exchange("POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nab"), "");
    EXPECT_EQ(exchange("POST / HTTP/1.0\r\nContent-Length: 1048576\r\n\r\n" + std::string(1000, 'q')), "");
    EXPECT_TRUE(handler.requests.empty());
    EXPECT_EQ(Core_HTTPServer::HTTPServerImpl::request_bytes_held(), 0u);
    // A GET needs no body and is answered as before.
    EXPECT_EQ(exchange("GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK", 0), 0u);
    handler.takes_bodies = true;
    EXPECT_EQ(exchange("POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nab").rfind("HTTP/1.0 200 OK", 0), 0u);
    ASSERT_EQ(handler.requests.size(), 2u);
    EXPECT_EQ(handler.requests[1].body, "ab");
}

// Connections that each hold most of a mebibyte of an unfinished body: the
// ninth would take all of them past eight mebibytes and is closed; the
// others keep theirs and are answered once their bodies are whole.
TEST_F(HTTPServer, AllRequestsTogetherHoldAtMostEightMebibytes) {
    const std::string head = "POST / HTTP/1.0\r\nContent-Length: 1048576\r\n\r\n";
    const std::string most(1048576 - 1, 'q');
    std::deque<fd_guard> clients;
    for (int i = 0; i < 9; ++i) {
        clients.emplace_back(connect_to(port));
        ASSERT_TRUE(send_all(clients.back().fd, head + most));
        // One at a time, so the one closed is the last.
        const std::size_t expected = std::min<std::size_t>(i + 1, 8) * most.size();
        stack.pump_until([&] { return Core_HTTPServer::HTTPServerImpl::request_bytes_held() >= expected; }, 10s);
        stack.pump_for(50ms);
    }
    EXPECT_EQ(Core_HTTPServer::HTTPServerImpl::request_bytes_held(), 8 * most.size());
    std::string ninth;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        ninth = read_all(clients[8].fd);
        done = true;
    });
    stack.pump_until([&] { return done.load(); }, 20s);
    reader.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(ninth, "");
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(send_all(clients[i].fd, "q"));
    stack.pump_until([&] { return handler.requests.size() == 8; }, 20s);
    EXPECT_EQ(handler.requests.size(), 8u);
    stack.pump_until([] { return Core_HTTPServer::HTTPServerImpl::request_bytes_held() == 0; }, 10s);
    EXPECT_EQ(Core_HTTPServer::HTTPServerImpl::request_bytes_held(), 0u);
}

TEST_F(HTTPServer, TheRequestRecordReadsHostLoginRangeConnectionAndClientAuth) {
    const std::string token = Core_HTTPClient::client_auth_token("/a?b=c");
    struct row {
        const char* name;
        std::string head;  // after the request line
        std::function<void(const http_server_request_t&)> check;
    };
    const std::string listen = std::to_string(port);
    const row rows[] = {
        {"no host", "",
         [&](const http_server_request_t& q) { EXPECT_EQ(q.url, "http://127.0.0.1:" + listen + "/a?b=c"); }},
        {"host without port", "Host: example.org\r\n",
         [&](const http_server_request_t& q) {
             EXPECT_EQ(q.url, "http://example.org:" + listen + "/a?b=c");
             EXPECT_EQ(q.url_value.host, "example.org");
         }},
        {"host with port", "HOST: example.org:81\r\n",
         [](const http_server_request_t& q) { EXPECT_EQ(q.url, "http://example.org:81/a?b=c"); }},
        {"capital scheme, empty password", "Authorization: BASIC " + base64("bob:") + "\r\n",
         [](const http_server_request_t& q) {
             EXPECT_EQ(q.user, "bob");
             EXPECT_EQ(q.password, "");
         }},
        {"colon in the password", "Authorization: Basic " + base64("bob:p:w") + "\r\n",
         [](const http_server_request_t& q) { EXPECT_TRUE(q.user.empty() && q.password.empty()); }},
        {"range and keep-alive", "Range: bytes=10-99\r\nConnection: Keep-Alive\r\n",
         [](const http_server_request_t& q) {
             EXPECT_TRUE(q.has_range && q.range_first == 10 && q.range_last == 99);
             EXPECT_TRUE(q.keep_alive);
         }},
        {"signed range", "Range: bytes=-5-9\r\n",
         [](const http_server_request_t& q) { EXPECT_FALSE(q.has_range); }},
        {"repeated header, trimmed", "X-A: 1\r\nx-a: \t 2 \t\r\nno colon line\r\n",
         [](const http_server_request_t& q) {
             EXPECT_EQ(q.headers.at("x-a"), "2");
             EXPECT_EQ(q.headers.size(), 1u);
         }},
        {"client-auth cookie", "Cookie: a=1; " + token.substr(0, 4) + "=" + token.substr(4) + "\r\n",
         [](const http_server_request_t& q) { EXPECT_TRUE(q.client_auth); }},
        {"client-auth header", "Client-Auth: " + token + "\r\n",
         [](const http_server_request_t& q) { EXPECT_TRUE(q.client_auth); }},
        {"wrong client-auth", "Client-Auth: " + std::string(40, '0') + "\r\n",
         [](const http_server_request_t& q) { EXPECT_FALSE(q.client_auth); }},
    };
    for (const row& r : rows) {
        handler.requests.clear();
        exchange("GET /a?b=c HTTP/1.0\r\n" + r.head + "\r\n");
        ASSERT_EQ(handler.requests.size(), 1u) << r.name;
        SCOPED_TRACE(r.name);
        r.check(handler.requests[0]);
    }
}

TEST_F(HTTPServer, PostBodiesUpToOneMebibyteAreRead) {
    const std::string mib(1048576, 'q');
    EXPECT_EQ(exchange("POST / HTTP/1.0\r\nContent-Length: 1048576\r\n\r\n" + mib).rfind("HTTP/1.0 200", 0), 0u);
    ASSERT_EQ(handler.requests.size(), 1u);
    EXPECT_EQ(handler.requests[0].body, mib);
    // A length that is no number counts as 0: the handler sees no body.
    exchange("POST / HTTP/1.0\r\nContent-Length: many\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n");
    ASSERT_EQ(handler.requests.size(), 2u);
    EXPECT_EQ(handler.requests[1].body, "");
}

// Which responses keep the connection, seen on one connection that sends two
// requests at once.
TEST_F(HTTPServer, OnlyAnHttp11GetAskingForKeepAliveStaysOpenWhenTheHandlerAllows) {
    int served = 0;
    handler.respond = [&](http_server_request_t& q, http_server_response_t& r) {
        set_body(r, "n" + std::to_string(++served) + (q.cookie.empty() ? "" : "+cookie"));
        r.close = false;
        return true;
    };
    const std::string second = "GET /2 HTTP/1.1\r\n\r\n";
    struct row {
        const char* name;
        std::string first;
        bool second_served;
    };
    const row rows[] = {
        {"1.1 keep-alive", "GET /1 HTTP/1.1\r\nConnection: keep-alive\r\nCookie: c=1\r\n\r\n", true},
        {"1.0 keep-alive", "GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        {"1.1 without keep-alive", "GET /1 HTTP/1.1\r\n\r\n", false},
        {"POST keep-alive", "POST /1 HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", false},
    };
    for (const row& r : rows) {
        served = 0;
        const std::string out = exchange(r.first + second);
        SCOPED_TRACE(r.name);
        const std::string first_head = out.substr(0, out.find("\r\n\r\n"));
        EXPECT_EQ(first_head.find("Connection: close") == std::string::npos, r.second_served);
        EXPECT_NE(out.find(r.second_served ? "n1+cookie" : "n1"), std::string::npos) << out;
        // The second request starts with fresh records (no cookie of the first).
        EXPECT_EQ(out.find("\r\n\r\nn2") != std::string::npos, r.second_served) << out;
        EXPECT_EQ(out.find("n2+cookie"), std::string::npos);
    }

    // A malformed request behind a kept-alive one ends the connection, but
    // only after the answer already written has gone out.
    served = 0;
    const std::string answered_then_refused =
        exchange("GET /1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\nGET / HTTP/2.0\r\n\r\n");
    EXPECT_EQ(answered_then_refused.substr(answered_then_refused.size() - 4), "\r\nn1");
    EXPECT_EQ(served, 1);

    // With the handler keeping the default, a keep-alive request still closes.
    handler.respond = [](http_server_request_t&, http_server_response_t& r) {
        set_body(r, "x");
        return true;
    };
    EXPECT_NE(exchange("GET /1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n").find("Connection: close"),
              std::string::npos);
}

TEST_F(HTTPServer, AStreamedBodyIsSentPieceByPieceBeforeTheNextRequest) {
    bool fail = false;
    handler.respond = [&](http_server_request_t& q, http_server_response_t& r) {
        if (q.url_value.path == "/stream") {
            r.body_source = std::make_unique<PieceSource>(
                std::vector<std::string>{std::string(70000, 'a'), std::string(70000, 'b'), "end"}, fail ? 1 : -1);
        } else {
            set_body(r, "after");
        }
        r.close = false;
        return true;
    };
    const std::string requests = "GET /stream HTTP/1.1\r\nConnection: keep-alive\r\nAccept-Encoding: gzip\r\n\r\n"
                                 "GET /next HTTP/1.1\r\n\r\n";
    const std::string out = exchange(requests);
    const std::string body = std::string(70000, 'a') + std::string(70000, 'b') + "end";
    const std::size_t head_end = out.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = out.substr(0, head_end);
    EXPECT_NE(head.find("Content-Length: 140003"), std::string::npos);
    EXPECT_EQ(head.find("Content-Encoding"), std::string::npos);  // never for a streamed body
    EXPECT_EQ(head.find("Connection"), std::string::npos);
    EXPECT_EQ(out.substr(head_end + 4, body.size()), body);
    EXPECT_EQ(out.substr(out.size() - 5), "after");
    EXPECT_EQ(handler.requests.size(), 2u);

    // A streamed body on a closing connection ends the connection once sent.
    handler.requests.clear();
    const std::string closing = exchange("GET /stream HTTP/1.0\r\n\r\n");
    EXPECT_EQ(closing.substr(closing.find("\r\n\r\n") + 4), body);

    // A source that fails after its first piece ends the connection there.
    fail = true;
    const std::string cut = exchange(requests);
    EXPECT_EQ(cut.substr(cut.find("\r\n\r\n") + 4), std::string(70000, 'a'));
}

// A handler that leaves the list (and brings in another) while it is asked
// must not make the server skip or reach past the handlers still listed.
TEST_F(HTTPServer, HandlersMayComeAndGoWhileARequestIsOffered) {
    RecordingHttpHandler late;
    RecordingHttpHandler second;
    second.respond = [](http_server_request_t&, http_server_response_t& r) {
        set_body(r, "second");
        return true;
    };
    Core_HTTPServer::add_handler(&second);
    handler.respond = [&](http_server_request_t&, http_server_response_t&) {
        Core_HTTPServer::remove_handler(&handler);
        Core_HTTPServer::add_handler(&late);
        return false;
    };
    const std::string out = exchange("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(out.substr(out.size() - 6), "second");
    EXPECT_EQ(second.requests.size(), 1u);
    EXPECT_TRUE(late.requests.empty());  // joined after this request was offered
}

TEST_F(HTTPServer, AConnectionJoinsTheBandwidthGroupItsResponseNames) {
    const std::uint32_t group = 77;
    Core_Wire::WireGroupPool::add_group(group);
    handler.respond = [&](http_server_request_t&, http_server_response_t& r) {
        set_body(r, std::string(3000, 'g'));
        r.wire_group = group;
        return true;
    };
    exchange("GET / HTTP/1.0\r\n\r\n");
    Core_Wire::wire_stat_t stat;
    Core_Wire::WireGroupPool::get_group_stat(group, stat);
    EXPECT_GE(stat.bytes_sent, 3000u);
}

class HTTPServerTimed : public HTTPServer {
protected:
    HTTPServerTimed() : HTTPServer(true) {}

    // Whether the server has closed the connection (answers not yet read
    // or not).
    static bool closed_by_server(int fd) {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    // Whether `count` answers ("hello" bodies) wait unread at the client.
    static bool answered(int fd, int count) {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0) return false;
        const std::string text(buffer, static_cast<std::size_t>(n));
        int found = 0;
        for (std::size_t at = text.find("hello"); at != std::string::npos; at = text.find("hello", at + 1)) ++found;
        return found >= count;
    }
};

// A request trickled a byte a second, each well within the sockets' idle
// time-out, is cut ten seconds after the server took it; one that is whole
// within the ten seconds is answered, and a kept connection gives the next
// request ten seconds again.
TEST_F(HTTPServerTimed, ARequestMustArriveWholeWithinTenSeconds) {
    fd_guard slow(connect_to(port));
    const std::string request = "GET / HTTP/1.0\r\nX: abcdefgh\r\n\r\n";
    for (std::size_t i = 0; i + 1 < request.size() && !closed_by_server(slow.fd); ++i) {
        ASSERT_TRUE(send_all(slow.fd, request.substr(i, 1)));
        stack.pump_for(20ms);
        clock->advance(1000);
        stack.pump_for(20ms);
    }
    ASSERT_TRUE(stack.pump_until([&] { return closed_by_server(slow.fd); }, 10s));
    EXPECT_TRUE(handler.requests.empty());

    handler.respond = [](http_server_request_t&, http_server_response_t& r) {
        set_body(r, "hello");
        r.close = false;
        return true;
    };
    fd_guard kept(connect_to(port));
    const std::string keep_alive = "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    ASSERT_TRUE(send_all(kept.fd, keep_alive.substr(0, 5)));
    stack.pump_for(20ms);
    clock->advance(9000);
    ASSERT_TRUE(send_all(kept.fd, keep_alive.substr(5)));
    // The answer, once it has gone out, starts the second request's time.
    ASSERT_TRUE(stack.pump_until([&] { return handler.requests.size() == 1 && answered(kept.fd, 1); }, 10s));
    stack.pump_for(20ms);
    clock->advance(9000);
    ASSERT_TRUE(send_all(kept.fd, keep_alive));
    ASSERT_TRUE(stack.pump_until([&] { return handler.requests.size() == 2 && answered(kept.fd, 2); }, 10s));
    stack.pump_for(20ms);
    EXPECT_FALSE(closed_by_server(kept.fd));
    // Nothing more within ten seconds: the kept connection is closed.
    clock->advance(10500);
    EXPECT_TRUE(stack.pump_until([&] { return closed_by_server(kept.fd); }, 10s));
}

// A large answer on a kept connection to a client that reads slowly is not
// cut: the next request's ten seconds start once its last byte has gone
// out, not when it was queued.
TEST_F(HTTPServerTimed, AKeptAnswersDeadlineStartsOnceItsLastByteHasGoneOut) {
    // Far more than the sockets' buffers take while the client reads
    // nothing (a receive window of about 128 KiB, a send buffer that grows
    // with it).
    const std::size_t size = 8 << 20;
    handler.respond = [&](http_server_request_t&, http_server_response_t& r) {
        set_body(r, std::string(size, 'p'));
        r.close = false;
        return true;
    };
    fd_guard slow(connect_to(port));
    ASSERT_TRUE(send_all(slow.fd, "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_TRUE(stack.pump_until([&] { return handler.requests.size() == 1; }, 10s));
    // Nothing read for almost twice the deadline: the answer is still on
    // its way, and the connection stays.
    for (int i = 0; i < 3; ++i) {
        stack.pump_for(50ms);
        clock->advance(6000);
    }
    stack.pump_for(50ms);
    EXPECT_FALSE(closed_by_server(slow.fd));

    // The client reads it all.
    std::string out;
    std::atomic<bool> read{false};
    std::thread client([&] {
        char buffer[65536];
        std::size_t head_end = std::string::npos;
        while (head_end == std::string::npos || out.size() < head_end + 4 + size) {
            const ssize_t n = ::recv(slow.fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
            if (head_end == std::string::npos) head_end = out.find("\r\n\r\n");
        }
        read = true;
    });
    stack.pump_until([&] { return read.load(); }, 120s);
    client.join();
    const std::size_t head_end = out.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(out.size() - head_end - 4, size) << "the answer was cut";

    // Sent: now the client's ten seconds run.
    stack.pump_for(100ms);
    clock->advance(9000);
    stack.pump_for(50ms);
    EXPECT_FALSE(closed_by_server(slow.fd));
    clock->advance(1500);
    EXPECT_TRUE(stack.pump_until([&] { return closed_by_server(slow.fd); }, 10s));
}

TEST(HTTPServerResponse, HeadsCarryTheirStatusLineAndSortedHeaders) {
    struct row {
        const char* name;
        std::function<void(http_server_response_t&)> fill;
        std::string head;
    };
    const row rows[] = {
        {"unknown status, no caching",
         [](http_server_response_t& r) {
             r.status = 999;
             r.gzip = false;
             r.cache_control.clear();
             r.content_type.clear();
         },
         "HTTP/1.0 999 Unknown\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"401 with the default realm, kept open",
         [](http_server_response_t& r) {
             r.status = 401;
             r.gzip = false;
             r.close = false;
             r.cache_control.clear();
             r.content_type.clear();
         },
         "HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\nWWW-Authenticate: Basic realm=\"Default Realm\"\r\n\r\n"},
        {"every optional header; extras replace and cannot split the head",
         [](http_server_response_t& r) {
             r.status = 206;
             r.content_range = true;
             r.range_first = 5;
             r.range_last = 9;
             r.range_total = 100;
             r.accept_ranges = true;
             r.location = "/x";
             r.set_cookie = "a=1";
             r.attachment_name = L"r\u00e9\"sum\u00e9.torrent";
             r.realm = "R";
             r.client_auth_required = true;
             r.extra_headers["Content-Type"] = "text/plain\r\nInjected: yes";
             Core_Common::buffer_assign_string(r.body, "12345");
         },
         "HTTP/1.0 206 Partial Content\r\n"
         "Accept-Ranges: bytes\r\n"
         "Cache-Control: no-cache\r\n"
         "Client-Auth: required\r\n"
         "Connection: close\r\n"
         "Content-Disposition: attachment; filename=\"r\xc3\xa9_sum\xc3\xa9.torrent\"\r\n"
         "Content-Encoding: gzip\r\n"
         "Content-Length: 5\r\n"
         "Content-Range: bytes 5-9/100\r\n"
         "Content-Type: text/plainInjected: yes\r\n"
         "Expires: -1\r\n"
         "Location: /x\r\n"
         "Pragma: no-cache\r\n"
         "Set-Cookie: a=1\r\n"
         "\r\n"},
    };
    for (const row& r : rows) {
        http_server_response_t response;
        r.fill(response);
        EXPECT_EQ(Core_HTTPServer::format_response_head(response), r.head) << r.name;
    }
    EXPECT_STREQ(Core_HTTPServer::reason_phrase(100), "Continue");
    EXPECT_STREQ(Core_HTTPServer::reason_phrase(417), "Expectation Failed");
    EXPECT_STREQ(Core_HTTPServer::reason_phrase(505), "HTTP Version Not Supported");
    EXPECT_STREQ(Core_HTTPServer::reason_phrase(418), "Unknown");
}

TEST(HTTPServerAccept, OnlyGetAndPostClaimALinkOnceFourBytesAreThere) {
    using Core_HTTPServer::InterfaceHTTPServer;
    const auto accepts = [](const std::string& d) {
        return InterfaceHTTPServer::accept_incoming(d.data(), static_cast<std::uint32_t>(d.size()), 0, 0, 0, 0);
    };
    EXPECT_FALSE(accepts("GET"));
    EXPECT_TRUE(accepts("GET "));
    EXPECT_TRUE(accepts("GETX"));
    EXPECT_TRUE(accepts("POST"));
    EXPECT_FALSE(accepts("POS"));
    EXPECT_FALSE(accepts("get /"));
    EXPECT_FALSE(accepts("PUT / HTTP/1.0"));
    EXPECT_FALSE(accepts("\x13" "BitTorrent protocol"));
}

}  // namespace
