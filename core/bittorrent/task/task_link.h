#pragma once
// The link record of a BitTorrent task that was created from a link and may
// still wait for its .torrent: what the link said about the download. It is
// kept as attributes of the task's element in the task-list file.
#include "core/common/byte_values.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Core_Common {
class xml_node_t;
}

namespace Core_BitTorrent {

struct task_link_t {
    std::string link;  // "QmtpUrl": the link text; empty once the task has its metadata
    Core_Common::sha1_hash_t info_hash;  // "QmtpInfoHash"
    std::string torrent_file_url;        // "TorrentFileUrl"
    // Tracker tiers, each a list of announce URLs ("Tracker", "TrackerList").
    std::vector<std::vector<std::string>> tiers;
    std::int32_t auto_play = -1;                // "QmtpAutoPlay"; -1 when not given
    std::vector<std::int32_t> selected_files;  // "QmtpSelectFile"
    std::wstring display_name;                  // "QmtpDispName"
    std::wstring name;                          // "QmtpBaseName"
    std::uint32_t dialog_mode = 0;              // "QmtpDlgMode"
    std::uint64_t size = 0;                     // "QmtpTaskSize"
    bool fetching_torrent = false;  // the .torrent is being fetched (status error 9); not stored
    bool duplicate = false;         // the task duplicates an indexed task; not stored

    bool has_metadata() const { return link.empty(); }

    // Reads the attributes of the task's element (and its "TrackerList"
    // child). False for a link that names neither a torrent address nor a
    // 40-digit info hash.
    bool load(const Core_Common::xml_node_t& node);
    void save(Core_Common::xml_node_t& node) const;
    // Each tracker followed by ";", with a "|" before every tracker that is
    // not the first of its tier.
    std::wstring trackers_text() const;
};

}  // namespace Core_BitTorrent
