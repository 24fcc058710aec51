#pragma once
// The remote panel's request handler: takes the HTTP server's requests for
// the panel's paths on the remote-access port while the panel is switched
// on, checks the Basic login, and serves the pages that list, inspect,
// start, stop, delete and add tasks. Every text taken from a task, a torrent,
// a peer or a request is HTML-escaped before it goes into a page. One
// instance, registered with the HTTP server for its whole life; GUI thread
// only.
#include "core/common/message_sender.h"
#include "core/common/singleton.h"
#include "core/common/timer_queue.h"
#include "core/common/timestamp.h"
#include "core/network/interface_http_server.h"

#include <cstdint>
#include <string>

namespace Core_BitTorrent {
struct task_info_t;
struct task_status_t;
}  // namespace Core_BitTorrent

namespace Core_TaskManage {
class TaskBasic;
}

namespace Core_RemoteAccess {

class RemoteAccessHTTP : public Core_HTTPServer::InterfaceHTTPServerHandler,
                         public Core_Common::Singleton<RemoteAccessHTTP> {
public:
    using request_t = Core_HTTPServer::http_server_request_t;
    using response_t = Core_HTTPServer::http_server_response_t;
    using TaskBasic = Core_TaskManage::TaskBasic;

    // How long the switch for request bodies stays open after a form page.
    static constexpr std::int32_t post_window_seconds = 120;
    static constexpr const char* realm = "Quillmar Remote Login";
    static constexpr const char* no_login_text =
        "Quillmar Remote Download Error: Please specify username and password in option dialog.";

    // Registers with the HTTP server and starts the uptime stopwatch.
    RemoteAccessHTTP();
    // Unregisters, cancels the body timer and drops notices still pending.
    ~RemoteAccessHTTP() override;

    bool on_http_request(request_t& request, response_t& response) override;
    // A request for a panel page with a wrong or missing login is refused
    // before its body is read.
    bool on_http_request_head(request_t& request, response_t& response) override;
    // Only the two add-task result pages read a body (their forms).
    bool takes_request_body(const request_t& request) override;

    // True when it filled in a refusal (401, or the no-login text).
    bool check_login(const request_t& request, response_t& response);
    // True only for a request that the panel's own pages sent: its Origin,
    // or else its Referer, names this panel's scheme, host and port. Pages
    // that change tasks refuse any other, so a foreign page cannot make a
    // logged-in browser start, stop, delete or add tasks, not even one that
    // suppresses its Referer: a request that names no source is refused,
    // and so is Origin "null".
    static bool from_panel(const request_t& request);
    // Opens the HTTP server's switch for request bodies and (re-)arms the
    // body timer.
    void allow_post();
    void on_post_timeout();
    const Core_Common::timer_handle& post_timer() const { return post_timer_; }
    Core_Common::timestamp_manual& uptime() { return uptime_; }

    // Pages (each returns true).
    bool redirect_root(request_t& request, response_t& response);
    bool page_home(request_t& request, response_t& response);
    bool page_task_list(request_t& request, response_t& response);
    bool page_task_detail(request_t& request, response_t& response);
    bool page_task_action(request_t& request, response_t& response);
    bool page_task_delete(request_t& request, response_t& response);
    // What each task served to HTTP share requests.
    bool page_http_share_list(request_t& request, response_t& response);
    bool page_add_bt(request_t& request, response_t& response);
    bool page_add_bt_result(request_t& request, response_t& response);
    bool page_add_httpftp(request_t& request, response_t& response);
    bool page_add_httpftp_result(request_t& request, response_t& response);
    bool page_bad_request(response_t& response);

    // Starts ("start") or stops ("stop") the task at index; false for no
    // task there or another action.
    bool do_task_action(std::int32_t index, const std::string& action);

    // "${NAME}" placeholders of text replaced by task variables ("T_...",
    // with task data) or global variables ("G_..."); unknown names give the
    // empty text, an unclosed "${" and the rest stay as they are. Values are
    // HTML-escaped.
    std::wstring expand_variables(const std::wstring& text, const Core_BitTorrent::task_info_t* info,
                                  const Core_BitTorrent::task_status_t* status, const TaskBasic* task);
    std::wstring task_variable(const std::wstring& name, const Core_BitTorrent::task_info_t& info,
                               const Core_BitTorrent::task_status_t& status, const TaskBasic* task);
    std::wstring global_variable(const std::wstring& name);
    static std::string peer_source_name(std::int32_t source);

    // Task creation; existing_index is -1 unless a duplicate was found.
    TaskBasic* add_bt_task_from_torrent(const std::string& torrent, const std::wstring& save_folder,
                                        std::int32_t& existing_index);
    TaskBasic* add_task_from_link(const std::string& link, std::int32_t& existing_index,
                                  const std::wstring& save_path, std::int32_t connections);
    TaskBasic* add_bt_task_from_link(const std::string& link, const std::wstring& save_path,
                                     std::int32_t& existing_index);

private:
    // Closes the switch for request bodies unless the core's debug switch is on.
    void close_post();
    void post_task_notice(const char* name, const TaskBasic* task, bool added);
    void fill_add_result(response_t& response, const char* page, TaskBasic* task, std::int32_t existing_index);
    bool page_add_form(response_t& response, const char* page);

    Core_Common::timestamp_manual uptime_;
    Core_Common::message_sender sender_;
    Core_Common::timer_handle post_timer_;
};

}  // namespace Core_RemoteAccess
