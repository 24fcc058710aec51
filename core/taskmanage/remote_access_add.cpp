// The remote panel's add-task forms and result pages, and the creation of
// BitTorrent tasks from an uploaded .torrent or from a product or magnet
// link.
#include "core/bittorrent/task/task_info.h"
#include "core/bittorrent/task/task_link.h"
#include "core/common/core_globals.h"
#include "core/common/download_link.h"
#include "core/common/file_system.h"
#include "core/common/path.h"
#include "core/common/string_utils.h"
#include "core/common/system_info.h"
#include "core/common/url_value.h"
#include "core/common/vector_buffer.h"
#include "core/network/http_form.h"
#include "core/taskmanage/download_task_pool.h"
#include "core/taskmanage/interface_remote_access.h"
#include "core/taskmanage/interface_remote_access_callback.h"
#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/remote_access_html.h"
#include "core/taskmanage/remote_access_http.h"
#include "core/taskmanage/remote_access_templates.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_bit_torrent.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace Core_RemoteAccess {

using Core_TaskManage::TaskBasic;
using Core_TaskManage::TaskBitTorrent;

namespace {

// Bytes kept free in a stored name for "[N]" and the extension.
constexpr std::size_t name_suffix_room = 32;
// Numbered names tried before the upload is refused.
constexpr int max_name_tries = 10000;

// A folder the panel may use: not empty, and no ".." element anywhere, so a
// form cannot lead a task's files out of the folder it names.
bool usable_folder(const std::wstring& folder) {
    // none_of holds for an empty list, so a path that yields no elements would pass the test below
    // if it were not refused here.
    if (Core_Common::path_is_empty(folder)) return false;
    std::vector<std::wstring> elements;
    Core_Common::path_elements(folder, elements);
    // Whole elements are compared: a folder called "a..b" passes, while a single element equal to
    // ".." is enough to refuse the path.
    return std::none_of(elements.begin(), elements.end(), [](const std::wstring& e) { return e == L".."; });
}

// A task or torrent name as one file-name element: no separators, never "."
// or "..", short enough for the system with room for a suffix.
std::wstring safe_name(std::wstring name, const wchar_t* fallback) {
    // Cleaning comes first because it can change the name; the tests for empty, "." and ".." have
    // to see the cleaned result.
    Core_Common::make_safe_file_name(name);
    if (name.empty() || name == L"." || name == L"..") name = fallback;
    // The longest addition made below is "[9999].torrent", 14 bytes, so it fits in the 32 kept
    // free and the numbered name stays within the system's limit.
    return Core_Common::shorten_file_name(name, Core_Common::max_file_name_bytes - name_suffix_room);
}

Core_Common::path_t torrent_folder() {
    // A missing setting and an empty one are treated alike: both lead to the "Torrents" folder
    // beside the program module.
    const std::wstring* setting = torrent_folder_setting();
    if (setting != nullptr && !setting->empty()) return Core_Common::path_t(*setting);
    return Core_Common::path_join(Core_Common::get_module_folder(), Core_Common::path_t(L"Torrents"));
}

// A link's trackers, each in a tier of its own.
void set_link_trackers(Core_BitTorrent::task_link_t& record, const std::vector<std::string>& trackers) {
    // Appends in link order: trackers a and b become the tiers {a} and {b}, after any tiers the
    // record already has.
    for (const std::string& t : trackers) record.tiers.push_back({t});
}

// Deletes a task that never reached the pool.
void discard(TaskBasic* task) { delete task; }

// A field the form did not send reads as empty text, so callers need only one test for both cases.
std::wstring form_value(const std::map<std::wstring, std::wstring>& form, const wchar_t* name) {
    auto it = form.find(name);
    return it == form.end() ? std::wstring() : it->second;
}

// Lists, saves and remembers a new task the way the task list keeps it.
// A task made from a link starts first: its save copies the trackers the
// task works with back into its link record, and before its first start
// the task works with none, which would erase the link's own.
bool hand_to_pool(TaskBasic* task, bool start_first = false) {
    // Ownership turns on this call: on false the task still belongs to the caller, which must
    // discard it; after true the callers leave it to the pool and must not delete it.
    if (!Core_TaskManage::add_task(task)) return false;
    if (start_first) task->start();
    task->torrent->task_detail_file_save();
    if (Core_TaskManage::task_manage_settings() != nullptr) Core_TaskManage::remember_autorun();
    Core_TaskManage::save_task_list();
    return true;
}

}  // namespace

