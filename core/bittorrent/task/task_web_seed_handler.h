#pragma once
// What a BitTorrent task asks of its web seeds: the list of their URLs (from
// the torrent or from the detail file) and the start of their sources.
// Created through its replaceable factory; without one the task has no
// web seeds.

#include "core/bittorrent/task/task_part_factory.h"
#include <memory>
#include <string>
#include <vector>

namespace Core_Common {
class bencode_tree_t;
}

namespace Core_BitTorrent {

class TaskWebSeedHandler : public task_part_factory<TaskWebSeedHandler> {
public:
    virtual ~TaskWebSeedHandler() = default;

    // Takes the torrent's "url-list" (a list or a single string), http(s) only.
    virtual void import_torrent_url_list(const Core_Common::bencode_tree_t& torrent) = 0;
    // Replaces the list from a text split at ";\r\n", http(s) only.
    virtual void load_url_list(const std::string& text) = 0;
    virtual std::vector<std::string> url_list() const = 0;
    // Creates the web-seed sources of the task's files.
    virtual void start_connect() = 0;

};

}  // namespace Core_BitTorrent
