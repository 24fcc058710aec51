#pragma once
// The link record of a BitTorrent task that was created from a link and may
// still wait for its .torrent: what the link said about the download.
#include "core/common/byte_values.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Core_BitTorrent {

struct task_link_t {
    std::string link;  // the link text; empty once the task has its metadata
    Core_Common::sha1_hash_t info_hash;
    std::string torrent_file_url;  // "TorrentFileUrl"
    std::wstring name;
    std::wstring display_name;
    std::uint64_t size = 0;
    std::vector<std::string> trackers;
    bool fetching_torrent = false;  // the .torrent is being fetched (status error 9)
    bool duplicate = false;         // the task duplicates an indexed task

    bool has_metadata() const { return link.empty(); }
};

}  // namespace Core_BitTorrent
