// The remote panel's pages: home, task list, task detail with its tabs,
// start/stop, delete, the bad-request page and the page variables.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/peer/peer_id_client.h"
#include "core/bittorrent/task/task_info.h"
#include "core/bittorrent/task/task_status.h"
#include "core/common/byte_values.h"
#include "core/common/core_globals.h"
#include "core/common/display_format.h"
#include "core/common/interface_client_status.h"
#include "core/common/ip_address.h"
#include "core/common/path.h"
#include "core/common/string_utils.h"
#include "core/common/system_info.h"
#include "core/common/time_helpers.h"
#include "core/common/url_value.h"
#include "core/common/vector_buffer.h"
#include "core/network/interface_socket.h"
#include "core/network/interface_wire.h"
#include "core/network/wire_counters.h"
#include "core/services/tracker_fixed_urls.h"
#include "core/taskmanage/download_task_pool.h"
#include "core/taskmanage/interface_remote_access_callback.h"
#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/remote_access_html.h"
#include "core/taskmanage/remote_access_http.h"
#include "core/taskmanage/remote_access_sources.h"
#include "core/taskmanage/remote_access_templates.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_bit_torrent.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

namespace Core_RemoteAccess {

using Core_BitTorrent::task_info_t;
using Core_BitTorrent::task_status_t;
using Core_Common::replace_all;
using Core_Common::to_string;
using Core_TaskManage::TaskBasic;

namespace {

// Builds the HTML pages of the remote panel and carries out its start, stop and delete requests. A
// page handler fills the ${NAME} placeholders of a template and stores the text in the response
// body; an action handler changes the task and answers with a redirect. Tasks are addressed by
// their index in the task list, so an id holds just until the list changes. The summary tab gets
// its values from expand_variables, which asks task_variable or global_variable by name. Text from
// outside is escaped before it enters the markup, since the row helpers insert their cells as they
// are.
std::string utf8(const std::wstring& text) { return Core_Common::wide_to_utf8(text); }
// Escaped UTF-8 of a wide text.
std::string esc(const std::wstring& text) { return html_escape(utf8(text)); }
std::string esc(const std::string& text) { return html_escape(text); }

// p / 10 "." p mod 10 "%".
std::string permille_text(std::int32_t p) { return to_string(p / 10) + "." + to_string(p % 10) + "%"; }

// Whole kilobytes, rounded down: 1535 bytes give "1" and 1023 give "0". rate_cell catches the
// rates below 1024 first, so that a slow transfer does not read as zero.
std::string kb(std::uint64_t bytes) { return to_string(static_cast<unsigned long long>(bytes / 1024)); }

std::string version_text() { return esc(Core_Common::core_globals.client_version); }

// The request's URL with another path (and, unless kept, no query).
std::string location_with(const RemoteAccessHTTP::request_t& request, const char* path, bool keep_query) {
    // Works on a copy, so the request's own URL stays as it came. Scheme, host and the rest are
    // carried over, and just the path and perhaps the query differ in the composed address.
    Core_Common::UrlValue url = request.url_value;
    url.path = path;
    if (!keep_query) url.query.clear();
    std::string out;
    Core_Common::compose_url(url, out);
    return out;
}

std::string query_value(const RemoteAccessHTTP::request_t& request, const char* name) {
    // A missing parameter and an empty one both come back as an empty string, so the handlers test
    // with empty() and cannot tell the two apart.
    auto it = request.query.find(name);
    return it == request.query.end() ? std::string() : it->second;
}

// The task at a valid index (below the count, compared unsigned).
TaskBasic* task_at_index(std::int32_t index) {
    // The cast turns a negative index into a huge one: -1, the fallback the handlers pass to
    // extract_int, becomes 4294967295 and fails the same comparison that rejects an index past the
    // end. One test thus covers both sides.
    if (static_cast<std::uint32_t>(index) >= Core_TaskManage::task_count()) return nullptr;
    return Core_TaskManage::task_at(static_cast<unsigned>(index));
}

// Without a download pool the count is 0, so the task list and G_RUNNING_TASK_NUM can be shown
// before or after the pool exists.
std::int32_t running_task_count() {
    Core_TaskManage::DownloadTaskPool* pool = Core_TaskManage::download_pool();
    return pool ? pool->running() : 0;
}

// Words for the task list and the status line of the detail page. A state other than run or hash
// reads "stopped", so a new state added to the enum would show as stopped until it gets its own
// line here.
const char* state_word(Core_BitTorrent::task_run_state_enum state) {
    if (state == Core_BitTorrent::task_state_run) return "running";
    if (state == Core_BitTorrent::task_state_hash) return "hashing";
    return "stopped";
}

// A finished BitTorrent task may be started again, while a finished download task may not; other
// task types cannot be started from the panel. do_task_action and the detail page's Start link
// both rely on this test, so what is offered and what is carried out stay in step.
bool can_start(const TaskBasic& task) {
    if (task.type == Core_TaskManage::task_type_bittorrent) return task.is_stopped();
    if (task.type == Core_TaskManage::task_type_download) return task.is_stopped() && !task.is_finished();
    return false;
}

// The counterpart of can_start: the task must be of one of the two types the panel controls and be
// running. A task of another type gets neither link.
bool can_stop(const TaskBasic& task) {
    return (task.type == Core_TaskManage::task_type_bittorrent || task.type == Core_TaskManage::task_type_download) &&
           task.is_running();
}

// A rate cell of the peers table.
std::string rate_cell(std::uint32_t rate, bool finished) {
    // finished speaks of the local task, not of the peer in the row: once it is complete the rate
    // cells stay blank. The results are ready markup with "&lt;" already escaped, so they must not
    // go through esc again. 1023 gives "&lt;1 kB/s", 1024 gives "1 kB/s" and 2047 still gives "1
    // kB/s".
    if (rate == 0 || finished) return "";
    if (rate < 1024) return "&lt;1 kB/s";
    return kb(rate) + " kB/s";
}

std::string size_cell(std::uint64_t bytes) { return kb(bytes) + " KB"; }

std::string printable_peer_id(const std::uint8_t* id) {
    // An id of zero bytes throughout means that none is known, and the cell is left blank instead
    // of showing a row of meaningless characters.
    const std::uint8_t zero[Core_BitTorrent::peer_id_size] = {};
    if (std::memcmp(id, zero, sizeof zero) == 0) return {};
    return Core_BitTorrent::peer_id_printable(id);
}

// The peer id of a row, which carries it as hexadecimal digits.
std::string printable_peer_id(const std::string& hex) {
    std::uint8_t id[Core_BitTorrent::peer_id_size] = {};
    // Digits that do not parse give an empty text, so a row without a usable id still keeps its
    // cell. A parsed id goes on to the overload above, which blanks the all-zero one too.
    if (!Core_Common::hex_to_hash20(hex, id)) return {};
    return printable_peer_id(id);
}

// Wraps the values as they are, without escaping, because some callers pass links or other markup.
// Text that comes from torrents, peers or trackers has to be escaped by the caller first.
std::string cells(const std::vector<std::string>& values) {
    std::string row = "<tr>";
    for (const std::string& v : values) row += "<td>" + v + "</td>";
    return row + "</tr>\r\n";
}

// "a.b.*.*" of a dotted address.
std::string masked_address(std::uint32_t ip) {
    std::vector<std::string> parts;
    Core_Common::split(Core_Common::ip_to_string(ip), ".", parts);
    // parts[0] and parts[1] exist after this test alone. If the address text does not split into
    // at least two parts, the mask hides it whole.
    if (parts.size() < 2) return "*.*.*.*";
    return parts[0] + "." + parts[1] + ".*.*";
}

// In debug mode the row names the source's URL, address and port. Otherwise it gives the label and
// the first two parts of the address, leaving out the URL and the port altogether.
std::string source_address(const Core_BitTorrent::p2sp_client_status_t& s, const char* label, bool debug) {
    if (debug)
        return std::string(label) + esc(s.display_url) + "[" + Core_Common::ip_to_string(s.ip) + ":" +
               to_string(s.port) + "]";
    return std::string(label) + masked_address(s.ip);
}

// The panel speaks English throughout, its debug rows too.
const wchar_t* const debug_label_download_slots = L"Allowed download connections";
const wchar_t* const debug_label_upload_slots = L"Allowed upload connections";
const wchar_t* const debug_label_long_seed = L"Long-term seed upload";
const wchar_t* const debug_label_rate = L"rate:";

}  // namespace

// Fills in the whole answer and returns true, so a handler can end with "return
// page_bad_request(response)" at any point. The status is 200, not an error code: a client that
// looks at the status alone cannot tell this page from a normal one.
bool RemoteAccessHTTP::page_bad_request(response_t& response) {
    std::string page = templates::bad_request;
    replace_all(page, "${VERSION_ASCII}", version_text());
    response.status = 200;
    Core_Common::buffer_assign_string(response.body, page);
    return true;
}

// Sends the browser to the panel's home path with a 302. The query is kept, so parameters given
// with the root address reach the home page's URL.
bool RemoteAccessHTTP::redirect_root(request_t& request, response_t& response) {
    response.status = 302;
    response.location = location_with(request, "/panel/", true);
    return true;
}

bool RemoteAccessHTTP::page_home(request_t&, response_t& response) {
    std::string page = templates::home;
    replace_all(page, "${VERSION_ASCII}", version_text());
    replace_all(page, "${BUILD_DATE}", esc(Core_Common::core_globals.build_date));
    // The debug block goes between the home template and page_end, so it lies inside the document
    // that page_end closes. Either network layer is skipped when it has no instance, which leaves
    // an empty dump rather than a failed page.
    if (Core_Common::core_debug_enabled) {
        std::ostringstream status;
        status << "==================\r\n=== Dump begin ===\r\n";
        if (Core_Socket::InterfaceSocket* socket = Core_Socket::InterfaceSocket::instance()) socket->dump_status(status);
        if (Core_Wire::InterfaceWire* wire = Core_Wire::InterfaceWire::instance()) wire->dump_status(status);
        status << "==== Dump end ====\r\n==================\r\n";
        std::string debug = templates::home_debug;
        // The dump is plain text, so it is escaped as a whole after both parts have been written
        // to the stream. Escaping the finished block would turn the template's own tags into text.
        replace_all(debug, "${SYSTEM_STATUS}", esc(status.str()));
        page += debug;
    }
    page += templates::page_end;
    Core_Common::buffer_assign_string(response.body, page);
    return true;
}

bool RemoteAccessHTTP::page_task_list(request_t&, response_t& response) {
    // The uptime is split into hours, minutes and seconds: 3725 seconds give 3725 / 3600 = 1,
    // (3725 / 60) % 60 = 2 and 3725 % 60 = 5. Hours are not wrapped at 24, so two days read as 48
    // hours.
    const std::int64_t t = uptime_.elapsed_seconds();
    std::string page = templates::task_list;
    replace_all(page, "${HOUR}", to_string(static_cast<long long>(t / 3600)));
    replace_all(page, "${MINUTE}", to_string(static_cast<long long>((t / 60) % 60)));
    replace_all(page, "${SECOND}", to_string(static_cast<long long>(t % 60)));
    // Read once and used both for the total shown and as the bound of the loop, so the number in
    // the heading agrees with the number of tasks visited.
    const unsigned count = Core_TaskManage::task_count();
    replace_all(page, "${RUNNING_TASK_NUM}", to_string(running_task_count()));
    replace_all(page, "${TOTAL_TASK_NUM}", to_string(count));
    // The two rates come from global_variable, so the list shows the same figures as a template
    // that names these variables. It returns wide text, hence the conversion.
    replace_all(page, "${G_DOWNLOAD_RATE_KB}", utf8(global_variable(L"G_DOWNLOAD_RATE_KB")));
    replace_all(page, "${G_UPLOAD_RATE_KB}", utf8(global_variable(L"G_UPLOAD_RATE_KB")));

    std::string rows;
    for (unsigned i = 0; i < count; ++i) {
        TaskBasic* task = Core_TaskManage::task_at(i);
        std::string row = templates::task_list_row;
        if (Core_TaskManage::is_bittorrent(task)) {
            task_info_t info;
            task_status_t status;
            task->torrent->get_task_info(info);
            task->torrent->get_statistics(status);
            const auto state = task->torrent->get_state();
            replace_all(row, "${TASK_DOWNSPEED}", kb(static_cast<std::uint32_t>(status.download_rate)) + "kB/s");
            replace_all(row, "${TASK_UPSPEED}", kb(static_cast<std::uint32_t>(status.upload_rate)) + "kB/s");
            // Whole megabytes, rounded down: 1572864 bytes read "1MB", and a torrent of less than
            // 1048576 bytes reads "0MB".
            replace_all(row, "${TASK_SIZE}",
                        to_string(static_cast<unsigned long long>(info.total_size / 1048576)) + "MB");
            replace_all(row, "${TASK_PROGRESS}", permille_text(status.progress));
            // The row carries the task's position in the list as its id, the same number
            // task_at_index takes. It is no lasting identity: a page loaded before the list
            // changed may hold ids that now mean another task or none.
            replace_all(row, "${TASK_ID}", to_string(i));
            replace_all(row, "${TASK_TYPE}", "BT");
            // This only chooses which link the row offers. When the link is followed,
            // do_task_action tests the task again with can_start or can_stop, so a state that
            // changed since the list was drawn does no harm to the request.
            replace_all(row, "${TASK_ACTION}", state == Core_BitTorrent::task_state_run ? "stop" : "start");
            replace_all(row, "${TASK_STATE}", state_word(state));
            replace_all(row, "${TASK_NAME}", esc(Core_Common::shorten_for_display(task->display_name(), 50)));
        }
        rows += row;
    }
    // The rows are put in after the heading's placeholders have been replaced, so a task name that
    // happens to contain one of the heading's placeholder texts is shown as it is.
    replace_all(page, "${TBODY_TASKLIST}", rows);
    Core_Common::buffer_assign_string(response.body, page);
    return true;
}

bool RemoteAccessHTTP::page_http_share_list(request_t&, response_t& response) {
    std::string rows;
    const unsigned count = Core_TaskManage::task_count();
    for (unsigned i = 0; i < count; ++i) {
        TaskBasic* task = Core_TaskManage::task_at(i);
        // Skipped tasks still use up their index. The link below has to carry i and not a count of
        // the rows shown, or it would open the wrong task.
        if (!Core_TaskManage::is_bittorrent(task)) continue;
        task_info_t info;
        task_status_t status;
        task->torrent->get_task_info(info);
        task->torrent->get_statistics(status);
        rows += cells({"<a href=\"/panel/task_detail?id=" + to_string(i) + "\">" +
                           esc(Core_Common::shorten_for_display(task->display_name(), 50)) + "</a>",
                       utf8(task_variable(L"T_HTTP_SHARE_UPLOAD_AUTO", info, status, task)),
                       utf8(task_variable(L"T_HTTP_SHARE_UPLOAD_RATE_KB", info, status, task)) + " kB/s"});
    }
    // With no BitTorrent task in the list, one row spanning the three columns says "none" in place
    // of an empty table body.
    if (rows.empty()) rows = "<tr><td colspan=\"3\">none</td></tr>\r\n";
    std::string page = templates::http_share_list;
    replace_all(page, "${TBODY_SHARES}", rows);
    Core_Common::buffer_assign_string(response.body, page);
    return true;
}

// The return value tells whether the request made sense, not whether anything changed. Starting a
// task that already runs returns true and does nothing; a bad index or a word other than "start"
// and "stop", the empty one included, returns false.
bool RemoteAccessHTTP::do_task_action(std::int32_t index, const std::string& action) {
    TaskBasic* task = task_at_index(index);
    if (task == nullptr) return false;
    bool changed = false;
    if (action == "start") {
        if (can_start(*task)) {
            task->start();
            changed = true;
        }
    } else if (action == "stop") {
        if (can_stop(*task)) {
            task->stop();
            changed = true;
        }
    } else {
        return false;
    }
    // The notice goes out after the task was really started or stopped, so a repeated request that
    // finds nothing to do posts none.
    if (changed) post_task_notice("RemoteAccessHTTP::on_task_changed", task, false);
    return true;
}

bool RemoteAccessHTTP::page_task_action(request_t& request, response_t& response) {
    const std::string id = query_value(request, "id");
    const std::string action = query_value(request, "action");
    // All conditions are checked before the task is looked up or touched. from_panel has to accept
    // the request as well, because a plain URL is enough to ask for a change.
    if (id.empty() || (action != "start" && action != "stop") || !from_panel(request))
        return page_bad_request(response);
    const std::int32_t index = Core_Common::extract_int(id, -1);
    if (task_at_index(index) == nullptr || !do_task_action(index, action)) return page_bad_request(response);
    response.status = 302;
    // The redirect leads away from the action's URL, so reloading the page that follows fetches
    // the list again and does not repeat the action.
    response.location = location_with(request, "/panel/task_list", true);
    return true;
}

// Deletes in a fixed order: stop the torrent, finish the stop, delete files if the engine is there
// and stopped, take the task out of the pool, then report and redirect. The file step needs the
// torrent object, so it must come before the removal. "delete_task" and "delete_all" differ only
// in the flags given to delete_files.
bool RemoteAccessHTTP::page_task_delete(request_t& request, response_t& response) {
    const std::string id = query_value(request, "id");
    const std::string action = query_value(request, "action");
    if (id.empty() || (action != "delete_task" && action != "delete_all") || !from_panel(request))
        return page_bad_request(response);
    TaskBasic* task = task_at_index(Core_Common::extract_int(id, -1));
    Core_TaskManage::DownloadTaskPool* pool = Core_TaskManage::download_pool();
    // Both the task and the pool must be there before anything is stopped. Checking the pool later
    // could leave a task stopped but not removed.
    if (task == nullptr || pool == nullptr) return page_bad_request(response);
    if (Core_TaskManage::is_bittorrent(task)) {
        // stop comes first because the deletion below is asked for only when the state is
        // task_state_stop. Tasks of other types have no torrent part here and go straight to the
        // removal.
        task->torrent->stop();
        // The task goes: its stop completes at once, and the stop's work on
        // the files (or the end of its check) goes on on the storage thread,
        // where the deletion follows it.
        task->torrent->finish_stopping_in_background();
        if (task->torrent->has_engine() && task->torrent->get_state() == Core_BitTorrent::task_state_stop) {
            // One flag serves all three arguments: true for "delete_all", false for "delete_task".
            // The call is made in both cases.
            const bool all = action == "delete_all";
            // What could not be removed is named in the task's event log.
            task->torrent->delete_files(all, all, all);
        }
    }
    // The task pointer must not be used after this call. That is why the torrent's work comes
    // earlier and the notice below carries no reference to the task.
    pool->remove_task(task);
    pool->refresh_view();
    if (Core_Common::core_globals.remote_access_callback != nullptr) {
        sender_.post(
            [] {
                // The callback is read again when the posted function runs, since it may have been
                // cleared after the test that led to the post. The lambda captures nothing, so it
                // holds no pointer that could outlive its object.
                if (InterfaceRemoteAccess_Callback* callback = Core_Common::core_globals.remote_access_callback)
                    callback->on_task_deleted();
            },
            "RemoteAccessHTTP::on_task_deleted");
    }
    response.status = 302;
    // The query is dropped here, unlike after start or stop: its id named the task that has just
    // been removed, and the same index may now belong to another one.
    response.location = location_with(request, "/panel/task_list", false);
    return true;
}

namespace {

// One tab of the detail page: label is the text shown, and word is the value of the "show"
// parameter. The words are compared again in page_task_detail, so a new tab needs an entry in the
// table and a branch there.
struct tab_t {
    const char* label;
    const char* word;
};
const tab_t bittorrent_tabs[] = {
    {"Summary", "summary"}, {"Trackers", "trackers"}, {"Files", "files"}, {"Peers", "peers"}, {"Log", "log"}};
const tab_t download_tabs[] = {{"Summary", "summary"}, {"Connections", "connection"}, {"Log", "log"}};

// Builds the row of tab links, separated by " | ", with the selected one in red. A selected word
// that matches no tab leaves all of them plain. The links still contain ${TASK_ID}, so the caller
// must replace that placeholder after inserting this text.
template <std::size_t N>
std::string tab_list(const tab_t (&tabs)[N], const std::string& selected) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i != 0) out += " | ";
        std::string label = tabs[i].label;
        if (selected == tabs[i].word) label = "<font color=red>" + label + "</font>";
        out += "<a href=\"/panel/task_detail?id=${TASK_ID}&show=" + std::string(tabs[i].word) + "\">" + label + "</a>";
    }
    return out;
}

