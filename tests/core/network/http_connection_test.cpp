// The streaming HTTP client over real wire links to a scripted server on
// 127.0.0.1: request bytes on the wire, body framing (length, chunks, close)
// and its failures, keep-alive reuse, the callback order and the silent
// close.
#include "core/network/httpclient_category.h"
#include "core/network/interface_http_client.h"
#include "core/network/interface_wire.h"
#include "core/network/wire_counters.h"
#include "core/network/wire_group_pool.h"
#include "tests/core/network/http_client_stack.h"
#include "tests/core/network/scripted_http_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using namespace Core_HTTPClient;
using namespace qv_test;

// Records every callback; answers as the test says.
class RecordingClient : public InterfaceHTTPClient {
public:
    std::vector<std::string> events;
    std::string sent_head;
    bool accept_header = true;
    bool accept_data = true;
    std::string appended_to_request;

    void on_request(const http_request_t&, const http_request_head_t&, std::string& text) override {
        events.push_back("request");
        text.insert(text.size() - 2, appended_to_request);
        sent_head = text;
    }
    bool on_response_header(const http_response_t&, const http_response_head_t&, const std::string&) override {
        events.push_back("header");
        return accept_header;
    }
    bool on_response_data(http_body_t&) override {
        events.push_back("data");
        return accept_data;
    }
    void on_disconnected() override { events.push_back("disconnected"); }
    void on_finished() override { events.push_back("finished"); }

    bool ended() const {
        return !events.empty() && (events.back() == "finished" || events.back() == "disconnected");
    }
    int count(const std::string& kind) const {
        int n = 0;
        for (const std::string& e : events) n += e == kind;
        return n;
    }
};

http_request_t get(const std::string& url, bool keep_alive = false) {
    http_request_t request;
    request.url = url;
    request.keep_alive = keep_alive;
    return request;
}

class HttpConnectionTest : public ::testing::Test {
protected:
    HTTPClientStack stack;
};

TEST_F(HttpConnectionTest, RequestGoesOutAsBuiltWithThePostBodyBehindIt) {
    ScriptedHTTPServer server([](int fd, const std::string&) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        return false;
    });
    RecordingClient client;
    client.appended_to_request = "X-Owner: added\r\n";
    http_request_t request = get("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/a?b=1#frag");
    request.method = "POST";
    request.content_type = "text/plain";
    request.post_body = std::string(100000, 'p');
    request.group_1 = 7;
    request.group_2 = 9;
    Core_Wire::WireGroupPool::add_group(7);
    Core_Wire::WireGroupPool::add_group(9);
    ASSERT_TRUE(client.visit(request));
    ASSERT_TRUE(stack.pump_until([&] { return client.ended(); }));

    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], client.sent_head + request.post_body);
    EXPECT_EQ(requests[0].rfind("POST /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                                "Content-Length: 100000\r\n", 0),
              0u);
    EXPECT_NE(requests[0].find("X-Owner: added\r\n\r\n"), std::string::npos);
    EXPECT_EQ(client.events, (std::vector<std::string>{"request", "header", "data", "finished"}));
    const http_result_t result = client.get_result();
    EXPECT_FALSE(result.error);
    EXPECT_EQ(*result.body.data, "ok");
    EXPECT_EQ(result.remote_port, server.port());
    EXPECT_EQ(result.state, http_state_idle);
    // The link carried its bytes in both bandwidth groups.
    for (std::uint32_t group : {7u, 9u}) {
        Core_Wire::wire_stat_t stat;
        Core_Wire::WireGroupPool::get_group_stat(group, stat);
        EXPECT_GT(stat.bytes_sent, 100000u) << group;
        EXPECT_GT(stat.bytes_received, 0u) << group;
    }
}

// How each reply ends the request: the body the owner gets, whether it is
// complete, and the error code.
struct body_framing_case_t {
    const char* name;
    std::vector<std::string> segments;  // sent with pauses between them
    bool server_closes;                 // after the last segment
    std::string body;
    bool complete;
    int error;  // 0, or a code of the "httpclient" category
    std::uint64_t max_body = http_connection_t::default_max_body_size;
};

// Exactly 8192 bytes of head without its end.
const std::string big_head = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX: " + std::string(8192 - 39, 'a');

