// The remote panel's gate over real HTTP on 127.0.0.1: which requests it
// takes (switch, port, path), the Basic login, the redirect of "/", and the
// switch for request bodies that the add-task forms open for 120 seconds.
#include "core/common/base_n.h"
#include "core/common/timer_queue.h"
#include "tests/core/taskmanage/remote_panel_stack.h"
#include "tests/support/fake_clock.h"

#include <chrono>

namespace {

using namespace qv_test;
using Core_Common::core_globals;

TEST_F(RemotePanel, RequestsOutsideThePanelAreClosedUnanswered) {
    struct case_t {
        const char* what;
        bool enabled;
        int port_offset;  // added to the listening port; -1 means port 0
        const char* path;
    };
    const case_t cases[] = {
        {"switch off", false, 0, "/panel/"},
        {"no remote-access port", true, -1, "/"},
        {"another port", true, 1, "/panel/task_list"},
        {"no final slash", true, 0, "/panel"},
        {"capitals", true, 0, "/PANEL/"},
        {"unknown page", true, 0, "/panel/no_such_page"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        core_globals.remote_panel_enabled = c.enabled;
        core_globals.remote_access_port = c.port_offset < 0 ? 0 : static_cast<std::uint16_t>(port + c.port_offset);
        const http_reply_t reply = request(c.path);
        EXPECT_FALSE(reply.answered) << reply.status;
    }
    core_globals.remote_panel_enabled = true;
    core_globals.remote_access_port = port;
    const http_reply_t reply = request("/panel/task_list?x=1&y=2");
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("Total Tasks: 0"), std::string::npos);
}

TEST_F(RemotePanel, WrongOrMissingCredentialsGet401WithTheRealm) {
    const std::string good = std::string(user) + ":" + password;
    struct case_t {
        const char* what;
        std::string credentials;
        int status;
    };
    const case_t cases[] = {
        {"none", "", 401},
        {"other password", std::string(user) + ":wrong", 401},
        {"password prefix", std::string(user) + ":s3cret", 401},
        {"other user", std::string("someone:") + password, 401},
        {"user in capitals", std::string("PANEL-USER:") + password, 401},
        {"right", good, 200},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        http_reply_t reply = request("/panel/", "", c.credentials);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(reply.headers["www-authenticate"], "Basic realm=\"Quillmar Remote Login\"");
            EXPECT_EQ(reply.body, "");
        } else {
            EXPECT_NE(reply.body.find("Version: 1.9"), std::string::npos);
        }
    }
}

TEST_F(RemotePanel, WithoutAConfiguredLoginEveryPageAnswersTheFixedText) {
    add_task();
    for (bool empty_user : {true, false}) {
        core_globals.panel_user = empty_user ? "" : user;
        core_globals.panel_password = empty_user ? password : "";
        for (const char* path : {"/", "/panel/", "/panel/task_list", "/panel/task_detail?id=0",
                                 "/panel/task_action?id=0&action=start", "/panel/task_delete?id=0&action=delete_task",
                                 "/panel/task_add_bt", "/panel/task_add_bt_result", "/panel/task_add_httpftp",
                                 "/panel/task_add_httpftp_result"}) {
            SCOPED_TRACE(path);
            // Even credentials that match the one configured half do not help.
            const http_reply_t reply = request(path, "", ":");
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, Core_RemoteAccess::RemoteAccessHTTP::no_login_text);
        }
    }
    // Nothing was done behind the text.
    EXPECT_EQ(Core_TaskManage::task_count(), 1u);
    EXPECT_FALSE(core_globals.http_request_bodies_allowed);
}

TEST_F(RemotePanel, RootRedirectsToTheHomePageKeepingTheQuery) {
    http_reply_t reply = request("/?a=1&b=2");
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.headers["location"], url("/panel/?a=1&b=2"));
}

TEST_F(RemotePanel, FormPagesOpenTheSwitchForRequestBodies) {
    EXPECT_FALSE(core_globals.http_request_bodies_allowed);
    // A body while the switch is closed never reaches a page.
    http_reply_t refused = request("/panel/task_add_httpftp_result", "--data-urlencode url=magnet:?xt=x");
    EXPECT_FALSE(refused.answered);
    // The clock stands still while the page is asked for, so the window
    // armed when it was served is whole.
    FakeClock clock;
    EXPECT_EQ(request("/panel/task_add_httpftp").status, 200);
    EXPECT_TRUE(core_globals.http_request_bodies_allowed);
    EXPECT_EQ(panel->post_timer().remaining_seconds(), Core_RemoteAccess::RemoteAccessHTTP::post_window_seconds);
    // The result page closes it again (the core's debug switch is off).
    EXPECT_EQ(request("/panel/task_add_httpftp_result", "--data-urlencode url=magnet:?xt=x").status, 200);
    EXPECT_FALSE(core_globals.http_request_bodies_allowed);
}