std::string log_tab(const TaskBasic& task) {
    std::vector<Core_BitTorrent::task_event_t> events;
    // Uses the torrent part without a test, as do the other tab builders; the caller enters them
    // after is_bittorrent has accepted the task.
    task.torrent->get_events(events);
    std::string rows;
    for (const Core_BitTorrent::task_event_t& e : events)
        rows += "<tr><td width=\"150\">" + esc(Core_Common::time_to_text(e.time)) + "</td><td>" + esc(e.text) +
                "</td></tr>\r\n";
    // An empty log still gives a complete table with one row. The result must not be empty,
    // because page_task_detail takes empty text as a sign that no tab matched.
    if (rows.empty()) rows = "<tr><td colspan=\"2\">empty</td></tr>";
    return "<table><tr><td><table border=\"1\" cellspacing=\"0\"><tr><th>Time</th><th>Message</th></tr>\r\n" + rows +
           "</table></td><td></td></tr></table>";
}

std::string trackers_tab(const TaskBasic& task) {
    Core_BitTorrent::task_tracker_tiers_rows_t tiers;
    task.torrent->get_tracker_list(tiers);
    // The group tracker's address is shown as it is announced to, with the
    // torrent's group in its host.
    task_info_t info;
    task.torrent->get_task_info(info);
    std::string out =
        "<table border=\"1\" cellspacing=\"0\"><tr><th>Tracker URL</th><th>Retries</th><th>Time Remaining</th>"
        "<th>Status</th></tr>\r\n";
    for (const std::vector<Core_BitTorrent::task_tracker_row_t>& tier : tiers) {
        for (std::size_t i = 0; i < tier.size(); ++i) {
            const Core_BitTorrent::task_tracker_row_t& t = tier[i];
            // The first tracker of a tier is shown as the one in use, with its countdown and
            // status. The others are marked as queued by "Q:" before the retry count, and one that
            // has reached 11 retries reads "waiting".
            const bool first = i == 0;
            std::string remaining, status;
            const std::string text = Core_Common::wide_to_utf8(t.status);
            if (first) {
                // A tier whose timer is not armed shows no time.
                if (t.next_announce_seconds >= 0)
                    remaining = esc(Core_Common::format_remaining_time(t.next_announce_seconds));
                status = t.registered ? "logged in; " + esc(text) : esc(text);
            } else if (t.retries >= 11) {
                remaining = "waiting";
            }
            const std::string url = Core_TrackerClient::expand_tracker_group(t.url, info.info_hash.data());
            // The URL is unescaped for reading first and escaped for HTML last. The other way
            // round, a percent-coded "<" in a tracker address would come out as live markup.
            out += cells({esc(Core_Common::url_unescape(url)), (first ? "" : "Q:") + to_string(t.retries),
                          remaining, status});
        }
    }
    return out + "</table>";
}

