// Requests to the HTTP server with the remote panel behind it: the network
// core's server on a loopback port, the panel switched on with a login, the
// task manager's real task pool with one BitTorrent task over a real engine,
// and each input sent on a fresh TCP connection as a browser would send a
// request head and body. The panel's forms reach the real task pool, whose
// list goes back to its one task after every input. With the first input byte odd, the panel's login
// (and a same-origin Origin) is added after the request line, so that the
// pages behind the login and their forms are reached; even, the bytes go as
// they are.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/interface_bittorrent.h"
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
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "fuzz/bittorrent_host.h"
#include "fuzz/loopback_exchange.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

class PanelCallback : public Core_RemoteAccess::InterfaceRemoteAccess_Callback {
public:
    void on_task_added(const Core_TaskManage::TaskBasic*) override {}
    void on_task_changed(const Core_TaskManage::TaskBasic*) override {}
    void on_task_deleted() override {}
    void get_default_save_path(std::wstring& path) override { path = save_path; }
    std::wstring save_path;
};

class PanelHost {
public:
    static PanelHost& get() {
        static PanelHost* host = [] {
            auto* made = new PanelHost;
            // The core's threads stop before the process's static objects
            // that they use go away.
            std::atexit([] { get().shut_down(); });
            return made;
        }();
        return *host;
    }

    void shut_down() {
        panel_module_.stop();
        Core_Socket::close_tcp_listeners();
        bittorrent_.do_stop();
        stack_.shutdown();
    }

    void exchange(std::uint32_t source, const std::string& bytes) {
        qv_fuzz::loopback_exchange(stack_, port_, source, bytes);
        // A request may have added, started or deleted tasks; the list goes
        // back to its one task so that every input meets the same panel.
        while (pool_->task_count() > 1) pool_->remove_task(pool_->task_at(pool_->task_count() - 1));
        stack_.tick();
    }
    std::uint16_t port() const { return port_; }

private:
    PanelHost() {
        const std::filesystem::path folder = qv_fuzz::make_scratch_folder();
        Core_Socket::set_default_idle_timeout(0);
        bittorrent_.do_initialize();
        Core_BitTorrent::global_context()->disk.buffered_io = true;
        bittorrent_.do_start();
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_http_server, &adaptor_);
        Core_HTTPServer::InterfaceHTTPServer::set_instance(&http_module_);
        port_ = qv_test::unused_port();
        if (!Core_Socket::open_tcp_listeners({port_})) std::abort();
        auto& globals = Core_Common::core_globals;
        globals.remote_panel_enabled = true;
        globals.remote_access_port = port_;
        globals.panel_user = "fuzz";
        globals.panel_password = "fuzz-pw";
        globals.http_request_bodies_allowed = true;
        globals.remote_access_callback = &callback_;
        callback_.save_path = (folder / "save").wstring();

        pool_ = std::make_unique<Core_TaskManage::DownloadTaskPool>();
        tasks_module_.do_initialize();
        panel_module_.do_initialize();
        std::filesystem::create_directories(folder / "torrents");
        *Core_RemoteAccess::torrent_folder_setting() = (folder / "torrents").wstring();
        panel_module_.start();
        if (Core_RemoteAccess::RemoteAccessHTTP::instance() == nullptr) std::abort();

        auto* task = new Core_TaskManage::TaskBasic(Core_TaskManage::task_type_bittorrent);
        task->torrent->create_task();
        task->torrent->set_detail_file_path((folder / "detail.xml").wstring());
        task->torrent->set_save_path({(folder / "save").wstring(), L"content", false});
        task->torrent->set_torrent_data(qv_fuzz::sample_torrent());
        task->torrent->load_torrent();
        pool_->add_task(task);
    }

    qv_test::WireStack stack_;
    // Real task engines with their storage thread.
    Core_BitTorrent::InterfaceBitTorrent bittorrent_;
    Core_Wire::InterfaceWireCallbackServerTemplate<Core_HTTPServer::InterfaceHTTPServer> adaptor_;
    Core_HTTPServer::InterfaceHTTPServer http_module_;
    PanelCallback callback_;
    std::unique_ptr<Core_TaskManage::DownloadTaskPool> pool_;
    Core_TaskManage::InterfaceTaskManage tasks_module_;
    Core_RemoteAccess::InterfaceRemoteAccess panel_module_;
    std::uint16_t port_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    PanelHost& host = PanelHost::get();
    static std::uint32_t serial = 0;
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        const std::size_t line_end = bytes.find("\r\n");
        if (line_end != std::string::npos) {
            bytes.insert(line_end + 2, "Authorization: Basic ZnV6ejpmdXp6LXB3\r\nOrigin: http://127.0.0.1:" +
                                           std::to_string(host.port()) + "\r\n");
        }
    }
    host.exchange(qv_fuzz::loopback_source(serial++), bytes);
    return 0;
}