// Serves both add forms. Without a host callback the save path starts out empty. The path is
// turned into UTF-8 before it is escaped, because the page is a byte string.
bool RemoteAccessHTTP::page_add_form(response_t& response, const char* page_template) {
    std::wstring save_path;
    if (InterfaceRemoteAccess_Callback* callback = Core_Common::core_globals.remote_access_callback)
        callback->get_default_save_path(save_path);
    std::string page = page_template;
    Core_Common::replace_all(page, "${DEFAULT_SAVE_PATH}", html_escape(Core_Common::wide_to_utf8(save_path)));
    // The form shown here is answered by a request with a body, so the switch has to be open
    // before the user submits it; the result page closes it again.
    allow_post();
    Core_Common::buffer_assign_string(response.body, page);
    return true;
}

bool RemoteAccessHTTP::page_add_bt(request_t&, response_t& response) {
    return page_add_form(response, templates::add_bt_form);
}

bool RemoteAccessHTTP::page_add_httpftp(request_t&, response_t& response) {
    return page_add_form(response, templates::add_httpftp_form);
}

// Three outcomes, tested in this order: a task means it was added, an index of 0 or more means a
// duplicate was found, and null with -1 means failure. The add functions must therefore return
// null whenever they set existing_index.
void RemoteAccessHTTP::fill_add_result(response_t& response, const char* page_template, TaskBasic* task,
                                       std::int32_t existing_index) {
    std::string result;
    if (task != nullptr) {
        task->start();
        // The notice is posted rather than called, so the host hears of the task after this page
        // has been put together, and only if the task is still listed then.
        post_task_notice("RemoteAccessHTTP::on_task_added", task, true);
        result = "Add task succeed! [<a href='/panel/task_detail?id=" +
                 Core_Common::to_string(Core_TaskManage::task_index(task)) + "'>view new task</a>]";
    } else if (existing_index >= 0) {
        result = "Task already existed! [<a href='/panel/task_detail?id=" + Core_Common::to_string(existing_index) +
                 "'>view existed task</a>]";
    } else {
        result = "Add task failed!";
    }
    std::string page = page_template;
    // The result goes in unescaped because it is markup itself, built from fixed text and an
    // index, with nothing taken from the request.
    Core_Common::replace_all(page, "${TASK_ADD_RESULT}", result);
    Core_Common::buffer_assign_string(response.body, page);
}

bool RemoteAccessHTTP::page_add_bt_result(request_t& request, response_t& response) {
    // Closed before the form is examined, so a refused or failed submission ends the window just
    // as a successful one does.
    close_post();
    Core_HTTPClient::http_form_t form;
    Core_HTTPClient::parse_post_form_data(form, request.content_type, request.body);
    const std::wstring save_folder = form_value(form.wide_fields, L"save_path");
    std::int32_t existing_index = -1;
    TaskBasic* task = nullptr;
    // No file, an empty folder or a request from elsewhere leaves task null and the index at -1,
    // which fill_add_result reports as a failure. The source is checked before anything is
    // created.
    if (!form.file_data.empty() && !Core_Common::path_is_empty(save_folder) && from_panel(request))
        task = add_bt_task_from_torrent(form.file_data, save_folder, existing_index);
    fill_add_result(response, templates::add_bt_result, task, existing_index);
    return true;
}

bool RemoteAccessHTTP::page_add_httpftp_result(request_t& request, response_t& response) {
    close_post();
    const std::string link = Core_Common::url_from_wide(form_value(request.form_w, L"url"));
    const std::wstring save_path = form_value(request.form_w, L"save_path");
    // The count is forced into 1 to 20: a 0 becomes 1 and a 500 becomes 20, so the negative test
    // in add_task_from_link never refuses a request that comes this way.
    const std::int32_t connections =
        std::clamp(Core_Common::extract_number_w(form_value(request.form_w, L"connection")), 1, 20);
    std::int32_t existing_index = -1;
    TaskBasic* task = nullptr;
    if (!link.empty() && !save_path.empty() && from_panel(request))
        task = add_task_from_link(link, existing_index, save_path, connections);
    fill_add_result(response, templates::add_httpftp_result, task, existing_index);
    return true;
}