std::string files_tab(TaskBasic& task) {
    std::vector<Core_BitTorrent::task_file_t> files;
    task.torrent->get_file_list(files);
    std::string out =
        "<table border=\"1\" cellspacing=\"0\"><tr><th>Priority</th><th>Progress</th><th>File Name</th>"
        "<th>Size</th><th>LT Seed</th><th>Operation Method</th></tr>\r\n";
    for (const Core_BitTorrent::task_file_t& f : files) {
        std::string priority = f.priority == -1  ? "Banned"
                               : f.priority == 1 ? "High"
                               : f.priority == 2 ? "Very High"
                                                 : "Normal";
        // A complete file reads "Finished" whatever its priority, so this must come after the
        // priority has been turned into a word.
        if (f.progress_permille == 1000) priority = "Finished";
        const std::string progress = f.priority == -1 ? "--" : permille_text(f.progress_permille);
        // The extra ("LT Seed") sources the file has, or why it takes none.
        std::string seeds;
        // A count of zero or more is shown as a number. A negative one means the file takes no
        // extra sources, and the digest tells which of the two reasons to give.
        if (f.mirror_count >= 0) {
            seeds = to_string(static_cast<int>(f.mirror_count));
        } else {
            // A digest whose bytes are all zero counts as none given; a single non-zero byte makes
            // it a real one.
            const bool hashed =
                std::any_of(f.file_hash.begin(), f.file_hash.end(), [](std::uint8_t b) { return b != 0; });
            seeds = hashed ? "No Support (extra sources are off for this task)"
                           : "No Support (the torrent gives no digest of this file)";
        }
        // How the file is open now, and the error that closed it.
        std::string method = f.open_state == Core_BitTorrent::file_open_write       ? "RW"
                             : f.open_state == Core_BitTorrent::file_open_read_only ? "R"
                             : f.open_state == Core_BitTorrent::file_closed_after_error ? "error"
                                                                                      : "closed";
        // The error is added whenever one is recorded, whatever the open state says. The message
        // is plain text from outside the page, so it is escaped.
        if (f.last_error) method += ": " + esc(f.last_error.message());
        out += cells({priority, progress, esc(f.relative_path), esc(Core_Common::format_size(f.size)), seeds,
                      method});
    }
    return out + "</table>";
}

