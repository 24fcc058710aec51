// The memory-BIO TLS client against Debian's `openssl s_server` on 127.0.0.1,
// with a throw-away self-signed certificate. The test plays the link: it owns
// a real TCP socket, sends what the session hands its sender and feeds the
// session what arrives.
#include "core/network/tls_bio_session.h"

#include "core/network/httpclient_category.h"
#include "core/network/interface_http_client_protocol.h"
#include "platform/process_spawn.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

namespace {

using Core_HTTPClient::TLSBioSession;
using namespace qv_test;

// One `openssl s_server` for one test, its output kept in a file, ended by
// its process id.
class SServer {
public:
    SServer(const TempDir& dir, std::vector<std::string> options) : output_(dir.file(next_output_name())) {
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                         "-cert", dir.file("cert.pem"), "-key", dir.file("key.pem")};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // Its input is a pipe that stays open and silent: at the end of its
        // input the server would end the connection.
        int input[2] = {-1, -1};
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        input_.reset(input[1]);
        fd_guard input_end(input[0]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
        if (posix_spawnp(&pid_, "openssl", &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // It names the port it took on its first lines.
        const std::regex accept_line("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
            std::smatch match;
            const std::string text = output();
            if (std::regex_search(text, match, accept_line)) {
                port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    ~SServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int code = 0;
        platform::wait_process(pid_, 5000, code);
    }
    SServer(const SServer&) = delete;
    SServer& operator=(const SServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string output() const { return read_bytes(output_); }
    // True when the server ended by itself within the time.
    bool wait_exit() {
        int code = 0;
        if (platform::wait_process(pid_, 10000, code) != platform::wait_result_enum::exited) return false;
        pid_ = -1;
        return true;
    }

private:
    static std::string next_output_name() {
        static int count = 0;
        return "s_server" + std::to_string(++count) + ".out";
    }

    std::string output_;
    fd_guard input_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// The link: a TCP connection whose bytes go through the session.
class Link {
public:
    explicit Link(std::uint16_t port, std::size_t slice = SIZE_MAX)
        : socket_(connect_to(port)),
          slice_(slice),
          session_([this](const char* data, std::size_t size) {
              sent_ += size;
              send_all(socket_.fd, std::string(data, size));
          }) {}

    TLSBioSession& session() { return session_; }
    std::size_t sent() const { return sent_; }
    int fd() const { return socket_.fd; }

    // Runs the handshake; bytes that arrived after it stay for receive().
    TLSBioSession::handshake_enum handshake(SSL_CTX* context, const std::string& host) {
        if (socket_.fd < 0 || !session_.start(context, host)) return TLSBioSession::handshake_failed;
        std::size_t consumed = 0;
        TLSBioSession::handshake_enum step = session_.handshake(nullptr, 0, consumed);
        while (step == TLSBioSession::handshake_want_more) {
            if (pending_.empty() && !receive_more()) {
                session_.on_link_closed();
                return TLSBioSession::handshake_failed;
            }
            // Offered in slices, the way a link may deliver them.
            const std::size_t offered = std::min(pending_.size(), slice_);
            step = session_.handshake(pending_.data(), offered, consumed);
            pending_.erase(0, consumed);
        }
        return step;
    }

    // Everything the server sends until it closes the connection or the TLS
    // session, decrypted. The first collect_first encrypted bytes are
    // gathered and offered in one call.
    std::string receive_all(std::size_t collect_first = 0) {
        while (pending_.size() < collect_first && receive_more()) {
        }
        while (offer() && !session_.peer_closed() && receive_more()) {
        }
        return session_.decrypted();
    }

private:
    bool receive_more() {
        char buffer[65536];
        const ssize_t n = ::recv(socket_.fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    bool offer() {
        const bool ok = session_.receive(pending_.data(), pending_.size());
        pending_.clear();
        return ok;
    }

    fd_guard socket_;
    std::size_t slice_;
    std::string pending_;
    std::size_t sent_ = 0;
    TLSBioSession session_;
};

class TLSBioSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const command_result_t made = run_command(
            "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " +
            shell_quote(dir_->file("key.pem")) + " -out " + shell_quote(dir_->file("cert.pem")) + " 2>/dev/null");
        ASSERT_EQ(made.status, 0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        module_.initialize();
        ASSERT_NE(context(), nullptr);
    }
    void TearDown() override {
        module_.uninitialize();
        EXPECT_EQ(module_.ssl_context(), nullptr);
    }

    SSL_CTX* context() const { return module_.ssl_context(); }
    static const TempDir& dir() { return *dir_; }

    static void expect_ssl_error(const TLSBioSession& session) {
        EXPECT_EQ(session.state(), TLSBioSession::state_failed);
        EXPECT_EQ(session.error().value(), 5);
        EXPECT_STREQ(session.error().category().name(), "httpclient");
        EXPECT_EQ(session.error().message(), "HTTP SSL error");
    }

    Core_HTTPClient::InterfaceHTTPClientProtocol module_;
    static inline TempDir* dir_ = nullptr;
};

// The request goes up, the status page comes down, over each version the
// server is limited to; the certificate is self-signed and still accepted.
TEST_F(TLSBioSessionTest, NegotiatesTls10To13WithASelfSignedServer) {
    struct version_case_t {
        std::vector<std::string> options;
        std::string version;
        std::size_t slice;
    };
    const std::vector<version_case_t> cases = {
        {{"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, "TLSv1", SIZE_MAX},
        {{"-tls1_2"}, "TLSv1.2", 7},
        {{"-tls1_3"}, "TLSv1.3", SIZE_MAX},
        {{}, "TLSv1.3", 1},
    };
    for (const version_case_t& c : cases) {
        SCOPED_TRACE(c.version + " offered in slices of " + std::to_string(c.slice));
        std::vector<std::string> options = c.options;
        options.push_back("-www");
        SServer server(dir(), options);
        ASSERT_NE(server.port(), 0);
        Link link(server.port(), c.slice);
        ASSERT_EQ(link.handshake(context(), "localhost"), TLSBioSession::handshake_done)
            << link.session().failure_reason();
        EXPECT_EQ(link.session().protocol_version(), c.version);
        ASSERT_TRUE(link.session().send("GET / HTTP/1.0\r\n\r\n"));
        const std::string page = link.receive_all();
        EXPECT_EQ(page.rfind("HTTP/1.0 200 ok\r\n", 0), 0u) << page.substr(0, 200);
        EXPECT_NE(page.find("Protocol  : " + c.version + "\n"), std::string::npos);
        EXPECT_NE(page.find("</HTML>"), std::string::npos);
        EXPECT_TRUE(link.session().peer_closed());
        EXPECT_FALSE(link.session().error());

        // Closing drops the close notification instead of sending it.
        const std::size_t sent = link.sent();
        link.session().shutdown();
        EXPECT_EQ(link.sent(), sent);
        EXPECT_EQ(link.session().state(), TLSBioSession::state_idle);
    }
}

// The server accepts only the name example.test and refuses any other with a
// fatal alert; with an address as host no name is sent at all.
TEST_F(TLSBioSessionTest, ServerNameIndicationReachesTheServer) {
    SServer server(dir(), {"-www", "-servername", "example.test", "-servername_fatal", "-cert2",
                           dir().file("cert.pem"), "-key2", dir().file("key.pem")});
    ASSERT_NE(server.port(), 0);
    for (const std::string host : {"example.test", "example.test.", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        Link link(server.port());
        EXPECT_EQ(link.handshake(context(), host), TLSBioSession::handshake_done)
            << link.session().failure_reason();
        ASSERT_TRUE(link.session().send("GET / HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(link.receive_all().rfind("HTTP/1.0 200 ok", 0), 0u);
    }
    Link link(server.port());
    EXPECT_EQ(link.handshake(context(), "other.test"), TLSBioSession::handshake_failed);
    expect_ssl_error(link.session());
    EXPECT_NE(link.session().failure_reason().find("unrecognized name"), std::string::npos)
        << link.session().failure_reason();
}

// A file served in 512-byte records and collected whole before it is
// offered: far more than the BIO pair holds arrives in one call, and every
// byte comes out in order.
TEST_F(TLSBioSessionTest, LargeResponseInManySmallRecordsArrivesWholeAndInOrder) {
    std::string file;
    while (file.size() < 300000) file += "line " + std::to_string(file.size()) + " of the served file\n";
    write_bytes(dir().file("big.txt"), file);
    SServer server(dir(), {"-WWW", "-max_send_frag", "512"});
    ASSERT_NE(server.port(), 0);
    Link link(server.port());
    ASSERT_EQ(link.handshake(context(), "localhost"), TLSBioSession::handshake_done);
    ASSERT_TRUE(link.session().send("GET /big.txt HTTP/1.0\r\n\r\n"));
    const std::string response = link.receive_all(file.size());
    EXPECT_FALSE(link.session().error()) << link.session().failure_reason();
    const std::size_t body = response.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(response.rfind("HTTP/1.0 200 ok\r\n", 0), 0u);
    EXPECT_TRUE(response.compare(body + 4, std::string::npos, file) == 0) << response.size();
}

// A body far larger than the pair holds, written in one call, reaches the
// server whole (it prints what it receives).
TEST_F(TLSBioSessionTest, LargeUploadReachesTheServerWhole) {
    std::string upload;
    while (upload.size() < 200000) upload += "uploaded " + std::to_string(upload.size()) + "\n";
    SServer server(dir(), {"-naccept", "1"});
    ASSERT_NE(server.port(), 0);
    {
        Link link(server.port());
        ASSERT_EQ(link.handshake(context(), "localhost"), TLSBioSession::handshake_done)
            << link.session().failure_reason();
        ASSERT_TRUE(link.session().send(upload));
        EXPECT_GT(link.sent(), upload.size());
        link.session().shutdown();
        // Closed only once the server has closed: nothing unread may turn the
        // close into a reset that loses the upload's tail.
        ::shutdown(link.fd(), SHUT_WR);
        read_all(link.fd());
    }
    ASSERT_TRUE(server.wait_exit());
    EXPECT_NE(server.output().find(upload), std::string::npos);
}

// A relay in front of the server passes the client's hello on, lets only the
// start of the server's answer through and closes.
TEST_F(TLSBioSessionTest, ServerClosingMidHandshakeIsAnSslError) {
    SServer server(dir(), {"-www"});
    ASSERT_NE(server.port(), 0);
    TestListener relay;
    std::thread relay_thread([&] {
        fd_guard client(relay.accept_one());
        fd_guard upstream(connect_to(server.port()));
        char buffer[4096];
        const ssize_t hello = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (hello > 0) send_all(upstream.fd, std::string(buffer, static_cast<std::size_t>(hello)));
        const std::string answer = read_all(upstream.fd, 100);
        send_all(client.fd, answer);
    });
    Link link(relay.port);
    EXPECT_EQ(link.handshake(context(), "localhost"), TLSBioSession::handshake_failed);
    relay_thread.join();
    expect_ssl_error(link.session());
    EXPECT_NE(link.session().failure_reason().find("closed during the handshake"), std::string::npos);
    EXPECT_FALSE(link.session().send("GET / HTTP/1.0\r\n\r\n"));
}

// Something that is not TLS at all answers the client's hello.
TEST_F(TLSBioSessionTest, GarbageInsteadOfTlsIsAnSslError) {
    for (const std::string& garbage : {std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"),
                                      pattern(4096, 3), std::string("\x16\x03\x01\xff\xff", 5) + pattern(600, 4)}) {
        TestListener listener;
        std::thread server([&] {
            fd_guard client(listener.accept_one());
            char buffer[4096];
            ::recv(client.fd, buffer, sizeof buffer, 0);
            send_all(client.fd, garbage);
            read_all(client.fd);  // until the client gives up
        });
        Link link(listener.port);
        const TLSBioSession::handshake_enum step = link.handshake(context(), "localhost");
        const std::size_t sent = link.sent();
        EXPECT_FALSE(link.session().receive("more", 4));
        ::shutdown(link.fd(), SHUT_RDWR);
        server.join();
        EXPECT_EQ(step, TLSBioSession::handshake_failed);
        expect_ssl_error(link.session());
        EXPECT_EQ(link.sent(), sent);
    }
}

TEST_F(TLSBioSessionTest, StartWithoutContextFailsAndANewStartRecovers) {
    TLSBioSession session{boost::function<void(const char*, std::size_t)>()};
    EXPECT_FALSE(session.start(nullptr, "localhost"));
    expect_ssl_error(session);
    ASSERT_TRUE(session.start(context(), "localhost"));
    EXPECT_EQ(session.state(), TLSBioSession::state_handshake);
    EXPECT_FALSE(session.error());
    session.release();
    EXPECT_EQ(session.state(), TLSBioSession::state_idle);
}

}  // namespace
