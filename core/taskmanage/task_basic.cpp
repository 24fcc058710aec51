/*
 * Gives the pool and the user interface one task object whatever the type, passing engine work to
 * the owned TaskBitTorrent. Queries first test for that BitTorrent part and otherwise return a
 * neutral value, so callers need no type test of their own. Names, dates and paths come from a new
 * info snapshot on each call. Flags, tags and the extra upload count live here and go to and from
 * the task list's XML. Queue changes should pass through set_queue_state, which keeps the pool's
 * counts in step.
 */
#include "core/taskmanage/task_basic.h"

#include "core/common/download_link.h"
#include "core/common/path.h"
#include "core/common/string_utils.h"
#include "core/common/xml_node.h"
#include "core/taskmanage/interface_task_manage_callback.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "core/taskmanage/task_pool.h"

#include <algorithm>

namespace Core_TaskManage {

using Core_BitTorrent::task_file_t;
using Core_BitTorrent::task_info_t;
using Core_BitTorrent::task_status_t;

TaskBasic::TaskBasic(std::int32_t task_type) : type(task_type) {
    // Other types leave torrent null, the condition that the methods below test.
    if (type == task_type_bittorrent) torrent = new TaskBitTorrent(this);
}

TaskBasic::~TaskBasic() {
    // Deleted in the destructor body, while this object's members still exist: ending a running
    // task calls back into its owner, for instance to reset queue_state.
    if (type == task_type_bittorrent) delete torrent;
    torrent = nullptr;
}

std::wstring TaskBasic::type_text() {
    // The first answer is kept, so a later change of type no longer alters the text.
    if (!type_name.empty()) return type_name;
    if (type == task_type_bittorrent) {
        type_name = L"BT";
    } else if (type == task_type_emule) {
        type_name = L"eMule";
    } else {
        type_name = L"Unkown";
    }
    return type_name;
}

bool TaskBasic::start() {
    // A task waiting for a download slot is refused here, before any engine is created.
    if (type != task_type_bittorrent || torrent == nullptr || queue_state == queue_wait_download) return false;
    // True means that the engine was asked to start, not that it is already running.
    torrent->start();
    return true;
}

bool TaskBasic::stop() {
    if (type != task_type_bittorrent || torrent == nullptr) return false;
    // Called before the engine stops, so the callback still finds the task in its old state. The
    // destructor of TaskBitTorrent stops its engine without coming through here.
    if (InterfaceTaskManage_Callback* callback = task_manage_callback()) callback->on_task_stopping(this);
    torrent->stop();
    return true;
}

void TaskBasic::set_queue_state(std::int32_t state) {
    // Counted before the assignment, because the pool needs both the old and the new state.
    // Without a pool the state is merely stored.
    if (TaskPool* pool = TaskPool::current()) pool->count_queue_change(queue_state, state);
    queue_state = state;
}

// On false the caller's info is left untouched.
bool TaskBasic::read_info(task_info_t& info) const {
    if (type != task_type_bittorrent || torrent == nullptr) return false;
    torrent->get_task_info(info);
    return true;
}

bool is_bittorrent(const TaskBasic* task) {
    return task != nullptr && task->type == task_type_bittorrent && task->torrent != nullptr;
}

bool TaskBasic::is_running() const {
    return type == task_type_bittorrent && torrent != nullptr &&
           torrent->get_state() == Core_BitTorrent::task_state_run;
}

// Not the opposite of is_running: during a check or a move both return false. A task without an
// engine part counts as stopped.
bool TaskBasic::is_stopped() const {
    if (type != task_type_bittorrent) return true;
    return torrent == nullptr || torrent->get_state() == Core_BitTorrent::task_state_stop;
}

bool TaskBasic::is_finished() const {
    if (type != task_type_bittorrent || torrent == nullptr) return false;
    task_status_t status;
    torrent->get_statistics(status);
    // Progress is in permille, so 1000 means complete.
    return status.progress == 1000;
}

// Both conditions must hold: a complete but stopped task is not seeding.
bool TaskBasic::is_seeding() const {
    if (type != task_type_bittorrent && type != task_type_emule) return false;
    return is_running() && is_finished();
}

bool TaskBasic::has_tag(const std::wstring& tag) const {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

std::wstring TaskBasic::display_name() const {
    task_info_t info;
    return read_info(info) ? info.display_name : L"NULL";
}

std::wstring TaskBasic::get_save_path() const {
    task_info_t info;
    if (!read_info(info)) return {};
    const Core_Common::path_t folder(info.save_folder);
    // A stand-alone task has no folder of its own, so its save folder is the answer.
    if (info.stand_alone != 0) return Core_Common::path_native_string(folder);
    return Core_Common::path_native_string(Core_Common::path_join(folder, info.save_name));
}

std::wstring TaskBasic::get_file_path(unsigned index) const {
    if (type != task_type_bittorrent || torrent == nullptr) return {};
    std::vector<task_file_t> files;
    // Asking for the file list creates the engine if the task has only its cached record, so this
    // call can be costly despite being const.
    torrent->get_file_list(files);
    if (index >= files.size()) return {};
    task_info_t info;
    torrent->get_task_info(info);
    const Core_Common::path_t base = Core_Common::path_join(info.save_folder, info.save_name);
    // Here the save name is the file itself. Otherwise it is a folder, and the file's relative
    // path is added to it.
    if (info.stand_alone != 0) return Core_Common::path_native_string(base);
    return Core_Common::path_native_string(Core_Common::path_join(base, files[index].relative_path));
}

unsigned TaskBasic::get_file_count() const {
    if (type == task_type_bittorrent) {
        if (torrent == nullptr) return 0;
        std::vector<task_file_t> files;
        // Creates the engine when needed, as in get_file_path.
        torrent->get_file_list(files);
        return static_cast<unsigned>(files.size());
    }
    return (type == task_type_download || type == task_type_emule) ? 1 : 0;
}

boost::posix_time::ptime TaskBasic::create_date() const {
    task_info_t info;
    return read_info(info) ? info.create_date : boost::posix_time::ptime();
}

boost::posix_time::ptime TaskBasic::finish_date() const {
    task_info_t info;
    return read_info(info) ? info.finish_date : boost::posix_time::ptime();
}

std::string TaskBasic::product_link() const {
    task_info_t info;
    if (!read_info(info)) return {};
    Core_Common::bt_link_param_t param;
    param.name = info.torrent_name;
    param.info_hash = info.info_hash;
    param.size = static_cast<std::int64_t>(info.total_size);
    std::string link;
    Core_Common::make_bt_link(param, link);
    return link;
}

bool TaskBasic::load_xml(const Core_Common::xml_node_t& node) {
    auto read_bool = [&node](const wchar_t* attr) {
        bool value = false;
        node.get_attribute_bool(attr, value);
        return value;
    };
    // save_xml writes these flags only when they are true, so a missing attribute has to read as
    // false.
    auto_run = read_bool(L"AutoRun");
    snap_sent = read_bool(L"SnapSent");
    vip = read_bool(L"vip");
    node.get_attribute(L"FinishLaunch", finish_launch);
    // Zeroed first because save_xml leaves the attribute out for a count of 0.
    extra_upload = 0;
    Core_Common::xml_get_uint64(node, L"HttpUpload", extra_upload);
    std::wstring tag_text;
    if (node.get_attribute(L"Tags", tag_text) && !tag_text.empty()) Core_Common::split(tag_text, L";", tags);
    return true;
}

void TaskBasic::save_xml(Core_Common::xml_node_t& node) const {
    if (auto_run) node.set_attribute_bool(L"AutoRun", true);
    if (snap_sent) node.set_attribute_bool(L"SnapSent", true);
    if (vip) node.set_attribute_bool(L"vip", true);
    node.set_attribute(L"FinishLaunch", finish_launch);
    if (extra_upload > 0) Core_Common::xml_set_uint64(node, L"HttpUpload", extra_upload);
    // The tags "film" and "hd" become "film;hd", which load_xml splits again, so a tag cannot
    // itself contain a semicolon.
    if (!tags.empty()) node.set_attribute(L"Tags", Core_Common::join(tags, L";"));
}

}  // namespace Core_TaskManage