std::string peer_name(const Core_BitTorrent::peer_info_t& p, bool debug, bool with_account) {
    std::string name;
    // The prefix tells where the peer was learned from, and it appears in debug mode alone. The
    // account marks need with_account, which peers_tab sets just for connected peers; the
    // account's name and number again need debug mode.
    if (debug) name = RemoteAccessHTTP::peer_source_name(p.source);
    name += Core_Common::ip_to_string(p.ip) + ":" + to_string(p.port);
    if (with_account && !p.user_name.empty()) {
        name += "[Registered User]";
        if (debug) name += "[" + esc(p.user_name) + ":" + to_string(p.user_number) + "]";
    }
    return name;
}

// Lists the local client first, then the extra sources, then the connected, connecting and known
// peers. The table has twelve columns, so a row must pass twelve values to cells, with "" where it
// has nothing to say; one value too few would shift the rest under the wrong headings.
std::string peers_tab(TaskBasic& task) {
    const bool debug = Core_Common::core_debug_enabled;
    task_status_t status;
    task.torrent->get_statistics(status);
    const bool finished = status.progress == 1000;
    const bool stopped = task.torrent->get_state() == Core_BitTorrent::task_state_stop;
    const Core_BitTorrent::BitTorrentTaskWrapper& engine = *task.torrent;

    std::string out =
        "<table border=\"1\" cellspacing=\"0\"><tr><th>IP</th><th>Progress</th><th>Down Rate</th><th>Up Rate</th>"
        "<th>Down Size</th><th>Up Size</th><th>Initiation</th><th>Peer Down Rate</th><th>Connection Time</th>"
        "<th>Client Type</th><th>Peer ID</th><th>Status</th></tr>\r\n";
    out += cells({"Myself", permille_text(status.progress),
                  rate_cell(static_cast<std::uint32_t>(status.download_rate), finished), "",
                  size_cell(static_cast<std::uint64_t>(status.downloaded)),
                  size_cell(static_cast<std::uint64_t>(status.uploaded)), "", "",
                  esc(Core_Common::format_duration(status.run_seconds)), "Quillmar",
                  esc(printable_peer_id(Core_BitTorrent::current_peer_id())), ""});
    // The first row is made from the statistics and can be shown without an engine. The lists
    // below are asked of the engine, so the table is closed here when there is none.
    if (!engine.has_engine()) return out + "</table>";

    // Every group but the first ends after 100 rows.
    auto limited = [&out](std::size_t& n) {
        // Call this before a row is added, and leave the loop when it returns false. Rows 1 to 100
        // raise n from 0 to 100; the attempt at row 101 adds the "more" line and sets n to 101, so
        // the line cannot appear twice. A group of exactly 100 rows gets no such line, as no
        // further call is made.
        if (n == 100) {
            out += "<tr><td colspan=\"12\">...and more...</td></tr>\r\n";
            ++n;
            return false;
        }
        return n < 100 && (++n, true);
    };
    using source_list_fn =
        void (Core_BitTorrent::BitTorrentTaskWrapper::*)(std::vector<Core_BitTorrent::p2sp_client_status_t>&) const;
    auto source_rows = [&](source_list_fn list, bool vip, const char* label) {
        // rows and n belong to this one call, so each list given to source_rows has a limit of 100
        // of its own. The list is chosen by a pointer to the member function that fills it.
        std::vector<Core_BitTorrent::p2sp_client_status_t> rows;
        (engine.*list)(rows);
        std::size_t n = 0;
        for (const Core_BitTorrent::p2sp_client_status_t& s : rows) {
            if (!limited(n)) break;
            std::string first;
            // A VIP source is named without any address outside debug mode, not even the masked
            // one that other sources show.
            if (vip)
                first = debug ? "VIP Download: " + esc(s.display_url) + "[" + Core_Common::ip_to_string(s.ip) + ":" +
                                    to_string(s.port) + "]"
                              : "VIP Download";
            else
                first = source_address(s, label, debug);
            std::string progress = "100%";
            if (debug) progress += permille_text(s.file_progress_permille);
            out += cells({first, progress, rate_cell(s.download_rate, finished), "", size_cell(s.downloaded), "",
                          "Local", "", "", "", "", stopped ? "" : esc(s.status)});
        }
    };
    using Core_BitTorrent::BitTorrentTaskWrapper;
    source_rows(&BitTorrentTaskWrapper::get_vip_sources, true, "");
    source_rows(&BitTorrentTaskWrapper::get_webseed_sources, false, "WebSeed: ");
    source_rows(&BitTorrentTaskWrapper::get_active_p2sp_sources, false, "LT Seed: ");
    // Sources that are being connected or are idle appear in debug mode only. They carry the same
    // label as the active ones, so the status column is what tells them apart.
    if (debug) {
        source_rows(&BitTorrentTaskWrapper::get_connecting_p2sp_sources, false, "LT Seed: ");
        source_rows(&BitTorrentTaskWrapper::get_idle_p2sp_sources, false, "LT Seed: ");
    }

    std::vector<Core_BitTorrent::peer_info_t> peers;
    engine.get_connected_peers(peers);
    std::size_t n = 0;
    for (const Core_BitTorrent::peer_info_t& p : peers) {
        if (!limited(n)) break;
        std::string peer_rate;
        // The rate at which the peer itself downloads, left blank when it already has everything
        // or reports none. Small rates keep their bytes here: 512 gives "512 B/s" and 1536 gives
        // "1 kB/s".
        if (p.progress_permille != 1000 && p.peer_download_rate != 0)
            peer_rate = p.peer_download_rate >= 1024 ? kb(p.peer_download_rate) + " kB/s"
                                                     : to_string(p.peer_download_rate) + " B/s";
        out += cells({peer_name(p, debug, true), permille_text(p.progress_permille),
                      rate_cell(p.download_rate, finished), rate_cell(p.upload_rate, finished),
                      size_cell(p.downloaded), size_cell(p.uploaded), p.remote_initiated ? "Remote" : "Local",
                      peer_rate, esc(Core_Common::format_duration(p.connected_seconds)), esc(p.client),
                      esc(printable_peer_id(p.peer_id)), stopped ? "" : esc(p.status)});
    }
    // The vector is reused for the next group, so it is emptied first and no peer of the previous
    // group can remain in it. The row count starts again at 0 for the same reason.
    peers.clear();
    engine.get_connecting_peers(peers);
    n = 0;
    for (const Core_BitTorrent::peer_info_t& p : peers) {
        if (!limited(n)) break;
        out += cells({peer_name(p, debug, false), permille_text(p.progress_permille), "", "", size_cell(p.downloaded),
                      size_cell(p.uploaded), "", "", "", esc(p.client), "", stopped ? "" : esc(p.status)});
    }
    peers.clear();
    engine.get_known_peers(peers);
    n = 0;
    for (const Core_BitTorrent::peer_info_t& p : peers) {
        if (!limited(n)) break;
        out += cells({peer_name(p, debug, false), "", "", "", size_cell(p.downloaded), size_cell(p.uploaded), "", "",
                      "", esc(p.client), "", stopped ? "" : esc(p.status)});
    }
    return out + "</table>";
}

}  // namespace

