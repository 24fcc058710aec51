#pragma once
// What the making of a task takes from its torrent and its detail file,
// prepared ahead on any thread: the torrent decoded and its files laid out,
// the detail document parsed and its file list laid out, and the files
// placed in the folder offered. For a torrent of
// many thousands of files that is seconds of work on a busy machine, which
// the window's thread never does: the opening's look prepares it, and the
// task only takes the prepared objects over (BitTorrentTask::load_torrent_from,
// task_detail_file_load_parsed). The layouts are built without a task, so
// nothing of them reaches a task's log, timers or senders until it is taken
// over on the task's thread. Made by the opening's look and owned by its
// answer; a task that takes them leaves the layouts empty.
#include "core/common/bencode.h"
#include "core/common/xml_node.h"

#include <memory>
#include <string>
#include <vector>

namespace Core_BitTorrent {

class Storage;

// The torrent decoded and its files laid out with the code page its texts
// are read in.
struct loaded_torrent_t {
    std::shared_ptr<const Core_Common::bencode_tree_t> tree;  // null: not decoded
    std::shared_ptr<Storage> layout;                          // null: not laid out
    int code_page = 0;
};

// The detail document parsed and the layout of its "FileList".
struct parsed_detail_t {
    std::shared_ptr<Core_Common::xml_node_t> root;  // null: not parsed
    std::shared_ptr<Storage> file_list;             // null: not laid out
    bool file_list_tiles = false;                   // Storage::load_file_list's answer
};

// The code page the torrent names for its plain texts (its UTF-8 name or
// its "encoding"); false when it names none.
bool torrent_named_code_page(const Core_Common::bencode_tree_t& tree, int& page);

// The files of a decoded torrent laid out in the code page it names, else
// in `default_page` (a new task's). Any thread.
loaded_torrent_t load_torrent_ahead(std::shared_ptr<const Core_Common::bencode_tree_t> tree, int default_page);

// The detail file's bytes parsed, and its file list laid out. Any thread.
parsed_detail_t parse_detail_ahead(const std::vector<char>& bytes);

// A save folder and name as a task takes them (BitTorrentTaskWrapper::
// set_save_path): blanks cut from both ends. False when the task takes
// none: no folder, or a name that is not one plain path element.
bool settle_save_path(std::wstring& folder, std::wstring& name);
// The place of a task's files from its settled folder and name: the file
// of a single-file torrent, else its top folder.
std::wstring save_location_of(const std::wstring& folder, const std::wstring& name);

// A layout (made without a task) placed where a task given `folder` and
// `name` would place it, and the request of the task's first look at the
// files there made: a task that takes the layout over and is given the
// same folder and name makes neither again. Nothing when the task would
// take no such place. Any thread.
void place_files_ahead(Storage& layout, std::wstring folder, std::wstring name);

}  // namespace Core_BitTorrent
