#pragma once
// The remote panel as the program runs it, on the test thread as the core's
// thread: the network core with the real HTTP server on a loopback listening
// port, the task manager module with the real task pool over fake engines
// that also offer the panel's engine operations, and the panel module
// started with a login. curl is the browser.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/task/bittorrent_task_wrapper.h"
#include "core/common/bencode.h"
#include "core/common/core_globals.h"
#include "core/network/http_server_impl.h"
#include "core/network/interface_http_server.h"
#include "core/network/interface_socket.h"
#include "core/network/interface_wire_callback_templates.h"
#include "core/taskmanage/download_task_pool.h"
#include "core/taskmanage/interface_remote_access.h"
#include "core/taskmanage/interface_remote_access_callback.h"
#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/remote_access_http.h"
#include "core/taskmanage/remote_access_sources.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/wire_stack.h"
#include "tests/core/taskmanage/task_manage_fakes.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace qv_test {

using namespace std::chrono_literals;

class PanelEngine : public FakeEngine {
public:
    PanelEngine(Core_BitTorrent::BitTorrentTaskWrapper& wrapper, call_log& log) : FakeEngine(wrapper, log) {}

    // Reads what a real engine would show of the torrent: its info hash,
    // name and trackers.
    bool load_torrent() override {
        FakeEngine::load_torrent();
        const std::string& bytes = torrent_data;
        Core_Common::bencode_tree_t tree;
        std::string hash;
        if (!tree.parse(bytes.data(), bytes.size()) || !tree.get_string("__InfoHash__", hash) || hash.size() != 20)
            return false;
        std::memcpy(info.info_hash.bytes.data(), hash.data(), 20);
        tree.get_text_w("info-name.utf-8", "info-name", info.torrent_name, 0);
        info.display_name = info.torrent_name;
        std::string url;
        if (tree.get_string("announce", url)) trackers.push_back(url);
        for (int i = 0; tree.get_string("announce-list-" + std::to_string(i) + "-0", url); ++i)
            if (std::find(trackers.begin(), trackers.end(), url) == trackers.end()) trackers.push_back(url);
        return true;
    }
    // A task made from a link is known by the link's info hash.
    void set_link_info(const Core_BitTorrent::task_link_t& l) override {
        FakeEngine::set_link_info(l);
        if (!l.info_hash.is_zero()) info.info_hash = l.info_hash;
    }
};

// Records the panel's notices in the shared log.
class PanelCallback : public Core_RemoteAccess::InterfaceRemoteAccess_Callback {
public:
    explicit PanelCallback(call_log& log) : log_(log) {}
    void on_task_added(const Core_TaskManage::TaskBasic* t) override {
        log_.push_back("on_task_added " + std::to_string(Core_TaskManage::task_index(t)));
    }
    void on_task_changed(const Core_TaskManage::TaskBasic* t) override {
        log_.push_back("on_task_changed " + std::to_string(Core_TaskManage::task_index(t)));
    }
    void on_task_deleted() override { log_.push_back("on_task_deleted"); }
    void get_default_save_path(std::wstring& path) override { path = default_save_path; }

    std::wstring default_save_path;

private:
    call_log& log_;
};

// Whether a page (or any reply text) holds the part.
inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct http_reply_t {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    bool answered = false;  // a status line came back
};

class RemotePanel : public ::testing::Test {
protected:
    static constexpr const char* user = "panel-user";
    static constexpr const char* password = "s3cret-pw";

    void SetUp() override {
        // The pages show the BitTorrent module's peer id and cache figures
        // when it runs: a test that starts it ends it too.
        ASSERT_EQ(Core_BitTorrent::global_context(), nullptr) << "an earlier test left the BitTorrent module running";
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_http_server, &adaptor_);
        Core_HTTPServer::InterfaceHTTPServer::set_instance(&http_module_);
        // A port found free can be taken by a test running beside this one
        // before it is bound here: another is tried then.
        bool listening = false;
        for (int attempt = 0; attempt < 10 && !listening; ++attempt) {
            port = unused_port();
            listening = Core_Socket::open_tcp_listeners({port});
        }
        ASSERT_TRUE(listening);
        auto& globals = Core_Common::core_globals;
        globals.remote_panel_enabled = true;
        globals.remote_access_port = port;
        globals.panel_user = user;
        globals.panel_password = password;
        globals.http_request_bodies_allowed = false;
        globals.client_version = L"1.9";
        globals.remote_access_callback = &callback;
        Core_Common::core_debug_enabled = false;