// Carries out an optional action, then draws one tab of the task. The page is filled from the
// outside in: tabs, status and action links first, then the task's id, and the tab's content last.
bool RemoteAccessHTTP::page_task_detail(request_t& request, response_t& response) {
    const std::string id = query_value(request, "id");
    const std::int32_t index = Core_Common::extract_int(id, -1);
    if (id.empty() || task_at_index(index) == nullptr) return page_bad_request(response);
    const std::string log_index_text = query_value(request, "log_index");
    const std::int32_t log_index = Core_Common::extract_int(log_index_text, 0);
    const std::string action = query_value(request, "action");
    // Viewing needs no further proof, but a request that carries an action must be accepted by
    // from_panel before the action below may run.
    if (!action.empty() && !from_panel(request)) return page_bad_request(response);
    // The result is ignored on purpose of the flow here: with no action the call returns false and
    // changes nothing, and an unknown word still leads to the page being drawn.
    do_task_action(index, action);
    // The action may have changed the list; look the task up again.
    TaskBasic* task = task_at_index(index);
    if (task == nullptr) return page_bad_request(response);
    std::string show = query_value(request, "show");
    if (show.empty()) show = "summary";

    std::string page = templates::task_detail;
    replace_all(page, "${TASK_NAME}", esc(Core_Common::shorten_for_display(task->display_name(), 20)));
    if (task->type == Core_TaskManage::task_type_bittorrent)
        replace_all(page, "${TASK_DETAIL_TAB_LIST}", tab_list(bittorrent_tabs, show));
    else if (task->type == Core_TaskManage::task_type_download)
        replace_all(page, "${TASK_DETAIL_TAB_LIST}", tab_list(download_tabs, show));

    std::string status_text = "<table><tr><td>Status:</td><td>";
    if (Core_TaskManage::is_bittorrent(task)) {
        task_status_t status;
        task->torrent->get_statistics(status);
        status_text += std::string(state_word(task->torrent->get_state())) + " (" + permille_text(status.progress) + ")";
    }
    status_text += "</td></tr></table>";
    replace_all(page, "${TASK_DETAIL_STATUS}", status_text);

    // The action links lead back to the tab now shown, and on the log tab they keep log_index too.
    // The id is the index this request was made with.
    std::string link_base = "/panel/task_detail?id=" + to_string(index) + "&show=" + esc(show);
    if (show == "log") link_base += "&log_index=" + to_string(log_index);
    auto action_cell = [&](bool allowed, const char* word, const char* label) {
        // An action that is not possible now is shown as plain text in place of a link. With a
        // running task, "Start" is plain and "Stop" can be clicked.
        if (!allowed) return std::string(label);
        std::string cell = "<a href='${ACTION_LINK}'> " + std::string(label) + " </a>";
        replace_all(cell, "${ACTION_LINK}", link_base + "&action=" + word);
        return cell;
    };
    replace_all(page, "${TASK_DETAIL_ACTION_LIST}",
                "<table><tr><td>Action:</td><td>" + action_cell(can_start(*task), "start", "Start") + "</td><td>" +
                    action_cell(can_stop(*task), "stop", "Stop") + "</td></tr></table>");
    // Has to follow the insertion of the tab list, whose links bring further ${TASK_ID}
    // placeholders into the page. Done earlier, it would leave those links without a task number.
    replace_all(page, "${TASK_ID}", to_string(index));

    std::string info;
    if (Core_TaskManage::is_bittorrent(task)) {
        if (show == "summary") {
            task_info_t task_info;
            task_status_t status;
            task->torrent->get_task_info(task_info);
            task->torrent->get_statistics(status);
            // A running task and a stopped one use different sets of rows. The same flag decides
            // below whether the debug part mentions the connection slots.
            const bool running = task->is_running();
            std::wstring rows = Core_Common::utf8_to_wide(running ? templates::summary_running
                                                                  : templates::summary_stopped);
            // The debug rows are added as text with placeholders, before the expansion, so that a
            // single pass of expand_variables fills in the template's rows and these alike.
            if (Core_Common::core_debug_enabled) {
                rows += L"<tr><td>&nbsp;</td><td></td></tr>\r\n<tr><td>Debug Info</td><td></td></tr>\r\n"
                        L"<tr><td>Task Size</td><td>${T_SIZE_BYTE}</td></tr>\r\n";
                if (running)
                    rows += std::wstring(L"<tr><td>") + debug_label_download_slots +
                            L"</td><td>${T_DOWNLOAD_SLOTS}</td></tr>\r\n<tr><td>" + debug_label_upload_slots +
                            L"</td><td>${T_UPLOAD_SLOTS}</td></tr>\r\n";
                rows += std::wstring(L"<tr><td>") + debug_label_long_seed +
                        L"</td><td>${T_HTTP_SHARE_UPLOAD_AUTO} " + debug_label_rate +
                        L" ${T_HTTP_SHARE_UPLOAD_RATE_KB} kB/s</td></tr>\r\n";
            }
            info = "<table border=\"1\" cellspacing=\"0\"><tr><th>Item</th><th>Value</th></tr>\r\n" +
                   utf8(expand_variables(rows, &task_info, &status, task)) + "</table>";
        } else if (show == "log") {
            info = log_tab(*task);
        } else if (show == "trackers") {
            info = trackers_tab(*task);
        } else if (show == "peers") {
            info = peers_tab(*task);
        } else if (show == "files") {
            info = files_tab(*task);
        }
    }
    // The tab builders return at least an empty table, so empty text here means that no branch
    // above handled the request, for example because "show" held an unknown word.
    if (info.empty()) return page_bad_request(response);
    // The content goes in last, after all other placeholders of the page were replaced. A file or
    // tracker name that contains text such as ${TASK_ID} is therefore left as it is.
    replace_all(page, "${TASK_DETAIL_INFO}", info);
    Core_Common::buffer_assign_string(response.body, page);
    return true;
}