const std::vector<body_framing_case_t> framing_cases = {
    {"length ends the body, surplus not taken",
     {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789abcde"}, false, "0123456789", true, 0},
    {"length zero completes at the head", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false, "", true, 0},
    {"chunks in pieces",
     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5", "\r\nhel", "lo\r\n", "3;ext=1\r\nabc\r\n0\r", "\n\r\n"},
     false, "helloabc", true, 0},
    {"body ended by the close", {"HTTP/1.0 200 OK\r\n\r\nuntil", " close"}, true, "until close", true, 0},
    {"head of 8192 bytes waits for its end", {big_head, "\r\n\r\nx"}, false, "x", true, 0},
    {"head over 8192 bytes", {big_head, "a"}, false, "", false, httpclient_response_too_large},
    {"status line of 12 characters", {"HTTP/1.1 200\r\n\r\n"}, false, "", false, httpclient_response_invalid},
    {"version 2.0", {"HTTP/2.0 200 OK\r\n\r\n"}, false, "", false, httpclient_response_invalid},
    {"chunk size not hexadecimal", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\nabc\r\n0\r\n\r\n"},
     false, "", false, httpclient_chunked_data_error},
    {"chunk size over 32 bits", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\nab"}, false, "",
     false, httpclient_chunked_data_error},
    {"chunk-size line that never ends",
     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1" + std::string(5000, '0')}, false, "", false,
     httpclient_chunked_data_error},
    {"length cut short by the close", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "only this"}, true,
     "only this", false, httpclient_response_invalid},
    {"chunks cut short by the close", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"}, true,
     "hello", false, httpclient_response_invalid},
    {"closed before any response", {}, true, "", false, httpclient_response_invalid},
    {"body over the limit",
     {"HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n" + std::string(1500000, 'b')}, false, "", false,
     httpclient_response_too_large, 1000000},
    {"one huge chunk streams until the limit",
     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\n" + std::string(900000, 'c'),
      std::string(900000, 'c')},
     false, "", false, httpclient_response_too_large, 1500000},
};

TEST_F(HttpConnectionTest, BodyFraming) {
    for (const body_framing_case_t& c : framing_cases) {
        SCOPED_TRACE(c.name);
        ScriptedHTTPServer server([&](int fd, const std::string&) {
            ScriptedHTTPServer::send_segments(fd, c.segments);
            if (c.server_closes) return false;
            // Kept open: the client must end the request by itself.
            char byte;
            ::recv(fd, &byte, 1, 0);
            return false;
        });
        RecordingClient client;
        client.connection().set_max_body_size(c.max_body);
        ASSERT_TRUE(client.visit(get(server.url("/"))));
        ASSERT_TRUE(stack.pump_until([&] { return client.ended(); }));
        const http_result_t result = client.get_result();
        EXPECT_EQ(client.events.back(), "finished");
        EXPECT_EQ(result.error.value(), c.error) << result.error.message();
        if (c.error != 0) {
            EXPECT_STREQ(result.error.category().name(), "httpclient");
        }
        EXPECT_EQ(result.body.complete, c.complete);
        if (c.error == httpclient_response_too_large && c.max_body != http_connection_t::default_max_body_size) {
            ASSERT_TRUE(result.body.data);
            EXPECT_GT(result.body.data->size(), c.max_body);
            EXPECT_LE(result.body.data->size(), c.max_body + 1000000);
        } else if (!c.body.empty() || c.complete) {
            ASSERT_TRUE(result.body.data);
            EXPECT_EQ(*result.body.data, c.body);
            EXPECT_EQ(result.body.received, c.body.size());
        }
        if (c.complete) {
            EXPECT_TRUE(result.response.length_known || c.server_closes);
            if (result.response.length_known) {
                EXPECT_EQ(result.response.content_length, c.body.size());
            }
        }
    }
}

// A HEAD request and the statuses without a body end at the head, whatever
// length the head announces; the link stays open on the server's side.
TEST_F(HttpConnectionTest, ResponsesWithoutBody) {
    ScriptedHTTPServer server([](int fd, const std::string& request) {
        if (request.rfind("HEAD ", 0) == 0)
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        else
            send_all(fd, "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n");
        char byte;
        ::recv(fd, &byte, 1, 0);
        return false;
    });
    for (const char* method : {"HEAD", "GET"}) {
        SCOPED_TRACE(method);
        RecordingClient client;
        http_request_t request = get(server.url("/"));
        request.method = method;
        ASSERT_TRUE(client.visit(request));
        ASSERT_TRUE(stack.pump_until([&] { return client.ended(); }));
        const http_result_t result = client.get_result();
        EXPECT_EQ(client.events, (std::vector<std::string>{"request", "header", "data", "finished"}));
        EXPECT_FALSE(result.error) << result.error.message();
        EXPECT_TRUE(result.body.complete);
        ASSERT_TRUE(result.body.data);
        EXPECT_TRUE(result.body.data->empty());
        EXPECT_EQ(result.response.content_length, std::string(method) == "HEAD" ? 1000u : 50u);
    }
}

