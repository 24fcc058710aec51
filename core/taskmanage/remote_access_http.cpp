/*
 * Routes the HTTP server's calls to the panel's pages. panel_page finds the path in a fixed table,
 * check_login answers a request whose login fails, and the page is then called through its member
 * pointer; the head check runs the first two steps before a body is read. The pages share the
 * rest: the test of where a request came from, the timed global switch for request bodies, and the
 * notices posted to the host.
 */
#include "core/taskmanage/remote_access_http.h"

#include "core/common/core_globals.h"
#include "core/common/string_utils.h"
#include "core/common/url_value.h"
#include "core/common/vector_buffer.h"
#include "core/taskmanage/interface_remote_access_callback.h"
#include "core/taskmanage/interface_task_manage.h"

#include <boost/bind/bind.hpp>
#include <openssl/crypto.h>

namespace Core_RemoteAccess {

namespace {

using page_fn = bool (RemoteAccessHTTP::*)(RemoteAccessHTTP::request_t&, RemoteAccessHTTP::response_t&);

struct path_entry_t {
    const char* path;
    page_fn page;
};

// Searched in this order; paths compare exactly, case included.
const path_entry_t path_table[] = {
    {"/", &RemoteAccessHTTP::redirect_root},
    {"/panel/", &RemoteAccessHTTP::page_home},
    {"/panel/task_list", &RemoteAccessHTTP::page_task_list},
    {"/panel/task_detail", &RemoteAccessHTTP::page_task_detail},
    {"/panel/task_action", &RemoteAccessHTTP::page_task_action},
    {"/panel/task_delete", &RemoteAccessHTTP::page_task_delete},
    {"/panel/task_add_bt", &RemoteAccessHTTP::page_add_bt},
    {"/panel/task_add_bt_result", &RemoteAccessHTTP::page_add_bt_result},
    {"/panel/task_add_httpftp", &RemoteAccessHTTP::page_add_httpftp},
    {"/panel/task_add_httpftp_result", &RemoteAccessHTTP::page_add_httpftp_result},
    // The home page's debug block links to it.
    {"/panel/http_share_list", &RemoteAccessHTTP::page_http_share_list},
};

// Equal-time comparison of equal lengths, so the time a refusal takes says
// nothing about how much of a guessed secret was right.
bool same_secret(const std::string& given, const std::string& expected) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be known to
    // be equal first.
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

RemoteAccessHTTP::RemoteAccessHTTP() {
    set_instance(this);
    uptime_.reset();
    // Registered last, so the server gets to know the handler only when the rest is set up.
    Core_HTTPServer::add_handler(this);
}

RemoteAccessHTTP::~RemoteAccessHTTP() {
    // Taken off the server first, so no new request can re-arm the timer during the teardown. The
    // timer's callback holds a bare pointer to this object and must be cancelled before it goes.
    Core_HTTPServer::remove_handler(this);
    post_timer_.cancel();
    sender_.cancel_pending();
}

namespace {

// The panel's page for the request, or null when it is none of the panel's
// (or the panel is off, or the request came to another port).
const path_entry_t* panel_page(const RemoteAccessHTTP::request_t& request) {
    const Core_Common::core_globals_t& globals = Core_Common::core_globals;
    // A configured port of 0 matches nothing, not even a request whose local_port is 0 as well.
    if (!globals.remote_panel_enabled || globals.remote_access_port == 0 ||
        globals.remote_access_port != request.local_port)
        return nullptr;
    for (const path_entry_t& entry : path_table) {
        if (request.url_value.path == entry.path) return &entry;
    }
    return nullptr;
}

}  // namespace

bool RemoteAccessHTTP::on_http_request(request_t& request, response_t& response) {
    const path_entry_t* entry = panel_page(request);
    if (entry == nullptr) return false;
    // True here means refused, with the response already filled in, so the page must not run.
    if (check_login(request, response)) return true;
    return (this->*entry->page)(request, response);
}

// False covers two cases, a path that is not the panel's and a login that is right; neither gets
// an answer at this stage.
bool RemoteAccessHTTP::on_http_request_head(request_t& request, response_t& response) {
    return panel_page(request) != nullptr && check_login(request, response);
}

bool RemoteAccessHTTP::takes_request_body(const request_t& request) {
    const path_entry_t* entry = panel_page(request);
    // Compares the page function, not the path, so the rule still holds if a path in the table
    // changes.
    return entry != nullptr && (entry->page == &RemoteAccessHTTP::page_add_bt_result ||
                                entry->page == &RemoteAccessHTTP::page_add_httpftp_result);
}

bool RemoteAccessHTTP::check_login(const request_t& request, response_t& response) {
    const Core_Common::core_globals_t& globals = Core_Common::core_globals;
    // An unset login must be caught before the comparison: empty text equals empty text in
    // same_secret, so empty credentials would be let in.
    if (globals.panel_user.empty() || globals.panel_password.empty()) {
        response.status = 200;
        response.content_type = "text/html";
        Core_Common::buffer_assign_string(response.body, no_login_text);
        return true;
    }
    // Both compared in full, whatever the first one gave.
    const bool user_ok = same_secret(request.user, globals.panel_user);
    const bool password_ok = same_secret(request.password, globals.panel_password);
    if (user_ok && password_ok) return false;
    // Status 401 together with the realm makes a browser ask for the user name and password.
    response.status = 401;
    response.realm = realm;
    return true;
}

bool RemoteAccessHTTP::from_panel(const request_t& request) {
    std::string source;
    auto origin = request.headers.find("origin");
    if (origin != request.headers.end() && !origin->second.empty())
        source = origin->second;
    else if (!request.referer.empty())
        source = request.referer;
    else
        return false;
    if (source == "null") return false;
    Core_Common::UrlValue from;
    Core_Common::parse_url(source, from);
    auto port_of = [](const Core_Common::UrlValue& url) -> std::uint16_t { return url.port != 0 ? url.port : 80; };
    return Core_Common::to_lower_copy(from.scheme) == "http" &&
           Core_Common::to_lower_copy(from.host) == Core_Common::to_lower_copy(request.url_value.host) &&
           port_of(from) == port_of(request.url_value);
}

void RemoteAccessHTTP::allow_post() {
    Core_Common::core_globals.http_request_bodies_allowed = true;
    // Each form page starts the full 120 seconds again, so a form opened later is not cut off by
    // an earlier one's timer.
    post_timer_.set_timer_seconds(post_window_seconds, false, "RemoteAccessHTTP::on_post_timeout",
                                  boost::bind(&RemoteAccessHTTP::on_post_timeout, this));
}

void RemoteAccessHTTP::on_post_timeout() { close_post(); }

void RemoteAccessHTTP::close_post() {
    // The timer is not cancelled here; if it fires after an early close it only clears the same
    // flag again.
    if (!Core_Common::core_debug_enabled) Core_Common::core_globals.http_request_bodies_allowed = false;
}

void RemoteAccessHTTP::post_task_notice(const char* name, const TaskBasic* task, bool added) {
    if (Core_Common::core_globals.remote_access_callback == nullptr) return;
    sender_.post(
        [task, added] {
            // The host may have gone, or the task been deleted, meanwhile: a
            // notice never carries a task that is no longer listed.
            InterfaceRemoteAccess_Callback* callback = Core_Common::core_globals.remote_access_callback;
            // Both are looked up when the notice runs, not when it is posted, since either can
            // change in between.
            if (callback == nullptr || Core_TaskManage::task_index(task) < 0) return;
            if (added)
                callback->on_task_added(task);
            else
                callback->on_task_changed(task);
        },
        name);
}

}  // namespace Core_RemoteAccess