// The number is an index into the table, so the order of the names must follow the source numbers.
// 4 gives the "dht" entry, while -1 or 10 falls outside 0 to 9 and gives just ": ".
std::string RemoteAccessHTTP::peer_source_name(std::int32_t source) {
    static const char* const names[] = {"tkr_tcp   ", "tkr_udp   ", "tkr_qm    ", "tkr_qm_udp", "dht       ",
                                        "peer_exchg", "passive   ", "manual    ", "history   ", "unkown    "};
    if (source < 0 || source > 9) return ": ";
    return std::string(names[source]) + ": ";
}

// Copies the text and replaces each ${NAME} by its value in one pass from left to right. With
// three tasks, "a ${G_TASK_NUM} b" becomes "a 3 b". Values go straight to the output and are not
// scanned again, so a torrent's comment that contains "${" cannot call up another variable.
std::wstring RemoteAccessHTTP::expand_variables(const std::wstring& text, const task_info_t* info,
                                                const task_status_t* status, const TaskBasic* task) {
    std::wstring out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = text.find(L"${", pos);
        if (open == std::wstring::npos) break;
        const std::size_t close = text.find(L'}', open + 2);
        // A "${" without a closing brace ends the search, and the final append copies it and
        // everything after it unchanged.
        if (close == std::wstring::npos) break;
        out.append(text, pos, open - pos);
        const std::wstring name = text.substr(open + 2, close - open - 2);
        // Names that start with T_ need both info and status. Without them the name goes to
        // global_variable, which answers names without the G_ prefix with an empty text, so the
        // placeholder simply disappears.
        const bool task_name = info != nullptr && status != nullptr && name.size() >= 3 && name.compare(0, 2, L"T_") == 0;
        // Values are escaped here and nowhere else on this path. task_variable and global_variable
        // return plain text, and escaping there as well would show entities such as "&amp;" to the
        // reader.
        out += html_escape(task_name ? task_variable(name, *info, *status, task) : global_variable(name));
        pos = close + 1;
    }
    out.append(text, pos, std::wstring::npos);
    return out;
}