// Someone without the login cannot make the program take in a body: the
// refusal comes as soon as the head is read, and the body announced is
// never waited for.
TEST_F(RemotePanel, ALoginIsCheckedBeforeTheRequestBodyIsRead) {
    ASSERT_EQ(request("/panel/task_add_httpftp").status, 200);  // bodies allowed now
    const std::string client = R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.settimeout(2)
s.sendall(b"POST /panel/task_add_httpftp_result HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          b"Authorization: Basic " + sys.argv[2].encode() + b"\r\n"
          b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1048576\r\n\r\n")
try:
    print(s.recv(4096).decode(errors="replace").split("\r\n")[0])
except socket.timeout:
    print("no answer")
)";
    const auto basic = [](const std::string& login) {
        std::string encoded;
        Core_Common::base64_encode(encoded, login.data(), login.size());
        return shell_quote(encoded);
    };
    const command_result_t wrong = run_pumping("/usr/bin/python3 -c " + shell_quote(client) + " " +
                                               std::to_string(port) + " " + basic("someone:wrong"));
    EXPECT_EQ(wrong.output, "HTTP/1.0 401 Unauthorized\n");
    // With the login the body is waited for as before.
    const command_result_t right = run_pumping(
        "/usr/bin/python3 -c " + shell_quote(client) + " " + std::to_string(port) + " " +
        basic(std::string(user) + ":" + password));
    EXPECT_EQ(right.output, "no answer\n");
}

TEST_F(RemotePanel, TheModuleKeepsOneHandlerFromStartToStop) {
    EXPECT_NE(Core_RemoteAccess::torrent_folder_setting(), nullptr);
    panel_module.start();
    EXPECT_EQ(Core_RemoteAccess::RemoteAccessHTTP::instance(), panel);
    EXPECT_EQ(http_module_.handlers().size(), 1u);
    request("/panel/task_add_bt");
    EXPECT_TRUE(panel->post_timer().is_armed());
    const std::size_t timers = Core_Common::TimerQueue::main()->size();

    panel_module.stop();
    EXPECT_EQ(Core_RemoteAccess::RemoteAccessHTTP::instance(), nullptr);
    EXPECT_TRUE(http_module_.handlers().empty());
    EXPECT_EQ(Core_Common::TimerQueue::main()->size(), timers - 1);
    EXPECT_FALSE(request("/panel/").answered);

    panel_module.start();
    panel = Core_RemoteAccess::RemoteAccessHTTP::instance();
    EXPECT_EQ(request("/panel/").status, 200);
}

// The body timer on a fake clock, without the network.
class RemotePanelTimer : public TaskManageFixture {
protected:
    void SetUp() override {
        TaskManageFixture::SetUp();
        Core_Common::core_debug_enabled = false;
    }
    void TearDown() override {
        core_globals.http_request_bodies_allowed = false;
        Core_Common::core_debug_enabled = false;
        TaskManageFixture::TearDown();
    }
    void advance_seconds(std::uint32_t seconds) {
        clock.advance(seconds * 1000);
        Core_Common::TimerQueue::main()->tick();
    }

    FakeClock clock;
};

TEST_F(RemotePanelTimer, ShowingAFormAgainReArmsTheOneTimer) {
    Core_RemoteAccess::RemoteAccessHTTP panel;
    panel.allow_post();
    advance_seconds(100);
    EXPECT_TRUE(core_globals.http_request_bodies_allowed);
    panel.allow_post();
    EXPECT_EQ(Core_Common::TimerQueue::main()->size(), 1u);
    EXPECT_EQ(panel.post_timer().remaining_seconds(), 120);
    advance_seconds(100);
    EXPECT_TRUE(core_globals.http_request_bodies_allowed);
    advance_seconds(19);
    EXPECT_TRUE(core_globals.http_request_bodies_allowed);
    // A timer runs once the clock has passed its due time.
    advance_seconds(1);
    clock.advance(1);
    Core_Common::TimerQueue::main()->tick();
    EXPECT_FALSE(core_globals.http_request_bodies_allowed);
    EXPECT_FALSE(panel.post_timer().is_armed());
}

TEST_F(RemotePanelTimer, WithTheDebugSwitchOnTheBodySwitchStaysOpen) {
    Core_Common::core_debug_enabled = true;
    Core_RemoteAccess::RemoteAccessHTTP panel;
    panel.allow_post();
    advance_seconds(121);
    EXPECT_TRUE(core_globals.http_request_bodies_allowed);
}

TEST_F(RemotePanelTimer, TheHandlerCancelsItsTimerWhenDeleted) {
    {
        Core_RemoteAccess::RemoteAccessHTTP panel;
        panel.allow_post();
    }
    EXPECT_EQ(Core_Common::TimerQueue::main()->size(), 0u);
    advance_seconds(200);
    EXPECT_TRUE(core_globals.http_request_bodies_allowed);
}

}  // namespace