// Loads the torrent and looks for a duplicate before touching the disk, so data that does not
// load, or a torrent already listed, leaves no file behind. Until hand_to_pool succeeds the new
// task belongs to this function, and every early return after its creation discards it.
TaskBasic* RemoteAccessHTTP::add_bt_task_from_torrent(const std::string& torrent, const std::wstring& save_folder,
                                                      std::int32_t& existing_index) {
    existing_index = -1;
    Core_TaskManage::DownloadTaskPool* pool = Core_TaskManage::download_pool();
    if (pool == nullptr || !usable_folder(save_folder)) return nullptr;
    auto* task = new TaskBasic(Core_TaskManage::task_type_bittorrent);
    task->torrent->create_task();
    task->torrent->set_torrent_data(torrent);
    if (!task->torrent->load_torrent()) {
        discard(task);
        return nullptr;
    }
    Core_BitTorrent::task_info_t info;
    task->torrent->get_task_info(info);
    TaskBitTorrent* existing = nullptr;
    // The new task is not in the pool yet, so a match is always another task.
    if (pool->find_task_by_hash(info, existing) && existing != nullptr) {
        existing->create_task();
        // The upload may name trackers the listed task lacks, so they are merged into it. This has
        // to happen before discard, since the new task is where they come from.
        existing->merge_trackers_from(*task->torrent);
        existing_index = Core_TaskManage::task_index(existing->owner());
        discard(task);
        return nullptr;
    }

    // The display name stands in when the torrent has no name of its own; if both are empty,
    // safe_name falls back to "[unknown]".
    std::wstring name = info.torrent_name.empty() ? info.display_name : info.torrent_name;
    const std::wstring file_stem = safe_name(name, L"[unknown]");
    const Core_Common::path_t folder = torrent_folder();
    Core_Common::path_t torrent_path = Core_Common::path_join(folder, Core_Common::path_t(file_stem + L".torrent"));
    // Looks for a free name: with "a.torrent" taken it tries "a[0].torrent", then "a[1].torrent",
    // up to "a[9999].torrent". If that one exists too, n has reached 10000 and the upload is
    // refused, so no stored torrent is overwritten by a name found taken.
    for (int n = 0; Core_Common::is_regular_file(torrent_path); ++n) {
        if (n == max_name_tries) {
            discard(task);
            return nullptr;
        }
        torrent_path = Core_Common::path_join(
            folder, Core_Common::path_t(file_stem + L"[" + Core_Common::to_wstring(n) + L"].torrent"));
    }
    // The folder is made first, as it may not exist before the first upload. If either step fails
    // the task is dropped before the pool has seen it.
    if (!Core_Common::make_directories(folder) || !Core_Common::write_file(torrent_path, false, torrent)) {
        discard(task);
        return nullptr;
    }
    task->torrent->set_torrent_path(torrent_path.text());

    std::wstring detail = torrent_path.text();
    const std::wstring suffix = L".torrent";
    // The size test has to come first: on a shorter text the subtraction would wrap around and
    // substr would throw. "a[0].torrent" becomes "a[0].xml", so the detail file carries the same
    // number as its torrent.
    if (detail.size() >= suffix.size() &&
        Core_Common::to_lower_copy(detail.substr(detail.size() - suffix.size())) == suffix)
        detail.erase(detail.size() - suffix.size());
    task->torrent->set_detail_file_path(detail + L".xml");

    Core_BitTorrent::task_save_path_t location;
    // Here the form names the folder itself, while add_bt_task_from_link keeps only the parent of
    // its path.
    location.folder = Core_Common::path_native_string(save_folder);
    // Built from the torrent's name again, so a "[N]" given to the stored .torrent does not show
    // up in the download's name.
    location.name = safe_name(name, L"[unknown]");
    task->torrent->set_save_path(location);

    // The torrent, detail and save paths must all be set by now, because hand_to_pool writes the
    // task's detail file.
    if (!hand_to_pool(task)) {
        discard(task);
        return nullptr;
    }
    return task;
}