// Looks a T_ name up and returns its value as unescaped text; a name it does not know gives an
// empty one. Comparison is exact, so a name changed here must be changed in the templates too.
// task may be null: the name then comes from info, the link is empty and the extra upload counts
// as 0.
std::wstring RemoteAccessHTTP::task_variable(const std::wstring& name, const task_info_t& info,
                                             const task_status_t& status, const TaskBasic* task) {
    using Core_Common::format_size;
    using Core_Common::to_wstring;
    auto kb_w = [](std::int64_t rate) { return to_wstring(static_cast<long long>(rate / 1024)); };
    // Serves two names per figure from one stem: T_SIZE_AUTO gives a readable size and T_SIZE_BYTE
    // the bare number of bytes. It returns false and leaves value alone when neither matches.
    auto size_pair = [&](const wchar_t* stem, std::uint64_t bytes, std::wstring& value) {
        const std::wstring s = stem;
        if (name == s + L"_AUTO") {
            value = format_size(bytes);
            return true;
        }
        if (name == s + L"_BYTE") {
            value = to_wstring(static_cast<unsigned long long>(bytes));
            return true;
        }
        return false;
    };
    std::wstring v;
    if (name == L"T_TORRENTFILE") return info.torrent_path;
    if (name == L"T_DISP_NAME") return task ? task->display_name() : info.display_name;
    if (name == L"T_CREATE_TIME") return Core_Common::time_to_text_w(info.create_date);
    if (name == L"T_FINISH_TIME") return Core_Common::time_to_text_w(info.finish_date);
    if (name == L"T_COMMENT") {
        // Carriage returns are removed first and line feeds then become spaces, so a "\r\n" pair
        // turns into one space and the comment stays on a single line.
        std::wstring comment = Core_Common::replace_all_copy(info.comment, L"\r", L"");
        return Core_Common::replace_all_copy(comment, L"\n", L" ");
    }
    if (name == L"T_SAVE_LOCATION")
        return Core_Common::path_native_string(Core_Common::path_join(info.save_folder, info.save_name));
    if (name == L"T_INFOHASH") return Core_Common::utf8_to_wide(info.info_hash.to_hex(false));
    if (name == L"T_QM_LINK") return task ? Core_Common::utf8_to_wide(task->product_link()) : L"";
    // The chain stops at the first stem that matches, and v then holds its text. The plain names
    // are measured since the start, while those with ALL in them are the totals.
    if (size_pair(L"T_SIZE", info.total_size, v) || size_pair(L"T_SEL_SIZE", status.selected_size, v) ||
        size_pair(L"T_PIECE_SIZE", static_cast<std::uint64_t>(info.piece_length), v) ||
        size_pair(L"T_LEFT_SIZE", static_cast<std::uint64_t>(status.bytes_left), v) ||
        size_pair(L"T_DOWNLOADED", status.downloaded_since_start, v) ||
        size_pair(L"T_UPLOADED", status.uploaded_since_start, v) ||
        size_pair(L"T_RUBBISH", status.rubbish_since_start, v) ||
        size_pair(L"T_DISCARD", status.discarded_since_start, v) ||
        size_pair(L"T_ALL_DOWNLOADED", status.downloaded, v) || size_pair(L"T_ALL_UPLOADED", status.uploaded, v) ||
        size_pair(L"T_ALL_RUBBISH", status.rubbish, v) || size_pair(L"T_ALL_DISCARD", status.discarded, v))
        return v;
    // The progress row of a stopped task reads the same figure as that of a
    // running one.
    if (name == L"T_SELECTION_PERCENT" || name == L"T_PROGRESS_PERCENT")
        return Core_Common::format_permille(status.progress);
    if (name == L"T_TOTAL_PERCENT") return Core_Common::format_permille(status.progress_all);
    if (name == L"T_TOTAL_PIECES") return to_wstring(info.piece_count);
    if (name == L"T_LEFT_PIECES") return to_wstring(status.pieces_left);
    if (name == L"T_TIME_ELAPSED") return Core_Common::format_duration(status.total_run_seconds);
    if (name == L"T_TIME_DL_ELAPSED") return Core_Common::format_duration(status.total_download_seconds);
    if (name == L"T_DOWNLOAD_RATE_KB") return kb_w(status.download_rate);
    if (name == L"T_UPLOAD_RATE_KB") return kb_w(status.upload_rate);
    if (name == L"T_AVERAGE_DOWNLOAD_RATE_KB") return kb_w(status.average_download_rate);
    if (name == L"T_AVERAGE_UPLOAD_RATE_KB") return kb_w(status.average_upload_rate);
    if (name == L"T_DOWNLOAD_SLOTS") return to_wstring(status.download_slots);
    if (name == L"T_UPLOAD_SLOTS") return to_wstring(status.upload_slots);
    if (name == L"T_CONNECTING_PEERS") return to_wstring(status.connecting_peers);
    if (name == L"T_CONNECTED_PEERS") return to_wstring(status.connected_peers);
    if (name == L"T_CONNECTED_SEEDS") return to_wstring(status.connected_seeds);
    if (name == L"T_MAX_CONNECTED_PEERS") return to_wstring(status.known_peers);
    if (name == L"T_MAX_CONNECTED_SEEDS") return to_wstring(status.seeds);
    // The task's extra upload, or 0 without a task. The rate below is worked out from this total
    // and the total running time, so it is an average and not the speed of the moment.
    const std::uint64_t shared = task ? task->extra_upload : 0;
    if (name == L"T_HTTP_SHARE_UPLOAD_AUTO") return format_size(shared);
    if (name == L"T_HTTP_SHARE_UPLOAD_RATE_KB")
        return kb_w(task_status_t::average_rate(static_cast<std::int64_t>(shared), status.total_run_seconds));
    return L"";
}