TEST_F(HttpConnectionTest, KeptAliveLinkTakesTheNextRequestOnlyOnceTheResponseIsWhole) {
    ScriptedHTTPServer server([](int fd, const std::string& request) {
        if (request.rfind("GET /slow", 0) == 0) {
            // Half a body, then the rest much later.
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            send_all(fd, "cd");
            return true;
        }
        if (request.rfind("GET /first", 0) == 0) {
            // Trailer lines after the last chunk belong to this response.
            send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
                         "X-Sum: 1\r\nX-More: 2\r\n\r\n");
            return true;
        }
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
        return true;
    });
    RecordingClient client;
    ASSERT_TRUE(client.visit(get(server.url("/first"), true)));
    ASSERT_TRUE(stack.pump_until([&] { return client.count("data") == 1; }));
    EXPECT_EQ(client.connection().state(), http_state_header);
    EXPECT_TRUE(client.get_result().body.complete);
    EXPECT_EQ(*client.get_result().body.data, "abc");
    // The open link's statistics come with the result.
    EXPECT_GT(client.get_result().stat.bytes_received, 0u);
    EXPECT_GT(client.get_result().stat.bytes_sent, 0u);

    ASSERT_TRUE(client.visit(get(server.url("/second"), true)));
    ASSERT_TRUE(stack.pump_until([&] { return client.count("data") == 2; }));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(*client.get_result().body.data, "one");
    // Nothing closed: a kept link finishes nothing.
    EXPECT_EQ(client.count("finished"), 0);

    // A different port is another link.
    ScriptedHTTPServer other([](int fd, const std::string&) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo");
        return true;
    });
    ASSERT_TRUE(client.visit(get(other.url("/"), true)));
    ASSERT_TRUE(stack.pump_until([&] { return client.count("data") == 3; }));
    EXPECT_EQ(other.connections(), 1);
    EXPECT_EQ(client.count("finished"), 0);  // the old link closed silently

    // In the middle of a body the link is not reused.
    ASSERT_TRUE(client.visit(get(server.url("/slow"), true)));
    ASSERT_TRUE(stack.pump_until([&] { return client.get_result().body.received == 2; }));
    ASSERT_TRUE(client.visit(get(server.url("/after"), true)));
    ASSERT_TRUE(stack.pump_until([&] { return client.get_result().body.complete; }));
    EXPECT_EQ(*client.get_result().body.data, "one");
    // The first link ended when the client moved to the other server; the
    // slow body's link was given up for a new one.
    EXPECT_EQ(server.connections(), 3);
}

TEST_F(HttpConnectionTest, OwnerDecliningTheHeadOrTheBody) {
    ScriptedHTTPServer server([](int fd, const std::string&) {
        send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!");
        char byte;
        ::recv(fd, &byte, 1, 0);
        return false;
    });
    RecordingClient declining;
    declining.accept_header = false;
    ASSERT_TRUE(declining.visit(get(server.url("/"))));
    ASSERT_TRUE(stack.pump_until([&] { return declining.ended(); }));
    EXPECT_EQ(declining.events, (std::vector<std::string>{"request", "header", "finished"}));
    EXPECT_EQ(declining.get_result().error, make_httpclient_error(httpclient_unsuitable_status));
    EXPECT_EQ(declining.get_result().error.message(), "HTTP unsuitable status code");
    EXPECT_EQ(declining.get_result().response.status, 404);

    // Declining the data closes the link; that is no failure of the server.
    RecordingClient stopping;
    stopping.accept_data = false;
    ASSERT_TRUE(stopping.visit(get(server.url("/"), true)));
    ASSERT_TRUE(stack.pump_until([&] { return stopping.ended(); }));
    EXPECT_EQ(stopping.events, (std::vector<std::string>{"request", "header", "data", "finished"}));
    EXPECT_FALSE(stopping.get_result().error);
}