// Decides which links may become tasks; the task itself is made in add_bt_task_from_link. Product
// links must be of the BitTorrent kind, and whatever classify_link does not recognise must parse
// as a magnet.
TaskBasic* RemoteAccessHTTP::add_task_from_link(const std::string& link, std::int32_t& existing_index,
                                                const std::wstring& save_path, std::int32_t connections) {
    existing_index = -1;
    if (link.empty() || save_path.empty() || connections < 0) return nullptr;
    const std::string scheme = Core_Common::url_scheme(link);
    // This program makes no HTTP or FTP tasks.
    if (scheme != "qm" && scheme != "magnet") return nullptr;

    Core_Common::link_kind_enum kind;
    if (Core_Common::classify_link(kind, link)) {
        if (kind != Core_Common::link_kind_bt) return nullptr;
        Core_Common::bt_link_param_t param;
        if (!Core_Common::parse_bt_link(link, param)) return nullptr;
        std::string bt_link = link;
        // A command to run after the download never comes along.
        if (!param.exec.empty()) {
            // The task's record keeps the link text, so clearing the parsed field is not enough:
            // the text is rebuilt from the cleared parameters. A link without a command is passed
            // on exactly as given.
            param.exec.clear();
            Core_Common::make_bt_link(param, bt_link);
        }
        return add_bt_task_from_link(bt_link, save_path, existing_index);
    }
    Core_Common::magnet_link_param_t magnet;
    // A magnet gives the record no torrent URL, so its info hash is the only thing that identifies
    // the torrent; a zero hash is refused.
    if (!Core_Common::parse_magnet_link(link, magnet) || magnet.info_hash.is_zero()) return nullptr;
    return add_bt_task_from_link(link, save_path, existing_index);
}

// Turns the link into a record, gives it to a new task and only then looks for a duplicate, so the
// task has to be discarded when one is found.
TaskBasic* RemoteAccessHTTP::add_bt_task_from_link(const std::string& link, const std::wstring& save_path,
                                                   std::int32_t& existing_index) {
    existing_index = -1;
    Core_TaskManage::DownloadTaskPool* pool = Core_TaskManage::download_pool();
    if (pool == nullptr || !usable_folder(save_path)) return nullptr;

    Core_BitTorrent::task_link_t record;
    record.link = link;
    Core_Common::link_kind_enum kind;
    Core_Common::bt_link_param_t bt;
    Core_Common::magnet_link_param_t magnet;
    if (Core_Common::classify_link(kind, link) && kind == Core_Common::link_kind_bt &&
        Core_Common::parse_bt_link(link, bt)) {
        record.name = bt.name;
        record.display_name = L"qm://" + bt.name;
        record.info_hash = bt.info_hash;
        // A negative size is raised to 0 before the cast; -1 would otherwise become
        // 18446744073709551615.
        record.size = static_cast<std::uint64_t>(std::max<std::int64_t>(bt.size, 0));
        set_link_trackers(record, bt.trackers);
        record.torrent_file_url = bt.torrent_url;
    } else if (Core_Common::parse_magnet_link(link, magnet)) {
        record.name = magnet.name;
        // A magnet without a name is shown by its whole link, so that the user can still tell it
        // from others.
        record.display_name = magnet.name.empty() ? Core_Common::utf8_to_wide(link) : L"magnet:" + magnet.name;
        record.info_hash = magnet.info_hash;
        record.size = static_cast<std::uint64_t>(std::max<std::int64_t>(magnet.size, 0));
        set_link_trackers(record, magnet.trackers);
    } else {
        return nullptr;
    }
    // Set after display_name, so the placeholder does not replace the link shown for a nameless
    // magnet.
    if (record.name.empty()) record.name = L"Unknown";

    auto* task = new TaskBasic(Core_TaskManage::task_type_bittorrent);
    task->torrent->create_task();
    task->torrent->start_torrent_download();
    task->torrent->set_link_info(record);

    Core_BitTorrent::task_save_path_t location;
    // The last element of save_path is dropped and the link's name takes its place: "D:/dl/x"
    // gives the folder "D:/dl".
    location.folder = Core_Common::path_native_string(Core_Common::path_parent(save_path));
    location.name = safe_name(record.name, L"Unknown");
    task->torrent->set_save_path(location);

    TaskBitTorrent* existing = nullptr;
    Core_BitTorrent::task_info_t key;
    key.info_hash = record.info_hash;
    // A zero hash is not looked up, because it identifies no torrent. A product link may carry a
    // torrent URL, so that is compared as a second way to recognise a task.
    const bool duplicate =
        (!record.info_hash.is_zero() && pool->find_task_by_hash(key, existing)) ||
        (!record.torrent_file_url.empty() &&
         Core_TaskManage::find_task_by_torrent_url(record.torrent_file_url, existing));
    if (duplicate && existing != nullptr) {
        existing_index = Core_TaskManage::task_index(existing->owner());
        discard(task);
        return nullptr;
    }
    if (!hand_to_pool(task, true)) {
        discard(task);
        return nullptr;
    }
    return task;
}

}  // namespace Core_RemoteAccess