        pool = std::make_unique<Core_TaskManage::DownloadTaskPool>();
        tasks_module.do_initialize();
        Core_BitTorrent::BitTorrentTaskWrapper::set_engine_factory([this](Core_BitTorrent::BitTorrentTaskWrapper& w) {
            auto e = std::make_unique<PanelEngine>(w, log);
            e->info.info_hash.bytes[0] = next_hash++;
            e->info.display_name = L"task " + std::to_wstring(e->info.info_hash.bytes[0]);
            engines.push_back(e.get());
            return std::unique_ptr<Core_BitTorrent::BitTorrentTaskWrapper::Engine>(std::move(e));
        });
        panel_module.do_initialize();
        *Core_RemoteAccess::torrent_folder_setting() = (std::filesystem::path(dir.path()) / "torrents").wstring();
        panel_module.start();
        panel = Core_RemoteAccess::RemoteAccessHTTP::instance();
        ASSERT_NE(panel, nullptr);
    }

    void TearDown() override {
        Core_RemoteAccess::set_remote_access_sources(nullptr);
        panel_module.stop();
        panel_module.uninitialize();
        tasks_module.do_uninitialize();
        pool.reset();
        after_tasks_deleted();
        Core_BitTorrent::BitTorrentTaskWrapper::set_engine_factory({});
        auto& globals = Core_Common::core_globals;
        globals.remote_panel_enabled = false;
        globals.remote_access_port = 0;
        globals.panel_user.clear();
        globals.panel_password.clear();
        globals.http_request_bodies_allowed = false;
        globals.remote_access_callback = nullptr;
        Core_Common::core_debug_enabled = false;
        stack.shutdown();
        Core_HTTPServer::InterfaceHTTPServer::set_instance(nullptr);
    }

    // What a fixture with more modules ends once no task is left.
    virtual void after_tasks_deleted() {}

    // A listed BitTorrent task with a loaded engine, stopped.
    Core_TaskManage::TaskBasic* add_task(const std::wstring& name = L"") {
        auto* t = new Core_TaskManage::TaskBasic(Core_TaskManage::task_type_bittorrent);
        t->torrent->create_task();
        if (!name.empty()) engine_of(t).info.display_name = name;
        pool->add_task(t);
        return t;
    }
    PanelEngine& engine_of(Core_TaskManage::TaskBasic* t) {
        return *dynamic_cast<PanelEngine*>(t->torrent->engine());
    }

    command_result_t run_pumping(const std::string& command) { return stack.run_pumping(command); }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // curl with the panel's login unless credentials are given ("" for none),
    // as the panel's own pages send it: with a Referer of the panel unless
    // the extra arguments name one ("-H 'Referer:'" sends none).
    http_reply_t request(const std::string& path, const std::string& extra = "",
                         const std::string& credentials = std::string(user) + ":" + password) {
        std::string command = "curl -s -i --max-time 20 -H 'Expect:' ";
        if (!credentials.empty()) command += "-u " + shell_quote(credentials) + " ";
        if (extra.find("Referer:") == std::string::npos) command += "-e " + shell_quote(url("/panel/task_list")) + " ";
        command += extra + " " + shell_quote(url(path)) + " 2>/dev/null";
        return parse_reply(run_pumping(command).output);
    }

    static http_reply_t parse_reply(const std::string& raw) {
        http_reply_t reply;
        const std::size_t head_end = raw.find("\r\n\r\n");
        if (raw.compare(0, 5, "HTTP/") != 0 || head_end == std::string::npos) return reply;
        reply.answered = true;
        reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
        std::size_t line = raw.find("\r\n") + 2;
        while (line < head_end) {
            const std::size_t next = raw.find("\r\n", line);
            const std::string header = raw.substr(line, next - line);
            const std::size_t colon = header.find(':');
            if (colon != std::string::npos) {
                std::string name = header.substr(0, colon);
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                reply.headers[name] = header.substr(colon + 2);
            }
            line = next + 2;
        }
        reply.body = raw.substr(head_end + 4);
        return reply;
    }

    WireStack stack;
    Core_Wire::InterfaceWireCallbackServerTemplate<Core_HTTPServer::InterfaceHTTPServer> adaptor_;
    Core_HTTPServer::InterfaceHTTPServer http_module_;
    std::uint16_t port = 0;
    call_log log;
    PanelCallback callback{log};
    std::unique_ptr<Core_TaskManage::DownloadTaskPool> pool;
    Core_TaskManage::InterfaceTaskManage tasks_module;
    Core_RemoteAccess::InterfaceRemoteAccess panel_module;
    Core_RemoteAccess::RemoteAccessHTTP* panel = nullptr;
    std::vector<PanelEngine*> engines;
    std::uint8_t next_hash = 1;
    TempDir dir;
};

}  // namespace qv_test
