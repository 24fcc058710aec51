// The FTP client over real wire links: downloads from a real FTP server
// (Debian's pyftpdlib) on 127.0.0.1, and a scripted server in the test for
// the replies a real server rarely gives: limit replies, malformed and
// hostile ones.
#include "core/network/ftp_client.h"
#include "core/network/ftpclient_category.h"
#include "core/network/wire_group_pool.h"
#include "tests/core/network/ftp_client_stack.h"
#include "tests/core/network/loopback_sockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Core_FTPClient;
using namespace qv_test;

// Fixed seed, so each call gives the same sequence and a shorter pattern is a prefix of a longer
// one. A misplaced range therefore shows up as different bytes, which a constant fill would hide.
std::string pattern_bytes(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 12345;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        // Takes bits 23 to 30. The low bits of such a generator repeat after very few steps (the
        // lowest just alternates), which would make shifted data look alike.
        c = static_cast<char>(x >> 23);
    }
    return out;
}

// A length of 0 asks for everything from start to the end of the file, so the defaults fetch the
// whole file.
ftp_request_t make_request(const std::string& url, const std::string& user, const std::string& password,
                           std::uint64_t start = 0, std::uint64_t length = 0) {
    ftp_request_t r;
    r.url = url;
    r.user = user;
    r.password = password;
    r.range_start = start;
    r.range_length = length;
    return r;
}

// True means only that the transfer ended, by completion or by a close after an error; the caller
// has to check events or the status. False means that start refused the request or that the pump
// gave up before an end was seen.
bool download(FTPClientStack& stack, FTPClient& client, RecordingFTPOwner& owner, const ftp_request_t& request) {
    // Has to be set before start, because the owner checks each batch's position against
    // range_start plus the bytes it already holds.
    owner.range_start = request.range_start;
    if (!client.start(request)) return false;
    return stack.pump_until([&] { return owner.finished(); });
}

// ------------------------------------------------------------ real server

class FTPClientRealServer : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the tests can rely on
    // a started server.
    void SetUp() override {
        if (!PyFTPServer::available())
            GTEST_SKIP() << "python3-pyftpdlib is not installed (scripts/install_deps.sh installs it)";
        ASSERT_TRUE(server_.start());
    }

    PyFTPServer server_;
    FTPClientStack stack_;
};

TEST_F(FTPClientRealServer, DownloadsFilesAndRanges) {
    const std::string big = pattern_bytes(700000);
    const std::string small = pattern_bytes(1000);
    server_.put("a/b.bin", big);
    server_.put("top.bin", small);
    server_.put("a/with space.bin", small);
    server_.put("a/empty.bin", "");
    struct case_t {
        const char* name;
        std::string path;
        std::string user;
        std::uint64_t start;
        std::uint64_t length;
        std::string expected;
        std::string cwd;
    };
    // The last column is the directory command expected for the path. The range from 900 with
    // length 500 runs past a 1000-byte file and yields the 100 bytes that exist. A start of 1000
    // is exactly the end: it yields nothing and still counts as a completed transfer.
    const case_t cases[] = {
        {"whole file", "/a/b.bin", "fetcher", 0, 0, big, "CWD /a\r\n"},
        {"range inside the file", "/a/b.bin", "fetcher", 100, 50, big.substr(100, 50), "CWD /a\r\n"},
        {"resume from an offset to the end", "/a/b.bin", "fetcher", 654321, 0, big.substr(654321), "CWD /a\r\n"},
        {"range running past the end", "/top.bin", "fetcher", 900, 500, small.substr(900), "CWD /\r\n"},
        {"file below the root, anonymous", "/top.bin", "", 0, 0, small, "CWD /\r\n"},
        {"encoded file name", "/a/with%20space.bin", "fetcher", 0, 0, small, "CWD /a\r\n"},
        {"empty file", "/a/empty.bin", "fetcher", 0, 0, "", "CWD /a\r\n"},
        {"resume at the very end", "/top.bin", "fetcher", 1000, 0, "", "CWD /\r\n"},
    };
    // Each case gets a new owner and client, while the server and the network stack stay up for
    // all of them.
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFTPOwner owner;
        FTPClient client(&owner);
        const ftp_request_t request =
            make_request(server_.url(c.path), c.user, c.user.empty() ? "" : "secret", c.start, c.length);
        ASSERT_TRUE(download(stack_, client, owner, request));
        ASSERT_EQ(owner.events, (std::vector<std::string>{"connected", "complete"}));
        EXPECT_FALSE(client.status().error) << client.status().error.message();
        EXPECT_EQ(client.status().state, ftp_state_finished);
        EXPECT_TRUE(owner.body == c.expected) << owner.body.size() << " bytes";
        EXPECT_TRUE(owner.positions_ok);
        // received_in_range counts from the start of the range, body.position from the start of
        // the file. For start 100 and length 50 they end at 50 and 150; for the range running past
        // the end, at 100 and 1000.
        EXPECT_EQ(client.status().received_in_range, c.expected.size());
        EXPECT_EQ(client.status().body.position, c.start + c.expected.size());
        EXPECT_TRUE(client.status().resume_accepted);
        EXPECT_EQ(client.status().remote_ip, htonl(INADDR_LOOPBACK));
        const std::string file = c.path.substr(c.path.rfind('/') + 1);
        // The commands must carry the decoded name, so the one encoded name in the table is
        // translated by hand and not by the code under test.
        const std::string name = file == "with%20space.bin" ? "with space.bin" : file;
        // The whole conversation in order. REST is sent even for offset 0, and no command carries
        // the range length, so ending a bounded range is up to the client.
        const std::vector<std::string> expected_commands = {
            "USER " + (c.user.empty() ? std::string("anonymous") : c.user) + "\r\n",
            "PASS " + request.password + "\r\n",
            c.cwd,
            "TYPE I\r\n",
            "SIZE " + name + "\r\n",
            "PASV\r\n",
            "REST " + std::to_string(c.start) + "\r\n",
            "RETR " + name + "\r\n"};
        EXPECT_EQ(owner.commands, expected_commands);
        client.close();
    }
}