TEST_F(HttpConnectionTest, RefusedStartsAndFailedConnects) {
    RecordingClient client;
    EXPECT_FALSE(client.visit(get("ftp://127.0.0.1/file")));
    EXPECT_FALSE(client.visit(get("nonsense")));
    EXPECT_FALSE(client.visit(get("http:///no-host")));
    // Nothing a caller passes may add lines of its own to the request.
    EXPECT_FALSE(client.visit(get("http://127.0.0.1/a\r\nX-Injected: 1")));
    EXPECT_FALSE(client.visit(get("http://127.0.0.1/a?q=\n")));
    EXPECT_FALSE(client.visit(get(std::string("http://127.0.0.1/a\0b", 20))));
    http_request_t agent = get("http://127.0.0.1/");
    agent.user_agent = "x\r\nX-Injected: 1";
    EXPECT_FALSE(client.visit(agent));
    http_request_t cookie = get("http://127.0.0.1/");
    cookie.cookie = "a=b\rc";
    EXPECT_FALSE(client.visit(cookie));

    // A closed port: the connect fails and is reported as a disconnect.
    const std::uint16_t port = unused_port();
    ASSERT_TRUE(client.visit(get("http://127.0.0.1:" + std::to_string(port) + "/")));
    ASSERT_TRUE(stack.pump_until([&] { return client.ended(); }));
    EXPECT_EQ(client.events, (std::vector<std::string>{"disconnected"}));
    EXPECT_EQ(client.get_result().error.value(), ECONNREFUSED);
    EXPECT_EQ(client.get_result().response.status, 0);

    // A link still waiting for its connect when the wire layer stops is
    // reported as cancelled, never as a request that ended well.
    Core_Wire::wire_connection_limit_t limits;
    limits.connect_gate_ms = 60000;
    Core_Wire::set_connection_limits(limits);
    RecordingClient first, waiting;
    ASSERT_TRUE(first.visit(get("http://127.0.0.1:" + std::to_string(port) + "/")));
    ASSERT_TRUE(waiting.visit(get("http://127.0.0.1:" + std::to_string(port) + "/")));
    stack.pump_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(waiting.events.empty());

    // With the wire layer stopped nothing starts.
    Core_Wire::InterfaceWire::instance()->do_prepare_stop();
    Core_Wire::InterfaceWire::instance()->do_stop();
    client.events.clear();
    EXPECT_FALSE(client.visit(get("http://127.0.0.1:" + std::to_string(port) + "/")));
    stack.pump_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(client.events.empty());
    EXPECT_EQ(waiting.events, (std::vector<std::string>{"disconnected"}));
    EXPECT_EQ(waiting.get_result().error.value(), ECANCELED);
    Core_Wire::set_connection_limits(Core_Wire::wire_connection_limit_t());
}

TEST_F(HttpConnectionTest, CloseIsSilent) {
    ScriptedHTTPServer server([](int fd, const std::string&) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send_all(fd, "56789");
        return false;
    });
    RecordingClient client;
    ASSERT_TRUE(client.visit(get(server.url("/"))));
    ASSERT_TRUE(stack.pump_until([&] { return client.count("data") == 1; }));
    client.close();
    const http_result_t reset = client.get_result();
    EXPECT_EQ(reset.state, http_state_idle);
    EXPECT_TRUE(reset.request.url.empty());
    EXPECT_FALSE(reset.body.data);
    stack.pump_for(std::chrono::milliseconds(400));
    EXPECT_EQ(client.events, (std::vector<std::string>{"request", "header", "data"}));
}

}  // namespace

namespace {

// Bytes of a response read without a link, arriving a few at a time into a
// buffer that keeps what the connection did not take (as the wire layer's
// does): the same framing as on a link, and what the server sends after the
// whole answer, which nobody asked for, ends the link.
TEST(HttpConnectionWithoutLink, CapturedChunkedResponseReadsAsOnALink) {
    const std::string response =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: 1\r\n\r\n";
    const std::string unasked = "HTTP/1.1 200 OK\r\n";
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, response.size() + unasked.size()}) {
        SCOPED_TRACE(step);
        RecordingClient client;
        client.connection().expect_response(get("http://127.0.0.1:1/file", true));
        const std::string bytes = response + unasked;
        std::string buffer;
        bool closed = false;
        for (std::size_t at = 0; at < bytes.size() && !closed; at += step) {
            buffer += bytes.substr(at, step);
            // Offered again while it takes something, as the wire layer does.
            for (std::int32_t used = 1; used > 0 && !buffer.empty();) {
                used = client.connection().receive_plain(buffer.data(), buffer.size());
                if (used < 0) {
                    closed = true;
                } else {
                    buffer.erase(0, static_cast<std::size_t>(used));
                }
            }
        }
        const http_result_t result = client.get_result();
        EXPECT_TRUE(result.body.complete);
        ASSERT_TRUE(result.body.data);
        EXPECT_EQ(*result.body.data, "hello, world");
        EXPECT_EQ(result.response.content_length, 12u);
        EXPECT_TRUE(closed);
        EXPECT_EQ(client.count("header"), 1);
    }
}

// A body cut short by the close is an invalid response; one without length
// ends with the close.
TEST(HttpConnectionWithoutLink, CloseEndsABodyWithoutLengthAndFailsAShortOne) {
    struct row_t {
        std::string response;
        bool failed;
    };
    for (const row_t& row : {row_t{"HTTP/1.0 200 OK\r\n\r\nuntil the end", false},
                             row_t{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", true}}) {
        RecordingClient client;
        client.connection().expect_response(get("http://127.0.0.1:1/file"));
        ASSERT_GE(client.connection().receive_plain(row.response.data(), row.response.size()), 0);
        client.connection().on_wire_close(nullptr, {});
        EXPECT_EQ(static_cast<bool>(client.get_result().error), row.failed) << row.response;
        EXPECT_EQ(client.events.back(), "finished");
    }
}

}  // namespace
