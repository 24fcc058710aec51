// The one-shot fetch against real servers on 127.0.0.1: Debian's Python
// http.server (plain and behind TLS with a throw-away certificate) for
// files, and a scripted server for redirects, client authentication, gzip
// bodies and replies cut short.
#include "core/network/interface_http_client_simple.h"

#include "core/common/byte_values.h"
#include "core/common/compression.h"
#include "core/common/digest.h"
#include "core/network/httpclient_category.h"
#include "core/network/interface_http_client.h"
#include "platform/process_spawn.h"
#include "tests/core/network/http_client_stack.h"
#include "tests/core/network/own_hosts_file.h"
#include "tests/core/network/scripted_http_server.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_program.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Core_HTTPClient;
using namespace qv_test;

class Fetch : public InterfaceHTTPClientSimple {
public:
    std::vector<http_result_t> results;
    std::vector<std::string> redirects;

    void httpclient_visit_finished(http_result_t result) override { results.push_back(std::move(result)); }
    void httpclient_redirect(const http_request_t& request) override { redirects.push_back(request.url); }
};

// A Python program serving on a port of 127.0.0.1 (its first argument),
// ended by its process id.
class PythonServer {
public:
    PythonServer(const char* script, const std::vector<std::string>& args) : port_(unused_port()) {
        std::vector<std::string> argv = {"/usr/bin/python3", "-c", script, std::to_string(port_)};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = qv_test::spawn_test_program(argv);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            fd_guard probe(connect_to(port_));
            if (probe.fd >= 0) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~PythonServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int code = 0;
        platform::wait_process(pid_, 5000, code);
    }
    PythonServer(const PythonServer&) = delete;
    PythonServer& operator=(const PythonServer&) = delete;

    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Python's http.server serving a folder, behind TLS when given a
// certificate and key.
const char* const file_server_script =
    "import functools, http.server, ssl, sys\n"
    "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
    "    def log_message(self, *args): pass\n"
    "handler = functools.partial(Quiet, directory=sys.argv[2])\n"
    "server = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), handler)\n"
    "if len(sys.argv) > 3:\n"
    "    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
    "    context.load_cert_chain(sys.argv[3], sys.argv[4])\n"
    "    server.socket = context.wrap_socket(server.socket, server_side=True)\n"
    "server.serve_forever()\n";

// The start of a TLS server's script: its certificate and key are the
// second and third arguments; `plain` is each accepted connection.
#define TLS_SERVER_PRELUDE \
    "import hashlib, socket, ssl, sys\n" \
    "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n" \
    "context.load_cert_chain(sys.argv[2], sys.argv[3])\n" \
    "listener = socket.socket()\n" \
    "listener.bind(('127.0.0.1', int(sys.argv[1])))\n" \
    "listener.listen(5)\n" \
    "while True:\n" \
    "    plain, _ = listener.accept()\n"

// A TLS server that reads one request with its body and answers, in
// records of 7 bytes, a chunked body of the body's SHA-1 repeated 200 times.
const char* const tls_digest_script =
    TLS_SERVER_PRELUDE
    "    try:\n"
    "        s = context.wrap_socket(plain, server_side=True)\n"
    "    except Exception:\n"
    "        plain.close()\n"
    "        continue\n"
    "    data = b''\n"
    "    while b'\\r\\n\\r\\n' not in data:\n"
    "        more = s.recv(65536)\n"
    "        if not more: break\n"
    "        data += more\n"
    "    head, _, body = data.partition(b'\\r\\n\\r\\n')\n"
    "    length = 0\n"
    "    for line in head.split(b'\\r\\n'):\n"
    "        if line.lower().startswith(b'content-length:'): length = int(line.split(b':')[1])\n"
    "    while len(body) < length:\n"
    "        more = s.recv(65536)\n"
    "        if not more: break\n"
    "        body += more\n"
    "    payload = hashlib.sha1(body).hexdigest().encode() * 200\n"
    "    reply = b'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n'\n"
    "    for at in range(0, len(payload), 1000):\n"
    "        piece = payload[at:at + 1000]\n"
    "        reply += b'%x\\r\\n' % len(piece) + piece + b'\\r\\n'\n"
    "    reply += b'0\\r\\n\\r\\n'\n"
    "    for at in range(0, len(reply), 7):\n"
    "        s.sendall(reply[at:at + 7])\n"
    "    s.close()\n";

// A TLS server that answers one request on a kept link with a whole
// two-byte body and then goes on sending bytes nobody asked for, 64 KiB at a
// time, until the link breaks or 1 GiB went out.
const char* const tls_babbling_script =
    TLS_SERVER_PRELUDE
    "    try:\n"
    "        s = context.wrap_socket(plain, server_side=True)\n"
    "        data = b''\n"
    "        while b'\\r\\n\\r\\n' not in data:\n"
    "            data += s.recv(65536)\n"
    "        s.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok')\n"
    "        for _ in range(16384):\n"
    "            s.sendall(b'x' * 65536)\n"
    "    except Exception:\n"
    "        pass\n"
    "    plain.close()\n";

std::string reply(const std::string& status_line, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string path_of(const std::string& request) {
    const std::size_t begin = request.find(' ') + 1;
    return request.substr(begin, request.find(' ', begin) - begin);
}

class HttpClientSimpleTest : public ::testing::Test {
protected:
    // Starts the fetch and pumps until it reported.
    void fetch(Fetch& f, const http_request_t& request) {
        const std::size_t before = f.results.size();
        ASSERT_TRUE(f.visit(request));
        ASSERT_TRUE(stack.pump_until([&] { return f.results.size() > before; }));
        stack.pump_for(std::chrono::milliseconds(20));
        EXPECT_EQ(f.results.size(), before + 1) << "reported once";
    }
    void fetch_url(Fetch& f, const std::string& url) {
        http_request_t request;
        request.url = url;
        fetch(f, request);
    }

    HTTPClientStack stack;
};

TEST_F(HttpClientSimpleTest, FilesFromPythonHttpServer) {
    TempDir dir;
    const std::string content = pattern(300000, 7);
    write_bytes(dir.file("data.bin"), content);
    PythonServer server(file_server_script, {dir.path()});
    ASSERT_TRUE(server.ready());
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    Fetch f;
    ASSERT_TRUE(f.visit_url(base + "/data.bin"));
    ASSERT_TRUE(stack.pump_until([&] { return !f.results.empty(); }));
    http_result_t& ok = f.results.back();
    EXPECT_FALSE(ok.error) << ok.error.message();
    EXPECT_EQ(ok.response.status, 200);
    EXPECT_EQ(ok.response.version, "1.0");
    ASSERT_TRUE(ok.body.data);
    EXPECT_TRUE(*ok.body.data == content);
    EXPECT_EQ(ok.response.content_length, content.size());
    EXPECT_EQ(ok.request.tcp_caller, Core_Wire::tcp_caller_undfined);

    fetch_url(f, base + "/missing.bin");
    const http_result_t& missing = f.results.back();
    EXPECT_EQ(missing.response.status, 404);
    EXPECT_EQ(missing.error, make_httpclient_error(httpclient_unsuitable_status));
    ASSERT_TRUE(missing.body.data);
    EXPECT_TRUE(missing.body.data->empty());

    // A connect failure keeps the wire layer's error and status 0.
    fetch_url(f, "http://127.0.0.1:" + std::to_string(unused_port()) + "/");
    EXPECT_EQ(f.results.back().error.value(), ECONNREFUSED);
    EXPECT_EQ(f.results.back().response.status, 0);

    EXPECT_FALSE(f.visit_url("ftp://127.0.0.1/data.bin"));
}

TEST_F(HttpClientSimpleTest, HttpsWithASelfSignedCertificate) {
    TempDir dir;
    const command_result_t made =
        run_command("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " +
                    shell_quote(dir.file("key.pem")) + " -out " + shell_quote(dir.file("cert.pem")) + " 2>/dev/null");
    ASSERT_EQ(made.status, 0);
    const std::string content = pattern(200000, 3);
    write_bytes(dir.file("data.bin"), content);
    PythonServer server(file_server_script, {dir.path(), dir.file("cert.pem"), dir.file("key.pem")});
    ASSERT_TRUE(server.ready());

    Fetch f;
    fetch_url(f, "https://127.0.0.1:" + std::to_string(server.port()) + "/data.bin");
    const http_result_t& result = f.results.back();
    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(result.response.status, 200);
    ASSERT_TRUE(result.body.data);
    EXPECT_TRUE(*result.body.data == content);

    // A POST larger than the TLS buffers goes out whole, and a chunked reply
    // in many tiny records comes back whole and in order.
    PythonServer digest(tls_digest_script, {dir.file("cert.pem"), dir.file("key.pem")});
    ASSERT_TRUE(digest.ready());
    http_request_t post;
    post.url = "https://127.0.0.1:" + std::to_string(digest.port()) + "/digest";
    post.method = "POST";
    post.content_type = "application/octet-stream";
    post.post_body = pattern(100000, 5);
    fetch(f, post);
    EXPECT_FALSE(f.results.back().error) << f.results.back().error.message();
    std::uint8_t sha1[20];
    Core_Common::sha1_digest(post.post_body.data(), post.post_body.size(), sha1, false);
    std::string hex;
    Core_Common::hex_encode(hex, std::string(reinterpret_cast<const char*>(sha1), 20), false);
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += hex;
    ASSERT_TRUE(f.results.back().body.data);
    EXPECT_TRUE(*f.results.back().body.data == expected);
    EXPECT_EQ(f.results.back().response.content_length, expected.size());

    // A server that answers in plain text fails the handshake as TLS.
    TestListener plain;
    std::thread answer([&] {
        fd_guard fd(plain.accept_one());
        send_all(fd.fd, reply("200 OK", "", "plain"));
        char buf[4096];
        while (::recv(fd.fd, buf, sizeof buf, 0) > 0) {
        }
    });
    fetch_url(f, "https://127.0.0.1:" + std::to_string(plain.port) + "/");
    answer.join();
    EXPECT_EQ(f.results.back().error, make_httpclient_error(httpclient_ssl_error));
    EXPECT_EQ(f.results.back().error.message(), "HTTP SSL error");
}

// /r/N answers 302 to /r/N+1 until N reaches `last`, which answers 200.
class RedirectChain {
public:
    explicit RedirectChain(int last)
        : server_([last](int fd, const std::string& request) {
              const std::string path = path_of(request);
              if (path == "/loop") {
                  send_all(fd, reply("302 Found", "Location: /loop\r\n", ""));
              } else if (path == "/to-ftp") {
                  send_all(fd, reply("302 Found", "Location: ftp://127.0.0.1/x\r\n", ""));
              } else if (path.rfind("/r/", 0) == 0) {
                  const int n = std::stoi(path.substr(3));
                  if (n >= last) {
                      send_all(fd, reply("200 OK", "", "end of chain"));
                  } else {
                      // Relative and absolute locations alternate.
                      const std::string next = "/r/" + std::to_string(n + 1);
                      send_all(fd, reply(n % 2 ? "301 Moved Permanently" : "302 Found",
                                         "Location: " + (n % 2 ? std::string("..") + next : next) + "\r\n", ""));
                  }
              }
              return false;
          }) {}
    std::string url(const std::string& path) const { return server_.url(path); }
    std::size_t requests() const { return server_.requests().size(); }

private:
    ScriptedHTTPServer server_;
};

TEST_F(HttpClientSimpleTest, RedirectsUpToTenAreFollowed) {
    {
        RedirectChain chain(10);
        Fetch f;
        fetch_url(f, chain.url("/r/0"));
        EXPECT_FALSE(f.results.back().error);
        EXPECT_EQ(f.results.back().response.status, 200);
        EXPECT_EQ(*f.results.back().body.data, "end of chain");
        EXPECT_EQ(f.redirects.size(), 10u);
        EXPECT_EQ(f.redirects.back(), chain.url("/r/10"));
        EXPECT_EQ(f.results.back().request.url, chain.url("/r/10"));
    }
    {
        // The eleventh redirect is reported, not followed.
        RedirectChain chain(11);
        Fetch f;
        fetch_url(f, chain.url("/r/0"));
        EXPECT_EQ(f.results.back().response.status, 302);
        EXPECT_EQ(f.results.back().error, make_httpclient_error(httpclient_unsuitable_status));
        EXPECT_EQ(f.redirects.size(), 10u);
        EXPECT_EQ(chain.requests(), 11u);

        // A new fetch from the owner gets the whole allowance again.
        f.redirects.clear();
        fetch_url(f, chain.url("/r/1"));
        EXPECT_EQ(f.results.back().response.status, 200);
        EXPECT_EQ(f.redirects.size(), 10u);
    }
    {
        RedirectChain chain(0);
        Fetch f;
        // A loop ends after the allowance.
        fetch_url(f, chain.url("/loop"));
        EXPECT_EQ(f.results.back().response.status, 302);
        EXPECT_EQ(f.redirects.size(), 10u);
        // A location that cannot be visited is reported with its status.
        f.redirects.clear();
        fetch_url(f, chain.url("/to-ftp"));
        EXPECT_EQ(f.results.back().response.status, 302);
        EXPECT_EQ(f.results.back().response.location, "ftp://127.0.0.1/x");
        EXPECT_TRUE(f.redirects.empty());
    }
}

// A server named by a torrent or a link redirects to another service of
// this machine: the redirect is followed on the host first named, and
// refused when it leads elsewhere to a loopback address, whether the
// address is written out or a name resolves to it.
TEST_F(HttpClientSimpleTest, RedirectsLeaveTheNamedHostOnlyForAPublicAddress) {
    const auto run = [this](const std::string& target_host, bool followed, const boost::system::error_code& error) {
        ScriptedHTTPServer local_service([](int fd, const std::string&) {
            send_all(fd, reply("200 OK", "", "local service"));
            return false;
        });
        const std::string target = "http://" + target_host + ":" + std::to_string(local_service.port()) + "/admin";
        ScriptedHTTPServer named([&](int fd, const std::string&) {
            send_all(fd, reply("302 Found", "Location: " + target + "\r\n", ""));
            return false;
        });
        Fetch f;
        fetch_url(f, named.url("/announce"));
        ASSERT_EQ(f.results.size(), 1u) << target;
        EXPECT_EQ(local_service.requests().size(), followed ? 1u : 0u) << target;
        // A redirect refused at once is not reported as followed.
        const bool refused_at_once = error == make_httpclient_error(httpclient_unsuitable_status);
        EXPECT_EQ(f.redirects.size(), refused_at_once ? 0u : 1u) << target;
        EXPECT_EQ(f.results[0].error, error) << target << ": " << f.results[0].error.message();
        if (followed) {
            EXPECT_EQ(*f.results[0].body.data, "local service");
        }
    };
    run("127.0.0.1", true, {});
    run("localhost", false, make_httpclient_error(httpclient_unsuitable_status));
    // A name that a hosts file (or a DNS answer) points at this machine: the
    // link is made, and closed before a byte of the request is sent.
    with_hosts_file(redirecting_hosts,
                    [&] { run("tracker.example", false, make_httpclient_error(httpclient_redirect_refused)); });
}

TEST_F(HttpClientSimpleTest, ClientAuthenticationDemandRepeatsTheSameAddressWithTheToken) {
    ScriptedHTTPServer server([](int fd, const std::string& request) {
        if (request.find("\r\nCookie: ") == std::string::npos)
            send_all(fd, reply("302 Found", "Client-Auth:  ReQuired \r\nLocation: /elsewhere\r\n", ""));
        else
            send_all(fd, reply("200 OK", "", "welcome"));
        return false;
    });
    Fetch f;
    fetch_url(f, server.url("/file.bin"));
    EXPECT_FALSE(f.results.back().error);
    EXPECT_EQ(*f.results.back().body.data, "welcome");
    EXPECT_TRUE(f.redirects.empty());
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(path_of(requests[1]), "/file.bin");
    EXPECT_NE(requests[1].find("\r\nCookie: 5d6a=23481205fd2b0bd7eef7bd27cdb8fbc9a6b5\r\n"), std::string::npos);
}

TEST_F(HttpClientSimpleTest, BodiesAsTheOwnerReceivesThem) {
    const std::string text = pattern(50000, 11);
    Core_Common::vector_buffer packed;
    Core_Common::buffer_assign_string(packed, text);
    ASSERT_TRUE(Core_Common::gzip_buffer(packed));
    const std::string gz(packed.data(), packed.size());

    ScriptedHTTPServer server([&](int fd, const std::string& request) {
        const std::string path = path_of(request);
        if (path == "/gzip") {
            send_all(fd, reply("200 OK", "Content-Encoding: gzip\r\n", gz));
        } else if (path == "/chunked-gzip") {
            std::string body;
            for (std::size_t at = 0; at < gz.size(); at += 1000) {
                const std::string piece = gz.substr(at, 1000);
                char size[16];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                body += size + piece + "\r\n";
            }
            send_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             body + "0\r\n\r\n");
        } else if (path == "/bad-gzip") {
            send_all(fd, reply("200 OK", "Content-Encoding: gzip\r\n", gz.substr(0, gz.size() / 2)));
        } else if (path == "/cut") {
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst 20 bytes only.");
        }
        return false;
    });
    Fetch f;
    fetch_url(f, server.url("/gzip"));
    EXPECT_FALSE(f.results.back().error);
    EXPECT_TRUE(*f.results.back().body.data == text);
    EXPECT_TRUE(f.results.back().response.content_encoding.empty());
    EXPECT_EQ(f.results.back().response.content_length, text.size());

    fetch_url(f, server.url("/chunked-gzip"));
    EXPECT_FALSE(f.results.back().error);
    EXPECT_EQ(f.results.back().response.status, 206);
    EXPECT_TRUE(*f.results.back().body.data == text);

    // Whatever the decoder produced stands, without content encoding.
    fetch_url(f, server.url("/bad-gzip"));
    EXPECT_FALSE(f.results.back().error);
    EXPECT_TRUE(f.results.back().response.content_encoding.empty());
    EXPECT_LT(f.results.back().body.data->size(), text.size());
    EXPECT_TRUE(text.compare(0, f.results.back().body.data->size(), *f.results.back().body.data) == 0);

    // A 200 cut short is not a success: the bytes so far come with the error.
    fetch_url(f, server.url("/cut"));
    EXPECT_EQ(f.results.back().response.status, 200);
    EXPECT_EQ(f.results.back().error, make_httpclient_error(httpclient_response_invalid));
    EXPECT_EQ(*f.results.back().body.data, "first 20 bytes only.");
    EXPECT_FALSE(f.results.back().body.complete);
}

// A kept-alive HTTPS link whose server goes on sending after a whole answer
// is closed, instead of decrypting and keeping all of it.
TEST_F(HttpClientSimpleTest, AKeptHttpsLinkThatSendsWhatNobodyAskedForIsClosed) {
    TempDir dir;
    const command_result_t made =
        run_command("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " +
                    shell_quote(dir.file("key.pem")) + " -out " + shell_quote(dir.file("cert.pem")) + " 2>/dev/null");
    ASSERT_EQ(made.status, 0);
    PythonServer server(tls_babbling_script, {dir.file("cert.pem"), dir.file("key.pem")});
    ASSERT_TRUE(server.ready());

    class KeptClient : public InterfaceHTTPClient {
    public:
        bool on_response_header(const http_response_t&, const http_response_head_t&, const std::string&) override {
            return true;
        }
        bool on_response_data(http_body_t&) override { return true; }
        void on_request(const http_request_t&, const http_request_head_t&, std::string&) override {}
        void on_disconnected() override {}
        void on_finished() override {}
    } client;
    http_request_t request;
    request.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    request.keep_alive = true;
    ASSERT_TRUE(client.visit(request));
    ASSERT_TRUE(stack.pump_until([&] { return client.get_result().body.complete; }));
    EXPECT_EQ(*client.get_result().body.data, "ok");
    EXPECT_TRUE(stack.pump_until([&] { return client.connection().state() == http_state_idle; }));
}

}  // namespace