TEST_F(FTPClientRealServer, DataLinkJoinsTheRequestsGroup) {
    const std::string file = pattern_bytes(3000000);
    server_.put("g.bin", file);
    // The group is added before the request names it, so that it is there to count when the links
    // come up.
    Core_Wire::WireGroupPool::add_group(7);
    RecordingFTPOwner owner;
    FTPClient client(&owner);
    ftp_request_t request = make_request(server_.url("/g.bin"), "fetcher", "secret");
    request.group_id = 7;
    ASSERT_TRUE(download(stack_, client, owner, request));
    ASSERT_EQ(owner.events, (std::vector<std::string>{"connected", "complete"}));
    EXPECT_TRUE(owner.body == file);
    Core_Wire::wire_stat_t stat;
    // Read while the client still exists but after completion. The check below asks for at least
    // the file's size, since the group may count other bytes besides the body.
    Core_Wire::WireGroupPool::get_group_stat(7, stat);
    // Every byte, the last batch too (the link leaves its group as the
    // client closes it on that batch).
    EXPECT_GE(stat.bytes_received, file.size());
}

TEST_F(FTPClientRealServer, MissingFileAndWrongPasswordFail) {
    server_.put("a/b.bin", "x");
    struct case_t {
        const char* name;
        std::string path;
        std::string password;
        ftpclient_error_enum error;
        std::string last_command;
    };
    // Each case fails at a different step. The last command shows where the client stopped: after
    // the failing reply it sends nothing more.
    const case_t cases[] = {
        {"missing file", "/a/none.bin", "secret", ftpclient_file_not_found, "SIZE none.bin\r\n"},
        {"missing directory", "/nowhere/b.bin", "secret", ftpclient_file_not_found, "CWD /nowhere\r\n"},
        {"wrong password", "/a/b.bin", "wrong", ftpclient_refuse_login, "PASS wrong\r\n"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFTPOwner owner;
        FTPClient client(&owner);
        ASSERT_TRUE(download(stack_, client, owner, make_request(server_.url(c.path), "fetcher", c.password)));
        EXPECT_EQ(owner.events, (std::vector<std::string>{"connected", "closed"}));
        EXPECT_EQ(client.status().error, make_ftpclient_error(c.error));
        EXPECT_EQ(owner.commands.back(), c.last_command);
        // The reply kept in the status has to be the one the owner was shown last, so that the
        // failure can be explained after the close.
        EXPECT_EQ(client.status().last_reply.code, owner.replies.back().code);
        EXPECT_TRUE(owner.body.empty());
    }
}

// -------------------------------------------------------- scripted server

// Answers each command with the reply the test gives for its verb (the
// greeting is the reply for ""; an empty reply sends nothing; an unknown
// verb gets 502). At RETR it sends its payload over the data connection
// that the client opened to the data listener, then "226", when its reply
// to RETR begins with 150. With early data,
// the payload goes out at REST instead, before any RETR.
class ScriptedFTPServer {
public:
    ScriptedFTPServer() = default;
    // The server thread may be blocked in accept or recv. Shutting the sockets down wakes it while
    // the descriptors stay open, and only then can the join end; joining first could wait forever.
    ~ScriptedFTPServer() {
        ::shutdown(control_.fd.fd, SHUT_RDWR);
        ::shutdown(data_.fd.fd, SHUT_RDWR);
        const int fd = connection_.load();
        // -1 means that no client has connected yet or that the conversation is over.
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port() const { return control_.port; }
    std::uint16_t data_port() const { return data_.port; }
    bool data_accepted() const { return data_accepted_; }
    // Returns a copy under the lock, because the server thread may be adding a command at the same
    // moment.
    std::vector<std::string> commands() {
        std::lock_guard<std::mutex> guard(lock_);
        return commands_;
    }
    std::string url() const { return "ftp://127.0.0.1:" + std::to_string(port()) + "/d/f.bin"; }

    // The usual conversation of a 10-byte file, the PASV reply naming the
    // given address (comma form) and the data listener's port.
    std::map<std::string, std::string> usual_answers(const std::string& pasv_address = "127,0,0,1") const {
        // PASV gives the port as two decimal bytes, high one first: port 40000 becomes 156,64, as
        // 156 * 256 + 64 = 40000. The SIZE reply promises 10 bytes, so a payload sent with these
        // answers should have that length.
        return {{"", "220 hi\r\n"},
                {"USER", "331 password please\r\n"},
                {"PASS", "230 in\r\n"},
                {"CWD", "250 ok\r\n"},
                {"TYPE", "200 ok\r\n"},
                {"SIZE", "213 10\r\n"},
                {"PASV", "227 Entering Passive Mode (" + pasv_address + "," + std::to_string(data_port() / 256) + "," +
                             std::to_string(data_port() % 256) + ").\r\n"},
                {"REST", "350 ok\r\n"},
                {"RETR", "150 here it comes\r\n"}};
    }

    // A pause sends the payload one byte per pause.
    void start(std::map<std::string, std::string> answers, std::string payload, bool early_data = false,
               std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
        // Everything the thread reads without a lock is set before the thread starts. Call start
        // once per object: assigning to a thread that is still joinable ends the program.
        answers_ = std::move(answers);
        payload_ = std::move(payload);
        early_data_ = early_data;
        pause_ = pause;
        thread_ = std::thread([this] { run(); });
    }

private:
    // Serves a single control connection, one command after the other, until the client closes it
    // or the destructor shuts it down.
    void run() {
        fd_guard control(control_.accept_one());
        if (control.fd < 0) return;
        // Published so that the destructor can wake this thread out of recv.
        connection_ = control.fd;
        if (!send_all(control.fd, answers_[""])) return;
        std::string buffer;
        char chunk[4096];
        for (;;) {
            // TCP keeps no command borders: one recv may bring half a line or several lines. The
            // buffer is searched again after each read, and what follows a complete line stays in
            // it for the next round.
            const std::size_t end = buffer.find("\r\n");
            if (end == std::string::npos) {
                const ssize_t n = ::recv(control.fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                buffer.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            {
                std::lock_guard<std::mutex> guard(lock_);
                commands_.push_back(line);
            }
            // For a command without an argument, such as PASV, find returns npos and the whole
            // line is the verb.
            const std::string verb = line.substr(0, line.find(' '));
            const auto it = answers_.find(verb);
            const std::string reply = it != answers_.end() ? it->second : "502 unknown\r\n";
            // Normally RETR opens the transfer, and only if its reply starts with 150; a reply
            // such as "550 cannot read" goes out below like any other. With early data REST takes
            // that place and RETR gets just its reply.
            const bool serve = verb == "RETR" ? !early_data_ && reply.rfind("150", 0) == 0 : verb == "REST" && early_data_;
            if (serve) {
                // Blocks until the client has connected to the data port. If that fails, the
                // command still gets its plain reply at the end of the loop.
                fd_guard data(data_.accept_one());
                if (data.fd >= 0) {
                    data_accepted_ = true;
                    // Goes out before the payload, although the two travel on separate connections
                    // and may reach the client in either order.
                    send_all(control.fd, reply);
                    if (pause_.count() == 0) send_all(data.fd, payload_);
                    for (std::size_t i = 0; pause_.count() != 0 && i < payload_.size(); ++i) {
                        std::this_thread::sleep_for(pause_);
                        // The client may end the data connection in the middle of a slow transfer;
                        // the remaining pauses are then pointless.
                        if (!send_all(data.fd, payload_.substr(i, 1))) break;
                    }
                    if (early_data_) {
                        // Keeps the data connection open until the client ends it.
                        read_all(data.fd);
                        continue;
                    }
                    // In stream mode the end of the file is the end of the data connection, so it
                    // is closed before 226 reports the transfer as done.
                    data.reset();
                    send_all(control.fd, "226 done\r\n");
                    continue;
                }
            }
            send_all(control.fd, reply);
        }
        // Cleared while the guard still holds the descriptor. It is closed when run returns, and
        // its number could then belong to another socket that the destructor must not shut down.
        connection_ = -1;
    }

    TestListener control_;
    TestListener data_;
    std::atomic<int> connection_{-1};
    std::atomic<bool> data_accepted_{false};
    std::map<std::string, std::string> answers_;
    std::string payload_;
    // If set, the payload goes out at REST and the data connection is left for the client to end.
    bool early_data_ = false;
    std::chrono::milliseconds pause_{0};
    std::mutex lock_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

class FTPClientScripted : public ::testing::Test {
protected:
    ftp_request_t request() const { return make_request(server_.url(), "u", "p"); }

    ScriptedFTPServer server_;
    FTPClientStack stack_;
    RecordingFTPOwner owner_;
    // Declared last and so destroyed first, while the owner it points to, the network stack and
    // the server still exist.
    FTPClient client_{&owner_};
};

TEST_F(FTPClientScripted, MultiLineGreetingAndForeignPasvAddress) {
    auto answers = server_.usual_answers("127,0,0,2");
    // In FTP "220-" opens a multi-line reply and "220 " with a space closes it, so the first two
    // lines alone must not trigger a command.
    answers[""] = "220-Welcome\r\n220-to the test\r\n220 ready\r\n";
    server_.start(answers, "0123456789");
    ASSERT_TRUE(download(stack_, client_, owner_, request()));
    EXPECT_EQ(owner_.events, (std::vector<std::string>{"connected", "complete"}));
    // The greeting is one reply, answered by one USER.
    ASSERT_FALSE(owner_.replies.empty());
    EXPECT_EQ(owner_.replies[0].code, 220);
    // The text keeps all three lines with their line ends.
    EXPECT_EQ(owner_.replies[0].text, answers[""]);
    EXPECT_EQ(owner_.commands[0], "USER u\r\n");
    EXPECT_EQ(owner_.commands[1], "PASS p\r\n");
    // The data connection went to the control connection's server, not to
    // the address the PASV reply named.
    EXPECT_TRUE(server_.data_accepted());
    // From the PASV reply the client takes the port but not the address, here 127.0.0.2.
    EXPECT_EQ(client_.status().data_port, server_.data_port());
    EXPECT_EQ(owner_.body, "0123456789");
    // Taken from the reply "213 10" to SIZE.
    EXPECT_EQ(client_.status().file_size, 10u);
}

TEST_F(FTPClientScripted, SilentControlConnectionOutlivesTheIdleTimeOut) {
    // Sockets made from here on close after one idle second; the transfer
    // takes three, during which only the data link carries bytes.
    Core_Socket::set_default_idle_timeout(1);
    // Ten bytes with 300 ms before each make three seconds. The gaps on the data link stay below
    // the one-second limit, while the control link is silent for the whole time.
    server_.start(server_.usual_answers(), "0123456789", false, std::chrono::milliseconds(300));
    const bool finished = download(stack_, client_, owner_, request());
    // Put back before the assertion, which leaves the function on failure and would otherwise pass
    // the one-second limit on to later tests.
    Core_Socket::set_default_idle_timeout(60);
    ASSERT_TRUE(finished);
    EXPECT_EQ(owner_.events, (std::vector<std::string>{"connected", "complete"}));
    EXPECT_EQ(owner_.body, "0123456789");
}

TEST_F(FTPClientScripted, ErrorRepliesSetTheirCodes) {
    struct case_t {
        const char* name;
        std::string verb;
        std::string reply;
        ftpclient_error_enum error;
    };
    // The error depends on the step and the text, not on the code alone. A 530 to PASS means too
    // many users when it speaks of a session limit and a refused login otherwise, and 421 is too
    // many users as a greeting but a plain server error at CWD. The endless greeting has no line
    // end, so the client has to give up on a reply that never completes.
    const case_t cases[] = {
        {"greeting 421", "", "421 Too many users\r\n", ftpclient_too_many_users},
        {"greeting other", "", "500 go away\r\n", ftpclient_server_response_error},
        {"endless greeting", "", std::string(100000, 'x'), ftpclient_server_response_error},
        {"USER refused", "USER", "530 no\r\n", ftpclient_refuse_login},
        {"PASS session limit", "PASS", "530 Not logged in, only 2 sessions from same IP allowed concurrently.\r\n",
         ftpclient_too_many_users},
        {"PASS refused", "PASS", "530 Login incorrect.\r\n", ftpclient_refuse_login},
        {"CWD 550", "CWD", "550 no such directory\r\n", ftpclient_file_not_found},
        {"CWD other", "CWD", "421 bye\r\n", ftpclient_server_response_error},
        {"TYPE refused", "TYPE", "504 no\r\n", ftpclient_server_response_error},
        {"SIZE refused", "SIZE", "550 no such file\r\n", ftpclient_file_not_found},
        {"SIZE without a number", "SIZE", "213 lots\r\n", ftpclient_server_response_error},
        {"SIZE negative", "SIZE", "213 -5\r\n", ftpclient_server_response_error},
        {"SIZE overflowing", "SIZE", "213 99999999999999999999999\r\n", ftpclient_server_response_error},
        {"PASV pending limit", "PASV", "425 Unable to listen, too many pending PASV requests from same client IP.\r\n",
         ftpclient_too_many_users},
        {"PASV refused", "PASV", "502 no passive mode here\r\n", ftpclient_pasv_not_allowed},
        {"PASV without brackets", "PASV", "227 Entering Passive Mode 127,0,0,1,4,1\r\n",
         ftpclient_server_response_error},
        {"PASV port byte above 255", "PASV", "227 Entering Passive Mode (127,0,0,1,300,1).\r\n",
         ftpclient_server_response_error},
        {"PASV port without numbers", "PASV", "227 Entering Passive Mode (127,0,0,1,x,y).\r\n",
         ftpclient_server_response_error},
        {"REST refused", "REST", "502 no resume\r\n", ftpclient_server_response_error},
        {"RETR refused", "RETR", "550 cannot read\r\n", ftpclient_file_not_found},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFTPServer server;
        auto answers = server.usual_answers();
        // Replaces one reply in an otherwise good conversation, so the failure can only come from
        // this step.
        answers[c.verb] = c.reply;
        server.start(answers, "0123456789");
        RecordingFTPOwner owner;
        FTPClient client(&owner);
        ASSERT_TRUE(download(stack_, client, owner, make_request(server.url(), "u", "p")));
        // Checks the last event only: whatever came before, each failure has to end in a close.
        EXPECT_EQ(owner.events.back(), "closed");
        EXPECT_EQ(client.status().error, make_ftpclient_error(c.error)) << client.status().error.message();
        EXPECT_TRUE(owner.body.empty() || c.verb == "RETR");
    }
}

TEST_F(FTPClientScripted, DataBeforeRetrIsRefused) {
    auto answers = server_.usual_answers();
    answers["REST"] = "";  // no answer: the client still waits for it
    // The payload reaches the data connection while the client still waits for the answer to REST,
    // so it has not asked for any file yet.
    server_.start(answers, "not the file", true);
    // True here because the close also counts as an end; the events below tell it from a
    // completion.
    ASSERT_TRUE(download(stack_, client_, owner_, request()));
    EXPECT_EQ(owner_.events, (std::vector<std::string>{"connected", "closed"}));
    EXPECT_EQ(client_.status().error, make_ftpclient_error(ftpclient_server_response_error));
    EXPECT_TRUE(owner_.body.empty());
}

// The client is closed while it is still delivering data, so it must cope with its own state
// changing under a callback.
TEST_F(FTPClientScripted, OwnerMayCloseFromInsideItsCallback) {
    server_.start(server_.usual_answers(), "0123456789");
    owner_.close_in_body = true;
    ASSERT_TRUE(client_.start(request()));
    // Waits for body bytes and not for an end: after its own close the owner hears neither
    // "complete" nor "closed", so download would never see the transfer finish.
    ASSERT_TRUE(stack_.pump_until([&] { return !owner_.body.empty(); }));
    // Gives late events time to arrive; without it the check below would pass too early.
    stack_.pump_for(std::chrono::milliseconds(200));
    // Nothing follows a close: neither the completion nor the close.
    EXPECT_EQ(owner_.events, (std::vector<std::string>{"connected"}));
    // Closing does not move the state on: it still names the step that was reached.
    EXPECT_EQ(client_.status().state, ftp_state_retr_sent);
}

TEST(FTPClientStart, RefusesRequestsItCannotSendSafely) {
    FTPClientStack stack;
    RecordingFTPOwner owner;
    FTPClient client(&owner);
    // An FTP command ends at the line break, so a decoded %0D%0A in a path would start another
    // command. The check therefore has to look at the decoded text, for the directory as well as
    // the file name.
    const char* refused[] = {
        "http://127.0.0.1/a/b.bin",          // not FTP
        "ftp:///a/b.bin",                     // no host
        "ftp://127.0.0.1/a/",                 // no file name
        "ftp://127.0.0.1",                    // no path at all
        "ftp://127.0.0.1/a/b.bin%0D%0ADELE%20x",  // a second command smuggled into RETR
        "ftp://127.0.0.1/a%0A/b.bin",         // ... into CWD
        "ftp://127.0.0.1/a/b%00.bin",
    };
    for (const char* url : refused) {
        ftp_request_t r;
        r.url = url;
        EXPECT_FALSE(client.start(r)) << url;
    }
    ftp_request_t r;
    r.url = "ftp://127.0.0.1/a/b.bin";
    // User and password are not URL-encoded here and go into USER and PASS, so raw line breaks in
    // them must be refused too, even a lone "\n".
    r.user = "u\r\nDELE x";
    EXPECT_FALSE(client.start(r));
    r.user = "u";
    r.password = "p\nx";
    EXPECT_FALSE(client.start(r));
    // Gives a connection that was started in spite of the refusal time to show up in the events.
    stack.pump_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(owner.events.empty());
    EXPECT_TRUE(owner.commands.empty());
}

TEST(FTPClientStart, ConnectFailureIsReported) {
    FTPClientStack stack;
    RecordingFTPOwner owner;
    FTPClient client(&owner);
    ftp_request_t r;
    // Nothing listens on this port, so the loopback connect is refused at once and does not run
    // into a time-out.
    r.url = "ftp://127.0.0.1:" + std::to_string(unused_port()) + "/b.bin";
    ASSERT_TRUE(download(stack, client, owner, r));
    // A failed connect brings two events, its own and then the close. An owner that waits only for
    // the close, as download does, is therefore not left hanging.
    EXPECT_EQ(owner.events, (std::vector<std::string>{"connect_failed", "closed"}));
    // The system's own error is passed on unchanged, not turned into one of the FTP client's
    // codes.
    EXPECT_EQ(client.status().error, boost::system::error_code(ECONNREFUSED, boost::system::system_category()));
    // The directory comes from the URL and is known although no connection was made.
    EXPECT_EQ(client.directory(), "/");
}

}  // namespace
