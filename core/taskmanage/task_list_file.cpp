/*
 * Keeps copies of the task list beside it and finds a readable one when the list is to be loaded.
 * A daily backup goes through the temporary-file copy and, once made, triggers pruning of the
 * folder. Reading tries the list, its ".bak" copy and then the dated copies, accepting the first
 * that parses and has a task container. Both pruning and reading depend on the fixed-width date in
 * the names, so the naming and the two name tests must change together.
 */
#include "core/taskmanage/task_list_file.h"

#include "core/common/file_system.h"
#include "core/common/string_utils.h"
#include "core/common/time_helpers.h"
#include "core/common/xml_node.h"

#include <boost/date_time/c_local_time_adjustor.hpp>

#include <algorithm>
#include <vector>

namespace Core_TaskManage {

using Core_Common::path_t;
using boost::posix_time::ptime;

namespace {

// "<list>.YYYYMMDD.bak" in lower case: at least 18 characters, "xml" 16
// from the end and "bak" at the end.
bool is_backup_name(const std::wstring& file_name) {
    // The shortest match is a name like "a.xml.20240131.bak": 18 characters, with "xml" starting
    // 16 from the end. The length test comes first so that the subtractions cannot wrap below
    // zero.
    const std::wstring name = Core_Common::to_lower_copy(file_name);
    return name.size() >= 18 && name.compare(name.size() - 16, 3, L"xml") == 0 &&
           name.compare(name.size() - 3, 3, L"bak") == 0;
}

// The local time of a file's modification.
bool modified_local(const path_t& p, ptime& out) {
    std::int64_t seconds = 0;
    if (!Core_Common::get_modified_time(p, seconds)) return false;
    // The date library throws for times it cannot represent; such a file is treated like one whose
    // time cannot be read, and no backup is made.
    try {
        out = boost::date_time::c_local_adjustor<ptime>::utc_to_local(Core_Common::from_unix_seconds(seconds));
    } catch (const std::exception&) {
        return false;
    }
    return !out.is_special();
}

// A file that parses but has no task container counts as damaged, so the caller moves on to the
// next candidate.
bool read_list(const path_t& p, Core_Common::xml_node_t& root) {
    return root.load_file(p.text()) && is_task_list_root(root);
}

}  // namespace

path_t task_list_bak_path(const path_t& list) { return path_t(list.text() + L".bak"); }

path_t task_list_dated_path(const path_t& list, const ptime& day) {
    const std::string suffix = Core_Common::time_to_string(day, ".%Y%m%d.bak");
    return path_t(list.text() + Core_Common::multibyte_to_wide(suffix, Core_Common::code_page_ansi));
}

bool copy_task_list_file(const path_t& destination, const path_t& list) {
    const path_t partial(destination.text() + L".tmp");
    // Clears what an interrupted earlier copy may have left under the temporary name.
    Core_Common::remove_file(partial);
    if (Core_Common::copy_file_new(partial, list, {}) && Core_Common::rename_path(partial, destination)) return true;
    Core_Common::remove_file(partial);
    return false;
}

bool make_daily_backup(const path_t& list, const ptime& today) {
    ptime modified;
    if (!Core_Common::is_regular_file(list) || !modified_local(list, modified)) return false;
    // The backup carries the day of the last change, not today's: a list last written on 31
    // January and backed up on 1 February is dated 0131.
    const ptime day = Core_Common::day_start(modified);
    if (day == Core_Common::day_start(today)) return false;
    const path_t backup = task_list_dated_path(list, day);
    if (Core_Common::is_regular_file(backup)) return false;
    if (!copy_task_list_file(backup, list)) return false;
    prune_task_list_backups(Core_Common::path_parent(list));
    return true;
}

void prune_task_list_backups(const path_t& folder) {
    std::vector<path_t> files;
    if (!Core_Common::list_files(folder, files)) return;
    std::vector<path_t> backups;
    for (const path_t& f : files) {
        if (is_backup_name(Core_Common::path_file_name(f))) backups.push_back(f);
    }
    std::sort(backups.begin(), backups.end());
    // With 9 backups and 7 kept, indexes 0 and 1 are removed. Adding to i instead of subtracting
    // from the size avoids an unsigned wrap when there are fewer than 7.
    for (std::size_t i = 0; i + task_list_backups_kept < backups.size(); ++i) Core_Common::remove_file(backups[i]);
}

bool is_task_list_root(const Core_Common::xml_node_t& root) {
    return root.find_child_const(L"TaskList") != nullptr || root.find_child_const(L"Torrents") != nullptr ||
           root.find_child_const(L"Downloads") != nullptr;
}

bool read_task_list_file(const path_t& list, Core_Common::xml_node_t& root, path_t* used) {
    std::vector<path_t> candidates{list, task_list_bak_path(list)};
    // The dated backups of this list, newest first: the day sorts as text.
    std::vector<path_t> files;
    // If listing the folder yields nothing, the list and its ".bak" copy are still tried.
    Core_Common::list_files(Core_Common::path_parent(list), files);
    std::vector<path_t> dated;
    const std::wstring prefix = list.text() + L".";
    for (const path_t& f : files) {
        const std::wstring& t = f.text();
        // Twelve is the eight-character date plus ".bak". The plain ".bak" copy is only three
        // longer than the prefix, so it is not added twice.
        if (t.size() == prefix.size() + 12 && t.compare(0, prefix.size(), prefix) == 0 &&
            t.compare(t.size() - 4, 4, L".bak") == 0) {
            dated.push_back(f);
        }
    }
    std::sort(dated.rbegin(), dated.rend());
    candidates.insert(candidates.end(), dated.begin(), dated.end());
    for (const path_t& candidate : candidates) {
        if (read_list(candidate, root)) {
            if (used) *used = candidate;
            return true;
        }
    }
    // Drops whatever a rejected candidate left in the tree; `used` stays untouched on failure.
    root.clear();
    return false;
}

}  // namespace Core_TaskManage
