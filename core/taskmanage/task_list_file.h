#pragma once
// The task-list file on disk: the daily dated backup and its pruning, the
// ".bak" copy of the previous list, and reading a list back with a fall
// back on those copies when the file itself is damaged.
#include "core/common/path.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <string>

namespace Core_Common {
class xml_node_t;
}

namespace Core_TaskManage {

// Dated backups kept beside the lists of a folder.
constexpr std::size_t task_list_backups_kept = 7;

// The list's path followed by ".bak".
Core_Common::path_t task_list_bak_path(const Core_Common::path_t& list);
// The list's path followed by ".%Y%m%d.bak" of day.
Core_Common::path_t task_list_dated_path(const Core_Common::path_t& list, const boost::posix_time::ptime& day);

// Copies the list over destination through a synced temporary file beside
// it, so a copy cut short (a full disk, a crash) leaves the old destination.
bool copy_task_list_file(const Core_Common::path_t& destination, const Core_Common::path_t& list);

// Before the first write of a day: copies the list file to the dated backup
// of the (local) day it was last modified, unless that day is today or the
// backup exists, then prunes the folder's backups. True when a copy was made.
bool make_daily_backup(const Core_Common::path_t& list, const boost::posix_time::ptime& today);
// Deletes the first files (in path order) among the backups of every list in
// folder until at most task_list_backups_kept remain.
void prune_task_list_backups(const Core_Common::path_t& folder);

// True for a tree whose root holds tasks under "TaskList", "Torrents" or
// "Downloads".
bool is_task_list_root(const Core_Common::xml_node_t& root);
// Reads the list at path into root; when that file is missing or damaged,
// the ".bak" copy, then the dated backups from the newest. `used` receives
// the file that was read. False when none of them is a readable list.
bool read_task_list_file(const Core_Common::path_t& list, Core_Common::xml_node_t& root, Core_Common::path_t* used);

}  // namespace Core_TaskManage
