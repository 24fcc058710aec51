// The task pool's list file: writing, loading and importing task lists.
#include "core/common/file_system.h"
#include "core/common/string_utils.h"
#include "core/common/time_helpers.h"
#include "core/common/xml_node.h"
#include "core/taskmanage/download_task_pool.h"
#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "core/taskmanage/task_list_file.h"
#include "core/taskmanage/task_pool.h"

#include <memory>

namespace Core_TaskManage {

using Core_Common::path_t;
using Core_Common::xml_node_t;

namespace {

// Free names tried for an imported .torrent before the import gives up.
constexpr int max_import_name_tries = 10000;

// Null marks a type that has no element in the list file, which save_task takes as a request to
// write nothing for the task.
const wchar_t* element_name(std::int32_t type) {
    switch (type) {
        case task_type_bittorrent:
            return L"Torrent";
        case task_type_download:
            return L"Download";
        case task_type_emule:
            return L"eMule";
        default:
            return nullptr;
    }
}

void save_task(xml_node_t& torrents, TaskBasic* task) {
    const wchar_t* name = element_name(task->type);
    if (name == nullptr) return;
    // The element is added before the type is checked, so a listed task that isn't BitTorrent
    // leaves one without content, from which load_task makes no task.
    xml_node_t* element = torrents.add_child(name);
    if (is_bittorrent(task) && task->torrent->save_xml(*element)) {
        task->save_xml(*element);
    }
}

// A task of the element's type read from the element; null for an element
// that makes no task (another name, a type without an engine, a damaged
// element).
std::unique_ptr<TaskBasic> load_task(const xml_node_t& element) {
    std::int32_t type = -1;
    if (element.name == L"Torrent") {
        type = task_type_bittorrent;
    } else if (element.name == L"Download") {
        type = task_type_download;
    } else if (element.name == L"eMule") {
        type = task_type_emule;
    } else {
        return nullptr;
    }
    auto task = std::make_unique<TaskBasic>(type);
    // The type test comes first, so the torrent part is used only for a BitTorrent task. When
    // either read fails, the unique_ptr deletes the half-filled task and the caller sees null.
    if (type != task_type_bittorrent || !task->torrent->load_xml(element) || !task->load_xml(element)) return nullptr;
    return task;
}

// Picks one list only: TaskList wins over Torrents, and unlike load_list this does not look at
// Downloads. Null when root has neither.
const xml_node_t* task_children(const xml_node_t& root) {
    const xml_node_t* list = root.find_child_const(L"TaskList");
    return list ? list : root.find_child_const(L"Torrents");
}

// The first free name for an imported .torrent in folder.
bool free_torrent_path(const path_t& folder, const path_t& source, path_t& out) {
    out = Core_Common::path_join(folder, Core_Common::path_file_name(source));
    const std::wstring stem = Core_Common::path_stem(source);
    // The plain name is tried first, then numbered ones: if a.torrent is taken, a[0].torrent and
    // a[1].torrent follow, up to a[9999].torrent. A directory of that name counts as taken too.
    for (int n = 0; Core_Common::is_regular_file(out) || Core_Common::is_directory(out); ++n) {
        if (n >= max_import_name_tries) return false;
        out = Core_Common::path_join(folder, stem + L"[" + std::to_wstring(n) + L"].torrent");
    }
    return true;
}

// Swaps a .torrent ending, in any letter case, for .xml, so a[0].torrent gives a[0].xml. Any other
// name just gets .xml appended. The length test keeps substr from being called with a
// wrapped-around position on names under 8 characters.
std::wstring detail_path_of(const path_t& torrent) {
    std::wstring text = Core_Common::path_native_string(torrent);
    std::wstring ending = text.size() >= 8 ? text.substr(text.size() - 8) : std::wstring();
    Core_Common::to_upper(ending);
    if (ending == L".TORRENT") {
        text.resize(text.size() - 8);
    }
    return text + L".xml";
}

}  // namespace

bool DownloadTaskPool::save_list(xml_node_t& root) const {
    xml_node_t* torrents = root.add_child(L"Torrents");
    for (TaskBasic* task : tasks_) save_task(*torrents, task);
    return true;
}

bool DownloadTaskPool::save_tasks(xml_node_t& root, const std::vector<unsigned>& indexes) const {
    xml_node_t* torrents = root.add_child(L"Torrents");
    for (unsigned index : indexes) {
        // Indexes past the end are skipped silently, while an index listed twice writes its task
        // twice.
        if (index < tasks_.size()) save_task(*torrents, tasks_[index]);
    }
    return true;
}

bool DownloadTaskPool::load_list(const xml_node_t* root) {
    if (root == nullptr) return false;
    std::vector<const xml_node_t*> lists;
    // A TaskList child is used alone; without one, the tasks of Torrents are added first and those
    // of Downloads after them. Finding none of the three still counts as success and adds nothing.
    if (const xml_node_t* list = root->find_child_const(L"TaskList")) {
        lists.push_back(list);
    } else {
        if (const xml_node_t* list = root->find_child_const(L"Torrents")) lists.push_back(list);
        if (const xml_node_t* list = root->find_child_const(L"Downloads")) lists.push_back(list);
    }
    for (const xml_node_t* list : lists) {
        for (const xml_node_t* element : list->children) {
            // Elements that make no task are passed over, so one damaged entry does not stop the
            // rest from loading. The release hands ownership to the pool.
            if (std::unique_ptr<TaskBasic> task = load_task(*element)) add_task(task.release());
        }
    }
    return true;
}

bool DownloadTaskPool::save_task_list(const std::wstring& path) {
    const path_t list(path);
    // Has to run before the save below replaces the file, while the previous list is still on
    // disk.
    make_daily_backup(list, Core_Common::local_now());

    xml_node_t root;
    root.name = L"Quillmar";
    root.set_attribute(L"Author", L"Quillmar");
    root.set_attribute(L"Version", L"0.1");
    save_list(root);

    // The previous list becomes the ".bak" copy, but only a readable one:
    // a damaged file must not replace the last good copy.
    if (Core_Common::is_regular_file(list) && Core_Common::file_size_or_zero(list) > 0) {
        xml_node_t old;
        if (old.load_file(path) && is_task_list_root(old)) copy_task_list_file(task_list_bak_path(list), list);
    }

    const bool written = root.save_file(path);
    if (!written) {
        TaskPool* pool = TaskPool::current();
        // The current TaskPool's sender is preferred; this pool's own sender serves when there is
        // none. The posted lambda holds its own copy of path, so it does not depend on the
        // caller's string.
        Core_Common::message_sender& sender = pool ? pool->sender() : sender_;
        post_to_callback(sender, "on_task_list_save_failed",
                         [path](InterfaceTaskManage_Callback& c) { c.on_task_list_save_failed(path); });
    }
    return written;
}

bool DownloadTaskPool::load_task_list(const std::wstring& path) {
    xml_node_t root;
    if (!read_task_list_file(path_t(path), root, nullptr)) return false;
    // The loaded tasks join those already listed, since nothing clears the pool first.
    return load_list(&root);
}

bool DownloadTaskPool::import_list(const xml_node_t* root, const std::wstring& source_folder,
                                   import_counts_t& counts) {
    // Reset before any check, so a call that returns false leaves zero counts rather than those of
    // an earlier import. Once the loop starts the result is true even if every element failed;
    // only the counts tell.
    counts = import_counts_t{};
    const task_manage_settings_t* settings = task_manage_settings();
    if (root == nullptr || !Core_Common::is_directory(source_folder) || settings == nullptr ||
        settings->torrent_folder.empty() || !Core_Common::is_directory(settings->torrent_folder)) {
        return false;
    }
    const xml_node_t* list = task_children(*root);
    if (list == nullptr) return false;
    const path_t folder(settings->torrent_folder);

    for (const xml_node_t* element : list->children) {
        // The task belongs to this loop until add_task takes it, so each early continue below also
        // deletes it.
        std::unique_ptr<TaskBasic> task = load_task(*element);
        if (!task) {
            ++counts.failed;
            continue;
        }
        TaskBitTorrent* bt = task->torrent;
        task_cache_t* cache = bt->cache();
        if (cache->has_metadata()) {
            if (cache->info_hash.is_zero()) {
                ++counts.failed;
                continue;
            }
            // Checked before any file is copied. Tasks added earlier in this loop are indexed as
            // well, so a hash repeated within the imported list counts as a duplicate.
            if (indexed_task(cache->info_hash) != nullptr) {
                ++counts.duplicates;
                continue;
            }
            // Only the file name of the stored path is kept, because the folder it names belongs
            // to the list's old place; the files are looked up in source_folder instead.
            const path_t source_torrent =
                Core_Common::path_join(source_folder, Core_Common::path_file_name(cache->torrent_path));
            const path_t source_detail =
                Core_Common::path_join(source_folder, Core_Common::path_file_name(cache->detail_path));
            path_t torrent;
            if (cache->torrent_path.empty() || !Core_Common::is_regular_file(source_torrent) ||
                !Core_Common::is_regular_file(source_detail) || !free_torrent_path(folder, source_torrent, torrent) ||
                !Core_Common::copy_file_over(torrent, source_torrent)) {
                ++counts.failed;
                continue;
            }
            // Derived from the name chosen for the copy, not from the old detail name, so both
            // files keep matching names after a renumbering.
            const std::wstring detail = detail_path_of(torrent);
            if (!Core_Common::copy_file_over(detail, source_detail)) {
                ++counts.failed;
                continue;
            }
            // The cache must name the copies before create_task runs, as it still holds the paths
            // read from the imported list.
            cache->torrent_path = Core_Common::path_native_string(torrent);
            cache->detail_path = detail;
            bt->create_task();
        } else {
            TaskBitTorrent* found = nullptr;
            // A link task has no files to copy and is matched by its torrent URL or its link hash.
            // An empty URL or zero hash is not compared, so links lacking both are never taken for
            // duplicates of each other.
            if ((!cache->link.torrent_file_url.empty() && find_task_by_torrent_url(cache->link.torrent_file_url, found)) ||
                (!cache->link.info_hash.is_zero() && indexed_task(cache->link.info_hash) != nullptr)) {
                ++counts.duplicates;
                continue;
            }
        }
        add_task(task.release());
        ++counts.imported;
    }
    return true;
}

}  // namespace Core_TaskManage