// The counterpart of task_variable for figures of the whole program, used by expand_variables and
// directly by the task list. Each group of names fetches its data only when asked for, and a name
// it does not know gives an empty text. Some values get an extra part in brackets in debug mode,
// so they are meant for reading, not for parsing.
std::wstring RemoteAccessHTTP::global_variable(const std::wstring& name) {
    using Core_Common::format_size;
    using Core_Common::to_wstring;
    if (name.size() < 3 || name.compare(0, 2, L"G_") != 0) return L"";
    const bool debug = Core_Common::core_debug_enabled;
    if (name == L"G_TASK_NUM") return to_wstring(Core_TaskManage::task_count());
    if (name == L"G_RUNNING_TASK_NUM") return to_wstring(running_task_count());
    if (name == L"G_TCP_CONNECTED_NUM" || name == L"G_TCP_CONNECTING_NUM") {
        Core_Wire::wire_connection_count_t counts;
        Core_Wire::get_connection_counts(counts);
        if (name == L"G_TCP_CONNECTED_NUM")
            return to_wstring(counts.connected) +
                   (debug ? L"(" + to_wstring(counts.connected_incoming) + L" incoming)" : L"");
        return to_wstring(counts.connecting) +
               (debug ? L"(" + to_wstring(counts.connecting_pending) + L" pending)" : L"");
    }
    if (name == L"G_TCP_CONNECTED_MAX" || name == L"G_TCP_CONNECTING_MAX") {
        Core_Wire::wire_connection_limit_t limits;
        Core_Wire::get_connection_limits(limits);
        if (name == L"G_TCP_CONNECTING_MAX") return to_wstring(limits.max_half_open);
        // A limit of 0 stands for no limit and is shown as a word, since a bare "0" would read as
        // if no connection were allowed.
        return limits.max_connected == 0 ? L"Unlimited" : to_wstring(limits.max_connected);
    }
    if (name == L"G_DOWNLOAD_RATE_KB" || name == L"G_UPLOAD_RATE_KB") {
        Core_Wire::wire_stat_t stat;
        Core_Wire::get_global_stat(stat);
        return to_wstring((name == L"G_DOWNLOAD_RATE_KB" ? stat.receive_rate : stat.send_rate) / 1024);
    }
    if (name == L"G_UPLOAD_RATE_PERSISTENT_SEEDING_KB") return L"0";
    if (name == L"G_LAN_IP" || name == L"G_WAN_IP") {
        Core_Common::client_status_snapshot_t status;
        Core_Common::InterfaceClientStatus::get_status(status);
        const std::uint32_t ip = name == L"G_LAN_IP" ? status.local_ip : status.external_ip;
        // Address 0 means that it is not known yet, and the value stays empty instead of showing a
        // row of zeros.
        return ip == 0 ? L"" : Core_Common::utf8_to_wide(Core_Common::ip_to_string(ip));
    }
    if (name == L"G_AVAIL_PHYS_MEM_AUTO") return format_size(Core_Common::get_memory_status().available_physical);
    if (name == L"G_AVAIL_PHYS_MEM_BYTE") return to_wstring(Core_Common::get_memory_status().available_physical);

    panel_global_figures_t f;
    // Names answered above have returned by now, so the figures are gathered just for those that
    // follow. When no source is registered, f keeps the values it was constructed with.
    if (RemoteAccessSources* sources = remote_access_sources()) sources->get_global_figures(f);
    if (name == L"G_UPLOAD_SLOTS_STATS") {
        std::int64_t sum = 0;
        std::wstring joined;
        // Adds up the slots and also joins them as text. Slots of 4, 3 and 5 give "4+3+5" in debug
        // mode and "12" otherwise; an empty list gives an empty text or "0".
        for (std::int32_t slots : f.upload_slots) {
            sum += slots;
            joined += (joined.empty() ? L"" : L"+") + to_wstring(slots);
        }
        return debug ? joined : to_wstring(static_cast<long long>(sum));
    }
    if (name == L"G_CACHE_SIZE_AUTO")
        return format_size(f.cache_size) +
               (debug ? L"(pending: " + to_wstring(static_cast<unsigned long long>(f.cache_pending)) + L")" : L"");
    if (name == L"G_CACHE_SIZE_BYTE") return to_wstring(static_cast<unsigned long long>(f.cache_size));
    if (name == L"G_CACHE_REQ_READ_COUNT") return to_wstring(static_cast<unsigned long long>(f.read_requests));
    if (name == L"G_CACHE_REQ_WRITE_COUNT") return to_wstring(static_cast<unsigned long long>(f.write_requests));
    // The four DICK names are matched letter by letter like the rest, so their spelling must stay
    // the same here and in any template that uses them.
    if (name == L"G_CACHE_DICK_READ_COUNT") return to_wstring(static_cast<unsigned long long>(f.disk_reads));
    if (name == L"G_CACHE_DICK_WRITE_COUNT") return to_wstring(static_cast<unsigned long long>(f.disk_writes));
    if (name == L"G_CACHE_REQ_READ_RATE") return Core_Common::format_one_decimal(f.read_request_rate);
    if (name == L"G_CACHE_REQ_WRITE_RATE") return Core_Common::format_one_decimal(f.write_request_rate);
    if (name == L"G_CACHE_DICK_READ_RATE") return Core_Common::format_one_decimal(f.disk_read_rate);
    if (name == L"G_CACHE_DICK_WRITE_RATE") return Core_Common::format_one_decimal(f.disk_write_rate);
    if (name == L"G_CACHE_READ_HIT") return Core_Common::format_permille(f.read_hit_permille);
    if (name == L"G_CACHE_WRITE_HIT") return Core_Common::format_permille(f.write_hit_permille);
    if (name == L"G_LISTEN_PORT_TCP") return to_wstring(Core_Socket::get_listen_port());
    if (name == L"G_LISTEN_PORT_UDP") return to_wstring(f.udp_port);
    return L"";
}

}  // namespace Core_RemoteAccess
